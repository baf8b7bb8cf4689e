// Feeds arbitrary text to the readers of the identity, signature and
// certificate store records and writes back what was read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/cert_store.h"
#include "config/identity.h"
#include "config/secure_signature.h"

namespace {

// What was read must write, and what was written must read back to the same
// text.
template <class R> void readWriteReread(const char *text) {
    R record;
    if (!record.deserialize(text)) {
        return;
    }
    const std::string written = record.serialize();
    if (written == "{}") {
        return;
    }
    R again;
    if (!again.deserialize(written.c_str()) || again.serialize() != written) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    readWriteReread<ConfigurationObjects::Identity>(text.c_str());
    readWriteReread<ConfigurationObjects::SecureSignature>(text.c_str());
    readWriteReread<ConfigurationObjects::CertStore>(text.c_str());
    return 0;
}
