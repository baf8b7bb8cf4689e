// Reading and writing a full group record against a bare parse and dump of
// the same text with the JSON library. The record's read adds the field
// conversions to the parse, its write builds the object again before the
// dump; the target is at least 0.4 times the bare library's rate.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "../tests/support/group_samples.h"
#include "config/group.h"

namespace {

const std::string &compactGroupText() {
    static const std::string text = nlohmann::json::parse(ConfigurationObjects::kFullGroupText).dump();
    return text;
}

void groupRecordReadWrite(benchmark::State &state) {
    const std::string &text = compactGroupText();
    for (auto _ : state) {
        ConfigurationObjects::Group group;
        if (!group.deserialize(text.c_str())) {
            state.SkipWithError("group text did not read");
            break;
        }
        std::string written = group.serialize();
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(groupRecordReadWrite);

void jsonLibraryParseDump(benchmark::State &state) {
    const std::string &text = compactGroupText();
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(text, nullptr, true, false);
        std::string written = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(jsonLibraryParseDump);

} // namespace

BENCHMARK_MAIN();
