// One use of a held signing identity whose texts are unchanged: what each
// signed event, identity proof and tavrixGenerateSignature request pays
// before it signs (heldSigningIdentityUse/<form>): form 0 PEM text (nothing
// looked at), 1 "@file://" references to a certificate and a key file read
// well and settled (one stat of each), 2 "@certstore://" entries (one
// look-up of each, in memory). Target: no read, no decode per use, and no
// more time or instructions per use than the build before.
//
// Links only the crypto layer (and what it builds on), so an older commit's
// holder is measured by the same source built the same way.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "shared/crypto_keys.h"
#include "shared/held_signing_identity.h"
#include "shared/signing_identity.h"
#include "support/test_certificates.h"

namespace {

// Every file the benchmark writes has settled by this clock.
int64_t anHourAhead() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<int64_t>(now.tv_sec) + 3600) * 1000000000 + now.tv_nsec;
}

void heldSigningIdentityUse(benchmark::State &state) {
    static const TestCertificate identity = TestCertificate::selfSigned();
    static const std::map<std::string, std::string> certificates{{"node", identity.certificatePem()}};
    static const std::map<std::string, std::string> keys{{"node", identity.privateKeyPem()}};
    const auto lookUp = [](const std::map<std::string, std::string> &entries) {
        return [&entries](const std::string &id, std::string &out) {
            const auto it = entries.find(id);
            if (it == entries.end()) return false;
            out = it->second;
            return true;
        };
    };
    Crypto::setPemLookups(lookUp(certificates), lookUp(keys));
    ScopedTempDir dir;
    const std::string certificatePath = dir.file("cert.pem");
    const std::string keyPath = dir.file("key.pem");
    if (!writeTextFile(certificatePath, identity.certificatePem()) || !writeTextFile(keyPath, identity.privateKeyPem())) {
        state.SkipWithError("cannot write the identity's files");
        return;
    }
    std::string certificate = identity.certificatePem();
    std::string key = identity.privateKeyPem();
    if (state.range(0) == 1) {
        certificate = "@file://" + certificatePath;
        key = "@file://" + keyPath;
    } else if (state.range(0) == 2) {
        certificate = "@certstore://node";
        key = "@certstore://node";
    }
    Crypto::HeldSigningIdentity held(certificate, key, anHourAhead);
    if (held.current() == nullptr) {
        state.SkipWithError("the identity gives nothing");
        return;
    }
    const uint64_t decodes = held.decodeCount();
    for (auto _ : state) {
        std::shared_ptr<const Crypto::SigningIdentity> current = held.current();
        benchmark::DoNotOptimize(current.get());
    }
    if (held.decodeCount() != decodes) state.SkipWithError("a use decoded the identity again");
    Crypto::setPemLookups(nullptr, nullptr);
}

BENCHMARK(heldSigningIdentityUse)->ArgName("form")->Arg(0)->Arg(1)->Arg(2);
// For instruction counts (callgrind, collecting in HeldSigningIdentity::
// current): one set-up each, so that the difference of the two counts over
// 18,000 is the cost of one use.
BENCHMARK(heldSigningIdentityUse)->Name("counted")->ArgName("form")->Arg(0)->Arg(1)->Arg(2)->Iterations(2000);
BENCHMARK(heldSigningIdentityUse)->Name("counted")->ArgName("form")->Arg(0)->Arg(1)->Arg(2)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
