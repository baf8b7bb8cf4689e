/*
 * Checks the exports and the process-wide LibraryFrame without starting an engine: return codes
 * before initialisation, logger settings, the choice of classes whose arguments are logged, and
 * repeated set-up and tear-down. The frame and its logger are shared by the tests, so those that
 * change the log level or the class list put a value back at the end. Environment variables are
 * read during set-up, which is why the last test tears the library down before it changes them.
 */
#include <string>

#include <gtest/gtest.h>

#include "foundation/i_logger.h"
#include "support/scoped_env.h"
#include "tavrix.h"
#include "tavrix/capi/global_vars.h"
#include "tavrix/capi/library_frame.h"

namespace {

LibraryFrame &frame() { return LibraryFrame::instance(); }

TEST(LibraryFrameTest, RunStateNames) {
    EXPECT_STREQ(runStateName(rsStopped), "rsStopped");
    EXPECT_STREQ(runStateName(rsStarting), "rsStarting");
    EXPECT_STREQ(runStateName(rsStarted), "rsStarted");
    EXPECT_STREQ(runStateName(rsStopping), "rsStopping");
    EXPECT_STREQ(runStateName(4), "***UNKNOWN***");
    EXPECT_STREQ(runStateName(-1), "***UNKNOWN***");
}

TEST(LibraryFrameTest, SmallExportsWithoutAnEngine) {
    EXPECT_STREQ(tavrixGetVersion(), "1.264.9127");
    // The second argument changes the answer for the same text: "{}" gives -1 with 0 and -4 with
    // 1. An empty or null text gives -1 even with 1.
    EXPECT_EQ(tavrixValidateConfiguration("{}", 0), -1);
    EXPECT_EQ(tavrixValidateConfiguration("{}", 1), -4);
    EXPECT_EQ(tavrixValidateConfiguration("", 1), -1);
    EXPECT_EQ(tavrixValidateConfiguration(nullptr, 1), -1);
    EXPECT_EQ(tavrixLogMsg(3, "t", "m"), -2);  // not initialised
    EXPECT_EQ(tavrixLogMsg(3, nullptr, nullptr), -2);
}

TEST(LibraryFrameTest, LogLevelOnlyWithinRange) {
    ASSERT_EQ(tavrixSetLogLevel(4), 0);
    ILogger *logger = static_cast<ILogger *>(tavrixGetLoggerNative());
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->getLevel(), 4);
    // A refused level must leave the current one alone: after 5 and -1 the logger still reports 4.
    EXPECT_EQ(tavrixSetLogLevel(5), -1);
    EXPECT_EQ(tavrixSetLogLevel(-1), -1);
    EXPECT_EQ(logger->getLevel(), 4);
    EXPECT_EQ(tavrixSetLogLevel(2), 0);
    EXPECT_EQ(logger->getLevel(), 2);
    tavrixSetLogLevel(4);
}

TEST(LibraryFrameTest, SyslogSwitchesOnOnlyForOne) {
    ILogger *logger = static_cast<ILogger *>(tavrixGetLoggerNative());
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(tavrixEnableSyslog(1), 0);
    EXPECT_TRUE(logger->getUseSyslog());
    // The value 2 switches syslog off again although it is not zero, and the call still returns 0.
    EXPECT_EQ(tavrixEnableSyslog(2), 0);
    EXPECT_FALSE(logger->getUseSyslog());
}

TEST(LibraryFrameTest, LogArgsClassSelection) {
    ASSERT_TRUE(frame().ensureSetUp());
    GlobalVars *globals = frame().globals();
    ASSERT_NE(globals, nullptr);
    const std::string saved = globals->logArgsClasses;
    struct Case {
        const char *classes;
        const char *className;
        bool selected;
    };
    // A class matches only as a whole bracketed name, whatever its case: [GROUP] selects "group",
    // but [GROUPS] does not select "Group". [*] selects other classes only when it stands alone,
    // so [*][GROUP] leaves out "Bridge".
    const Case cases[] = {
        {"", "Group", false},          {"[*]", "Group", true},          {"[*]", "EnginePolicy", true},
        {"[*][GROUP]", "Group", true}, {"[*][GROUP]", "Bridge", false}, {"[GROUP][BRIDGE]", "Bridge", true},
        {"[GROUP]", "group", true},    {"[GROUPS]", "Group", false},
    };
    for (const Case &c : cases) {
        globals->logArgsClasses = c.classes;
        EXPECT_EQ(frame().isLogArgsClassSelected(c.className), c.selected) << c.classes << " " << c.className;
    }
    globals->logArgsClasses = saved;
}

TEST(LibraryFrameTest, ShutdownOfAnUninitialisedLibraryIsRefusedSilently) {
    EXPECT_EQ(tavrixShutdown(), -2);
    EXPECT_EQ(tavrixStop(), -2);
    EXPECT_EQ(tavrixStart(), -2);
    EXPECT_EQ(tavrixEnableWatchdog(1), -2);
}

// The set-up entries may be called in any order and any number of times; a
// new set-up reads the environment again.
TEST(LibraryFrameTest, TearDownAndSetUpAgainReadTheEnvironment) {
    EXPECT_EQ(tavrixWin32LibraryInit(), 1);
    EXPECT_EQ(tavrixWin32LibraryInit(), 1);
    EXPECT_EQ(tavrixWin32LibraryDeinit(), 1);
    EXPECT_EQ(tavrixWin32LibraryDeinit(), 1);
    // The globals exist only while the library is set up, so a pointer to them must not be kept
    // across a tear-down.
    EXPECT_EQ(frame().globals(), nullptr);
    EXPECT_EQ(tavrixGetLoggerNative() == nullptr, false);  // sets the library up again
    EXPECT_EQ(tavrixWin32LibraryDeinit(), 1);
    {
        ScopedEnv classes("TAVRIX_LOG_ARGS_CLASSES", "[group][Bridge]");
        ScopedEnv level("TAVRIX_LOG_LEVEL", "x");
        EXPECT_EQ(tavrixWin32LibraryInit(), 1);
        ASSERT_NE(frame().globals(), nullptr);
        // The list is stored in upper case, so the variable may be written in any case.
        EXPECT_EQ(frame().globals()->logArgsClasses, "[GROUP][BRIDGE]");
        ILogger *logger = static_cast<ILogger *>(tavrixGetLoggerNative());
        ASSERT_NE(logger, nullptr);
        // A level that is not a number, here "x", ends as 0, while the out-of-range 9 below is not
        // taken over.
        EXPECT_EQ(logger->getLevel(), 0);
    }
    EXPECT_EQ(tavrixWin32LibraryDeinit(), 1);
    {
        ScopedEnv level("TAVRIX_LOG_LEVEL", "9");
        EXPECT_EQ(tavrixWin32LibraryInit(), 1);
        ILogger *logger = static_cast<ILogger *>(tavrixGetLoggerNative());
        ASSERT_NE(logger, nullptr);
        EXPECT_NE(logger->getLevel(), 9);
    }
    // After the repeated tear-downs the last set-up must leave the library ready and the
    // notification gate open.
    EXPECT_TRUE(frame().libraryReady.load());
    EXPECT_TRUE(frame().notificationGateOpen());
}

}  // namespace
