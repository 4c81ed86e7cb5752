// SHA-256 after FIPS 180-4, for checksums of the engine's own files. The engine links no
// crypto library, since most commands must start without one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace lumivane {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes) noexcept;

}  // namespace lumivane
