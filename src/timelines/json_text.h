#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Compact text of a document (keys in byte order). Text that is not valid
// UTF-8 (aliases and attachments come from the network and from hosts) is
// written with replacement characters instead of failing.
inline std::string compactJson(const nlohmann::json &value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
