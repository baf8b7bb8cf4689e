#pragma once

#include <cstdint>
#include <string>

// The extra text of a creation event: {"<member>":{"id":..,"status":..}} in
// compact form, "{}" when it cannot be written.
std::string creationDetailText(const char *member, const std::string &id, int32_t status);
