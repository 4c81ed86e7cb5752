#include "support/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace lumivane {
namespace {

// Interpolates between order statistics a <= b at fraction t the way array libraries do,
// from the nearer end, so that t = 1 returns b exactly.
inline double lerp_order(double a, double b, double t) noexcept {
    if (t == 0.0) return a;  // an exact position needs no neighbour (which may be NaN or inf)
    const double d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

inline double position(std::size_t n, double q) noexcept {
    const double h = static_cast<double>(n - 1) * q / 100.0;
    return std::clamp(h, 0.0, static_cast<double>(n - 1));
}

}  // namespace

double percentile_sorted(std::span<const double> sorted, double q) noexcept {
    const std::size_t n = sorted.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    const double h = position(n, q);
    const auto k = static_cast<std::size_t>(std::floor(h));
    if (k + 1 >= n) return sorted[n - 1];
    return lerp_order(sorted[k], sorted[k + 1], h - static_cast<double>(k));
}

std::vector<double> percentiles_inplace(std::span<double> values, std::span<const double> qs) {
    const std::size_t n = values.size();
    std::vector<double> out(qs.size(), std::numeric_limits<double>::quiet_NaN());
    if (n == 0) return out;
    std::vector<std::size_t> order(qs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return nan_last_less(qs[i], qs[j]); });
    // NaN sorts last: moved behind the numbers once, the selections below compare plain
    // numbers only, and every rank from `numbers` on is NaN.
    const auto begin = values.begin();
    const auto numbers_end = std::partition(begin, values.end(), [](double v) { return v == v; });
    const auto numbers = static_cast<std::size_t>(numbers_end - begin);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Ascending selections: after selecting rank k, everything right of k is >= it, so the
    // next selection only needs to partition the right part.
    std::size_t lo = 0;
    for (std::size_t idx : order) {
        const double h = position(n, qs[idx]);
        const auto k = static_cast<std::size_t>(std::floor(h));
        double a = nan;
        if (k < numbers) {
            std::nth_element(begin + static_cast<std::ptrdiff_t>(lo), begin + static_cast<std::ptrdiff_t>(k),
                             numbers_end, [](double x, double y) { return x < y; });
            lo = k;
            a = values[k];
        }
        if (k + 1 >= n) {
            out[idx] = a;
            continue;
        }
        const double b = k + 1 < numbers ? *std::min_element(begin + static_cast<std::ptrdiff_t>(k + 1), numbers_end)
                                         : nan;
        out[idx] = lerp_order(a, b, h - static_cast<double>(k));
    }
    return out;
}

std::vector<double> percentiles(std::span<const double> values, std::span<const double> qs) {
    std::vector<double> copy(values.begin(), values.end());
    return percentiles_inplace(copy, qs);
}

double percentile_inplace(std::span<double> values, double q) {
    const double qs[1] = {q};
    return percentiles_inplace(values, qs)[0];
}

double percentile(std::span<const double> values, double q) {
    const double qs[1] = {q};
    return percentiles(values, qs)[0];
}

std::vector<std::size_t> choice_without_replacement(std::size_t n, std::size_t k, std::uint64_t seed) {
    std::vector<std::size_t> out;
    out.reserve(k);
    if (k == 0) return out;
    SplitMix64 rng(seed);
    std::vector<bool> taken(n, false);
    for (std::size_t j = n - k; j < n; ++j) {
        const auto t = static_cast<std::size_t>(rng.below(static_cast<std::uint64_t>(j) + 1));
        const std::size_t pick = taken[t] ? j : t;
        taken[pick] = true;
        out.push_back(pick);
    }
    return out;
}

std::vector<std::size_t> choice_with_replacement(std::size_t n, std::size_t k, std::uint64_t seed) {
    std::vector<std::size_t> out(k);
    if (k == 0) return out;
    SplitMix64 rng(seed);
    for (auto& v : out) v = static_cast<std::size_t>(rng.below(n));
    return out;
}

}  // namespace lumivane
