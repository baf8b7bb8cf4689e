// The C interface's security calls over arbitrary texts: signatures with
// certificate and key texts (PEM, "@file://" and "@certstore://" references
// into a store holding a real element), the FIPS settings, password
// decryption, store elements and their tags, and RIFF files read with the
// real verifier. The first byte chooses the call; the rest is split at zero
// bytes into the call's texts. Paths stay inside the target's own folder
// (confined_paths.h). The library and its store stay across inputs (setting
// them up costs far more than an input), so an element an input stored may
// still be there for the next.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "confined_paths.h"
#include "input_fields.h"
#include "support/test_certificates.h"
#include "tavrix.h"

namespace {

struct Scratch {
    Scratch() {
        char pattern[] = "/tmp/tavrix-capi-security-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        writeTextFile(folder + "/cert.pem", identity.certificatePem());
        writeTextFile(folder + "/key.pem", identity.privateKeyPem());
        if (tavrixCreateCertStore((folder + "/store").c_str(), "") != 0) std::abort();
        if (tavrixSetCertStoreCertificatePem("fz", identity.certificatePem().c_str(),
                                             identity.privateKeyPem().c_str(), "t1,t2") != 0) {
            std::abort();
        }
    }
    std::string folder;
    TestCertificate identity = TestCertificate::selfSigned();
};

Scratch &scratch() {
    static Scratch made;
    return made;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Only fatal lines: the refusals of every input would flood the output.
    tavrixSetLogLevel(0);
    scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Scratch &s = scratch();
    if (size == 0) return 0;
    const uint8_t *rest = data + 1;
    const size_t restSize = size - 1;
    const auto confined = [&s](const std::string &text) { return fuzz_paths::confinedText(text, s.folder); };
    switch (data[0] % 6) {
    case 0: {
        const auto f = fuzz_input::fields(rest, restSize, 2);
        (void)tavrixGenerateSignature(reinterpret_cast<const uint8_t *>(f[0].data()), f[0].size(),
                                      confined(f[1]).c_str());
        break;
    }
    case 1: {
        // One provider load is attempted per process, from the folder.
        (void)tavrixSetFipsCrypto(confined(std::string(reinterpret_cast<const char *>(rest), restSize)).c_str());
        break;
    }
    case 2: {
        const auto f = fuzz_input::fields(rest, restSize, 2);
        std::vector<uint8_t> clear(f[1].size() + 1);
        const int64_t n = tavrixDecrypt(reinterpret_cast<const uint8_t *>(f[1].data()), f[1].size(), clear.data(),
                                        f[0].c_str());
        if (n > static_cast<int64_t>(f[1].size())) std::abort();
        break;
    }
    case 3: {
        const auto f = fuzz_input::fields(rest, restSize, 4);
        if (f[0] == "fz") break;
        (void)tavrixSetCertStoreCertificatePem(f[0].c_str(), confined(f[1]).c_str(), confined(f[2]).c_str(),
                                               f[3].c_str());
        (void)tavrixDeleteCertStoreCertificate(f[0].c_str());
        break;
    }
    case 4: {
        const auto f = fuzz_input::fields(rest, restSize, 2);
        (void)tavrixSetCertStoreCertificateTags(f[0] == "fz" ? "fz" : f[0].c_str(), f[1].c_str());
        (void)tavrixSetCertStoreCertificateTags("fz", "t1,t2");
        break;
    }
    default: {
        const std::string path = s.folder + "/input.wav";
        writeBinaryFile(path, std::vector<uint8_t>(rest, rest + restSize));
        (void)tavrixVerifyRiff(path.c_str());
        if (tavrixGetRiffDescriptor(path.c_str()) == nullptr) std::abort();
        break;
    }
    }
    return 0;
}
