/*
 * Turns OpenSSL error codes and its version into text. logOpenSslError formats a code it is given,
 * while getOpenSslErrors takes codes off the queue.
 */
#include "shared/crypto_errors.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <mutex>

#include "foundation/i_logger.h"

namespace Crypto {

namespace {

constexpr size_t kErrorTextSize = 1024;

std::mutex &errorTextMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void logOpenSslError(unsigned long code) {
    ILogger *log = processLog();
    if (log == nullptr || !log->isLoggable(kLogError)) {
        return;
    }
    // Held through the log call as well, because the static buffer is shared by all threads and
    // the logger still reads it there.
    std::lock_guard<std::mutex> lock(errorTextMutex());
    static char errorText[kErrorTextSize];
    ERR_error_string_n(code, errorText, sizeof(errorText));
    log->error("Crypto", "%s", errorText);
}

std::vector<std::string> getOpenSslErrors() {
    std::vector<std::string> texts;
    // ERR_get_error removes the oldest entry and gives 0 once the queue is empty, which ends the
    // loop.
    while (unsigned long code = ERR_get_error()) {
        char buffer[kErrorTextSize] = {0};
        ERR_error_string_n(code, buffer, sizeof(buffer) - 1);
        texts.emplace_back(buffer);
    }
    return texts;
}

std::string getOpenSslVersionText() {
    const char *text = OpenSSL_version(OPENSSL_VERSION);
    if (text == nullptr || *text == '\0') {
        return "unknown";
    }
    return text;
}

}  // namespace Crypto
