#include "tavrix/audio/cached_audio_resource.h"

#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/opener_fixtures.h"
#include "support/test_certificates.h"

namespace {

struct CheckCase {
    const char *name;
    // Makes the file at path (nothing for a missing one) and gives the path
    // to judge.
    std::function<std::string(const std::string &path)> make;
    std::string reason;
};

std::string sparseFile(const std::string &path, uint64_t size) {
    if (!writeTextFile(path, "")) return {};
    return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0 ? path : std::string();
}

// What a transmit's begin judges of its audio file: anything the load could
// not take is refused without waiting and without a byte read, with its
// reason.
TEST(CachedAudioResourceTest, CheckFileJudgesWithoutWaitingOrReading) {
    const uint64_t bound = CachedAudioResource::kMaxFileBytes;
    const CheckCase cases[] = {
        {"a file at the bound", [bound](const std::string &path) { return sparseFile(path, bound); }, ""},
        {"a file past the bound", [bound](const std::string &path) { return sparseFile(path, bound + 1); },
         "it holds 67108865 bytes, more than the limit of 67108864"},
        {"a missing file", [](const std::string &path) { return path; }, "no such file"},
    };
    ScopedTempDir dir;
    int index = 0;
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make(dir.file("case" + std::to_string(index++)));
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(CachedAudioResource::checkFile(path), c.reason);
    }
    for (NotRegularFile kind :
         {NotRegularFile::fifo, NotRegularFile::device, NotRegularFile::directory, NotRegularFile::socket}) {
        SCOPED_TRACE(NotRegularFileAt::label(kind));
        const NotRegularFileAt made(kind, dir.file(NotRegularFileAt::label(kind)));
        ASSERT_TRUE(made.made());
        EXPECT_EQ(CachedAudioResource::checkFile(made.path()), made.reason());
    }
}

}  // namespace
