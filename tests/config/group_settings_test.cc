/*
 * Pins the JSON form of the smaller settings records that a group is built from. A full sample per
 * record is first read and written back, which fixes the key names, key order and number forms.
 * The later tests look at what such a sample can't show: values of the wrong type or range,
 * members that have no key, failed reads, and the differing effects of fillExample. Most go
 * through readText and serializeRecord, while a few call a record's own functions.
 */
#include <string>

#include <gtest/gtest.h>

#include "config/advanced_tx_params.h"
#include "config/audio.h"
#include "config/audio_gate.h"
#include "config/group_app_transport.h"
#include "config/group_bridge_target_output_detail.h"
#include "config/group_default_audio_priority.h"
#include "config/group_priority_translation.h"
#include "config/group_stats.h"
#include "config/group_timeline.h"
#include "config/json_binding.h"
#include "config/packet_capturer.h"
#include "config/presence.h"
#include "config/ranger_packets.h"
#include "config/rtp_payload_type_translation.h"
#include "config/source.h"
#include "config/traffic_counter.h"
#include "config/tx_audio.h"
#include "config/tx_audio_uri.h"
#include "record_test_helpers.h"

namespace ConfigurationObjects {
namespace {

// Reads a full sample (every key away from its default, in byte order and
// the writer's number forms) and expects exactly that text back, twice.
template <class R> void expectExactRoundTrip(const char *sample) {
    // Parsing and dumping gives the JSON library's own spelling of the sample, so the comparison
    // ignores spacing but fails on a key that is lost, added or changed in value.
    const std::string canonical = Json::parse(sample).dump();
    EXPECT_EQ(expectStableRoundTrip<R>(sample), canonical);
}

TEST(GroupSettingsRoundTrip, FullSamplePerClassWritesBackTheSameText) {
    expectExactRoundTrip<TxAudio>(
        R"({"blockCount":2,"customRtpPayloadType":101,"dtx":true,"enableSmoothing":false,"enabled":false,)"
        R"("encoder":52,"encoderName":"melpe","extensionSendInterval":8,"fdx":true,"framingMs":40,"hdrExtType":1,)"
        R"("initialHeaderBurst":4,"maxTxSecs":30,"noHdrExt":true,"resetRtpOnTx":false,"smoothedHangTimeMs":200,)"
        R"("startTxNotifications":3,"trailingHeaderBurst":6})");
    expectExactRoundTrip<Audio>(
        R"({"enabled":false,"inputGain":-3,"inputHardwareId":"i","inputId":-1,"outputGain":7,)"
        R"("outputHardwareId":"o","outputId":3,"outputLevelLeft":80,"outputLevelRight":90,"outputMuted":true})");
    // The hangMs value is the largest 32-bit unsigned number, which a signed 32-bit member would
    // write back as -1.
    expectExactRoundTrip<AudioGate>(
        R"({"coefficient":2.0,"enabled":true,"hangMs":4294967295,"useVad":true,"windowMax":130,"windowMin":20})");
    expectExactRoundTrip<AdvancedTxParams>(
        R"({"alias":"a","aliasSpecializer":65535,"audioUri":{"repeatCount":-1,"uri":"/tmp/t.wav"},"flags":7,)"
        R"("includeNodeId":true,"muted":true,"priority":255,"reBegin":true,"receiverRxMuteForAliasSpecializer":true,)"
        R"("subchannelTag":3,"txId":4294967295})");
    expectExactRoundTrip<TxAudioUri>(R"({"repeatCount":3,"uri":"file.wav"})");
    expectExactRoundTrip<Presence>(
        R"({"format":3,"intervalSecs":10,"listenOnly":true,"minIntervalSecs":1,"reduceImmediacy":true})");
    expectExactRoundTrip<GroupTimeline>(R"({"enabled":false,"maxAudioTimeMs":100,"recordAudio":false})");
    // The nested record writes its empty and zero values too, such as an empty uri and a
    // repeatCount of 0, so leaving out keys at their defaults would break this match.
    expectExactRoundTrip<GroupBridgeTargetOutputDetail>(
        R"({"mixedStreamTxParams":{"alias":"m","aliasSpecializer":1,"audioUri":{"repeatCount":0,"uri":""},)"
        R"("flags":1,"includeNodeId":false,"muted":false,"priority":9,"reBegin":false,)"
        R"("receiverRxMuteForAliasSpecializer":false,"subchannelTag":0,"txId":5},"mode":3})");
    expectExactRoundTrip<GroupDefaultAudioPriority>(R"({"rx":7,"tx":200})");
    expectExactRoundTrip<GroupPriorityTranslation>(
        R"({"priority":-4,"rx":{"address":"239.0.0.1","port":7000},"tx":{"address":"::1","port":1}})");
    expectExactRoundTrip<GroupAppTransport>(R"({"enabled":true,"id":"t"})");
    // A hangTimerSecs of 0 differs from the -1 of a constructed record, so it proves that zero is
    // taken from the text and not treated as absent.
    expectExactRoundTrip<RangerPackets>(R"({"count":2,"hangTimerSecs":0})");
    expectExactRoundTrip<Source>(R"({"alias":"x","nodeId":"n"})");
    expectExactRoundTrip<RtpPayloadTypeTranslation>(R"({"external":96,"tavrix":65535})");
    expectExactRoundTrip<PacketCapturer>(R"({"enabled":true,"filePrefix":"/tmp/cap","maxMb":4294967295})");
    // The bytes value is the largest 64-bit unsigned number, so the counter has to stay unsigned
    // and must not pass through a double on its way.
    expectExactRoundTrip<TrafficCounter>(R"({"bytes":18446744073709551615,"errors":2,"packets":3})");
    expectExactRoundTrip<GroupStats>(
        R"({"id":"g","rxTraffic":{"bytes":1,"errors":2,"packets":3},"txTraffic":{"bytes":4,"errors":5,"packets":6}})");
}

// A constructed record has no known encoder, but reading fills in ctOpus8000 when the key is
// absent or of the wrong type, and also when the root is no object, as with the text 5.
TEST(TxAudio, EncoderDefaultsTo21OnlyWhenRead) {
    EXPECT_EQ(TxAudio().encoder, TxAudio::ctUnknown);
    for (const char *text : {"{}", R"({"encoder":true})", R"({"encoder":"21"})", "5"}) {
        EXPECT_EQ(readText<TxAudio>(text).encoder, TxAudio::ctOpus8000) << text;
    }
    // A number is kept as it stands, without a check against the known encoders.
    EXPECT_EQ(readText<TxAudio>(R"({"encoder":99})").encoder, 99);
    const auto read = readText<TxAudio>("{}");
    EXPECT_EQ(read.framingMs, 60);
    EXPECT_EQ(read.customRtpPayloadType, -1);
    EXPECT_TRUE(read.resetRtpOnTx);

    TxAudio held;
    held.resolvedCodecId = 5;
    held.clear();
    EXPECT_EQ(held.resolvedCodecId, 0);
    // Set again because clear has just zeroed it: a non-zero value with no key of its own must
    // leave the count at the 18 keys of the full sample.
    held.resolvedCodecId = 5;
    EXPECT_EQ(Json::parse(serializeRecord(held)).size(), 18u) << "resolvedCodecId has no key";
}

TEST(Audio, OutputGainIsReadAndWritten) {
    const auto audio = readText<Audio>(R"({"outputGain":7,"inputId":-1})");
    EXPECT_EQ(audio.outputGain, 7);
    EXPECT_EQ(audio.inputId, -1);
    const std::string written = serializeRecord(audio);
    EXPECT_EQ(Json::parse(written).size(), 10u);
    EXPECT_EQ(readText<Audio>(written.c_str()).outputGain, 7);
}

TEST(AudioGate, CoefficientIsAFloatThatRefusesBooleans) {
    // The default 1.75 and the value 2.0 are exact in binary, so plain equality is enough here. A
    // whole number is accepted and then written with its fraction, as 2.0.
    EXPECT_EQ(readText<AudioGate>(R"({"coefficient":true})").coefficient, 1.75);
    const auto gate = readText<AudioGate>(R"({"coefficient":2})");
    EXPECT_EQ(gate.coefficient, 2.0);
    EXPECT_NE(serializeRecord(gate).find(R"("coefficient":2.0)"), std::string::npos);
}

TEST(AdvancedTxParams, ReadsByTheConversionTable) {
    struct Row {
        const char *text;
        int priority;
    };
    // Whole numbers wrap to eight bits, so 300 gives 300 - 256 = 44 and -1 gives 255. Numbers with
    // a fraction or exponent are floats: they are cut towards zero, and one out of range gives 0.
    // That is why 1e3 reads as 0 and not as 1000 modulo 256, which would be 232.
    const Row rows[] = {{R"({"priority":300})", 44}, {R"({"priority":true})", 1}, {R"({"priority":2.7})", 2},
                        {R"({"priority":-1})", 255}, {R"({"priority":-0.5})", 0}, {R"({"priority":1e3})", 0}};
    for (const Row &row : rows) {
        AdvancedTxParams params;
        ASSERT_TRUE(deserializeAdvancedTxParams(row.text, params)) << row.text;
        EXPECT_EQ(params.priority, row.priority) << row.text;
    }

    AdvancedTxParams params;
    ASSERT_TRUE(params.deserialize(R"({"audioUri":{"uri":"/tmp/test.wav"},"reBegin":true,"txId":-1})"));
    EXPECT_EQ(params.audioUri.uri, "/tmp/test.wav");
    EXPECT_EQ(params.audioUri.repeatCount, 0);
    EXPECT_TRUE(params.reBegin);
    // The same wrapping at 32 bits turns -1 into the largest unsigned value.
    EXPECT_EQ(params.txId, 4294967295u);
    EXPECT_EQ(Json::parse(params.serialize()).size(), 11u);
}

TEST(AdvancedTxParams, UnreadableTextFailsAndKeepsTheRecord) {
    AdvancedTxParams params;
    params.alias = "held";
    // The brackets balance, so this is well-formed JSON and is refused for its depth alone.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // The rows are an empty text, an unfinished one, a second value after the first, a comment and
    // the deep nesting. Each must fail before the record is reset, or the held alias would be
    // lost.
    for (const char *text : {"", "{", R"({"alias":"x"}{})", "/* c */{}", deep.c_str()}) {
        EXPECT_FALSE(deserializeAdvancedTxParams(text, params)) << text;
        EXPECT_EQ(params.alias, "held");
    }
    EXPECT_FALSE(deserializeAdvancedTxParams(nullptr, params));
    // Any other JSON value reads as an object without keys.
    EXPECT_TRUE(deserializeAdvancedTxParams("[]", params));
    // This read succeeded, so the record was reset first and the alias held through the failures
    // above is gone.
    EXPECT_EQ(params.alias, "");
}

// The records fall into three groups: some ignore the call and keep their values, some return to
// their defaults without being marked, and some are marked as examples. Code that relies on
// isExample after fillExample therefore has to know which record it holds.
TEST(GroupSettings, FillExampleOverrides) {
    AdvancedTxParams params;
    params.priority = 5;
    params.fillExample();
    EXPECT_FALSE(params.isExample());
    EXPECT_EQ(params.priority, 5) << "does nothing";

    TxAudioUri uri;
    uri.fillExample();
    EXPECT_FALSE(uri.isExample());
    RangerPackets ranger;
    ranger.fillExample();
    EXPECT_FALSE(ranger.isExample());
    EXPECT_EQ(ranger.hangTimerSecs, -1);
    Source source;
    source.alias = "a";
    source.fillExample();
    EXPECT_FALSE(source.isExample());
    EXPECT_EQ(source.alias, "a");

    GroupBridgeTargetOutputDetail detail;
    detail.mode = GroupBridgeTargetOutputDetail::bomNone;
    detail.mixedStreamTxParams.audioUri.uri = "x";
    detail.fillExample();
    EXPECT_FALSE(detail.isExample());
    EXPECT_EQ(serializeRecord(detail), serializeRecord(GroupBridgeTargetOutputDetail()));

    GroupDefaultAudioPriority priority;
    priority.tx = 3;
    priority.rx = 4;
    priority.fillExample();
    EXPECT_FALSE(priority.isExample());
    EXPECT_EQ(priority.tx, 0);
    EXPECT_EQ(priority.rx, 0);

    TxAudio txAudio;
    txAudio.fillExample();
    EXPECT_TRUE(txAudio.isExample());
    // The mark leaves no trace in the text, which equals that of a constructed record.
    EXPECT_EQ(serializeRecord(txAudio), serializeRecord(TxAudio()));
    Audio audio;
    audio.fillExample();
    EXPECT_TRUE(audio.isExample());
    AudioGate gate;
    gate.fillExample();
    EXPECT_TRUE(gate.isExample());
}

TEST(GroupStats, WritesTheExactTextAndReport) {
    GroupStats stats;
    stats.id = "g";
    const char *object = R"({"id":"g","rxTraffic":{"bytes":0,"errors":0,"packets":0},)"
                         R"("txTraffic":{"bytes":0,"errors":0,"packets":0}})";
    EXPECT_EQ(stats.serialize(), object);
    // The report is the same object wrapped under one outer key.
    EXPECT_EQ(stats.serializeReport(), std::string(R"({"groupStats":)") + object + "}");

    stats.rxTraffic.packets = 18446744073709551615u;
    stats.txTraffic.errors = 3;
    // The number kind is checked on the value to_json builds, before any text is made, so a signed
    // conversion shows up directly.
    Json direct;
    to_json(direct, stats);
    EXPECT_TRUE(direct["rxTraffic"]["packets"].is_number_unsigned());
    EXPECT_EQ(Json::parse(stats.serializeReport())["groupStats"]["rxTraffic"]["packets"], 18446744073709551615u);

    stats.clear();
    EXPECT_EQ(stats.serialize(), R"({"id":"","rxTraffic":{"bytes":0,"errors":0,"packets":0},)"
                                 R"("txTraffic":{"bytes":0,"errors":0,"packets":0}})");

    // A lone 0xFF byte is not valid UTF-8 and can't be written as JSON, so the whole report
    // becomes an empty object, not just the id.
    stats.id = "\xFF";
    EXPECT_EQ(stats.serializeReport(), "{}");
}

// The whole number -1 wraps to the largest 64-bit value, whereas true and the float -2.5 both
// leave 0.
TEST(TrafficCounter, RefusesBooleansAndNegativeFloats) {
    const auto counter = readText<TrafficCounter>(R"({"packets":true,"bytes":-1,"errors":-2.5})");
    EXPECT_EQ(counter.packets, 0u);
    EXPECT_EQ(counter.bytes, 18446744073709551615u);
    EXPECT_EQ(counter.errors, 0u);
}

TEST(Source, DerivedBlocksAreZeroAfterAReadOrReset) {
    Source source;
    // Non-zero bytes are put in first, so that the zeros after the read prove a reset and not just
    // the initial state.
    source.parsedNodeId.fill(1);
    source.parsedAlias.fill(2);
    ASSERT_TRUE(deserializeRecord(R"({"nodeId":"n","alias":"a"})", source));
    EXPECT_EQ(source.parsedNodeId, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(source.parsedAlias, (std::array<uint8_t, 16>{}));
    source.parsedAlias.fill(2);
    Source copy(source);
    // A copy carries the derived block along, although the block isn't rebuilt from the text
    // members.
    EXPECT_EQ(copy.parsedAlias[0], 2);
    copy.clear();
    EXPECT_EQ(copy.parsedAlias[0], 0);
    EXPECT_EQ(copy.nodeId, "");
}

} // namespace
} // namespace ConfigurationObjects
