// The relay link's TLS set-up: server verification (chain and name), the
// client identity, the server name indication, the exported keying material
// and the TLS 1.2 cap, against the relay stand-in and Debian's s_server.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/task_executor.h"
#include "relay/leaf.h"
#include "shared/crypto_keys.h"
#include "support/leaf_recorders.h"
#include "support/log_capture.h"
#include "support/openssl_server.h"
#include "support/relay_stand_in.h"
#include "support/scoped_env.h"

namespace {

std::string upperHex(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Waits for the first connected or disconnected event; true for connected.
bool firstOutcomeIsConnected(LeafEventRecorder &events, int32_t &reason) {
    reason = -1;
    EXPECT_TRUE(waitUntil([&] { return events.count("connected") > 0 || events.count("disconnected") > 0; }));
    for (const LeafEventRecorder::Event &event : events.events()) {
        if (event.name == "connected") return true;
        if (event.name == "disconnected") {
            reason = event.detail.value("reason", -1);
            return false;
        }
    }
    return false;
}

TEST(LeafTlsTest, ServerVerificationTable) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    static const TestCertificate otherCa =
        TestCertificate::selfSigned(RelayTestCertificates::caOptions("another CA"));
    static const TestCertificate foreign =
        TestCertificate::signedBy(otherCa, RelayTestCertificates::leafOptions("foreign", {}, {"127.0.0.1"}));
    static const TestCertificate otherName =
        TestCertificate::signedBy(certificates.ca, RelayTestCertificates::leafOptions("other", {"other.test"}, {}));
    static const TestCertificate expired = [&] {
        CertificateOptions options = RelayTestCertificates::leafOptions("expired", {}, {"127.0.0.1"});
        options.notBeforeOffsetSecs = -2 * 86400;
        options.notAfterOffsetSecs = -86400;
        return TestCertificate::signedBy(certificates.ca, options);
    }();
    struct Case {
        const char *name;
        const TestCertificate *server;
        std::string sni;
        bool verifyPeer;
        bool connects;
        const char *line;
    };
    const std::vector<Case> cases = {
        {"test CA, IP entry", &certificates.server, "", true, true, nullptr},
        {"test CA, DNS entry by name", &certificates.server, "relay.test", true, true, nullptr},
        // A refusal says why, not only "certificate verify failed".
        {"other CA", &foreign, "", true, false,
         "certificate verify failed | certificate refused: unable to get local issuer certificate"},
        {"wrong name", &otherName, "relay.test", true, false, "certificate refused: hostname mismatch"},
        {"expired", &expired, "", true, false, "certificate refused: certificate has expired"},
        {"no verification", &foreign, "", false, true, "peer verification has been disabled - this is a major security threat!"},
    };
    for (const Case &c : cases) {
        LogCapture capture;
        RelayStandIn relay(*c.server);
        ConfigurationObjects::Zuvanpoint entry = relayEntry(relay.port());
        entry.sni = c.sni;
        entry.verifyPeer = c.verifyPeer;
        LeafEventRecorder events;
        Leaf link(&events, nullptr, "d", "n");
        link.setCluster(relayCluster({entry}));
        link.start();
        int32_t reason = -1;
        EXPECT_EQ(firstOutcomeIsConnected(events, reason), c.connects) << c.name;
        if (!c.connects) {
            EXPECT_EQ(reason, 7) << c.name;
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(logHas(capture, c.line)) << c.name;
        }
        link.stop();
    }
}

// An entry that names no CA certificates takes those the link inherits (the
// engine policy's), decoded once for every link: setting the cluster decodes
// none of them again, and the server is verified against them as against an
// entry's own. A reference among them ("@file://…") is read at each use.
TEST(LeafTlsTest, InheritedAuthoritiesAreTakenDecodedAndVerifyAsAnEntrysOwn) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    static const TestCertificate otherCa =
        TestCertificate::selfSigned(RelayTestCertificates::caOptions("another CA"));
    const std::string caFile = ::testing::TempDir() + "leaf-tls-inherited-ca.pem";
    {
        std::ofstream(caFile, std::ios::trunc) << certificates.ca.certificatePem();
    }
    struct Case {
        const char *name;
        std::vector<std::string> inherited;
        size_t decodedOnce;
        uint64_t decodesAtSetCluster;
        bool connects;
    };
    // Many copies of one certificate stand for a large store: each is a
    // certificate of its own to decode, and none is decoded again.
    std::vector<std::string> store(200, otherCa.certificatePem());
    store.push_back(certificates.ca.certificatePem());
    // Setting the cluster decodes the entry's own certificate once (to
    // describe it), and nothing of the inherited store but its references.
    const std::vector<Case> cases = {
        {"the test CA among many", store, 201, 1, true},
        {"another CA only", {otherCa.certificatePem()}, 1, 1, false},
        {"the test CA by its file, read at use", {"@file://" + caFile}, 0, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t beforeDecoding = Crypto::pemDecodeCount();
        auto inherited = std::make_shared<const InheritedAuthorities>(c.inherited);
        EXPECT_EQ(inherited->decoded.size(), c.decodedOnce);
        EXPECT_EQ(Crypto::pemDecodeCount() - beforeDecoding, c.decodedOnce);
        RelayStandIn relay(certificates.server);
        ConfigurationObjects::Zuvanpoint entry = relayEntry(relay.port());
        entry.caCertificates.clear();
        LeafEventRecorder events;
        Leaf link(&events, nullptr, "d", "n");
        link.setInheritedAuthorities(inherited);
        const uint64_t beforeCluster = Crypto::pemDecodeCount();
        link.setCluster(relayCluster({entry}));
        EXPECT_EQ(Crypto::pemDecodeCount() - beforeCluster, c.decodesAtSetCluster);
        link.start();
        int32_t reason = -1;
        EXPECT_EQ(firstOutcomeIsConnected(events, reason), c.connects);
        link.stop();
    }
    std::remove(caFile.c_str());
}

// An entry's own CA texts are decoded as the cluster is set, on the queue
// that sets it (engineMainQ): a bridging document may give a store of them,
// so the queue's watchdog is allowed time in step with their size. The
// inherited ones, decoded already, and an entry that verifies nothing, add
// none.
TEST(LeafTlsTest, SettingTheClusterAllowsItsQueueTimeForTheEntriesOwnCaTexts) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    const std::vector<std::string> store(400, certificates.ca.certificatePem());
    uint64_t storeBytes = 0;
    for (const std::string &text : store) storeBytes += text.size();
    ASSERT_GE(storeBytes / Leaf::kCaTextBytesPerAllowedMs, 100u);
    struct Case {
        const char *name;
        std::vector<std::string> own;
        bool verifyPeer;
        int64_t allowedMs;
    };
    const std::vector<Case> cases = {
        {"a store of its own", store, true, static_cast<int64_t>(storeBytes / Leaf::kCaTextBytesPerAllowedMs)},
        {"none of its own: the inherited ones", {}, true, 0},
        {"a store, but no verification", store, false, 0},
    };
    TaskExecutor queue;
    queue.setName("linkQ");
    ASSERT_TRUE(queue.start(ThreadClass::normal));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigurationObjects::Zuvanpoint entry = relayEntry(7443);
        entry.caCertificates = c.own;
        entry.verifyPeer = c.verifyPeer;
        LeafEventRecorder events;
        Leaf link(&events, nullptr, "d", "n");
        link.setInheritedAuthorities(
            std::make_shared<const InheritedAuthorities>(std::vector<std::string>{certificates.ca.certificatePem()}));
        int64_t allowed = -1;
        ASSERT_TRUE(queue.submitAndWait("setCluster", [&] {
            link.setCluster(relayCluster({entry}));
            allowed = queue.runningTaskAllowanceMs();
        }));
        EXPECT_EQ(allowed, c.allowedMs);
    }
    queue.stop();
}

std::vector<std::string> sServerArgs() {
    return {"-Verify", "1", "-tlsextdebug", "-keymatexport", "QDLSXLVHX-fmpsoqhm-igypz", "-keymatexportlen", "32"};
}

TEST(LeafTlsTest, RealServerSeesTheGroupIdentityTheServerNameAndTheSameKeyingMaterial) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    for (const std::string sni : {"relay.test", ""}) {
        OpenSslServer server(certificates.server, sServerArgs());
        ASSERT_TRUE(server.ready()) << server.output();
        ConfigurationObjects::Zuvanpoint entry = relayEntry(server.port());
        entry.sni = sni;
        LeafEventRecorder events;
        Leaf link(&events, nullptr, "d", "n");
        link.setCluster(relayCluster({entry}));
        link.start();
        ASSERT_TRUE(events.waitFor("connected"));
        ASSERT_TRUE(server.waitForOutput("Keying material: ")) << server.output();
        const std::string output = server.output();
        EXPECT_NE(output.find("CN = tavrix group"), std::string::npos) << output;
        if (sni.empty()) {
            EXPECT_EQ(output.find("server name"), std::string::npos) << output;
        } else {
            EXPECT_NE(output.find("server name"), std::string::npos) << output;
            EXPECT_NE(output.find("relay.test"), std::string::npos) << output;
        }
        const size_t at = output.find("Keying material: ") + std::string("Keying material: ").size();
        std::string material;
        for (size_t i = at; i < output.size() && std::isxdigit(static_cast<unsigned char>(output[i])); ++i) {
            material += static_cast<char>(std::toupper(static_cast<unsigned char>(output[i])));
        }
        EXPECT_EQ(material, upperHex(link.keyingMaterial()));
        link.stop();
    }
}

TEST(LeafTlsTest, VersionCapOfTwelveFailsAgainstAThirteenOnlyServer) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    ScopedEnv cap("TAVRIX_TLS_VERSION", "1.2");
    LogCapture capture;
    std::vector<std::string> args = sServerArgs();
    args.push_back("-tls1_3");
    OpenSslServer server(certificates.server, args);
    ASSERT_TRUE(server.ready()) << server.output();
    LeafEventRecorder events;
    Leaf link(&events, nullptr, "d", "n");
    link.setCluster(relayCluster({relayEntry(server.port())}));
    link.start();
    EXPECT_TRUE(logHas(capture, "using TLSv1.2"));
    int32_t reason = -1;
    EXPECT_FALSE(firstOutcomeIsConnected(events, reason));
    EXPECT_EQ(reason, 7);
    link.stop();
}

}  // namespace
