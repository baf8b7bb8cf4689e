/*
 * Gives tests a record or a text as Json, so that they can look at single keys.
 */
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/json_binding.h"

namespace ConfigurationObjects {

// The object a record's writer produces.
template <class R> Json writtenJson(const R &record) {
    Json json;
    // The unqualified call picks the writer by the record's type.
    to_json(json, record);
    return json;
}

inline std::vector<std::string> keysOf(const Json &object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

inline Json parsed(const char *text) {
    Json json;
    // Bad text fails the test without ending it; the caller still gets a value.
    EXPECT_TRUE(parseJsonText(text, json)) << text;
    return json;
}

} // namespace ConfigurationObjects
