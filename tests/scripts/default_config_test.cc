// scripts/default-config.sh in a state folder of the test's own: the service
// configuration it writes there is the operator's to edit, so a later run
// keeps it.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "foundation/utils_files.h"
#include "support/test_certificates.h"

namespace {

std::string textOf(const std::string &path) {
    return Utils::readFileToString(path.c_str());
}

class DefaultConfigTest : public ::testing::Test {
protected:
    // Runs the script; returns its exit code. Its output is the path of the
    // configuration.
    int run(const std::string &bridgingFile = "") {
        std::string command = "TAVRIX_STATE_DIR='" + dir.file("state") + "' ";
        if (!bridgingFile.empty()) command += "TAVRIX_BRIDGING_FILE='" + bridgingFile + "' ";
        command += "/bin/bash '" TAVRIX_SOURCE_DIR "/scripts/default-config.sh' >'" + dir.file("out") + "' 2>'" +
                   dir.file("err") + "'";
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

} // namespace
