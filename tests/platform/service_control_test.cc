/*
 * Drives ServiceControl through install, remove and run, using temporary folders and a systemctl
 * callback in place of the real command. Install writes the unit, reloads and enables; remove
 * disables, deletes and reloads; a failing step ends the operation there. The tests compare the
 * recorded calls, the error lines and the unit left on disk. The callbacks write into the fixture,
 * which outlives each ServiceControl, so a test that runs several operations clears calls and
 * errors between them.
 */
#include "platform/service_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/test_certificates.h"

namespace {

using Calls = std::vector<std::vector<std::string>>;

const char *const kExecutable = "/usr/sbin/tavrixbridged";

// The whole unit text is compared, so a changed key, order or line break fails the tests. The
// command goes in as given: a caller passes it already quoted and escaped. The description, the
// comment line and the 5 seconds match the arguments in install() below.
std::string unitFor(const std::string &execStart) {
    return "# ZuvanTek Systems' Tavrix Bridging Service\n"
           "[Unit]\n"
           "Description=ZVT Tavrix Bridging Service\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           execStart +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "RuntimeDirectory=tavrix\n"
           "RuntimeDirectoryMode=0700\n"
           "RuntimeDirectoryPreserve=yes\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The iterator gives names in no set order and they are not sorted here, so compare the result
// only where at most one entry is expected. Names starting with a dot are included, which is how a
// leftover temporary unit would show.
std::vector<std::string> directoryEntries(const std::string &path) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// A unit directory of the test's own and a systemctl that records its calls
// and answers from a table (0 for anything not listed).
class ServiceControlTest : public ::testing::Test {
protected:
    // Whether systemd runs is told by the presence of the "system" folder. Creating it again is
    // harmless, so make(true) can be called repeatedly, but make(false) does not take away a
    // folder made earlier in the same test. The callbacks hold this fixture's address.
    ServiceControl make(bool systemdRunning, const std::string &executable = kExecutable) {
        if (systemdRunning) std::filesystem::create_directory(runtime.path() + "/system");
        ServiceControl::Settings settings;
        settings.unitDirectory = units.path();
        settings.systemdRuntimeDirectory = runtime.path() + "/system";
        settings.executablePath = executable;
        settings.systemctl = [this](const std::vector<std::string> &arguments) {
            calls.push_back(arguments);
            std::string command;
            // Joins the arguments with single spaces to form the key for answers: {"enable",
            // "ZVTXBS.service"} becomes "enable ZVTXBS.service".
            for (const std::string &argument : arguments) command += (command.empty() ? "" : " ") + argument;
            auto answer = answers.find(command);
            return answer == answers.end() ? 0 : answer->second;
        };
        settings.errorLog = [this](const std::string &line) { errors.push_back(line); };
        return ServiceControl(settings);
    }
    bool install(ServiceControl &service) {
        return service.install("ZVTXBS", "ZVT Tavrix Bridging Service", "ZuvanTek Systems' Tavrix Bridging Service",
                               5);
    }
    std::string unitPath() const { return units.file("ZVTXBS.service"); }
    bool unitExists() const { return access(unitPath().c_str(), F_OK) == 0; }

    ScopedTempDir units;
    // Kept apart from units, so that the "system" folder does not appear in the listings of the
    // unit directory.
    ScopedTempDir runtime;
    std::map<std::string, int> answers;
    Calls calls;
    std::vector<std::string> errors;
};

TEST_F(ServiceControlTest, InstallWritesTheUnitThenReloadsAndEnablesUnderSystemd) {
    ServiceControl service = make(true);
    ASSERT_TRUE(install(service));
    EXPECT_EQ(readFile(unitPath()), unitFor(kExecutable));
    struct stat info {};
    ASSERT_EQ(stat(unitPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(calls, (Calls{{"daemon-reload"}, {"enable", "ZVTXBS.service"}}));
    EXPECT_TRUE(errors.empty());
    // Nothing but the unit is left behind.
    EXPECT_EQ(directoryEntries(units.path()), std::vector<std::string>{"ZVTXBS.service"});
}

// The systemctl callback is set here too, so an empty calls list shows that it was passed over,
// not that it was lacking.
TEST_F(ServiceControlTest, WithoutSystemdOnlyTheUnitFileChanges) {
    ServiceControl service = make(false);
    ASSERT_TRUE(install(service));
    EXPECT_TRUE(unitExists());
    ASSERT_TRUE(service.remove("ZVTXBS"));
    EXPECT_FALSE(unitExists());
    EXPECT_TRUE(calls.empty());
}

// An empty executable path means the running program, found through /proc/self/exe. The line
// breaks around the searched text demand the whole line, so this holds only while the test
// binary's own path needs no quoting or escaping.
TEST_F(ServiceControlTest, TheRunningExecutableIsTheDefaultCommand) {
    ServiceControl service = make(false, "");
    ASSERT_TRUE(install(service));
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_NE(readFile(unitPath()).find("\nExecStart=" + self + "\n"), std::string::npos);
}

TEST_F(ServiceControlTest, ASecondInstallFailsAndKeepsTheFirstUnit) {
    ServiceControl first = make(true);
    ASSERT_TRUE(install(first));
    calls.clear();
    // A different executable, so that an overwritten unit would differ from the first one's text.
    ServiceControl second = make(true, "/opt/other/tavrixbridged");
    EXPECT_FALSE(install(second));
    EXPECT_EQ(errors, std::vector<std::string>{"create unit '" + unitPath() + "' failed (File exists)"});
    EXPECT_EQ(readFile(unitPath()), unitFor(kExecutable));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(directoryEntries(units.path()), std::vector<std::string>{"ZVTXBS.service"});
}

TEST_F(ServiceControlTest, RemoveDisablesDeletesAndReloads) {
    ServiceControl service = make(true);
    ASSERT_TRUE(install(service));
    calls.clear();
    ASSERT_TRUE(service.remove("ZVTXBS"));
    EXPECT_FALSE(unitExists());
    // The list shows that disable comes before the reload. Where the deletion falls is shown by
    // the failing cases below: a refused disable leaves the unit in place, while a refused reload
    // finds it already gone.
    EXPECT_EQ(calls, (Calls{{"disable", "ZVTXBS.service"}, {"daemon-reload"}}));
    EXPECT_TRUE(errors.empty());
}

// Each failing step ends the operation with one line naming it and the
// system's reason.
TEST_F(ServiceControlTest, AFailingStepLogsOneLineAndFails) {
    struct Case {
        const char *name;
        bool installFirst;
        // A positive answer is an exit status and a negative one is a negated errno: 1 is logged
        // as "exit status 1", -ENOENT as "No such file or directory".
        std::map<std::string, int> answers;
        bool doRemove;
        std::string error;  // {unit} stands for the unit path
        Calls calls;        // after the set-up
        // An install that fails after writing keeps its unit, so this is true for the failed
        // reload and enable.
        bool unitAfter;
    };
    const Case cases[] = {
        {"reload after install", false, {{"daemon-reload", 1}}, false,
         "systemctl daemon-reload failed (exit status 1)", {{"daemon-reload"}}, true},
        {"enable", false, {{"enable ZVTXBS.service", -ENOENT}}, false,
         "systemctl enable ZVTXBS.service failed (No such file or directory)",
         {{"daemon-reload"}, {"enable", "ZVTXBS.service"}}, true},
        {"remove of a missing unit", false, {}, true,
         "find unit '{unit}' failed (No such file or directory)", {}, false},
        {"disable", true, {{"disable ZVTXBS.service", 1}}, true,
         "systemctl disable ZVTXBS.service failed (exit status 1)", {{"disable", "ZVTXBS.service"}}, true},
        {"reload after delete", true, {{"daemon-reload", 130}}, true,
         "systemctl daemon-reload failed (exit status 130)", {{"disable", "ZVTXBS.service"}, {"daemon-reload"}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have left its unit, and an install over it would fail with "File
        // exists" instead of at the step under test.
        if (unitExists()) {
            ASSERT_EQ(unlink(unitPath().c_str()), 0);
        }
        // The set-up install must succeed, so the failing answers of the previous case go before
        // it runs.
        answers.clear();
        ServiceControl service = make(true);
        if (c.installFirst) {
            ASSERT_TRUE(install(service));
        }
        calls.clear();
        errors.clear();
        // The callback looks in the fixture's map at each call, so answers set now also reach the
        // service built above.
        answers = c.answers;
        EXPECT_FALSE(c.doRemove ? service.remove("ZVTXBS") : install(service));
        std::string error = c.error;
        const size_t at = error.find("{unit}");
        // The 6 is the length of "{unit}"; the real path is known only at run time.
        if (at != std::string::npos) error.replace(at, 6, unitPath());
        EXPECT_EQ(errors, std::vector<std::string>{error});
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(unitExists(), c.unitAfter);
    }
}

TEST_F(ServiceControlTest, AnUnwritableUnitDirectoryFailsAtTheTemporaryFile) {
    ServiceControl::Settings settings;
    // This folder is never created, so the very first file operation of the install fails.
    settings.unitDirectory = units.file("missing");
    settings.systemdRuntimeDirectory = runtime.file("none");
    settings.executablePath = kExecutable;
    settings.errorLog = [this](const std::string &line) { errors.push_back(line); };
    ServiceControl service(settings);
    EXPECT_FALSE(install(service));
    ASSERT_EQ(errors.size(), 1u);
    // The temporary name goes on after this prefix, so the start of the line and the reason are
    // matched separately.
    EXPECT_EQ(errors[0].rfind("create temporary unit '" + units.file("missing") + "/.ZVTXBS.service.", 0), 0u)
        << errors[0];
    EXPECT_NE(errors[0].find("failed (No such file or directory)"), std::string::npos) << errors[0];
}

// A space, quote or backslash puts the path in double quotes, with the last two escaped by a
// backslash. A percent sign is doubled, because systemd expands specifiers such as %n in a unit. A
// dollar sign or a line break is refused, and a refusal is an empty text: the line break would
// otherwise end ExecStart and begin another setting.
TEST(ServiceControlUnit, TheExecutablePathIsQuotedOrRefused) {
    struct Case {
        const char *path;
        const char *execStart;  // null: refused
    };
    const Case cases[] = {
        {"/usr/sbin/tavrixbridged", "/usr/sbin/tavrixbridged"},
        {"/opt/zvt bridge/tavrixbridged", "\"/opt/zvt bridge/tavrixbridged\""},
        {"/opt/100%/tavrixbridged", "/opt/100%%/tavrixbridged"},
        {"/opt/a\"b\\c/tavrixbridged", "\"/opt/a\\\"b\\\\c/tavrixbridged\""},
        {"/opt/$HOME/tavrixbridged", nullptr},
        {"/opt/a\nExecStartPre=/bin/evil", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string text = ServiceControl::unitText(c.path, "ZVT Tavrix Bridging Service",
                                                          "ZuvanTek Systems' Tavrix Bridging Service", 5);
        EXPECT_EQ(text, c.execStart != nullptr ? unitFor(c.execStart) : std::string());
    }
}

// The path is refused before anything is put on disk or systemctl is called, even with systemd
// present. The logged entry carries the path's line break unchanged.
TEST_F(ServiceControlTest, ARefusedExecutablePathWritesNothing) {
    ServiceControl service = make(true, "/opt/a\nb");
    EXPECT_FALSE(install(service));
    EXPECT_EQ(errors,
              std::vector<std::string>{"write executable path '/opt/a\nb' into the unit failed (Invalid argument)"});
    EXPECT_TRUE(directoryEntries(units.path()).empty());
    EXPECT_TRUE(calls.empty());
}

TEST(ServiceControlRun, RunsTheBodyAndKnowsWhetherSystemdStartedIt) {
    struct Case {
        const char *invocationId;
        bool isService;
    };
    // systemd sets INVOCATION_ID for the services it starts; an empty value counts the same as an
    // unset one.
    const Case cases[] = {{"0f5c6f3b2a1e4d2c9b8a7f6e5d4c3b2a", true}, {"", false}, {nullptr, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.invocationId != nullptr ? c.invocationId : "(unset)");
        ScopedEnv env("INVOCATION_ID", c.invocationId);
        ServiceControl service;
        // Starts as the opposite of the expected value, so the check below also fails if the body
        // never ran.
        bool seenInside = !c.isService;
        EXPECT_TRUE(service.run([&] { seenInside = service.isService(); }));
        EXPECT_EQ(seenInside, c.isService);
    }
}

}  // namespace
