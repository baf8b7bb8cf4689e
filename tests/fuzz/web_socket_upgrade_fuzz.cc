// Feeds arbitrary server answers to the WebSocket handshake check. The first
// line of the input is used as the client key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/web_socket_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t newline = input.find('\n');
    std::string key = newline == std::string::npos ? std::string() : input.substr(0, newline);
    std::string answer = newline == std::string::npos ? input : input.substr(newline + 1);

    std::string error;
    bool ok = Utils::verifyWebSocketUpgrade(Utils::parseHttpResponse(answer), key.c_str(), error);
    if (ok != error.empty()) abort();
    if (ok && Utils::findHttpHeader(Utils::parseHttpResponse(answer), "sec-websocket-accept") !=
                  Utils::webSocketAcceptFor(key.c_str())) {
        abort();
    }
    return 0;
}
