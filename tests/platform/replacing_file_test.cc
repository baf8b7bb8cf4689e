// A file written beside its name and renamed over it once complete: whatever
// fails on the way, the earlier file stays whole and no temporary is left.

#include "platform/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "support/test_certificates.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const std::string &folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string textOf(const std::string &path) {
    const std::vector<uint8_t> bytes = readBinaryFile(path);
    return std::string(bytes.begin(), bytes.end());
}

class ReplacingFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = ::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder_, 0);
        ASSERT_TRUE(writeTextFile(dir_.file("report.json"), kEarlier));
    }
    void TearDown() override { ::close(folder_); }

    static constexpr const char *kEarlier = "the earlier report, whole";
    ScopedTempDir dir_;
    int folder_ = -1;
};

// Each durability puts the whole new file at the name with the mode asked
// (less the umask), and nothing else beside it.
TEST_F(ReplacingFileTest, ACommitPutsTheNewFileAtTheNameAndNothingBesideIt) {
    const std::string text(100000, 'n');
    const mode_t mask = ::umask(022);
    for (ReplaceDurability durability :
         {ReplaceDurability::none, ReplaceDurability::contentBeforeName, ReplaceDurability::contentAndName}) {
        SCOPED_TRACE(static_cast<int>(durability));
        ASSERT_TRUE(writeTextFile(dir_.file("report.json"), kEarlier));
        {
            ReplacingFile file(folder_, dir_.path(), "report.json", "report.json", 0640);
            ASSERT_TRUE(file.ok()) << file.error();
            EXPECT_EQ(file.temporaryName().rfind("report.json.", 0), 0u);
            EXPECT_EQ(file.temporaryName().size(), std::string("report.json.").size() + 16 + 4);
            // Until the commit, a reader of the name sees the earlier file.
            ASSERT_TRUE(file.write(text.data(), text.size() / 2));
            EXPECT_EQ(textOf(dir_.file("report.json")), kEarlier);
            ASSERT_NE(file.stream(), nullptr);
            ASSERT_EQ(std::fwrite(text.data() + text.size() / 2, 1, text.size() / 2, file.stream()),
                      text.size() / 2);
            ASSERT_TRUE(file.commit(durability)) << file.error();
            EXPECT_FALSE(file.commit(durability));
        }
        EXPECT_EQ(textOf(dir_.file("report.json")), text);
        EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"report.json"});
        struct stat status {};
        ASSERT_EQ(::stat(dir_.file("report.json").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }
    ::umask(mask);
}

// A write that fails part-way (the disk full), a flush that fails at the
// commit, a rename the name refuses, and a writer that gives up: the name
// keeps the earlier file whole, and the temporary goes.
TEST_F(ReplacingFileTest, WhateverFailsTheEarlierFileStaysWholeAndNoTemporaryIsLeft) {
    constexpr uint64_t kRoom = 1024;
    const std::string large(64 * 1024, 'x');
    const struct {
        const char *name;
        const char *target;
        std::function<bool(ReplacingFile &)> write;
        int error;  // 0: the write itself went through, the commit is refused
    } cases[] = {
        {"a write past the room left", "report.json",
         [&](ReplacingFile &file) { return file.write(large.data(), large.size()); }, EFBIG},
        {"a stream whose flush at the commit finds no room", "report.json",
         [&](ReplacingFile &file) {
             // Held in the stream's buffer until the commit flushes it.
             FILE *stream = file.stream();
             return stream != nullptr && std::setvbuf(stream, nullptr, _IOFBF, large.size()) == 0 &&
                    std::fwrite(large.data(), 1, kRoom, stream) == kRoom &&
                    std::fwrite(large.data(), 1, 2 * kRoom, stream) == 2 * kRoom;
         },
         EFBIG},
        {"a rename onto a folder that holds something", "folder", [](ReplacingFile &) { return true; }, 0},
    };
    ASSERT_TRUE(fs::create_directory(dir_.file("folder")));
    ASSERT_TRUE(writeTextFile(dir_.file("folder/inside"), "kept"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            ReplacingFile file(folder_, dir_.path(), c.target, c.target);
            ASSERT_TRUE(file.ok());
            FileSizeLimit limit(kRoom);
            ASSERT_TRUE(limit.held());
            const bool written = c.write(file);
            EXPECT_FALSE(written && file.commit(ReplaceDurability::contentBeforeName));
            if (c.error != 0) {
                EXPECT_EQ(file.error(), c.error);
            }
            EXPECT_NE(file.error(), 0);
        }
        EXPECT_EQ(textOf(dir_.file("report.json")), kEarlier);
        EXPECT_EQ(textOf(dir_.file("folder/inside")), "kept");
        EXPECT_EQ(namesIn(dir_.path()), (std::vector<std::string>{"folder", "report.json"}));
    }
    {
        ReplacingFile abandoned(folder_, dir_.path(), "report.json", "report.json");
        ASSERT_TRUE(abandoned.write("half", 4));
    }
    EXPECT_EQ(textOf(dir_.file("report.json")), kEarlier);
    EXPECT_EQ(namesIn(dir_.path()), (std::vector<std::string>{"folder", "report.json"}));
}

// A commit that must keep a file at the name (a unit installed once) puts
// the new one there only when the name is free, and otherwise leaves the
// earlier file and no temporary.
TEST_F(ReplacingFileTest, ACommitThatKeepsAFileAtTheNameFillsOnlyAFreeName) {
    for (const char *name : {"report.json", "free.json"}) {
        SCOPED_TRACE(name);
        const bool taken = std::string(name) == "report.json";
        {
            ReplacingFile file(folder_, dir_.path(), name, name);
            ASSERT_TRUE(file.write("new", 3));
            EXPECT_EQ(file.commit(ReplaceDurability::contentBeforeName, ExistingFile::keep), !taken);
            if (taken) {
                EXPECT_EQ(file.error(), EEXIST);
            }
        }
        EXPECT_EQ(textOf(dir_.file(name)), taken ? kEarlier : "new");
    }
    EXPECT_EQ(namesIn(dir_.path()), (std::vector<std::string>{"free.json", "report.json"}));
}

// Names that are not one name in the folder make nothing.
TEST_F(ReplacingFileTest, ANameOrPrefixThatIsNotOneNameMakesNothing) {
    for (const auto &[name, prefix] : std::vector<std::pair<std::string, std::string>>{
             {"../report.json", "report.json"}, {"report.json", "../report.json"}, {"", "x"}, {"x", "."}}) {
        SCOPED_TRACE(name + " / " + prefix);
        ReplacingFile file(folder_, dir_.path(), name, prefix);
        EXPECT_FALSE(file.ok());
        EXPECT_EQ(file.error(), EINVAL);
        EXPECT_FALSE(file.commit(ReplaceDurability::none));
    }
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"report.json"});
}

}  // namespace
