// scripts/install-deps.sh against stand-ins for dpkg-query, apt-get, id and
// sudo: the script sees only the stand-ins on its PATH, so what it would
// install, and how, is read back from their journal without touching the
// machine's packages.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_certificates.h"

namespace {

std::string readText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class InstallDepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // dpkg-query -W -f='${Status}' <package>: "installed" unless the
        // package is named in $MISSING.
        stub("dpkg-query",
             "for a; do last=$a; done\n"
             "case \" $MISSING \" in *\" $last \"*) echo \"no packages found matching $last\" >&2; exit 1;; esac\n"
             "printf 'install ok installed'\n");
        // Appending keeps the calls in order, also across several runs within one test.
        stub("apt-get", "echo \"apt-get $*\" >> \"$JOURNAL\"\n");
        stub("id", "echo \"$FAKE_UID\"\n");
    }
    void stub(const std::string &name, const std::string &body) {
        const std::string path = dir.file(name);
        ASSERT_TRUE(writeTextFile(path, "#!/bin/bash\n" + body));
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    // Runs the script; returns its exit code.
    int run(const std::string &uid, const std::string &missing) {
        const std::string command = "PATH='" + dir.path() + "' FAKE_UID=" + uid + " MISSING='" + missing +
                                    "' JOURNAL='" + dir.file("journal") + "' /bin/bash '" TAVRIX_SOURCE_DIR
                                    "/scripts/install-deps.sh' >'" + dir.file("out") + "' 2>'" + dir.file("err") +
                                    "'";
        const int status = std::system(command.c_str());
        // -1 lies outside the range of exit codes, so a shell ended by a signal matches no
        // expected result.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string journal() { return readText(dir.file("journal")); }
    std::string errors() { return readText(dir.file("err")); }

    ScopedTempDir dir;
};

TEST_F(InstallDepsTest, NothingMissingRunsNoApt) {
    for (const char *uid : {"0", "1000"}) {
        EXPECT_EQ(run(uid, ""), 0) << errors();
        EXPECT_EQ(journal(), "") << uid;
    }
}

TEST_F(InstallDepsTest, RootInstallsOnlyWhatIsMissing) {
    EXPECT_EQ(run("0", "cmake libopus-dev"), 0) << errors();
    EXPECT_EQ(journal(), "apt-get update\napt-get install -y --no-install-recommends cmake libopus-dev\n");
}

TEST_F(InstallDepsTest, OtherUsersGoThroughSudo) {
    // Logging first and then running its arguments puts a "sudo" line ahead of each apt-get line
    // it leads to.
    stub("sudo", "echo \"sudo\" >> \"$JOURNAL\"\n\"$@\"\n");
    EXPECT_EQ(run("1000", "iproute2"), 0) << errors();
    EXPECT_EQ(journal(), "sudo\napt-get update\nsudo\napt-get install -y --no-install-recommends iproute2\n");
}

TEST_F(InstallDepsTest, WithoutRootOrSudoTheMissingPackagesAreNamed) {
    EXPECT_EQ(run("1000", "ccache libsqlite3-dev"), 1);
    EXPECT_EQ(journal(), "");
    const std::string text = errors();
    EXPECT_NE(text.find("missing packages: ccache libsqlite3-dev"), std::string::npos) << text;
    EXPECT_NE(text.find("apt-get install --no-install-recommends ccache libsqlite3-dev"), std::string::npos) << text;
    // Bash would print this if the script called sudo without first checking that it exists.
    EXPECT_EQ(text.find("command not found"), std::string::npos) << text;
}

}  // namespace
