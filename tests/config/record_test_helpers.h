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

// Every value the sample gives comes back in the written text at the same
// place (objects member by member, arrays element by element). A key the
// reader skips is written at its default both times, which a write-read-write
// comparison alone cannot see.
inline void expectWrittenKeepsSample(const Json &sample, const Json &written, const std::string &path = "") {
    if (sample.is_object()) {
        ASSERT_TRUE(written.is_object()) << path;
        for (auto it = sample.begin(); it != sample.end(); ++it) {
            const std::string member = path + "/" + it.key();
            auto found = written.find(it.key());
            if (found == written.end()) {
                ADD_FAILURE() << member << " is not written";
                continue;
            }
            expectWrittenKeepsSample(*it, *found, member);
        }
    } else if (sample.is_array()) {
        ASSERT_TRUE(written.is_array()) << path;
        ASSERT_EQ(written.size(), sample.size()) << path;
        for (size_t i = 0; i < sample.size(); ++i) {
            expectWrittenKeepsSample(sample[i], written[i], path + "/" + std::to_string(i));
        }
    } else {
        EXPECT_EQ(written, sample) << path;
    }
}

// The stable round trip of `text`, whose written form must hold every value
// of `text`.
template <class R> std::string expectFaithfulRoundTrip(const char *text) {
    const std::string written = expectStableRoundTrip<R>(text);
    Json sample;
    Json writtenJson;
    EXPECT_TRUE(parseJsonText(text, sample)) << text;
    EXPECT_TRUE(parseJsonText(written.c_str(), writtenJson)) << written;
    expectWrittenKeepsSample(sample, writtenJson);
    return written;
}

// Reads `text` into a fresh record (reader defaults) and returns it.
template <class R> R readText(const char *text) {
    R record;
    EXPECT_TRUE(deserializeRecord(text, record)) << text;
    return record;
}

} // namespace ConfigurationObjects
