// Base64 by hand: three bytes to four characters, "=" padding the last group.
#include "support/base64.hpp"

#include <cstdint>

namespace lumivane {

std::string base64_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups, which gives the exact final length: 4 bytes make (4 + 2) / 3 * 4
    // = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 because size() - 2 would wrap around for inputs under two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the uint8_t step, a negative char would sign-extend and overwrite its
        // neighbours' bits.
        const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // Missing low bytes stay zero: "M" (0x4D) yields indexes 19 and 16, so "TQ==".
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace lumivane
