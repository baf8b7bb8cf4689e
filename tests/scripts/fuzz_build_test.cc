// The fuzz build (-DTAVRIX_FUZZ=ON, as scripts/fuzz.sh configures it) needs
// clang. Another compiler is refused as soon as CMake knows it, not after the
// whole configuration (minutes on a loaded machine) has run for nothing.
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "foundation/utils_command.h"
#include "foundation/utils_files.h"
#include "support/test_certificates.h"

namespace {

TEST(FuzzBuildTest, AnotherCompilerThanClangIsRefusedBeforeTheRestIsConfigured) {
    if (std::system("command -v gcc >/dev/null && command -v g++ >/dev/null") != 0) {
        GTEST_SKIP() << "needs gcc and g++ to configure with";
    }
    ScopedTempDir dir;
    const std::string build = dir.file("build");
    const std::string command = "env CC=gcc CXX=g++ '" TAVRIX_CMAKE "' -S '" TAVRIX_SOURCE_DIR "' -B " +
                                Utils::shellQuote(build) +
                                " -DTAVRIX_FUZZ=ON -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCH=OFF >" +
                                Utils::shellQuote(dir.file("out")) + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string said = Utils::readFileToString(dir.file("out").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << said;
    EXPECT_NE(said.find("TAVRIX_FUZZ needs clang (CXX=clang++); the C++ compiler is GNU"), std::string::npos)
        << said;
    // Nothing after project() ran: neither the options nor the search for
    // ccache left an entry.
    const std::string cache = Utils::readFileToString((build + "/CMakeCache.txt").c_str());
    EXPECT_NE(cache.find("TAVRIX_FUZZ:"), std::string::npos) << cache;
    EXPECT_EQ(cache.find("TAVRIX_SANITIZE:"), std::string::npos) << said;
    EXPECT_EQ(cache.find("CCACHE_PROGRAM:"), std::string::npos) << said;
}

}  // namespace
