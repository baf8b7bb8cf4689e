// A timeline store killed at any moment keeps everything it said was stored:
// a child host (tests/support/programs/timeline_child.cc) records events and
// reports each one whose file is in place; it is killed while recording and
// while grooming thousands of aged files; a fresh start rebuilds the rows and
// every reported event, every row's file and every file must be sound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/utils_encoding.h"
#include "foundation/utils_files.h"
#include "shared/verifier.h"
#include "support/test_certificates.h"

namespace {

// A child process whose standard output is read line by line.
class Child {
public:
    explicit Child(const std::vector<std::string> &args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char *> argv;
            std::vector<std::string> copy = args;
            for (std::string &arg : copy) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    ~Child() {
        kill9();
        if (fd_ >= 0) close(fd_);
    }
    // The next line, or "" when none came within the limit or the output
    // ended. The limit only bounds a hung child: a loaded two-core machine
    // under the sanitizers has taken over a minute to start a child over
    // thousands of files and print its first line.
    std::string line(std::chrono::milliseconds limit = std::chrono::seconds(300)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    void kill9() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

std::vector<std::string> namesIn(const std::string &directory) {
    std::vector<std::string> names;
    Utils::DirectoryIterator it;
    if (Utils::openDirectory(it, directory.c_str()) != 0) return names;
    do {
        if (it.entry.name != "." && it.entry.name != "..") names.push_back(it.entry.name);
    } while (Utils::nextDirectoryEntry(it) == 0);
    return names;
}

// A signed event document whose signature verifies over its event object.
bool verifiesAsSigned(const std::string &text) {
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object() || !document.contains("signature") || !document.contains("tavrixEvent")) return false;
    const std::string signedText = document["tavrixEvent"].dump();
    const std::string hex = document["signature"].value("sig", "");
    const std::string certificate = document["signature"].value("cert", "");
    std::vector<uint8_t> signature(hex.size() / 2 + 1);
    const size_t length = Utils::hexToBinary(hex.c_str(), signature.data());
    Crypto::Verifier verifier;
    return length > 0 && verifier.init(certificate.c_str()) && verifier.update(signedText.data(), signedText.size()) &&
           verifier.finish(signature.data(), length);
}

class TimelineCrashTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        writeTextFile(dir_.file("cert.pem"), certificate_.certificatePem());
        writeTextFile(dir_.file("key.pem"), certificate_.privateKeyPem());
    }
    std::vector<std::string> args(const char *mode) {
        return {TAVRIX_TIMELINE_CHILD, dir_.file("data"), std::to_string(GetParam()), mode, dir_.file("cert.pem"),
                dir_.file("key.pem")};
    }
    std::string groupDirectory() { return dir_.file("data/timelines/K"); }

    ScopedTempDir dir_;
    TestCertificate certificate_ = TestCertificate::selfSigned();
};

TEST_P(TimelineCrashTest, KilledWhileRecordingOrGroomingLosesNothingReported) {
    std::set<std::string> reported;
    // Five kills while recording, each after a few more stored events.
    for (int kills : {1, 2, 4, 6, 9}) {
        Child child(args("record"));
        for (int seen = 0; seen < kills;) {
            const std::string text = child.line();
            ASSERT_FALSE(text.empty()) << "the child stopped reporting";
            if (text.rfind("ENDED ", 0) == 0) {
                reported.insert(text.substr(6));
                ++seen;
            }
        }
        child.kill9();
    }

    // A thousand events younger than every reported one, as a loaded
    // machine's record runs make while the rebuild below runs: grooming by
    // count would take the reported ones first, however fast the machine.
    Utils::makeDirectories(groupDirectory().c_str(), 0700);
    const time_t young = time(nullptr) + 3600;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = "young-" + std::to_string(i);
        const std::string path = groupDirectory() + "/" + id + ".json";
        writeTextFile(path, "{\"tavrixEvent\":{\"id\":\"" + id + "\",\"type\":3,\"started\":1,\"groupId\":\"K\"}}");
        struct utimbuf times {
            young, young
        };
        utime(path.c_str(), &times);
    }

    // Thousands of aged files, and a kill once grooming has begun.
    const time_t aged = time(nullptr) - 7200;
    for (int i = 0; i < 5000; ++i) {
        const std::string id = "aged-" + std::to_string(i);
        const std::string path = groupDirectory() + "/" + id + ".json";
        writeTextFile(path, "{\"tavrixEvent\":{\"id\":\"" + id + "\",\"type\":3,\"started\":1,\"groupId\":\"K\"}}");
        struct utimbuf times {
            aged, aged
        };
        utime(path.c_str(), &times);
    }
    {
        Child child(args("record"));
        std::string text;
        while ((text = child.line()) != "GROOMING") {
            ASSERT_FALSE(text.empty()) << "no grooming seen";
            if (text.rfind("ENDED ", 0) == 0) reported.insert(text.substr(6));
        }
        child.kill9();
    }

    Child check(args("check"));
    std::set<std::string> rows;
    bool rebuilt = false;
    std::string text;
    while ((text = check.line()) != "DONE") {
        ASSERT_FALSE(text.empty()) << "the check run did not finish";
        ASSERT_NE(text.rfind("FAILED", 0), 0u) << text;
        if (text == "REBUILT") rebuilt = true;
        if (text.rfind("ROW ", 0) == 0) {
            const size_t space = text.find(' ', 4);
            const std::string id = text.substr(4, space - 4);
            rows.insert(id);
            const std::string base = groupDirectory() + "/" + id;
            EXPECT_TRUE(access((base + ".json").c_str(), F_OK) == 0 || access((base + ".wav").c_str(), F_OK) == 0)
                << "row without its file: " << id;
        }
    }
    EXPECT_EQ(check.wait(), 0);
    EXPECT_TRUE(rebuilt);
    for (const std::string &id : reported) EXPECT_EQ(rows.count(id), 1u) << "lost event " << id;

    for (const std::string &name : namesIn(groupDirectory())) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << "temporary file left: " << name;
        // The aged and young files are the test's own, unsigned; every file
        // the store wrote is signed.
        const bool ours = name.rfind("aged-", 0) == 0 || name.rfind("young-", 0) == 0;
        if (!ours && name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
            EXPECT_TRUE(verifiesAsSigned(Utils::readFileToString((groupDirectory() + "/" + name).c_str())))
                << name;
        }
    }
    if (GetParam() == 2) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.file("data/tavrix-engine.sqlite").c_str(), &db), SQLITE_OK);
        std::string integrity;
        sqlite3_exec(
            db, "PRAGMA integrity_check;",
            [](void *out, int, char **values, char **) {
                *static_cast<std::string *>(out) = values[0] != nullptr ? values[0] : "";
                return 0;
            },
            &integrity, nullptr);
        sqlite3_close(db);
        EXPECT_EQ(integrity, "ok");
    }
}

// 0: the in-memory database, 2: a database file.
INSTANTIATE_TEST_SUITE_P(Databases, TimelineCrashTest, ::testing::Values(0, 2));

}  // namespace
