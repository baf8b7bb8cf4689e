#pragma once

// The client side of the WebSocket opening handshake check.

#include <string>

#include "foundation/utils_http.h"

namespace Utils {

// The Sec-WebSocket-Accept value a server must answer to `clientKey`: the
// Base64 encoding of SHA-1(clientKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").
std::string webSocketAcceptFor(const std::string &clientKey);  // "" when the digest fails

// Checks the server's answer to an upgrade request that carried `clientKey`:
// "Upgrade: websocket" (any case), a Connection header whose token list holds
// "upgrade" (any case), and the exact accept value. On failure `error` names
// the first failing check; it is cleared on entry. The status code is the
// caller's to judge.
bool verifyWebSocketUpgrade(const HttpResponse &response, const char *clientKey, std::string &error);

}  // namespace Utils
