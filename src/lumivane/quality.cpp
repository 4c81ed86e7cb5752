#include "lumivane/quality.hpp"

#include <Eigen/Dense>
#include <algorithm>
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
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver((m + m.transpose()) / 2.0);
    const Eigen::Vector3d roots = solver.eigenvalues().cwiseMax(0.0).cwiseSqrt();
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
    if (ratios.empty()) return gain;
    gain.share_gt3 = 100.0 * static_cast<double>(above) / static_cast<double>(ratios.size());
    gain.mean_ratio = sum_out / sum_in;
    gain.p99 = percentile_inplace(ratios, 99.0);
    return gain;
}

MatchDistance match_distance(std::span<const Vec3> result, std::span<const Vec3> reference) {
    if (result.size() < 2 || reference.size() < 2)
        throw ValueError("Fuer den Abstand zur Referenz braucht es mindestens zwei Pixel je Seite.");
    const Moments a = moments(to_oklab(result)), r = moments(to_oklab(reference));
    const Eigen::Matrix3d root_r = sym_sqrt_clipped(r.covariance);
    const Eigen::Matrix3d cross = sym_sqrt_clipped(root_r * a.covariance * root_r);
    MatchDistance m;
    m.d_mean = (a.mean - r.mean).norm();
    m.d_cov = std::sqrt(std::max(0.0, (a.covariance + r.covariance - 2.0 * cross).trace()));
    m.w2 = std::hypot(m.d_mean, m.d_cov);
    m.d_std = (a.deviation - r.deviation).norm();
    m.score = m.d_mean + m.d_std;
    return m;
}

}  // namespace lumivane
