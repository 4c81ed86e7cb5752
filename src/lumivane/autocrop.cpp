// Uniform border detection: four line scans from the outside inward with an edge test,
// after a separate cut of exact-black margins.
#include "lumivane/autocrop.hpp"

#include <algorithm>
#include <cmath>

#include "support/pyfmt.hpp"

namespace lumivane {
namespace {

// A rectangle of an image, so the scans can run on what the black margins leave
// without copying it.
struct Region {
    // Held by reference, so the image must outlive the region.
    const Image& image;
    int y0, x0, height, width;
};

// Figures per channel. A NaN pixel carries through to both, and the line then fails the tolerance
// test in line_scan.
struct LineStats {
    Vec3 mean;
    Vec3 sd;  // divisor N
};

// Mean and deviation of row or column `index` (counted inside the region).
LineStats line_stats(const Region& r, bool row, int index) {
    const int n = row ? r.width : r.height;
    // Neighbours in a column lie one full image row apart, so the step is the width of the image,
    // not of the region.
    const std::size_t stride = row ? 1 : static_cast<std::size_t>(r.image.width);
    const Vec3* p = row ? &r.image.at(r.y0 + index, r.x0) : &r.image.at(r.y0, r.x0 + index);
    Vec3 sum{0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const Vec3& c = p[i * stride];
        sum[0] += c[0];
        sum[1] += c[1];
        sum[2] += c[2];
    }
    LineStats s{};
    for (int c = 0; c < 3; ++c) s.mean[c] = sum[c] / n;
    Vec3 sq{0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const Vec3& c = p[i * stride];
        for (int k = 0; k < 3; ++k) sq[k] += (c[k] - s.mean[k]) * (c[k] - s.mean[k]);
    }
    for (int c = 0; c < 3; ++c) s.sd[c] = std::sqrt(sq[c] / n);
    return s;
}

// Width of the border band on one side: rows (or columns) from the outside inward.
// Comparisons are written so that NaN fails them, which ends the band.
int line_scan(const Region& r, bool rows, bool from_end, int limit, double tol, double min_step, int min_lines) {
    const int count = rows ? r.height : r.width;
    limit = std::min(limit, count);
    const auto line = [&](int i) { return line_stats(r, rows, from_end ? count - 1 - i : i); };

    const LineStats first = line(0);
    // Each line is compared with the outermost one, not with its neighbour. A slow gradient
    // therefore ends the band once it has moved more than tol from the start, however small its
    // single steps are.
    const Vec3 ref = first.mean;
    std::vector<Vec3> band{ref};
    int n = 0;
    LineStats current = first;
    for (int i = 0; i < limit; ++i) {
        if (i > 0) current = line(i);
        bool uniform = true;
        for (int c = 0; c < 3; ++c)
            uniform = uniform && current.sd[c] <= tol && std::fabs(current.mean[c] - ref[c]) <= tol;
        if (!uniform) break;
        band.push_back(current.mean);
        ++n;
    }
    // A band that reaches the limit has shown no line that fails, so there is no edge to judge:
    // with limit 18 and 18 uniform lines the result is 0. Past this check the loop is known to
    // have ended by its break, which is what makes `current` the edge below.
    if (n < min_lines || n >= limit) return 0;

    Vec3 mean{0, 0, 0};
    for (const Vec3& c : band)
        for (int k = 0; k < 3; ++k) mean[k] += c[k];
    for (double& m : mean) m /= static_cast<double>(band.size());
    double drift = 0.0;
    for (const Vec3& c : band)
        for (int k = 0; k < 3; ++k) drift = std::max(drift, std::fabs(c[k] - mean[k]));
    // `current` is line n, the first line that failed: the edge.
    const Vec3 edge = current.mean;
    // The largest jump in one channel decides. A NaN channel leaves step as it was, because
    // std::max keeps its first argument when the comparison fails.
    double step = 0.0;
    for (int k = 0; k < 3; ++k) step = std::max(step, std::fabs(edge[k] - mean[k]));
    // The jump must pass both tests. A drift of 0.02 asks for a step of 0.06; a drift of 0.005
    // asks for only 0.015, so the default min_step of 0.035 decides.
    if (!(step >= min_step && step >= BORDER_EDGE_TO_DRIFT * drift)) return 0;
    return n;
}

BorderWidths detect_in(const Region& r, double tol, double max_frac, double min_step, int min_lines) {
    const int h = r.height, w = r.width;
    if (h < BORDER_MIN_PICTURE || w < BORDER_MIN_PICTURE) return {};
    // line_scan refuses a band as long as the limit, so the limit must be at least min_lines + 1
    // for the shortest valid band to count. With h = 200, max_frac = 0.01 and min_lines = 3 the
    // share gives 2 and is raised to 4.
    const int vertical = std::max(static_cast<int>(std::floor(h * max_frac)), min_lines + 1);
    const int horizontal = std::max(static_cast<int>(std::floor(w * max_frac)), min_lines + 1);
    BorderWidths b;
    b.top = line_scan(r, true, false, vertical, tol, min_step, min_lines);
    b.bottom = line_scan(r, true, true, vertical, tol, min_step, min_lines);
    b.left = line_scan(r, false, false, horizontal, tol, min_step, min_lines);
    b.right = line_scan(r, false, true, horizontal, tol, min_step, min_lines);
    // The sides are scanned independently, so two valid bands can together leave too little. At h
    // = 200 the limit is 90, and bands of 89 at top and bottom leave 22 rows; then all four sides
    // are dropped, not just these two.
    if (h - b.top - b.bottom < BORDER_MIN_PICTURE || w - b.left - b.right < BORDER_MIN_PICTURE) return {};
    return b;
}

// Margins of exact zeros. Any positive value ends them, so dark scenes keep everything.
BorderWidths exact_black_margins(const Image& image) {
    const int h = image.height, w = image.width;
    int first_row = -1, last_row = -1, first_col = w, last_col = -1;
    const auto black = [](const Vec3& c) { return c[0] == 0.0 && c[1] == 0.0 && c[2] == 0.0; };
    for (int y = 0; y < h; ++y) {
        int x = 0;
        while (x < w && black(image.at(y, x))) ++x;
        if (x == w) continue;
        int x_end = w - 1;
        while (black(image.at(y, x_end))) --x_end;
        if (first_row < 0) first_row = y;
        last_row = y;
        first_col = std::min(first_col, x);
        last_col = std::max(last_col, x_end);
    }
    // A wholly black image has no such row and is left uncut.
    if (first_row < 0) return {};
    BorderWidths b{first_row, h - 1 - last_row, first_col, w - 1 - last_col};
    // One margin over the limit cancels all four. In an image of 100 rows a black bar of 50
    // exceeds 45, so nothing is cut here and the tolerance scan sees the whole image.
    if (h - b.top - b.bottom < BORDER_MIN_PICTURE || w - b.left - b.right < BORDER_MIN_PICTURE ||
        std::max(b.top, b.bottom) > BORDER_MAX_FRAC * h || std::max(b.left, b.right) > BORDER_MAX_FRAC * w)
        return {};
    return b;
}

// The cut found for the image: exact-black margins plus the scan of what they leave.
BorderWidths find_cut(const Image& image) {
    // The black margins go first because the scan takes its reference from the outermost line. Its
    // widths count from the inner rectangle, so the two add up: 20 black rows and 5 grey rows
    // below them give a top of 25.
    const BorderWidths black = exact_black_margins(image);
    const Region inner{image, black.top, black.left, image.height - black.top - black.bottom,
                       image.width - black.left - black.right};
    const BorderWidths scan = detect_in(inner, BORDER_TOL, BORDER_MAX_FRAC, BORDER_MIN_STEP, BORDER_MIN_LINES);
    return {black.top + scan.top, black.bottom + scan.bottom, black.left + scan.left, black.right + scan.right};
}

Json not_cropped() {
    Json record = Json::object();
    record["cropped"] = false;
    return record;
}

Json crop_record(const Image& image, const BorderWidths& cut) {
    // Held as doubles so that the product of the sides cannot overflow an int. Cutting 140 rows at
    // top and bottom of a 1920 by 1080 image leaves 800 / 1080 of it, so removed_fraction is
    // 0.259.
    const double rows = image.height - cut.top - cut.bottom;
    const double cols = image.width - cut.left - cut.right;
    Json record;
    record["cropped"] = true;
    record["top"] = cut.top;
    record["bottom"] = cut.bottom;
    record["left"] = cut.left;
    record["right"] = cut.right;
    record["removed_fraction"] =
        round_to(1.0 - (rows * cols) / (static_cast<double>(image.height) * static_cast<double>(image.width)), 3);
    return record;
}

}  // namespace

BorderWidths detect_border_crop(const Image& image, double tol, double max_frac, double min_step, int min_lines) {
    return detect_in(Region{image, 0, 0, image.height, image.width}, tol, max_frac, min_step, min_lines);
}

Image crop_image(const Image& image, const BorderWidths& cut) {
    // One negative width discards the whole cut and returns a full copy, so the copy loop cannot
    // start outside the image.
    if (cut.top < 0 || cut.bottom < 0 || cut.left < 0 || cut.right < 0) return crop_image(image, {});
    const int h = std::max(0, image.height - cut.top - cut.bottom);
    const int w = std::max(0, image.width - cut.left - cut.right);
    // Widths that use up a dimension give an empty image. Returning here avoids asking for the
    // address of a pixel that does not exist.
    if (h == 0 || w == 0) return Image(h, w);
    Image out(h, w);
    for (int y = 0; y < h; ++y)
        std::copy_n(&image.at(y + cut.top, cut.left), w, &out.at(y, 0));
    return out;
}

std::pair<Image, Json> autocrop(const Image& image) {
    const BorderWidths cut = find_cut(image);
    if (cut.none()) return {image, not_cropped()};
    return {crop_image(image, cut), crop_record(image, cut)};
}

// For a caller that gives its image up: without a cut the pixels are moved through instead of
// copied.
std::pair<Image, Json> autocrop(Image&& image) {
    const BorderWidths cut = find_cut(image);
    if (cut.none()) return {std::move(image), not_cropped()};
    return {crop_image(image, cut), crop_record(image, cut)};
}

}  // namespace lumivane
