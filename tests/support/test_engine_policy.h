#pragma once

// An engine policy and identity for tests: loopback as the default
// interface, a watchdog that never ends the process, an in-memory database
// and an identity certificate made while the test runs (no key material is
// ever committed).

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "test_certificates.h"

class TestEnginePolicy {
public:
    TestEnginePolicy();
    ~TestEnginePolicy();
    TestEnginePolicy(const TestEnginePolicy &) = delete;
    TestEnginePolicy &operator=(const TestEnginePolicy &) = delete;

    // Edit freely before text().
    nlohmann::json json;

    std::string text() const { return json.dump(); }
    // {"nodeId": a fresh GUID, "userId", "displayName"}.
    std::string identityText() const;
    const std::string &nodeId() const { return nodeId_; }
    const TestCertificate &certificate() const { return certificate_; }

    // An engine in `dataDirectory` without audio hardware whose housekeeping
    // timer never fires during a test: passes are run by hand.
    void useDirectoryWithManualHousekeeping(const std::string &dataDirectory);

    // Timelines on, their events unsigned, over the in-memory database.
    void useUnsignedTimelinesInMemory();

    // Drops the identity certificate and key from the policy.
    void removeCertificate();

    // How often the process-ending hook ran while a TestEnginePolicy lived.
    static int abortCount();

private:
    TestCertificate certificate_;
    std::string nodeId_;
    void (*previousAbortHook_)() = nullptr;
};
