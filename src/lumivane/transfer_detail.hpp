// What the global transfers (transfer.cpp) and the banded match (transfer_banded.cpp) share.
#pragma once

#include <span>

#include "lumivane/transfer.hpp"

namespace lumivane::transfer_detail {

// NaN counts as inside: it is left for the caller's finiteness check, not bisected.
inline bool outside_gamut(const Vec3& lin) noexcept {
    return lin[0] < GAMUT_LO || lin[0] > GAMUT_HI || lin[1] < GAMUT_LO || lin[1] > GAMUT_HI ||
           lin[2] < GAMUT_LO || lin[2] > GAMUT_HI;
}

// moved = input (1 - w) + moved w in Oklab, w the strength with the skin hold-back.
void blend_in_place(std::span<const Vec3> input, PixelSet& moved, double strength, double protect_skin);

}  // namespace lumivane::transfer_detail
