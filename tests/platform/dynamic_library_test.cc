/*
 * Runs the platform's load, lookup and free calls against real modules on disk. Two helpers
 * observe the result from outside: isMapped asks the dynamic linker whether a file is still
 * loaded, and entryResult calls into a module to learn which one a handle belongs to. The later
 * tests check refusals, where the caller gets a null handle and an errno value through the error
 * pointer.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/module_copy.h"
#include "tavrix/codecs/loadable_module_abi.h"

namespace {

// True while the library at path is mapped into the process.
bool isMapped(const std::string &path) {
    // RTLD_NOLOAD yields a handle only if the library is already loaded, so asking never maps it.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    // The successful query took a reference of its own; keeping it would hold the library mapped
    // and spoil later checks.
    dlclose(handle);
    return true;
}

TEST(DynamicLibrary, LoadsFindsTheEntryPointAndUnloads) {
    ModuleCopy module(TEST_MODULE_OK);
    // Starts nonzero so that the 0 expected below proves the loader wrote it.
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

int32_t quietLog(int32_t, const char *, const char *, ...) { return 0; }

// Calls the library's entry point: each test module answers with its own
// result, which tells the modules apart.
int64_t entryResult(void *library) {
    auto entry =
        reinterpret_cast<TavrixLmEntryPoint>(platformGetProcAddress(library, TAVRIX_LM_ENTRY_POINT_NAME, nullptr));
    if (entry == nullptr) {
        // Distinct from the 0 and 1 the test modules answer with.
        return -1;
    }
    TavrixLmHostServices host{sizeof(TavrixLmHostServices), quietLog};
    unsigned char table[16] = {};
    return entry(&host, table, sizeof(table));
}

TEST(DynamicLibrary, DifferentLibrariesLoadedAtOnceStayApart) {
    ModuleCopy accepting(TEST_MODULE_OK);
    ModuleCopy refusing(TEST_MODULE_REFUSES);
    // Loaded twice, unloaded once: the first library is still mapped while the
    // second one is loaded.
    void *first = platformLoadLibrary(accepting.path().c_str(), nullptr);
    void *firstAgain = platformLoadLibrary(accepting.path().c_str(), nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(firstAgain, first) << "one file, one mapping";
    platformFreeLibrary(firstAgain);
    ASSERT_TRUE(isMapped(accepting.path()));

    void *second = platformLoadLibrary(refusing.path().c_str(), nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_TRUE(isMapped(refusing.path()));
    EXPECT_EQ(entryResult(first), 0);
    EXPECT_EQ(entryResult(second), 1);

    // The first library was loaded twice and freed once above, so this second free drops its last
    // reference.
    platformFreeLibrary(first);
    platformFreeLibrary(second);
    EXPECT_FALSE(isMapped(accepting.path()));
    EXPECT_FALSE(isMapped(refusing.path()));

    // Once unloaded, the names are free again: a third load is itself too.
    void *third = platformLoadLibrary(refusing.path().c_str(), nullptr);
    // The load order is the reverse of the first round, so the results 1 and 0 must follow the
    // file, not the position in which it was loaded.
    void *fourth = platformLoadLibrary(accepting.path().c_str(), nullptr);
    ASSERT_NE(third, nullptr);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(entryResult(third), 1);
    EXPECT_EQ(entryResult(fourth), 0);
    platformFreeLibrary(third);
    platformFreeLibrary(fourth);
}

TEST(DynamicLibrary, MissingFilesAndBadArgumentsFail) {
    uint32_t error = 0;
    EXPECT_EQ(platformLoadLibrary("/nonexistent/module.so", &error), nullptr);
    EXPECT_EQ(error, static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(platformLoadLibrary("", &error), nullptr);
    EXPECT_EQ(error, static_cast<uint32_t>(ENOENT));
    // A null error pointer is allowed. The null path must not reach dlopen, which would answer
    // with a handle for the main program.
    EXPECT_EQ(platformLoadLibrary(nullptr, nullptr), nullptr);
    EXPECT_EQ(platformGetProcAddress(nullptr, "TavrixLM_XVT", &error), nullptr);
    EXPECT_EQ(error, static_cast<uint32_t>(EINVAL));
}

// Write permission for group or others (mask 022) decides: 0755 & 022 is 0 and loads, while 0620 &
// 022 is 020 and is refused, although others have no access at all.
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
            // The same file serves every case, so a library left mapped here would make the
            // isMapped check of a later refusal fail.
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
    // The test runs as root here, so this uid is neither root nor the user of the process.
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
        // The inner scope closes the stream, so the text is on file before the load.
        std::ofstream out(text.path(), std::ios::trunc);
        out << "not a library\n";
    }
    // 0644 passes the write-permission rule, leaving the content as the reason for refusal; which
    // error that gives is left open.
    ASSERT_TRUE(text.setMode(0644));
    EXPECT_EQ(platformLoadLibrary(text.path().c_str(), &error), nullptr);
    EXPECT_NE(error, 0u);
}

}  // namespace
