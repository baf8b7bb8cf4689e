#include "tavrix/audio/cached_audio_resource.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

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
        {"a FIFO without a writer",
         [](const std::string &path) { return ::mkfifo(path.c_str(), 0600) == 0 ? path : std::string(); },
         "it is a FIFO (named pipe), not a regular file"},
        {"/dev/zero", [](const std::string &) { return std::string("/dev/zero"); },
         "it is a device, not a regular file"},
        {"a directory", [](const std::string &path) { return ::mkdir(path.c_str(), 0700) == 0 ? path : std::string(); },
         "it is a directory"},
        {"a socket",
         [](const std::string &path) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
             const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
             ::close(fd);
             return bound ? path : std::string();
         },
         "it is a socket, not a regular file"},
    };
    ScopedTempDir dir;
    int index = 0;
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make(dir.file("case" + std::to_string(index++)));
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(CachedAudioResource::checkFile(path), c.reason);
    }
}

}  // namespace
