// .cube reader on arbitrary text. A file the reader accepts must write back to text it
// accepts again with the same lattice size, and sampling it must give every colour an answer.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "lumivane/cube.hpp"
#include "support/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    lumivane::Cube cube;
    try {
        cube = lumivane::Cube::parse(text, "fuzz.cube");
    } catch (const lumivane::ValueError&) {
        return 0;
    }
    // Sampling a 65³ or larger lattice costs no more than parsing it; larger ones exist only
    // when the input is megabytes long.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const lumivane::PixelSet probes = {{0, 0, 0}, {1, 1, 1}, {0.5, 0.25, 0.75}, {-1, 2, 0.5}, {nan, 0, 0},
                                       {1e300, -1e300, 0}};
    for (const auto& colour : probes) {
        (void)cube.sample(colour, true);
        (void)cube.sample(colour, false);
    }
    const lumivane::Cube again = lumivane::Cube::parse(cube.to_text(), "again.cube");
    if (again.size != cube.size || again.data.size() != cube.data.size()) std::abort();
    return 0;
}
