/*
 * Ties the timeline settings to JSON and lets the memory and disk budgets default to one another.
 * maxStorageMb is read first; maxMemMb and maxDiskMb fall back to it, and maxAudioEventMemMb falls
 * back to maxMemMb. The storage figure is left out of written text, so after a write and a re-read
 * the three budgets are the same but maxStorageMb is 1024 again.
 */
#include "config/engine_policy_timelines.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

namespace {

// A budget whose default is another budget read just before it in the same
// pass.
FieldEntry<EnginePolicyTimelines> linkedBudget(const char *key, int32_t EnginePolicyTimelines::*member,
                                               int32_t EnginePolicyTimelines::*fallback) {
    FieldEntry<EnginePolicyTimelines> entry = field(key, member);
    // The fallback is looked up during the read, not when the table is built: with maxStorageMb
    // 500 and maxMemMb 200 given, maxAudioEventMemMb becomes 200 and maxDiskMb 500. The lambda
    // holds the key pointer, not a copy of the text, so the key must outlive the entry.
    entry.read = [key, member, fallback](EnginePolicyTimelines &record, const Json &json) {
        getOptionalOrDefault(key, record.*member, json, record.*fallback);
        return true;
    };
    return entry;
}

} // namespace

// Table order is the reading order; the three budgets depend on it.
TAVRIX_RECORD_TABLE(EnginePolicyTimelines) {
    using C = EnginePolicyTimelines;
    return {
        field("enabled", &C::enabled).orDefault(true),
        field("storageRoot", &C::storageRoot).orDefault(""),
        field("maxStorageMb", &C::maxStorageMb).orDefault(1024).notWritten(),
        linkedBudget("maxMemMb", &C::maxMemMb, &C::maxStorageMb),
        linkedBudget("maxAudioEventMemMb", &C::maxAudioEventMemMb, &C::maxMemMb),
        linkedBudget("maxDiskMb", &C::maxDiskMb, &C::maxStorageMb),
        field("maxEventAgeSecs", &C::maxEventAgeSecs).orDefault(2592000),
        field("groomingIntervalSecs", &C::groomingIntervalSecs).orDefault(1800),
        field("autosaveIntervalSecs", &C::autosaveIntervalSecs).orDefault(5).inert(),
        field("maxEvents", &C::maxEvents).orDefault(1000),
        field("security", &C::security),
        field("disableSigningAndVerification", &C::disableSigningAndVerification).orDefault(false),
        field("ephemeral", &C::ephemeral).orDefault(false),
        field("rawQueryBudgetMs", &C::rawQueryBudgetMs).orDefault(0).writtenUnlessDefault(),
        field("rawQueryMaxRows", &C::rawQueryMaxRows).orDefault(0).writtenUnlessDefault(),
        field("rawQueryMaxResultBytes", &C::rawQueryMaxResultBytes).orDefault(0).writtenUnlessDefault(),
        field("rawQueryMemoryCeilingBytes", &C::rawQueryMemoryCeilingBytes).orDefault(0).writtenUnlessDefault(),
    };
}

} // namespace ConfigurationObjects
