#pragma once
// What one Ultralight reader operation cost on the wire: pages, exchanges with the card and the
// SAM, bytes. Summed over a benchmark's iterations and reported as averages per iteration.

#include <benchmark/benchmark.h>

struct Counts
{
    double pagesRead = 0, pagesWritten = 0, cardExchanges = 0, samExchanges = 0, bytes = 0;

    Counts& operator+=(const Counts& c)
    {
        pagesRead += c.pagesRead;
        pagesWritten += c.pagesWritten;
        cardExchanges += c.cardExchanges;
        samExchanges += c.samExchanges;
        bytes += c.bytes;
        return *this;
    }

    void report(benchmark::State& state) const
    {
        const auto avg = benchmark::Counter::kAvgIterations;
        state.counters["pagesRead"] = benchmark::Counter(pagesRead, avg);
        state.counters["pagesWritten"] = benchmark::Counter(pagesWritten, avg);
        state.counters["cardEx"] = benchmark::Counter(cardExchanges, avg);
        state.counters["samEx"] = benchmark::Counter(samExchanges, avg);
        state.counters["bytes"] = benchmark::Counter(bytes, avg);
    }
};
