/*
 * Loads real shared objects through LoadableModule and checks the result from outside as well as
 * through the class. Tests copy a prebuilt module to its own path, point a descriptor at that path
 * and then load, so the descriptor has to be set first. isMapped asks the dynamic linker whether
 * the file is in the process, which shows a leaked handle even when isLoaded reports false.
 */
#include "tavrix/codecs/loadable_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/module_copy.h"
#include "support/recording_logger.h"

namespace {

// RTLD_NOLOAD yields a handle for a file that is already mapped and loads nothing itself. That
// handle still adds a reference, so without the dlclose the probe would keep the module mapped
// after unload.
bool isMapped(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

class LoadableModuleTest : public ::testing::Test {
protected:
    void useFile(const std::string &file) {
        ConfigurationObjects::ExternalModule descriptor;
        descriptor.name = "test";
        descriptor.file = file;
        module.setDescriptor(descriptor);
    }

    // Declaration order matters: scoped takes the address of logger, and module is destroyed
    // first, while both still exist.
    RecordingLogger logger;
    ScopedProcessLogger scoped{&logger};
    LoadableModule module;
};

TEST_F(LoadableModuleTest, LoadsCallsTheEntryPointAndUnloads) {
    ModuleCopy copy(TEST_MODULE_OK);
    useFile(copy.path());
    ASSERT_TRUE(module.load());
    EXPECT_TRUE(module.isLoaded());
    EXPECT_TRUE(isMapped(copy.path()));

    // The module wrote the capacity it was given, then its marker.
    EXPECT_EQ(module.functionTableCapacity(), 513u);
    uint32_t given = 0;
    memcpy(&given, module.functionTable(), sizeof(given));
    EXPECT_EQ(given, 513u);
    EXPECT_STREQ(reinterpret_cast<const char *>(module.functionTable() + 4), "TBL");

    int ownerData = 0;
    // Set after load, so the null seen below can come from unload alone.
    module.setOwnerData(&ownerData);
    module.unload();
    EXPECT_FALSE(module.isLoaded());
    EXPECT_EQ(module.getOwnerData(), nullptr);
    EXPECT_FALSE(isMapped(copy.path()));
    EXPECT_EQ(module.getDescriptor().file, copy.path()) << "the descriptor stays";
}

TEST_F(LoadableModuleTest, ModuleLogLevelsMapToTheLogger) {
    ModuleCopy copy(TEST_MODULE_OK);
    useFile(copy.path());
    ASSERT_TRUE(module.load());
    EXPECT_TRUE(logger.contains(kLogInfo, "testModule", "info from module 3"));
    EXPECT_TRUE(logger.contains(kLogError, "testModule", "error from module 7"));
    EXPECT_TRUE(logger.contains(kLogDebug, "testModule", "debug from module"));
}

TEST_F(LoadableModuleTest, LongModuleTextsArriveCut) {
    ModuleCopy copy(TEST_MODULE_OK);
    useFile(copy.path());
    ASSERT_TRUE(module.load());
    // Without this flag the loop would pass when no line of x characters arrived.
    bool seen = false;
    for (const RecordingLogger::Line &line : logger.lines()) {
        if (!line.text.empty() && line.text[0] == 'x') {
            EXPECT_EQ(line.text, std::string(32767, 'x'));
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(LoadableModuleTest, FailuresLogOneFatalLineAndLeaveNothingLoaded) {
    ModuleCopy refuses(TEST_MODULE_REFUSES);
    ModuleCopy noEntry(TEST_MODULE_NO_ENTRY);
    // The same module loads in the other tests, so mode 0777 is what makes this copy fail.
    ModuleCopy writable(TEST_MODULE_OK, 0777);
    struct Case {
        std::string file;
        std::string line;
    };
    const Case cases[] = {
        {"/nonexistent/codec.so", "LoadLibrary('/nonexistent/codec.so') failed, errno=2 (no such file)"},
        {noEntry.path(), "cannot load symbol 'TavrixLM_XVT', errno=2"},
        {refuses.path(), "TavrixLM_XVT() failed in '" + refuses.path() + "'"},
        {writable.path(),
         "LoadLibrary('" + writable.path() + "') failed, errno=13 (group or others may write it (mode 0777))"},
    };
    for (const Case &c : cases) {
        useFile(c.file);
        // Set before load, because a failed load must clear it too; a kept pointer would dangle
        // once this iteration ends.
        int ownerData = 0;
        module.setOwnerData(&ownerData);
        EXPECT_FALSE(module.load()) << c.file;
        EXPECT_TRUE(logger.contains(kLogFatal, "Lm", c.line)) << c.line;
        EXPECT_FALSE(module.isLoaded());
        EXPECT_EQ(module.getOwnerData(), nullptr);
        // The module without the symbol is opened before the lookup fails, so this also checks
        // that the handle was closed again.
        EXPECT_FALSE(isMapped(c.file)) << c.file;
    }
}

TEST_F(LoadableModuleTest, DestructionUnloads) {
    ModuleCopy copy(TEST_MODULE_OK);
    {
        LoadableModule local;
        ConfigurationObjects::ExternalModule descriptor;
        descriptor.file = copy.path();
        local.setDescriptor(descriptor);
        ASSERT_TRUE(local.load());
        EXPECT_TRUE(isMapped(copy.path()));
    }
    EXPECT_FALSE(isMapped(copy.path()));
}

TEST_F(LoadableModuleTest, HostLogToleratesMissingTagAndFormat) {
    EXPECT_EQ(LoadableModule::hostLog(3, nullptr, "no tag"), 0);
    EXPECT_TRUE(logger.contains(kLogInfo, "", "no tag"));
    // A null format logs nothing, which leaves just the line from the first call.
    const char *noFormat = nullptr;
    EXPECT_EQ(LoadableModule::hostLog(3, "t", noFormat), 0);
    EXPECT_EQ(logger.lines().size(), 1u);
}

}  // namespace
