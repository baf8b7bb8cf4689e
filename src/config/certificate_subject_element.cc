/*
 * Pairs an attribute's name with its value; either may be absent and then reads as empty.
 */
#include "config/certificate_subject_element.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(CertificateSubjectElement) {
    return {
        field("name", &CertificateSubjectElement::name),
        field("value", &CertificateSubjectElement::value),
    };
}

} // namespace ConfigurationObjects
