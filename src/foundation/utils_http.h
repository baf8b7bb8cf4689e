#pragma once

// The pieces of an HTTP exchange that are not tied to a connection: a parser
// for a complete response held in memory, a header lookup and a URL splitter.
// Stateless; any thread. Outside input: never fails, never throws on bad text.

#include <cstdint>
#include <map>
#include <string>

namespace Utils {

struct HttpResponse {
    std::string httpVersion;  // first word of the status line ("HTTP/1.1")
    int32_t statusCode = 0;   // 0 when missing
    std::string statusText;   // rest of the status line; a final "\r" stays
    std::map<std::string, std::string> headers;  // lower-case name -> trimmed value; the last one wins
    std::string body;         // everything after the empty line that ends the headers
};

// Lines end at "\n". Parts that are missing stay empty (or 0); header lines
// without ":" are skipped. A body begins after the empty line (or lone "\r")
// that ends the headers, minus one leading "\r" and then one leading "\n";
// it is empty when the text ends inside the headers.
HttpResponse parseHttpResponse(const std::string &text);

// The value stored under exactly `name` (stored names are lower case), or "".
std::string findHttpHeader(const HttpResponse &response, const char *name);

// Splits "scheme://host:port/path". Every output is cleared first. Without
// "://" there is no scheme; `path` starts at the first "/" after it (the "/"
// included). The host may be a bracketed IPv6 literal ("[::1]:443"), given
// back without the brackets. A port that is not plain decimal digits (leading
// white space allowed) or is above 65535 gives 0, as does a missing one.
void splitUrl(const std::string &url, std::string &scheme, std::string &host, uint32_t &port, std::string &path);

}  // namespace Utils
