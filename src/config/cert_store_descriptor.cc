/*
 * Describes an open store as JSON, its certificates nested through their own table. Only the text
 * writer is defined by hand; the table macro still supplies the JSON read functions.
 */
#include "config/cert_store_descriptor.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(CertStoreDescriptor) {
    return {
        field("id", &CertStoreDescriptor::id),
        field("fileName", &CertStoreDescriptor::fileName),
        field("version", &CertStoreDescriptor::version),
        field("flags", &CertStoreDescriptor::flags),
        field("certificates", &CertStoreDescriptor::certificates),
        field("kvp", &CertStoreDescriptor::kvp),
    };
}

std::string CertStoreDescriptor::serialize(int indent) const { return serializeRecord(*this, indent); }

} // namespace ConfigurationObjects
