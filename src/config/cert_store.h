#pragma once

#include <string>
#include <vector>

#include "config/cert_store_certificate.h"
#include "config/configuration_object_base.h"
#include "config/kv_pair.h"

namespace ConfigurationObjects {

// The contents of a certificate store file (the encrypted JSON payload).
class CertStore : public ConfigurationObjectBase {
public:
    // A GUID text given at the first save.
    std::string id;
    std::vector<CertStoreCertificate> certificates;
    std::vector<KvPair> kvp;

    void clear();
    // Compact JSON; "{}" when a text is not valid UTF-8.
    std::string serialize(int indent = -1) const;
    // False only for text that is not JSON. A "certificates" or "kvp" list
    // with one bad element is read as empty.
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(CertStore)

} // namespace ConfigurationObjects
