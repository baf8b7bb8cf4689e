/*
 * Runs the daemon's command line parser on made-up argument vectors and checks the outcome, the
 * options, the printed text and what is left in the vector. The tests go through one helper that
 * owns the writable arguments and collects the output in memory; service actions are pointed at
 * temporary directories. Some options act during parsing, on the unit directory or the process
 * logger, so the tests look there as well. The last test compares the shipped unit template with
 * the text the service code generates.
 */
#include "bridge/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/service_control.h"
#include "tavrix/capi/library_frame.h"
#include "support/recording_logger.h"
#include "support/test_certificates.h"

namespace {

struct Parsed {
    CommandLine::Outcome outcome;
    CommandLine options;
    std::string output;
    std::vector<std::string> argvAfter;
};

// Service actions land in a unit directory of the test's own, with no
// systemd to tell.
ServiceControl::Settings unitsIn(const ScopedTempDir &dir) {
    ServiceControl::Settings settings;
    settings.unitDirectory = dir.path();
    settings.systemdRuntimeDirectory = dir.file("no-systemd");
    settings.executablePath = "/usr/sbin/tavrixbridged";
    return settings;
}

// Takes the arguments without the program name. When no service is passed, a scratch one with an
// empty unit directory is used, which lasts only for this call; tests that need a unit to survive
// between calls pass their own.
Parsed parse(std::vector<std::string> args, ServiceControl *service = nullptr) {
    ScopedTempDir scratch;
    ServiceControl scratchService(unitsIn(scratch));
    args.insert(args.begin(), "tavrixbridged");
    // The parser writes into its arguments, so each needs a modifiable buffer of its own with a
    // terminator, not the string's constant data.
    std::vector<std::vector<char>> storage;
    std::vector<char *> argv;
    for (const auto &arg : args) {
        storage.emplace_back(arg.begin(), arg.end());
        storage.back().push_back('\0');
    }
    // Done in a second pass because appending the terminator may move a buffer; by now no buffer
    // changes any more.
    for (auto &s : storage) argv.push_back(s.data());
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    Parsed p;
    p.outcome = CommandLine::parse(static_cast<int>(argv.size()), argv.data(), p.options, out,
                                   service != nullptr ? *service : scratchService);
    // The stream settles the buffer and size only on a flush or close, so both are read after
    // this. The buffer then belongs to the caller, hence the free.
    fclose(out);
    p.output.assign(buffer, size);
    free(buffer);
    // Reads up to the first terminator, so an argument blanked by the parser comes back shortened.
    for (auto &s : storage) p.argvAfter.emplace_back(s.data());
    return p;
}

const std::string kUsage =
    "usage: tavrixbridged [-id:<id>] [-cfg:<config_file>] [-zp:<zp_override_file>] [-cs:<cert_store>] "
    "[-csp:<cert_store_pwd_hex>] [-fips] [-interactive] [-loglevel:<level>] [-mrs:<max_run_secs>] [-nosyslog] "
    "[-allowmulti]\n";

TEST(CommandLine, VersionAnswersAtOnce) {
    // Arguments are handled in order: the first option is already stored when the version is
    // printed, and the unknown one after it is never reached.
    Parsed p = parse({"-interactive", "--version", "-bogus"});
    EXPECT_EQ(p.outcome, CommandLine::Outcome::exitSuccess);
    EXPECT_EQ(p.output, "1.264.9127\n");
    EXPECT_TRUE(p.options.interactive);
}

TEST(CommandLine, UnknownArgumentsPrintTheUsageLine) {
    // "-cfg" is refused here because it lacks the colon and value that make it an option.
    for (const char *arg : {"-fips", "-verbose", "word", "-cfg"}) {
        SCOPED_TRACE(arg);
        Parsed p = parse({arg});
        EXPECT_EQ(p.outcome, CommandLine::Outcome::exitFailure);
        EXPECT_EQ(p.output, kUsage);
    }
}

TEST(CommandLine, OptionsAreReadInOrderLaterOnesWinning) {
    // Long enough to show that a path comes back whole, and given second to show that the later
    // value replaces "first".
    const std::string longPath(600, 'p');
    Parsed p = parse({"-cfg:first", "-cfg:" + longPath, "-id:node", "-cs:store", "-csp:C0FFEE", "-zp:zp.json",
                      "-interactive", "-allowmulti", "-mrs:10", "-nosyslog", "-svcremove"});
    ASSERT_EQ(p.outcome, CommandLine::Outcome::run);
    EXPECT_EQ(p.options.configurationPath, longPath);
    EXPECT_EQ(p.options.id, "node");
    EXPECT_EQ(p.options.certStore, "store");
    EXPECT_EQ(p.options.certStorePassword, "C0FFEE");
    EXPECT_EQ(p.options.zpOverridePath, "zp.json");
    EXPECT_TRUE(p.options.interactive);
    EXPECT_TRUE(p.options.allowMulti);
    EXPECT_EQ(p.options.maxRunSeconds, 10);
    EXPECT_TRUE(p.options.noSyslog);
    // The scratch directory holds no unit, so the removal fails, yet the outcome remains a normal
    // run.
    EXPECT_EQ(p.output, "failed to remove\n");
    // The password no longer shows in the argument vector.
    EXPECT_EQ(p.argvAfter[5], "-csp:");
}

TEST(CommandLine, ServiceInstallAlwaysEndsTheRunAndRemoveGoesOn) {
    ScopedTempDir units;
    ServiceControl service(unitsIn(units));
    struct Step {
        std::vector<std::string> args;
        CommandLine::Outcome outcome;
        std::string output;
        bool unitAfter;
    };
    // The steps share one unit directory and depend on their order: the second install fails
    // because the first left a unit, and the second removal fails because the first took it away.
    // An install ends with the failure outcome even when it worked, so only the printed text tells
    // the two apart.
    const Step steps[] = {
        {{"-svcinstall", "-interactive"}, CommandLine::Outcome::exitFailure, "installed!\n", true},
        {{"-svcinstall"}, CommandLine::Outcome::exitFailure, "failed to install\n", true},
        {{"-svcremove", "-interactive"}, CommandLine::Outcome::run, "removed!\n", false},
        {{"-svcremove"}, CommandLine::Outcome::run, "failed to remove\n", false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.args.front() + " then " + step.output);
        Parsed p = parse(step.args, &service);
        EXPECT_EQ(p.outcome, step.outcome);
        EXPECT_EQ(p.output, step.output);
        // Parsing stops at the install; after a removal the daemon runs as
        // the other options say.
        EXPECT_EQ(p.options.interactive, step.outcome == CommandLine::Outcome::run && step.args.size() > 1);
        EXPECT_EQ(access(units.file("ZVTXBS.service").c_str(), F_OK) == 0, step.unitAfter);
    }
}

TEST(CommandLine, LogLevelsApplyToTheProcessLogger) {
    // Set up before this test's logger is the process logger: the library
    // keeps the one it finds at set-up, and this one is gone after the test.
    ASSERT_TRUE(LibraryFrame::instance().ensureSetUp());
    // Declared before the scope that installs it, so it is destroyed after that scope has ended.
    RecordingLogger logger;
    ScopedProcessLogger scope(&logger);
    struct Case {
        const char *arg;
        int32_t level;
    };
    // Both spellings set the level; text that is no number and a level of 9 both end at 0.
    const Case cases[] = {{"-loglevel:2", 2}, {"-ll:4", 4}, {"-loglevel:x", 0}, {"-loglevel:9", 0}};
    // Starts from a level that no case expects, so the first case cannot pass on a value left
    // untouched.
    logger.setLevel(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        parse({c.arg});
        EXPECT_EQ(logger.getLevel(), c.level);
    }
    parse({"-logfd:2"});
    EXPECT_EQ(logger.getOutputFd(), 2);
}

// The unit `cmake --install` ships is the one -svcinstall writes, for the
// installed daemon's path.
TEST(CommandLineServiceUnit, TheInstalledUnitIsTheOneSvcinstallWrites) {
    const std::string file = std::string(TAVRIX_SOURCE_DIR) + "/config/" + CommandLine::kServiceName + ".service.in";
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    const std::string placeholder = "@TAVRIX_DAEMON_PATH@";
    const size_t at = text.find(placeholder);
    // Without this check a missing placeholder would make the replace below throw instead of
    // failing cleanly.
    ASSERT_NE(at, std::string::npos);
    // Replaces the first placeholder only; a second one in the template would remain and fail the
    // comparison.
    text.replace(at, placeholder.size(), "/opt/tavrix/bin/tavrixbridged");
    EXPECT_EQ(text, ServiceControl::unitText("/opt/tavrix/bin/tavrixbridged", CommandLine::kServiceDisplayName,
                                             CommandLine::kServiceDescription,
                                             CommandLine::kServiceRestartDelaySeconds));
}

}  // namespace
