/*
 * Checks the root configuration record of a service: the defaults it reads, the form it writes,
 * the texts it refuses and the secrets it masks. One sample, kFullConfiguration, feeds the reset,
 * round-trip, redaction and copy cases, and kRootKeys fixes the root of the written form. Reading
 * is tried in two ways: deserialize reports failure as false, while from_json throws
 * RecordReadError and lets a case see how far the read got. Once a text parses, the read fails
 * here over a root that is not an object or an enginePolicy that is absent or no object; wrong
 * types elsewhere convert or fall back to defaults.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/bridging_server_configuration.h"
#include "config/json_binding.h"
#include "config/list_of_audio_device_descriptor.h"
#include "record_test_helpers.h"
#include "written_json.h"

namespace ConfigurationObjects {
namespace {

// Every section set away from its default, NSM nodes in the block shape.
const char *const kFullConfiguration = R"({
  "id": "svc-1", "mode": 2, "serviceConfigurationFileCheckSecs": 15,
  "bridgingConfigurationFileName": "/etc/b.json", "bridgingConfigurationFileCommand": "cat b",
  "bridgingConfigurationFileCheckSecs": 30,
  "statusReport": {"fileName": "s.json", "intervalSecs": 5, "enabled": true, "runCmd": "up ${fn}",
                   "includeGroupDetail": true, "includeBridgeDetail": true, "includeBridgeGroupDetail": true},
  "externalHealthCheckResponder": {"listenPort": 8080, "immediateClose": false},
  "internals": {"watchdog": {"enabled": false, "intervalMs": 1}, "housekeeperIntervalMs": 250,
                "nsmUnhealthyBridgeGraceMs": -1, "nsmResourceReleaseCooldownMs": 7, "tuning": {"maxPooledRtpMb": 3}},
  "certStoreFileName": "store.db", "certStorePasswordHex": "C0FFEE",
  "enginePolicy": {"dataDirectory": "/d", "security": {"certificate": {"certificate": "CERT", "key": "PRIVATE"}},
                   "rtpMap": [{"name": "ctOpus8000", "tavrixType": 21, "rtpPayloadType": 118}],
                   "discovery": {"ssdp": {}, "sap": {}}},
  "configurationCheckSignalName": "sig.${id}",
  "fipsCrypto": {"enabled": true, "path": "/fips"},
  "statusUpload": {"baseUrl": "https://h/u", "timeoutSecs": 9, "apiKey": "API-KEY"},
  "nsm": {"statusReport": {"enabled": true, "fileName": "n-${id}.json"},
          "nodes": [{"id": "n1", "domainId": "d1", "stateMachine": {"networking": {"address": "239.1.1.1",
                     "port": 9000, "cryptoPassword": "ELECTION-PW"}, "resources": [{"id": "r1", "priority": 2}]}},
                    {"id": "n2", "domainId": "d2", "periodics": [{"id": "p", "command": "x"}]}]}
})";

// Stands in alphabetical order, the order in which the JSON object type keeps its keys, because
// the lists are compared element by element. A new root key has to go in at its sorted place. The
// nsmNodes key is accepted on reading but is not part of the written form.
const std::vector<std::string> kRootKeys = {
    "bridgingConfigurationFileCheckSecs",
    "bridgingConfigurationFileCommand",
    "bridgingConfigurationFileName",
    "certStoreFileName",
    "certStorePasswordHex",
    "configurationCheckSignalName",
    "enginePolicy",
    "externalHealthCheckResponder",
    "fipsCrypto",
    "id",
    "internals",
    "mode",
    "nsm",
    "serviceConfigurationFileCheckSecs",
    "statusReport",
    "statusUpload",
};

// Starts from a loaded record, so that a value merely left over from the earlier read cannot pass
// for a default.
TEST(BridgingServerConfiguration, PolicyAloneReadsEveryDefaultEvenOverEarlierValues) {
    BridgingServerConfiguration config = readText<BridgingServerConfiguration>(kFullConfiguration);
    ASSERT_EQ(config.nsm.nodes.size(), 2u);
    // from_json fills the record in place, so whatever the text does not name has to be reset by
    // the reader. For example, statusReport.intervalSecs goes from 5 back to 60 and
    // nsmUnhealthyBridgeGraceMs from -1 to 5000.
    from_json(parsed(R"({"enginePolicy":{}})"), config);

    EXPECT_EQ(config.id, "");
    EXPECT_EQ(config.mode, BridgingServerConfiguration::modeRaw);
    EXPECT_EQ(config.serviceConfigurationFileCheckSecs, 60);
    EXPECT_EQ(config.bridgingConfigurationFileCheckSecs, 60);
    EXPECT_EQ(config.statusReport.intervalSecs, 60);
    EXPECT_FALSE(config.statusReport.enabled);
    EXPECT_EQ(config.externalHealthCheckResponder.listenPort, 0);
    EXPECT_TRUE(config.externalHealthCheckResponder.immediateClose);
    // The sample sets only enabled and intervalMs here, so these two show the reset, while the
    // other three show defaults that a partly filled section must have kept.
    const WatchdogSettings &watchdog = config.internals.watchdog;
    EXPECT_TRUE(watchdog.enabled);
    EXPECT_EQ(watchdog.intervalMs, 5000);
    EXPECT_EQ(watchdog.hangDetectionMs, 2000);
    EXPECT_TRUE(watchdog.abortOnHang);
    EXPECT_EQ(watchdog.slowExecutionThresholdMs, 100);
    EXPECT_EQ(config.internals.housekeeperIntervalMs, 1000);
    EXPECT_EQ(config.internals.nsmUnhealthyBridgeGraceMs, 5000);
    EXPECT_EQ(config.internals.nsmResourceReleaseCooldownMs, 30000);
    EXPECT_EQ(serializeRecord(config.internals.tuning), serializeRecord(TuningSettings()));
    EXPECT_EQ(config.configurationCheckSignalName, "zvt.6cc0651.${id}");
    EXPECT_EQ(config.statusUpload.timeoutSecs, 3);
    EXPECT_TRUE(config.nsm.nodes.empty());
    // Covers the written fields not named above: defaults on reading must equal those of
    // construction, or a record built in code and one read from a minimal text would be written
    // differently.
    EXPECT_EQ(config.serialize(), BridgingServerConfiguration().serialize());
}

// An untouched record still writes all its sections, empty ones included, so a consumer of the
// text can count on finding each root key.
TEST(BridgingServerConfiguration, DefaultIsWrittenWithSixteenRootKeys) {
    const Json written = writtenJson(BridgingServerConfiguration());
    EXPECT_EQ(keysOf(written), kRootKeys);
    EXPECT_EQ(written["serviceConfigurationFileCheckSecs"], 60);
    // Parsed values are compared, not texts, so key order and spacing in the expected literal do
    // not matter.
    EXPECT_EQ(written["nsm"],
              parsed(R"({"nodes":[],"statusReport":{"enabled":false,"fileName":"","immediate":{"enabled":false,)"
                     R"("minIntervalSecs":3,"onOwnerChange":true,"onStateChange":true},"includeResourceDetail":false,)"
                     R"("intervalSecs":60,"runCmd":""}})"));
    // Inside the root record the policy takes the same form as when it is written on its own.
    EXPECT_EQ(written["enginePolicy"], writtenJson(EnginePolicy()));
    EXPECT_EQ(written["statusReport"],
              parsed(R"({"enabled":false,"fileName":"","includeBridgeDetail":false,"includeBridgeGroupDetail":false,)"
                     R"("includeGroupDetail":false,"intervalSecs":60,"runCmd":""})"));
}

TEST(BridgingServerConfiguration, OnlyAMissingPolicyOrANonObjectRootFails) {
    BridgingServerConfiguration config;
    // The order that counts is the reader's own, not that of the text, since a parsed object keeps
    // its keys sorted. The reader takes id, mode, certStorePasswordHex and statusReport before the
    // policy; the signal name, statusUpload and nsmNodes come after it. Moving a field across the
    // policy in the reader changes what a failed read leaves behind.
    const Json noPolicy = parsed(R"({"id":"svc","mode":1,"certStorePasswordHex":"AB","statusReport":{"enabled":true},
        "configurationCheckSignalName":"late","statusUpload":{"timeoutSecs":9},"nsmNodes":[{}]})");
    EXPECT_THROW(from_json(noPolicy, config), RecordReadError);
    // What stands before the policy has been read; what follows it has not.
    EXPECT_EQ(config.id, "svc");
    EXPECT_EQ(config.mode, BridgingServerConfiguration::modeMultistream);
    EXPECT_EQ(config.certStorePasswordHex, "AB");
    EXPECT_TRUE(config.statusReport.enabled);
    // The text gives late and 9 for these two, yet they hold their defaults, because the exception
    // ends the read first.
    EXPECT_EQ(config.configurationCheckSignalName, "zvt.6cc0651.${id}");
    EXPECT_EQ(config.statusUpload.timeoutSecs, 3);
    EXPECT_TRUE(config.nsm.nodes.empty());

    // An array is not unwrapped, even when its one element would be a valid root. The same failure
    // reaches the caller as an exception from from_json and as false from deserialize.
    for (const char *root : {R"([{"enginePolicy":{}}])", "5", "null", R"("enginePolicy")"}) {
        EXPECT_THROW(from_json(parsed(root), config), RecordReadError) << root;
        EXPECT_FALSE(config.deserialize(root)) << root;
    }

    // Only an object will do under the key: read on with the policy's
    // defaults, the daemon would fail later in the engine.
    for (const char *text : {R"({"enginePolicy":"x"})", R"({"enginePolicy":null})", R"({"enginePolicy":[1]})"}) {
        BridgingServerConfiguration read;
        EXPECT_FALSE(read.deserialize(text)) << text;
    }
}

// A parser failure comes before any field is touched, unlike a missing policy, which stops the
// reader after fields have been overwritten. The last two texts hold a complete, valid object, so
// a trailing comment or a stray character is enough for a refusal.
TEST(BridgingServerConfiguration, UnparsableTextLeavesTheRecordAlone) {
    BridgingServerConfiguration config = readText<BridgingServerConfiguration>(kFullConfiguration);
    const std::string before = config.serialize();
    for (const char *text : {"", "{", R"({"enginePolicy":{}} // c)", R"({"enginePolicy":{}} x)"}) {
        EXPECT_FALSE(config.deserialize(text)) << text;
        EXPECT_EQ(config.serialize(), before) << text;
    }
    // A null pointer is accepted as an argument and handled like unparsable text.
    EXPECT_FALSE(config.deserialize(nullptr));
    EXPECT_EQ(config.serialize(), before);
}

TEST(BridgingServerConfiguration, FieldConversions) {
    struct Row {
        const char *text;
        int32_t mode;
        int32_t fileCheckSecs;
        int32_t statusIntervalSecs;
    };
    // mode turns a boolean or a quoted digit into 0, cuts 2.9 to 2 and keeps 7 without a range
    // check. Quoted seconds fall back to the default 60, not to 0. Each row states all three
    // results, so a value that ends up in the wrong interval shows as well: the 5 under
    // statusReport must not alter the file check.
    const Row rows[] = {
        {R"({"enginePolicy":{},"mode":true})", 0, 60, 60},
        {R"({"enginePolicy":{},"mode":"1"})", 0, 60, 60},
        {R"({"enginePolicy":{},"mode":2.9})", 2, 60, 60},
        {R"({"enginePolicy":{},"mode":7})", 7, 60, 60},
        {R"({"enginePolicy":{},"serviceConfigurationFileCheckSecs":"5"})", 0, 60, 60},
        {R"({"enginePolicy":{},"serviceConfigurationFileCheckSecs":5})", 0, 5, 60},
        {R"({"enginePolicy":{},"statusReport":{"intervalSecs":"5"}})", 0, 60, 60},
        {R"({"enginePolicy":{},"statusReport":{"intervalSecs":5}})", 0, 60, 5},
    };
    for (const Row &row : rows) {
        const auto config = readText<BridgingServerConfiguration>(row.text);
        EXPECT_EQ(config.mode, row.mode) << row.text;
        EXPECT_EQ(config.serviceConfigurationFileCheckSecs, row.fileCheckSecs) << row.text;
        EXPECT_EQ(config.statusReport.intervalSecs, row.statusIntervalSecs) << row.text;
        // Giving a statusReport section does not switch the report on; enabled stays false until
        // the text sets it.
        EXPECT_FALSE(config.statusReport.enabled) << row.text;
    }
    // The number 0 is not taken as false, so the default true stands and a watchdog cannot be
    // turned off that way. The quoted 9 likewise leaves 1000 in place.
    const auto watchdog = readText<BridgingServerConfiguration>(
        R"({"enginePolicy":{},"internals":{"watchdog":{"enabled":0},"housekeeperIntervalMs":"9"}})");
    EXPECT_TRUE(watchdog.internals.watchdog.enabled);
    EXPECT_EQ(watchdog.internals.housekeeperIntervalMs, 1000);
}

TEST(BridgingServerConfiguration, FullConfigurationRoundTrips) {
    // Two equal writes do not prove that the first read took in each key, since a skipped key
    // would be written as the same default twice. The checks below close that gap for chosen
    // values from several sections.
    const std::string written = expectStableRoundTrip<BridgingServerConfiguration>(kFullConfiguration);
    // Reads from the written text and not from the sample, so the values checked have passed
    // through the writer as well.
    const auto config = readText<BridgingServerConfiguration>(written.c_str());
    EXPECT_EQ(config.id, "svc-1");
    EXPECT_EQ(config.mode, BridgingServerConfiguration::modeMixedStream);
    EXPECT_EQ(config.serviceConfigurationFileCheckSecs, 15);
    // A negative grace period is kept, neither raised to zero nor replaced by the default 5000.
    EXPECT_EQ(config.internals.nsmUnhealthyBridgeGraceMs, -1);
    EXPECT_TRUE(config.fipsCrypto.enabled);
    ASSERT_EQ(config.nsm.nodes.size(), 2u);
    EXPECT_EQ(config.nsm.nodes[0].stateMachine.networking.port, 9000);
    EXPECT_EQ(config.nsm.nodes[1].periodics.size(), 1u);
    ASSERT_EQ(config.enginePolicy.rtpMap.size(), 1u);
    EXPECT_EQ(config.enginePolicy.rtpMap[0].tavrixType, 21);
}

// The plain text must keep the real values, because a later read restores the record from it; with
// *** in their place they would be lost. Both texts come from the same record, so a difference at
// a path is the work of the redaction.
TEST(BridgingServerConfiguration, SecretsAreRedactedOnlyInTheRedactedText) {
    const auto config = readText<BridgingServerConfiguration>(kFullConfiguration);
    const Json plain = parsed(config.serialize().c_str());
    const Json redacted = parsed(serializeRedacted(config).c_str());
    struct Secret {
        const char *pointer;
        const char *value;
    };
    // The paths are JSON pointers, where a number picks an array element: nodes/0 is the node n1,
    // which carries the password. The secrets sit at different depths, so masking has to reach
    // into nested records and lists. A new secret field is checked here only once it has a row.
    const Secret secrets[] = {
        {"/certStorePasswordHex", "C0FFEE"},
        {"/statusUpload/apiKey", "API-KEY"},
        {"/nsm/nodes/0/stateMachine/networking/cryptoPassword", "ELECTION-PW"},
        {"/enginePolicy/security/certificate/key", "PRIVATE"},
    };
    for (const Secret &secret : secrets) {
        // Lookup with at throws when the path does not exist, so a renamed or moved key fails the
        // case and is not compared as a null.
        const Json::json_pointer at(secret.pointer);
        EXPECT_EQ(plain.at(at), secret.value) << secret.pointer;
        EXPECT_EQ(redacted.at(at), "***") << secret.pointer;
    }
    // Masking goes by the single field: the certificate beside the masked key stays readable, and
    // so does the root id.
    EXPECT_EQ(redacted.at(Json::json_pointer("/enginePolicy/security/certificate/certificate")), "CERT");
    EXPECT_EQ(redacted.at(Json::json_pointer("/id")), "svc-1");
}

// A node list at the root is a second input shape for the same data. It lands in nsm.nodes, and
// the writer knows only the nested shape, so reading and writing such a text moves the list.
TEST(BridgingServerConfiguration, NodesGivenAsARootListAreWrittenUnderNsm) {
    const auto config = readText<BridgingServerConfiguration>(
        R"({"enginePolicy":{},"nsmNodes":[{"id":"a","domainName":"d"}]})");
    ASSERT_EQ(config.nsm.nodes.size(), 1u);
    const Json written = writtenJson(config);
    EXPECT_EQ(keysOf(written), kRootKeys);
    ASSERT_EQ(written["nsm"]["nodes"].size(), 1u);
    // domainName is accepted on reading and comes out as domainId, with its value d unchanged.
    EXPECT_EQ(written["nsm"]["nodes"][0]["domainId"], "d");
}

// Comparing whole texts covers each member that is written. It depends on the sample's values
// lying away from the defaults, since a member forgotten in a copy would otherwise look the same.
TEST(BridgingServerConfiguration, CopiesAndMovesKeepEveryMember) {
    const auto config = readText<BridgingServerConfiguration>(kFullConfiguration);
    const std::string text = config.serialize();
    BridgingServerConfiguration copy(config);
    EXPECT_EQ(copy.serialize(), text);
    // copy is not looked at again, because moving from it leaves its strings and lists in an
    // unspecified state.
    BridgingServerConfiguration moved(std::move(copy));
    EXPECT_EQ(moved.serialize(), text);
    BridgingServerConfiguration assigned;
    assigned = moved;
    EXPECT_EQ(assigned.serialize(), text);
}

TEST(ConfigurationReaders, HostileTextNeverThrows) {
    // The 300 brackets on each side balance and the policy is an object, so nesting depth is what
    // makes this text fail.
    const std::string deep = std::string(R"({"enginePolicy":{"dataDirectory":)") + std::string(300, '[') +
                             std::string(300, ']') + "}}";
    struct Row {
        std::string text;
        bool serviceConfigurationRead;
    };
    // The flag says whether the service record accepts the text. Wrong types inside sections,
    // nulls in lists, an embedded zero character and numbers such as 1e300 or -1e30 do not fail
    // the read. Excessive depth, broken syntax, a stray byte after the object and an array as root
    // do.
    const Row rows[] = {
        {R"({"enginePolicy":{"networking":[],"audio":"x","discovery":{"ssdp":{"address":5,"searchTerms":[1]}},)"
         R"("rtpMap":{"a":1},"internals":{"apiCallPacing":7},"timelines":{"maxStorageMb":1e300},)"
         R"("externalCodecs":[null,{"configuration":null}],"security":{"certificate":[]}},)"
         R"("nsm":{"nodes":[null,{"stateMachine":{"resources":[null,{"id":5}]},"periodics":[[]]}]},)"
         R"("internals":7,"statusUpload":{"tls":[]},"mode":-1e30,"id":null})",
         true},
        {R"({"enginePolicy":{},"nsmNode":{"stateMachine":null,"networking":{"port":1e99}}})", true},
        {R"({"enginePolicy":{"audio":{"denoiser":{"mix":1e300,"vadGate":-1e300}}}})", true},
        {R"({"enginePolicy":{},"nsmNodes":[{"id":"a\u0000b"}]})", true},
        {deep, false},
        {R"({"enginePolicy":})", false},
        {R"({"enginePolicy":{}})"
         "\xff",
         false},
        {"[]", false},
    };
    for (const Row &row : rows) {
        const char *text = row.text.c_str();
        BridgingServerConfiguration config;
        // The result is checked inside the exception check, so a throw and a wrong result are
        // reported as different failures and the loop goes on to the next text.
        EXPECT_NO_THROW(EXPECT_EQ(config.deserialize(text), row.serviceConfigurationRead) << text);
        // Writing is tried after failed reads too, so it has to cope with whatever state the read
        // left.
        EXPECT_NO_THROW(config.serialize());
        // The same texts also go to readers with other layouts. Their results are not compared,
        // since here it matters only that no exception escapes.
        EnginePolicy policy;
        EXPECT_NO_THROW(policy.deserialize(text));
        AudioDeviceDescriptor device;
        EXPECT_NO_THROW(device.deserialize(text));
        ListOfAudioDeviceDescriptor list;
        EXPECT_NO_THROW(list.deserialize(text));
    }
    // A string that is not valid UTF-8 cannot be written.
    BridgingServerConfiguration config;
    config.id = "\xff";
    // Both writers turn the failure into an empty object. Even a default record has sixteen root
    // keys, so a bare {} marks a record that could not be written.
    EXPECT_EQ(config.serialize(), "{}");
    EXPECT_EQ(serializeRedacted(config), "{}");
}

} // namespace
} // namespace ConfigurationObjects
