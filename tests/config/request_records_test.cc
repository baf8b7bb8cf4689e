/*
 * Exercises records that carry their own deserialize, serialize, fillExample or toString methods,
 * and fixes the conversions and texts these give. The readers share one order of work: text that
 * does not parse returns false and leaves the record as it was, while text that parses resets the
 * record first and then fills it. A missing key therefore ends at its read default, and a failure
 * over a required key comes after the old values are gone. Which JSON types a key accepts differs
 * from field to field, even within one record.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/blob_info.h"
#include "config/external_codec_descriptor.h"
#include "config/file_recording_request.h"
#include "config/group_tx_detail.h"
#include "config/json_binding.h"
#include "config/network_device_descriptor.h"
#include "config/rtp_header.h"

namespace ConfigurationObjects {
namespace {

// A header that is not set has pt -1 after the read and is written as null, not as an object of
// defaults.
TEST(BlobInfo, DefaultWritesANullHeaderAndReadsItBackUnset) {
    const BlobInfo blob;
    const std::string text = blob.serialize();
    EXPECT_EQ(text, R"({"payloadType":0,"rtpHeader":null,"size":0,"source":"","target":"","txnId":"","txnTimeoutSecs":0})");

    BlobInfo read;
    // Gives the null something to undo: without a reset of the header, the 5 would remain.
    read.rtpHeader.pt = 5;
    ASSERT_TRUE(read.deserialize(text.c_str()));
    EXPECT_EQ(read.rtpHeader.pt, -1);
    EXPECT_EQ(read.serialize(), text);
}

TEST(BlobInfo, ReadsEveryKeyByItsConversion) {
    struct Case {
        const char *text;
        uint64_t size;
        int32_t payloadType;
        int32_t txnTimeoutSecs;
    };
    // The integer -1 wraps in the unsigned 64-bit size to 18446744073709551615, while the fraction
    // 12.9 is cut to 12 and -2.5 gives 0. A boolean does not count as a number for size and
    // payloadType, which end at 0, but it gives 1 for txnTimeoutSecs.
    const Case cases[] = {
        {R"({"size":-1})", 18446744073709551615ull, 0, 0},
        {R"({"size":true})", 0, 0, 0},
        {R"({"size":12.9})", 12, 0, 0},
        {R"({"size":-2.5})", 0, 0, 0},
        {R"({"payloadType":true})", 0, 0, 0},
        {R"({"payloadType":3})", 0, 3, 0},
        {R"({"payloadType":"3"})", 0, 0, 0},
        {R"({"txnTimeoutSecs":true})", 0, 0, 1},
        {R"({"txnTimeoutSecs":30})", 0, 0, 30},
    };
    for (const Case &c : cases) {
        BlobInfo blob;
        // The 99s tell a reset from a field left alone: a case that does not name the key must
        // still end at 0.
        blob.size = 99;
        blob.txnTimeoutSecs = 99;
        ASSERT_TRUE(blob.deserialize(c.text)) << c.text;
        EXPECT_EQ(blob.size, c.size) << c.text;
        EXPECT_EQ(blob.payloadType, c.payloadType) << c.text;
        EXPECT_EQ(blob.txnTimeoutSecs, c.txnTimeoutSecs) << c.text;
    }
}

TEST(BlobInfo, HeaderRoundTripsAndWrapsItsNumbers) {
    BlobInfo blob;
    ASSERT_TRUE(blob.deserialize(
        R"({"size":5,"source":"a","target":"b","txnId":"t","rtpHeader":{"pt":true,"marker":1,"seq":65537,"ssrc":-1,"ts":4294967297}})"));
    // pt accepts true as 1. Numbers too large for their field keep the low bits: 65537 is 65536 +
    // 1 and leaves 1 in seq, -1 becomes 4294967295 in ssrc, and 4294967297 is 4294967296 + 1 and
    // leaves 1 in ts.
    EXPECT_EQ(blob.rtpHeader.pt, 1);
    EXPECT_FALSE(blob.rtpHeader.marker) << "marker takes booleans only";
    EXPECT_EQ(blob.rtpHeader.seq, 1);
    EXPECT_EQ(blob.rtpHeader.ssrc, 4294967295u);
    EXPECT_EQ(blob.rtpHeader.ts, 1u);
    // The wrapped values are what gets written, so the 65537 and -1 of the input cannot be
    // recovered from the record.
    EXPECT_EQ(blob.serialize(),
              R"({"payloadType":0,"rtpHeader":{"marker":false,"pt":1,"seq":1,"ssrc":4294967295,"ts":1},)"
              R"("size":5,"source":"a","target":"b","txnId":"t","txnTimeoutSecs":0})");

    // A present header is reset before its keys are read.
    ASSERT_TRUE(blob.deserialize(R"({"rtpHeader":{"seq":9}})"));
    // The earlier pt of 1 and ssrc of 4294967295 must not show through, though the new text names
    // neither.
    EXPECT_EQ(blob.rtpHeader.pt, -1);
    EXPECT_EQ(blob.rtpHeader.seq, 9);
    EXPECT_EQ(blob.rtpHeader.ssrc, 0u);
}

// The earlier source is dropped and isExample stays false, so the flag cannot tell this sample
// from real data. The example header has pt 0, not -1, and is written as an object.
TEST(BlobInfo, ExampleCarriesTheSampleHeaderWithoutTheExampleFlag) {
    BlobInfo blob;
    blob.source = "x";
    blob.fillExample();
    EXPECT_FALSE(blob.isExample());
    EXPECT_EQ(blob.source, "");
    EXPECT_EQ(blob.serialize(),
              R"({"payloadType":0,"rtpHeader":{"marker":false,"pt":0,"seq":123,"ssrc":12345678,"ts":87654321},)"
              R"("size":0,"source":"","target":"","txnId":"","txnTimeoutSecs":0})");
    RtpHeader header;
    header.fillExample();
    EXPECT_EQ(header.serialize(), R"({"marker":false,"pt":0,"seq":123,"ssrc":12345678,"ts":87654321})");
}

// Both id and fileName must be present as strings; maxMs is optional and falls back to 60000.
TEST(FileRecordingRequest, NeedsTextIdAndFileName) {
    FileRecordingRequest request;
    ASSERT_TRUE(request.deserialize(R"({"id":"r","fileName":"/tmp/a.wav"})"));
    EXPECT_EQ(request.maxMs, 60000u);
    // maxMs takes a boolean as a number, so true gives 1 and not the default.
    ASSERT_TRUE(request.deserialize(R"({"id":"r","fileName":"f","maxMs":true})"));
    EXPECT_EQ(request.maxMs, 1u);

    struct Case {
        const char *text;
        const char *idAfter;
    };
    // idAfter shows how far the read got. The id is read before fileName, so r2 and r3 stay in a
    // record whose read failed, while a numeric id stops the read with id still empty. A false
    // result therefore does not mean an untouched record.
    for (const Case &c : {Case{R"({"id":"r2"})", "r2"}, Case{R"({"id":1,"fileName":"f"})", ""},
                          Case{R"({"id":"r3","fileName":null})", "r3"}, Case{"[]", ""}}) {
        FileRecordingRequest failing;
        failing.maxMs = 5;
        EXPECT_FALSE(failing.deserialize(c.text)) << c.text;
        EXPECT_EQ(failing.id, c.idAfter) << c.text;
        EXPECT_EQ(failing.maxMs, 60000u) << "reset before reading: " << c.text;
    }
}

// The example brings its own maxMs of 10000, which differs from the read default of 60000.
TEST(FileRecordingRequest, ExampleLeavesTheFlagAlone) {
    FileRecordingRequest request;
    request.fillExample();
    EXPECT_FALSE(request.isExample());
    EXPECT_EQ(request.id, "1-2-3-4-5-6-7-8-9");
    EXPECT_EQ(request.fileName, "/tmp/test.wav");
    EXPECT_EQ(request.maxMs, 10000u);
}

// The multiplier is 0 after construction but -1 after reading a text without the key, so a record
// read from {} is not equal to a fresh one. Code that tests for an unset multiplier has to allow
// for both.
TEST(ExternalCodecDescriptor, ReadKeysDefaultToMinusOne) {
    const ExternalCodecDescriptor constructed;
    EXPECT_EQ(constructed.rtpTsMultiplier, 0);

    ExternalCodecDescriptor read;
    ASSERT_TRUE(read.deserialize("{}"));
    EXPECT_EQ(read.rtpPayloadType, -1);
    EXPECT_EQ(read.samplingRate, -1);
    EXPECT_EQ(read.channels, -1);
    EXPECT_EQ(read.rtpTsMultiplier, -1);

    // The quoted 8000 is treated like a missing key and gives -1, while true is taken as 1.
    ASSERT_TRUE(read.deserialize(R"({"rtpPayloadType":96,"samplingRate":"8000","channels":true,"rtpTsMultiplier":2})"));
    EXPECT_EQ(read.rtpPayloadType, 96);
    EXPECT_EQ(read.samplingRate, -1);
    EXPECT_EQ(read.channels, 1);
    EXPECT_EQ(read.rtpTsMultiplier, 2);
}

// deviceId takes true as 1, whereas a number under a text key such as model is dropped and leaves
// the string empty. toString still prints the label of an empty field.
TEST(NetworkDeviceDescriptor, ReadsTextsAndANumberOrBooleanId) {
    NetworkDeviceDescriptor device;
    ASSERT_TRUE(device.deserialize(
        R"({"deviceId":true,"name":"NET1","manufacturer":"m","model":4,"hardwareId":"h","serialNumber":"s","type":"t","extra":"e"})"));
    EXPECT_EQ(device.deviceId, 1);
    EXPECT_EQ(device.name, "NET1");
    EXPECT_EQ(device.model, "");
    EXPECT_EQ(device.toString(),
              "deviceId=1, name=NET1, manufacturer=m, model=, hardwareId=h, serialNumber=s, type=t, extra=e");
    device.clear();
    EXPECT_EQ(device.name, "");
    EXPECT_EQ(device.deviceId, 0);
}

// The limit applies to the whole text, not to the name alone: the 17 characters up to the name
// leave 2030 for the name and whatever follows it.
TEST(NetworkDeviceDescriptor, LongNamesAreCutAt2047Characters) {
    NetworkDeviceDescriptor device;
    device.name.assign(3000, 'n');
    const std::string text = device.toString();
    EXPECT_EQ(text.size(), 2047u);
    EXPECT_EQ(text.compare(0, 17, "deviceId=0, name="), 0);
}

// The status decides which optional keys are written: remotePriority goes with kPriorityTooLow,
// nonFdxMsHangRemaining with kOthersActive, and kTxEnded writes neither. Both fields keep their
// values 7 and 100 throughout, so a key missing from the text comes from the status and not from a
// zero.
TEST(GroupTxDetail, WrapsTheDetailUnderOneKey) {
    GroupTxDetail detail;
    detail.id = "g";
    detail.status = GroupTxDetail::kPriorityTooLow;
    detail.remotePriority = 7;
    detail.nonFdxMsHangRemaining = 100;
    EXPECT_EQ(detail.serialize(), R"({"groupTxDetail":{"id":"g","localPriority":0,"remotePriority":7,"status":-6,"txId":0}})");

    detail.status = GroupTxDetail::kOthersActive;
    EXPECT_EQ(detail.serialize(),
              R"({"groupTxDetail":{"id":"g","localPriority":0,"nonFdxMsHangRemaining":100,"status":-7,"txId":0}})");

    detail.status = GroupTxDetail::kTxEnded;
    // Lies above the signed 32-bit limit of 2147483647; written as a signed number it would come
    // out as -294967296.
    detail.txId = 4000000000u;
    EXPECT_EQ(detail.serialize(), R"({"groupTxDetail":{"id":"g","localPriority":0,"status":2,"txId":4000000000}})");

    // The wrapper itself is not indented; the detail is.
    EXPECT_EQ(detail.serialize(1),
              "{\"groupTxDetail\":{\n \"id\": \"g\",\n \"localPriority\": 0,\n \"status\": 2,\n \"txId\": 4000000000\n}}");

    // A lone 0xFF byte is not valid UTF-8, so the detail cannot be written and the result is a
    // bare {} without the wrapper key.
    detail.id = "\xff";
    EXPECT_EQ(detail.serialize(), "{}");
}

// These texts fail in the parser, before a record is reset. Besides cut-off input, the list holds
// a null pointer, a second value after a complete one, a comment and a trailing comma, which
// strict JSON does not allow.
TEST(RequestRecords, UnreadableTextsGiveFalseAndLeaveTheRecord) {
    for (const char *text : {static_cast<const char *>(nullptr), "", "{", "nul", "{} {}", "// c\n{}", "[1,]"}) {
        const std::string shown = text ? text : "null";
        BlobInfo blob;
        blob.source = "kept";
        EXPECT_FALSE(blob.deserialize(text)) << shown;
        EXPECT_EQ(blob.source, "kept");
        FileRecordingRequest request;
        request.id = "kept";
        EXPECT_FALSE(request.deserialize(text)) << shown;
        EXPECT_EQ(request.id, "kept");
        ExternalCodecDescriptor codec;
        EXPECT_FALSE(codec.deserialize(text)) << shown;
        // 0 is the constructed value; had the reader reset the record before failing, this would
        // be -1.
        EXPECT_EQ(codec.rtpTsMultiplier, 0);
        NetworkDeviceDescriptor device;
        device.name = "kept";
        EXPECT_FALSE(device.deserialize(text)) << shown;
        EXPECT_EQ(device.name, "kept");
    }
    // Deep nesting is refused, not recursed into.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The brackets balance, so the text is well-formed and its depth alone causes the refusal.
    BlobInfo blob;
    EXPECT_FALSE(blob.deserialize(deep.c_str()));
    NetworkDeviceDescriptor device;
    EXPECT_FALSE(device.deserialize(deep.c_str()));
}

// These texts parse, so the read succeeds and the reset takes place, but there are no keys to
// read. FileRecordingRequest has no place here, since [] fails for want of its required keys.
TEST(RequestRecords, NonObjectJsonReadsAsDefaults) {
    for (const char *text : {"[]", "7", "\"x\"", "null", "true"}) {
        BlobInfo blob;
        blob.size = 3;
        EXPECT_TRUE(blob.deserialize(text)) << text;
        EXPECT_EQ(blob.serialize(), BlobInfo().serialize()) << text;
        ExternalCodecDescriptor codec;
        EXPECT_TRUE(codec.deserialize(text)) << text;
        EXPECT_EQ(codec.rtpTsMultiplier, -1) << text;
        NetworkDeviceDescriptor device;
        device.name = "x";
        EXPECT_TRUE(device.deserialize(text)) << text;
        EXPECT_EQ(device.name, "") << text;
    }
}

} // namespace
} // namespace ConfigurationObjects
