/*
 * Provides the one process-wide set of values, built on first use, and zeroes the shedding counts
 * one after another, so a concurrent reader may see some cleared and others not yet.
 */
#include "tavrix/group/engine_process_values.h"

EngineProcessValues &engineProcessValues() {
    static EngineProcessValues values;
    return values;
}

void EngineProcessValues::Shedding::clear() {
    for (std::atomic<uint64_t> *count :
         {&staleDatagrams, &backlogDatagrams, &latePackets, &jitterResetSamples, &jitterDepthTrimSamples,
          &jitterOverflowTrimSamples, &ringBoundSamples, &ringLowPointSamples, &ringStaleSamples, &ringEndSamples}) {
        count->store(0, std::memory_order_relaxed);
    }
}
