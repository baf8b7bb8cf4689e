// Feeds arbitrary text to the PEM list reader and describes what it finds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/certificate_descriptor.h"
#include "shared/crypto_certificates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    // "@..." texts name files; the reader's file path is not under test.
    if (!text.empty() && text[0] == '@') {
        text[0] = ' ';
    }
    Crypto::CertificateListPtr list = Crypto::loadCertificatesFromPem(text.c_str());
    if (list != nullptr) {
        for (X509 *certificate : *list) {
            ConfigurationObjects::CertificateDescriptor descriptor;
            Crypto::getCertificateDescriptor(certificate, descriptor);
            (void)descriptor.serialize();
            (void)Crypto::describeCertificate(certificate);
            (void)Crypto::checkCertificateTimeValidity(certificate);
        }
    }
    return 0;
}
