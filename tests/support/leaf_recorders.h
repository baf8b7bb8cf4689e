/*
 * The link and stream recorders turn callbacks into entries appended to vectors under a mutex, and
 * tests read them back through methods that return copies or sizes, or by polling with waitUntil.
 * The waiting methods look at the whole history each time, so something recorded before the wait
 * began counts too. The certificate set is built on first use, and relayEntry puts its CA and
 * group identity into an entry that relayCluster can then wrap. The log helpers at the end search
 * a LogCapture in the same polling way.
 */
#pragma once

// Recorders for relay-link tests: the link's connection events and one
// stream's events, each kept with a mutex and waited for with waitUntil;
// and the certificates and cluster entries the link tests share.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/zuvanpoint_cluster.h"
#include "relay/i_leaf_notifications.h"
#include "relay/i_stream_notifications.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

// Each callback passes its JSON to add(), which stores one event under a fixed short name. The
// Leaf pointer and the context pointer are ignored, so events of several links sharing one
// recorder cannot be told apart.
class LeafEventRecorder : public ILeafNotifications {
public:
    struct Event {
        std::string name;
        // Null when the JSON did not parse, was not an object or had no such member.
        nlohmann::json detail;  // the "zuvanpointConnectionDetail" object
    };

    void onLeafConnecting(Leaf *, void *, const char *json) override { add("connecting", json); }
    void onLeafPausingConnectionAttempt(Leaf *, void *, const char *json) override { add("pausing", json); }
    void onLeafConnected(Leaf *, void *, const char *json) override { add("connected", json); }
    void onLeafDisconnected(Leaf *, void *, const char *json) override { add("disconnected", json); }
    void onLeafRoundtripReport(Leaf *, void *, const char *json) override { add("roundtrip", json); }

    // Returns a copy, so callers can loop over it and run their checks without holding the mutex
    // while callbacks go on adding events.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Event> named(const std::string &name) {
        std::vector<Event> matching;
        // The loop runs over a temporary copy, so moving events out of it leaves the recorded ones
        // untouched. The lock is taken inside events(); taking it here as well would deadlock,
        // since std::mutex is not recursive.
        for (Event &event : events()) {
            if (event.name == name) matching.push_back(std::move(event));
        }
        return matching;
    }
    size_t count(const std::string &name) { return named(name).size(); }
    // Waits for the first event of that name (after `from` such events)
    // whose detail satisfies the check.
    bool waitFor(const std::string &name, const std::function<bool(const nlohmann::json &)> &check = nullptr,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // Each poll takes a fresh copy and starts again from the oldest event. To wait for a new
        // event of a name already seen, call clear() before triggering it, or use a check that
        // only the new one passes.
        return waitUntil(
            [&] {
                for (const Event &event : named(name)) {
                    // Without a check, the first event of that name is enough.
                    if (!check || check(event.detail)) return true;
                }
                return false;
            },
            limit);
    }
    bool waitForReason(const std::string &name, int reason,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // A detail object with no "reason" reads as -100, so it does not match a wait for a real
        // code such as 0.
        return waitFor(
            name, [reason](const nlohmann::json &d) { return d.value("reason", -100) == reason; }, limit);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    void add(const char *name, const char *json) {
        // With exceptions turned off, malformed text gives a discarded value instead of a throw
        // into the link's callback. That value is not an object, so the event is still recorded,
        // with a null detail, and count() includes it.
        nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
        nlohmann::json detail =
            document.is_object() && document.contains("zuvanpointConnectionDetail")
                ? document["zuvanpointConnectionDetail"]
                : nlohmann::json();
        // Locked only after parsing, so readers are not held up by it.
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(Event{name, detail});
    }

    std::mutex mutex_;
    std::vector<Event> events_;
};

// The mutex and the vectors are public. Code that reads a vector directly must hold mutex_ while
// callbacks can still arrive; the methods below take it themselves and must not be called with it
// held.
class StreamRecorder : public IStreamNotifications {
public:
    void onStreamConnected(Leaf *, uint16_t token) override {
        std::lock_guard<std::mutex> lock(mutex_);
        connected.push_back(token);
    }
    void onStreamDisconnected(Leaf *, uint16_t token, int32_t reason) override {
        std::lock_guard<std::mutex> lock(mutex_);
        disconnected.emplace_back(token, reason);
    }
    void onStreamData(Leaf *, uint16_t token, const uint8_t *bytes, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copies the bytes, so the record does not depend on the caller's buffer after the
        // callback returns.
        data.emplace_back(token, std::vector<uint8_t>(bytes, bytes + length));
    }
    size_t connectedCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connected.size();
    }
    std::vector<int32_t> reasons() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int32_t> out;
        for (const auto &entry : disconnected) out.push_back(entry.second);
        return out;
    }
    // Works on the copy from reasons(), which does the locking.
    bool hasReason(int32_t reason) {
        for (int32_t r : reasons()) {
            if (r == reason) return true;
        }
        return false;
    }
    size_t dataCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data.size();
    }
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data;
    }

    std::mutex mutex_;
    std::vector<uint16_t> connected;
    std::vector<std::pair<uint16_t, int32_t>> disconnected;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> data;
};

// A test CA, a server identity for 127.0.0.1 and "relay.test" and a group
// (client) identity, made once per process.
struct RelayTestCertificates {
    // Members are initialised in the order they are declared, so the CA must stay first: the two
    // below are signed with it.
    TestCertificate ca = TestCertificate::selfSigned(caOptions("tavrix relay test CA"));
    TestCertificate server = TestCertificate::signedBy(ca, leafOptions("relay server", {"relay.test"}, {"127.0.0.1"}));
    TestCertificate group = TestCertificate::signedBy(ca, leafOptions("tavrix group", {}, {}));

    static const RelayTestCertificates &get() {
        // A function-local static is initialised once even when several threads arrive together,
        // and the returned reference stays valid until the process exits.
        static const RelayTestCertificates certificates;
        return certificates;
    }
    static CertificateOptions caOptions(const std::string &name) {
        CertificateOptions options;
        options.subject = {{"CN", name}};
        options.isCa = true;
        return options;
    }
    static CertificateOptions leafOptions(const std::string &name, std::vector<std::string> dns,
                                          std::vector<std::string> ips) {
        CertificateOptions options;
        options.subject = {{"CN", name}};
        options.serial = 2;
        options.dnsNames = std::move(dns);
        options.ipAddresses = std::move(ips);
        return options;
    }
};

// One entry for a server on 127.0.0.1, trusting the test CA, presenting the
// group identity.
inline ConfigurationObjects::Zuvanpoint relayEntry(uint16_t port, int32_t connectionTimeoutSecs = 2,
                                                   int32_t transactionTimeoutMs = 5000) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    ConfigurationObjects::Zuvanpoint entry;
    // The address is one the server certificate lists, so a check of the peer's address against
    // the certificate can match.
    entry.host.address = "127.0.0.1";
    entry.host.port = port;
    entry.certificate = certificates.group.certificatePem();
    entry.certificateKey = certificates.group.privateKeyPem();
    // The test CA is the entry's whole list.
    entry.caCertificates = {certificates.ca.certificatePem()};
    entry.connectionTimeoutSecs = connectionTimeoutSecs;
    entry.transactionTimeoutMs = transactionTimeoutMs;
    return entry;
}

inline ConfigurationObjects::ZuvanpointCluster relayCluster(std::vector<ConfigurationObjects::Zuvanpoint> entries,
                                                            int32_t rolloverSecs = 10) {
    ConfigurationObjects::ZuvanpointCluster cluster;
    // Keeps the entries in the order given.
    cluster.zuvanpoints = std::move(entries);
    cluster.rolloverSecs = rolloverSecs;
    return cluster;
}

// The first captured line holding the text, or "".
inline std::string logLineContaining(LogCapture &capture, const std::string &text) {
    // Matches a case-sensitive substring, in the order lines() returns them.
    for (const RecordingLogger::Line &line : capture.lines()) {
        if (line.text.find(text) != std::string::npos) return line.text;
    }
    return std::string();
}
inline bool logHas(LogCapture &capture, const std::string &text) {
    // An empty result stands for no match, so a matching line that is itself empty also counts as
    // absent.
    return !logLineContaining(capture, text).empty();
}
inline bool waitForLog(LogCapture &capture, const std::string &text,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Every poll searches all captured lines, so a line logged before the call ends the wait at
    // once.
    return waitUntil([&] { return logHas(capture, text); }, limit);
}
