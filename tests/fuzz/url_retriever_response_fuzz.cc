// The HTTP client's own read loop on what a server sends back: a stand-in
// server on 127.0.0.1 answers each request with the input's bytes, as they
// are, in chunks of a size the input picks, and closes; the client reads the
// head, weighs Content-Length against what arrives and the close, and
// parses. Nothing may crash, and a fetch that succeeded never holds more
// body than the server sent or the client allows.
//
// Input: byte 0 picks the chunk size (0: all at once, else 1..127 bytes per
// send) and, with bit 7 set, the method "HEAD" instead of "GET"; the rest is
// the response. Each input gets a new client, so that an input does the same
// whatever ran before it; the server only serves (it keeps a record of every
// request, a few dozen bytes each).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/url_retriever.h"
#include "support/http_stand_in.h"

namespace {

constexpr uint32_t kFetchLimitMs = 500;

HttpStandIn &server() {
    static HttpStandIn made;
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    HttpStandIn &stand = server();
    if (!stand.ok() || size < 1) return 0;
    HttpStandInReply reply;
    reply.rawHead.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    reply.sendContentLength = false;
    reply.pieceBytes = data[0] & 0x7f;
    stand.setReply(reply);

    UrlRetriever client;
    client.setHost("127.0.0.1");
    client.setPort(stand.port());
    client.setPath("/status");
    client.setMethod((data[0] & 0x80) != 0 ? "HEAD" : "GET");
    client.setTimeoutMs(kFetchLimitMs);
    if (client.fetchSync()) {
        if (client.resultCode() != UrlRetriever::kNone) abort();
        if (client.responseBody().size() > size - 1 || client.responseBody().size() > UrlRetriever::kMaxBodyBytes) {
            abort();
        }
    }
    return 0;
}
