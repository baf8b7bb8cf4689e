// Feeds arbitrary blobs to the PKCS#12 reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/byte_array.h"
#include "shared/crypto_certificates.h"
#include "shared/crypto_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const ByteArray blob(data, size);
    X509 *certificate = nullptr;
    EVP_PKEY *privateKey = nullptr;
    std::string error;
    // The PEM writers run only on a pair the reader accepted under this fixed password; their text
    // is dropped, since only the calls matter.
    if (Crypto::loadPkcs12(blob, "pw", &certificate, &privateKey, error)) {
        (void)Crypto::certificateToPem(certificate);
        (void)Crypto::privateKeyToPem(privateKey);
        // Both objects belong to the caller after a successful load.
        Crypto::freeX509(certificate);
        Crypto::freeKey(privateKey);
    }
    return 0;
}
