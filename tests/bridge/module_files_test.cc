// Every loader of a module file the daemon is given (an external codec
// module of the engine policy, the FIPS provider module of "fipsCrypto"),
// against files that are no trustworthy module: each is refused at once with
// its reason, before any loader is given it, and no loader waits.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shared/crypto_setup.h"
#include "support/log_capture.h"
#include "support/opener_fixtures.h"
#include "support/returned_in_time.h"
#include "support/test_certificates.h"
#include "tavrix/codecs/loadable_module.h"

namespace {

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

enum class ModuleCase {
    fifo,
    deviceZero,
    directory,
    socket,
    missing,
    writableByGroup,
    anotherUsersLink,
    inAFolderItsGroupMayWrite
};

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
        case ModuleCase::anotherUsersLink:
            return "AnotherUsersLinkInASharedFolder";
        case ModuleCase::inAFolderItsGroupMayWrite:
            return "InAFolderItsGroupMayWrite";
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
    std::unique_ptr<NotRegularFileAt> made;
    const auto make = [&](NotRegularFile kind) {
        made = std::make_unique<NotRegularFileAt>(kind, path);
        path = made->path();
        reason = made->reason();
        return made->made();
    };
    SharedStickyFolder shared;
    switch (std::get<1>(GetParam())) {
        case ModuleCase::fifo:
            ASSERT_TRUE(make(NotRegularFile::fifo));
            fifo = path;
            break;
        case ModuleCase::deviceZero:
            ASSERT_TRUE(make(NotRegularFile::device));
            break;
        case ModuleCase::directory:
            ASSERT_TRUE(make(NotRegularFile::directory));
            break;
        case ModuleCase::socket:
            ASSERT_TRUE(make(NotRegularFile::socket));
            break;
        case ModuleCase::missing:
            errorNumber = ENOENT;
            reason = "no such file";
            break;
        case ModuleCase::writableByGroup:
            ASSERT_TRUE(writeTextFile(path, "not a library\n"));
            ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
            reason = "group or others may write it (mode 0664)";
            break;
        case ModuleCase::anotherUsersLink: {
            // The module itself is one this process's user made; another
            // user's link in a shared folder leads to it.
            ASSERT_TRUE(writeTextFile(path, "not a library\n"));
            ASSERT_TRUE(shared.made());
            if (!plantLink(shared.file("module.so"), path)) GTEST_SKIP() << "planting another user's link needs root";
            const std::string self = std::to_string(::geteuid());
            path = shared.file("module.so");
            reason = "the link '" + path + "' is owned by uid 65534, neither this process's user (uid " + self +
                     ") nor the owner (uid " + self + ") of the folder '" + shared.path() +
                     "' (mode 1777) that holds it, which others may write: the system follows no such link, as that "
                     "user could point it anywhere";
            break;
        }
        case ModuleCase::inAFolderItsGroupMayWrite:
            ASSERT_TRUE(writeTextFile(path, "not a library\n"));
            ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
            ASSERT_EQ(::chmod(directory_.path().c_str(), 0775), 0);
            reason = "the folder '" + directory_.path() +
                     "' (mode 0775) may be written by other users and has no sticky bit, so another module could be "
                     "put in its place";
            break;
    }
    if (loader.fileName != nullptr) {
        const std::string folder = directory_.file("loader");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string link = folder + "/" + loader.fileName;
        ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
        path = link;
    }
    // A loader blocked in its open is let go by a writer.
    const auto release = [fifo] { openFifoToWriteOnce(fifo); };
    using Said = std::pair<std::string, bool>;
    const std::optional<Said> said = returnedInTime<Said>(
        [load = loader.load, path] {
            bool reachedLoader = false;
            std::string line = load(path, reachedLoader);
            return Said(line, reachedLoader);
        },
        release);
    ASSERT_TRUE(said.has_value()) << loader.name << " blocked on " << path;
    EXPECT_EQ(said->first, loader.line(path, errorNumber, reason)) << loader.name;
    EXPECT_FALSE(said->second) << loader.name;
}

INSTANTIATE_TEST_SUITE_P(
    EveryModuleLoader, ModuleFilesTest,
    ::testing::Combine(::testing::Range<size_t>(0, moduleLoaders().size()),
                       ::testing::Values(ModuleCase::fifo, ModuleCase::deviceZero, ModuleCase::directory,
                                         ModuleCase::socket, ModuleCase::missing, ModuleCase::writableByGroup,
                                         ModuleCase::anotherUsersLink, ModuleCase::inAFolderItsGroupMayWrite)),
    [](const ::testing::TestParamInfo<std::tuple<size_t, ModuleCase>> &info) {
        return std::string(moduleLoaders()[std::get<0>(info.param)].label) + "_" +
               moduleCaseName(std::get<1>(info.param));
    });

}  // namespace
