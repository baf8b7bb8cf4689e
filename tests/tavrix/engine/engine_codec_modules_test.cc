/*
 * Loads copies of small test libraries as external codec modules and checks how the engine
 * registers, uses and unloads them. A test adds entries to the policy with addModule, and load()
 * then applies the policy and runs the loading on the engine's main queue. Registered codecs are
 * found by name in the payload manager, which makes the encoders and decoders. The modules write a
 * log line for the calls they receive, so counting lines in the recording logger shows what
 * reached them. Entries stay in the shared policy until a test resets the list.
 */
#include "tavrix/engine/engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/module_copy.h"
#include "support/recording_logger.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "tavrix/codecs/i_decoder.h"
#include "tavrix/codecs/i_encoder.h"
#include "tavrix/codecs/rtp_payload_manager.h"

namespace {

// RTLD_NOLOAD returns a handle only if the library is already in the process, and never loads it.
// A successful call still adds a reference, so it is closed again; otherwise the check itself
// would keep the module mapped and later unload checks would fail.
bool isMapped(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

class EngineCodecModulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the engine exists, so that lines from its initialization are recorded
        // too.
        logger.install();
        policy.json["dataDirectory"] = dir.path();
        policy.json["audio"] = {{"hardwareEnabled", false}};
        policy.json["externalCodecs"] = nlohmann::json::array();
        engine = std::make_unique<Engine>();
        ASSERT_TRUE(engine->performInitialization());
    }

    // Unloading goes first, as work on the engine's main queue, before the engine is stopped and
    // cleaned up. Tests that have already unloaded pass through here a second time, so a repeated
    // unload must do nothing.
    void TearDown() override {
        unload();
        engine->stop();
        engine->performCleanup();
    }

    void addModule(const std::string &name, const std::string &file, const nlohmann::json *configuration) {
        nlohmann::json entry = {{"name", name}, {"file", file}};
        // A null pointer leaves the key out altogether; the module then receives the text null as
        // its configuration.
        if (configuration != nullptr) entry["configuration"] = *configuration;
        policy.json["externalCodecs"].push_back(entry);
    }

    // Applies the policy and loads its modules on engineMainQ, as the
    // engine's start does.
    bool load() {
        engine->setUserIdentity(policy.identityText().c_str());
        EXPECT_TRUE(engine->setPolicy(policy.text().c_str()));
        bool loaded = false;
        // The lambda writes to a local by reference, which works because the call waits for it to
        // finish. If the work is not run, loaded stays false.
        EXPECT_TRUE(engine->engineMainQ().submitAndWait("load", [&] { loaded = engine->loadExternalCodecModules(); }));
        return loaded;
    }

    void unload() {
        engine->engineMainQ().submitAndWait("unload", [&] { engine->unloadExternalCodecModules(); });
    }

    // Loads one module under a name and makes a codec of it, as a group's
    // transmit path or inbound processor would.
    uint32_t loadCodec(const std::string &name, const std::string &file, const nlohmann::json *configuration) {
        // load() applies the whole list, so modules added earlier by the test are loaded in the
        // same pass.
        addModule(name, file, configuration);
        EXPECT_TRUE(load());
        // Raised before a codec is made, because the created and destroyed lines of the external
        // codecs are logged at debug level.
        logger.setLevel(kLogDebug);
        return engine->payloadManager()->codecIdForName(name);
    }

    // Fills in the object's address and one string, in that order, so a format must take %p and
    // then %s. Text beyond 159 characters would be cut off.
    static std::string bound(const char *format, const void *object, const char *name) {
        char line[160];
        snprintf(line, sizeof(line), format, object, name);
        return line;
    }

    const RtpPayloadManager::CodecEntry *codecNamed(const std::string &name) {
        // An id of 0 means the name is not registered, which becomes a null result here instead of
        // a failed at().
        const uint32_t id = engine->payloadManager()->codecIdForName(name);
        return id == 0 ? nullptr : &engine->payloadManager()->codecs().at(id);
    }

    ScopedTempDir dir;
    RecordingLogger logger;
    TestEnginePolicy policy;
    // Declared last and therefore destroyed first, while the logger, the policy and the temporary
    // directory still exist.
    std::unique_ptr<Engine> engine;
};

TEST_F(EngineCodecModulesTest, ModuleGetsItsCompactConfigurationAndIsRegistered) {
    // Each entry needs its own file: dlopen hands back the library already loaded when it is given
    // the same file again, so two entries would share one module.
    ModuleCopy configured(TEST_CODEC_MODULE);
    ModuleCopy bare(TEST_CODEC_MODULE);
    const nlohmann::json configuration = {{"a", 1}, {"b", {true, "x y"}}};
    addModule("myCodec", configured.path(), &configuration);
    addModule("bareCodec", bare.path(), nullptr);

    EXPECT_TRUE(load());
    // The configuration arrives as compact JSON: spaces between tokens are gone, but the one
    // inside "x y" stays.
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
    // The lines come from the first and the second module; the second was entered before its
    // initialization failed.
    EXPECT_EQ(logger.count("entry point called"), 2u) << "the third is never loaded";
    // A failed load does not roll back: the first module stays mapped and registered, while the
    // second is unmapped at once.
    EXPECT_TRUE(isMapped(first.path()));
    EXPECT_FALSE(isMapped(second.path()));
    EXPECT_FALSE(isMapped(third.path()));
    EXPECT_NE(codecNamed("first"), nullptr);
    EXPECT_EQ(codecNamed("second"), nullptr);
    EXPECT_EQ(codecNamed("third"), nullptr);

    // Done here and not left to TearDown, so that the shutdown lines can be counted. The second
    // module never finished initializing and must not get a shutdown call.
    unload();
    EXPECT_EQ(logger.count("shutdownModule called"), 1u) << "only the module that stayed is shut down";
    EXPECT_FALSE(isMapped(first.path()));
}

TEST_F(EngineCodecModulesTest, UnreadableDescriptorsRefuseTheModule) {
    for (const char *flag : {"badDescriptor", "noDescriptor"}) {
        logger.clear();
        ModuleCopy copy(TEST_CODEC_MODULE);
        const nlohmann::json configuration = {{flag, true}};
        // Without a fresh list, the refused entry of the first round would be loaded again and
        // stop the loading before this round's module.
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
    // One file is absent and the other is an existing library, yet both must end in the same fatal
    // line and leave no codec behind.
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
    // The fragment occurs in the success line and in the failure lines alike, so its absence shows
    // that no module was even tried.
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
    // Looked up again after the unload, so this reads the current row and not a pointer kept from
    // before.
    EXPECT_EQ(codecNamed("one")->module, nullptr);
    EXPECT_EQ(codecNamed("two")->module, nullptr);

    unload();
    // Still 2: the second unload finds no module left to shut down.
    EXPECT_EQ(logger.count("shutdownModule called"), 2u);
}

// ---- the codec operations ----

TEST_F(EngineCodecModulesTest, ExternalCodecsHandEveryCallToTheModule) {
    ModuleCopy copy(TEST_CODEC_MODULE);
    const uint32_t id = loadCodec("myCodec", copy.path(), nullptr);
    ASSERT_NE(id, 0u);

    std::unique_ptr<IEncoder> encoder = engine->payloadManager()->createEncoder(id, false);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->rtpPayloadType, 101);
    // Set before start(). At 8000 samples per second, 60 ms make a frame of 480 samples.
    encoder->setFramingMs(60);
    ASSERT_TRUE(encoder->start());
    EXPECT_EQ(logger.count(R"(codecCreate {"type":"encoder"})"), 1u);
    EXPECT_EQ(logger.count("codecSetFramingMs 60"), 1u);
    EXPECT_EQ(logger.count("codecStart"), 1u);
    EXPECT_TRUE(logger.contains(kLogDebug, "ExternalEncoder", bound("{%p} created encoder '%s'", encoder.get(), "myCodec")));
    EXPECT_EQ(encoder->getSmoothingTxMs(), 0.0);
    EXPECT_EQ(encoder->getRtpTsMultiplier(), 1) << "the descriptor's";
    EXPECT_EQ(encoder->getCodecSamplingRate(), 8000);

    std::vector<int16_t> pcm(500);
    // The ramp runs from -9000 to 9463, which fits 16 bits, and no two samples are equal, so
    // shifted or swapped audio would show in the comparison.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 37 - 9000);
    // The two calls deliver 300 + 200 = 500 samples. One frame takes 480 of them across the
    // boundary between the calls, and the 20 left over are too few for a second frame.
    encoder->addPcm(pcm.data(), 300, 1);
    encoder->addPcm(pcm.data() + 300, 200, 0);
    EXPECT_EQ(logger.count("codecAddPcm 300 voice 1"), 1u);
    EXPECT_EQ(logger.count("codecAddPcm 200 voice 0"), 1u);
    EXPECT_EQ(encoder->pendingSamples(), 0u) << "the module keeps the pending audio";
    std::vector<uint8_t> packet(IEncoder::kMaxPacketBytes);
    uint64_t samplesOut = 0;
    // The result counts bytes while samplesOut counts samples: 480 samples of two bytes are 960.
    // The module passes audio through unchanged, so the packet equals the input.
    ASSERT_EQ(encoder->encode(packet.data(), packet.size(), samplesOut), 960);
    EXPECT_EQ(samplesOut, 480u);
    EXPECT_EQ(std::memcmp(packet.data(), pcm.data(), 960), 0);
    EXPECT_EQ(encoder->encode(packet.data(), packet.size(), samplesOut), 0);
    EXPECT_EQ(samplesOut, 0u);

    std::unique_ptr<IDecoder> decoder = engine->payloadManager()->createDecoderForPayloadType(101);
    ASSERT_NE(decoder, nullptr);
    ASSERT_TRUE(decoder->start());
    EXPECT_EQ(logger.count(R"(codecCreate {"type":"decoder"})"), 1u);
    EXPECT_TRUE(logger.contains(kLogDebug, "ExternalDecoder", bound("{%p} created decoder '%s'", decoder.get(), "myCodec")));
    std::vector<int16_t> out(300);
    // The capacity is given in samples. The packet holds 480 but the output has room for 300, so
    // decoding stops at 300. It also relies on the empty second encode having left the packet's
    // bytes in place.
    EXPECT_EQ(decoder->decode(packet.data(), 960, out.data(), out.size()), 300);
    EXPECT_EQ(logger.count("codecDecode 960 bytes capacity 300"), 1u);
    EXPECT_EQ(std::memcmp(out.data(), pcm.data(), 600), 0);

    // Resets the codec and keeps the object, unlike encoder.reset() below, which deletes it.
    encoder->reset();
    EXPECT_EQ(logger.count("codecReset"), 1u);
    encoder->stop();
    // Checked before the encoder is deleted, because the expected line contains its address.
    EXPECT_TRUE(logger.contains(kLogDebug, "ExternalEncoder", bound("{%p} destroyed encoder '%s'", encoder.get(), "myCodec")));
    encoder.reset();
    EXPECT_EQ(logger.count("codecDestroy"), 1u) << "stop and deletion destroy the instance once";
    // The decoder was never stopped, so its deletion alone must destroy the instance and bring the
    // count to 2.
    decoder.reset();
    EXPECT_EQ(logger.count("codecDestroy"), 2u);
}

TEST_F(EngineCodecModulesTest, ExternalCodecsThatCannotBeCreatedDoNotStart) {
    ModuleCopy copy(TEST_CODEC_MODULE);
    const nlohmann::json configuration = {{"failCreate", true}};
    const uint32_t id = loadCodec("myCodec", copy.path(), &configuration);
    std::unique_ptr<IEncoder> encoder = engine->payloadManager()->createEncoder(id, false);
    // The encoder object is made even though the module will refuse; the refusal shows in the
    // result of start().
    ASSERT_NE(encoder, nullptr);
    EXPECT_FALSE(encoder->start());
    std::unique_ptr<IDecoder> decoder = engine->payloadManager()->createDecoder(id);
    EXPECT_FALSE(decoder->start());
    EXPECT_EQ(logger.count(R"(codecCreate {"type":"encoder"})"), 1u);
    EXPECT_TRUE(logger.linesContaining("created encoder").empty());
    EXPECT_TRUE(logger.linesContaining("created decoder").empty());
    EXPECT_EQ(logger.count("codecStart"), 0u);
    // Without an instance nothing reaches the module.
    int16_t pcm[160] = {};
    encoder->addPcm(pcm, 160, 1);
    uint8_t packet[64];
    // Starts at 1 so that the check for 0 proves encode() wrote the value.
    uint64_t samplesOut = 1;
    EXPECT_EQ(encoder->encode(packet, sizeof(packet), samplesOut), 0);
    EXPECT_EQ(samplesOut, 0u);
    EXPECT_EQ(decoder->decode(packet, sizeof(packet), pcm, 160), 0);
    EXPECT_TRUE(logger.linesContaining("codecAddPcm").empty());
    EXPECT_TRUE(logger.linesContaining("codecDecode").empty());
}

TEST_F(EngineCodecModulesTest, AnEncodeResultBeyondTheOutputAreaIsDropped) {
    ModuleCopy copy(TEST_CODEC_MODULE);
    const nlohmann::json configuration = {{"encodeResult", 5000}};
    const uint32_t id = loadCodec("myCodec", copy.path(), &configuration);
    std::unique_ptr<IEncoder> encoder = engine->payloadManager()->createEncoder(id, false);
    // 20 ms are 160 samples, exactly what is added below, so a full frame is ready and the
    // module's oversized result is what decides the outcome.
    encoder->setFramingMs(20);
    ASSERT_TRUE(encoder->start());
    int16_t pcm[160] = {};
    encoder->addPcm(pcm, 160, 1);
    std::vector<uint8_t> packet(IEncoder::kMaxPacketBytes);
    uint64_t samplesOut = 0;
    // The module claims 5000 bytes for an area of 4096. The packet is dropped whole, with neither
    // bytes nor samples reported, so a caller never reads past the buffer.
    EXPECT_EQ(encoder->encode(packet.data(), packet.size(), samplesOut), 0);
    EXPECT_EQ(samplesOut, 0u);
    EXPECT_TRUE(logger.contains(kLogWarning, "ExternalEncoder",
                                bound("{%p} packet of 5000 bytes exceeds output capacity 4096 - dropped%s",
                                      encoder.get(), "")));
}

TEST_F(EngineCodecModulesTest, ACModuleCodesAndAShortTableStartsNothing) {
    ModuleCopy c(TEST_C_CODEC_MODULE);
    ModuleCopy shortTable(TEST_SHORT_TABLE_MODULE);
    addModule("cCodec", c.path(), nullptr);
    // This also loads cCodec, which was added just before.
    const uint32_t id = loadCodec("shortCodec", shortTable.path(), nullptr);
    // A table without codec operations does not stop the module from being loaded and registered;
    // it is noticed when a codec starts.
    ASSERT_NE(id, 0u);

    const uint32_t cId = engine->payloadManager()->codecIdForName("cCodec");
    std::unique_ptr<IEncoder> encoder = engine->payloadManager()->createEncoder(cId, false);
    ASSERT_NE(encoder, nullptr);
    encoder->setFramingMs(20);
    ASSERT_TRUE(encoder->start());
    std::vector<int16_t> pcm(160);
    // The largest value is 159 * 101 = 16059, so no sample overflows and the round trip can be
    // compared exactly.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 101);
    encoder->addPcm(pcm.data(), pcm.size(), 1);
    std::vector<uint8_t> packet(IEncoder::kMaxPacketBytes);
    uint64_t samplesOut = 0;
    // One 20 ms frame is 160 samples, or 320 bytes, and decoding it gives the 160 samples back.
    ASSERT_EQ(encoder->encode(packet.data(), packet.size(), samplesOut), 320);
    EXPECT_EQ(samplesOut, 160u);
    std::unique_ptr<IDecoder> decoder = engine->payloadManager()->createDecoder(cId);
    ASSERT_NE(decoder, nullptr);
    ASSERT_TRUE(decoder->start());
    std::vector<int16_t> out(160);
    ASSERT_EQ(decoder->decode(packet.data(), 320, out.data(), out.size()), 160);
    EXPECT_EQ(out, pcm);

    // The table ends before the codec operations: they read as null.
    std::unique_ptr<IEncoder> none = engine->payloadManager()->createEncoder(id, false);
    ASSERT_NE(none, nullptr);
    EXPECT_FALSE(none->start());
    // Used although start() failed: the audio must be ignored and encode() must return 0, without
    // calling an operation the table does not have.
    none->addPcm(pcm.data(), pcm.size(), 1);
    EXPECT_EQ(none->encode(packet.data(), packet.size(), samplesOut), 0);
    std::unique_ptr<IDecoder> noDecoder = engine->payloadManager()->createDecoder(id);
    EXPECT_FALSE(noDecoder->start());
    EXPECT_EQ(noDecoder->decode(packet.data(), 320, out.data(), out.size()), 0);
}

} // namespace
