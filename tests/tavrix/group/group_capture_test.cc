/*
 * Checks that a group's packet capture writes the expected files, starts them over at the size
 * limit, and stays inside a capture folder closed to other users. Tests go through one helper that
 * creates and joins a group with capture on. Several then feed datagrams straight to the group's
 * capture calls and read the files back from disk, so no network traffic is involved. Joins and
 * leaves take effect asynchronously, so each must settle before its files or log lines are
 * examined. Sizes follow from a 24-byte file header plus 58 bytes of headers per datagram.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/real_group_fixture.h"

namespace {

// A file that can't be opened reads as empty, so a missing capture shows up as a size or content
// mismatch.
std::vector<uint8_t> readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True for folders as well as files, and false on any stat error. Links are followed, so a link
// whose target is missing counts as absent.
bool exists(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Does no bounds check, so callers assert the buffer's size first. The top byte is widened before
// its shift because shifting a byte of 0x80 or more by 24 would overflow a signed int.
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t be16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

class GroupCaptureTest : public RealGroupFixture {
protected:
    // Creates and joins a group capturing in the given directions.
    GroupProbe *joinCapturing(const std::string &id, const std::string &prefix, bool rx, bool tx, int maxMb = 10) {
        // The capture settings must be in the JSON before the group is created. Both directions
        // share one prefix and one limit; only the enabled flags differ.
        nlohmann::json json = audioGroupJson(id);
        json["rxCapture"] = {{"enabled", rx}, {"filePrefix", prefix}, {"maxMb", maxMb}};
        json["txCapture"] = {{"enabled", tx}, {"filePrefix", prefix}, {"maxMb", maxMb}};
        create(json);
        engine->joinGroup(id.c_str());
        settle();
        return probe(id);
    }
    // Ends in a slash, so callers append "id/file" directly.
    std::string captureDir() const { return engine->policy().dataDirectory + "/capture/"; }
};

TEST_F(GroupCaptureTest, JoinOpensPrefixedFilesAndRecordsSyntheticHeaders) {
    GroupProbe *group = joinCapturing("abc", "g1_", true, true);
    ASSERT_NE(group, nullptr);
    const std::string rxPath = captureDir() + "abc/g1_rx.pcap";
    const std::string txPath = captureDir() + "abc/g1_tx.pcap";
    ASSERT_TRUE(exists(rxPath));
    ASSERT_TRUE(exists(txPath));
    EXPECT_FALSE(logger.linesContaining("capturing rx to '" + rxPath + "'").empty());

    const std::vector<uint8_t> globalHeader = {0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    std::vector<uint8_t> datagram(100);
    // Every byte differs from the others, so a payload written shifted or cut short can't compare
    // equal.
    for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<uint8_t>(i);
    group->captureRx(datagram.data(), datagram.size());

    const std::vector<uint8_t> rx = readFile(rxPath);
    // One record is 16 bytes of record header, 14 of Ethernet, 20 of IPv4 and 8 of UDP, then the
    // 100-byte datagram: 158 in all.
    ASSERT_EQ(rx.size(), 24u + 158u);
    EXPECT_EQ(std::vector<uint8_t>(rx.begin(), rx.begin() + 24), globalHeader);
    // The captured and original lengths leave out the record header: 158 - 16 = 142.
    EXPECT_EQ(le32(rx, 24 + 8), 142u);
    EXPECT_EQ(le32(rx, 24 + 12), 142u);
    // The IPv4 total length sits at 16 + 14 + 2 = 32 in the record and counts 20 + 8 + 100 = 128
    // bytes.
    EXPECT_EQ(be16(rx, 24 + 32), 128u);
    EXPECT_EQ(be16(rx, 24 + 50), 998u);
    EXPECT_EQ(be16(rx, 24 + 52), 999u);
    // The UDP length covers its own header and the payload: 8 + 100 = 108. The payload then starts
    // at 16 + 14 + 20 + 8 = 58.
    EXPECT_EQ(be16(rx, 24 + 54), 108u);
    EXPECT_EQ(std::vector<uint8_t>(rx.begin() + 24 + 58, rx.end()), datagram);
    // Transmit records go only to the transmit file.
    EXPECT_EQ(readFile(txPath), globalHeader);

    // Leave closes both files; a new join starts them over.
    engine->leaveGroup("abc");
    settle();
    // The group object outlives the leave, but a capture call on it now adds nothing, so the size
    // stays at one record.
    group->captureRx(datagram.data(), datagram.size());
    EXPECT_EQ(readFile(rxPath).size(), 24u + 158u);
    engine->joinGroup("abc");
    settle();
    EXPECT_EQ(readFile(rxPath), globalHeader);
}

TEST_F(GroupCaptureTest, FileStartsOverBeforeItPassesItsLimit) {
    GroupProbe *group = joinCapturing("big", "", true, false, 1);
    ASSERT_NE(group, nullptr);
    const std::string rxPath = captureDir() + "big/rx.pcap";
    std::vector<uint8_t> datagram(1000, 0x5A);
    // 945 records of 1058 bytes fit in 1,000,000; the 946th starts the file over.
    for (int i = 0; i < 945; ++i) group->captureRx(datagram.data(), datagram.size());
    // The file header counts too: 24 + 945 * 1058 = 999,834 bytes, while one more record would
    // make 1,000,892.
    EXPECT_EQ(readFile(rxPath).size(), 24u + 945u * 1058u);
    group->captureRx(datagram.data(), datagram.size());
    // The record that triggers the rollover isn't lost: it becomes the first one after the fresh
    // header.
    EXPECT_EQ(readFile(rxPath).size(), 24u + 1058u);
}

// Another user who may write the data folder renames capture/ and plants a
// link in its place: the rollover still writes in the folder that was
// checked, and nothing where the link leads.
TEST_F(GroupCaptureTest, ARolloverAfterCaptureIsReplacedByALinkWritesNothingThere) {
    GroupProbe *group = joinCapturing("roll", "", true, false, 1);
    ASSERT_NE(group, nullptr);
    std::vector<uint8_t> datagram(1000, 0x5A);
    for (int i = 0; i < 945; ++i) group->captureRx(datagram.data(), datagram.size());

    const std::string data = engine->policy().dataDirectory;
    const std::string elsewhere = data + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    // The group's subfolder has to exist behind the link. Without it, a rollover that did follow
    // the link would fail to open its file, and the check below would pass for the wrong reason.
    ASSERT_EQ(::mkdir((elsewhere + "/roll").c_str(), 0700), 0);
    ASSERT_EQ(::rename((data + "/capture").c_str(), (data + "/moved").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (data + "/capture").c_str()), 0);

    group->captureRx(datagram.data(), datagram.size());
    EXPECT_FALSE(exists(elsewhere + "/roll/rx.pcap")) << "the rollover followed the planted link";
    EXPECT_EQ(readFile(data + "/moved/roll/rx.pcap").size(), 24u + 1058u);
}

TEST_F(GroupCaptureTest, UnsafeIdsAndPrefixesStayInsideTheCaptureDirectory) {
    struct Case {
        const char *id;
        const char *prefix;
        std::string expectedFile;
    };
    // An id or prefix with unsafe characters is replaced as a whole by the hex of its bytes:
    // "../x" becomes 2E 2E 2F 78. The id and prefix are treated separately, so the safe id "ok"
    // stays readable beside an encoded prefix.
    const std::vector<Case> cases = {
        {"../x", "", "2E2E2F78/rx.pcap"},
        {"ok", "../../up_", "ok/2E2E2F2E2E2F75705F" "rx.pcap"},
        {"back\\slash", "", "6261636B5C736C617368/rx.pcap"},
        {"tab\tid", "", "74616209" "6964/rx.pcap"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_NE(joinCapturing(c.id, c.prefix, true, false), nullptr);
        EXPECT_TRUE(exists(captureDir() + c.expectedFile));
    }
    // These are the places the raw texts would lead to: "capture/../x" is "x" in the data folder,
    // and "capture/ok/../../up_rx.pcap" is "up_rx.pcap" there.
    EXPECT_FALSE(exists(engine->policy().dataDirectory + "/x"));
    EXPECT_FALSE(exists(engine->policy().dataDirectory + "/up_rx.pcap"));
    EXPECT_FALSE(logger.linesContaining("is not a safe file name").empty());
}

TEST_F(GroupCaptureTest, CaptureFoldersAreClosedToOthers) {
    // The umask is fixed so the result doesn't depend on who runs the test: 022 takes nothing from
    // 0750, whereas 077 would leave 0700.
    const mode_t previousUmask = ::umask(022);
    ASSERT_NE(joinCapturing("private", "", true, false), nullptr);
    ::umask(previousUmask);
    for (const std::string &path : {captureDir(), captureDir() + "private"}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, 0750u) << path;
    }
}

TEST_F(GroupCaptureTest, UnopenableFileIsLoggedAndThatDirectionIsNotCaptured) {
    // A directory where the file should be makes the open fail.
    ASSERT_EQ(::mkdir((captureDir()).c_str(), 0755), 0);
    // Mode 0755 gives others no write access, so the folder itself is accepted and only the rx
    // file fails to open.
    ASSERT_EQ(::mkdir((captureDir() + "blocked").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((captureDir() + "blocked/rx.pcap").c_str(), 0755), 0);
    GroupProbe *group = joinCapturing("blocked", "", true, true);
    ASSERT_NE(group, nullptr);
    EXPECT_FALSE(
        logger.linesContaining("cannot open rx packet capture file '" + captureDir() + "blocked/rx.pcap'").empty());
    uint8_t byte = 1;
    group->captureRx(&byte, 1);
    group->captureTx(&byte, 1);
    // The failed rx file doesn't stop tx: its one-byte datagram makes a record of 58 + 1 bytes.
    EXPECT_EQ(readFile(captureDir() + "blocked/tx.pcap").size(), 24u + 59u);
}

// The daemon may run as root over a data folder others can write: a capture
// folder that another user owns, or that others may write, is passed over
// with a warning and nothing is written in it.
TEST_F(GroupCaptureTest, FolderOfAnotherUserOrOpenToOthersIsPassedOver) {
    const struct {
        const char *id;
        // Runs after the folder is made with an acceptable mode and owner, so each case breaks
        // just one condition. An ASSERT inside it ends only the lambda, not the test.
        void (*spoil)(const std::string &folder);
        const char *why;
        bool otherUser;
    } cases[] = {
        {"open", [](const std::string &folder) { ASSERT_EQ(::chmod(folder.c_str(), 0777), 0); },
         "writable by other users", false},
        {"theirs", [](const std::string &folder) { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
         "owned by uid 65534", true},
    };
    const bool runAsRoot = ::geteuid() == 0;
    ::mkdir(captureDir().c_str(), 0750);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // Giving a folder to another uid needs root, so other users run only the "open" case.
        if (c.otherUser && !runAsRoot) continue;
        const std::string folder = captureDir() + c.id;
        ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
        c.spoil(folder);
        ASSERT_NE(joinCapturing(c.id, "", true, true), nullptr);
        EXPECT_FALSE(exists(folder + "/rx.pcap"));
        EXPECT_FALSE(exists(folder + "/tx.pcap"));
        EXPECT_FALSE(logger.linesContaining("packet capture folder not used, nothing is captured: '" + folder +
                                            "': " + c.why)
                         .empty());
    }
    // A folder of ours next to them still captures.
    ASSERT_NE(joinCapturing("ours", "", true, false), nullptr);
    EXPECT_TRUE(exists(captureDir() + "ours/rx.pcap"));
    // The skip comes last so that the checks an ordinary user can make have already run, and it
    // reports that one case was left out.
    if (!runAsRoot) GTEST_SKIP() << "the folder of another user needs root to make (chown)";
}

} // namespace
