/*
 * Decides whether a server's HTTP answer accepts a WebSocket upgrade. verifyWebSocketUpgrade tests
 * the Upgrade header, the Connection token list and then the accept value, which
 * webSocketAcceptFor computes from the client's key; the first failure sets the error text and
 * ends the check.
 */
#include "shared/web_socket_handshake.h"

#include <strings.h>

#include "foundation/utils_encoding.h"
#include "shared/crypto_digest.h"

namespace Utils {

namespace {

constexpr const char *kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool equalsIgnoringCase(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// True when one of the comma-separated tokens is `token`, ignoring case and
// the white space around each token.
bool listHoldsToken(const std::string &list, const char *token) {
    size_t start = 0;
    // For "keep-alive, Upgrade" the first item ends at the comma at 10, and the next starts at 11
    // and loses its leading space. Start may equal the size, for an empty list or after a final
    // comma; that item is empty and is skipped.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string item = list.substr(start, end - start);
        size_t first = item.find_first_not_of(" \t");
        size_t last = item.find_last_not_of(" \t");
        if (first != std::string::npos && equalsIgnoringCase(item.substr(first, last - first + 1), token)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string webSocketAcceptFor(const std::string &clientKey) {
    std::string input = clientKey + kAcceptGuid;
    unsigned char digest[Crypto::kSha1Length];
    if (!Crypto::sha1(input.data(), input.size(), digest)) {
        return std::string();
    }
    // The raw 20 digest bytes are encoded, not their hex text, which gives 28 characters.
    return base64Encode(digest, sizeof(digest));
}

bool verifyWebSocketUpgrade(const HttpResponse &response, const char *clientKey, std::string &error) {
    error.clear();
    if (!equalsIgnoringCase(findHttpHeader(response, "upgrade"), "websocket")) {
        error = "missing or invalid Upgrade header";
        return false;
    }
    // "Connection" is a token list ("keep-alive, Upgrade" is a valid answer).
    if (!listHoldsToken(findHttpHeader(response, "connection"), "upgrade")) {
        error = "missing or invalid Connection header";
        return false;
    }
    std::string expected = webSocketAcceptFor(clientKey != nullptr ? clientKey : "");
    std::string received = findHttpHeader(response, "sec-websocket-accept");
    // A failed digest leaves expected empty, which must not match an empty received value. The
    // comparison is exact because Base64 is case-sensitive.
    if (!expected.empty() && received == expected) {
        return true;
    }
    error = "invalid WebSocket-Accept header\nExpected: " + expected + "\nGot: " + received;
    return false;
}

}  // namespace Utils

