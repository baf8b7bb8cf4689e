// Every loader of a module file the daemon is given (an external codec
// module of the engine policy, the FIPS provider module of "fipsCrypto"),
// against files that are no trustworthy module: each is refused at once with
// its reason, before any loader is given it, and no loader waits.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/crypto_setup.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"
#include "tavrix/codecs/loadable_module.h"

namespace {

// Far beyond any refusal, which takes milliseconds: it only keeps a loader
// that blocks from blocking the suite.
constexpr std::chrono::seconds kModuleBlockedAfter(30);

// Runs `load` on a thread of its own. When it has not returned in time it
// is released (a writer opens the FIFO, if one is named, so that a blocked
// open returns), and the result tells so.
bool moduleLoadEndsInTime(const std::function<void()> &load, const std::string &fifo) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread loader([load, done] {
        load();
        done->set_value();
    });
    const bool inTime = ended.wait_for(kModuleBlockedAfter) == std::future_status::ready;
    while (!fifo.empty() && ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    loader.join();
    return inTime;
}

std::string firstLineStarting(LogCapture &capture, int32_t level, const std::string &tag, const std::string &start) {
    for (const RecordingLogger::Line &line : capture.lines()) {
        if (line.level == level && line.tag == tag && line.text.rfind(start, 0) == 0) return line.text;
    }
    return {};
}

bool anyLineStarting(LogCapture &capture, const std::string &start) {
    for (const RecordingLogger::Line &line : capture.lines()) {
        if (line.text.rfind(start, 0) == 0) return true;
    }
    return false;
}

struct ModuleLoader {
    const char *name;
    const char *label;  // in the case's name
    // The name the loader looks for in a folder it is given, or null when
    // it is given the file's path. The case's file is then linked there.
    const char *fileName;
    // Loads the module at path and gives the line that says why it was
    // refused (empty when it loaded); `reachedLoader` tells whether the
    // system's or OpenSSL's loader was given the file.
    std::function<std::string(const std::string &path, bool &reachedLoader)> load;
    // The line written for a refusal with that errno and reason.
    std::function<std::string(const std::string &path, int errorNumber, const std::string &reason)> line;
};

const std::vector<ModuleLoader> &moduleLoaders() {
    static const std::vector<ModuleLoader> table = {
        {"an external codec module (externalCodecs[].file)", "ExternalCodecModule", nullptr,
         [](const std::string &path, bool &reachedLoader) {
             LogCapture capture;
             ConfigurationObjects::ExternalModule descriptor;
             descriptor.name = "codec";
             descriptor.file = path;
             LoadableModule module;
             module.setDescriptor(descriptor);
             if (module.load()) return std::string();
             // The system's loader names the file by its descriptor.
             reachedLoader = firstLineStarting(capture, kLogFatal, "Lm", "LoadLibrary('").find("/proc/self/fd/") !=
                             std::string::npos;
             return firstLineStarting(capture, kLogFatal, "Lm", "LoadLibrary('");
         },
         [](const std::string &path, int errorNumber, const std::string &reason) {
             return "LoadLibrary('" + path + "') failed, errno=" + std::to_string(errorNumber) + " (" + reason + ")";
         }},
        {"the FIPS provider module (fipsCrypto.path)", "FipsProviderModule", Crypto::kFipsModuleFileName,
         [](const std::string &path, bool &reachedLoader) {
             const std::string directory = path.substr(0, path.rfind('/'));
             // A MAC for whatever module is there: the module is judged next.
             if (!writeTextFile(directory + "/" + Crypto::kFipsModuleConfigFileName,
                                "[fips_sect]\nmodule-mac = " + std::string(95, 'A') + "\n")) {
                 return std::string("cannot write fipsmodule.cnf");
             }
             LogCapture capture;
             Crypto::testing::forgetFipsAttempt();
             const bool loaded = Crypto::initialize(nullptr, nullptr) &&
                                 Crypto::loadFipsProvider(directory.c_str(), false, nullptr, nullptr);
             Crypto::testing::forgetFipsAttempt();
             Crypto::shutdown();
             reachedLoader = anyLineStarting(capture, "loading fips module '");
             return loaded ? std::string() : firstLineStarting(capture, kLogFatal, "Crypto", "cannot load fips module '");
         },
         [](const std::string &path, int, const std::string &reason) {
             return "cannot load fips module '" + path + "': " + reason;
         }},
    };
    return table;
}

enum class ModuleCase { fifo, deviceZero, directory, socket, missing, writableByGroup };

const char *moduleCaseName(ModuleCase c) {
    switch (c) {
        case ModuleCase::fifo:
            return "AFifoWithoutWriter";
        case ModuleCase::deviceZero:
            return "DevZero";
        case ModuleCase::directory:
            return "ADirectory";
        case ModuleCase::socket:
            return "ASocket";
        case ModuleCase::missing:
            return "AMissingFile";
        case ModuleCase::writableByGroup:
            return "AFileItsGroupMayWrite";
    }
    return "?";
}

class ModuleFilesTest : public ::testing::TestWithParam<std::tuple<size_t, ModuleCase>> {
protected:
    ScopedTempDir directory_;
};

TEST_P(ModuleFilesTest, IsRefusedAtOnceWithItsReasonBeforeAnyLoaderHasIt) {
    const ModuleLoader &loader = moduleLoaders()[std::get<0>(GetParam())];
    std::string path = directory_.file("module.so");
    std::string fifo;
    std::string reason;
    int errorNumber = EACCES;
    switch (std::get<1>(GetParam())) {
        case ModuleCase::fifo:
            fifo = path;
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            reason = "it is a FIFO (named pipe), not a regular file";
            break;
        case ModuleCase::deviceZero:
            path = "/dev/zero";
            reason = "it is a device, not a regular file";
            break;
        case ModuleCase::directory:
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            reason = "it is a directory";
            break;
        case ModuleCase::socket: {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
            ::close(fd);
            ASSERT_EQ(bound, 0);
            reason = "it is a socket, not a regular file";
            break;
        }
        case ModuleCase::missing:
            errorNumber = ENOENT;
            reason = "no such file";
            break;
        case ModuleCase::writableByGroup:
            ASSERT_TRUE(writeTextFile(path, "not a library\n"));
            ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
            reason = "group or others may write it (mode 0664)";
            break;
    }
    if (loader.fileName != nullptr) {
        const std::string folder = directory_.file("loader");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string link = folder + "/" + loader.fileName;
        ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
        path = link;
    }
    std::string said;
    bool reachedLoader = false;
    const bool inTime = moduleLoadEndsInTime([&] { said = loader.load(path, reachedLoader); }, fifo);
    EXPECT_TRUE(inTime) << loader.name << " blocked on " << path;
    EXPECT_EQ(said, loader.line(path, errorNumber, reason)) << loader.name;
    EXPECT_FALSE(reachedLoader) << loader.name;
}

INSTANTIATE_TEST_SUITE_P(
    EveryModuleLoader, ModuleFilesTest,
    ::testing::Combine(::testing::Range<size_t>(0, moduleLoaders().size()),
                       ::testing::Values(ModuleCase::fifo, ModuleCase::deviceZero, ModuleCase::directory,
                                         ModuleCase::socket, ModuleCase::missing, ModuleCase::writableByGroup)),
    [](const ::testing::TestParamInfo<std::tuple<size_t, ModuleCase>> &info) {
        return std::string(moduleLoaders()[std::get<0>(info.param)].label) + "_" +
               moduleCaseName(std::get<1>(info.param));
    });

}  // namespace
