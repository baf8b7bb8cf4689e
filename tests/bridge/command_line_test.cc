#include "bridge/command_line.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_logger.h"

namespace {

struct Parsed {
    CommandLine::Outcome outcome;
    CommandLine options;
    std::string output;
    std::vector<std::string> argvAfter;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tavrixbridged");
    std::vector<std::vector<char>> storage;
    std::vector<char *> argv;
    for (const auto &arg : args) {
        storage.emplace_back(arg.begin(), arg.end());
        storage.back().push_back('\0');
    }
    for (auto &s : storage) argv.push_back(s.data());
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    Parsed p;
    p.outcome = CommandLine::parse(static_cast<int>(argv.size()), argv.data(), p.options, out);
    fclose(out);
    p.output.assign(buffer, size);
    free(buffer);
    for (auto &s : storage) p.argvAfter.emplace_back(s.data());
    return p;
}

const std::string kUsage =
    "usage: tavrixbridged [-id:<id>] [-cfg:<config_file>] [-zp:<zp_override_file>] [-cs:<cert_store>] "
    "[-csp:<cert_store_pwd_hex>] [-fips] [-interactive] [-loglevel:<level>] [-mrs:<max_run_secs>] [-nosyslog] "
    "[-allowmulti]\n";

TEST(CommandLine, VersionAnswersAtOnce) {
    Parsed p = parse({"-interactive", "--version", "-bogus"});
    EXPECT_EQ(p.outcome, CommandLine::Outcome::exitSuccess);
    EXPECT_EQ(p.output, "1.264.9127\n");
    EXPECT_TRUE(p.options.interactive);
}

TEST(CommandLine, UnknownArgumentsPrintTheUsageLine) {
    for (const char *arg : {"-fips", "-verbose", "word", "-cfg"}) {
        SCOPED_TRACE(arg);
        Parsed p = parse({arg});
        EXPECT_EQ(p.outcome, CommandLine::Outcome::exitFailure);
        EXPECT_EQ(p.output, kUsage);
    }
}

TEST(CommandLine, OptionsAreReadInOrderLaterOnesWinning) {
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
    EXPECT_EQ(p.output, "failed to remove\n");
    // The password no longer shows in the argument vector.
    EXPECT_EQ(p.argvAfter[5], "-csp:");
}

TEST(CommandLine, ServiceInstallAlwaysEndsTheRun) {
    Parsed p = parse({"-svcinstall", "-interactive"});
    EXPECT_EQ(p.outcome, CommandLine::Outcome::exitFailure);
    EXPECT_EQ(p.output, "failed to install\n");
    EXPECT_FALSE(p.options.interactive);
}

TEST(CommandLine, LogLevelsApplyToTheProcessLogger) {
    RecordingLogger logger;
    ScopedProcessLogger scope(&logger);
    struct Case {
        const char *arg;
        int32_t level;
    };
    const Case cases[] = {{"-loglevel:2", 2}, {"-ll:4", 4}, {"-loglevel:x", 0}, {"-loglevel:9", 0}};
    logger.setLevel(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        parse({c.arg});
        EXPECT_EQ(logger.getLevel(), c.level);
    }
    parse({"-logfd:2"});
    EXPECT_EQ(logger.getOutputFd(), 2);
}

}  // namespace
