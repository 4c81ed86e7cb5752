// The grading run: convert, measure, decide, build, verify, write. Log material is never
// matched in log encoding: the correction is solved on converted pixels, and conversion
// and correction are baked into one LUT at the end so one Resolve node carries both.
#include "lumivane/engine.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>

#include "lumivane/ai_clients.hpp"
#include "lumivane/autocrop.hpp"
#include "lumivane/cdl.hpp"
#include "lumivane/config.hpp"
#include "lumivane/dctl.hpp"
#include "lumivane/dji.hpp"
#include "lumivane/exposure.hpp"
#include "lumivane/frames.hpp"
#include "lumivane/grade.hpp"
#include "lumivane/imageio.hpp"
#include "lumivane/stats.hpp"
#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "support/tempdir.hpp"

namespace lumivane::engine {
namespace {

namespace fs = std::filesystem;

const char* const NOT_ENABLED_MESSAGE =
    "KI ist ausgewaehlt, aber die Verbindung ist nicht eingerichtet. Zugang/Anbieter pruefen oder bewusst "
    "Offline waehlen.";
const char* const NO_VISION_MODEL_MESSAGE =
    "Vision ist ausgewaehlt. Bitte ein Vision-Modell eintragen oder Vision ausschalten.";
const char* const NO_DESCRIPTION_MESSAGE = "Das Vision-Modell hat keine Szenenbeschreibung geliefert.";
const char* const MATCH_INSTRUCTION =
    "Der mathematische Match ist bereits angewendet. Die gemessene_statistik zeigt sein Ergebnis. Entscheide "
    "nur eine behutsame Restkorrektur; keinen zweiten vollstaendigen Match. Die effektive Look-Staerke ist auf "
    "0.35 begrenzt.";
// Upper bound of the model look's strength when a measured match or reference LUT is
// already in the correction: the look may only refine it.
constexpr double MATCHED_LOOK_CAP = 0.35;
const char* const DLOG_M_WARNING =
    "D-Log M erkannt, aber keine passende Hersteller-LUT gefunden. DJI hat die D-Log-M-Kurve nie "
    "veroeffentlicht - eine selbst gerechnete Konvertierung waere geraten. Es wird ohne Konvertierung "
    "weitergearbeitet.";
const char* const LOG_WARNING =
    "Das Material sieht nach Log oder sehr flachem Profil aus, es wurde aber keine Konvertierung angewendet. "
    "Eine Korrektur-LUT gehoert HINTER die Konvertierungs-LUT der Kamera. Mit --conversion-lut die passende "
    "angeben.";
const char* const NEUTRAL_WARNING = "Die LUT ist nahezu neutral - am Material gab es kaum etwas zu korrigieren.";
const char* const NON_FINITE_MESSAGE = "Die berechnete LUT enthaelt ungueltige Zahlen und wird nicht geschrieben.";

// ---- configuration values, read the way the stored file may hold them ----

const Json* lookup(const Json& cfg, const char* key) {
    if (!cfg.is_object()) return nullptr;
    const auto it = cfg.find(key);
    return it == cfg.end() ? nullptr : &*it;
}

[[noreturn]] void bad_setting(const char* key, const Json& value) {
    throw ValueError(std::string("Ungueltiger Wert fuer ") + key + " in der Konfiguration: " + dump_json(value));
}


std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

double setting_double(const Json& cfg, const char* key, double fallback) {
    const Json* v = lookup(cfg, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) {
        const std::string text = trim(v->get<std::string>());
        if (!text.empty()) {
            char* end = nullptr;
            const double d = std::strtod(text.c_str(), &end);
            if (end && *end == '\0') return d;
        }
    }
    bad_setting(key, *v);
}

long long setting_int(const Json& cfg, const char* key, long long fallback) {
    const Json* v = lookup(cfg, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_integer()) return v->get<long long>();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (std::isfinite(d) && std::fabs(d) < 9e15) return static_cast<long long>(std::trunc(d));
    }
    if (v->is_string()) {
        const std::string text = trim(v->get<std::string>());
        if (!text.empty()) {
            char* end = nullptr;
            errno = 0;
            const long long n = std::strtoll(text.c_str(), &end, 10);
            if (end && *end == '\0' && errno == 0) return n;
        }
    }
    bad_setting(key, *v);
}

bool setting_bool(const Json& cfg, const char* key, bool fallback) {
    const Json* v = lookup(cfg, key);
    return v ? truthy(*v) : fallback;
}

// A text setting; null counts as absent, other non-texts as their JSON form.
std::string setting_text(const Json& cfg, const char* key, const std::string& fallback) {
    const Json* v = lookup(cfg, key);
    if (!v || v->is_null()) return fallback;
    if (v->is_string()) return v->get<std::string>();
    return dump_json(*v);
}

// ---- small helpers ----

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

std::string os_message(int error, const std::string& path) {
    return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path + "'";
}

[[noreturn]] void throw_os_error(int error, const std::string& path) {
    if (error == ENOENT) throw FileNotFoundError(os_message(error, path));
    if (error == EACCES || error == EPERM) throw PermissionError(os_message(error, path));
    throw OSError(os_message(error, path));
}

// Creates `dir` with every missing parent; the message names the folder that failed.
void make_dirs(const fs::path& dir) {
    if (dir.empty()) return;
    struct stat st {};
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir && ::lstat(parent.c_str(), &st) != 0) make_dirs(parent);
    if (::mkdir(dir.c_str(), 0777) != 0) {
        const int error = errno;
        if (error == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw_os_error(error, dir.string());
    }
}

std::string fixed(double value, int decimals) { return format("%.*f", decimals, value); }
std::string signed_fixed(double value, int decimals) { return format("%+.*f", decimals, value); }

double num(const Json& record, const char* key) {
    const Json* v = lookup(record, key);
    return v && v->is_number() ? v->get<double>() : std::nan("");
}

bool was_cropped(const Json& crop) { return crop.is_object() && truthy(crop.value("cropped", Json(false))); }

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : plain_text(v); }

std::vector<Image> apply_lut(const Cube& lut, const std::vector<Image>& frames) {
    std::vector<Image> out;
    out.reserve(frames.size());
    for (const Image& f : frames) out.push_back(lut.apply_to_image(f));
    return out;
}

Json rounded_matrix(const Mat3& m) {
    Json rows = Json::array();
    for (const Vec3& row : m) {
        Json r = Json::array();
        for (double v : row) r.push_back(round_to(v, 5));
        rows.push_back(std::move(r));
    }
    return rows;
}

bool all_finite(const Cube& lut) {
    for (const Vec3& v : lut.data)
        if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return false;
    return true;
}

// ---- Unicode classification for file-name stems ----

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`, or returns
// -1 and advances by one byte for a malformed sequence.
long decode_utf8(const std::string& s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    int len = 0;
    long cp = 0;
    if (c < 0x80) {
        ++i;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        ++i;
        return -1;
    }
    if (i + len > s.size()) {
        ++i;
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        const unsigned char cc = byte(i + k);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    static const long min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += len;
    return cp;
}

// A UTF-8 character-class locale for non-ASCII letters and digits, when the system has one.
locale_t unicode_locale() {
    static const locale_t loc = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"})
            if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
        return static_cast<locale_t>(0);
    }();
    return loc;
}

bool is_letter_or_digit(long cp) {
    if (cp < 0) return false;
    if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
    if (locale_t loc = unicode_locale()) return ::iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
    // Without a Unicode locale: blanks, punctuation and symbols of the common blocks are
    // not letters; everything else outside ASCII is taken as one.
    const bool punctuation = (cp >= 0x80 && cp <= 0xBF && cp != 0xAA && cp != 0xB5 && cp != 0xBA && cp != 0xB2 &&
                              cp != 0xB3 && cp != 0xB9 && (cp < 0xBC || cp > 0xBE)) ||
                             cp == 0xD7 || cp == 0xF7 || (cp >= 0x2000 && cp <= 0x2BFF) ||
                             (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFE30 && cp <= 0xFE6F) ||
                             (cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) ||
                             (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65) ||
                             (cp >= 0x1F000 && cp <= 0x1FAFF) || (cp >= 0xE000 && cp <= 0xF8FF) ||
                             (cp >= 0x0300 && cp <= 0x036F);
    return !punctuation;
}

// The first `count` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < s.size(); ++n) decode_utf8(s, i);
    return s.substr(0, i);
}

Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// ---- the grading log ----

struct Logger {
    const Log& log;
    void operator()(const std::string& message) const {
        if (log) log(message);
        else std::cout << message << "\n" << std::flush;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------

std::string _safe(const std::string& name) {
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < name.size() && count < 60; ++count) {
        const std::size_t start = i;
        const long cp = decode_utf8(name, i);
        if (cp == '-' || cp == '_' || cp == '.' || is_letter_or_digit(cp)) out.append(name, start, i - start);
        else out.push_back('_');
    }
    return out.empty() ? "Lumivane" : out;
}

std::string _ts() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
    return buf;
}

std::string _describe_frame(deepseek::ModelClient& client, const Image& frame, const std::string& directory) {
    const fs::path folder = fs::absolute(fs::path(directory.empty() ? "." : directory));
    make_dirs(folder);
    const TempDir temp(".lumivane-vision-", folder.string());
    const std::string picture = save_preview(frame, (fs::path(temp.path()) / "frame.png").string());
    const std::string description = trim(client.describe_scene(picture));
    if (description.empty()) throw DeepSeekError(NO_DESCRIPTION_MESSAGE);
    return description;
}

void _record_vision(Json& result, const deepseek::ModelClient& client, const std::string& role,
                    const std::string& source) {
    Json& ai = result["ai"];
    Json entry = Json::object();
    entry["role"] = role;
    entry["file"] = base_name(source);
    entry["model_requested"] = client.vision_model();
    entry["model"] = text_or_null(client.last_model());
    ai["image_roles"].push_back(std::move(entry));

    // Both summaries are worked out before either is stored: a new member moves the others.
    const Json& roles = ai["image_roles"];
    std::vector<std::string> reported;
    for (const Json& e : roles)
        if (e["model"].is_string()) reported.push_back(e["model"].get<std::string>());
    std::sort(reported.begin(), reported.end());
    reported.erase(std::unique(reported.begin(), reported.end()), reported.end());
    const Json& first = roles.front()["model"];
    bool shared = true;
    for (const Json& e : roles) shared = shared && e["model"] == first;
    Json common = shared ? first : Json(nullptr);

    ai["vision_models"] = reported;
    ai["vision_model"] = std::move(common);
}

std::pair<std::optional<Cube>, Json> resolve_conversion(const std::string& source, const Json& configuration,
                                                        const std::string& explicit_lut, const std::string& mode,
                                                        const Log& log) {
    const Logger say{log};
    Json record = Json::object();
    record["applied"] = false;
    record["source"] = nullptr;
    record["detection"] = nullptr;
    record["log_type"] = nullptr;
    if (mode == "none") return {std::nullopt, record};

    if (!explicit_lut.empty()) {
        Cube lut = Cube::load(explicit_lut);
        record["applied"] = true;
        record["source"] = base_name(explicit_lut);
        record["path"] = explicit_lut;
        record["how"] = "explizit angegeben";
        return {std::move(lut), record};
    }

    // The record the LUT search scores names against: the detection, or the forced type.
    Json wanted;
    std::string log_type;
    if (mode == "dlog" || mode == "dlog_m") {
        log_type = mode;
        wanted = Json::object();
        wanted["camera"] = setting_text(configuration, "camera", "");
        wanted["log_type"] = log_type;
    } else {
        wanted = detect(source);
        record["detection"] = wanted;
        const Json* found = lookup(wanted, "log_type");
        if (!found || !found->is_string() || found->get<std::string>().empty()) return {std::nullopt, record};
        log_type = found->get<std::string>();
    }
    record["log_type"] = log_type;

    if (const std::optional<std::string> path = find_conversion_lut(wanted)) {
        Cube lut = Cube::load(*path);
        record["applied"] = true;
        record["source"] = base_name(*path);
        record["path"] = *path;
        record["how"] = "Hersteller-LUT";
        say("Log erkannt (" + log_type + ") -> " + base_name(*path));
        return {std::move(lut), record};
    }
    if (log_type == "dlog") {
        const int size = static_cast<int>(setting_int(configuration, "lut_size", 33));
        Cube lut = build_dlog_to_rec709(size);
        record["applied"] = true;
        record["source"] = "berechnet aus dem DJI-Whitepaper";
        record["how"] = "Formel";
        say("D-Log erkannt -> Konvertierung aus der offiziellen Formel gerechnet");
        return {std::move(lut), record};
    }
    if (log_type == "dlog_m") record["warning"] = DLOG_M_WARNING;
    return {std::nullopt, record};
}

Json run(const std::string& source, const Json& configuration, const RunOptions& options) {
    const Logger say{options.log};
    const Json& cfg = configuration;

    // 1. Result head and resolved inputs.
    Json result = Json::object();
    result["source"] = source;
    result["reference"] = options.reference ? Json(*options.reference) : Json(nullptr);
    result["reference_lut"] = options.reference_lut ? Json(*options.reference_lut) : Json(nullptr);
    result["steps"] = Json::array();
    result["warnings"] = Json::array();
    // Members of an ordered record move when it grows: reach the lists through the record.
    const auto step = [&result](const std::string& text) { result["steps"].push_back(text); };
    const auto warn = [&result](const std::string& text) { result["warnings"].push_back(text); };

    const double strength = options.strength ? *options.strength : setting_double(cfg, "strength", 1.0);
    const bool use_ai = options.use_ai ? *options.use_ai : setting_bool(cfg, "use_ai", true);
    const bool use_vision =
        use_ai && (options.use_vision ? *options.use_vision : setting_bool(cfg, "use_vision", true));
    const int lut_size = static_cast<int>(setting_int(cfg, "lut_size", 33));
    const double protect_skin = setting_double(cfg, "protect_skin", 0.0);
    const int sample_frames = static_cast<int>(setting_int(cfg, "sample_frames", 5));
    const bool auto_exposure = setting_bool(cfg, "auto_exposure", true);
    const bool normalize_before_reference_lut = setting_bool(cfg, "normalize_before_reference_lut", true);
    const std::string method = setting_text(cfg, "method", "banded");
    const std::string mode = setting_text(cfg, "mode", "full");
    const bool write_dctl = setting_bool(cfg, "write_dctl", true);
    const std::string name = options.name.value_or("");
    std::string input_transfer = options.input_transfer.value_or("");
    if (input_transfer.empty()) input_transfer = setting_text(cfg, "input_transfer", "auto");
    if (input_transfer.empty()) input_transfer = "auto";
    std::string conversion_lut_path = options.conversion_lut.value_or("");
    if (conversion_lut_path.empty()) conversion_lut_path = setting_text(cfg, "conversion_lut", "");
    const bool have_reference_lut = options.reference_lut.has_value() && !options.reference_lut->empty();
    const bool have_reference = options.reference.has_value() && !options.reference->empty();

    // 2. The source must exist.
    std::error_code ec;
    if (!fs::exists(fs::path(source), ec)) throw FileNotFoundError("Quelle nicht gefunden: " + source);

    // 3. Model-use record; a requested model is set up and checked before any pixel is loaded.
    {
        Json ai = Json::object();
        ai["requested"] = use_ai;
        ai["used"] = false;
        const std::string backend = setting_text(cfg, "ai_backend", "api");
        ai["backend"] = backend;
        if (backend == "cli" || backend == "claude_cli") {
            std::string provider = setting_text(cfg, "cli_provider", "");
            ai["provider"] = "cli:" + (provider.empty() ? std::string("claude") : provider);
        } else {
            ai["provider"] = setting_text(cfg, "ai_provider", "deepseek");
        }
        ai["model"] = nullptr;
        ai["vision_used"] = false;
        ai["image_roles"] = Json::array();
        result["ai"] = std::move(ai);
    }
    deepseek::ClientPtr client;
    if (use_ai) {
        client = options.client_factory ? options.client_factory(cfg) : ai_clients::create_client(cfg);
        if (!client) throw DeepSeekError(NOT_ENABLED_MESSAGE);
        Json& ai = result["ai"];
        ai["provider"] = client->provider();
        if (!client->enabled()) throw DeepSeekError(NOT_ENABLED_MESSAGE);
        ai["model_requested"] = client->text_model();
        if (use_vision) {
            const std::string vision_model = client->vision_model();
            if (vision_model.empty()) throw DeepSeekError(NO_VISION_MODEL_MESSAGE);
            ai["vision_model_requested"] = vision_model;
            ai["vision_model"] = nullptr;
        }
    }
    // Vision frames go beside the LUT: the folder of the output path, else lut_dir.
    const auto vision_folder = [&]() -> std::string {
        if (options.out_path && !options.out_path->empty()) return fs::path(*options.out_path).parent_path().string();
        const Json* dir = lookup(cfg, "lut_dir");
        if (!dir || dir->is_null()) throw ValueError("Die Konfiguration nennt keinen lut_dir.");
        return text_of(*dir);
    };

    // 4. Source frames, each cropped by itself.
    std::vector<Image> frames = load_any(source, sample_frames);
    if (options.crop_borders) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            auto [cropped, crop] = autocrop(std::move(frames[i]));
            if (i == 0 && was_cropped(crop)) {
                const long long pct = round_half_even(100.0 * num(crop, "removed_fraction"));
                result["source_cropped"] = crop;
                say("Gleichfoermiger Rand entfernt (" + std::to_string(pct) + "% der Flaeche)");
            }
            frames[i] = std::move(cropped);
        }
    }
    const std::size_t frame_count = frames.size();
    const std::size_t middle = frame_count / 2;

    // 5. Raw pixels, before any conversion.
    const PixelSet raw = sample_pixels(frames);
    say("Quelle: " + std::to_string(frame_count) + " Frame(s), " + std::to_string(raw.size()) +
        " Pixel ausgewertet");

    // 6./7. Log conversion.
    auto [conversion, conversion_record] =
        resolve_conversion(source, cfg, conversion_lut_path, input_transfer, options.log);
    result["conversion"] = conversion_record;
    if (const Json* w = lookup(conversion_record, "warning"); w && w->is_string()) warn(w->get<std::string>());

    std::vector<Image> converted;  // the working frames whenever they differ from `frames`
    if (conversion) {
        converted = apply_lut(*conversion, frames);
        step("Konvertierung angewendet: " + text_of(conversion_record["source"]));
        result["stats_before_conversion"] = describe(raw);
    }
    const std::vector<Image>* working = conversion ? &converted : &frames;

    // 8. Exposure analysis; the clipping set is every working pixel, unfiltered.
    // Without a conversion the working frames are the frames: the same draw as `raw`.
    PixelSet working_pixels = conversion ? sample_pixels(*working) : raw;
    // Each pixel set is converted to Oklab once for all the measures taken of it.
    std::optional<LabPixels> working_lab(std::in_place, working_pixels);
    const Json exposure_record = exposure::analyze(*working_lab, std::span<const Image>(*working));
    result["belichtung"] = exposure_record;
    if (truthy(exposure_record.value("clipping_kritisch", Json(false)))) {
        warn("Belichtung: " + fixed(100.0 * num(exposure_record, "clipping_lichter"), 1) +
             " % der Lichter sind ausgefressen und " + fixed(100.0 * num(exposure_record, "clipping_schatten"), 1) +
             " % der Schatten abgesoffen. Dort ist keine Zeichnung mehr vorhanden - keine Korrektur holt sie "
             "zurueck.");
    }

    // 9. Exposure correction, only when it moves more than 0.05 stops.
    const std::string befund = text_of(exposure_record.value("befund", Json("")));
    const std::string median_l = fixed(num(exposure_record, "median_L"), 2);
    if (befund != "normal" && auto_exposure) {
        Json correction = exposure::correct(*working_lab, exposure_record);
        const double stops = num(correction, "stops_angewendet");
        if (std::fabs(stops) > 0.05) {
            Cube exposure_lut = Cube::from_lattice_fn(
                [&correction](const PixelSet& lattice) { return exposure::apply_correction(lattice, correction); },
                lut_size, "Belichtung");
            conversion = conversion ? conversion->compose(exposure_lut) : exposure_lut;
            converted = apply_lut(exposure_lut, *working);
            working = &converted;
            working_pixels = sample_pixels(*working);
            working_lab.emplace(working_pixels);
            result["belichtung_korrektur"] = correction;
            const bool capped = truthy(correction.value("gedeckelt", Json(false)));
            say("Belichtung " + befund + " (L=" + median_l + ") -> " + signed_fixed(stops, 2) + " Blenden" +
                (capped ? ", gedeckelt" : ""));
            if (capped)
                warn("Belichtungskorrektur wurde bei " + fixed(stops, 1) + " Blenden gedeckelt (noetig waeren " +
                     fixed(num(correction, "stops_gewuenscht"), 1) +
                     (num(correction, "stops_gewuenscht") < 0.0
                          ? "). Staerker abzudunkeln wuerde die Lichter grau machen."
                          : "). Mehr anzuheben wuerde vor allem Rauschen hochziehen."));
            step("Belichtung korrigiert (" + signed_fixed(stops, 2) + " Blenden)");
        }
    } else {
        say("Belichtung: " + befund + " (L=" + median_l + ")");
    }
    const bool have_conversion = conversion.has_value();

    // 10. Source statistics on the working pixels.
    const PixelSet& source_pixels = working_pixels;
    const LabPixels& source_lab = *working_lab;
    const Json source_stats = describe(source_lab);
    result["source_stats"] = source_stats;
    step(std::to_string(frame_count) + " Frame(s) analysiert");
    const std::string source_guess = text_of(source_stats.value("transfer_guess", Json("")));
    if (!have_conversion && source_guess == "log_oder_flach") warn(LOG_WARNING);

    // 11. Scene description of the middle working frame.
    std::string scene;
    if (use_vision) {
        scene = _describe_frame(*client, (*working)[middle], vision_folder());
        result["scene_description"] = scene;
        result["ai"]["vision_used"] = true;
        _record_vision(result, *client, "source", source);
        say("Szene (Vision): " + first_chars(scene, 120));
        step("Szene per Vision-Modell beschrieben");
    }

    // 12. One correction LUT, by exactly one of three paths.
    const double base_strength = use_ai ? 1.0 : strength;
    Cube correction;
    PixelSet reference_pixels;
    std::optional<LabPixels> reference_lab;
    bool matched = false;
    // What the text model is told about the reference work already done; stays null
    // without a reference.
    Json reference_context;
    if (have_reference_lut) {
        const std::string& ref_path = *options.reference_lut;
        const Cube reference_cube = Cube::load(ref_path);
        correction = build_with_reference_lut(source_pixels, reference_cube, lut_size, normalize_before_reference_lut,
                                              std::nullopt, base_strength, protect_skin, !have_conversion,
                                              name.empty() ? "Lumivane RefLUT" : name)
                         .first;
        result["method"] = "reference_lut";
        reference_context = Json::object();
        reference_context["reference_lut"] = base_name(ref_path);
        reference_context["reference_lut_title"] = reference_cube.title;
        reference_context["reference_lut_size"] = reference_cube.size;
        step("Referenz-LUT " + base_name(ref_path) + " verkettet");
        say("Referenz-LUT verkettet: " + base_name(ref_path));
    } else if (have_reference) {
        const std::vector<std::string> files = expand_references(*options.reference);
        Json names = Json::array();
        for (const auto& f : files) names.push_back(base_name(f));
        result["reference_files"] = names;
        std::vector<FrameList> groups;
        groups.reserve(files.size());
        for (const auto& file : files) {
            FrameList ref_frames = load_any(file, sample_frames);
            if (options.crop_borders) {
                for (std::size_t i = 0; i < ref_frames.size(); ++i) {
                    auto [cropped, crop] = autocrop(std::move(ref_frames[i]));
                    if (i == 0 && was_cropped(crop)) {
                        if (!result.contains("reference_cropped")) result["reference_cropped"] = Json::object();
                        result["reference_cropped"][base_name(file)] =
                            round_half_even(100.0 * num(crop, "removed_fraction"));
                    }
                    ref_frames[i] = std::move(cropped);
                }
            }
            groups.push_back(std::move(ref_frames));
        }
        // The first reference's middle frame outlives the balanced sampling, which takes the frames over.
        std::optional<Image> reference_frame;
        if (use_vision && !groups.empty() && !groups.front().empty())
            reference_frame = groups.front()[groups.front().size() / 2];
        if (groups.size() > 1) {
            const Json spread = reference_spread(groups);
            const std::size_t count = groups.size();
            // The frames move into the balanced sampler's form rather than being copied.
            std::vector<std::optional<FrameList>> present;
            present.reserve(count);
            for (auto& g : groups) present.emplace_back(std::move(g));
            auto [pixels, counts] = sample_balanced(present);
            reference_pixels = std::move(pixels);
            result["reference_spread"] = spread;
            say(std::to_string(count) + " Referenzen, je " +
                std::to_string(counts.empty() ? 0 : counts.front()) + " Pixel gleichgewichtet");
            const std::string verdict = text_of(spread.value("verdict", Json("")));
            const std::string colour = fixed(num(spread, "colour_spread"), 3);
            if (verdict == "uneinig") {
                warn("Die " + text_of(spread.value("count", Json(count))) +
                     " Referenzen liegen auf der Farbachse weit auseinander (" + colour +
                     "). Sie beschreiben keinen gemeinsamen Look - der Match zielt dann auf einen Durchschnitt, den "
                     "keine von ihnen zeigt. Besser Bilder waehlen, die zusammengehoeren.");
                say("ACHTUNG: Referenzen farblich uneinig (" + colour + ")");
            } else if (verdict == "gemischt") {
                say("Referenzen farblich uneinheitlich (" + colour +
                    ") - noch brauchbar, aber ein engerer Satz traefe den Look genauer");
            } else {
                say("Referenzen farblich einig (" + colour + "); Helligkeit streut um " +
                    fixed(num(spread, "lightness_spread"), 3) + ", das ist Motivunterschied");
            }
        } else {
            reference_pixels = sample_pixels(groups.front());
        }
        reference_lab.emplace(reference_pixels);
        const Json reference_stats = describe(*reference_lab);
        result["reference_stats"] = reference_stats;
        reference_context = Json::object();
        reference_context["reference_stats"] = reference_stats;
        reference_context["reference_files"] = names;
        if (use_vision && reference_frame) {
            const std::string reference_scene = _describe_frame(*client, *reference_frame, vision_folder());
            result["reference_scene_description"] = reference_scene;
            reference_context["scene"] = reference_scene;
            _record_vision(result, *client, "reference", files.front());
        }
        const std::string reference_guess = text_of(reference_stats.value("transfer_guess", Json("")));
        if (source_guess != reference_guess)
            warn("Quelle wirkt '" + source_guess + "', Referenz '" + reference_guess +
                 "'. Ueber unterschiedliche Uebertragungskurven hinweg zu matchen ergibt keinen sinnvollen Look.");
        auto [lut, params] = build_match_lut(source_lab, *reference_lab, lut_size, base_strength, method, mode,
                                             protect_skin, BANDED_BANDS, name.empty() ? "Lumivane Match" : name);
        correction = std::move(lut);
        result["method"] = "reference_match";
        if (const Mat3* T = std::get_if<Mat3>(&params)) result["transform_matrix"] = rounded_matrix(*T);
        step("Referenz-Match (" + method + ")");
        say("Referenzbild gematcht");
        matched = true;
    } else {
        const bool tone = !have_conversion;
        auto [lut, params] = build_normalize_lut(source_lab, lut_size, 1.0, protect_skin, tone);
        correction = std::move(lut);
        result["normalize_tone"] = tone;
        result["detected_cast"] = Json::array({round_to(params.cast[0], 5), round_to(params.cast[1], 5)});
        result["method"] = "normalize_only";
        if (!use_ai) step("Nur Normalisierung (kein KI-Look)");
    }

    // 13. The model's look, chained behind the correction.
    if (use_ai) {
        Json decision_stats = source_stats;
        const bool refine = reference_context.is_object();
        if (refine) {
            // The model judges the matched result, not the raw material.
            decision_stats = describe(correction.sample(source_pixels));
            const std::string applied = text_of(result["method"]);
            reference_context["source_stats_before_match"] = source_stats;
            reference_context["already_applied"] = applied;
            reference_context["instruction"] = MATCH_INSTRUCTION;
        }
        const Json look = deepseek::decide_look(*client, decision_stats, setting_text(cfg, "style", ""), scene,
                                                refine ? dump_json(reference_context) : std::string());
        const std::string rationale = text_of(look.value("rationale", Json("")));
        result["look_params"] = look;
        result["rationale"] = rationale;
        double look_strength = num(look, "strength");
        if (refine) look_strength = std::min(look_strength, MATCHED_LOOK_CAP);
        result["ai_look_strength"] = look_strength;
        const Cube look_lut = build_look_lut(look, lut_size, look_strength, num(look, "protect_skin"));
        correction = correction.compose(look_lut, name.empty() ? "Lumivane KI-Look" : name);
        result["method"] = refine ? text_of(result["method"]) + "_plus_ai_look" : "normalize_plus_ai_look";
        Json& ai = result["ai"];
        ai["used"] = true;
        ai["model"] = text_or_null(client->last_model());
        step("Validierte Look-Parameter vom Sprachmodell");
        say("KI-Look: " + rationale);
    }

    // 14. Final blend; the reference paths without a model got their strength in the builder.
    if (use_ai || (!have_reference && !have_reference_lut)) correction = correction.blend_with_identity(strength);

    // 15. Bake conversion and correction into one LUT.
    Cube final_lut;
    if (conversion) {
        final_lut = conversion->compose(correction, name.empty() ? correction.title : name);
        step("Konvertierung und Korrektur in einer LUT verbacken");
    } else {
        final_lut = std::move(correction);
    }

    // 16.
    if (!all_finite(final_lut)) throw ValueError(NON_FINITE_MESSAGE);

    // 17. Verification against the references; the graded pixels include the conversion.
    const PixelSet graded = final_lut.sample(raw);
    const LabPixels graded_lab(graded);
    if (matched) {
        const Json before = match_quality(source_lab, *reference_lab);
        const Json after = match_quality(graded_lab, *reference_lab);
        result["match_before"] = before;
        result["match_after"] = after;
        const double before_score = num(before, "score");
        const double after_score = num(after, "score");
        const double improvement = before_score > 0 ? round_to(100.0 * (1.0 - after_score / before_score), 1) : 0.0;
        result["improvement_pct"] = improvement;
        say("Abweichung zur Referenz: " + fixed(before_score, 4) + " -> " + fixed(after_score, 4) + " (" +
            format_float(improvement) + "% besser)");
        const Json split_before = split_tone_error(source_lab, *reference_lab);
        const Json split_after = split_tone_error(graded_lab, *reference_lab);
        result["split_tone_before"] = split_before;
        result["split_tone_after"] = split_after;
        say("Farbverlauf ueber die Helligkeit: " + fixed(num(split_before, "per_band_mean"), 4) + " -> " +
            fixed(num(split_after, "per_band_mean"), 4) + "  (b-Schwung Referenz " +
            signed_fixed(num(split_after, "b_swing_b"), 3) + ", erreicht " +
            signed_fixed(num(split_after, "b_swing_a"), 3) + ")");
    }

    // 18. CDL estimate; a failed fit is only a warning.
    try {
        result["cdl"] = fit_cdl(raw, graded);
    } catch (const ValueError& e) {
        warn(std::string("CDL nicht ableitbar: ") + e.what());
    }

    // 19.
    result["graded_stats"] = describe(graded_lab);
    const double deviation = round_to(final_lut.max_deviation_from_identity(), 5);
    result["max_deviation_from_identity"] = deviation;
    if (deviation < 0.004) warn(NEUTRAL_WARNING);

    // 20. Output path; lut_dir is created even when an explicit path is given.
    const Json* lut_dir_value = lookup(cfg, "lut_dir");
    if (!lut_dir_value || lut_dir_value->is_null()) throw ValueError("Die Konfiguration nennt keinen lut_dir.");
    const std::string lut_dir = text_of(*lut_dir_value);
    make_dirs(fs::path(lut_dir));
    std::string out_path;
    if (options.out_path && !options.out_path->empty()) {
        out_path = *options.out_path;
    } else {
        const std::string stem = _safe(name.empty() ? fs::path(source).stem().string() : name);
        out_path = (fs::path(lut_dir) / (stem + "_" + _ts() + ".cube")).string();
    }
    final_lut.save(out_path, 6);
    result["lut_path"] = out_path;
    // The written lattice: an explicit or manufacturer conversion LUT of another size sets it.
    result["lut_size"] = final_lut.size;
    say("LUT geschrieben: " + out_path);

    // 21. DCTL companion.
    if (write_dctl) {
        try {
            const std::string dctl_path = schreibe(out_path, std::nullopt,
                                                   final_lut.title.empty() ? "Lumivane" : final_lut.title,
                                                   setting_double(cfg, "protect_skin", 0.6));
            result["dctl_path"] = dctl_path;
            say("DCTL geschrieben: " + base_name(dctl_path));
        } catch (const OSError& e) {
            warn(std::string("DCTL nicht erzeugt: ") + e.what());
        } catch (const ValueError& e) {
            // A LUT path the DCTL cannot reference; the LUT itself is fine.
            warn(std::string("DCTL nicht erzeugt: ") + e.what());
        }
    }

    // 22. Previews beside the LUT.
    try {
        const fs::path lut_file(out_path);
        const fs::path folder = lut_file.parent_path() / "previews";
        make_dirs(folder);
        const std::string stem = lut_file.stem().string();
        const Image& frame = frames[middle];
        result["preview_before"] = save_preview(frame, (folder / (stem + "_vorher.png")).string());
        result["preview_after"] = save_preview(final_lut.apply_to_image(frame), (folder / (stem + "_nachher.png")).string());
        if (conversion)
            result["preview_converted"] =
                save_preview((*working)[middle], (folder / (stem + "_nur_konvertiert.png")).string());
    } catch (const RuntimeError& e) {
        warn(std::string("Vorschau nicht erzeugt: ") + e.what());
    } catch (const OSError& e) {
        warn(std::string("Vorschau nicht erzeugt: ") + e.what());
    }
    return result;
}

// ---------------------------------------------------------------------------------------

Json apply_grade_overrides(Json configuration, const cli::GradeArgs& args) {
    if (args.size) configuration["lut_size"] = *args.size;
    if (args.protect_skin) configuration["protect_skin"] = *args.protect_skin;
    if (args.method) configuration["method"] = *args.method;
    if (args.mode) configuration["mode"] = *args.mode;
    if (args.style) configuration["style"] = *args.style;
    if (args.lut_dir && !args.lut_dir->empty()) configuration["lut_dir"] = config::expand_user(*args.lut_dir);
    if (args.no_exposure) configuration["auto_exposure"] = false;
    return configuration;
}

std::vector<std::string> summary_lines(const Json& result) {
    std::vector<std::string> lines;
    const auto get = [&](const char* key) -> const Json* { return lookup(result, key); };
    const auto non_empty = [](const Json* v) { return v && truthy(*v); };

    if (const Json* b = get("belichtung"); b && b->is_object() && !b->empty()) {
        std::string line = "Belichtung: " + text_of(b->value("befund", Json(""))) + " (L=" + fixed(num(*b, "median_L"), 2) + ")";
        if (const Json* k = get("belichtung_korrektur"))
            line += "  ->  " + signed_fixed(num(*k, "stops_angewendet"), 2) + " Blenden";
        lines.push_back(line);
        const double lichter = num(*b, "clipping_lichter");
        const double schatten = num(*b, "clipping_schatten");
        if (lichter > 0.005 || schatten > 0.01)
            lines.push_back(std::string(12, ' ') + "Lichter " + fixed(100.0 * lichter, 1) + "% ausgefressen, Schatten " +
                            fixed(100.0 * schatten, 1) + "% abgesoffen");
    }
    lines.push_back("LUT:      " + text_of(result.value("lut_path", Json(""))));
    if (const Json* d = get("dctl_path"); non_empty(d))
        lines.push_back("DCTL:     " + text_of(*d) + "   (Maske, Qualifier und Regler)");
    lines.push_back("Verfahren: " + text_of(result.value("method", Json(""))));
    if (const Json* c = get("conversion"); c && c->is_object()) {
        if (truthy(c->value("applied", Json(false))))
            lines.push_back("Konvertierung: " + text_of(c->value("source", Json(""))) + " (" +
                            text_of(c->value("how", Json(""))) + ")");
        else if (const Json* t = lookup(*c, "log_type"); non_empty(t))
            lines.push_back("Konvertierung: erkannt als " + text_of(*t) + ", aber nicht angewendet");
    }
    if (const Json* pct = get("improvement_pct")) {
        const Json* before = get("match_before");
        const Json* after = get("match_after");
        lines.push_back("Match:     " + fixed(before ? num(*before, "score") : std::nan(""), 4) + " -> " +
                        fixed(after ? num(*after, "score") : std::nan(""), 4) + "  (" + dump_json(*pct) +
                        "% besser)");
    }
    if (const Json* r = get("rationale"); non_empty(r)) lines.push_back("Begruendung: " + text_of(*r));
    if (const Json* files = get("reference_files"); files && files->is_array() && files->size() > 1) {
        std::string joined;
        for (const Json& f : *files) joined += (joined.empty() ? "" : ", ") + text_of(f);
        lines.push_back("Referenzen: " + std::to_string(files->size()) + " (" + joined + ")");
        if (const Json* s = get("reference_spread"); non_empty(s))
            lines.push_back("Einigkeit:  Farbe " + fixed(num(*s, "colour_spread"), 4) + " (" +
                            text_of(s->value("verdict", Json(""))) + "), Helligkeit " +
                            fixed(num(*s, "lightness_spread"), 4) + " (Motivunterschied)");
    }
    if (const Json* c = get("source_cropped"))
        lines.push_back("Rand entfernt (Quelle): " +
                        std::to_string(round_half_even(100.0 * num(*c, "removed_fraction"))) + "% der Flaeche");
    if (const Json* rc = get("reference_cropped"); rc && rc->is_object())
        for (const auto& [file, pct] : rc->items())
            lines.push_back("Rand entfernt (" + file + "): " + text_of(pct) + "%");
    if (const Json* p = get("preview_after")) lines.push_back("Vorschau: " + text_of(*p));
    if (const Json* w = get("warnings"); w && w->is_array())
        for (const Json& warning : *w) lines.push_back("HINWEIS:  " + text_of(warning));
    return lines;
}

int grade_command(const std::string& config_path, const cli::GradeArgs& args) {
    const Json configuration = apply_grade_overrides(config::load(config_path), args);
    RunOptions options;
    if (!args.reference.empty()) options.reference = args.reference;
    options.reference_lut = args.reference_lut;
    options.out_path = args.out;
    options.name = args.name;
    options.strength = args.strength;
    options.conversion_lut = args.conversion_lut;
    options.input_transfer = args.input_transfer;
    options.crop_borders = !args.no_crop;
    if (args.no_ai) options.use_ai = false;
    if (args.no_ai || args.no_vision) options.use_vision = false;
    if (args.json) options.log = [](const std::string&) {};
    else options.log = [](const std::string& message) { std::cout << "  " << message << "\n" << std::flush; };

    const Json result = run(args.source, configuration, options);
    if (args.json) {
        std::cout << dump_json(result) << "\n" << std::flush;
        return 0;
    }
    std::cout << "\n";
    for (const std::string& line : summary_lines(result)) std::cout << line << "\n";
    std::cout << std::flush;
    return 0;
}

}  // namespace lumivane::engine
