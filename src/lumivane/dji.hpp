// DJI log footage: recognition from the file name and the container's encoder tag,
// the D-Log curve and D-Gamut matrices after DJI's "White Paper on D-Log and D-Gamut
// of DJI Cinema Color System" (Rev. 1.0, 2017), and the search for a manufacturer
// conversion LUT among Resolve's LUT folders.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumivane/cube.hpp"
#include "support/json_out.hpp"

namespace lumivane {

inline constexpr double _DLOG_A = 0.256663;
inline constexpr double _DLOG_B = 0.584555;
inline constexpr double _DLOG_LIN_SLOPE = 6.025;
inline constexpr double _DLOG_LIN_OFFSET = 0.0929;
inline constexpr double _DLOG_LIN_MAX = 0.0078;  // linear value where the straight segment ends
inline constexpr double _DLOG_THRESHOLD = _DLOG_LIN_SLOPE * _DLOG_LIN_MAX + _DLOG_LIN_OFFSET;  // its code value

using Matrix3 = std::array<std::array<double, 3>, 3>;
// Rows act on column vectors of linear R, G, B; each row sums to 1.
inline constexpr Matrix3 DGAMUT_TO_REC709{{{1.6746, -0.5797, -0.0949}, {-0.0981, 1.334, -0.2359}, {-0.041, -0.243, 1.284}}};
inline constexpr Matrix3 REC709_TO_DGAMUT{{{0.6163, 0.2857, 0.098}, {0.0505, 0.799, 0.1505}, {0.0292, 0.1604, 0.8104}}};

struct ReferenceCode {
    double linear;
    int code;  // 10-bit
};
inline constexpr std::array<ReferenceCode, 3> REFERENCE_CODES{{{0.0, 95}, {0.18, 408}, {0.9, 586}}};

inline constexpr std::array<std::string_view, 11> DLOG_M_CAMERAS{
    "osmopocket3", "osmopocket 3", "pocket 3", "osmoaction", "mini 3", "mini 4", "air 3", "air3",
    "mavic 3 classic", "neo", "flip"};
inline constexpr std::array<std::string_view, 7> DLOG_CAMERAS{"zenmuse", "x5", "x7", "x9", "inspire", "ronin", "phantom"};

// Resolve's LUT folders, system-wide then the user's ("~" expanded).
std::vector<std::string> default_lut_roots();

double linear_to_dlog(double x) noexcept;
double dlog_to_linear(double y) noexcept;
std::vector<double> linear_to_dlog(std::span<const double> values);
std::vector<double> dlog_to_linear(std::span<const double> values);

// Full D-Log/D-Gamut to Rec.709 video, `exposure` in stops applied in linear light.
Cube build_dlog_to_rec709(int size = 33, double exposure = 0.0, std::string title = "DJI D-Log to Rec.709");

// The container's encoder tag through ffprobe; empty when it cannot be read.
std::string probe_encoder(const std::string& path);

// True for names ending in "_D.mp4", "_D.mov" or "_D.mkv", in any case.
bool name_suggests_log(const std::string& file_name);

// Log detection record: is_dji, name_suggests_log, encoder, camera, log_type.
Json detect(const std::string& path);

// Score of a conversion LUT's file name for the wanted camera (spaces removed,
// lower case) and variant; positive scores are usable.
int score_conversion_lut(const std::string& file_name, const std::string& camera, bool want_dlog_m);

// Best-scoring "*dji*.cube" below the roots (default: Resolve's LUT folders), or absent.
std::optional<std::string> find_conversion_lut(const Json& record,
                                               const std::optional<std::vector<std::string>>& lut_roots = std::nullopt);

}  // namespace lumivane
