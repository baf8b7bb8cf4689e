// Reading and writing a full group record against the JSON library's own
// parse and dump of the same text. Target: the record round trip runs at no
// less than 0.4x the rate of the plain parse + dump.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "config/group.h"

namespace {

// Every key set, a two-server cluster, and a profile.
const char *const kFullGroup = R"({
  "type": 1, "id": "{6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f}", "name": "Operations", "spokenName": "operations",
  "interfaceName": "eth0", "rx": {"address": "239.42.43.1", "port": 7001},
  "tx": {"address": "239.42.43.1", "port": 7001}, "txOptions": {"priority": 3, "ttl": 16},
  "txAudio": {"enabled": true, "encoder": 25, "encoderName": "opus", "framingMs": 60, "blockCount": 0, "fdx": false,
              "noHdrExt": false, "hdrExtType": 0, "maxTxSecs": 120, "extensionSendInterval": 10,
              "initialHeaderBurst": 5, "trailingHeaderBurst": 5, "startTxNotifications": 5,
              "customRtpPayloadType": -1, "resetRtpOnTx": true, "enableSmoothing": true, "dtx": false,
              "smoothedHangTimeMs": 0},
  "presence": {"format": 1, "intervalSecs": 30, "listenOnly": false, "minIntervalSecs": 5, "reduceImmediacy": false},
  "cryptoPassword": "0A00C322C8665B29A3AFF3E8E1201FE5C2102ABCE016E84CC6E475410DB50796", "lbCrypto": true,
  "zuvanpointCluster": {"connectionStrategy": 1, "rolloverSecs": 10, "connectionTimeoutSecs": 5,
    "transactionTimeoutMs": 10000, "zuvanpoints": [
      {"host": {"address": "relay-1.example.net", "port": 7443}, "certificate": "@certstore://client",
       "certificateKey": "@certstore://client-key", "verifyPeer": true, "allowSelfSignedCertificate": false,
       "caCertificates": ["@certstore://ca"], "transactionTimeoutMs": 0, "disableMessageSigning": false,
       "connectionTimeoutSecs": 0, "tcpTxOptions": {"priority": 3, "ttl": -1}, "sni": "relay-1.example.net",
       "protocol": 0, "path": "", "additionalProtocols": ""},
      {"host": {"address": "relay-2.example.net", "port": 8443}, "certificate": "@certstore://client",
       "certificateKey": "@certstore://client-key", "verifyPeer": true, "allowSelfSignedCertificate": false,
       "caCertificates": ["@certstore://ca"], "transactionTimeoutMs": 5000, "disableMessageSigning": false,
       "connectionTimeoutSecs": 3, "tcpTxOptions": {"priority": 3, "ttl": -1}, "sni": "relay-2.example.net",
       "protocol": 1, "path": "/zvt", "additionalProtocols": "extra"}]},
  "audio": {"enabled": true, "inputId": 1, "inputHardwareId": "in-1", "inputGain": 0, "outputId": 2,
            "outputHardwareId": "out-2", "outputGain": 0, "outputLevelLeft": 100, "outputLevelRight": 100,
            "outputMuted": false},
  "timeline": {"enabled": true, "maxAudioTimeMs": 30000, "recordAudio": true},
  "alias": "dispatch", "blockAdvertising": false, "source": "bench", "maxRxSecs": 0,
  "enableMulticastFailover": true, "multicastFailoverSecs": 10,
  "rtcpPresenceRx": {"address": "239.42.43.2", "port": 7003}, "presenceGroupAffinities": ["p1", "p2"],
  "disablePacketEvents": false, "rfc4733RtpPayloadId": 101,
  "inboundRtpPayloadTypeTranslations": [{"external": 96, "tavrix": 25}],
  "priorityTranslation": {"rx": {"address": "239.42.43.3", "port": 7005},
                          "tx": {"address": "239.42.43.3", "port": 7005}, "priority": 200},
  "defaultAudioPriority": {"tx": 100, "rx": 50}, "stickyTidHangSecs": 10, "anonymousAlias": "unknown",
  "appTransport": {"enabled": false, "id": ""}, "allowLoopback": false,
  "rtpProfile": {"mode": 0, "jitterMaxMs": 10000, "jitterMinMs": 100, "jitterMaxFactor": 8,
                 "latePacketSequenceRange": 5, "latePacketTimestampRangeMs": 2000, "jitterTrimPercentage": 10,
                 "jitterUnderrunReductionThresholdMs": 1500, "jitterUnderrunReductionAger": 100,
                 "jitterForceTrimAtMs": 0, "jitterMaxTrimMs": 250, "jitterMaxExceededClipPerc": 10,
                 "jitterMaxExceededClipHangMs": 1500, "inboundProcessorInactivityMs": 500,
                 "rtcpPresenceTimeoutMs": 45000, "zombieLifetimeMs": 15000,
                 "signalledInboundProcessorInactivityMs": 2000},
  "rangerPackets": {"hangTimerSecs": 11, "count": 5},
  "txImpairment": {"jitterMs": 0, "lossPercentage": 0, "errorPercentage": 0},
  "rxImpairment": {"jitterMs": 0, "lossPercentage": 0, "errorPercentage": 0},
  "specializerAffinities": [1, 2], "securityLevel": 2,
  "ignoreSources": [{"nodeId": "{00000000-0000-0000-0000-000000000001}", "alias": "noisy"}],
  "languageCode": "en-US", "synVoice": "default",
  "rxCapture": {"enabled": false, "maxMb": 10, "filePrefix": ""},
  "txCapture": {"enabled": false, "maxMb": 10, "filePrefix": ""},
  "blobRtpPayloadType": 66, "inboundAliasGenerationPolicy": 1,
  "gateIn": {"enabled": false, "useVad": false, "hangMs": 1500, "windowMin": 25, "windowMax": 125, "coefficient": 1.75},
  "ignoreAudioTraffic": false,
  "bridgeTargetOutputDetail": {"mode": 2, "mixedStreamTxParams": {"flags": 1, "priority": 0, "subchannelTag": 0,
    "includeNodeId": true, "alias": "bridge", "muted": false, "txId": 0, "audioUri": {"uri": "", "repeatCount": 0},
    "aliasSpecializer": 0, "receiverRxMuteForAliasSpecializer": false, "reBegin": false}}
})";

// Times one full trip per round: text into a Group, then the Group back into text. Creating and
// destroying the Group and the output string falls inside the timing, just as the JSON value and
// its string do in the other benchmark.
void BM_GroupRecordReadWrite(benchmark::State &state) {
    for (auto _ : state) {
        // A new object for each round, so no value or allocated buffer left by an earlier read can
        // make the next one cheaper.
        ConfigurationObjects::Group group;
        // The result is checked because a rejected sample could return early, and the benchmark
        // would then report a very fast time for work that was not done.
        if (!group.deserialize(kFullGroup)) {
            state.SkipWithError("sample group did not read");
            // SkipWithError only marks the run as failed; it doesn't leave a range-based loop, so
            // the break is needed to stop before serialize runs on a group that was not read.
            break;
        }
        std::string text = group.serialize();
        // Makes the compiler treat the text as used, so that it can't drop the work that produced
        // it.
        benchmark::DoNotOptimize(text);
    }
}
// To check the target, divide the plain benchmark's time by this one's. If parse and dump take 40
// microseconds and this takes 100, the rate is 0.4, just on the limit; in other words, a record
// may take up to 2.5 times as long.
BENCHMARK(BM_GroupRecordReadWrite);

// The yardstick: the same text goes through the library's generic tree and back, with no typed
// fields, defaults or checks of single keys.
void BM_JsonParseDump(benchmark::State &state) {
    for (auto _ : state) {
        // No result check is needed here, since parse throws on malformed text instead of
        // returning a failure. The tree is rebuilt in each round, so its allocations are part of
        // the cost.
        const nlohmann::json json = nlohmann::json::parse(kFullGroup);
        // Called without an indent, dump writes compact text, so the line breaks and padding of
        // the sample are parsed but not written back.
        std::string text = json.dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_JsonParseDump);

} // namespace

// This expands to a main function that runs the benchmarks registered above. The other benchmark
// sources here define one too, so each has to be linked as a program of its own.
BENCHMARK_MAIN();
