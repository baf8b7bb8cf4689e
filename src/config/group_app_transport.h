#pragma once

#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// An application-provided transport used by a group instead of a socket (the
// group's "appTransport").
class GroupAppTransport : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string id;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(GroupAppTransport)

} // namespace ConfigurationObjects
