#pragma once

// The crypto library's error queue and version, as the rest of the system
// reports them. Callable from any thread.

#include <string>
#include <vector>

namespace Crypto {

// Formats the library's text for `code` and logs it (level 1, tag "Crypto").
void logOpenSslError(unsigned long code);

// Drains the calling thread's library error queue; texts in queue order.
std::vector<std::string> getOpenSslErrors();

// The library's version text, or "unknown".
std::string getOpenSslVersionText();

}  // namespace Crypto
