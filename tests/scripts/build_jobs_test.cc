// How many build jobs scripts/build.sh runs at once: one a core, no more than
// the memory available (MemAvailable, or what the memory limit of the
// build's cgroup or of one above it leaves) holds at BUILD_JOB_MB MiB a job,
// and at least one. build.sh runs against stand-ins for cmake and nproc, so
// the command it would give cmake is read back without building anything;
// the memory is read from a made-up /proc and /sys where a test gives them.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/utils_command.h"
#include "foundation/utils_files.h"
#include "support/test_certificates.h"

namespace {

// One call of jobs_within and the count it must print. The units differ as the script's arguments
// do: available memory comes in KiB, a job's need in MiB, so a job of 1800 takes 1800 * 1024 =
// 1843200 KiB.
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
    // Sourcing the script gives jobs_within by itself, with each figure passed as an argument, so
    // neither the machine's cores nor its memory enter the result.
    const std::string script = "source '" TAVRIX_SOURCE_DIR "/scripts/build-jobs.sh' && jobs_within " +
                               std::to_string(c.cores) + " " + std::to_string(c.availableKib) + " " +
                               std::to_string(c.jobMib);
    // std::system hands the line to sh, so the whole script is quoted as the single argument of
    // bash -c. Errors share the output file, where they spoil the exact comparison and show up in
    // the failure message.
    const std::string command =
        "/bin/bash -c " + Utils::shellQuote(script) + " >" + Utils::shellQuote(dir.file("out")) + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string out = Utils::readFileToString(dir.file("out").c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, std::to_string(c.jobs) + "\n") << c.what;
}

// The division rounds down: 8 GiB is 8192 MiB, and 8192 / 1800 gives 4 jobs. One KiB short of two
// jobs' worth gives 1, and 100 MiB or nothing gives 0, which is raised to 1. With 20 GiB, 11 jobs
// would fit and the 2 cores decide. The tests are named by index, as gtest allows no spaces or
// punctuation in a name.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobsWithinTest,
    ::testing::Values(JobsCase{"memory to spare: one a core", 2, 20L * 1024 * 1024, 1800, 2},
                      JobsCase{"1 GiB a core: the memory bounds it", 8, 8L * 1024 * 1024, 1800, 4},
                      JobsCase{"just short of a second job", 8, 2 * 1800 * 1024 - 1, 1800, 1},
                      JobsCase{"exactly two jobs' worth", 8, 2 * 1800 * 1024, 1800, 2},
                      JobsCase{"less than one job's worth still builds", 8, 100 * 1024, 1800, 1},
                      JobsCase{"nothing available still builds", 2, 0, 1800, 1}),
    [](const ::testing::TestParamInfo<JobsCase> &info) { return "case" + std::to_string(info.index); });

// A made-up /proc and /sys for the script (BUILD_JOBS_SYSTEM_ROOT): each
// file's path below the root and its text.
using SystemFiles = std::vector<std::pair<std::string, std::string>>;

// Stops at the first failure and leaves the earlier files in place. The error code is what tells,
// since create_directories also returns false for a directory that is already there.
bool writeSystem(const std::string &root, const SystemFiles &files) {
    for (const auto &[path, text] : files) {
        const std::filesystem::path full = std::filesystem::path(root) / path;
        std::error_code error;
        std::filesystem::create_directories(full.parent_path(), error);
        if (error || !writeTextFile(full.string(), text)) return false;
    }
    return true;
}

// In bytes, the unit of the cgroup memory files; meminfo's figures are in kB instead.
constexpr const char *kGiB = "1073741824";

// One made-up system and the exact line the script must print for it. Files left out matter too:
// several cases give no memory.stat or no memory.max at the root, and the script has to manage
// without them.
struct MemoryCase {
    const char *what;
    SystemFiles files;
    // What the script prints when run directly at 1024 MiB a job on 8 cores.
    const char *said;
};

// The script run directly, on 8 cores (a stand-in nproc), reads the memory
// its own cgroup and every cgroup above it leave, as /proc/self/cgroup
// places it in the v2 tree or in v1's memory controller, and says the count
// and which limit, or MemAvailable, set it.
class AvailableMemoryTest : public ::testing::TestWithParam<MemoryCase> {};

// Each limited cgroup leaves its limit less its use, and never less than 0; inactive file pages
// don't count as use. The smallest of these and MemAvailable is divided by 1024 MiB. The walk has
// to go on past the process's own cgroup, as a looser limit there says nothing about the ones
// above.
TEST_P(AvailableMemoryTest, TheTightestLimitOfTheOwnCgroupAndItsAncestors) {
    const MemoryCase &c = GetParam();
    ScopedTempDir dir;
    const std::string root = dir.file("system");
    ASSERT_TRUE(writeSystem(root, c.files));
    ASSERT_TRUE(writeSystem(dir.path(), {{"bin/nproc", "#!/bin/bash\necho 8\n"}}));
    ASSERT_EQ(chmod(dir.file("bin/nproc").c_str(), 0755), 0);
    using Utils::shellQuote;
    const std::string command = "PATH=" + shellQuote(dir.file("bin") + ":" + std::getenv("PATH")) +
                                " BUILD_JOBS_SYSTEM_ROOT=" + shellQuote(root) +
                                " /bin/bash '" TAVRIX_SOURCE_DIR "/scripts/build-jobs.sh' 1024 >" +
                                shellQuote(dir.file("out")) + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string out = Utils::readFileToString(dir.file("out").c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, std::string(c.said) + "\n") << c.what;
}

// Second case: /run.slice leaves 4096 - 1024 = 3072 MiB and the job below it 6144 - 512 = 5632, so
// the upper one sets 3 jobs. Third: 3072 MiB used less 2048 of inactive_file is 1024, which again
// leaves 3072. In the first v1 case the memory line is picked from among others,
// cgroup.controllers under unified must not pass for a v2 tree, and total_inactive_file counts,
// not inactive_file: 1024 - 512 = 512 in use, 2048 - 512 = 1536 left, room for 1 job.
INSTANTIATE_TEST_SUITE_P(
    Cases, AvailableMemoryTest,
    ::testing::Values(
        MemoryCase{"v2, no limit on the way",
                   {{"proc/meminfo", "MemTotal: 33554432 kB\nMemAvailable: 16777216 kB\n"},
                    {"proc/self/cgroup", "0::/user.slice/build\n"},
                    {"sys/fs/cgroup/cgroup.controllers", "cpu memory pids\n"},
                    {"sys/fs/cgroup/user.slice/memory.max", "max\n"},
                    {"sys/fs/cgroup/user.slice/build/memory.max", "max\n"},
                    {"sys/fs/cgroup/user.slice/build/memory.current", "1000\n"}},
                   "build-jobs.sh: 8 build jobs, one a core: 16384 MiB available, 1024 MiB a job "
                   "(/proc/meminfo's MemAvailable)"},
        MemoryCase{"v2, the tightest limit on the cgroup above the process's own, as systemd-run nests it",
                   {{"proc/meminfo", "MemAvailable: 16777216 kB\n"},
                    {"proc/self/cgroup", "0::/run.slice/job\n"},
                    {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
                    {"sys/fs/cgroup/run.slice/memory.max", "4294967296\n"},
                    {"sys/fs/cgroup/run.slice/memory.current", std::string(kGiB) + "\n"},
                    {"sys/fs/cgroup/run.slice/memory.stat", "anon 1073741824\ninactive_file 0\n"},
                    {"sys/fs/cgroup/run.slice/job/memory.max", "6442450944\n"},
                    {"sys/fs/cgroup/run.slice/job/memory.current", "536870912\n"}},
                   "build-jobs.sh: 3 build jobs on 8 cores: 3072 MiB available, 1024 MiB a job (what the memory "
                   "limit of the cgroup '/run.slice' leaves: 4096 MiB, 1024 MiB in use)"},
        MemoryCase{"v2, the tightest limit on the process's own cgroup, its inactive file pages not counted",
                   {{"proc/meminfo", "MemAvailable: 16777216 kB\n"},
                    {"proc/self/cgroup", "0::/run.slice/job\n"},
                    {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
                    {"sys/fs/cgroup/run.slice/memory.max", "max\n"},
                    {"sys/fs/cgroup/run.slice/job/memory.max", "4294967296\n"},
                    {"sys/fs/cgroup/run.slice/job/memory.current", "3221225472\n"},
                    {"sys/fs/cgroup/run.slice/job/memory.stat", "active_file 7\ninactive_file 2147483648\n"}},
                   "build-jobs.sh: 3 build jobs on 8 cores: 3072 MiB available, 1024 MiB a job (what the memory "
                   "limit of the cgroup '/run.slice/job' leaves: 4096 MiB, 1024 MiB in use)"},
        MemoryCase{"v2 in a cgroup namespace: the limit on its root",
                   {{"proc/meminfo", "MemAvailable: 16777216 kB\n"},
                    {"proc/self/cgroup", "0::/\n"},
                    {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
                    {"sys/fs/cgroup/memory.max", "2147483648\n"},
                    {"sys/fs/cgroup/memory.current", "0\n"}},
                   "build-jobs.sh: 2 build jobs on 8 cores: 2048 MiB available, 1024 MiB a job (what the memory "
                   "limit of the cgroup '/' leaves: 2048 MiB, 0 MiB in use)"},
        MemoryCase{"v2, a path that climbs out of the namespace reads as its root",
                   {{"proc/meminfo", "MemAvailable: 16777216 kB\n"},
                    {"proc/self/cgroup", "0::/../../elsewhere\n"},
                    {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
                    {"sys/fs/cgroup/memory.max", "2147483648\n"},
                    {"sys/fs/cgroup/memory.current", "0\n"}},
                   "build-jobs.sh: 2 build jobs on 8 cores: 2048 MiB available, 1024 MiB a job (what the memory "
                   "limit of the cgroup '/' leaves: 2048 MiB, 0 MiB in use)"},
        MemoryCase{"v2, a use past the limit still builds with one job",
                   {{"proc/meminfo", "MemAvailable: 16777216 kB\n"},
                    {"proc/self/cgroup", "0::/job\n"},
                    {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
                    {"sys/fs/cgroup/job/memory.max", std::string(kGiB) + "\n"},
                    {"sys/fs/cgroup/job/memory.current", "2147483648\n"}},
                   "build-jobs.sh: 1 build jobs on 8 cores: 0 MiB available, 1024 MiB a job (what the memory "
                   "limit of the cgroup '/job' leaves: 1024 MiB, 2048 MiB in use)"},
        MemoryCase{"MemAvailable below every limit",
                   {{"proc/meminfo", "MemAvailable: 2097152 kB\n"},
                    {"proc/self/cgroup", "0::/job\n"},
                    {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
                    {"sys/fs/cgroup/job/memory.max", "8589934592\n"},
                    {"sys/fs/cgroup/job/memory.current", "0\n"}},
                   "build-jobs.sh: 2 build jobs on 8 cores: 2048 MiB available, 1024 MiB a job "
                   "(/proc/meminfo's MemAvailable)"},
        MemoryCase{"v1, the limit on the memory controller's cgroup above the process's own",
                   {{"proc/meminfo", "MemAvailable: 16777216 kB\n"},
                    {"proc/self/cgroup", "12:pids:/other\n4:memory:/x/y\n1:name=systemd:/x\n0::/x\n"},
                    {"sys/fs/cgroup/unified/cgroup.controllers", "\n"},
                    {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
                    {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "2147483648\n"},
                    {"sys/fs/cgroup/memory/x/memory.usage_in_bytes", std::string(kGiB) + "\n"},
                    {"sys/fs/cgroup/memory/x/memory.stat", "inactive_file 9\ntotal_inactive_file 536870912\n"},
                    {"sys/fs/cgroup/memory/x/y/memory.limit_in_bytes", "9223372036854771712\n"},
                    {"sys/fs/cgroup/memory/x/y/memory.usage_in_bytes", "0\n"}},
                   "build-jobs.sh: 1 build jobs on 8 cores: 1536 MiB available, 1024 MiB a job (what the memory "
                   "limit of the cgroup '/x' leaves: 2048 MiB, 512 MiB in use)"},
        MemoryCase{"v1, the memory controller among others on its line, no limit",
                   {{"proc/meminfo", "MemAvailable: 16777216 kB\n"},
                    {"proc/self/cgroup", "3:cpuacct,memory:/x\n"},
                    {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
                    {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "9223372036854771712\n"},
                    {"sys/fs/cgroup/memory/x/memory.usage_in_bytes", "5\n"}},
                   "build-jobs.sh: 8 build jobs, one a core: 16384 MiB available, 1024 MiB a job "
                   "(/proc/meminfo's MemAvailable)"}),
    [](const ::testing::TestParamInfo<MemoryCase> &info) { return "case" + std::to_string(info.index); });

// Runs the real build.sh against stubs. dir holds them together with the two files the tests read:
// the journal, where the cmake stub notes its calls, and err, which catches standard error.
class BuildScriptJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        stub("nproc", "echo 3\n");
        // The stub notes its arguments and succeeds, so build.sh goes on from configuring to
        // building. JOURNAL reaches it from run() through the environment of build.sh.
        stub("cmake", "echo \"cmake $*\" >> \"$JOURNAL\"\n");
    }
    // The assertions return from this helper alone, so SetUp still goes on to the next stub; gtest
    // then skips the test body because of the fatal failure.
    void stub(const std::string &name, const std::string &body) {
        const std::string path = dir.file(name);
        ASSERT_TRUE(writeTextFile(path, "#!/bin/bash\n" + body));
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    // Runs build.sh with the stand-ins first on PATH, on the made-up /proc
    // and /sys under `systemRoot` when it is given; returns its exit code.
    int run(const std::string &jobMib, const std::string &systemRoot = {}) {
        using Utils::shellQuote;
        const std::string root = systemRoot.empty() ? "" : " BUILD_JOBS_SYSTEM_ROOT=" + shellQuote(systemRoot);
        // jobMib goes in unquoted, so a test may pass just figures the shell takes as one plain
        // word. The err file starts afresh on each run, while the journal grows. -DX=1 shows that
        // further arguments reach the configuring step and stay out of the build step.
        const std::string command = "PATH=" + shellQuote(dir.path() + ":" + std::getenv("PATH")) + root +
                                    " JOURNAL=" + shellQuote(dir.file("journal")) + " BUILD_JOB_MB=" + jobMib +
                                    " /bin/bash '" TAVRIX_SOURCE_DIR "/scripts/build.sh' stand-in -DX=1 2>" +
                                    shellQuote(dir.file("err"));
        const int status = std::system(command.c_str());
        // A signal leaves no exit code; -1 can't be mistaken for one, as these run from 0 to 255.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Holds the cmake calls in the order they were made. Without a call the stub never creates the
    // file, and the tests count on that reading as empty text.
    std::string journal() const { return Utils::readFileToString(dir.file("journal").c_str()); }
    std::string errors() const { return Utils::readFileToString(dir.file("err").c_str()); }

    ScopedTempDir dir;
};

TEST_F(BuildScriptJobsTest, ACoreEachWhileTheMemoryHoldsThem) {
    // At 1 MiB a job the memory would bind only below 3 MiB, so the 3 cores decide.
    ASSERT_EQ(run("1"), 0) << errors();
    EXPECT_EQ(journal(), "cmake -S . -B build/stand-in -G Ninja -DX=1\ncmake --build build/stand-in -j 3\n");
    // build.sh says nothing when the cores set the count, unlike build-jobs.sh run directly.
    EXPECT_EQ(errors(), "");
}

TEST_F(BuildScriptJobsTest, OneJobWhenAJobTakesMoreThanThereIs) {
    // Nearly a petabyte a job: no machine this runs on has two jobs' worth.
    ASSERT_EQ(run("999999999"), 0) << errors();
    EXPECT_EQ(journal(), "cmake -S . -B build/stand-in -G Ninja -DX=1\ncmake --build build/stand-in -j 1\n");
    const std::string said = errors();
    // The available figure is the machine's own here, so the message is matched in two parts
    // around it.
    EXPECT_NE(said.find("build.sh: 1 build jobs on 3 cores: "), std::string::npos) << said;
    EXPECT_NE(said.find("MiB available, 999999999 MiB a job"), std::string::npos) << said;
}

// The build takes the count the limit of a cgroup above its own sets, and
// says which.
TEST_F(BuildScriptJobsTest, ALimitOnACgroupAboveTheBuildsOwnBoundsIt) {
    const std::string root = dir.file("system");
    ASSERT_TRUE(writeSystem(root, {{"proc/meminfo", "MemAvailable: 16777216 kB\n"},
                                   {"proc/self/cgroup", "0::/run.slice/job\n"},
                                   {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
                                   {"sys/fs/cgroup/run.slice/memory.max", "2147483648\n"},
                                   {"sys/fs/cgroup/run.slice/memory.current", "0\n"},
                                   {"sys/fs/cgroup/run.slice/job/memory.max", "max\n"}}));
    // 2048 / 1024 gives 2, fewer than the 3 cores. The job's own cgroup says max, so a script that
    // looked no further would start 3.
    ASSERT_EQ(run("1024", root), 0) << errors();
    EXPECT_EQ(journal(), "cmake -S . -B build/stand-in -G Ninja -DX=1\ncmake --build build/stand-in -j 2\n");
    EXPECT_EQ(errors(), "build.sh: 2 build jobs on 3 cores: 2048 MiB available, 1024 MiB a job (what the memory "
                        "limit of the cgroup '/run.slice' leaves: 2048 MiB, 0 MiB in use)\n");
}

TEST_F(BuildScriptJobsTest, AFigureThatIsNoWholeNumberAboveZeroStopsTheBuild) {
    // 0 and 1000000000 lie just outside the accepted range, and 010 has a leading zero, which bash
    // arithmetic would read as octal 8. The five runs share one fixture and so one journal: a
    // cmake call for an earlier figure would show up for the later ones too.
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
