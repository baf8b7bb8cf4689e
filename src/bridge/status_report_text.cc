/*
 * Prepares values for display: fits text to a column, turns state codes into fixed labels and
 * rounds rates.
 */
#include "bridge/status_report_text.h"

#include <cmath>

std::string truncateText(const std::string &text, size_t width, bool ellipsis) {
    if (text.size() <= width) {
        return text;
    }
    if (!ellipsis) {
        return text.substr(0, width);
    }
    // Checked before the subtraction below, because width is unsigned and width - 3 would wrap to
    // a huge length.
    if (width < 3) {
        return std::string(width, '.');
    }
    return text.substr(0, width - 3) + "...";
}

const char *groupStateText(int32_t state) {
    switch (state) {
        case -1: return "Error";
        case 0: return "None";
        case 1: return "OK";
        case 2: return "Creating";
        case 3: return "Joining";
        case 4: return "Left";
        case 5: return "Disconnected";
        case 6: return "Deleted";
        default: return "?";
    }
}

// Not interchangeable with the group codes: 3 is "Deleted" here but "Joining" for a group.
const char *bridgeStateText(int32_t state) {
    switch (state) {
        case -1: return "Error";
        case 0: return "None";
        case 1: return "OK";
        case 2: return "Creating";
        case 3: return "Deleted";
        default: return "?";
    }
}

// 0.0001 becomes 0.1, then 1, and is shown as 0.001.
double roundUpToThousandths(double value) { return std::ceil(value * 1000.0) / 1000.0; }
