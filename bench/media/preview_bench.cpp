// A comparison preview (decode two pictures, 103 canvases written as PNG level 1) against
// its floor: encoding and writing the same 103 canvases of 480 × 252, nothing else.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lumivane/imageio.hpp"
#include "lumivane/preview.hpp"
#include "support/tempdir.hpp"

using namespace lumivane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Prepares a picture and a darkened copy, then times prepare_preview on the pair against encoding
// and writing canvases built beforehand. Both sides write into the same folder, which is emptied
// before each timing. The two alternate within every round, and the ratio is taken between their
// medians.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Works on a copy and needs at least one value; for an even count it returns the upper middle one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Removes what is inside the folder but keeps the folder itself, which both timed parts write
// into.
void clear(const std::string& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string source = std::string(LUMIVANE_CORPUS_DIR) + "/photos/screenshot_kde_desktop_1920x1080.jpg";
    if (!fs::exists(source)) {
        std::fprintf(stderr, "corpus picture missing: %s\n", source.c_str());
        return 1;
    }
    TempDir work("lumivane-bench-media-");
    // The "after" picture: the same scene, darker, as a grade would leave it.
    Image graded = load_image(source, 0);
    for (auto& p : graded.pixels)
        for (double& v : p) v *= 0.8;
    const std::string after = work.path() + "/graded.png";
    save_preview(graded, after);
    const std::string out = work.path() + "/cache";
    fs::create_directory(out);

    // The floor's input: the very canvases the preview writes.
    const Rgb8 before_canvas = make_canvas(to_rgb8(load_image(source)), 1920, 1080);
    // The darkened picture is read back from its PNG, as the preview has to read it.
    const Rgb8 after_canvas = make_canvas(to_rgb8(load_image(after)), 1920, 1080);
    std::vector<Rgb8> canvases{before_canvas, after_canvas};
    // Cuts 0 to 100 inclusive give 101 split frames, which with the two full canvases make 103.
    for (int p = 0; p <= 100; ++p) canvases.push_back(split_frame(before_canvas, after_canvas, split_cut(p)));

    std::vector<double> preview_times, floor_times;
    for (int r = 0; r < runs; ++r) {
        // Emptying the folder before the clock starts keeps deletion out of the time and leaves no
        // output of the previous round to find.
        clear(out);
        auto start = Clock::now();
        const Json record = prepare_preview(source, out, after);
        preview_times.push_back(seconds_since(start));
        // A different frame count would mean the two sides did unequal work, so the program stops
        // without printing a ratio.
        if (record["frames"].size() != 101) return 1;

        clear(out);
        start = Clock::now();
        for (std::size_t i = 0; i < canvases.size(); ++i) {
            const std::string bytes = encode_png(canvases[i], 1);
            // The stream closes at the end of each pass, so flushing the file falls inside the
            // floor's time.
            std::ofstream file(out + "/floor_" + std::to_string(i) + ".png", std::ios::binary);
            file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        floor_times.push_back(seconds_since(start));
    }
    const double preview = median(preview_times), floor = median(floor_times);
    std::printf("preview --after (103 PNGs): %.1f ms   floor (103 canvases, PNG level 1): %.1f ms   "
                "ratio %.2f (goal <= 1.5, median of %d)\n",
                preview * 1e3, floor * 1e3, preview / floor, runs);
    return 0;
}
