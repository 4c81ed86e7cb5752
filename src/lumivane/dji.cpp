// D-Log curve and conversion LUT, log detection, conversion-LUT search.
#include "lumivane/dji.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "lumivane/colorspace.hpp"
#include "lumivane/frames.hpp"
#include "support/errors.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace lumivane {

namespace fs = std::filesystem;

namespace {

// The two add up to 1.0, so linear 1.0 makes the logarithm zero and encodes to exactly _DLOG_B.
// Both curve directions use them, which keeps the functions inverses of each other.
constexpr double INPUT_SCALE = 0.9892;
constexpr double INPUT_OFFSET = 0.0108;
constexpr double SMALLEST_LINEAR = 1e-12;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes of non-ASCII names can be where char is signed.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string without(std::string text, std::string_view chars) {
    text.erase(std::remove_if(text.begin(), text.end(), [&](char c) { return chars.find(c) != std::string_view::npos; }),
               text.end());
    return text;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Only the end of the text is lower-cased, so the suffix has to be passed in lower case or it
// cannot match.
bool ends_with_ci(const std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return lower(text.substr(text.size() - suffix.size())) == suffix;
}

std::string last_component(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Top-down walk that, like os.walk, lists a folder's files before entering its
// subfolders, does not follow links to folders, and skips what it cannot read.
void walk_cube_candidates(const fs::path& folder, std::vector<std::string>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A failed step ends the listing, but the entries read before it are still sorted and
        // used.
        if (ec) break;
        entries.push_back(*it);
    }
    // Directory order is unspecified. Sorting makes the candidate order repeatable, and
    // find_conversion_lut settles equal scores by that order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    std::vector<fs::path> subfolders;
    for (const auto& entry : entries) {
        std::error_code e;
        // is_directory follows links, so the second test is what keeps a link from leading the
        // recursion in circles. The continue also keeps a folder named like a LUT out of the
        // results.
        if (entry.is_directory(e)) {
            if (!entry.is_symlink(e)) subfolders.push_back(entry.path());
            continue;
        }
        const std::string name = lower(entry.path().filename().string());
        // The length test comes first because size() - 5 would wrap around for shorter names. Only
        // the file's own name must contain "dji"; a folder name does not count.
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".cube") == 0 && has(name, "dji"))
            out.push_back(entry.path().string());
    }
    for (const auto& sub : subfolders) walk_cube_candidates(sub, out);
}

}  // namespace

std::vector<std::string> default_lut_roots() {
    const std::string rel = "Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT";
    return {"/" + rel, expand_user("~/" + rel)};
}

double linear_to_dlog(double x) noexcept {
    // Zero and negative values stay on the straight segment and so remain invertible: 0.0 gives
    // 0.0929, 10-bit code 95. On the logarithmic branch 0.18 gives about 0.3988, code 408; both
    // agree with REFERENCE_CODES.
    if (x <= _DLOG_LIN_MAX) return _DLOG_LIN_SLOPE * x + _DLOG_LIN_OFFSET;
    return _DLOG_A * std::log10(INPUT_SCALE * std::max(x, SMALLEST_LINEAR) + INPUT_OFFSET) + _DLOG_B;
}

double dlog_to_linear(double y) noexcept {
    // The branch is chosen by code value, here 6.025 * 0.0078 + 0.0929 = 0.139895. Codes below
    // 0.0929 decode to negative light, for example 0.0 to about -0.0154.
    if (y <= _DLOG_THRESHOLD) return (y - _DLOG_LIN_OFFSET) / _DLOG_LIN_SLOPE;
    return (std::pow(10.0, (y - _DLOG_B) / _DLOG_A) - INPUT_OFFSET) / INPUT_SCALE;
}

std::vector<double> linear_to_dlog(std::span<const double> values) {
    std::vector<double> out(values.size());
    // The lambda selects the scalar overload; the bare function name would be ambiguous as an
    // argument.
    std::transform(values.begin(), values.end(), out.begin(), [](double v) { return linear_to_dlog(v); });
    return out;
}

std::vector<double> dlog_to_linear(std::span<const double> values) {
    std::vector<double> out(values.size());
    std::transform(values.begin(), values.end(), out.begin(), [](double v) { return dlog_to_linear(v); });
    return out;
}

// Lattice points are read as D-Log codes. Each is decoded to linear light, scaled by the exposure
// gain, moved to Rec.709 primaries and encoded again; gain and matrix are only valid between the
// two curves.
Cube build_dlog_to_rec709(int size, double exposure, std::string title) {
    const double gain = exposure != 0.0 ? std::exp2(exposure) : 1.0;
    const auto fn = [gain](const PixelSet& lattice) {
        PixelSet out(lattice.size());
        for (std::size_t i = 0; i < lattice.size(); ++i) {
            const Vec3& c = lattice[i];
            const Vec3 lin{dlog_to_linear(c[0]) * gain, dlog_to_linear(c[1]) * gain, dlog_to_linear(c[2]) * gain};
            for (int k = 0; k < 3; ++k) {
                const auto& row = DGAMUT_TO_REC709[k];
                // The matrix has negative entries, so saturated colours can leave the Rec.709
                // gamut: linear (1, 0, 0) gives green -0.0981, which is cut to 0 before encoding.
                const double v = std::max(0.0, row[0] * lin[0] + row[1] * lin[1] + row[2] * lin[2]);
                // Code 1.0 decodes to roughly 42 in linear light, so bright highlights lie far
                // above video white and are clipped here, without a roll-off.
                out[i][k] = std::clamp(linear_to_rec709(v), 0.0, 1.0);
            }
        }
        return out;
    };
    return Cube::from_lattice_fn(fn, size, std::move(title));
}

std::string probe_encoder(const std::string& path) {
    const auto ffprobe = process::which("ffprobe");
    if (!ffprobe) return "";
    process::Command command;
    // These options make ffprobe print the bare tag value, without section wrapper or key, so
    // stripping whitespace is all the parsing needed.
    command.argv = {*ffprobe, "-v", "error", "-show_entries", "format_tags=encoder", "-of",
                    "default=noprint_wrappers=1:nokey=1", path};
    command.deadline = media_run_limits().probe_deadline;
    command.environment = process::child_environment();
    command.stdout_limit = media_run_limits().output_limit;
    command.stderr_limit = media_run_limits().output_limit;
    try {
        const auto result = process::run(command);
        // A probe that was cut short counts as no tag, so a partial value never reaches the camera
        // matching.
        if (result.timed_out || result.output_limit_hit) return "";
        return text::strip(result.out);
    } catch (const OSError&) {
        return "";  // could not be started: detection falls back to the file name
    }
}

namespace {

// A file that begins like a still picture: such containers carry no encoder tag, and
// starting ffprobe for one costs more than the rest of the detection.
bool starts_like_still_image(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char b[12] = {};
    const std::size_t n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
    const auto is = [&](std::string_view magic, std::size_t at = 0) {
        // Checking the number of bytes read keeps a very short file from matching on the
        // zero-filled rest of the buffer.
        return n >= at + magic.size() && std::memcmp(b + at, magic.data(), magic.size()) == 0;
    };
    // Two marks contain a NUL byte and need an explicit length; a plain literal would end there
    // and "MM" alone would match. "RIFF" also opens other containers, hence the second test at
    // offset 8.
    return is("\xFF\xD8\xFF") || is("\x89PNG\r\n\x1A\n") || is(std::string_view("II*\0", 4)) ||
           is(std::string_view("MM\0*", 4)) || (is("RIFF") && is("WEBP", 8)) || is("GIF87a") || is("GIF89a");
}

}  // namespace

bool name_suggests_log(const std::string& file_name) {
    return ends_with_ci(file_name, "_d.mp4") || ends_with_ci(file_name, "_d.mov") || ends_with_ci(file_name, "_d.mkv");
}

Json detect(const std::string& path) {
    const std::string name = last_component(path);
    bool is_dji = upper(name).rfind("DJI_", 0) == 0;
    const bool suggests_log = name_suggests_log(name);
    const std::string encoder = starts_like_still_image(path) ? std::string() : probe_encoder(path);
    std::string camera;
    Json log_type = nullptr;

    const std::string tag = lower(encoder);
    if (!encoder.empty()) {
        camera = encoder;
        if (has(tag, "dji")) is_dji = true;
    }
    // The name suffix is enough on its own, but a DJI origin needs an encoder tag as well:
    // "DJI_0001.MP4" without a tag keeps a null log_type.
    if (suggests_log || (is_dji && !encoder.empty())) {
        // Spaces are dropped on both sides, so the key "pocket 3" also finds "OsmoPocket3".
        const std::string squeezed = without(tag, " ");
        const bool m_camera = std::any_of(DLOG_M_CAMERAS.begin(), DLOG_M_CAMERAS.end(), [&](std::string_view key) {
            return has(squeezed, without(std::string(key), " "));
        });
        const bool cinema_camera =
            std::any_of(DLOG_CAMERAS.begin(), DLOG_CAMERAS.end(), [&](std::string_view key) { return has(tag, key); });
        // D-Log M wins when both lists match, and it is also the fallback for a log-like name with
        // an unknown camera. The choice matters later: resolve_conversion can compute a curve for
        // "dlog" but needs a LUT file for "dlog_m".
        if (m_camera) log_type = "dlog_m";
        else if (cinema_camera) log_type = "dlog";
        else if (suggests_log) log_type = "dlog_m";
    }

    Json record = Json::object();
    record["is_dji"] = is_dji;
    record["name_suggests_log"] = suggests_log;
    record["encoder"] = encoder;
    record["camera"] = camera;
    record["log_type"] = log_type;
    return record;
}

int score_conversion_lut(const std::string& file_name, const std::string& camera, bool want_dlog_m) {
    const std::string n = lower(file_name);
    // Dots survive, which is why "rec709" and "torec.709" are both tested below. Example: "DJI
    // Mini 4 Pro D-Log M to Rec.709.cube" with camera "djimini4pro" and D-Log M wanted scores 3 +
    // 6 + 8 = 17.
    const std::string nn = without(n, " -_");
    int score = 0;
    if (has(nn, "rec709") || has(nn, "torec.709")) score += 3;
    // "dlogm" contains "dlog", so the longer form must be tested first.
    if (has(nn, "dlogm")) score += want_dlog_m ? 6 : -6;
    else if (has(nn, "dlog")) score += want_dlog_m ? -2 : 4;
    // Penalises LUTs that lead into D-Log instead of out of it; "dlog2rec709" is not affected.
    if (has(nn, "linear2dlog") || (has(nn, "2dlog") && !has(nn, "dlog2"))) score -= 10;
    static constexpr std::string_view TOKENS[] = {"pocket3", "pocket", "mini4", "mini3", "air3", "x7", "x5",
                                                  "phantom4", "phantom3", "mavic", "ronin", "neo", "flip"};
    // Matches add up, so a specific model beats its family: "pocket3" in both names also matches
    // "pocket" and earns 16.
    for (const auto token : TOKENS)
        if (has(camera, token) && has(nn, token)) score += 8;
    return score;
}

std::optional<std::string> find_conversion_lut(const Json& record, const std::optional<std::vector<std::string>>& lut_roots) {
    // An empty list given by the caller searches nowhere; only an absent one selects the default
    // folders.
    const std::vector<std::string> roots = lut_roots ? *lut_roots : default_lut_roots();
    std::vector<std::string> candidates;
    for (const auto& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        walk_cube_candidates(root, candidates);
    }
    if (candidates.empty()) return std::nullopt;

    std::string camera;
    if (record.contains("camera") && record["camera"].is_string()) camera = record["camera"].get<std::string>();
    camera = without(lower(camera), " ");
    // A null or missing log_type counts as plain D-Log in the scoring.
    const bool want_m = record.contains("log_type") && record["log_type"] == "dlog_m";

    std::optional<std::string> best;
    int best_score = 0;
    for (const auto& path : candidates) {
        const int score = score_conversion_lut(fs::path(path).filename().string(), camera, want_m);
        // The first candidate is taken whatever its score, so best_score can be negative. The
        // strict comparison lets the earlier root and file win a tie.
        if (!best || score > best_score) {
            best = path;
            best_score = score;
        }
    }
    // With no positive score the result is absent, and resolve_conversion then computes the D-Log
    // formula or warns for D-Log M.
    if (best_score <= 0) return std::nullopt;
    return best;
}

}  // namespace lumivane
