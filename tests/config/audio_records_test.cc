/*
 * Pins how the audio records turn JSON into fields, and fields back into JSON or into a one-line
 * text. The tests read text through readText or deserialize, then compare single fields or the
 * whole serialised record, which also catches changes in fields a test does not name. A value of a
 * refused type leaves the field's default, while text that does not parse at all leaves an
 * existing record as it was.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/audio_device_descriptor.h"
#include "config/engine_policy.h"
#include "config/json_binding.h"
#include "config/list_of_audio_device_descriptor.h"
#include "record_test_helpers.h"
#include "written_json.h"

namespace ConfigurationObjects {
namespace {

// Wraps the section in a whole policy, so that it goes through EnginePolicy's own reading: {}
// becomes {"audio":{}}.
EnginePolicyAudio readAudio(const std::string &audio) {
    return readText<EnginePolicy>(("{\"audio\":" + audio + "}").c_str()).audio;
}

TEST(EnginePolicyAudio, EmptySectionGivesDefaultsAndSixteenKeys) {
    const EnginePolicyAudio audio = readAudio("{}");
    EXPECT_TRUE(audio.enabled);
    EXPECT_TRUE(audio.hardwareEnabled);
    EXPECT_EQ(audio.internalRate, 16000);
    EXPECT_EQ(audio.internalChannels, 2);
    EXPECT_FALSE(audio.muteTxOnTx);
    EXPECT_TRUE(audio.registry.inputs.empty());
    const Json written = writtenJson(audio);
    // The count catches a key that is added to or dropped from the written form without a check of
    // its own here.
    EXPECT_EQ(written.size(), 16u);
    EXPECT_EQ(written["android"], parsed(R"({"api":0,"contentType":1,"engineMode":0,"inputPreset":7,)"
                                         R"("performanceMode":12,"sessionId":-9999,"sharingMode":0,"usage":2})"));
    EXPECT_EQ(written["aec"], parsed(R"({"cng":true,"enabled":false,"mode":0,"speakerTailMs":60})"));
    EXPECT_EQ(written["inputAgc"], parsed(R"({"compressionGainDb":25,"enableLimiter":false,"enabled":false,)"
                                          R"("maxLevel":255,"minLevel":0,"targetLevelDb":3})"));
    EXPECT_EQ(written["registry"], parsed(R"({"inputs":[],"outputs":[]})"));
    EXPECT_EQ(serializeRecord(audio), serializeRecord(EnginePolicyAudio()));
}

TEST(EnginePolicyAudio, DenoiserShares) {
    struct Row {
        const char *denoiser;
        float mix;
        const char *written;
    };
    // A number or a boolean is converted, so false gives 0.0, but a string is refused and leaves
    // the default 1.0, just as a missing key does. 0.1 is held as a float, and widening that float
    // to double for writing gives 0.10000000149011612.
    const Row rows[] = {
        {R"({"mix":2})", 2.0f, R"("mix":2.0)"},
        {R"({"mix":false})", 0.0f, R"("mix":0.0)"},
        {R"({"mix":"0.5"})", 1.0f, R"("mix":1.0)"},
        {R"({"mix":0.1})", 0.1f, R"("mix":0.10000000149011612)"},
        {R"({})", 1.0f, R"("mix":1.0)"},
    };
    for (const Row &row : rows) {
        const EnginePolicyAudio audio = readAudio(std::string(R"({"denoiser":)") + row.denoiser + "}");
        EXPECT_EQ(audio.denoiser.mix, row.mix) << row.denoiser;
        const std::string text = serializeRecord(audio.denoiser);
        EXPECT_NE(text.find(row.written), std::string::npos) << text;
        EXPECT_NE(text.find(R"("vadGate":0.0)"), std::string::npos) << text;
    }
}

TEST(EnginePolicyAudio, SubsectionsReadIndependently) {
    // Unlike mix above, mode does not convert a boolean: true gives 0, not 1.
    EXPECT_EQ(readAudio(R"({"vad":{"mode":true}})").vad.mode, 0);
    EXPECT_EQ(readAudio(R"({"vad":{"mode":3}})").vad.mode, Vad::vamVeryAggressive);
    EXPECT_EQ(readAudio(R"({"internalRate":44100})").internalRate, 44100);
    const EnginePolicyAudio agc = readAudio(R"({"inputAgc":{"enabled":true}})");
    EXPECT_TRUE(agc.inputAgc.enabled);
    EXPECT_FALSE(agc.outputAgc.enabled);
    EXPECT_EQ(agc.inputAgc.maxLevel, 255);
    EXPECT_EQ(readAudio(R"({"android":{"sessionId":"1"}})").android.sessionId, -9999);
}

TEST(AudioRegistry, EntriesAndTheirIdentifierKey) {
    const EnginePolicyAudio audio = readAudio(R"({"registry":{"inputs":[{"hardwareId":"0","id":"ignored"},5]}})");
    // The 5 is no object but still takes a place in the list, as a device with default values, so
    // positions match those in the JSON.
    ASSERT_EQ(audio.registry.inputs.size(), 2u);
    EXPECT_EQ(audio.registry.inputs[0].hardwareId, "0");
    EXPECT_EQ(serializeRecord(audio.registry.inputs[1]), serializeRecord(AudioRegistryDevice()));
    // This record ignores an id key when reading and does not write one; NamedAudioDevice below is
    // the type that keeps it.
    EXPECT_FALSE(writtenJson(audio.registry.inputs[0]).contains("id"));
    EXPECT_TRUE(readAudio(R"({"registry":{"inputs":{}}})").registry.inputs.empty());

    expectStableRoundTrip<AudioRegistryDevice>(
        R"({"hardwareId":"7","isDefault":true,"name":"n","manufacturer":"m","model":"o","serialNumber":"s",)"
        R"("type":"t","extra":"e"})");
    const std::string named = expectStableRoundTrip<NamedAudioDevice>(R"({"id":"dev-1","isDefault":true})");
    EXPECT_NE(named.find(R"("id":"dev-1")"), std::string::npos);
    // The unusable inputs value does not stop outputs from being read.
    EXPECT_EQ(readText<EnginePolicy>(R"({"namedAudioDevices":{"outputs":[{"name":"x"}],"inputs":7}})")
                  .namedAudioDevices.outputs.size(),
              1u);
}

TEST(AudioRegistryDevice, ToString) {
    AudioRegistryDevice device;
    device.hardwareId = "-1";
    device.isDefault = true;
    EXPECT_EQ(device.toString(),
              "hardwareId=-1, isDefault=1, name=, manufacturer=, model=, serialNumber=, type=, extra=");
    // The name alone exceeds the limit, and the whole line is cut to 2047 characters.
    device.name = std::string(3000, 'n');
    EXPECT_EQ(device.toString().size(), 2047u);
}

TEST(AudioDeviceDescriptor, ToString) {
    // The text labels the field present, while its JSON key is isPresent.
    EXPECT_EQ(AudioDeviceDescriptor().toString(),
              "deviceId=0, samplingRate=0, channels=0, direction=0, boostPercentage=0, isAdad=0, name=, "
              "manufacturer=, model=, hardwareId=, serialNumber=, isDefault=0, type=, present=0, extra=");
    AudioDeviceDescriptor device;
    device.deviceId = -3;
    device.direction = AudioDeviceDescriptor::dirOutput;
    device.isPresent = true;
    device.extra = "x";
    const std::string line = device.toString();
    EXPECT_EQ(line.rfind("deviceId=-3, ", 0), 0u) << line;
    EXPECT_NE(line.find("direction=2, "), std::string::npos) << line;
    EXPECT_NE(line.find("present=1, extra=x"), std::string::npos) << line;
    device.extra = std::string(4000, 'e');
    EXPECT_EQ(device.toString().size(), 2047u);
}

TEST(AudioDeviceDescriptor, ReadAndWrite) {
    // Neither 1 nor "yes" counts as true for a boolean field, and true does not count as a number
    // for direction.
    const auto refused = readText<AudioDeviceDescriptor>(R"({"direction":true,"isDefault":1,"isPresent":"yes"})");
    EXPECT_EQ(refused.direction, AudioDeviceDescriptor::dirUnknown);
    EXPECT_FALSE(refused.isDefault);
    EXPECT_FALSE(refused.isPresent);
    EXPECT_EQ(readText<AudioDeviceDescriptor>(R"({"direction":5})").direction, 5);

    const std::string written = expectStableRoundTrip<AudioDeviceDescriptor>(
        R"({"deviceId":4,"samplingRate":16000,"channels":2,"direction":1,"boostPercentage":-20,"isAdad":true,)"
        R"("name":"n","manufacturer":"m","model":"o","hardwareId":"h","serialNumber":"s","isDefault":true,)"
        R"("type":"t","extra":"e","isPresent":true})");
    const Json json = parsed(written.c_str());
    EXPECT_EQ(json.size(), 15u);
    EXPECT_EQ(json["isPresent"], true);
    EXPECT_EQ(json["boostPercentage"], -20);

    AudioDeviceDescriptor device = readText<AudioDeviceDescriptor>(written.c_str());
    // Text that does not parse fails and changes nothing. By contrast, [] does parse, so it counts
    // as success and, having no fields to offer, resets the record to its defaults.
    EXPECT_FALSE(device.deserialize("{"));
    EXPECT_EQ(serializeRecord(device), written);
    EXPECT_TRUE(device.deserialize("[]"));
    EXPECT_EQ(serializeRecord(device), serializeRecord(AudioDeviceDescriptor()));
}

TEST(ListOfAudioDeviceDescriptor, Deserialize) {
    struct Row {
        const char *text;
        bool result;
        size_t devices; // previous list holds one device
    };
    // The result tells whether the text parsed, not whether it held a list. The first five texts
    // parse and replace the old list: {} leaves 0 devices, and the fifth gives 2 because its 7
    // becomes a default device. The last three do not parse, a trailing comment being no valid
    // JSON, and keep the 1 device from before.
    const Row rows[] = {
        {R"({"list":[]})", true, 0},
        {"{}", true, 0},
        {"[1,2]", true, 0},
        {R"({"list":{}})", true, 0},
        {R"({"list":[{"deviceId":3,"direction":2},7]})", true, 2},
        {"{", false, 1},
        {"", false, 1},
        {R"({"list":[]} // c)", false, 1},
    };
    for (const Row &row : rows) {
        ListOfAudioDeviceDescriptor list;
        list.list.emplace_back();
        list.list.back().name = "previous";
        EXPECT_EQ(list.deserialize(row.text), row.result) << row.text;
        EXPECT_EQ(list.list.size(), row.devices) << row.text;
    }
    ListOfAudioDeviceDescriptor list;
    ASSERT_TRUE(list.deserialize(R"({"list":[{"deviceId":3,"direction":2},7]})"));
    EXPECT_EQ(list.list[0].deviceId, 3);
    EXPECT_EQ(list.list[0].direction, AudioDeviceDescriptor::dirOutput);
    EXPECT_EQ(serializeRecord(list.list[1]), serializeRecord(AudioDeviceDescriptor()));
    // A null pointer is answered like text that does not parse: false, with both devices kept.
    EXPECT_FALSE(list.deserialize(nullptr));
    EXPECT_EQ(list.list.size(), 2u);

    const std::string text = list.serialize();
    ListOfAudioDeviceDescriptor copy;
    ASSERT_TRUE(copy.deserialize(text.c_str()));
    // Comparing the text covers each written field of both devices.
    EXPECT_EQ(copy.serialize(), text);
    EXPECT_EQ(keysOf(parsed(text.c_str())), std::vector<std::string>{"list"});
}

} // namespace
} // namespace ConfigurationObjects
