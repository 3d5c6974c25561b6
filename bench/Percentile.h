#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// The value below which the fraction p (0 to 1) of the samples lie, by the nearest rank;
// 0 for no samples.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}
