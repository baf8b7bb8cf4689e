#pragma once

// The texts shared by the status report and the console views: state names
// and column-fitting. Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

// The text itself when it fits in width characters; otherwise its first
// width characters, or with ellipsis its first width - 3 followed by "..."
// (exactly width characters either way; only dots when width < 3).
std::string truncateText(const std::string &text, size_t width, bool ellipsis);

// Display names of the GroupEntry and BridgeEntry state codes; "?" for others.
const char *groupStateText(int32_t state);
const char *bridgeStateText(int32_t state);

// ceil(value x 1000) / 1000: the rates of the report keep three decimals
// and never round a non-zero rate down to 0.
double roundUpToThousandths(double value);
