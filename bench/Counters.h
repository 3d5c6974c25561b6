#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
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

// One phase of a run against the simulated reader: wall time, card and SAM exchanges and the
// bytes of those exchanges, summed over the runs.
struct Phase
{
    const char* name;
    double ms = 0, card = 0, sam = 0, bytes = 0;
};

// Runs the step from a cleared exchange log of the rig and adds what it cost to the phase.
template <class Rig>
bool measure(Phase& phase, Rig& rig, const std::function<bool()>& step)
{
    rig.clear();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = step();
    phase.ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto t = rig.traffic();
    phase.card += static_cast<double>(t.card);
    phase.sam += static_cast<double>(t.sam);
    phase.bytes += static_cast<double>(t.bytes);
    return ok;
}

// Each phase's figures per run: "<name>_ms", "<name>_card", "<name>_sam", "<name>_bytes".
inline void report(benchmark::State& state, const std::vector<Phase>& phases)
{
    const double n = static_cast<double>(state.iterations());
    for (const Phase& p : phases) {
        const std::string prefix = p.name;
        state.counters[prefix + "_ms"] = p.ms / n;
        state.counters[prefix + "_card"] = p.card / n;
        state.counters[prefix + "_sam"] = p.sam / n;
        state.counters[prefix + "_bytes"] = p.bytes / n;
    }
}
