#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/module_copy.h"

namespace {

// True while the library at path is mapped into the process.
bool isMapped(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

TEST(DynamicLibrary, LoadsFindsTheEntryPointAndUnloads) {
    ModuleCopy module(TEST_MODULE_OK);
    uint32_t error = 99;
    void *library = platformLoadLibrary(module.path().c_str(), &error);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(isMapped(module.path()));

    EXPECT_NE(platformGetProcAddress(library, "TavrixLM_XVT", &error), nullptr);
    EXPECT_EQ(platformGetProcAddress(library, "noSuchSymbol", &error), nullptr);
    EXPECT_EQ(error, static_cast<uint32_t>(ENOENT));

    platformFreeLibrary(library);
    EXPECT_FALSE(isMapped(module.path()));
    platformFreeLibrary(nullptr);
}

TEST(DynamicLibrary, MissingFilesAndBadArgumentsFail) {
    uint32_t error = 0;
    EXPECT_EQ(platformLoadLibrary("/nonexistent/module.so", &error), nullptr);
    EXPECT_EQ(error, static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(platformLoadLibrary("", &error), nullptr);
    EXPECT_EQ(error, static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(platformLoadLibrary(nullptr, nullptr), nullptr);
    EXPECT_EQ(platformGetProcAddress(nullptr, "TavrixLM_XVT", &error), nullptr);
    EXPECT_EQ(error, static_cast<uint32_t>(EINVAL));
}

TEST(DynamicLibrary, FilesOthersCouldChangeAreRefused) {
    struct Case {
        mode_t mode;
        bool loads;
    };
    const Case cases[] = {
        {0755, true}, {0700, true}, {0555, true}, {0775, false}, {0757, false}, {0777, false}, {0620, false},
    };
    ModuleCopy module(TEST_MODULE_OK);
    for (const Case &c : cases) {
        ASSERT_TRUE(module.setMode(c.mode));
        uint32_t error = 0;
        void *library = platformLoadLibrary(module.path().c_str(), &error);
        EXPECT_EQ(library != nullptr, c.loads) << std::oct << c.mode;
        if (library != nullptr) {
            platformFreeLibrary(library);
        } else {
            EXPECT_EQ(error, static_cast<uint32_t>(EACCES)) << std::oct << c.mode;
            EXPECT_FALSE(isMapped(module.path())) << "refused before any of its code ran";
        }
    }
}

TEST(DynamicLibrary, FilesOfOtherUsersAreRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file away needs root";
    }
    ModuleCopy module(TEST_MODULE_OK);
    ASSERT_TRUE(module.setOwner(12345));
    uint32_t error = 0;
    EXPECT_EQ(platformLoadLibrary(module.path().c_str(), &error), nullptr);
    EXPECT_EQ(error, static_cast<uint32_t>(EACCES));
}

TEST(DynamicLibrary, DirectoriesAndNonLibrariesAreRefused) {
    uint32_t error = 0;
    EXPECT_EQ(platformLoadLibrary("/tmp", &error), nullptr);
    EXPECT_EQ(error, static_cast<uint32_t>(EACCES));

    ModuleCopy text(TEST_MODULE_OK);
    {
        std::ofstream out(text.path(), std::ios::trunc);
        out << "not a library\n";
    }
    ASSERT_TRUE(text.setMode(0644));
    EXPECT_EQ(platformLoadLibrary(text.path().c_str(), &error), nullptr);
    EXPECT_NE(error, 0u);
}

}  // namespace
