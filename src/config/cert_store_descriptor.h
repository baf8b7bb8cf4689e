#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/cert_store_certificate_element.h"
#include "config/configuration_object_base.h"
#include "config/kv_pair.h"

namespace ConfigurationObjects {

// The description of the open certificate store.
class CertStoreDescriptor : public ConfigurationObjectBase {
public:
    // The id of the store's contents.
    std::string id;
    std::string fileName;
    int32_t version = 0;
    int32_t flags = 0;
    std::vector<CertStoreCertificateElement> certificates;
    std::vector<KvPair> kvp;

    void clear();
    std::string serialize(int indent = -1) const;
};
TAVRIX_DECLARE_RECORD_JSON(CertStoreDescriptor)

} // namespace ConfigurationObjects
