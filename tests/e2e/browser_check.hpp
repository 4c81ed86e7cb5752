// Headless Chromium as the judge of a page: the facts chromium_page.mjs reports, how much of a
// screenshot is more than background, and how many pages a printed PDF has.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumivane/imageio.hpp"
#include "run_program.hpp"
#include "support/json_out.hpp"
#include "test_support.hpp"

namespace lumivane::testing {

struct Browser {
    std::string chromium;
    std::string driver = (source_dir() / "tests" / "e2e" / "chromium_page.mjs").string();
};

inline std::optional<Browser> find_browser() {
    if (!have("node")) return std::nullopt;
    for (const char* name : {"chromium", "chromium-browser"})
        if (have(name)) return Browser{name};
    return std::nullopt;
}

// The driver's facts about `page`, with screenshots at `widths` and a PDF under `prefix`.
inline Json browse(const Browser& b, const std::string& page, const std::string& prefix, const std::vector<int>& widths) {
    std::vector<std::string> argv{"node", b.driver, b.chromium, page, prefix};
    for (int w : widths) argv.push_back(std::to_string(w));
    const ProgramResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? Json::parse(r.out) : Json::object();
}

// Share of the screenshot's pixels whose luma differs from the most common luma by more than a
// few steps: a blank or single-colour page has next to none.
inline double non_background_share(const std::string& png) {
    const Image shot = load_image(png, 0);
    std::vector<int> histogram(256, 0);
    std::vector<int> luma(shot.pixels.size());
    for (std::size_t i = 0; i < shot.pixels.size(); ++i) {
        const Vec3& p = shot.pixels[i];
        luma[i] = static_cast<int>(std::lround(255 * (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2])));
        ++histogram[luma[i]];
    }
    const int background = static_cast<int>(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
    const auto different = std::count_if(luma.begin(), luma.end(), [&](int v) { return std::abs(v - background) > 6; });
    return static_cast<double>(different) / static_cast<double>(std::max<std::size_t>(luma.size(), 1));
}

inline std::size_t pdf_pages(const std::string& pdf) {
    const std::string bytes = read_all(pdf);
    std::size_t pages = 0;
    for (auto at = bytes.find("/Type /Page"); at != std::string::npos; at = bytes.find("/Type /Page", at + 1))
        if (at + 11 >= bytes.size() || bytes[at + 11] != 's') ++pages;
    return pages;
}

}  // namespace lumivane::testing
