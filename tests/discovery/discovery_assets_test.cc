/*
 * Drives the discovery manager with hand-made notices, datagrams and documents, and checks what
 * its listener hears, what it fetches and what it logs. A usable notice starts an HTTP fetch whose
 * document is forwarded to the listener; only when that document is handed back to the manager do
 * its talk groups become assets. Cistech datagrams become assets without a fetch. Ageing is tested
 * by advancing the harness's clock and calling performHouseKeeping. Tests that need a device
 * address or port 443 enter a network namespace first and are skipped where that fails.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "discovery/device_location.h"
#include "discovery/discovery_manager.h"
#include "support/discovery_harness.h"
#include "discovery/gateway_configuration.h"
#include "shared/crypto_digest.h"
#include "shared/crypto_setup.h"
#include "support/http_stand_in.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/test_certificates.h"

namespace {

// Cistech and Trellisware asset ids are expected to be this digest over the channel's joined
// fields.
std::string md5Of(const std::string &text) { return Crypto::md5Hex(text.data(), text.size()); }

// Method and header names are in lower case on purpose, so that reading them must ignore case. The
// extra text has to be whole header lines, each ending in CR LF, because the blank line that
// closes the notice follows it directly.
std::string notify(const std::string &id, const std::string &cv, const std::string &location,
                   const std::string &extra = "") {
    return "notify * HTTP/1.1\r\nhost: 239.255.255.250:1900\r\nx-vennoril-id: " + id + "\r\nx-vennoril-cv: " + cv +
           "\r\nlocation: " + location + "\r\n" + extra + "\r\n";
}

// The 7 between the two talk groups is ill-typed and gets skipped, so the document yields two
// assets.
const char kVennorilDocument[] =
    R"({"thingInfo":{"id":"dev1"},"talkGroups":[{"id":"TG1","type":1,"name":"one"},7,{"id":"TG2","type":1}]})";

const char kRadioDocument[] =
    R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"C1","comsec_key":"K1"}]})";
// Ingress and egress use the same port; with different ports the channel would yield no asset, as
// the translator cases show.
const char kGatewayDocument[] =
    R"([{"ingress":{"enable":true,"address":"239.2.2.2","port":6000},"egress":{"enable":true,"address":"239.2.2.2","port":6000}}])";

// A manager that is configured and already running. Start and datagrams go through onQueue, the
// way the manager is meant to be entered; the lambdas refer to locals of the caller, so they rely
// on onQueue returning only after they ran.
struct StartedManager : ManagerHarness {
    explicit StartedManager(const ConfigurationObjects::DiscoveryConfiguration &configuration = {}) {
        // The checks are EXPECT because the ASSERT forms return from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(manager->configure(configuration));
        bool started = false;
        onQueue([&] { started = manager->start(); });
        EXPECT_TRUE(started);
    }
    // A notice heard from `from`: the device's own address unless a test
    // says otherwise.
    void notice(const std::string &text, const char *from = DeviceNamespace::kAddress) {
        const std::vector<uint8_t> sender = senderAddressOf(from);
        onQueue([&] {
            manager->processSsdpDatagram(reinterpret_cast<const uint8_t *>(text.data()), text.size(), sender.data(),
                                         sender.size());
        });
    }
};

HttpStandInReply answer(const std::string &body, int status = 200) {
    HttpStandInReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

}  // namespace

// A location passes only if it is an http or https URL whose host is a literal IP address, outside
// the reserved ranges and equal to the sender's. The function returns null for a location that may
// be fetched and otherwise the reason as text.
TEST(DiscoveryDeviceLocation, OnlyTheSendersOwnAddressMayBeFetched) {
    struct Case {
        const char *location;
        const char *sender;  // null: none
        const char *refusal;  // null: fetched
    };
    const char *const kNotSender = "its host is not the address the notice came from";
    const char *const kReserved = "its host is a loopback, link-local, multicast or unspecified address";
    const char *const kNotAddress = "its host is not an IP address";
    const char *const kNotWeb = "it is not an http or https URL";
    const Case cases[] = {
        {"http://10.77.0.1:8080/doc", "10.77.0.1", nullptr},
        {"HTTPS://10.77.0.1/doc", "10.77.0.1", nullptr},
        {"http://[2001:db8::7]:8080/doc", "2001:db8::7", nullptr},
        // A dual-stack socket hears an IPv4 device as a mapped address.
        {"http://10.77.0.1/doc", "::ffff:10.77.0.1", nullptr},
        {"http://10.77.0.2/doc", "10.77.0.1", kNotSender},
        {"http://[2001:db8::8]/doc", "2001:db8::7", kNotSender},
        {"http://127.0.0.1:8080/doc", "10.77.0.1", kReserved},
        {"http://127.0.0.1:8080/doc", "127.0.0.1", kReserved},
        {"http://127.9.9.9/doc", "127.9.9.9", kReserved},
        {"http://[::1]:8080/doc", "::1", kReserved},
        {"http://[::ffff:127.0.0.1]/doc", "127.0.0.1", kReserved},
        {"http://169.254.10.20/doc", "169.254.10.20", kReserved},
        {"http://[fe80::1]/doc", "fe80::1", kReserved},
        {"http://224.1.2.3/doc", "224.1.2.3", kReserved},
        {"http://239.255.255.250:1900/doc", "10.77.0.1", kReserved},
        {"http://[ff02::1]/doc", "ff02::1", kReserved},
        {"http://0.0.0.0:8080/doc", "0.0.0.0", kReserved},
        {"http://[::]:8080/doc", "::", kReserved},
        {"http://255.255.255.255/doc", "10.77.0.1", kReserved},
        // Forms the resolver would also take, and names, are no address.
        {"http://127.1/doc", "10.77.0.1", kNotAddress},
        {"http://0x7f000001/doc", "10.77.0.1", kNotAddress},
        {"http://localhost:8080/doc", "10.77.0.1", kNotAddress},
        {"http://device.example/doc", "10.77.0.1", kNotAddress},
        {"file:///etc/passwd", "10.77.0.1", kNotWeb},
        {"ftp://10.77.0.1/doc", "10.77.0.1", kNotWeb},
        {"/doc", "10.77.0.1", kNotWeb},
        {"http://10.77.0.1/doc", nullptr, "the notice has no sender address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.location) + " from " + (c.sender != nullptr ? c.sender : "nowhere"));
        const std::vector<uint8_t> sender = c.sender != nullptr ? senderAddressOf(c.sender) : std::vector<uint8_t>();
        // An empty vector's data() need not be null, so the case without a sender passes null
        // explicitly.
        const char *refusal = deviceLocationRefusal(c.location, sender.empty() ? nullptr : sender.data(), sender.size());
        if (c.refusal == nullptr) {
            EXPECT_EQ(refusal, nullptr) << refusal;
        } else {
            ASSERT_NE(refusal, nullptr);
            EXPECT_STREQ(refusal, c.refusal);
        }
    }
}

// First of the tests that make the manager refuse a location: the line it
// writes is not held back by an earlier one.
TEST(DiscoverySsdp, NoticeNamingAnotherHostIsNeitherFetchedNorStored) {
    HttpStandIn server;
    ASSERT_TRUE(server.ok());
    server.setReply(answer(kVennorilDocument));
    StartedManager harness;
    LogCapture log;
    // A stranger on the segment points the node at a service on its own
    // loopback, and at another host.
    harness.notice(notify("dev1", "3", server.url("/admin")), DeviceNamespace::kAddress);
    harness.notice(notify("dev2", "3", "http://10.77.0.2/doc"), DeviceNamespace::kAddress);
    // A refused notice must leave no trace: no service record, no request under way and no event.
    EXPECT_EQ(harness.manager->serviceCount(), 0u);
    EXPECT_EQ(harness.manager->requestsInFlight(), 0u);
    EXPECT_TRUE(harness.listener.events().empty());
    char expected[256];
    // Log lines begin with the manager's own pointer, so the expected text has to be put together
    // at run time.
    snprintf(expected, sizeof(expected),
             "{%p} ssdp vennoril device dev1 from 10.77.0.1 names location %s - ignored: its host is a "
             "loopback, link-local, multicast or unspecified address",
             static_cast<void *>(harness.manager), server.url("/admin").c_str());
    EXPECT_TRUE(log.has(kLogWarning, "DiscoveryManager", expected));
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST(DiscoverySsdp, NotifyFetchesOnceRenewsAndRefetchesOnANewVersion) {
    DeviceNamespace ns;
    if (!ns.enter()) GTEST_SKIP() << ns.error();
    HttpStandIn server(DeviceNamespace::kAddress, 0);
    ASSERT_TRUE(server.ok()) << server.error();
    server.setReply(answer(kVennorilDocument));
    StartedManager harness;
    harness.notice(notify("dev1", "3", server.url("/thing"), "cache-control: no-cache, max-age=0\r\n"));
    ASSERT_TRUE(harness.listener.waitFor("forwardVennoril"));
    // The listener gets the document as the raw text the device sent, including the ill-typed
    // element.
    EXPECT_EQ(harness.listener.events()[0], std::string("forwardVennoril ") + kVennorilDocument);
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.requests()[0].rfind("GET /thing HTTP/1.1\r\n", 0), 0u);

    // The engine hands the document back on its queue.
    harness.onQueue([&] { harness.manager->processVennorilQueryResult(kVennorilDocument); });
    EXPECT_EQ(harness.listener.count("assetDiscovered TG1 "), 1u);
    EXPECT_EQ(harness.listener.count("assetDiscovered TG2 "), 1u);
    EXPECT_EQ(harness.manager->assetCount(), 2u);

    // Same version: only the expiry moves (max-age=0 counts as 900 s).
    harness.notice(notify("dev1", "3", server.url("/thing")));
    // One millisecond short of 900 s, so housekeeping must keep the service. The request count
    // still at 1 shows that the repeated version was not fetched again.
    harness.clock.advanceMs(899999);
    harness.onQueue([&] { harness.manager->performHouseKeeping(); });
    EXPECT_EQ(harness.manager->serviceCount(), 1u);
    EXPECT_EQ(server.requests().size(), 1u);

    // A higher version drops the device's assets and fetches again.
    harness.listener.clear();
    // Ids are compared exactly in the service table: "DEV1" is another device.
    harness.notice(notify("DEV1", "4", server.url("/thing")));
    ASSERT_TRUE(harness.listener.waitFor("forwardVennoril"));
    EXPECT_EQ(harness.listener.count("assetUndiscovered"), 0u);
    harness.notice(notify("dev1", "4", server.url("/thing")));
    // The events since the clear are the forward for DEV1, then the two removals, which happen
    // while the notice is handled. The second forward may or may not have arrived yet, hence at
    // least 3. Requests now add up to three: dev1, DEV1 and dev1 again.
    const std::vector<std::string> events = harness.listener.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1].rfind("assetUndiscovered TG1 ", 0), 0u);
    EXPECT_EQ(events[2].rfind("assetUndiscovered TG2 ", 0), 0u);
    EXPECT_TRUE(harness.listener.waitFor("forwardVennoril", 2));
    EXPECT_TRUE(server.waitForRequests(3));

    // The service ages out after its max-age.
    harness.clock.advanceMs(900000);
    // Both devices were last heard exactly 900000 ms ago, and reaching the limit is enough to
    // expire.
    harness.onQueue([&] { harness.manager->performHouseKeeping(); });
    EXPECT_EQ(harness.manager->serviceCount(), 0u);

    // A device id that is not UTF-8 still makes a whole service record: the
    // device is fetched, and no warning is written per notice.
    LogCapture log;
    // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
    // would swallow the 1.
    harness.notice(notify("dev\xFF" "1", "3", server.url("/thing")));
    EXPECT_TRUE(harness.listener.waitFor("forwardVennoril", 3));
    EXPECT_TRUE(server.waitForRequests(4));
    // A larger level is a less severe one, so each captured line must rank below a warning.
    for (const auto &line : log.lines()) EXPECT_GT(line.level, kLogWarning) << line.text;
}

// A device document longer than discovery uses is refused by its length:
// the stranger's body is never read into memory, and nothing is forwarded.
TEST(DiscoverySsdp, DocumentLongerThanTheLimitIsRefusedUnread) {
    DeviceNamespace ns;
    if (!ns.enter()) GTEST_SKIP() << ns.error();
    HttpStandIn server(DeviceNamespace::kAddress, 0);
    ASSERT_TRUE(server.ok()) << server.error();
    // One byte over the limit: 1048576 + 1 spaces. A document of blanks also could not be parsed,
    // but the logged reason shows that its length is what stopped it.
    server.setReply(answer(std::string(DiscoveryManager::kMaxDocumentBytes + 1, ' ')));
    StartedManager harness;
    LogCapture log;
    harness.notice(notify("dev1", "3", server.url("/thing")));
    ASSERT_TRUE(server.waitForRequests(1));
    // The request must have ended before the log and the listener are checked, or a late forward
    // could be missed.
    ASSERT_TRUE(waitUntil([&] { return harness.manager->requestsInFlight() == 0; }));
    EXPECT_TRUE(log.has(kLogError, "UrlRetriever", "HTTP response exceeds the 1048576-byte limit"));
    EXPECT_EQ(harness.listener.count("forwardVennoril"), 0u);
}

TEST(DiscoverySsdp, NewerNoticeSupersedesARunningInterrogation) {
    HttpStandIn server;
    ASSERT_TRUE(server.ok());
    HttpStandInReply held = answer(kVennorilDocument);
    // The answer is held back until release, so the first fetch is certainly still running when
    // the second notice arrives.
    held.mode = HttpStandInReply::Mode::kHold;
    server.setReply(held);
    StartedManager harness;
    // This notice comes from the platform's service browser and not over SSDP, and its loopback
    // location is fetched.
    const std::string notice =
        R"({"id":"core1","type":"_zvtvennorilcore._tcp","uri":")" + server.url("/thing") + R"("})";
    harness.onQueue([&] { harness.manager->platformServiceDiscovered("core1", notice); });
    ASSERT_TRUE(server.waitForRequests(1));
    // The name differs only in case and the notice is the same, so this is taken for the service
    // already being asked. A second request goes out, and of the two answers only one may be
    // forwarded.
    harness.onQueue([&] { harness.manager->platformServiceRediscovered("CORE1", notice); });
    server.release();
    ASSERT_TRUE(waitUntil([&] { return harness.manager->requestsInFlight() == 0; }));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(harness.listener.count("forwardVennoril"), 1u);
}

TEST(DiscoverySsdp, MalformedNoticesAreDroppedSilently) {
    StartedManager harness;
    const std::string good = notify("dev1", "1", "http://127.0.0.1:9/x");
    // In order: another method, a notice cut off after its first line, an empty id, version 0, a
    // version that is no number, no location, and an empty datagram.
    const std::string cases[] = {
        "M-SEARCH * HTTP/1.1\r\nx-vennoril-id: a\r\nx-vennoril-cv: 1\r\nlocation: http://127.0.0.1:9/\r\n\r\n",
        "NOTIFY * HTTP/1.1",
        notify("", "1", "http://127.0.0.1:9/x"),
        notify("dev1", "0", "http://127.0.0.1:9/x"),
        notify("dev1", "x", "http://127.0.0.1:9/x"),
        "NOTIFY * HTTP/1.1\r\nx-vennoril-id: a\r\nx-vennoril-cv: 1\r\n\r\n",
        "",
    };
    LogCapture log;
    for (const std::string &text : cases) harness.notice(text);
    EXPECT_EQ(harness.manager->serviceCount(), 0u);
    // Other parts may log during the test, so only lines under the manager's own tag count.
    for (const auto &line : log.lines()) EXPECT_NE(line.tag, "DiscoveryManager") << line.text;
    // A location that is not a web address is never fetched.
    harness.notice(notify("dev2", "1", "file:///etc/passwd"));
    EXPECT_EQ(harness.manager->serviceCount(), 0u);
    EXPECT_EQ(harness.manager->requestsInFlight(), 0u);
}

TEST(DiscoverySsdp, NoticesWhileStoppedAndUnreadableNotices) {
    ManagerHarness stopped;
    // This manager was never started, so even a supported service type must start no request.
    stopped.manager->platformServiceDiscovered("x", R"({"id":"x","type":"_cheetahs._tcp"})");
    EXPECT_EQ(stopped.manager->requestsInFlight(), 0u);

    StartedManager harness;
    LogCapture log;
    // Text that is not JSON is an error, while a readable notice of an unsupported type is only a
    // warning that names the type.
    harness.onQueue([&] { harness.manager->platformServiceRediscovered("x", "{not json"); });
    harness.onQueue([&] { harness.manager->platformServiceRediscovered("x", R"({"type":"_other._tcp"})"); });
    char expected[160];
    snprintf(expected, sizeof(expected), "{%p} platformServiceRediscovered failed to parse notification information",
             static_cast<void *>(harness.manager));
    EXPECT_TRUE(log.has(kLogError, "DiscoveryManager", expected));
    snprintf(expected, sizeof(expected), "{%p} platformServiceRediscovered does not support '_other._tcp'",
             static_cast<void *>(harness.manager));
    EXPECT_TRUE(log.has(kLogWarning, "DiscoveryManager", expected));
}

TEST(DiscoverySsdp, HttpsLocationPresentsTheVennorilCertificate) {
    DeviceNamespace ns;
    if (!ns.enter()) GTEST_SKIP() << ns.error();
    StandInCertificates issued = StandInCertificates::make();
    CertificateOptions options;
    options.subject = {{"CN", "vennoril-client"}};
    // The client certificate is signed by the same CA as the device's, and its subject is the text
    // looked for at the end to prove which certificate was presented.
    const TestCertificate client = TestCertificate::signedBy(issued.ca, options);
    // The device's certificate names the device's address.
    CertificateOptions deviceOptions;
    deviceOptions.subject = {{"CN", "device"}};
    deviceOptions.ipAddresses = {DeviceNamespace::kAddress};
    deviceOptions.serial = 3;
    const TestCertificate device = TestCertificate::signedBy(issued.ca, deviceOptions);
    const HttpStandIn::TlsSetup tls{&device, {}, true};
    HttpStandIn server(DeviceNamespace::kAddress, 0, &tls);
    ASSERT_TRUE(server.ok()) << server.error();
    server.setReply(answer(kVennorilDocument));
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.vennoril.security.certificate = client.certificatePem();
    configuration.vennoril.security.key = client.privateKeyPem();
    // The device's certificate comes from the test CA, which the manager has to be given to accept
    // the connection.
    configuration.vennoril.tls.caCertificates = {issued.ca.certificatePem()};
    StartedManager harness(configuration);
    std::string url = server.url("/doc");
    // Replaces the five letters of "https", so the scheme has to be recognised in capitals as
    // well.
    url.replace(0, 5, "HTTPS");
    harness.notice(notify("dev1", "1", url));
    ASSERT_TRUE(harness.listener.waitFor("forwardVennoril"));
    ASSERT_EQ(server.clientCertificateSubjects().size(), 1u);
    EXPECT_NE(server.clientCertificateSubjects()[0].find("vennoril-client"), std::string::npos);
}

TEST(DiscoveryTrellisware, BothDocumentsOverTlsOn443AndFailures) {
    NetNamespace ns;
    if (!ns.enter()) GTEST_SKIP() << ns.error();
    StandInCertificates issued = StandInCertificates::make();
    // Trusted roots are set by file path, so the CA has to be written to disk first.
    const std::string caPath = testing::TempDir() + "discovery_ca.pem";
    FILE *file = fopen(caPath.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs(issued.ca.certificatePem().c_str(), file);
    fclose(file);
    const std::vector<std::string> roots = {caPath};
    Crypto::setTrustedRootCertificateLocations(&roots);
    Crypto::setOsTrustStoreEnabled(false);
    Crypto::setOsTrustStoreEnabled(true);

    HttpStandIn server(443, HttpStandIn::TlsSetup{&issued.leaf, {}, true});
    ASSERT_TRUE(server.ok()) << server.error();
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.trellisware.enabled = true;
    configuration.trellisware.security.certificate = issued.leaf.certificatePem();
    configuration.trellisware.security.key = issued.leaf.privateKeyPem();
    StartedManager harness(configuration);
    const std::string notice = R"({"id":"radio1","type":"_cheetahs._tcp","address":{"address":"127.0.0.1","port":0}})";

    // The stand-in answers in the order the connections come; only the
    // forwarding is looked at here.
    server.queueReply(answer(kRadioDocument));
    server.queueReply(answer(kGatewayDocument));
    harness.onQueue([&] { harness.manager->platformServiceDiscovered("radio1", notice); });
    ASSERT_TRUE(harness.listener.waitFor("forwardTrellisware"));
    ASSERT_TRUE(server.waitForRequests(2));
    const std::vector<std::string> requests = server.requests();
    // Joins the first line of both requests, because the two connections may come in either order.
    std::string paths = requests[0].substr(0, requests[0].find('\r')) + "," + requests[1].substr(0, requests[1].find('\r'));
    EXPECT_NE(paths.find("GET /raw/tww/configuration HTTP/1.1"), std::string::npos);
    EXPECT_NE(paths.find("GET /raw/voice_gateway/configuration HTTP/1.1"), std::string::npos);
    // Both documents are handed on together, in a single forward.
    EXPECT_EQ(harness.listener.count("forwardTrellisware"), 1u);

    LogCapture log;
    // One of the two requests fails with 404. The good half alone must not be forwarded, so the
    // count stays at the 1 of the first round.
    server.queueReply(answer("", 404));
    server.queueReply(answer(kGatewayDocument));
    harness.onQueue([&] { harness.manager->platformServiceRediscovered("radio1", notice); });
    EXPECT_TRUE(waitUntil([&] { return log.has(kLogError, "DiscoveryManager", "trellisware interrogation failed"); }));
    EXPECT_EQ(harness.listener.count("forwardTrellisware"), 1u);

    // The trust settings are not tied to the manager, so they are put back for whatever runs after
    // this test.
    Crypto::setTrustedRootCertificateLocations(nullptr);
    Crypto::setOsTrustStoreEnabled(false);
    Crypto::setOsTrustStoreEnabled(true);
}

TEST(DiscoveryInterrogation, StopAbortsFetchesAndForwardsNothing) {
    DeviceNamespace ns;
    if (!ns.enter()) GTEST_SKIP() << ns.error();
    HttpStandIn server(DeviceNamespace::kAddress, 0);
    ASSERT_TRUE(server.ok()) << server.error();
    HttpStandInReply silent;
    silent.mode = HttpStandInReply::Mode::kSilent;
    server.setReply(silent);
    StartedManager harness;
    const std::vector<uint8_t> device = senderAddressOf(DeviceNamespace::kAddress);
    harness.onQueue([&] {
        // Offers more devices and channels than the manager keeps, each under a different id so
        // that none counts as a repeat. The checks after this expect the counts to stand exactly
        // at the limits. Running both loops as one task on the queue fills everything before other
        // queued work gets a turn.
        for (int i = 0; i < 1000; ++i) {
            const std::string text = notify("dev" + std::to_string(i), "1", server.url("/x"));
            harness.manager->processSsdpDatagram(reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                                                 device.data(), device.size());
        }
        for (int i = 0; i < 10000; ++i) {
            const std::vector<uint8_t> datagram = cistechDatagram("CH" + std::to_string(i) + "-239.5.5.5-5000\"");
            const std::vector<uint8_t> sender = senderAddressOf("127.0.0.1");
            harness.manager->processCistechDatagram(datagram.data(), datagram.size(), sender.data(), sender.size());
        }
    });
    EXPECT_EQ(harness.manager->serviceCount(), DiscoveryManager::kMaxServices);
    EXPECT_EQ(harness.manager->assetCount(), DiscoveryManager::kMaxAssets);
    EXPECT_EQ(harness.manager->peakRequestsInFlight(), DiscoveryManager::kMaxRequestsInFlight);

    harness.listener.clear();
    // Real time is measured here, not the harness's clock, because aborting open connections takes
    // real time.
    const auto before = std::chrono::steady_clock::now();
    harness.onQueue([&] { harness.manager->stop(); });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    // Well inside the fetches' own 5 s time-out.
    EXPECT_LT(took.count(), 4000);
    EXPECT_EQ(harness.manager->requestsInFlight(), 0u);
    // Stopping announces the loss of each asset it held, while the aborted fetches forward
    // nothing.
    EXPECT_EQ(harness.listener.count("assetUndiscovered"), DiscoveryManager::kMaxAssets);
    EXPECT_EQ(harness.listener.count("forward"), 0u);
    EXPECT_EQ(harness.manager->assetCount(), 0u);
}

TEST(DiscoveryCistech, AnnouncementsBecomeAssets) {
    ManagerHarness harness;
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.cistech.ageTimeoutMs = 30000;
    // The manager is configured but not started: datagrams are handed to it directly on the test's
    // thread.
    harness.manager->configure(configuration);
    const std::vector<uint8_t> sender = senderAddressOf("127.0.0.1");
    auto feed = [&](const std::string &fields, const std::vector<uint8_t> &from) {
        const std::vector<uint8_t> datagram = cistechDatagram(fields);
        harness.manager->processCistechDatagram(datagram.data(), datagram.size(), from.data(), from.size());
    };
    feed("CH1-239.5.5.5-5000\"", sender);
    // The digest covers name, address and port joined by bars, then an @ and the sender's address,
    // so the sender is part of an asset's identity.
    const std::string id = md5Of("CH1|239.5.5.5|5000@127.0.0.1");
    const std::vector<std::string> events = harness.listener.events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].rfind("assetDiscovered " + id + " ", 0), 0u);
    ConfigurationObjects::Group group;
    // An event is its name, the asset id and the group's JSON, so the record starts at the first
    // brace.
    ASSERT_TRUE(group.deserialize(events[0].substr(events[0].find('{')).c_str()));
    EXPECT_EQ(group.id, id);
    EXPECT_EQ(group.name, "CH1");
    EXPECT_EQ(group.type, ConfigurationObjects::Group::gtAudio);
    EXPECT_EQ(group.source, "com.zuvantek.tavrix.vennoril.cistech");
    EXPECT_EQ(group.rx.address, "239.5.5.5");
    EXPECT_EQ(group.rx.port, 5000);
    EXPECT_EQ(group.tx.address, "239.5.5.5");
    EXPECT_EQ(group.tx.port, 5000);
    // The presence port is the one after the audio port: 5000 + 1.
    EXPECT_EQ(group.rtcpPresenceRx.port, 5001);
    EXPECT_EQ(group.txAudio.encoder, ConfigurationObjects::TxAudio::ctG711ulaw);
    EXPECT_EQ(group.txAudio.framingMs, 20);

    // A repeat is rediscovered with the first JSON and moves the expiry.
    harness.clock.advanceMs(20000);
    // The closing character differs from the first datagram but the fields do not, so it is the
    // same asset. Heard at 20000 ms with a timeout of 30000, it now expires at 50000: it survives
    // the check at 40000, past its first expiry at 30000, and is gone at exactly 50000.
    feed("CH1-239.5.5.5-5000-", sender);
    ASSERT_EQ(harness.listener.events().size(), 2u);
    EXPECT_EQ(harness.listener.events()[1], "assetRediscovered" + events[0].substr(strlen("assetDiscovered")));
    harness.clock.advanceMs(20000);
    harness.manager->performHouseKeeping();
    EXPECT_EQ(harness.manager->assetCount(), 1u);
    harness.clock.advanceMs(10000);
    harness.manager->performHouseKeeping();
    EXPECT_EQ(harness.manager->assetCount(), 0u);
    EXPECT_EQ(harness.listener.count("assetUndiscovered " + id), 1u);

    struct Case {
        const char *fields;
        int32_t port;
        int32_t presencePort;
    };
    // Port 65535 has no port after it, so presence gets 0 instead of an overflow. A port that is
    // no number reads as 0 and gives no presence port either. The last row uses quotes in place of
    // dashes as separators.
    const Case cases[] = {{"A-239.5.5.5-65535", 65535, 0}, {"B-239.5.5.5-abc", 0, 0}, {"C\"239.5.5.5\"7000\"", 7000, 7001}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        harness.listener.clear();
        feed(c.fields, sender);
        ASSERT_EQ(harness.listener.events().size(), 1u);
        ConfigurationObjects::Group read;
        ASSERT_TRUE(read.deserialize(harness.listener.events()[0].substr(harness.listener.events()[0].find('{')).c_str()));
        EXPECT_EQ(read.rx.port, c.port);
        EXPECT_EQ(read.rtcpPresenceRx.port, c.presencePort);
    }
    // Another gateway announcing the same channel is another asset.
    harness.listener.clear();
    feed("A-239.5.5.5-65535", senderAddressOf("127.0.0.2"));
    EXPECT_EQ(harness.listener.count("assetDiscovered"), 1u);
    // A long name is cut to 63 characters.
    harness.listener.clear();
    feed(std::string(100, 'N') + "-239.5.5.5-5000", sender);
    // The id is made from the cut name, so names that agree in their first 63 characters, on the
    // same address, port and sender, share one asset.
    EXPECT_EQ(harness.listener.count("assetDiscovered " + md5Of(std::string(63, 'N') + "|239.5.5.5|5000@127.0.0.1")), 1u);

    // Refused: 33 bytes, no signature, no sender.
    LogCapture log;
    harness.listener.clear();
    std::vector<uint8_t> datagram = cistechDatagram("X-1.1.1.1-1");
    harness.manager->processCistechDatagram(datagram.data(), 33, sender.data(), sender.size());
    // Changing one byte of the signature is enough to refuse a datagram of proper length.
    datagram[20] = 'Q';
    harness.manager->processCistechDatagram(datagram.data(), datagram.size(), sender.data(), sender.size());
    // Built anew to undo the altered byte, so that the missing sender is the only reason left for
    // refusing it.
    datagram = cistechDatagram("X-1.1.1.1-1");
    harness.manager->processCistechDatagram(datagram.data(), datagram.size(), nullptr, 0);
    EXPECT_TRUE(harness.listener.events().empty());
    char expected[96];
    snprintf(expected, sizeof(expected), "{%p} no source ip address information", static_cast<void *>(harness.manager));
    EXPECT_TRUE(log.has(kLogError, "DiscoveryManager", expected));
}

TEST(DiscoveryVennorilDocument, ParserCases) {
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    EXPECT_TRUE(parseVennorilConfiguration(assets, kVennorilDocument));
    ASSERT_EQ(assets.size(), 2u);  // the ill-typed element is skipped
    EXPECT_EQ(assets[0].owner, "dev1");
    EXPECT_EQ(assets[0].group.id, "TG1");
    EXPECT_EQ(assets[0].group.name, "one");

    LogCapture log;
    // The vector still holds the two assets from before; a failed parse must also empty it, so a
    // caller cannot mistake old results for new ones.
    EXPECT_FALSE(parseVennorilConfiguration(assets, R"({"thingInfo":{"id":"d"},"talkGroups":[]})"));
    EXPECT_TRUE(assets.empty());
    EXPECT_TRUE(log.has(kLogError, "VennorilParser", "no talk group elements found"));
    EXPECT_FALSE(parseVennorilConfiguration(assets, ""));
    EXPECT_FALSE(parseVennorilConfiguration(assets, "{nope"));
    // Without a device id there is no owner to tie the groups to: the parse succeeds but yields
    // nothing. An object in place of the talk group array ends the same way, unlike the empty
    // array above, which fails.
    EXPECT_TRUE(parseVennorilConfiguration(assets, R"({"talkGroups":[{"id":"A","type":1}]})"));
    EXPECT_TRUE(assets.empty());
    EXPECT_TRUE(parseVennorilConfiguration(assets, R"({"thingInfo":{"id":"d"},"talkGroups":{"a":{},"b":{}}})"));
    EXPECT_TRUE(assets.empty());

    // A group id another device already brought is replaced, still tied to
    // the first device.
    ManagerHarness harness;
    harness.manager->processVennorilQueryResult(R"({"thingInfo":{"id":"d1"},"talkGroups":[{"id":"T","type":1}]})");
    harness.manager->processVennorilQueryResult(R"({"thingInfo":{"id":"d2"},"talkGroups":[{"id":"T","type":1}]})");
    EXPECT_EQ(harness.listener.count("assetRediscovered T "), 1u);
    // The device is named in the other case and its asset is still found, although the service
    // table tells such ids apart. Only one asset T exists, and it is still tied to d1 after d2
    // brought it too.
    harness.manager->removeAssetsOfService("D1");
    EXPECT_EQ(harness.listener.count("assetUndiscovered T "), 1u);
    harness.manager->processVennorilQueryResult("[]");
    EXPECT_TRUE(log.has(kLogError, "DiscoveryManager", "failed to parse vennoril configuration"));

    // Each fetch a stranger's notice starts may bring such a document: a
    // burst writes each line once.
    for (int i = 0; i < 5; ++i) {
        parseVennorilConfiguration(assets, R"({"thingInfo":{"id":"d"},"talkGroups":[]})");
        harness.manager->processVennorilQueryResult("[]");
    }
    size_t noTalkGroups = 0, unparsed = 0;
    for (const auto &line : log.lines()) {
        noTalkGroups += line.text == "no talk group elements found";
        unparsed += line.text == "failed to parse vennoril configuration";
    }
    EXPECT_EQ(noTalkGroups, 1u);
    EXPECT_EQ(unparsed, 1u);
}

TEST(DiscoveryVennorilDocument, ADeviceNeverTurnsOnPacketCapture) {
    const char document[] = R"({"thingInfo":{"id":"dev\u001b9"},"talkGroups":[
        {"id":"C1","type":1,"rxCapture":{"enabled":true,"maxMb":100000,"filePrefix":"big"},"txCapture":{"enabled":true}},
        {"id":"C2","type":1,"maxRxSecs":30,"txCapture":{"enabled":true,"maxMb":5}},
        {"id":"C3","type":1,"name":"plain"}]})";
    ManagerHarness harness;
    LogCapture log;
    harness.manager->processVennorilQueryResult(document);
    const std::vector<std::string> events = harness.listener.events();
    ASSERT_EQ(events.size(), 3u);
    for (const std::string &event : events) {
        SCOPED_TRACE(event);
        ConfigurationObjects::Group group;
        ASSERT_TRUE(group.deserialize(event.substr(event.find('{')).c_str()));
        EXPECT_FALSE(group.rxCapture.enabled);
        EXPECT_FALSE(group.txCapture.enabled);
        // The rest of the record stays as the device wrote it.
        if (group.id == "C2") {
            EXPECT_EQ(group.maxRxSecs, 30);
        }
        if (group.id == "C3") {
            EXPECT_EQ(group.name, "plain");
        }
    }
    size_t warnings = 0;
    for (const auto &line : log.lines()) warnings += line.level == kLogWarning ? 1 : 0;
    // One warning covers the whole document. The id's control character is written as \x1b, so a
    // device cannot put raw control bytes into the log.
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(log.has(kLogWarning, "VennorilParser",
                        "device dev\\x1b9 asked for packet capture on 2 talk group(s) - capture dropped"));
}

TEST(DiscoveryTrelliswareDocument, TranslatorCases) {
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    // The radio document is wrapped in an array here and passed as a bare object further down;
    // both forms are accepted.
    ASSERT_TRUE(TrelliswareConfiguration::buildAssets(assets, std::string("[") + kRadioDocument + "]", kGatewayDocument));
    ASSERT_EQ(assets.size(), 1u);
    // The id is the digest of channel name, comsec key and the two multicast addresses, joined by
    // bars. The asset's owner is the same id.
    const std::string id = md5Of("C1|K1|239.2.2.2|239.2.2.2");
    EXPECT_EQ(assets[0].owner, id);
    const auto &group = assets[0].group;
    EXPECT_EQ(group.id, id);
    EXPECT_EQ(group.name, "C1");
    EXPECT_EQ(group.source, "com.zuvantek.tavrix.vennoril.trellisware");
    EXPECT_EQ(group.rx.address, "239.2.2.2");
    EXPECT_EQ(group.tx.port, 6000);
    EXPECT_EQ(group.txAudio.encoder, 12);
    EXPECT_EQ(group.txAudio.framingMs, 20);

    struct Case {
        const char *radio;
        const char *gateway;
        bool result;
        size_t assets;
        std::vector<const char *> errors;
    };
    const std::string gateway6001 =
        R"([{"ingress":{"enable":true,"address":"239.2.2.2","port":6000},"egress":{"enable":true,"address":"239.2.2.2","port":6001}}])";
    const std::string threeChannels =
        R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"A","comsec_key":"1"},{"name":"B","comsec_key":"2"},{"name":"C","comsec_key":"3"}]})";
    // Strips the outer brackets from the one-gateway document, adds a second entry and closes the
    // array again.
    const std::string twoGateways = std::string("[") + std::string(kGatewayDocument).substr(1, strlen(kGatewayDocument) - 2) +
                                    "," + R"({"ingress":{"enable":true,"address":"239.3.3.3","port":7000},"egress":{"enable":true,"address":"239.3.3.3","port":7000}}])";
    // The codec text must match exactly, as one trailing space fails the parse. A port mismatch,
    // 6000 against 6001, only drops that channel, so the result is true with no assets. Three
    // channels with two gateways give two assets and an error for the one left over. Channels that
    // are all ill-typed fail like a parse error, while an empty channel list has its own message.
    const Case cases[] = {
        {R"({"voice_codec":"GSM-AMR 5.9 ","voice_channels":[]})", kGatewayDocument, false, 0,
         {"internalParse Unsupported voice codec", "internalParse some kind of exception"}},
        {kRadioDocument, gateway6001.c_str(), true, 0, {"internalParse ingress and egress ports do not match"}},
        {threeChannels.c_str(), twoGateways.c_str(), true, 2,
         {"internalParse top-level checks for ingress and egress failed"}},
        {R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":1},"x"]})", kGatewayDocument, false, 0,
         {"internalParse No channels found", "internalParse some kind of exception"}},
        {R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[]})", kGatewayDocument, false, 0,
         {"internalParse No channels or voice gateway elements found"}},
        {"[]", kGatewayDocument, false, 0, {"internalParse some kind of exception"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.radio);
        LogCapture log;
        // The vector is reused from case to case, so the size check also shows that earlier assets
        // were cleared: the 2 of the third case must be gone in the fourth.
        EXPECT_EQ(TrelliswareConfiguration::buildAssets(assets, c.radio, c.gateway), c.result);
        EXPECT_EQ(assets.size(), c.assets);
        for (const char *error : c.errors) EXPECT_TRUE(log.has(kLogError, "TrelliswareParser", error)) << error;
    }

    ManagerHarness harness;
    LogCapture log;
    harness.manager->processTrelliswareQueryResult(R"({"voice_codec":"GSM-AMR 5.9 "})", kGatewayDocument);
    EXPECT_TRUE(log.has(kLogError, "DiscoveryManager", "failed to parse trellisware configuration"));
    harness.manager->processTrelliswareQueryResult(kRadioDocument, kGatewayDocument);
    // The same pair of documents gives the same digest, so the second call is a rediscovery and
    // not a second asset.
    harness.manager->processTrelliswareQueryResult(kRadioDocument, kGatewayDocument);
    EXPECT_EQ(harness.listener.count("assetDiscovered " + id), 1u);
    EXPECT_EQ(harness.listener.count("assetRediscovered " + id), 1u);
    // Trellisware assets never age.
    harness.clock.advanceMs(1000000000);
    harness.manager->performHouseKeeping();
    EXPECT_EQ(harness.manager->assetCount(), 1u);
}

TEST(DiscoveryManagerLifecycle, ConfigureChecksAndStart) {
    struct Case {
        void (*change)(ConfigurationObjects::DiscoveryConfiguration &);
        const char *message;
    };
    // Each case turns on one source without something it needs. The second sets a certificate so
    // that the check gets as far as the key, which shows that the certificate is checked first.
    const Case cases[] = {
        {[](ConfigurationObjects::DiscoveryConfiguration &c) { c.vennoril.enabled = true; },
         "no X.509 certificate provided for vennoril"},
        {[](ConfigurationObjects::DiscoveryConfiguration &c) {
             c.vennoril.enabled = true;
             c.vennoril.security.certificate = "x";
         },
         "no X.509 private key provided for vennoril"},
        {[](ConfigurationObjects::DiscoveryConfiguration &c) { c.ssdp.enabled = true; },
         "no interfaceName provided for ssdp"},
        {[](ConfigurationObjects::DiscoveryConfiguration &c) { c.sap.enabled = true; },
         "no interfaceName provided for sap"},
        {[](ConfigurationObjects::DiscoveryConfiguration &c) { c.cistech.enabled = true; },
         "no interfaceName provided for cistech"},
        {[](ConfigurationObjects::DiscoveryConfiguration &c) { c.trellisware.enabled = true; },
         "no X.509 certificate provided for trellisware"},
    };
    ManagerHarness harness;
    for (const Case &c : cases) {
        LogCapture log;
        // A new configuration for each case, so that only one source is enabled and the message
        // can come from that one alone.
        ConfigurationObjects::DiscoveryConfiguration configuration;
        c.change(configuration);
        EXPECT_FALSE(harness.manager->configure(configuration));
        EXPECT_TRUE(log.has(kLogError, "DiscoveryManager", c.message)) << c.message;
    }

    // Trellisware asks the platform to browse, once per start and stop.
    std::vector<std::string> browse;
    harness.manager->setServiceBrowseHooks([&](const char *type) { browse.push_back(std::string("begin ") + type); },
                                           [&](const char *type) { browse.push_back(std::string("end ") + type); });
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.trellisware.enabled = true;
    // For this source a certificate without a key is enough to be configured, unlike the vennoril
    // cases above. Its text is not examined at this point.
    configuration.trellisware.security.certificate = "x";
    ASSERT_TRUE(harness.manager->configure(configuration));
    EXPECT_TRUE(harness.manager->start());
    // Starting a running manager succeeds and does nothing more: the list below holds a single
    // begin, followed by a single end.
    EXPECT_TRUE(harness.manager->start());
    EXPECT_TRUE(harness.manager->stop());
    EXPECT_EQ(browse, (std::vector<std::string>{"begin _cheetahs._tcp", "end _cheetahs._tcp"}));

    // A datagram of an unknown context is logged and its buffer released.
    LogCapture log;
    const uint8_t bytes[] = {1, 2, 3};
    // The number 4 stands for no receiver the manager knows, yet it still gets a buffer; the
    // unknown context is noticed only when the packet is delivered.
    ReferencedBuffer *buffer = harness.manager->onPacketReceiverAllocateReferencedBuffer(4, bytes, sizeof(bytes));
    ASSERT_NE(buffer, nullptr);
    harness.manager->onPacketReceived(4, buffer);
    char expected[128];
    snprintf(expected, sizeof(expected), "{%p} packet receiver received a packet for an unknown context",
             static_cast<void *>(harness.manager));
    // The line may be written after onPacketReceived returns, so the test waits for it.
    EXPECT_TRUE(waitUntil([&] { return log.has(kLogError, "DiscoveryManager", expected); }));
}
