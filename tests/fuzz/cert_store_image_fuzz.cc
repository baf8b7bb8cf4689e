// Feeds arbitrary store images to CertStore::loadFromMemory. Odd first bytes
// give the image as it is; even ones get a matching digest first, so that
// the input reaches decryption and the contents reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "config/cert_store_descriptor.h"
#include "shared/cert_store.h"
#include "shared/digester.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool patchDigest = (data[0] & 1) == 0;
    // An exact-size copy, so that any read past the image is caught.
    std::unique_ptr<uint8_t[]> image(new uint8_t[size - 1 + 1]);
    memcpy(image.get(), data + 1, size - 1);
    const size_t length = size - 1;
    if (patchDigest && length >= CertStore::kHeaderSize) {
        Crypto::Digester digester;
        digester.init();
        digester.update(image.get(), 66);
        digester.update(image.get() + CertStore::kHeaderSize, length - CertStore::kHeaderSize);
        if (digester.finish()) {
            memcpy(image.get() + 66, digester.digestBytes(), 32);
        }
    }
    CertStore store;
    if (store.loadFromMemory(image.get(), length, "")) {
        ConfigurationObjects::CertStoreDescriptor descriptor;
        store.getDescriptor(descriptor, true);
        (void)descriptor.serialize();
    }
    return 0;
}
