// Still-image decoding by content (PNG, JPEG, TIFF, WebP, GIF, BMP, PPM) on arbitrary bytes.
// A decoded picture must have the size it claims and values on 0..1.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumivane/imageio.hpp"
#include "lumivane/imageio_detail.hpp"
#include "support/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Pictures up to 4 MP (2048 x 2048): a few compressed bytes can describe a valid picture
    // of tens of megapixels, whose decoding and resampling is honest work proportional to its
    // size, beyond the 1 s per input under the sanitizers. The limit is the decoders' own
    // check, so what lies above it takes the "too large" path.
    static const bool limited = (lumivane::imageio_detail::set_pixel_byte_limit(std::uint64_t{4} << 22), true);
    (void)limited;
    if (size < 2) return 0;
    // The first byte picks the size limit, so both the reduced and the full-size paths run.
    static const int limits[] = {64, 16, 1, 0};
    const int max_side = limits[data[0] % 4];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        const lumivane::Image image = lumivane::decode_image(bytes, "fuzz.img", max_side);
        if (image.width <= 0 || image.height <= 0) std::abort();
        if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) std::abort();
        if (max_side > 0 && (image.width > max_side || image.height > max_side)) std::abort();
        for (const auto& p : image.pixels)
            for (double v : p)
                if (!(v >= 0.0 && v <= 1.0)) std::abort();
    } catch (const lumivane::OSError&) {
    }
    return 0;
}
