// Colour-space conversions: sRGB and Rec.709 transfer functions, linear light, Oklab
// (Björn Ottosson, 2020) and its polar form LCh. Inverse matrices are derived from
// M1 and M2 once, so a round trip returns its input to within rounding.
#pragma once

#include <span>
#include <vector>

#include "support/pixels.hpp"

namespace lumivane {

// Transfer functions, one value at a time. Values beyond white are extrapolated.
double srgb_to_linear(double x) noexcept;
double linear_to_srgb(double x) noexcept;    // clamps below 0
double rec709_to_linear(double x) noexcept;
double linear_to_rec709(double x) noexcept;  // clamps below 0

inline constexpr double REC709_ALPHA = 1.09929682680944;
inline constexpr double REC709_BETA = 0.018053968510807;

// One colour.
Vec3 srgb_to_linear(const Vec3& c) noexcept;
Vec3 linear_to_srgb(const Vec3& c) noexcept;
Vec3 rec709_to_linear(const Vec3& c) noexcept;
Vec3 linear_to_rec709(const Vec3& c) noexcept;
Vec3 linear_to_oklab(const Vec3& rgb) noexcept;
// Oklab through a cube root good to a unit or two in the last place, where linear_to_oklab takes
// the power that reproduces the published values bit for bit: about twice as fast, for figures
// that average very many colours, in which the last bit cannot show (they differ by < 1e-15).
Vec3 linear_to_oklab_quick(const Vec3& rgb) noexcept;
Vec3 oklab_to_linear(const Vec3& lab) noexcept;
Vec3 srgb_to_oklab(const Vec3& rgb) noexcept;
Vec3 oklab_to_srgb(const Vec3& lab) noexcept;
Vec3 oklab_to_lch(const Vec3& lab) noexcept;

// Whole pixel sets; `in` and `out` may be the same span.
void srgb_to_linear(std::span<const Vec3> in, std::span<Vec3> out) noexcept;
void linear_to_srgb(std::span<const Vec3> in, std::span<Vec3> out) noexcept;
void rec709_to_linear(std::span<const Vec3> in, std::span<Vec3> out) noexcept;
void linear_to_rec709(std::span<const Vec3> in, std::span<Vec3> out) noexcept;
void linear_to_oklab(std::span<const Vec3> in, std::span<Vec3> out) noexcept;
void oklab_to_linear(std::span<const Vec3> in, std::span<Vec3> out) noexcept;
void srgb_to_oklab(std::span<const Vec3> in, std::span<Vec3> out) noexcept;
void oklab_to_srgb(std::span<const Vec3> in, std::span<Vec3> out) noexcept;
void oklab_to_lch(std::span<const Vec3> in, std::span<Vec3> out) noexcept;

// Returning forms for whole pixel sets.
PixelSet srgb_to_oklab(const PixelSet& in);
PixelSet oklab_to_srgb(const PixelSet& in);
PixelSet oklab_to_lch(const PixelSet& in);

// sRGB pixels with their Oklab values, converted once for the several measures that each
// need them. `srgb` views the caller's set, which must outlive this.
struct LabPixels {
    std::span<const Vec3> srgb;
    PixelSet lab;

    explicit LabPixels(std::span<const Vec3> pixels);

    // The Oklab lightness of every pixel, as a fresh list (selections may reorder it).
    std::vector<double> lightness() const;
};

}  // namespace lumivane
