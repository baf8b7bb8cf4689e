/*
 * Maps the store's id and its two lists to JSON; no key is required, so an empty object reads as
 * an empty store.
 */
#include "config/cert_store.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(CertStore) {
    return {
        field("id", &CertStore::id),
        field("certificates", &CertStore::certificates),
        field("kvp", &CertStore::kvp),
    };
}

std::string CertStore::serialize(int indent) const { return serializeRecord(*this, indent); }

bool CertStore::deserialize(const char *text) { return deserializeRecord(text, *this); }

} // namespace ConfigurationObjects
