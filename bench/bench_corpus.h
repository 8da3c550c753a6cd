// Shared by the C++ benchmarks: a vocabulary of made-up words whose lengths grow with their
// rank, the shape of English, to be drawn from with Zipf weights; and a writer's index in a
// fresh directory.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/index/core_index.h"

namespace quelvarn::bench {

inline std::vector<std::string> make_vocabulary(size_t n) {
    std::mt19937 rng(7);
    const char* letters = "etaoinshrdlcumwfgypbvkjxqz";
    std::vector<std::string> words;
    words.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        std::string w;
        const int len = 2 + static_cast<int>(std::min<double>(10, std::log2(2.0 + i) * 0.8));
        for (int k = 0; k < len; ++k) {
            w += letters[std::min<int>(25, static_cast<int>(std::abs(std::normal_distribution<>(0, 7)(rng))))];
        }
        words.push_back(w);
    }
    return words;
}

// Weights 1/(rank + 1) for a discrete distribution over a vocabulary of n words.
inline std::discrete_distribution<size_t> zipf_distribution(size_t n) {
    std::vector<double> weights(n);
    for (size_t i = 0; i < n; ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    return std::discrete_distribution<size_t>(weights.begin(), weights.end());
}

// An empty writer's index over a fresh directory `dir` (removed first); nothing on failure,
// which is reported on standard error.
inline std::optional<CoreIndex> open_fresh_index(const std::string& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = CoreIndex::open(dir, false);
    if (!opened.is_ok()) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
        return std::nullopt;
    }
    return opened.take_value();
}

}  // namespace quelvarn::bench
