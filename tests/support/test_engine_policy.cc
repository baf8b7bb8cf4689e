/*
 * Assembles the JSON policy and identity a test engine starts from, and swaps the platform's abort
 * hook for one that counts while the object lives. The constructor fills in a base policy, and the
 * other modifiers edit that same JSON in place, so they must run before the text is taken.
 */
#include "test_engine_policy.h"

#include "foundation/utils_uuid.h"
#include "platform/platform.h"

namespace {

// Shared by all instances and not reset between them, so a test should compare counts before and
// after.
std::atomic<int> abortCalls{0};

void recordAbort() { abortCalls.fetch_add(1); }

} // namespace

TestEnginePolicy::TestEnginePolicy()
    : certificate_(TestCertificate::selfSigned()), nodeId_(Utils::generateUuid()) {
    // Saved for the destructor to put back; overlapping instances must therefore end in reverse
    // order of creation.
    previousAbortHook_ = platformSetAbortHook(&recordAbort);
    json = {
        {"networking", {{"defaultNic", "lo"}}},
        {"internals",
         {{"watchdog", {{"enabled", true}, {"abortOnHang", false}}}, {"housekeeperIntervalMs", 1000}}},
        {"database", {{"enabled", false}, {"type", 0}}},
        {"timelines", {{"enabled", false}}},
        {"discovery", nlohmann::json::object()},
        {"security",
         {{"certificate",
           {{"certificate", certificate_.certificatePem()}, {"key", certificate_.privateKeyPem()}}}}},
    };
}

TestEnginePolicy::~TestEnginePolicy() { platformSetAbortHook(previousAbortHook_); }

std::string TestEnginePolicy::identityText() const {
    nlohmann::json identity = {{"nodeId", nodeId_}, {"userId", "tester"}, {"displayName", "Test Node"}};
    return identity.dump();
}

void TestEnginePolicy::useDirectoryWithManualHousekeeping(const std::string &dataDirectory) {
    json["dataDirectory"] = dataDirectory;
    json["audio"] = {{"hardwareEnabled", false}};
    // 600000 ms is ten minutes, in place of the one second set by the constructor.
    json["internals"]["housekeeperIntervalMs"] = 600000;
}

void TestEnginePolicy::useUnsignedTimelinesInMemory() {
    // Replaces the whole object, so the constructor's "enabled": false goes too.
    json["database"] = {{"type", 0}};
    json["timelines"] = {{"enabled", true}, {"disableSigningAndVerification", true}};
}

// Erases the inner object holding both PEM texts; certificate() still returns the generated one.
void TestEnginePolicy::removeCertificate() { json["security"].erase("certificate"); }

int TestEnginePolicy::abortCount() { return abortCalls.load(); }
