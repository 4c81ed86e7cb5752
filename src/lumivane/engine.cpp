// The grading run: convert, measure, decide, build, verify, write. Log material is never
// matched in log encoding: the correction is solved on converted pixels, and conversion
// and correction are baked into one LUT at the end so one Resolve node carries both.
#include "lumivane/engine.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>

#include "lumivane/cdl.hpp"
#include "lumivane/config.hpp"
#include "lumivane/dctl.hpp"
#include "lumivane/dji.hpp"
#include "lumivane/engine_model.hpp"
#include "lumivane/engine_state.hpp"
#include "lumivane/exposure.hpp"
#include "lumivane/frames.hpp"
#include "lumivane/grade.hpp"
#include "lumivane/imageio.hpp"
#include "lumivane/quality.hpp"
#include "lumivane/report.hpp"
#include "lumivane/stats.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace lumivane::engine {
namespace {

namespace fs = std::filesystem;
using config::setting_bool;
using config::setting_double;
using config::setting_int;
using config::optional_setting_text;
using config::setting_text;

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

// ---- small helpers ----

std::string fixed(double value, int decimals) { return format("%.*f", decimals, value); }
std::string signed_fixed(double value, int decimals) { return format("%+.*f", decimals, value); }

double num(const Json& record, const char* key) {
    const Json* v = find_member(record, key);
    return v && v->is_number() ? v->get<double>() : std::nan("");
}

long long removed_percent(const Json& crop) { return round_half_even(100.0 * num(crop, "removed_fraction")); }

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

// The title of a LUT built on a path whose default title is `fallback`.
std::string title_or(const RunSettings& s, const char* fallback) { return s.name.empty() ? fallback : s.name; }

// ---- the stages of the run, in their order ----

// The configured match method and mode, refused with the builders' messages when the
// configuration names none of them.
MatchMethod configured_method(const Json& cfg) {
    const std::string name = setting_text(cfg, "method", "banded");
    if (const std::optional<MatchMethod> method = match_method_named(name)) return *method;
    std::string allowed;
    for (const auto& choice : MATCH_METHODS) allowed += (allowed.empty() ? "'" : ", '") + std::string(choice.name) + "'";
    throw ValueError("Unbekannte Methode '" + name + "'. Erlaubt: [" + allowed + "]");
}

MatchMode configured_mode(const Json& cfg) {
    const std::string name = setting_text(cfg, "mode", "full");
    if (const std::optional<MatchMode> mode = match_mode_named(name)) return *mode;
    throw ValueError("Unbekannter Modus: " + name);
}

// The run's inputs from its arguments, else from the configuration.
RunSettings resolve_settings(const Json& cfg, const RunOptions& options) {
    RunSettings s;
    s.strength = options.strength ? *options.strength : setting_double(cfg, "strength", 1.0);
    s.use_ai = options.use_ai ? *options.use_ai : setting_bool(cfg, "use_ai", true);
    s.use_vision = s.use_ai && (options.use_vision ? *options.use_vision : setting_bool(cfg, "use_vision", true));
    s.lut_size = static_cast<int>(setting_int(cfg, "lut_size", 33));
    s.protect_skin = setting_double(cfg, "protect_skin", 0.0);
    s.sample_frames = static_cast<int>(setting_int(cfg, "sample_frames", 5));
    s.auto_exposure = setting_bool(cfg, "auto_exposure", true);
    s.normalize_before_reference_lut = setting_bool(cfg, "normalize_before_reference_lut", true);
    s.method = options.method ? *options.method : configured_method(cfg);
    s.mode = options.mode ? *options.mode : configured_mode(cfg);
    s.write_dctl = setting_bool(cfg, "write_dctl", true);
    s.name = options.name.value_or("");
    // Any other text, as an empty one, means detection.
    s.input_transfer = options.input_transfer
                           ? *options.input_transfer
                           : input_transfer_named(optional_setting_text(cfg, "input_transfer"))
                                 .value_or(InputTransfer::automatic);
    s.conversion_lut = options.conversion_lut.value_or("");
    if (s.conversion_lut.empty()) s.conversion_lut = optional_setting_text(cfg, "conversion_lut");
    s.have_reference_lut = options.reference_lut.has_value() && !options.reference_lut->empty();
    s.have_reference = options.references && !options.references->named.empty();
    return s;
}

// The result's head, the resolved inputs, and the check that the source exists.
RunState start_record(const std::string& source, const Json& cfg, const RunOptions& options) {
    RunState state(source, cfg, options, resolve_settings(cfg, options));
    Json& result = state.result;
    result["source"] = source;
    result["reference"] = options.references ? Json(options.references->named) : Json(nullptr);
    result["reference_lut"] = options.reference_lut ? Json(*options.reference_lut) : Json(nullptr);
    result["steps"] = Json::array();
    result["warnings"] = Json::array();
    std::error_code ec;
    if (!fs::exists(fs::path(source), ec)) throw FileNotFoundError("Quelle nicht gefunden: " + source);
    const RunSettings& s = state.settings;
    if (s.have_reference && !s.have_reference_lut && !options.references->measured())
        throw ValueError("Die Referenzen wurden nicht gemessen.");
    return state;
}

// The source frames, cropped, and the raw pixel set drawn from them.
void load_source(RunState& state) {
    CroppedFrames loaded = load_cropped(state.source, state.settings.sample_frames, state.options.crop_borders,
                                        state.options.remove_frames);
    state.frames = std::move(loaded.frames);
    if (const std::optional<Json>& crop = loaded.first_crop) {
        state.result["source_cropped"] = *crop;
        state.say("Gleichfoermiger Rand entfernt (" + std::to_string(removed_percent(*crop)) + "% der Flaeche)");
    }
    state.raw = sample_pixels(state.frames);
    state.say("Quelle: " + std::to_string(state.frames.size()) + " Frame(s), " + std::to_string(state.raw.size()) +
              " Pixel ausgewertet");
}

// The log conversion: the working frames go through it, and the working pixels are drawn.
void convert_input(RunState& state) {
    auto [conversion, record] = resolve_conversion(state.source, state.configuration, state.settings.conversion_lut,
                                                   state.settings.input_transfer, state.options.log);
    state.result["conversion"] = record;
    if (const Json* w = find_member(record, "warning"); w && w->is_string()) state.warn(w->get<std::string>());
    if (conversion) {
        state.converted = apply_lut(*conversion, state.frames);
        state.step("Konvertierung angewendet: " + text_of(record["source"]));
        state.result["stats_before_conversion"] = describe(state.raw);
        state.conversion = std::move(conversion);
    }
    // Without a conversion the working frames are the frames: the same draw as `raw`.
    state.working_pixels = state.conversion ? sample_pixels(state.working()) : state.raw;
    // Each pixel set is converted to Oklab once for all the measures taken of it.
    state.working_lab.emplace(state.working_pixels);
}

void warn_on_clipping(RunState& state, const Json& exposure_record) {
    if (!truthy(exposure_record.value("clipping_kritisch", Json(false)))) return;
    state.warn("Belichtung: " + fixed(100.0 * num(exposure_record, "clipping_lichter"), 1) +
               " % der Lichter sind ausgefressen und " + fixed(100.0 * num(exposure_record, "clipping_schatten"), 1) +
               " % der Schatten abgesoffen. Dort ist keine Zeichnung mehr vorhanden - keine Korrektur holt sie "
               "zurueck.");
}

// What the match's tone curve may still lift after the exposure step: nothing where that step
// held part of a brightening back (for the highlights or at its cap), else what is left of the
// match's own bound once the exposure step's lift is counted.
double match_lift_stops(double desired, double applied) {
    if (desired > 0.0 && desired - applied > 0.05) return 0.0;
    return std::max(BANDED_LIFT_STOPS - std::max(applied, 0.0), 0.0);
}

// Applies an exposure correction of more than 0.05 stops as an exposure LUT behind the
// conversion; the working frames and pixels are taken anew.
void apply_exposure_correction(RunState& state, const Json& exposure_record) {
    const std::string befund = text_of(exposure_record.value("befund", Json("")));
    Json correction = exposure::correct(*state.working_lab, exposure_record);
    const double stops = num(correction, "stops_angewendet");
    state.lift_stops = match_lift_stops(num(correction, "stops_gewuenscht"), stops);
    if (!(std::fabs(stops) > 0.05)) return;
    const Cube exposure_lut = Cube::from_lattice_fn(
        [&correction](const PixelSet& lattice) { return exposure::apply_correction(lattice, correction); },
        state.settings.lut_size, "Belichtung");
    state.conversion = state.conversion ? state.conversion->compose(exposure_lut) : exposure_lut;
    state.converted = apply_lut(exposure_lut, state.working());
    state.working_pixels = sample_pixels(state.working());
    state.working_lab.emplace(state.working_pixels);
    state.result["belichtung_korrektur"] = correction;
    const bool capped = truthy(correction.value("gedeckelt", Json(false)));
    state.say("Belichtung " + befund + " (L=" + fixed(num(exposure_record, "median_L"), 2) + ") -> " +
              signed_fixed(stops, 2) + " Blenden" + (capped ? ", gedeckelt" : ""));
    if (capped)
        state.warn("Belichtungskorrektur wurde bei " + fixed(stops, 1) + " Blenden gedeckelt (noetig waeren " +
                   fixed(num(correction, "stops_gewuenscht"), 1) +
                   (num(correction, "stops_gewuenscht") < 0.0
                        ? "). Staerker abzudunkeln wuerde die Lichter grau machen."
                        : "). Mehr anzuheben wuerde vor allem Rauschen hochziehen."));
    state.step("Belichtung korrigiert (" + signed_fixed(stops, 2) + " Blenden)");
}

// Exposure analysis of the working frames (every pixel, unfiltered, is the clipping set),
// and the correction when the finding is off and automatic exposure is on.
void correct_exposure(RunState& state) {
    const Json exposure_record = exposure::analyze(*state.working_lab, std::span<const Image>(state.working()));
    state.result["belichtung"] = exposure_record;
    warn_on_clipping(state, exposure_record);
    const std::string befund = text_of(exposure_record.value("befund", Json("")));
    if (befund != "normal" && state.settings.auto_exposure)
        apply_exposure_correction(state, exposure_record);
    else
        state.say("Belichtung: " + befund + " (L=" + fixed(num(exposure_record, "median_L"), 2) + ")");
}

// The statistics of the working pixels, the source pixel set of everything that follows.
void describe_source(RunState& state) {
    state.source_stats = describe(*state.working_lab);
    state.result["source_stats"] = state.source_stats;
    state.step(std::to_string(state.frames.size()) + " Frame(s) analysiert");
    const std::string guess = text_of(state.source_stats.value("transfer_guess", Json("")));
    if (!state.conversion && guess == "log_oder_flach") state.warn(LOG_WARNING);
}

// The base strength of the correction builders: full when a model look and the final
// blend follow, else the run's strength.
double base_strength(const RunState& state) { return state.settings.use_ai ? 1.0 : state.settings.strength; }

void combine_reference_lut(RunState& state) {
    const RunSettings& s = state.settings;
    const std::string& path = *state.options.reference_lut;
    const Cube reference = Cube::load(path);
    ReferenceLutOptions options;
    options.size = s.lut_size;
    options.normalize = s.normalize_before_reference_lut;
    options.strength = base_strength(state);
    options.protect_skin = s.protect_skin;
    options.normalize_tone = !state.conversion;
    options.title = title_or(s, "Lumivane RefLUT");
    state.correction = build_with_reference_lut(state.working_pixels, reference, options).first;
    state.result["method"] = "reference_lut";
    Json& context = state.reference_context = Json::object();
    context["reference_lut"] = base_name(path);
    context["reference_lut_title"] = reference.title;
    context["reference_lut_size"] = reference.size;
    state.step("Referenz-LUT " + base_name(path) + " verkettet");
    state.say("Referenz-LUT verkettet: " + base_name(path));
}

void report_reference_spread(RunState& state, const Json& spread, std::size_t count) {
    const std::string verdict = text_of(spread.value("verdict", Json("")));
    const std::string colour = fixed(num(spread, "colour_spread"), 3);
    if (verdict == "uneinig") {
        state.warn("Die " + text_of(spread.value("count", Json(count))) +
                   " Referenzen liegen auf der Farbachse weit auseinander (" + colour +
                   "). Sie beschreiben keinen gemeinsamen Look - der Match zielt dann auf einen Durchschnitt, den "
                   "keine von ihnen zeigt. Besser Bilder waehlen, die zusammengehoeren.");
        state.say("ACHTUNG: Referenzen farblich uneinig (" + colour + ")");
    } else if (verdict == "gemischt") {
        state.say("Referenzen farblich uneinheitlich (" + colour +
                  ") - noch brauchbar, aber ein engerer Satz traefe den Look genauer");
    } else {
        state.say("Referenzen farblich einig (" + colour + "); Helligkeit streut um " +
                  fixed(num(spread, "lightness_spread"), 3) + ", das ist Motivunterschied");
    }
}

void warn_on_transfer_mismatch(RunState& state, const Json& reference_stats) {
    const std::string source_guess = text_of(state.source_stats.value("transfer_guess", Json("")));
    const std::string reference_guess = text_of(reference_stats.value("transfer_guess", Json("")));
    if (source_guess != reference_guess)
        state.warn("Quelle wirkt '" + source_guess + "', Referenz '" + reference_guess +
                   "'. Ueber unterschiedliche Uebertragungskurven hinweg zu matchen ergibt keinen sinnvollen Look.");
}

void build_match(RunState& state) {
    const RunSettings& s = state.settings;
    MatchOptions options;
    options.method = s.method;
    options.mode = s.mode;
    options.size = s.lut_size;
    options.strength = base_strength(state);
    options.protect_skin = s.protect_skin;
    options.banded.lift_stops = state.lift_stops;
    options.banded.reference_memo = state.options.reference_memo.get();
    options.title = title_or(s, "Lumivane Match");
    auto [lut, params] = build_match_lut(*state.working_lab, *state.references().lab, options);
    state.correction = std::move(lut);
    state.result["method"] = "reference_match";
    if (const Mat3* T = std::get_if<Mat3>(&params)) state.result["transform_matrix"] = rounded_matrix(*T);
    state.step("Referenz-Match (" + std::string(name_of(s.method)) + ")");
    state.say("Referenzbild gematcht");
    state.matched = true;
}

// The measured reference set's records, in the order the match path reports them, then the
// match itself.
void match_references(RunState& state) {
    const ReferenceSet& references = state.references();
    const Json names = references.file_names();
    Json& result = state.result;
    result["reference_files"] = names;
    if (!references.cropped.empty()) result["reference_cropped"] = references.cropped;
    if (!references.spread.is_null()) {
        result["reference_spread"] = references.spread;
        state.say(std::to_string(references.files.size()) + " Referenzen, je " +
                  std::to_string(references.pixels_per_file) + " Pixel gleichgewichtet");
        report_reference_spread(state, references.spread, references.files.size());
    }
    result["reference_stats"] = references.stats;
    Json& context = state.reference_context = Json::object();
    context["reference_stats"] = references.stats;
    context["reference_files"] = names;
    if (state.settings.use_vision) {
        if (references.description)
            record_reference_scene(state, *references.description, references.files.front());
        else if (references.description_frame)
            describe_reference_scene(state, *references.description_frame, references.files.front());
        else
            throw ValueError("Die Referenzen wurden ohne Bild fuer das Vision-Modell gemessen.");
    }
    warn_on_transfer_mismatch(state, references.stats);
    build_match(state);
}

void normalise(RunState& state) {
    const bool tone = !state.conversion;
    auto [lut, params] = build_normalize_lut(*state.working_lab, state.settings.lut_size, 1.0,
                                             state.settings.protect_skin, tone);
    state.correction = std::move(lut);
    state.result["normalize_tone"] = tone;
    state.result["detected_cast"] = Json::array({round_to(params.cast[0], 5), round_to(params.cast[1], 5)});
    state.result["method"] = "normalize_only";
    if (!state.settings.use_ai) state.step("Nur Normalisierung (kein KI-Look)");
}

// One correction LUT, by exactly one of three paths: a reference LUT wins over references.
void correct(RunState& state) {
    if (state.settings.have_reference_lut) combine_reference_lut(state);
    else if (state.settings.have_reference) match_references(state);
    else normalise(state);
}

// The final blend (the reference paths without a model got their strength in the builder),
// then conversion and correction baked into one LUT, which must hold finite values only.
void blend_and_bake(RunState& state) {
    const RunSettings& s = state.settings;
    if (s.use_ai || (!s.have_reference && !s.have_reference_lut))
        state.correction = state.correction.blend_with_identity(s.strength);
    if (state.conversion) {
        state.final_lut = state.conversion->compose(state.correction, s.name.empty() ? state.correction.title : s.name);
        state.step("Konvertierung und Korrektur in einer LUT verbacken");
    } else {
        state.final_lut = std::move(state.correction);
    }
    if (!all_finite(state.final_lut)) throw ValueError(NON_FINITE_MESSAGE);
}

// The graded pixels (the raw pixels through the final LUT, conversion included) and, after
// a reference match, how much closer they came to the references.
void verify_against_references(RunState& state) {
    state.graded = state.final_lut.sample(state.raw);
    state.graded_lab.emplace(state.graded);
    if (!state.matched) return;
    const LabPixels& source = *state.working_lab;
    const LabPixels& reference = *state.references().lab;
    const LabPixels& graded = *state.graded_lab;
    Json& result = state.result;
    const Json before = match_quality(source, reference);
    const Json after = match_quality(graded, reference);
    result["match_before"] = before;
    result["match_after"] = after;
    const double before_score = num(before, "score");
    const double after_score = num(after, "score");
    const double improvement = before_score > 0 ? round_to(100.0 * (1.0 - after_score / before_score), 1) : 0.0;
    result["improvement_pct"] = improvement;
    state.say("Abweichung zur Referenz: " + fixed(before_score, 4) + " -> " + fixed(after_score, 4) + " (" +
              format_float(improvement) + "% besser)");
    state.bands = report::BandProfiles{band_profile(reference), band_profile(source), band_profile(graded)};
    const Json split_before = split_tone_error_of_profiles(state.bands->before, state.bands->reference);
    const Json split_after = split_tone_error_of_profiles(state.bands->after, state.bands->reference);
    result["split_tone_before"] = split_before;
    result["split_tone_after"] = split_after;
    state.say("Farbverlauf ueber die Helligkeit: " + fixed(num(split_before, "per_band_mean"), 4) + " -> " +
              fixed(num(split_after, "per_band_mean"), 4) + "  (b-Schwung Referenz " +
              signed_fixed(num(split_after, "b_swing_b"), 3) + ", erreicht " +
              signed_fixed(num(split_after, "b_swing_a"), 3) + ")");
}

// The CDL estimate (a failed fit is only a warning), the graded statistics and the LUT's
// distance from the identity.
void fit_cdl_and_measure(RunState& state) {
    try {
        state.result["cdl"] = fit_cdl(state.raw, state.graded);
    } catch (const ValueError& e) {
        state.warn(std::string("CDL nicht ableitbar: ") + e.what());
    }
    state.result["graded_stats"] = describe(*state.graded_lab);
    const double deviation = round_to(state.final_lut.max_deviation_from_identity(), 5);
    state.result["max_deviation_from_identity"] = deviation;
    if (deviation < 0.004) state.warn(NEUTRAL_WARNING);
}

// The .cube file, at the given path or under a generated name in lut_dir; lut_dir is
// created even when an explicit path is given.
void write_lut(RunState& state) {
    const std::string lut_dir = required_lut_dir(state.configuration);
    make_dirs(fs::path(lut_dir));
    const std::optional<std::string>& out = state.options.out_path;
    if (out && !out->empty()) {
        state.out_path = *out;
    } else {
        const std::string& name = state.settings.name;
        const std::string stem = _safe(name.empty() ? fs::path(state.source).stem().string() : name);
        state.out_path = (fs::path(lut_dir) / (stem + "_" + _ts() + ".cube")).string();
    }
    state.final_lut.save(state.out_path, 6);
    state.result["lut_path"] = state.out_path;
    // The written lattice: an explicit or manufacturer conversion LUT of another size sets it.
    state.result["lut_size"] = state.final_lut.size;
    state.say("LUT geschrieben: " + state.out_path);
}

void write_dctl(RunState& state) {
    if (!state.settings.write_dctl) return;
    try {
        const std::string title = state.final_lut.title.empty() ? "Lumivane" : state.final_lut.title;
        const std::string dctl_path =
            schreibe(state.out_path, std::nullopt, title, setting_double(state.configuration, "protect_skin", 0.6));
        state.result["dctl_path"] = dctl_path;
        state.say("DCTL geschrieben: " + base_name(dctl_path));
    } catch (const OSError& e) {
        state.warn(std::string("DCTL nicht erzeugt: ") + e.what());
    } catch (const ValueError& e) {
        // A LUT path the DCTL cannot reference; the LUT itself is fine.
        state.warn(std::string("DCTL nicht erzeugt: ") + e.what());
    }
}

// Before and after pictures of the middle frame beside the LUT, and the converted one when
// a conversion or exposure LUT exists; previews written before a failure keep their keys.
void write_previews(RunState& state) {
    try {
        const fs::path lut_file(state.out_path);
        const fs::path folder = lut_file.parent_path() / "previews";
        make_dirs(folder);
        const std::string stem = lut_file.stem().string();
        const Image& frame = state.frames[state.middle()];
        Json& result = state.result;
        const Rgb8 before = to_rgb8(frame);
        result["preview_before"] = save_rgb8(before, (folder / (stem + "_vorher.png")).string());
        Rgb8 after{frame.width, frame.height, std::vector<std::uint8_t>(frame.pixels.size() * 3)};
        state.final_lut.apply_to_rgb8(frame.pixels, after.pixels);
        result["preview_after"] = save_rgb8(after, (folder / (stem + "_nachher.png")).string());
        if (state.options.previews_written) state.options.previews_written(before, after);
        if (state.conversion)
            result["preview_converted"] =
                save_preview(state.working()[state.middle()], (folder / (stem + "_nur_konvertiert.png")).string());
    } catch (const RuntimeError& e) {
        state.warn(std::string("Vorschau nicht erzeugt: ") + e.what());
    } catch (const OSError& e) {
        state.warn(std::string("Vorschau nicht erzeugt: ") + e.what());
    }
}

// The look figures of the middle frame as its previews show it (8-bit), after a reference match.
std::optional<LookFigures> look_of(const RunState& state) {
    if (!state.matched) return std::nullopt;
    const Image& frame = state.frames[state.middle()];
    return look_figures(from_rgb8(to_rgb8(frame)), from_rgb8(to_rgb8(state.final_lut.apply_to_image(frame))),
                        state.references().pixels);
}

// The report page beside the previews, only when asked for. Like the previews it is an
// optional product: a page that cannot be written is a warning, never a failed grade.
// Without a reference match the run measured no band profiles; the Oklab values are at
// hand, so they are taken here.
void write_report(RunState& state) {
    if (!state.options.report) return;
    try {
        if (!state.bands)
            state.bands = report::BandProfiles{{}, band_profile(*state.working_lab), band_profile(*state.graded_lab)};
        // Only the match path has opened the references; the reference-LUT path never does.
        const std::vector<std::string> references =
            state.result.contains("reference_files") ? state.references().files : std::vector<std::string>{};
        state.result["report_path"] =
            report::write_report(state.result, state.final_lut, std::move(*state.bands), references, look_of(state));
    } catch (const std::exception& e) {
        state.warn(std::string("Bericht nicht erzeugt: ") + e.what());
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------

Json run(const std::string& source, const Json& configuration, const RunOptions& options) {
    RunState state = start_record(source, configuration, options);
    set_up_model(state);
    load_source(state);
    convert_input(state);
    correct_exposure(state);
    describe_source(state);
    describe_source_scene(state);
    correct(state);
    add_model_look(state);
    blend_and_bake(state);
    verify_against_references(state);
    fit_cdl_and_measure(state);
    write_lut(state);
    write_dctl(state);
    write_previews(state);
    write_report(state);
    return std::move(state.result);
}

std::shared_ptr<const ReferenceSet> reference_set(std::vector<std::string> named, const Json& configuration,
                                                  const RunOptions& options) {
    if (options.reference_lut && !options.reference_lut->empty())
        return std::make_shared<const ReferenceSet>(unread_references(std::move(named)));
    return std::make_shared<const ReferenceSet>(
        measure_references(std::move(named), reference_loading(configuration, options)));
}

ReferenceLoading reference_loading(const Json& configuration, const RunOptions& options) {
    const RunSettings s = resolve_settings(configuration, options);
    ReferenceLoading how{s.sample_frames, options.crop_borders, s.use_vision};
    how.remove_frames = options.remove_frames;
    return how;
}

void describe_references(ReferenceSet& set, const Json& configuration, const RunOptions& options) {
    const RunSettings s = resolve_settings(configuration, options);
    const bool reference_lut = options.reference_lut && !options.reference_lut->empty();
    if (!s.use_vision || reference_lut || !set.description_frame || set.files.empty()) return;
    set.description = describe_first_reference(*set.description_frame, configuration, options);
}

std::string _safe(const std::string& name) {
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < name.size() && count < 60; ++count) {
        const text::CodePoint c = text::decode_utf8(name, i);
        const bool keep = c.valid && (c.value == '-' || c.value == '_' || c.value == '.' ||
                                      text::is_letter_or_digit(c.value));
        if (keep) out.append(name, i, c.length);
        else out.push_back('_');
        i += c.length;
    }
    return out.empty() ? "Lumivane" : out;
}

std::string _ts() { return local_time("%Y%m%d_%H%M%S"); }

std::pair<std::optional<Cube>, Json> resolve_conversion(const std::string& source, const Json& configuration,
                                                        const std::string& explicit_lut, InputTransfer mode,
                                                        const Log& log) {
    const auto say = [&log](const std::string& message) { RunState::log_line(log, message); };
    Json record = Json::object();
    record["applied"] = false;
    record["source"] = nullptr;
    record["detection"] = nullptr;
    record["log_type"] = nullptr;
    if (mode == InputTransfer::none) return {std::nullopt, record};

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
    if (mode == InputTransfer::dlog || mode == InputTransfer::dlog_m) {
        log_type = name_of(mode);
        wanted = Json::object();
        wanted["camera"] = optional_setting_text(configuration, "camera");
        wanted["log_type"] = log_type;
    } else {
        wanted = detect(source);
        record["detection"] = wanted;
        const Json* found = find_member(wanted, "log_type");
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

}  // namespace lumivane::engine
