// scripts/default-config.sh in a state folder of the test's own: the service
// configuration it writes there is the operator's to edit, so a later run
// keeps it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/utils_command.h"
#include "foundation/utils_files.h"
#include "support/test_certificates.h"

namespace {

std::string textOf(const std::string &path) {
    return Utils::readFileToString(path.c_str());
}

class DefaultConfigTest : public ::testing::Test {
protected:
    // Runs the script with the state folder `state` in the test's folder (an
    // absolute one, or one starting with "~", as given); returns its exit
    // code. Its output is the path of the configuration.
    int run(const std::string &bridgingFile = "", const std::string &state = "state") {
        using Utils::shellQuote;
        const std::string stateDir = state[0] == '~' || state[0] == '/' ? state : dir.file(state);
        std::string command = "cd " + shellQuote(dir.path()) + " && TAVRIX_STATE_DIR=" + shellQuote(stateDir) + " ";
        if (!bridgingFile.empty()) command += "TAVRIX_BRIDGING_FILE=" + shellQuote(bridgingFile) + " ";
        command += "/bin/bash '" TAVRIX_SOURCE_DIR "/scripts/default-config.sh' >" + shellQuote(dir.file("out")) +
                   " 2>" + shellQuote(dir.file("err"));
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string configuration() const { return dir.file("state") + "/tavrixbridged_conf.json"; }
    std::string errors() { return textOf(dir.file("err")); }

    ScopedTempDir dir;
};

TEST_F(DefaultConfigTest, TheConfigurationIsWrittenOnceAndAnEditOutlivesTheNextRun) {
    ASSERT_EQ(run("/first/bridging.json"), 0) << errors();
    EXPECT_EQ(textOf(dir.file("out")), configuration() + "\n");
    const std::string made = textOf(configuration());
    EXPECT_NE(made.find("\"/first/bridging.json\""), std::string::npos) << made;
    struct stat info {};
    ASSERT_EQ(stat(configuration().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string edited = made + "\n";
    ASSERT_TRUE(writeTextFile(configuration(), edited));
    ASSERT_EQ(run(), 0) << errors();
    EXPECT_EQ(textOf(configuration()), edited);
    EXPECT_EQ(errors(), "");

    // A bridging file asked for later is not silently passed over.
    ASSERT_EQ(run("/second/bridging.json"), 0) << errors();
    EXPECT_EQ(textOf(configuration()), edited);
    EXPECT_NE(errors().find("TAVRIX_BRIDGING_FILE"), std::string::npos) << errors();

    // Removed, it is made afresh from the template.
    ASSERT_EQ(std::remove(configuration().c_str()), 0);
    ASSERT_EQ(run("/second/bridging.json"), 0) << errors();
    EXPECT_NE(textOf(configuration()).find("\"/second/bridging.json\""), std::string::npos);
}

// The signal's semaphore name is machine-wide and another user's cannot be
// taken over, so each state folder names its own; a relative bridging file is
// read from where the script was started, not from where the daemon runs.
TEST_F(DefaultConfigTest, EachStateFolderGetsItsOwnSignalAndAnAbsoluteBridgingFile) {
    auto signalOf = [](const std::string &text) {
        const std::string key = "\"configurationCheckSignalName\": \"";
        const size_t at = text.find(key);
        if (at == std::string::npos) return std::string();
        const size_t start = at + key.size();
        return text.substr(start, text.find('"', start) - start);
    };
    ASSERT_EQ(run("bridges/mine.json"), 0) << errors();
    const std::string first = textOf(configuration());
    EXPECT_NE(first.find("\"" + dir.path() + "/bridges/mine.json\""), std::string::npos) << first;
    ASSERT_EQ(run("", "other"), 0) << errors();
    const std::string second = textOf(dir.file("other") + "/tavrixbridged_conf.json");

    const std::string a = signalOf(first);
    const std::string b = signalOf(second);
    EXPECT_EQ(a.rfind("zvt.6cc0651.${id}-", 0), 0u) << a;
    EXPECT_NE(a, b);
    for (const std::string &name : {a, b}) {
        EXPECT_EQ(name.size(), std::string("zvt.6cc0651.${id}-").size() + 8) << name;
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-${}"), std::string::npos) << name;
    }
}

// The script fills the template through config/fill-config.sh (whose own
// cases are the examples page's test): a state folder and a bridging file
// with the characters a sed-style fill mangled come out as written, and a
// path the daemon could not read back is refused before anything is made;
// so is a state folder that exists but takes no file, with the system's
// reason.
TEST_F(DefaultConfigTest, PathsAreWrittenAsTheyAreOrRefusedBeforeAnythingIsMade) {
    const std::string odd = "a & b | c \" d \\ e";
    ASSERT_EQ(run(dir.file(odd + ".json"), odd), 0) << errors();
    const std::string state = dir.file(odd);
    EXPECT_EQ(textOf(dir.file("out")), state + "/tavrixbridged_conf.json\n");
    const nlohmann::json made = nlohmann::json::parse(textOf(state + "/tavrixbridged_conf.json"), nullptr, false);
    ASSERT_FALSE(made.is_discarded());
    EXPECT_EQ(made.value("bridgingConfigurationFileName", ""), dir.file(odd + ".json"));
    EXPECT_EQ(made.value(nlohmann::json::json_pointer("/statusReport/fileName"), std::string()),
              state + "/status.json");
    // Asked for again, the same bridging file is found in the kept file.
    ASSERT_EQ(run(dir.file(odd + ".json"), odd), 0) << errors();
    EXPECT_EQ(errors(), "");

    // Root writes in any folder of an ordinary file system; /proc takes no
    // new file from anybody.
    std::string readOnly = "/proc";
    if (geteuid() != 0) {
        readOnly = dir.file("read-only");
        ASSERT_EQ(mkdir(readOnly.c_str(), 0500), 0);
    }
    struct Refused {
        const char *bridgingFile;
        std::string state;
        std::string line;
        std::string notMade;
    } const refused[] = {
        {"", "line\nbreak",
         "default-config.sh: the state folder $'" + dir.path() + "/line\\nbreak' cannot be used: "
         "it holds a control character",
         dir.file("line\nbreak")},
        // Quoted, "~" is no home folder; it is not taken from the current folder either.
        {"", "~/x", "default-config.sh: the state folder '~/x' cannot be used: it starts with ~", dir.file("~")},
        {"~/bridging.json", "fresh",
         "default-config.sh: the bridging file '~/bridging.json' cannot be used: it starts with ~",
         dir.file("fresh")},
        {"", readOnly,
         "default-config.sh: the state folder '" + readOnly + "' cannot be written: no file can be made in it (",
         readOnly + "/identity-key.pem"},
    };
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.state);
        ASSERT_NE(run(c.bridgingFile, c.state), 0);
        EXPECT_NE(errors().find(c.line), std::string::npos) << errors();
        struct stat info {};
        EXPECT_NE(stat(c.notMade.c_str(), &info), 0) << "the folder was made";
    }
}

// A state folder the script cannot make, enter or keep the identity private
// in is refused with its own line and the system's reason, and nothing of
// the shell's or the tools' own. Root may do all three anywhere, so as root
// the script runs as another user (a copy of it that user can read).
TEST_F(DefaultConfigTest, AStateFolderItCannotUseIsRefusedWithItsOwnLine) {
    const bool root = geteuid() == 0;
    std::string script = TAVRIX_SOURCE_DIR "/scripts/default-config.sh";
    std::string asOther;
    if (root) {
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string copy = dir.file("copy");
        const std::string command = "mkdir -p " + Utils::shellQuote(copy + "/scripts") + " " +
                                    Utils::shellQuote(copy + "/config") + " && cp '" TAVRIX_SOURCE_DIR
                                    "/scripts/default-config.sh' " + Utils::shellQuote(copy + "/scripts") +
                                    " && cp '" TAVRIX_SOURCE_DIR "/config/'* " + Utils::shellQuote(copy + "/config") +
                                    " && chmod -R a+rX " + Utils::shellQuote(copy);
        ASSERT_EQ(std::system(command.c_str()), 0);
        script = copy + "/scripts/default-config.sh";
        asOther = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    const std::string closed = dir.file("closed");
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    ASSERT_EQ(chmod(closed.c_str(), root ? 0700 : 0), 0);
    const std::string fixed = dir.file("fixed");
    ASSERT_EQ(mkdir(fixed.c_str(), 0500), 0);
    struct Case {
        std::string state;
        std::string line;
    };
    std::vector<Case> cases = {
        {closed, "the state folder '" + closed + "' cannot be used: it cannot be entered (Permission denied)"},
        {fixed + "/new", "the state folder '" + fixed + "/new' cannot be used: it cannot be made (Permission denied)"},
    };
    if (root) {
        // Another user's identity in a folder this user may read.
        const std::string others = dir.file("others");
        ASSERT_EQ(mkdir(others.c_str(), 0755), 0);
        ASSERT_TRUE(writeTextFile(others + "/identity-key.pem", "key"));
        ASSERT_TRUE(writeTextFile(others + "/identity-cert.pem", "certificate"));
        ASSERT_EQ(chmod((others + "/identity-key.pem").c_str(), 0644), 0);
        ASSERT_EQ(chmod((others + "/identity-cert.pem").c_str(), 0644), 0);
        cases.push_back({others, "the state folder '" + others + "' cannot be used: its identity certificate and key "
                                 "cannot be made private (Operation not permitted)"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        const std::string command = "HOME=" + Utils::shellQuote(dir.path()) + " TAVRIX_STATE_DIR=" +
                                    Utils::shellQuote(c.state) + " " + asOther + "/bin/bash " +
                                    Utils::shellQuote(script) + " >/dev/null 2>" + Utils::shellQuote(dir.file("err"));
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(errors(), "default-config.sh: " + c.line + "\n");
    }
    chmod(closed.c_str(), 0700);
}

// OUTPUT is written whole or not at all: a folder (or a link to one) given as
// OUTPUT is refused, and nothing is left in it; so is one in a folder that is
// missing or where no file can be made, with a line of the script's own.
TEST_F(DefaultConfigTest, FillConfigRefusesAnOutputItCannotWriteWhole) {
    auto fill = [this](const std::string &output) {
        const std::string command = "/bin/bash '" TAVRIX_SOURCE_DIR "/config/fill-config.sh' " +
                                    Utils::shellQuote(dir.file("state")) + " /b/bridging.json " +
                                    Utils::shellQuote(output) + " 2>" + Utils::shellQuote(dir.file("err"));
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(symlink(folder.c_str(), dir.file("link").c_str()), 0);
    // Root writes in any folder of an ordinary file system; /proc takes no
    // new file from anybody.
    std::string readOnly = "/proc";
    if (geteuid() != 0) {
        readOnly = dir.file("read-only");
        ASSERT_EQ(mkdir(readOnly.c_str(), 0500), 0);
    }
    struct Case {
        std::string output;
        std::string why;
    } const cases[] = {
        {folder, "it is a folder"},
        {folder + "/", "it is a folder"},
        {dir.file("link"), "it is a folder"},
        {dir.file("missing") + "/conf.json", "the folder " + dir.file("missing") + " does not exist"},
        {readOnly + "/conf.json", "no file can be made in the folder " + readOnly + " (it is read-only"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_NE(fill(c.output), 0);
        const std::string said = errors();
        EXPECT_EQ(said.rfind("fill-config.sh: cannot write " + c.output + ": " + c.why, 0), 0u) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_TRUE(Utils::listFilesWithExtension(folder.c_str(), nullptr).empty());
    }
    // The path of a file in it is written.
    ASSERT_EQ(fill(folder + "/conf.json"), 0) << errors();
    EXPECT_FALSE(nlohmann::json::parse(textOf(folder + "/conf.json"), nullptr, false).is_discarded());
    EXPECT_EQ(Utils::listFilesWithExtension(folder.c_str(), nullptr), std::vector<std::string>{"conf.json"});
}

// scripts/run.sh makes a relative path absolute before it leaves the folder it
// was started in; a path starting with a "~" that quoting kept from the shell
// is passed on as given, so that default-config.sh refuses it before anything
// is made, as when it is run alone. Installing and building are stand-ins here.
TEST_F(DefaultConfigTest, RunPassesAQuotedTildeOnToBeRefused) {
    const std::string tree = dir.file("tree");
    const std::string scripts = tree + "/scripts";
    const std::string daemon = tree + "/build/release/src/bridge";
    ASSERT_TRUE(Utils::makeDirectories(daemon.c_str(), 0700));
    ASSERT_TRUE(Utils::makeDirectories(scripts.c_str(), 0700));
    for (const char *script : {"run.sh", "run-daemon.sh", "default-config.sh"}) {
        ASSERT_EQ(symlink((std::string(TAVRIX_SOURCE_DIR "/scripts/") + script).c_str(),
                          (scripts + "/" + script).c_str()),
                  0);
    }
    ASSERT_EQ(symlink(TAVRIX_SOURCE_DIR "/config", (tree + "/config").c_str()), 0);
    ASSERT_TRUE(writeTextFile(scripts + "/install-deps.sh", "exit 0\n"));
    ASSERT_TRUE(writeTextFile(scripts + "/build.sh", "exit 0\n"));
    ASSERT_TRUE(writeTextFile(daemon + "/tavrixbridged", "#!/bin/bash\necho started\n"));
    ASSERT_EQ(chmod((daemon + "/tavrixbridged").c_str(), 0755), 0);
    const std::string start = dir.file("start");
    ASSERT_EQ(mkdir(start.c_str(), 0700), 0);

    struct Case {
        const char *variable;
        const char *value;
        const char *line;
    } const cases[] = {
        {"TAVRIX_STATE_DIR", "~/x", "default-config.sh: the state folder '~/x' cannot be used: it starts with ~"},
        {"TAVRIX_BRIDGING_FILE", "~/b.json",
         "default-config.sh: the bridging file '~/b.json' cannot be used: it starts with ~"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variable);
        std::string command = "cd " + Utils::shellQuote(start) + " && env -u TAVRIX_STATE_DIR -u TAVRIX_BRIDGING_FILE";
        if (std::string(c.variable) != "TAVRIX_STATE_DIR") {
            command += " TAVRIX_STATE_DIR=" + Utils::shellQuote(dir.file("state"));
        }
        command += std::string(" ") + c.variable + "=" + Utils::shellQuote(c.value) + " /bin/bash " +
                   Utils::shellQuote(scripts + "/run.sh") + " >" + Utils::shellQuote(dir.file("out")) + " 2>" +
                   Utils::shellQuote(dir.file("err"));
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
        EXPECT_NE(errors().find(c.line), std::string::npos) << errors();
        EXPECT_EQ(textOf(dir.file("out")).find("started"), std::string::npos) << "the daemon was started";
        struct stat info {};
        EXPECT_NE(stat((start + "/~").c_str(), &info), 0) << "a folder \"~\" was made where run.sh was started";
        EXPECT_NE(stat(dir.file("state").c_str(), &info), 0) << "the state folder was made";
    }
}

} // namespace
