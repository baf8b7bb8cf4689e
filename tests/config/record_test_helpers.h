#pragma once

#include <string>

#include <gtest/gtest.h>

#include "config/json_binding.h"

namespace ConfigurationObjects {

// Reads `text`, writes it, reads the written text and writes again: both
// writes must give the same text. Returns the first write.
template <class R> std::string expectStableRoundTrip(const char *text) {
    R first;
    EXPECT_TRUE(deserializeRecord(text, first)) << text;
    const std::string written = serializeRecord(first);
    R second;
    EXPECT_TRUE(deserializeRecord(written.c_str(), second)) << written;
    EXPECT_EQ(serializeRecord(second), written);
    return written;
}

// Reads `text` into a fresh record (reader defaults) and returns it.
template <class R> R readText(const char *text) {
    R record;
    EXPECT_TRUE(deserializeRecord(text, record)) << text;
    return record;
}

} // namespace ConfigurationObjects
