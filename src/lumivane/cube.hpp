// The one 3D LUT value type, with .cube reading and writing and tetrahedral sampling
// as Resolve evaluates LUTs.
//
// Storage order: `data` holds N³ triples with red slowest and blue fastest,
// index (r * N + g) * N + b. The .cube file order is the opposite (red fastest).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/pixels.hpp"

namespace lumivane {

class Cube {
public:
    int size = 0;
    PixelSet data;
    Vec3 domain_min{0.0, 0.0, 0.0};
    Vec3 domain_max{1.0, 1.0, 1.0};
    std::string title;

    // A colour function receives all N³ lattice points at once (memory order) and
    // returns as many output colours.
    using LatticeFn = std::function<PixelSet(const PixelSet&)>;

    Cube() = default;
    // ValueError unless size >= 2 and data holds size³ colours.
    Cube(int size, PixelSet data, Vec3 domain_min = {0, 0, 0}, Vec3 domain_max = {1, 1, 1},
         std::string title = "");

    static Cube identity(int size = 33, std::string title = "Identity");
    static Cube from_lattice_fn(const LatticeFn& fn, int size = 33, std::string title = "");
    static PixelSet identity_lattice(int size);

    // Reads a .cube file; `parse` does the same on text, naming `path` in messages.
    // Bad content throws ValueError; a missing file FileNotFoundError, other OS errors
    // OSError. Sizes below 2 and malformed LUT_3D_SIZE/DOMAIN lines are refused. A
    // LUT_3D_INPUT_RANGE line sets the domain on all channels; DOMAIN lines that say
    // otherwise are refused.
    static Cube load(const std::string& path);
    static Cube parse(std::string_view text, const std::string& path);

    // Writes the .cube file (replacing it) and returns the path; `to_text` is its content.
    // The file is written beside the target and renamed over it, never left half-written.
    std::string save(const std::string& path, int precision = 6) const;
    std::string to_text(int precision = 6) const;

    // Colours outside the domain take the edge value; a NaN channel makes the whole
    // output colour NaN. The span form handles min(in.size(), out.size()) colours and
    // may work in place. A cube without a valid lattice yields NaN.
    Vec3 sample(const Vec3& colour, bool tetrahedral = true) const noexcept;
    void sample(std::span<const Vec3> in, std::span<Vec3> out, bool tetrahedral = true) const noexcept;
    PixelSet sample(const PixelSet& colours, bool tetrahedral = true) const;

    Cube compose(const Cube& other, std::optional<std::string> title = std::nullopt) const;
    Cube blend_with_identity(double strength, std::optional<std::string> title = std::nullopt) const;
    Image apply_to_image(const Image& image, bool tetrahedral = true) const;
    // The LUT over 8-bit RGB triples in place (three bytes a pixel, any trailing partial
    // triple untouched): each channel read as v / 255, each result clamped to 0..1 with NaN as
    // 0 and rounded half up. The bytes are those of apply_to_image followed by to_rgb8, and
    // every pixel is done on its own, so callers may split a raster between threads.
    void apply_to_rgb8(std::span<std::uint8_t> rgb) const noexcept;
    // The same from pixels in double precision: out receives min(pixels, out / 3) triples.
    void apply_to_rgb8(std::span<const Vec3> pixels, std::span<std::uint8_t> out) const noexcept;
    double max_deviation_from_identity() const noexcept;

    const Vec3& at(int r, int g, int b) const noexcept {
        return data[(static_cast<std::size_t>(r) * size + g) * size + b];
    }
};

}  // namespace lumivane
