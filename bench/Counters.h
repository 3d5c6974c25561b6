#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Percentile.h"

// Puts p50, p95, p99 and max of the samples into the benchmark's counters, each name led by
// the prefix; nothing for no samples.
inline void report(benchmark::State& state, const std::string& prefix, const std::vector<double>& samples)
{
    if (samples.empty())
        return;
    state.counters[prefix + "p50"] = percentile(samples, 0.50);
    state.counters[prefix + "p95"] = percentile(samples, 0.95);
    state.counters[prefix + "p99"] = percentile(samples, 0.99);
    state.counters[prefix + "max"] = percentile(samples, 1.0);
}
