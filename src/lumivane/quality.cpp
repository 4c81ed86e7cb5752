/*
 * Measures what a colour change did to a picture, working in OKLab throughout. One entry point
 * compares neighbouring pixels before and after to find amplified texture, one gives the distance
 * between two colour distributions, and one gathers figures on hue, tint, lightness and colour
 * splitting against a reference. Where before and after are compared, index i means the same pixel
 * in both, so their sizes must match; a reference is used only as a set of colours and may have
 * any pixel count. Figures that lack enough pixels to mean anything keep the default of their
 * result struct.
 */
#include "lumivane/quality.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "lumivane/colorspace.hpp"
#include "support/errors.hpp"
#include "support/numeric.hpp"

namespace lumivane {
namespace {

PixelSet to_oklab(std::span<const Vec3> srgb) {
    PixelSet lab(srgb.size());
    srgb_to_oklab(srgb, std::span<Vec3>(lab));
    return lab;
}

double distance(const Vec3& p, const Vec3& q) noexcept {
    const double dl = p[0] - q[0], da = p[1] - q[1], db = p[2] - q[2];
    return std::sqrt(dl * dl + da * da + db * db);
}

// Calls f(i, j) for every horizontally, then every vertically adjacent pair of pixel indices.
template <class F>
void for_adjacent_pairs(int height, int width, F f) {
    // A picture 3 wide and 2 high gives 4 horizontal and 3 vertical pairs. Each pair is visited
    // once, with the left or upper pixel first; a single pixel gives none.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x + 1 < width; ++x) {
            const auto i = static_cast<std::size_t>(y) * width + x;
            f(i, i + 1);
        }
    for (int y = 0; y + 1 < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto i = static_cast<std::size_t>(y) * width + x;
            f(i, i + static_cast<std::size_t>(width));
        }
}

struct Moments {
    Eigen::Vector3d mean;
    Eigen::Matrix3d covariance;  // divisor N - 1
    Eigen::Vector3d deviation;   // divisor N
};

// Takes a first pass for the mean and a second for the scatter around it. It needs at least two
// colours, because the covariance divides by N - 1; match_distance checks this before calling.
Moments moments(const PixelSet& lab) {
    const auto n = static_cast<double>(lab.size());
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const Vec3& c : lab) mean += Eigen::Vector3d(c[0], c[1], c[2]);
    mean /= n;
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (const Vec3& c : lab) {
        const Eigen::Vector3d d = Eigen::Vector3d(c[0], c[1], c[2]) - mean;
        scatter += d * d.transpose();
    }
    return {mean, scatter / (n - 1.0), (scatter.diagonal() / n).cwiseSqrt()};
}

// Square root of the symmetric part, negative eigenvalues (rounding) taken as zero.
Eigen::Matrix3d sym_sqrt_clipped(const Eigen::Matrix3d& m) {
    // Averaging with the transpose removes the slight asymmetry that rounding leaves in matrix
    // products; the solver assumes a symmetric matrix and reads just one triangle.
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver((m + m.transpose()) / 2.0);
    const Eigen::Vector3d roots = solver.eigenvalues().cwiseMax(0.0).cwiseSqrt();
    // The root has the same eigenvectors and the square roots of the eigenvalues, so multiplying
    // it by itself gives back the symmetric part, apart from clipped values.
    return solver.eigenvectors() * roots.asDiagonal() * solver.eigenvectors().transpose();
}

}  // namespace

TextureGain texture_gain(const Image& before, const Image& after) {
    if (before.height != after.height || before.width != after.width)
        throw ValueError("Vorher- und Nachher-Bild sind verschieden gross.");
    const PixelSet in = to_oklab(before.pixels), out = to_oklab(after.pixels);
    std::vector<double> ratios;
    double sum_in = 0.0, sum_out = 0.0;
    std::size_t all_pairs = 0, above = 0;
    for_adjacent_pairs(before.height, before.width, [&](std::size_t i, std::size_t j) {
        ++all_pairs;
        const double din = distance(in[i], in[j]);
        // The pair is chosen by its distance before the change, so edges and nearly identical
        // neighbours are left out. The distance is the divisor below, and the lower bound decides
        // how small it can get. Written as a negation, the test also drops NaN distances.
        if (!(din >= SMOOTH_PAIR_MIN && din <= SMOOTH_PAIR_MAX)) return;
        const double dout = distance(out[i], out[j]);
        ratios.push_back(dout / din);
        above += dout / din > TEXTURE_GAIN_LIMIT;
        sum_in += din;
        sum_out += dout;
    });
    TextureGain gain;
    gain.smooth_pairs = ratios.size();
    if (all_pairs > 0) gain.smooth_fraction = static_cast<double>(ratios.size()) / static_cast<double>(all_pairs);
    // Without a smooth pair there is nothing to divide by; only the pair count and fraction are
    // filled in.
    if (ratios.empty()) return gain;
    gain.share_gt3 = 100.0 * static_cast<double>(above) / static_cast<double>(ratios.size());
    // The ratio of the sums gives weight to larger steps. Pairs going from 0.01 to 0.03 and from
    // 0.03 to 0.03 yield 0.06 / 0.04 = 1.5, where the mean of the single ratios would be 2.
    gain.mean_ratio = sum_out / sum_in;
    gain.p99 = percentile_inplace(ratios, 99.0);
    return gain;
}

// Treats both colour sets as Gaussian distributions and takes the 2-Wasserstein distance between
// them, split into a part for the means and one for the covariances. Pixel positions play no role.
MatchDistance match_distance(std::span<const Vec3> result, std::span<const Vec3> reference) {
    if (result.size() < 2 || reference.size() < 2)
        throw ValueError("Fuer den Abstand zur Referenz braucht es mindestens zwei Pixel je Seite.");
    const Moments a = moments(to_oklab(result)), r = moments(to_oklab(reference));
    const Eigen::Matrix3d root_r = sym_sqrt_clipped(r.covariance);
    // Enclosing the covariance between two roots keeps the product symmetric, which the plain
    // product of two covariances generally is not, so a real symmetric root exists.
    const Eigen::Matrix3d cross = sym_sqrt_clipped(root_r * a.covariance * root_r);
    MatchDistance m;
    m.d_mean = (a.mean - r.mean).norm();
    // Equal covariances cancel to zero, and rounding may push the trace slightly below it, hence
    // the clamp. On a single axis with variances 0.04 and 0.01 this is sqrt(0.04 + 0.01 - 2 *
    // 0.02) = 0.1, the difference of the deviations 0.2 and 0.1.
    m.d_cov = std::sqrt(std::max(0.0, (a.covariance + r.covariance - 2.0 * cross).trace()));
    m.w2 = std::hypot(m.d_mean, m.d_cov);
    m.d_std = (a.deviation - r.deviation).norm();
    // The score uses the per-channel deviations instead of d_cov, so differences in how the
    // channels vary together show up in w2 but not here.
    m.score = m.d_mean + m.d_std;
    return m;
}

}  // namespace lumivane

namespace lumivane {
namespace {

constexpr double PI = 3.14159265358979323846;

// Takes a copy, because the in-place percentile may reorder its input.
double median_of(std::vector<double> v) { return percentile_inplace(v, 50.0); }

// The values must not be empty, as the sum is divided by their count.
double mean_of(std::span<const double> v) {
    double sum = 0.0;
    for (const double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

// Median a and median b of the colours `keep` selects.
template <class Keep>
std::array<double, 2> median_ab(const PixelSet& lab, Keep keep) {
    // The medians of a and b are taken separately, so the resulting pair need not be a colour that
    // occurs in the picture.
    std::vector<double> a, b;
    for (std::size_t i = 0; i < lab.size(); ++i)
        if (keep(i)) a.push_back(lab[i][1]), b.push_back(lab[i][2]);
    return {median_of(std::move(a)), median_of(std::move(b))};
}

std::vector<double> lightness_of(const PixelSet& lab) {
    std::vector<double> l(lab.size());
    for (std::size_t i = 0; i < lab.size(); ++i) l[i] = lab[i][0];
    return l;
}

// 0, 1 or 2: the lightness third of `L` by the cuts at the 33rd and 67th percentiles.
struct Thirds {
    double lo, hi;
    explicit Thirds(std::vector<double> lightness) {
        const double qs[] = {100.0 / 3.0, 200.0 / 3.0};
        const std::vector<double> cuts = percentiles_inplace(lightness, qs);
        lo = cuts[0];
        hi = cuts[1];
    }
    // A value equal to a cut belongs to the third above it: with cuts 0.4 and 0.7, a lightness of
    // 0.4 gives 1 and 0.7 gives 2.
    int of(double L) const noexcept { return L < lo ? 0 : (L < hi ? 1 : 2); }
};

// Hue figures and new colour, each picture's colours taken about its own cast (median a, b).
void colour_figures(const PixelSet& b, const PixelSet& a, LookFigures& out) {
    // Measuring from each picture's own median means that an even tint over the whole picture does
    // not count as a hue turn or as new colour.
    const auto cast_b = median_ab(b, [](std::size_t) { return true; });
    const auto cast_a = median_ab(a, [](std::size_t) { return true; });
    std::vector<double> turns;
    std::size_t new_colour = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double rba = b[i][1] - cast_b[0], rbb = b[i][2] - cast_b[1];
        const double raa = a[i][1] - cast_a[0], rab = a[i][2] - cast_a[1];
        const double before = std::hypot(rba, rbb), after = std::hypot(raa, rab);
        // The hue angle of a nearly grey pixel is mostly noise, so only pixels coloured beforehand
        // contribute a turn.
        if (before >= LOOK_COLOURED) {
            double turn = (std::atan2(rab, raa) - std::atan2(rbb, rba)) * (180.0 / PI);
            const double shifted = turn + 180.0;
            // Wraps the difference into 0 to 180 degrees. From 170 to -170 degrees the raw turn is
            // -340, shifted is -160, the floor term adds 360, and after subtracting 180 the result
            // is 20.
            turn = std::fabs(shifted - 360.0 * std::floor(shifted / 360.0) - 180.0);
            // A pixel that lost its colour has no reliable hue any more. It counts as a turn of 0
            // and so stays in the denominator of the share.
            turns.push_back(after < LOOK_MUTED ? 0.0 : turn);
        }
        new_colour += before < LOOK_NEUTRAL && after >= LOOK_SATURATED;
    }
    const double n = static_cast<double>(b.size());
    out.coloured_share = 100.0 * static_cast<double>(turns.size()) / n;
    out.new_colour = 100.0 * static_cast<double>(new_colour) / n;
    // Below 3 percent of coloured pixels the hue figures would rest on too few values and stay at
    // their defaults. This also ensures that turns is not empty for the division below.
    if (!(out.coloured_share >= 3.0)) return;
    std::size_t over = 0;
    for (const double t : turns) over += t > 45.0;
    out.hue_gt45 = 100.0 * static_cast<double>(over) / static_cast<double>(turns.size());
    out.hue_p90 = percentile_inplace(turns, 90.0);
}

// The references' cast per lightness third against the near-neutral pixels' tint, and the
// lightness percentiles against the references'.
void look_reached(const PixelSet& b, const PixelSet& a, const PixelSet& r, LookFigures& out) {
    const Thirds ref_thirds(lightness_of(r));
    std::array<std::array<double, 2>, 3> cast{};
    for (int t = 0; t < 3; ++t)
        cast[static_cast<std::size_t>(t)] = median_ab(r, [&](std::size_t i) { return ref_thirds.of(r[i][0]) == t; });

    // Before and reference are each cut by their own percentiles, so the darkest third is held
    // against the darkest third even if one picture is brighter overall.
    const Thirds thirds(lightness_of(b));
    std::array<std::size_t, 3> count{};
    std::array<std::array<double, 4>, 3> sums{};  // before a, b and after a, b of the neutrals
    std::size_t neutral = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Neutral is judged here by the distance from true grey, not from the picture's cast as in
        // colour_figures, because the cast itself is what is being measured.
        if (!(std::hypot(b[i][1], b[i][2]) < LOOK_NEUTRAL)) continue;
        ++neutral;
        // The third follows from the lightness before the change and is used for both sums, so a
        // pixel that becomes brighter still counts in its old third.
        const auto t = static_cast<std::size_t>(thirds.of(b[i][0]));
        ++count[t];
        sums[t][0] += b[i][1];
        sums[t][1] += b[i][2];
        sums[t][2] += a[i][1];
        sums[t][3] += a[i][2];
    }
    const double n = static_cast<double>(b.size());
    out.neutral_share = 100.0 * static_cast<double>(neutral) / n;
    std::vector<double> before, after;
    for (std::size_t t = 0; t < 3; ++t) {
        // A third counts once its neutral pixels make up 1 percent of the picture, 100 of 10000
        // for example. The test also keeps c from being zero.
        if (!(static_cast<double>(count[t]) / n >= 0.01)) continue;
        const double c = static_cast<double>(count[t]);
        before.push_back(std::hypot(sums[t][0] / c - cast[t][0], sums[t][1] / c - cast[t][1]));
        after.push_back(std::hypot(sums[t][2] / c - cast[t][0], sums[t][3] / c - cast[t][1]));
    }
    if (!before.empty()) {
        out.tint_before = mean_of(before);
        out.tint_after = mean_of(after);
        // 1 means the neutrals took on the reference tint fully, 0 that they came no closer, and a
        // negative value that they moved away: 0.04 before and 0.01 after give 0.75. A starting
        // distance of zero has no such ratio, so the figure is left alone.
        if (*out.tint_before != 0.0) out.tint_reach = 1.0 - *out.tint_after / *out.tint_before;
    }

    std::vector<double> qs;
    // Comparing percentiles works for pictures with different pixel counts. The ends 0 and 100 are
    // left out, so a lone extreme pixel has little effect.
    for (int q = 1; q <= 99; ++q) qs.push_back(q);
    const std::vector<double> pr = percentiles(lightness_of(r), qs);
    const std::vector<double> pb = percentiles(lightness_of(b), qs);
    const std::vector<double> pa = percentiles(lightness_of(a), qs);
    double sb = 0.0, sa = 0.0;
    for (std::size_t k = 0; k < qs.size(); ++k) {
        sb += std::fabs(pb[k] - pr[k]);
        sa += std::fabs(pa[k] - pr[k]);
    }
    // This is the mean gap over the 99 percentiles; a picture 0.1 darker than the reference at
    // each of them gives 0.1.
    out.light_before = sb / static_cast<double>(qs.size());
    out.light_after = sa / static_cast<double>(qs.size());
}

// The picture averaged over 2 x 2 blocks (an odd last row or column dropped), row-major.
PixelSet box2(const PixelSet& lab, int height, int width, int& h2, int& w2) {
    // The caller receives the reduced size through h2 and w2: 5 rows by 3 columns become 2 by 1. A
    // side shorter than 2 gives an empty result.
    h2 = height / 2;
    w2 = width / 2;
    PixelSet out(static_cast<std::size_t>(h2) * static_cast<std::size_t>(w2));
    for (int y = 0; y < h2; ++y)
        for (int x = 0; x < w2; ++x) {
            const auto at = [&](int dy, int dx) -> const Vec3& {
                return lab[static_cast<std::size_t>(2 * y + dy) * static_cast<std::size_t>(width) +
                           static_cast<std::size_t>(2 * x + dx)];
            };
            Vec3& o = out[static_cast<std::size_t>(y) * static_cast<std::size_t>(w2) + static_cast<std::size_t>(x)];
            for (int c = 0; c < 3; ++c) o[c] = (at(0, 0)[c] + at(0, 1)[c] + at(1, 0)[c] + at(1, 1)[c]) / 4.0;
        }
    return out;
}

// Neighbours 2, 4, 8 and 16 pixels apart (1, 2, 4, 8 blocks), to the right and below.
void one_colour_figures(const PixelSet& before, const PixelSet& after, int height, int width, LookFigures& out) {
    int h = 0, w = 0;
    // Averaging blocks first damps single-pixel noise, which would otherwise pass for colour
    // differences between neighbours. Both calls set h and w to the same values, as the pictures
    // have equal size.
    const PixelSet bi = box2(before, height, width, h, w);
    const PixelSet bo = box2(after, height, width, h, w);
    std::vector<double> slopes;
    double split = 0.0;
    for (const int offset : {1, 2, 4, 8}) {
        std::size_t same_n = 0, split_n = 0;
        const auto pair = [&](std::size_t i, std::size_t j) {
            const double dab_in = std::hypot(bi[j][1] - bi[i][1], bi[j][2] - bi[i][2]);
            const double dl_in = std::fabs(bi[j][0] - bi[i][0]);
            const double dab_out = std::hypot(bo[j][1] - bo[i][1], bo[j][2] - bo[i][2]);
            // Looks at pairs of nearly one colour that differ slightly in lightness and asks how
            // much colour difference the change put on that step: 0.02 of colour over 0.05 of
            // lightness gives 0.4. The lower lightness bound keeps the divisor from vanishing, and
            // the widest offset is left out.
            if (offset <= 4 && dab_in <= 0.01 && dl_in >= 0.01 && dl_in <= 0.1) slopes.push_back(dab_out / dl_in);
            // Unlike the slope test, this one also accepts pairs of equal lightness and takes in
            // all four offsets. It counts those whose colours lie clearly apart afterwards.
            if (dab_in <= 0.01 && dl_in <= 0.15) {
                ++same_n;
                split_n += dab_out >= 0.08;
            }
        };
        const auto index = [w](int y, int x) { return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x); };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x + offset < w; ++x) pair(index(y, x), index(y, x + offset));
        for (int y = 0; y + offset < h; ++y)
            for (int x = 0; x < w; ++x) pair(index(y, x), index(y + offset, x));
        // The worst offset counts, so a split visible at one distance is not averaged away by the
        // others. With no matching pair the divisor becomes 1 and the share 0.
        split = std::max(split, 100.0 * static_cast<double>(split_n) / static_cast<double>(std::max<std::size_t>(same_n, 1)));
    }
    out.tint_slope = slopes.empty() ? 0.0 : percentile_inplace(slopes, 99.0);
    out.colour_split = split;
}

}  // namespace

// Converts the three inputs once and passes them to the helpers, which each fill their own fields
// of the result. The size checks come first because the helpers index both pictures alike and
// divide by the pixel count.
LookFigures look_figures(const Image& before, const Image& after, std::span<const Vec3> reference) {
    if (before.height != after.height || before.width != after.width)
        throw ValueError("Vorher- und Nachher-Bild sind verschieden gross.");
    if (reference.empty() || before.pixels.empty())
        throw ValueError("Fuer die Look-Kennzahlen braucht es Bildpunkte vorher, nachher und in der Referenz.");
    const PixelSet b = to_oklab(before.pixels), a = to_oklab(after.pixels), r = to_oklab(reference);
    LookFigures out;
    colour_figures(b, a, out);
    look_reached(b, a, r, out);
    one_colour_figures(b, a, before.height, before.width, out);
    std::size_t dark = 0, lifted = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dark is judged before the change, and the limit for lifted lies well above it, so a
        // small brightening from 0.24 to 0.30 does not count.
        if (!(b[i][0] < 0.25)) continue;
        ++dark;
        lifted += a[i][0] > 0.45;
    }
    // With fewer than 100 dark pixels a handful would swing the share, so the figure keeps its
    // default. 45 lifted out of 300 give 15 percent.
    if (dark >= 100) out.lifted_blacks = 100.0 * static_cast<double>(lifted) / static_cast<double>(dark);
    return out;
}

}  // namespace lumivane
