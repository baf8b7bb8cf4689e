// How many build jobs scripts/build.sh runs at once: one a core, no more than
// the memory available holds at BUILD_JOB_MB MiB a job, and at least one.
// build.sh runs against stand-ins for cmake and nproc, so the command it
// would give cmake is read back without building anything.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "foundation/utils_command.h"
#include "foundation/utils_files.h"
#include "support/test_certificates.h"

namespace {

struct JobsCase {
    const char *what;
    long cores;
    long availableKib;
    long jobMib;
    long jobs;
};

class JobsWithinTest : public ::testing::TestWithParam<JobsCase> {};

TEST_P(JobsWithinTest, TheCoresOrTheMemoryWhicheverHoldsFewer) {
    const JobsCase &c = GetParam();
    ScopedTempDir dir;
    const std::string script = "source '" TAVRIX_SOURCE_DIR "/scripts/build-jobs.sh' && jobs_within " +
                               std::to_string(c.cores) + " " + std::to_string(c.availableKib) + " " +
                               std::to_string(c.jobMib);
    const std::string command =
        "/bin/bash -c " + Utils::shellQuote(script) + " >" + Utils::shellQuote(dir.file("out")) + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string out = Utils::readFileToString(dir.file("out").c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, std::to_string(c.jobs) + "\n") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobsWithinTest,
    ::testing::Values(JobsCase{"memory to spare: one a core", 2, 20L * 1024 * 1024, 1800, 2},
                      JobsCase{"1 GiB a core: the memory bounds it", 8, 8L * 1024 * 1024, 1800, 4},
                      JobsCase{"just short of a second job", 8, 2 * 1800 * 1024 - 1, 1800, 1},
                      JobsCase{"exactly two jobs' worth", 8, 2 * 1800 * 1024, 1800, 2},
                      JobsCase{"less than one job's worth still builds", 8, 100 * 1024, 1800, 1},
                      JobsCase{"nothing available still builds", 2, 0, 1800, 1}),
    [](const ::testing::TestParamInfo<JobsCase> &info) { return "case" + std::to_string(info.index); });

class BuildScriptJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        stub("nproc", "echo 3\n");
        stub("cmake", "echo \"cmake $*\" >> \"$JOURNAL\"\n");
    }
    void stub(const std::string &name, const std::string &body) {
        const std::string path = dir.file(name);
        ASSERT_TRUE(writeTextFile(path, "#!/bin/bash\n" + body));
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    // Runs build.sh with the stand-ins first on PATH; returns its exit code.
    int run(const std::string &jobMib) {
        using Utils::shellQuote;
        const std::string command = "PATH=" + shellQuote(dir.path() + ":" + std::getenv("PATH")) +
                                    " JOURNAL=" + shellQuote(dir.file("journal")) + " BUILD_JOB_MB=" + jobMib +
                                    " /bin/bash '" TAVRIX_SOURCE_DIR "/scripts/build.sh' stand-in -DX=1 2>" +
                                    shellQuote(dir.file("err"));
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string journal() const { return Utils::readFileToString(dir.file("journal").c_str()); }
    std::string errors() const { return Utils::readFileToString(dir.file("err").c_str()); }

    ScopedTempDir dir;
};

TEST_F(BuildScriptJobsTest, ACoreEachWhileTheMemoryHoldsThem) {
    ASSERT_EQ(run("1"), 0) << errors();
    EXPECT_EQ(journal(), "cmake -S . -B build/stand-in -G Ninja -DX=1\ncmake --build build/stand-in -j 3\n");
    EXPECT_EQ(errors(), "");
}

TEST_F(BuildScriptJobsTest, OneJobWhenAJobTakesMoreThanThereIs) {
    // Nearly a petabyte a job: no machine this runs on has two jobs' worth.
    ASSERT_EQ(run("999999999"), 0) << errors();
    EXPECT_EQ(journal(), "cmake -S . -B build/stand-in -G Ninja -DX=1\ncmake --build build/stand-in -j 1\n");
    const std::string said = errors();
    EXPECT_NE(said.find("build.sh: 1 build jobs on 3 cores: "), std::string::npos) << said;
    EXPECT_NE(said.find("MiB available, 999999999 MiB a job"), std::string::npos) << said;
}

TEST_F(BuildScriptJobsTest, AFigureThatIsNoWholeNumberAboveZeroStopsTheBuild) {
    for (const char *figure : {"0", "-5", "lots", "010", "1000000000"}) {
        SCOPED_TRACE(figure);
        EXPECT_EQ(run(figure), 1);
        EXPECT_EQ(journal(), "") << "cmake ran";
        EXPECT_NE(errors().find("build.sh: BUILD_JOB_MB must be a whole number of MiB from 1 to 999999999"),
                  std::string::npos)
            << errors();
    }
}

} // namespace
