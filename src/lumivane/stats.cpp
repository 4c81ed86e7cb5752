/*
 * Measures pictures in numbers so that one look can be compared with another. Frames go in first
 * through the sampling functions, which drop clipped pixels and cap the count with a seeded draw;
 * the resulting sRGB pixels are then converted to Oklab and reduced to means, covariances, band
 * profiles or a JSON record. The overloads taking sRGB spans convert and forward to those taking
 * LabPixels, so a caller needing several measures can convert once and pass the same LabPixels to
 * each. No state is kept between calls: equal input and an equal seed are meant to give equal
 * figures. Verdicts are German strings that end up in the records.
 */
#include "lumivane/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lumivane/colorspace.hpp"
#include "support/errors.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lumivane {
namespace {

constexpr const char* NO_VALID_PIXELS = "Keine auswertbaren Pixel (Bild komplett geklippt?).";
constexpr const char* NO_REFERENCE = "Keine Referenz uebergeben.";

Json rounded(const Vec3& v, int decimals) {
    return Json::array({round_to(v[0], decimals), round_to(v[1], decimals), round_to(v[2], decimals)});
}

// Population deviation per channel (divisor N).
Vec3 std3(std::span<const Vec3> v, const Vec3& mean) {
    Vec3 s{0.0, 0.0, 0.0};
    for (const auto& c : v)
        for (int k = 0; k < 3; ++k) s[k] += (c[k] - mean[k]) * (c[k] - mean[k]);
    const double n = static_cast<double>(v.size());
    return {std::sqrt(s[0] / n), std::sqrt(s[1] / n), std::sqrt(s[2] / n)};
}

double mean_of(std::span<const double> v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

PixelSet to_oklab(std::span<const Vec3> srgb) {
    PixelSet lab(srgb.size());
    srgb_to_oklab(srgb, std::span<Vec3>(lab));
    return lab;
}

// Evenly spaced levels from 0 to 100, the last one exactly 100.
std::vector<double> levels(int count) {
    std::vector<double> out(static_cast<std::size_t>(std::max(count, 1)), 0.0);
    if (count < 2) return out;
    const double step = 100.0 / static_cast<double>(count - 1);
    for (int i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = static_cast<double>(i) * step;
    // The product (count - 1) * step can miss 100 by a rounding error, so the last level is set
    // outright and the top band reaches the brightest pixel.
    out.back() = 100.0;
    return out;
}

// Splits the pixels into bands of about equal population, not equal lightness range: 6 bands use
// the percentiles at 0, 16.67, 33.33 and so on up to 100 as edges. Row b therefore describes the
// same share of the picture whatever its exposure, which is what lets two profiles be compared row
// by row.
std::vector<Vec3> band_profile_lab(std::span<const Vec3> lab, int bands) {
    const int nb = std::max(bands, 1);
    std::vector<double> l(lab.size());
    for (std::size_t i = 0; i < lab.size(); ++i) l[i] = lab[i][0];
    const std::vector<double> lv = levels(nb + 1);
    const std::vector<double> edges = percentiles_inplace(l, lv);

    std::vector<Vec3> rows(static_cast<std::size_t>(nb));
    for (std::size_t b = 0; b < rows.size(); ++b) {
        const double lo = edges[b], hi = edges[b + 1];
        std::size_t n = 0;
        Vec3 s{0.0, 0.0, 0.0};
        for (const auto& c : lab) {
            // Both ends are inclusive, so a pixel lying exactly on a shared edge counts in both
            // neighbouring bands. The bands may overlap and their counts need not add up to
            // lab.size().
            if (c[0] >= lo && c[0] <= hi) {
                ++n;
                for (int k = 0; k < 3; ++k) s[k] += c[k];
            }
        }
        const double dn = static_cast<double>(n);
        // Fewer than 10 pixels are too few for a colour: the row keeps its mean lightness but
        // reports a and b as 0. With n == 0 the lightness is 0 as well, which avoids dividing 0 by
        // 0.
        if (n < 10)
            rows[b] = {n == 0 ? 0.0 : s[0] / dn, 0.0, 0.0};
        else
            rows[b] = {s[0] / dn, s[1] / dn, s[2] / dn};
    }
    return rows;
}

// The drawn pixels by sorting the picks; for draws too large for 32-bit slots.
PixelSet gather_sorted(std::span<const Image> frames, const std::vector<std::size_t>& picks) {
    // Picks {7, 2} sort to (2, 1), (7, 0): the third valid pixel goes to out[1] and the eighth to
    // out[0], so the result keeps the draw order. The picks must be distinct; a repeated position
    // would already be passed when its turn comes, and no later pick would match.
    std::vector<std::pair<std::size_t, std::size_t>> order(picks.size());  // (position, slot)
    for (std::size_t i = 0; i < picks.size(); ++i) order[i] = {picks[i], i};
    std::sort(order.begin(), order.end());
    PixelSet out(picks.size());
    std::size_t next = 0, position = 0;
    for (const auto& f : frames) {
        for (const auto& c : f.pixels) {
            // Leaves only the current frame; each remaining frame then stops at its first pixel.
            if (next == order.size()) break;
            if (!is_valid_pixel(c)) continue;
            if (position == order[next].first) out[order[next++].second] = c;
            ++position;
        }
    }
    return out;
}

}  // namespace

Vec3 mean3(std::span<const Vec3> v) {
    Vec3 s{0.0, 0.0, 0.0};
    for (const auto& c : v)
        for (int k = 0; k < 3; ++k) s[k] += c[k];
    const double n = static_cast<double>(v.size());
    return {s[0] / n, s[1] / n, s[2] / n};
}

// The channels are judged together, so a saturated colour such as (1.0, 0.3, 0.0) stays valid
// although two of its channels are at the limits.
bool is_valid_pixel(const Vec3& c) noexcept {
    const bool black = c[0] <= CLIP_LO && c[1] <= CLIP_LO && c[2] <= CLIP_LO;
    const bool white = c[0] >= CLIP_HI && c[1] >= CLIP_HI && c[2] >= CLIP_HI;
    return !black && !white;
}

// Counts the valid pixels first, because the draw needs the total and an empty total must fail
// before anything is drawn. When everything fits into max_px, the pixels come back in frame order
// and the seed has no effect; otherwise they come back in draw order.
PixelSet sample_pixels(std::span<const Image> frames, std::size_t max_px, std::uint64_t seed) {
    std::size_t total = 0;
    for (const auto& f : frames)
        for (const auto& c : f.pixels) total += is_valid_pixel(c) ? 1 : 0;
    if (total == 0) throw ValueError(NO_VALID_PIXELS);

    PixelSet out;
    if (total <= max_px) {
        out.reserve(total);
        for (const auto& f : frames)
            for (const auto& c : f.pixels)
                if (is_valid_pixel(c)) out.push_back(c);
        return out;
    }

    // Draw positions among the valid pixels, then collect them in one pass over the frames
    // without building the full list of valid pixels: a slot per position (instead of
    // sorting the picks) says where each drawn pixel goes.
    const std::vector<std::size_t> picks = choice_without_replacement(total, max_px, seed);
    // Marks a position that was not drawn. Slot numbers must stay below this value to be told
    // apart from it, hence the switch to gather_sorted for larger draws.
    constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
    if (picks.size() >= NONE) return gather_sorted(frames, picks);
    std::vector<std::uint32_t> slot(total, NONE);
    for (std::size_t i = 0; i < picks.size(); ++i) slot[picks[i]] = static_cast<std::uint32_t>(i);
    out.resize(picks.size());
    std::size_t position = 0;
    for (const auto& f : frames) {
        for (const auto& c : f.pixels) {
            if (!is_valid_pixel(c)) continue;
            // position counts valid pixels only, in the same frame and row order as the counting
            // pass. It has to advance for undrawn pixels too, or the later picks would land on the
            // wrong pixels.
            const std::uint32_t s = slot[position++];
            if (s != NONE) out[s] = c;
        }
    }
    return out;
}

PixelSet sample_pixels(const Image& image, std::size_t max_px, std::uint64_t seed) {
    return sample_pixels(std::span<const Image>(&image, 1), max_px, seed);
}

// With 240000 pixels, 3 groups get 80000 each. With 200 groups the division gives 1200, the
// minimum raises it to 2000, and the pool grows to 400000, so max_px is a target and not a hard
// limit. Zero groups count as one to avoid dividing by zero.
std::size_t balanced_quota(std::size_t groups, std::size_t max_px) {
    return std::max(BALANCED_MIN_PER_REFERENCE, max_px / std::max<std::size_t>(groups, 1));
}

// sample_pixels returns at most quota pixels, so a shorter result means the group has no more
// valid ones. The full quota is then drawn again from that result with repetition, which can leave
// some pixels out while others appear several times. A group without a valid pixel throws.
PixelSet balanced_share(std::span<const Image> frames, std::size_t quota, std::uint64_t seed) {
    PixelSet px = sample_pixels(frames, quota, seed);
    if (px.size() >= quota) return px;
    PixelSet repeated;
    repeated.reserve(quota);
    for (std::size_t idx : choice_with_replacement(px.size(), quota, seed)) repeated.push_back(px[idx]);
    return repeated;
}

std::pair<PixelSet, std::vector<std::size_t>> sample_balanced(std::span<const std::optional<FrameList>> groups,
                                                              std::size_t max_px, std::uint64_t seed) {
    // Pointers into the caller's groups avoid copying whole frames; they are used only during this
    // call.
    std::vector<const FrameList*> present;
    for (const auto& g : groups)
        if (g.has_value()) present.push_back(&*g);
    if (present.empty()) throw ValueError(NO_REFERENCE);

    const std::size_t quota = balanced_quota(present.size(), max_px);
    PixelSet out;
    out.reserve(quota * present.size());
    std::vector<std::size_t> counts;
    for (std::size_t i = 0; i < present.size(); ++i) {
        // i counts present groups only: with the second of three groups absent, the third is drawn
        // with seed + 1. Code that builds the pool through balanced_share must number the groups
        // the same way to get the same pixels.
        const PixelSet share = balanced_share(*present[i], quota, seed + i);
        out.insert(out.end(), share.begin(), share.end());
        counts.push_back(quota);
    }
    return {std::move(out), std::move(counts)};
}

Vec3 spread_mean(std::span<const Image> frames) {
    return mean3(to_oklab(sample_pixels(frames, SPREAD_SAMPLE_CAP, 0)));
}

Json reference_spread(std::span<const FrameList> groups) {
    std::vector<Vec3> means;
    for (const auto& g : groups) means.push_back(spread_mean(g));
    return reference_spread(std::span<const Vec3>(means));
}

Json reference_spread(std::span<const Vec3> means) {
    if (means.empty()) throw ValueError(NO_REFERENCE);

    Json per = Json::array();
    for (const auto& m : means) per.push_back(rounded(m, 4));
    Json r = Json::object();
    r["count"] = means.size();
    // A single reference has nothing to disagree with, so it gets its own verdict instead of
    // "einig".
    if (means.size() == 1) {
        r["colour_spread"] = 0.0;
        r["lightness_spread"] = 0.0;
        r["verdict"] = "einzeln";
        r["agree"] = true;
        r["per_reference_oklab"] = per;
        return r;
    }
    // Each reference counts once here, however many frames or pixels it has.
    const Vec3 centre = mean3(means);
    double colour = 0.0, lightness = 0.0;
    for (const auto& m : means) {
        // The spread is the largest distance from the centre, not the distance between references.
        // Two means at a = 0.00 and a = 0.12 with equal b have their centre at 0.06, so the spread
        // is 0.06 and the verdict "gemischt", which still counts as agreeing.
        colour = std::max(colour, std::hypot(m[1] - centre[1], m[2] - centre[2]));
        lightness = std::max(lightness, std::fabs(m[0] - centre[0]));
    }
    // Judged before rounding: a spread of 0.04998 is recorded as 0.05 but still gets "einig".
    const char* verdict = spread_verdict(colour);
    r["colour_spread"] = round_to(colour, 4);
    r["lightness_spread"] = round_to(lightness, 4);
    r["per_reference_oklab"] = per;
    r["verdict"] = verdict;
    r["agree"] = std::string(verdict) != "uneinig";
    return r;
}

const char* spread_verdict(double colour_spread) noexcept {
    if (colour_spread < 0.05) return "einig";
    if (colour_spread < 0.08) return "gemischt";
    return "uneinig";
}

std::pair<Vec3, Mat3> oklab_stats(std::span<const Vec3> pixels) { return oklab_stats(LabPixels(pixels)); }

std::pair<Vec3, Mat3> oklab_stats(const LabPixels& pixels) {
    const PixelSet& lab = pixels.lab;
    const Vec3 mu = mean3(lab);
    Mat3 cov{};
    for (const auto& c : lab) {
        const Vec3 d{c[0] - mu[0], c[1] - mu[1], c[2] - mu[2]};
        // Only the upper triangle is summed; the loop below divides it and mirrors it, so the
        // matrix is exactly symmetric.
        for (int r = 0; r < 3; ++r)
            for (int k = r; k < 3; ++k) cov[r][k] += d[r] * d[k];
    }
    const double div = static_cast<double>(lab.size()) - 1.0;
    for (int r = 0; r < 3; ++r)
        for (int k = r; k < 3; ++k) {
            cov[r][k] /= div;
            cov[k][r] = cov[r][k];
        }
    return {mu, cov};
}

Json describe(std::span<const Vec3> pixels) { return describe(LabPixels(pixels)); }

Json describe(const LabPixels& measured) {
    const std::span<const Vec3> pixels = measured.srgb;
    const PixelSet& lab = measured.lab;
    const std::size_t n = pixels.size();
    std::vector<double> luma(n), lightness(n), chroma(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 lin = srgb_to_linear(pixels[i]);
        luma[i] = LUMA_WEIGHTS[0] * lin[0] + LUMA_WEIGHTS[1] * lin[1] + LUMA_WEIGHTS[2] * lin[2];
        lightness[i] = lab[i][0];
        chroma[i] = std::sqrt(lab[i][1] * lab[i][1] + lab[i][2] * lab[i][2]);
    }
    // The order matters, since the results are read by index: lp[5] is the 75th percentile, used
    // only as the threshold for bright pixels and not recorded.
    const double luma_q[] = {1.0, 5.0, 50.0, 95.0, 99.0, 75.0};
    // luma has to keep its pixel order, because the loop over bright pixels pairs luma[i] with
    // pixels[i]. Lightness and chroma are not needed by index again and can be handed to the
    // in-place variants once their means are taken.
    const std::vector<double> lp = percentiles(luma, luma_q);
    const double l_q[] = {5.0, 95.0};
    const double l_mean = mean_of(lightness);
    const double c_mean = mean_of(chroma);
    const std::vector<double> lpq = percentiles_inplace(lightness, l_q);
    const double c_p95 = percentile_inplace(chroma, 95.0);

    const Vec3 mean_rgb = mean3(pixels);
    const Vec3 mean_lab = mean3(lab);

    Vec3 white{0.0, 0.0, 0.0};
    std::size_t bright = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (luma[i] >= lp[5]) {
            ++bright;
            for (int k = 0; k < 3; ++k) white[k] += pixels[i][k];
        }
    }
    // With 10 or fewer bright pixels the estimate would hang on a handful of values, so the mean
    // of the whole picture stands in for white.
    if (bright > 10)
        for (double& v : white) v /= static_cast<double>(bright);
    else
        white = mean_rgb;
    // Dividing by the mean of the three channels removes brightness and leaves the cast: white
    // (0.9, 0.8, 0.7) has mean 0.8 and gives (1.125, 1.0, 0.875). The ratios are taken on
    // sRGB-encoded values, and WB_FLOOR keeps a black picture from dividing by zero.
    const double white_mean = (white[0] + white[1] + white[2]) / 3.0;
    const double wb_div = std::max(white_mean, WB_FLOOR);
    const Vec3 wb{white[0] / wb_div, white[1] / wb_div, white[2] / wb_div};

    std::size_t skin = 0;
    Vec3 skin_sum{0.0, 0.0, 0.0};
    for (const auto& c : lab) {
        if (skin_weight_above(c, 0.5)) {
            ++skin;
            for (int k = 0; k < 3; ++k) skin_sum[k] += c[k];
        }
    }
    const double skin_fraction = static_cast<double>(skin) / static_cast<double>(n);

    Json r = Json::object();
    r["luma_percentiles"] = Json{{"p1", round_to(lp[0], 4)}, {"p5", round_to(lp[1], 4)}, {"p50", round_to(lp[2], 4)},
                                 {"p95", round_to(lp[3], 4)}, {"p99", round_to(lp[4], 4)}};
    r["oklab_mean"] = rounded(mean_lab, 4);
    r["lightness"] = Json{{"mean", round_to(l_mean, 4)}, {"p5", round_to(lpq[0], 4)}, {"p95", round_to(lpq[1], 4)}};
    r["chroma"] = Json{{"mean", round_to(c_mean, 4)}, {"p95", round_to(c_p95, 4)}};
    r["mean_rgb"] = rounded(mean_rgb, 4);
    r["white_balance_ratio_rgb"] = rounded(wb, 4);
    r["skin_fraction"] = round_to(skin_fraction, 4);
    // Tests the unrounded share: 200 skin pixels of 200000 give null, 201 give a mean, although
    // both shares are recorded as 0.001. The test also keeps s from being zero.
    if (skin_fraction > 0.001) {
        const double s = static_cast<double>(skin);
        r["skin_oklab_mean"] = rounded(Vec3{skin_sum[0] / s, skin_sum[1] / s, skin_sum[2] / s}, 4);
    } else {
        r["skin_oklab_mean"] = nullptr;
    }
    r["contrast_p95_minus_p5"] = round_to(lpq[1] - lpq[0], 4);
    // Has to follow the luma, chroma and contrast entries, which guess_transfer reads back from r.
    r["transfer_guess"] = guess_transfer(r);
    return r;
}

// Works on the rounded figures of the record, so a stored record gives the same answer as a fresh
// one. For example p1 0.05, contrast 0.35 and chroma p95 0.06 raise three flags, enough for
// "log_oder_flach" even with p99 at 0.9. A missing key throws.
std::string guess_transfer(const Json& stats) {
    // A value that is not a number, such as null, becomes NaN; every comparison below is then
    // false and the flag stays down.
    auto num = [](const Json& v) { return v.is_number() ? v.get<double>() : std::numeric_limits<double>::quiet_NaN(); };
    const Json& luma = stats.at("luma_percentiles");
    int flags = 0;
    flags += num(luma.at("p1")) > 0.035 ? 1 : 0;
    flags += num(stats.at("contrast_p95_minus_p5")) < 0.42 ? 1 : 0;
    flags += num(stats.at("chroma").at("p95")) < 0.075 ? 1 : 0;
    flags += num(luma.at("p99")) < 0.8 ? 1 : 0;
    return flags >= 3 ? "log_oder_flach" : "display_referred";
}

std::vector<Vec3> band_profile(std::span<const Vec3> pixels, int bands) {
    return band_profile_lab(to_oklab(pixels), bands);
}

Json split_tone_error(std::span<const Vec3> a, std::span<const Vec3> b, int bands) {
    return split_tone_error(LabPixels(a), LabPixels(b), bands);
}

std::vector<Vec3> band_profile(const LabPixels& pixels, int bands) { return band_profile_lab(pixels.lab, bands); }

Json split_tone_error(const LabPixels& a, const LabPixels& b, int bands) {
    return split_tone_error_of_profiles(band_profile(a, bands), band_profile(b, bands));
}

// Pairs the bands by rank and compares only a and b, so a difference in lightness does not count
// as an error.
Json split_tone_error_of_profiles(std::span<const Vec3> pa, std::span<const Vec3> pb) {
    if (pa.empty() || pa.size() != pb.size()) throw ValueError("Bandprofile unterschiedlicher Laenge.");
    double worst = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < pa.size(); ++i) {
        const double d = std::hypot(pa[i][1] - pb[i][1], pa[i][2] - pb[i][2]);
        worst = std::max(worst, d);
        sum += d;
    }
    // The swing is how far b moves from the darkest to the brightest band: -0.02 to 0.03 gives
    // 0.05. Against a swing of 0.01 in the other profile, swing_error is 0.04.
    const double swing_a = pa.back()[2] - pa.front()[2];
    const double swing_b = pb.back()[2] - pb.front()[2];
    Json r = Json::object();
    r["per_band_max"] = round_to(worst, 5);
    r["per_band_mean"] = round_to(sum / static_cast<double>(pa.size()), 5);
    r["b_swing_a"] = round_to(swing_a, 4);
    r["b_swing_b"] = round_to(swing_b, 4);
    r["swing_error"] = round_to(std::fabs(swing_a - swing_b), 4);
    return r;
}

Json match_quality(std::span<const Vec3> a, std::span<const Vec3> b) {
    return match_quality(LabPixels(a), LabPixels(b));
}

Json match_quality(const LabPixels& a, const LabPixels& b) {
    const PixelSet &la = a.lab, &lb = b.lab;
    const Vec3 ma = mean3(la), mb = mean3(lb);
    const Vec3 sa = std3(la, ma), sb = std3(lb, mb);
    const double dm = std::sqrt((ma[0] - mb[0]) * (ma[0] - mb[0]) + (ma[1] - mb[1]) * (ma[1] - mb[1]) +
                                (ma[2] - mb[2]) * (ma[2] - mb[2]));
    const double ds = std::sqrt((sa[0] - sb[0]) * (sa[0] - sb[0]) + (sa[1] - sb[1]) * (sa[1] - sb[1]) +
                                (sa[2] - sb[2]) * (sa[2] - sb[2]));
    Json r = Json::object();
    r["delta_mean"] = round_to(dm, 5);
    r["delta_spread"] = round_to(ds, 5);
    // Rounds the sum, not the rounded parts, so the last digit can differ: 0.000014 and 0.000014
    // are each recorded as 0.00001, but the score is 0.00003.
    r["score"] = round_to(dm + ds, 5);
    return r;
}

}  // namespace lumivane
