// The in-place response head parser against the whole-response parser of the
// foundation, on the same 12-field head in the same run.
//
// Targets: parseHttpResponseHead at least 5 times the rate of
// parseHttpResponse, with "allocs/op" 0.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "foundation/utils_http.h"
#include "http/http_parser.h"

namespace {

// One static text feeds both benchmarks: it is built on the first call and returned by reference
// afterwards, so taking it before the allocation counter is read keeps its construction out of the
// figures. It ends with the blank line and announces a zero-length body, so the same bytes serve
// as a bare head and as a whole response.
const std::string &head() {
    static const std::string text =
        "HTTP/1.1 200 OK\r\n"
        "Date: Tue, 15 Dec 2026 02:30:00 GMT\r\n"
        "Server: collector/2.4\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 0\r\n"
        "Connection: keep-alive\r\n"
        "Cache-Control: no-store, no-cache, must-revalidate\r\n"
        "Pragma: no-cache\r\n"
        "X-Request-Id: 6f1c2a3e-9b7d-4c21-8e55-0a1b2c3d4e5f\r\n"
        "X-Frame-Options: DENY\r\n"
        "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
        "Vary: Accept-Encoding\r\n"
        "X-Next-Update: 10\r\n"
        "\r\n";
    return text;
}

void parseHttpResponseHead(benchmark::State &state) {
    const std::string &text = head();
    Utils::HttpHeaderField fields[64];
    const uint64_t before = benchalloc::allocationCount.load();
    for (auto _ : state) {
        int32_t minor = 0;
        int32_t status = 0;
        const char *reason = nullptr;
        size_t reasonLength = 0;
        // Capacity on the way in, number of fields found on the way out, so it must be set back to
        // 64 for each call; left alone, the second call would start with room for 12.
        size_t count = 64;
        const int r = Utils::parseHttpResponseHead(text.data(), text.size(), minor, status, reason, reasonLength,
                                                   fields, count, 0);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(fields);
        // Success means the parser consumed the text to its last byte and found the 12 fields; a
        // rate measured on a partial parse would mean nothing.
        if (r != static_cast<int>(text.size()) || count != 12) state.SkipWithError("the head did not parse");
    }
    state.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(benchalloc::allocationCount.load() - before) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parseHttpResponseHead);

void parseHttpResponse(benchmark::State &state) {
    const std::string &text = head();
    const uint64_t before = benchalloc::allocationCount.load();
    for (auto _ : state) {
        // The response is built and destroyed inside the loop, so the cost of both is in the
        // measured time.
        Utils::HttpResponse response = Utils::parseHttpResponse(text);
        benchmark::DoNotOptimize(response);
        if (response.statusCode != 200) state.SkipWithError("the response did not parse");
    }
    state.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(benchalloc::allocationCount.load() - before) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parseHttpResponse);

}  // namespace

BENCHMARK_MAIN();
