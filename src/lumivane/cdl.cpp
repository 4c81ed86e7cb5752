// ASC CDL application and the coordinate-descent fit behind the `cdl` record.
#include "lumivane/cdl.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/errors.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lumivane {
namespace {

// NaN (from infinite input meeting the saturation step) ends as 0.
inline double clamp01(double x) noexcept { return x > 0.0 ? (x < 1.0 ? x : 1.0) : 0.0; }

// A NaN passes through unchanged, because both comparisons in std::clamp are false for it. The
// lower bound must not exceed the upper one.
inline double clamp_to(double x, const CdlBound& b) noexcept { return std::clamp(x, b.lower, b.upper); }

// The fit and both ways of applying a CDL ask this same question, so they agree on when the
// saturation step runs. Skipping it near 1 also keeps the luma round trip from adding rounding
// noise to the channels.
inline bool saturation_active(double saturation) noexcept { return std::fabs(saturation - 1.0) > 1e-9; }

// Slope, offset, the clamp at 0 (which sends NaN to 0) and the power of one channel.
inline double slope_offset_power(double v, double slope, double offset, double power) noexcept {
    // The clamp at 0 has to come before the power: std::pow of a negative base with a fractional
    // exponent is NaN. With v = 0.2, slope 1.5, offset -0.1 and power 2, the steps give 0.2, then
    // 0.2 again after the clamp, then 0.04.
    double x = v * slope + offset;
    x = x > 0.0 ? x : 0.0;
    return std::pow(x, power);
}

// A channel's source values when they are few, as in decoded pictures (8-bit levels): a
// trial then powers each distinct value once and looks the pixels up, which gives the very
// same numbers as powering every pixel.
struct ChannelLevels {
    // The limit must stay within what the 16-bit entries of `index` can hold, so raising it past
    // 65536 would wrap positions.
    static constexpr std::size_t MAX = 1024;
    std::vector<double> values;        // ascending, distinct; empty when the channel has too many
    std::vector<std::uint16_t> index;  // per pixel, its position in `values`

    // Each early return leaves both vectors empty, and power_channel reads empty `values` as the
    // sign to power the pixels one by one.
    explicit ChannelLevels(const std::vector<double>& channel) {
        std::vector<double> sorted = channel;
        // NaN cannot be ordered and -0.0 equals 0.0 in the look-up: both keep the direct way.
        for (const double v : sorted)
            if (std::isnan(v) || (v == 0.0 && std::signbit(v))) return;
        // std::sort needs a strict weak ordering, which holds only because channels with NaN have
        // already returned.
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        if (sorted.size() > MAX) return;
        index.resize(channel.size());
        // Every channel value is present in `sorted`, so lower_bound lands on an exact match. With
        // levels 0.0, 0.5 and 1.0, a pixel of 0.5 gets index 1.
        for (std::size_t i = 0; i < channel.size(); ++i)
            index[i] = static_cast<std::uint16_t>(std::lower_bound(sorted.begin(), sorted.end(), channel[i]) -
                                                  sorted.begin());
        // Set last, so `values` is non-empty only once `index` is complete.
        values = std::move(sorted);
    }
};

// The sampled pairs as one array per channel, with the powered values of the current
// parameters cached so that a trial on one channel recomputes that channel alone.
class CdlFit {
public:
    // Every index in `pick` must be valid for both spans, as neither is checked here. fit_cdl
    // compares the lengths first for that reason.
    CdlFit(std::span<const Vec3> source, std::span<const Vec3> target, const std::vector<std::size_t>& pick)
        : n_(pick.size()) {
        for (int c = 0; c < 3; ++c) {
            src_[c].resize(n_);
            tgt_[c].resize(n_);
            pw_[c].resize(n_);
        }
        trial_.resize(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            for (int c = 0; c < 3; ++c) {
                src_[c][i] = source[pick[i]][c];
                tgt_[c][i] = target[pick[i]][c];
            }
        }
        // Must follow the loop that fills src_, since the levels are read from the finished
        // channel. The optional is there because ChannelLevels has no default constructor.
        for (int c = 0; c < 3; ++c) levels_[c].emplace(src_[c]);
    }

    std::size_t size() const noexcept { return n_; }
    const std::vector<double>& src(int c) const noexcept { return src_[c]; }
    const std::vector<double>& tgt(int c) const noexcept { return tgt_[c]; }

    // Fills the cache for the given parameters and returns their error.
    double reset(const Vec3& slope, const Vec3& offset, const Vec3& power, double saturation) noexcept {
        // Has to run before the first trial: trial_channel takes the two channels it does not move
        // from pw_, which holds only zeros until then.
        for (int c = 0; c < 3; ++c) power_channel(c, slope[c], offset[c], power[c], pw_[c].data());
        return error(pw_[0].data(), pw_[1].data(), pw_[2].data(), saturation);
    }

    // Error with channel c moved to (slope, offset, power); the powered values land in
    // the scratch array, which commit_channel(c) swaps into the cache.
    double trial_channel(int c, double slope, double offset, double power, double saturation) noexcept {
        double* t = trial_.data();
        power_channel(c, slope, offset, power, t);
        // Only the pointer for channel c is redirected to the scratch array, so a rejected trial
        // leaves the cache as it was and needs no undo.
        std::array<const double*, 3> p{pw_[0].data(), pw_[1].data(), pw_[2].data()};
        p[c] = t;
        return error(p[0], p[1], p[2], saturation);
    }

    // Valid only directly after a trial_channel call for the same c, because the scratch array
    // holds the latest trial whatever its channel was. The swap copies no pixels; the old values
    // left in trial_ are overwritten by the next trial.
    void commit_channel(int c) noexcept { pw_[c].swap(trial_); }

    // Saturation acts after the power step, so the cached values serve any saturation and an
    // accepted trial needs no commit.
    double trial_saturation(double saturation) const noexcept {
        return error(pw_[0].data(), pw_[1].data(), pw_[2].data(), saturation);
    }

    // The CDL's final colours of pixel i under the cached powers.
    Vec3 result(std::size_t i, double saturation) const noexcept {
        // Reads the cache rather than the parameters, so it matches them only if each accepted
        // channel move was committed.
        Vec3 x{pw_[0][i], pw_[1][i], pw_[2][i]};
        if (saturation_active(saturation)) {
            const double luma = CDL_LUMA[0] * x[0] + CDL_LUMA[1] * x[1] + CDL_LUMA[2] * x[2];
            // Scales the distance from luma: with luma 0.5 and saturation 2, a channel of 0.6
            // becomes 0.7, and one equal to luma stays put.
            for (double& v : x) v = luma + saturation * (v - luma);
        }
        for (double& v : x) v = clamp01(v);
        return x;
    }

private:
    // Channel c of every pixel through slope, offset and power into `out`.
    void power_channel(int c, double slope, double offset, double power, double* out) noexcept {
        const ChannelLevels& levels = *levels_[c];
        if (levels.values.empty()) {
            const double* s = src_[c].data();
            for (std::size_t i = 0; i < n_; ++i) out[i] = slope_offset_power(s[i], slope, offset, power);
            return;
        }
        // The buffer is shared by the three channels, whose level counts can differ, so it is
        // resized on each call.
        powered_.resize(levels.values.size());
        for (std::size_t j = 0; j < powered_.size(); ++j)
            powered_[j] = slope_offset_power(levels.values[j], slope, offset, power);
        const std::uint16_t* index = levels.index.data();
        for (std::size_t i = 0; i < n_; ++i) out[i] = powered_[index[i]];
    }

    // Mean over all pixels and channels of the squared difference to the target.
    double error(const double* p0, const double* p1, const double* p2, double saturation) const noexcept {
        const double* t0 = tgt_[0].data();
        const double* t1 = tgt_[1].data();
        const double* t2 = tgt_[2].data();
        double sum = 0.0;
        // Choosing the branch once keeps the test out of the pixel loop. Both branches clamp
        // before subtracting, so a powered value of 1.2 against a target of 1.0 counts as no
        // error, just as in the finished picture.
        if (saturation_active(saturation)) {
            for (std::size_t i = 0; i < n_; ++i) {
                const double luma = CDL_LUMA[0] * p0[i] + CDL_LUMA[1] * p1[i] + CDL_LUMA[2] * p2[i];
                const double d0 = clamp01(luma + saturation * (p0[i] - luma)) - t0[i];
                const double d1 = clamp01(luma + saturation * (p1[i] - luma)) - t1[i];
                const double d2 = clamp01(luma + saturation * (p2[i] - luma)) - t2[i];
                sum += d0 * d0 + d1 * d1 + d2 * d2;
            }
        } else {
            for (std::size_t i = 0; i < n_; ++i) {
                const double d0 = clamp01(p0[i]) - t0[i];
                const double d1 = clamp01(p1[i]) - t1[i];
                const double d2 = clamp01(p2[i]) - t2[i];
                sum += d0 * d0 + d1 * d1 + d2 * d2;
            }
        }
        // Needs at least one pixel; fit_cdl rejects an empty pick before it builds the object.
        return sum / (3.0 * static_cast<double>(n_));
    }

    std::size_t n_;
    std::array<std::vector<double>, 3> src_, tgt_, pw_;
    std::array<std::optional<ChannelLevels>, 3> levels_;
    std::vector<double> trial_;
    std::vector<double> powered_;  // one channel's distinct values, powered
};

// Mean Euclidean distance of the pixels from the grey of equal luma. Grey pixels contribute about
// 0, while pure red (1, 0, 0) has luma 0.2126 and contributes about 0.843. The vectors must be
// non-empty and equally long.
double colourfulness(const std::vector<double>& r, const std::vector<double>& g, const std::vector<double>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const double luma = CDL_LUMA[0] * r[i] + CDL_LUMA[1] * g[i] + CDL_LUMA[2] * b[i];
        const double dr = r[i] - luma, dg = g[i] - luma, db = b[i] - luma;
        sum += std::sqrt(dr * dr + dg * dg + db * db);
    }
    return sum / static_cast<double>(r.size());
}

struct MeanStd {
    double mean;
    double std;
};

// Population deviation, dividing by the count and not by count - 1, so a single value gives 0. For
// 0.2 and 0.6 the mean is 0.4 and the deviation 0.2.
MeanStd mean_std(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / static_cast<double>(v.size());
    double sq = 0.0;
    for (double x : v) sq += (x - mean) * (x - mean);
    return {mean, std::sqrt(sq / static_cast<double>(v.size()))};
}

Json rounded3(const Vec3& v, int decimals) {
    return Json::array({round_to(v[0], decimals), round_to(v[1], decimals), round_to(v[2], decimals)});
}

}  // namespace

Vec3 apply_cdl(const Vec3& rgb, const Vec3& slope, const Vec3& offset, const Vec3& power,
               double saturation) noexcept {
    Vec3 x;
    for (int c = 0; c < 3; ++c) x[c] = slope_offset_power(rgb[c], slope[c], offset[c], power[c]);
    if (saturation_active(saturation)) {
        // Luma is taken from all three powered channels before the loop starts to overwrite them.
        const double luma = CDL_LUMA[0] * x[0] + CDL_LUMA[1] * x[1] + CDL_LUMA[2] * x[2];
        for (double& v : x) v = luma + saturation * (v - luma);
    }
    for (double& v : x) v = clamp01(v);
    return x;
}

void apply_cdl(std::span<const Vec3> in, std::span<Vec3> out, const Vec3& slope, const Vec3& offset,
               const Vec3& power, double saturation) noexcept {
    // The shorter span sets the count, and surplus output elements keep their content. Each pixel
    // is fully computed before it is stored, which is what lets both spans be the same.
    const std::size_t n = std::min(in.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = apply_cdl(in[i], slope, offset, power, saturation);
}

PixelSet apply_cdl(std::span<const Vec3> colours, const Vec3& slope, const Vec3& offset, const Vec3& power,
                   double saturation) {
    PixelSet out(colours.size());
    apply_cdl(colours, out, slope, offset, power, saturation);
    return out;
}

std::vector<std::size_t> sample_pair_indices(std::size_t n, std::size_t count, std::uint64_t seed) {
    std::vector<std::size_t> picked;
    // The seed plays no part here. An empty result arises when n or count is 0, and fit_cdl turns
    // it into an error.
    if (count >= n) {
        picked.resize(n);
        for (std::size_t i = 0; i < n; ++i) picked[i] = i;
        return picked;
    }
    // Floyd's algorithm over SplitMix64: a uniform subset in O(count) draws, the same on
    // every platform. Ascending order keeps the later passes over the source sequential.
    picked = choice_without_replacement(n, count, seed);
    std::sort(picked.begin(), picked.end());
    return picked;
}

Json fit_cdl(std::span<const Vec3> source, std::span<const Vec3> target, int rounds, std::size_t samples,
             std::uint64_t seed) {
    if (source.size() != target.size()) throw ValueError("fit_cdl braucht paarweise Pixel (gleiche Laenge).");
    const std::vector<std::size_t> pick = sample_pair_indices(source.size(), samples, seed);
    if (pick.empty()) throw ValueError("fit_cdl braucht mindestens ein Pixelpaar.");
    CdlFit fit(source, target, pick);
    const std::size_t n = fit.size();

    Vec3 slope, offset, power{1.0, 1.0, 1.0};
    // The small addend keeps a grey source from dividing by zero. A coloured target over a grey
    // source then gives a huge ratio, which the clamp cuts to 3.0.
    const double src_col = colourfulness(fit.src(0), fit.src(1), fit.src(2)) + 1e-9;
    const double tgt_col = colourfulness(fit.tgt(0), fit.tgt(1), fit.tgt(2));
    double saturation = clamp_to(tgt_col / src_col, CDL_BOUNDS.saturation);
    for (int c = 0; c < 3; ++c) {
        const MeanStd s = mean_std(fit.src(c));
        const MeanStd t = mean_std(fit.tgt(c));
        // Starting slope from the ratio of spreads, divided by the saturation because that step
        // spreads the channels again later. Deviations of 0.3 over 0.2 give about 1.5 at
        // saturation 1 and about 1.0 at saturation 1.5. The 1e-6 terms cover flat channels, and
        // the floor of 0.2 keeps a near-zero saturation from inflating the slope.
        slope[c] = clamp_to((t.std + 1e-6) / ((s.std + 1e-6) * std::max(saturation, 0.2)), CDL_BOUNDS.slope);
        // Matches the means using the slope after its clamp: target mean 0.5, source mean 0.4 and
        // slope 1.5 give -0.1.
        offset[c] = clamp_to(t.mean - s.mean * slope[c], CDL_BOUNDS.offset);
    }

    // From here on `best` is the error of the current parameters and the cache holds their powered
    // values. Every accepted move below has to keep the three in step.
    double best = fit.reset(slope, offset, power, saturation);
    double step_slope = 0.4, step_offset = 0.12, step_power = 0.4, step_sat = 0.4;

    for (int round = 0; round < rounds; ++round) {
        for (int c = 0; c < 3; ++c) {
            for (int param = 0; param < 3; ++param) {
                double* value = param == 0 ? &slope[c] : param == 1 ? &offset[c] : &power[c];
                const double step = param == 0 ? step_slope : param == 1 ? step_offset : step_power;
                const CdlBound& bound = param == 0 ? CDL_BOUNDS.slope : param == 1 ? CDL_BOUNDS.offset
                                                                                   : CDL_BOUNDS.power;
                for (const double sign : {-1.0, 1.0}) {
                    // The current value is read anew for each sign. If slope 1.0 drops to 0.6 with
                    // step 0.4, the upward trial merely returns to about 1.0 and is refused. Near
                    // a bound it can be a new candidate: 0.3 is clamped to 0.2 on the way down,
                    // then 0.6 is tried.
                    const double trial = clamp_to(*value + sign * step, bound);
                    // A move stopped by the bound at the current value cannot improve the error.
                    if (trial == *value) continue;
                    const double s = param == 0 ? trial : slope[c];
                    const double o = param == 1 ? trial : offset[c];
                    const double p = param == 2 ? trial : power[c];
                    const double err = fit.trial_channel(c, s, o, p, saturation);
                    // The margin refuses gains that are only rounding noise. A NaN error compares
                    // false and is refused too.
                    if (err < best - 1e-12) {
                        best = err;
                        *value = trial;
                        fit.commit_channel(c);
                    }
                }
            }
        }
        // Tried after the channels, so it sees their moves from this round.
        for (const double sign : {-1.0, 1.0}) {
            const double trial = clamp_to(saturation + sign * step_sat, CDL_BOUNDS.saturation);
            if (trial == saturation) continue;
            const double err = fit.trial_saturation(trial);
            if (err < best - 1e-12) {
                best = err;
                saturation = trial;
            }
        }
        // Steps shrink whether or not a move was accepted. In the twelfth round the slope step is
        // 0.4 / 1.7^11, about 0.0012. With zero rounds the starting estimate is returned as it is.
        step_slope /= 1.7;
        step_offset /= 1.7;
        step_power /= 1.7;
        step_sat /= 1.7;
    }

    // These figures cover the sampled pairs only, not every pair passed in.
    double max_error = 0.0, ss_result = 0.0, ss_source = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 out = fit.result(i, saturation);
        for (int c = 0; c < 3; ++c) {
            const double t = fit.tgt(c)[i];
            const double d = out[c] - t;
            const double d0 = fit.src(c)[i] - t;
            max_error = std::max(max_error, std::fabs(d));
            ss_result += d * d;
            ss_source += d0 * d0;
        }
    }
    // Share of the source-to-target difference that the fit removes: sums of 0.1 over 2.0 give
    // 0.95. It turns negative if the result is further from the target than the source was. Nearly
    // equal sets report 1.0 instead of dividing by almost zero.
    const double explains = ss_source < 1e-9 ? 1.0 : round_to(1.0 - ss_result / ss_source, 4);

    Json record;
    record["slope"] = rounded3(slope, 4);
    record["offset"] = rounded3(offset, 4);
    record["power"] = rounded3(power, 4);
    record["saturation"] = round_to(saturation, 4);
    // `best` is a mean of squares, hence the root. It was measured with the unrounded parameters,
    // not with the four-decimal ones stored above.
    record["rms_error"] = round_to(std::sqrt(best), 5);
    record["max_error"] = round_to(max_error, 5);
    record["explains_fraction"] = explains;
    return record;
}

Json to_resolve(const Json& cdl, int node_index) {
    const auto triple = [&](const char* key) {
        const Json& v = cdl.at(key);
        // Three numbers in one text parted by single spaces, such as "1.0000 1.0500 0.9000".
        return format("%.4f %.4f %.4f", v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>());
    };
    Json out;
    out["NodeIndex"] = std::to_string(node_index);
    out["Slope"] = triple("slope");
    out["Offset"] = triple("offset");
    out["Power"] = triple("power");
    out["Saturation"] = format("%.4f", cdl.at("saturation").get<double>());
    return out;
}

}  // namespace lumivane
