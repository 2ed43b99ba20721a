// Objects made once per key and thread, for ICU services: making one costs far more than using it,
// and they are not thread-safe. Each call site has a cache of its own (the maker's type is part of
// the instantiation). A key whose object could not be made is remembered as null.
#pragma once

#include <QString>

#include <map>
#include <memory>

template <typename T, typename Make> T *madeOncePerThread(const QString &key, Make make) {
    thread_local std::map<QString, std::unique_ptr<T>> cache;
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, make()).first;
    return it->second.get();
}
