// Small helpers shared by the fuzz targets.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline QByteArrayView bytes(const uint8_t *data, size_t size) {
    return QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size));
}

// A property every input must keep; a broken one is a finding like a crash.
inline void require(bool holds, const char *what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz property broken: %s\n", what);
        std::abort();
    }
}

// Splits an input into a small selector byte and the rest, for targets that feed one input
// to one of several readers.
struct Split {
    uint8_t selector = 0;
    QByteArrayView rest;
};
inline Split split(const uint8_t *data, size_t size) {
    if (size == 0)
        return {};
    return {data[0], bytes(data + 1, size - 1)};
}

} // namespace fuzz
