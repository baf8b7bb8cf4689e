#include "tavrix/engine/engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/module_copy.h"
#include "support/recording_logger.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "tavrix/codecs/rtp_payload_manager.h"

namespace {

bool isMapped(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

class EngineCodecModulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger.install();
        policy.json["dataDirectory"] = dir.path();
        policy.json["audio"] = {{"hardwareEnabled", false}};
        policy.json["externalCodecs"] = nlohmann::json::array();
        engine = std::make_unique<Engine>();
        ASSERT_TRUE(engine->performInitialization());
    }

    void TearDown() override {
        unload();
        engine->stop();
        engine->performCleanup();
    }

    void addModule(const std::string &name, const std::string &file, const nlohmann::json *configuration) {
        nlohmann::json entry = {{"name", name}, {"file", file}};
        if (configuration != nullptr) entry["configuration"] = *configuration;
        policy.json["externalCodecs"].push_back(entry);
    }

    // Applies the policy and loads its modules on engineMainQ, as the
    // engine's start does.
    bool load() {
        engine->setUserIdentity(policy.identityText().c_str());
        EXPECT_TRUE(engine->setPolicy(policy.text().c_str()));
        bool loaded = false;
        EXPECT_TRUE(engine->engineMainQ().submitAndWait("load", [&] { loaded = engine->loadExternalCodecModules(); }));
        return loaded;
    }

    void unload() {
        engine->engineMainQ().submitAndWait("unload", [&] { engine->unloadExternalCodecModules(); });
    }

    const RtpPayloadManager::CodecEntry *codecNamed(const std::string &name) {
        const uint32_t id = engine->payloadManager()->codecIdForName(name);
        return id == 0 ? nullptr : &engine->payloadManager()->codecs().at(id);
    }

    ScopedTempDir dir;
    RecordingLogger logger;
    TestEnginePolicy policy;
    std::unique_ptr<Engine> engine;
};

TEST_F(EngineCodecModulesTest, ModuleGetsItsCompactConfigurationAndIsRegistered) {
    ModuleCopy configured(TEST_CODEC_MODULE);
    ModuleCopy bare(TEST_CODEC_MODULE);
    const nlohmann::json configuration = {{"a", 1}, {"b", {true, "x y"}}};
    addModule("myCodec", configured.path(), &configuration);
    addModule("bareCodec", bare.path(), nullptr);

    EXPECT_TRUE(load());
    EXPECT_EQ(logger.count(R"(initializeModule got '{"a":1,"b":[true,"x y"]}')"), 1u);
    EXPECT_EQ(logger.count("initializeModule got 'null'"), 1u);
    EXPECT_TRUE(logger.contains(kLogInfo, "Engine", "loaded module '" + configured.path() + "'"));
    EXPECT_TRUE(logger.contains(kLogInfo, "Engine", "loaded module '" + bare.path() + "'"));

    const RtpPayloadManager::CodecEntry *codec = codecNamed("myCodec");
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->rtpPayloadType, 101);
    EXPECT_NE(codec->module, nullptr);
    EXPECT_NE(codecNamed("bareCodec"), nullptr);
}

TEST_F(EngineCodecModulesTest, FailedInitializationStopsTheLoadingAndKeepsEarlierModules) {
    ModuleCopy first(TEST_CODEC_MODULE);
    ModuleCopy second(TEST_CODEC_MODULE);
    ModuleCopy third(TEST_CODEC_MODULE);
    const nlohmann::json failing = {{"failInit", true}};
    addModule("first", first.path(), nullptr);
    addModule("second", second.path(), &failing);
    addModule("third", third.path(), nullptr);

    EXPECT_FALSE(load());
    EXPECT_TRUE(logger.contains(kLogFatal, "Engine", "initializeModule() failed for module '" + second.path() + "'"));
    EXPECT_EQ(logger.count("entry point called"), 2u) << "the third is never loaded";
    EXPECT_TRUE(isMapped(first.path()));
    EXPECT_FALSE(isMapped(second.path()));
    EXPECT_FALSE(isMapped(third.path()));
    EXPECT_NE(codecNamed("first"), nullptr);
    EXPECT_EQ(codecNamed("second"), nullptr);
    EXPECT_EQ(codecNamed("third"), nullptr);

    unload();
    EXPECT_EQ(logger.count("shutdownModule called"), 1u) << "only the module that stayed is shut down";
    EXPECT_FALSE(isMapped(first.path()));
}

TEST_F(EngineCodecModulesTest, UnreadableDescriptorsRefuseTheModule) {
    for (const char *flag : {"badDescriptor", "noDescriptor"}) {
        logger.clear();
        ModuleCopy copy(TEST_CODEC_MODULE);
        const nlohmann::json configuration = {{flag, true}};
        policy.json["externalCodecs"] = nlohmann::json::array();
        addModule("codec", copy.path(), &configuration);
        EXPECT_FALSE(load()) << flag;
        EXPECT_TRUE(logger.contains(kLogFatal, "Engine", "getModuleDescriptor() failed for module '" + copy.path() + "'"))
            << flag;
        EXPECT_FALSE(isMapped(copy.path())) << flag;
        EXPECT_EQ(codecNamed("codec"), nullptr) << flag;
    }
}

TEST_F(EngineCodecModulesTest, MissingOrForeignModuleFilesAreNotLoaded) {
    ModuleCopy noTable(TEST_MODULE_REFUSES);
    const std::string missing = dir.file("missing.so");
    for (const std::string &file : {missing, noTable.path()}) {
        logger.clear();
        policy.json["externalCodecs"] = nlohmann::json::array();
        addModule("codec", file, nullptr);
        EXPECT_FALSE(load()) << file;
        EXPECT_TRUE(logger.contains(kLogFatal, "Engine", "cannot load module '" + file + "'")) << file;
        EXPECT_EQ(codecNamed("codec"), nullptr);
    }
}

TEST_F(EngineCodecModulesTest, EmptyListLoadsNothing) {
    EXPECT_TRUE(load());
    EXPECT_TRUE(logger.linesContaining("module '").empty());
    EXPECT_EQ(logger.count("entry point called"), 0u);
}

TEST_F(EngineCodecModulesTest, ShutdownEntryRunsOnceAndTheRegistryForgetsTheModule) {
    ModuleCopy one(TEST_CODEC_MODULE);
    ModuleCopy two(TEST_CODEC_MODULE);
    addModule("one", one.path(), nullptr);
    addModule("two", two.path(), nullptr);
    ASSERT_TRUE(load());
    EXPECT_EQ(logger.count("shutdownModule called"), 0u);

    unload();
    EXPECT_EQ(logger.count("shutdownModule called"), 2u);
    EXPECT_FALSE(isMapped(one.path()));
    EXPECT_FALSE(isMapped(two.path()));
    // The codec rows stay but no longer point at freed modules.
    ASSERT_NE(codecNamed("one"), nullptr);
    EXPECT_EQ(codecNamed("one")->module, nullptr);
    EXPECT_EQ(codecNamed("two")->module, nullptr);

    unload();
    EXPECT_EQ(logger.count("shutdownModule called"), 2u);
}

} // namespace
