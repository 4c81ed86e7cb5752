// Small numeric kernels shared by the measuring modules: linear-interpolation percentiles
// (position (N - 1) q / 100 of the sorted values), and a seeded generator with uniform
// draws that give the same sequence on every platform and standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumivane {

// Strict weak order with NaN after every number, so sorting and selection stay defined
// (a plain < with NaN is undefined behaviour for the standard algorithms).
inline bool nan_last_less(double a, double b) noexcept { return a < b || (a == a && b != b); }

// Percentile q (0..100) of values, linear interpolation between the neighbouring order
// statistics. Selects instead of sorting; the result equals the sorted-array definition.
// `values` is reordered. Empty input gives NaN; NaN values count as the largest.
double percentile_inplace(std::span<double> values, double q);
double percentile(std::span<const double> values, double q);

// Several percentiles of the same values, in the order of `qs` (any order).
std::vector<double> percentiles(std::span<const double> values, std::span<const double> qs);
std::vector<double> percentiles_inplace(std::span<double> values, std::span<const double> qs);

// Percentile of values that are already sorted ascending.
double percentile_sorted(std::span<const double> sorted, double q) noexcept;

// SplitMix64 (Steele, Lea & Flood 2014): 64-bit state, full period, fixed output for a seed.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}
    std::uint64_t next() noexcept {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n) without modulo bias; n must be positive.
    std::uint64_t below(std::uint64_t n) noexcept {
        const std::uint64_t threshold = (0 - n) % n;
        for (;;) {
            const std::uint64_t r = next();
            if (r >= threshold) return r % n;
        }
    }

private:
    std::uint64_t state_;
};

// k distinct positions out of [0, n), uniformly, in drawing order (Floyd's algorithm).
// Requires k <= n.
std::vector<std::size_t> choice_without_replacement(std::size_t n, std::size_t k, std::uint64_t seed);

// k positions out of [0, n), uniformly with replacement. Requires n > 0 unless k == 0.
std::vector<std::size_t> choice_with_replacement(std::size_t n, std::size_t k, std::uint64_t seed);

}  // namespace lumivane
