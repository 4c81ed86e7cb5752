// Exposure analysis and the lightness-scaling correction.
#include "lumivane/exposure.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "lumivane/colorspace.hpp"
#include "lumivane/transfer.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lumivane::exposure {
namespace {

std::vector<double> oklab_lightness(std::span<const Vec3> px) {
    std::vector<double> l(px.size());
    for (std::size_t i = 0; i < px.size(); ++i) l[i] = srgb_to_oklab(px[i])[0];
    return l;
}

struct Clipping {
    double highlights, shadows, single_channel;
};

// `high` and `low` need all three channels at the limit, `any_high` just one: pure red (1, 0, 0)
// counts only as any_high. The counts add up over several add calls, so frames need not be joined
// first.
struct ClipCounts {
    std::size_t high = 0, low = 0, any_high = 0, total = 0;
    void add(std::span<const Vec3> px) noexcept {
        for (const Vec3& c : px) {
            high += c[0] >= CLIP_HIGH && c[1] >= CLIP_HIGH && c[2] >= CLIP_HIGH;
            low += c[0] <= CLIP_LOW && c[1] <= CLIP_LOW && c[2] <= CLIP_LOW;
            any_high += c[0] >= CLIP_HIGH || c[1] >= CLIP_HIGH || c[2] >= CLIP_HIGH;
        }
        total += px.size();
    }
    // Needs at least one pixel added before; with a total of 0 the shares are 0/0, which is NaN.
    Clipping shares() const noexcept {
        const double n = static_cast<double>(total);
        return {static_cast<double>(high) / n, static_cast<double>(low) / n, static_cast<double>(any_high) / n};
    }
};

// Takes the lightness by value because the percentile step works in place on it. The results
// follow the order of `qs`: median first, then the 5th and 95th percentile.
Json record_of(std::vector<double> l, const Clipping& clip) {
    const double qs[] = {50.0, 5.0, 95.0};
    const std::vector<double> p = percentiles_inplace(l, qs);
    const double median = p[0], range = p[2] - p[1];
    // A median of 0.26 gives 3·log2(0.52/0.26) = 3 stops. A practically black set gets 0, because
    // the ratio would otherwise grow without bound or divide by zero.
    const double stops = median > 0.0001 ? 3.0 * std::log2(TARGET_L / median) : 0.0;

    Json record;
    record["median_L"] = round_to(median, 4);
    record["befund"] = classify(median);
    record["stops_bis_ziel"] = round_to(stops, 2);
    record["tonumfang"] = round_to(range, 4);
    // The flags are decided on the unrounded values: a range of 0.34998 is stored as 0.35 and
    // still counts as flat.
    record["flau"] = range < FLAT_RANGE;
    record["clipping_lichter"] = round_to(clip.highlights, 5);
    record["clipping_schatten"] = round_to(clip.shadows, 5);
    record["clipping_einzelkanal"] = round_to(clip.single_channel, 5);
    record["clipping_kritisch"] = clip.highlights > CRITICAL_HIGHLIGHTS || clip.shadows > CRITICAL_SHADOWS;
    return record;
}

// NaN fails the first comparison and becomes 0; std::clamp would let it through.
inline double clamp01(double x) noexcept { return x > 0.0 ? (x < 1.0 ? x : 1.0) : 0.0; }

}  // namespace

// The window runs from about 0.42 to 0.62, and a median exactly on a bound is "normal".
std::string classify(double median_l) {
    if (median_l < TARGET_L - TARGET_TOLERANCE) return "unterbelichtet";
    if (median_l > TARGET_L + TARGET_TOLERANCE) return "ueberbelichtet";
    return "normal";
}

Json analyze(std::span<const Vec3> px, std::optional<std::span<const Vec3>> roh) {
    ClipCounts counts;
    counts.add(roh ? *roh : px);
    return record_of(oklab_lightness(px), counts.shares());
}

Json analyze(std::span<const Vec3> px, std::span<const Image> roh_frames) {
    ClipCounts counts;
    for (const Image& f : roh_frames) counts.add(f.pixels);
    return record_of(oklab_lightness(px), counts.shares());
}

Json analyze(const LabPixels& px, std::span<const Image> roh_frames) {
    ClipCounts counts;
    for (const Image& f : roh_frames) counts.add(f.pixels);
    return record_of(px.lightness(), counts.shares());
}

namespace {

// A finding without a numeric highlight share counts as holding detail, so a darkening stays
// limited when nothing is known about clipping.
bool highlights_hold_detail(const Json& finding) {
    const auto it = finding.find("clipping_lichter");
    return it == finding.end() || !it->is_number() || !(it->get<double>() > CRITICAL_HIGHLIGHTS);
}

// `lightness` gives the set's Oklab lightness; it is asked only when the correction needs it.
template <class Lightness>
Json correct_by(Lightness lightness, const Json& finding, double max_stops, bool keep_highlights) {
    const double desired = finding.at("stops_bis_ziel").get<double>();
    // max_stops must not be negative, or the bounds of std::clamp would be reversed.
    const double stops = std::clamp(desired, -max_stops, max_stops);
    const bool cut = std::fabs(desired - stops) > 1e-6;
    // With a median of 0.13 the wish is 6 stops; the default limit cuts it to 3, which makes the
    // factor 2 and the new median 0.26.
    double factor = std::pow(2.0, stops / 3.0);

    // Brightening must not push the existing highlights into clipping. Darkening a picture whose
    // highlights still hold detail must not turn its whites grey: such a picture (fog, snow, a
    // white room) is bright by intent, and pulling it down only makes it dull. Only blown
    // highlights say that a bright picture was overexposed.
    if (keep_highlights && (factor > 1.0 || (factor < 1.0 && highlights_hold_detail(finding)))) {
        std::vector<double> l = lightness();
        const double p995 = percentile_inplace(l, 99.5);
        // With the percentile at 0.8 a factor of 2 drops to 0.985/0.8, about 1.23. At 0.99 the
        // quotient falls below 1, and the outer max stops the brightening from turning into a
        // darkening.
        if (p995 > 1e-6 && factor > 1.0) factor = std::max(1.0, std::min(factor, HIGHLIGHT_CEILING / p995));
        // With the percentile at 0.95 a factor of 0.7 rises to 0.9/0.95, about 0.95. At 0.8 the
        // quotient exceeds 1, so the outer min leaves the picture unchanged.
        if (p995 > 1e-6 && factor < 1.0) factor = std::min(1.0, std::max(factor, HIGHLIGHT_FLOOR / p995));
    }
    // Turns the limited factor back into stops, as 3·log2(factor).
    const double applied = std::log2(factor * factor * factor);

    Json record;
    record["faktor"] = round_to(factor, 4);
    record["stops_gewuenscht"] = round_to(desired, 2);
    record["stops_angewendet"] = round_to(applied, 3);
    // True when max_stops cut the wish, or when the highlight limit changed it by more than 0.05
    // stops.
    record["gedeckelt"] = cut || std::fabs(applied - stops) > 0.05;
    record["befund"] = finding;
    return record;
}

}  // namespace

Json correct(std::span<const Vec3> px, const std::optional<Json>& befund, double max_stops, bool keep_highlights) {
    const Json finding = befund ? *befund : analyze(px);
    return correct_by([&] { return oklab_lightness(px); }, finding, max_stops, keep_highlights);
}

Json correct(const LabPixels& px, const Json& befund, double max_stops, bool keep_highlights) {
    return correct_by([&] { return px.lightness(); }, befund, max_stops, keep_highlights);
}

PixelSet apply_correction(std::span<const Vec3> rgb, const Json& p, double strength) {
    const double faktor = p.at("faktor").get<double>();
    // The blend is linear in the factor, not in stops: factor 2 at strength 0.5 gives 1.5, about
    // 1.75 stops rather than 1.5.
    const double f = 1.0 + (faktor - 1.0) * std::clamp(strength, 0.0, 1.0);
    PixelSet lab(rgb.size());
    srgb_to_oklab(rgb, lab);
    // Only L is scaled; a and b stay as they are until the gamut compression. A NaN passes this
    // clamp and is turned into 0 by clamp01 at the end.
    for (Vec3& c : lab) c[0] = std::clamp(c[0] * f, 0.0, LIGHTNESS_CEILING);
    gamut_compress_in_place(lab);
    // Input and output are the same set, so from here on `lab` holds sRGB.
    oklab_to_srgb(lab, lab);
    for (Vec3& c : lab)
        for (double& v : c) v = clamp01(v);
    return lab;
}

std::pair<Cube, Json> build_exposure_lut(std::span<const Vec3> px, int size, double strength,
                                         const std::string& title) {
    // The record describes the full correction; `strength` acts only on the LUT, so at 0.5 the
    // record still states the unblended factor and stops.
    Json record = correct(px);
    Cube lut = Cube::from_lattice_fn(
        [&](const PixelSet& lattice) { return apply_correction(lattice, record, strength); }, size, title);
    return {std::move(lut), std::move(record)};
}

}  // namespace lumivane::exposure
