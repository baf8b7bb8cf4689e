#pragma once

#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// One element of a distinguished name: the attribute's short name ("CN",
// "O", or the dotted number of an unnamed attribute) and its UTF-8 value.
class CertificateSubjectElement : public ConfigurationObjectBase {
public:
    std::string name;
    std::string value;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(CertificateSubjectElement)

} // namespace ConfigurationObjects
