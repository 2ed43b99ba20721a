// Checks of the JSON the program writes.
#pragma once

#include "ModelJson.h"

// True when every object in the value has its member names strictly ascending by code point, at every
// depth.
inline bool keysAscending(const rapidjson::Value &value) {
    if (value.IsArray()) {
        for (const auto &item : value.GetArray()) {
            if (!keysAscending(item))
                return false;
        }
    } else if (value.IsObject()) {
        QString previous;
        bool first = true;
        for (const auto &member : value.GetObject()) {
            const QString key = jsonString(member.name);
            if (!first && !codePointLess(previous, key))
                return false;
            first = false;
            previous = key;
            if (!keysAscending(member.value))
                return false;
        }
    }
    return true;
}
