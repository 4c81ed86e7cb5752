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

namespace {

// Below this many values one selection pass per rank is cheaper than bucketing.
constexpr std::size_t BUCKETED_MIN = 8192;
constexpr std::size_t BUCKETS = 4096;

// The order statistics at `ranks` (ascending, distinct, each below values.size()) of values
// without NaN, by successive selections over the shrinking right part.
std::vector<double> select_by_partition(std::span<double> values, std::span<const std::size_t> ranks) {
    std::vector<double> out;
    out.reserve(ranks.size());
    std::size_t lo = 0;
    for (const std::size_t k : ranks) {
        std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(lo), values.begin() + static_cast<std::ptrdiff_t>(k),
                         values.end(), [](double x, double y) { return x < y; });
        lo = k;
        out.push_back(values[k]);
    }
    return out;
}

// The same for large sets: one counting pass over value buckets (ordered like the values,
// since the bucket index never decreases with the value) finds the bucket of every rank;
// only those buckets' values are gathered and selected in. The values stay untouched.
std::vector<double> select_ranks(std::span<double> values, std::span<const std::size_t> ranks) {
    const std::size_t n = values.size();
    if (n < BUCKETED_MIN) return select_by_partition(values, ranks);
    const auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
    const double lo = *lo_it, hi = *hi_it;
    if (!(hi > lo)) return std::vector<double>(ranks.size(), lo);
    const double scale = static_cast<double>(BUCKETS) / (hi - lo);
    if (!std::isfinite(hi - lo) || !std::isfinite(scale)) return select_by_partition(values, ranks);
    const auto bucket_of = [lo, scale](double x) {
        return std::min(BUCKETS - 1, static_cast<std::size_t>((x - lo) * scale));
    };

    std::vector<std::size_t> start(BUCKETS + 1, 0);
    for (const double x : values) ++start[bucket_of(x) + 1];
    for (std::size_t b = 0; b < BUCKETS; ++b) start[b + 1] += start[b];

    // Bucket of each rank, and a gathering slot for each bucket needed.
    std::vector<std::size_t> rank_bucket(ranks.size());
    std::vector<int> slot(BUCKETS, -1);
    std::vector<std::vector<double>> gathered;
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        const auto b = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), ranks[i]) - start.begin()) - 1;
        rank_bucket[i] = b;
        if (slot[b] < 0) {
            slot[b] = static_cast<int>(gathered.size());
            gathered.emplace_back().reserve(start[b + 1] - start[b]);
        }
    }
    for (const double x : values) {
        const int s = slot[bucket_of(x)];
        if (s >= 0) gathered[static_cast<std::size_t>(s)].push_back(x);
    }

    std::vector<double> out(ranks.size());
    std::size_t i = 0;
    while (i < ranks.size()) {
        // Ranks of one bucket are consecutive: select them in their bucket like above.
        std::size_t j = i;
        std::vector<std::size_t> local;
        while (j < ranks.size() && rank_bucket[j] == rank_bucket[i]) local.push_back(ranks[j++] - start[rank_bucket[i]]);
        auto& bucket = gathered[static_cast<std::size_t>(slot[rank_bucket[i]])];
        const std::vector<double> picked = select_by_partition(bucket, local);
        std::copy(picked.begin(), picked.end(), out.begin() + static_cast<std::ptrdiff_t>(i));
        i = j;
    }
    return out;
}

}  // namespace

std::vector<double> percentiles_inplace(std::span<double> values, std::span<const double> qs) {
    const std::size_t n = values.size();
    std::vector<double> out(qs.size(), std::numeric_limits<double>::quiet_NaN());
    if (n == 0) return out;
    // NaN sorts last: moved behind the numbers once, the selections compare plain numbers
    // only, and every rank from `numbers` on is NaN.
    const auto numbers_end = std::partition(values.begin(), values.end(), [](double v) { return v == v; });
    const auto numbers = static_cast<std::size_t>(numbers_end - values.begin());
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Every position falls between the order statistics k and k + 1; both are selected at once.
    std::vector<std::size_t> ranks;
    for (const double q : qs) {
        const auto k = static_cast<std::size_t>(std::floor(position(n, q)));
        if (k < numbers) ranks.push_back(k);
        if (k + 1 < numbers) ranks.push_back(k + 1);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    const std::vector<double> stats = select_ranks(values.first(numbers), ranks);
    const auto at = [&](std::size_t k) {
        if (k >= numbers) return nan;
        return stats[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), k) - ranks.begin())];
    };

    for (std::size_t idx = 0; idx < qs.size(); ++idx) {
        const double h = position(n, qs[idx]);
        const auto k = static_cast<std::size_t>(std::floor(h));
        const double a = at(k);
        out[idx] = k + 1 >= n ? a : lerp_order(a, at(k + 1), h - static_cast<double>(k));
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
