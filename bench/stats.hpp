// Small helpers the benchmarks share: medians, percentiles and this process's memory.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillomar::bench {

// The value at fraction `q` (0..1) of the sorted samples; 0 for none.
inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

inline double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when missing.
inline long status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
    return -1;
}

// Resets the peak resident size so the next VmHWM reading covers only what follows.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace quillomar::bench
