// The command handlers over the domain modules.
#include "lumivane/commands.hpp"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "lumivane/ai_clients.hpp"
#include "lumivane/batch.hpp"
#include "lumivane/cli_adapters.hpp"
#include "lumivane/cli_registry.hpp"
#include "lumivane/config.hpp"
#include "lumivane/cube.hpp"
#include "lumivane/dji.hpp"
#include "lumivane/engine.hpp"
#include "lumivane/imageio.hpp"
#include "lumivane/preview.hpp"
#include "lumivane/reference_file.hpp"
#include "lumivane/review.hpp"
#include "lumivane/transfer.hpp"
#include "lumivane/version.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/program_path.hpp"
#include "support/pyfmt.hpp"
#include "support/stop.hpp"

namespace lumivane::commands {
namespace {

std::string fixed(double value, int decimals) { return format("%.*f", decimals, value); }
// The plus flag prints a sign for gains too: 0.5 with two decimals becomes "+0.50".
std::string signed_fixed(double value, int decimals) { return format("%+.*f", decimals, value); }

// A missing or non-numeric value becomes NaN. Comparisons with it are false, so thresholds are not
// tripped, and in the text it shows as "nan" instead of a plausible 0.
double num(const Json& record, const char* key) {
    const Json* v = find_member(record, key);
    return v && v->is_number() ? v->get<double>() : std::nan("");
}

// A stored value as text: texts as they are, anything else in its plain-text form.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : plain_text(value); }

// One JSON line with --json, else the text form.
void print(const Json& record, bool json, const std::string& text) {
    // The JSON form gets its newline here, whereas text must bring its own.
    std::cout << (json ? dump_json(record) + "\n" : text) << std::flush;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// grade

Json apply_grade_overrides(Json configuration, const cli::GradeArgs& args) {
    // Works on its own copy of the configuration. An absent option leaves the configured value
    // alone, while a given one is written even when it is false, as with protect_skin. The
    // exposure flag can only switch the setting off, and an empty LUT folder counts as not given.
    if (args.size) configuration["lut_size"] = *args.size;
    if (args.protect_skin) configuration["protect_skin"] = *args.protect_skin;
    if (args.style) configuration["style"] = *args.style;
    if (args.lut_dir && !args.lut_dir->empty()) configuration["lut_dir"] = config::expand_user(*args.lut_dir);
    if (args.no_exposure) configuration["auto_exposure"] = false;
    return configuration;
}

// Builds the German text summary from the result record. Most blocks appear only when their key is
// present; the LUT and method lines are always there, with empty text if the value is missing. The
// order of the blocks is the order on screen.
std::vector<std::string> summary_lines(const Json& result) {
    std::vector<std::string> lines;
    const auto get = [&](const char* key) -> const Json* { return find_member(result, key); };
    const auto non_empty = [](const Json* v) { return v && truthy(*v); };

    if (const Json* b = get("belichtung"); b && b->is_object() && !b->empty()) {
        std::string line = "Belichtung: " + text_of(b->value("befund", Json(""))) + " (L=" + fixed(num(*b, "median_L"), 2) + ")";
        if (const Json* k = get("belichtung_korrektur"))
            line += "  ->  " + signed_fixed(num(*k, "stops_angewendet"), 2) + " Blenden";
        lines.push_back(line);
        // Both values are shares from 0 to 1. The line appears when more than 0.5% of the
        // highlights or more than 1% of the shadows are clipped, and then shows both: 0.012 prints
        // as "1.2%". Missing values are NaN and do not trigger it alone.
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
    // Three outcomes: an applied conversion names its source and how it was found, a log type
    // recognised but not applied gets a notice, and with neither there is no line.
    if (const Json* c = get("conversion"); c && c->is_object()) {
        if (truthy(c->value("applied", Json(false))))
            lines.push_back("Konvertierung: " + text_of(c->value("source", Json(""))) + " (" +
                            text_of(c->value("how", Json(""))) + ")");
        else if (const Json* t = find_member(*c, "log_type"); non_empty(t))
            lines.push_back("Konvertierung: erkannt als " + text_of(*t) + ", aber nicht angewendet");
    }
    // The percentage decides whether the line appears; a missing score is shown as "nan" without
    // suppressing it.
    if (const Json* pct = get("improvement_pct")) {
        const Json* before = get("match_before");
        const Json* after = get("match_after");
        lines.push_back("Match:     " + fixed(before ? num(*before, "score") : std::nan(""), 4) + " -> " +
                        fixed(after ? num(*after, "score") : std::nan(""), 4) + "  (" + dump_json(*pct) +
                        "% besser)");
    }
    if (const Json* r = get("rationale"); non_empty(r)) lines.push_back("Begruendung: " + text_of(*r));
    // Agreement between references means something only from two upwards, so a single reference
    // gets no line and its spread is not shown.
    if (const Json* files = get("reference_files"); files && files->is_array() && files->size() > 1) {
        std::string joined;
        for (const Json& f : *files) joined += (joined.empty() ? "" : ", ") + text_of(f);
        lines.push_back("Referenzen: " + std::to_string(files->size()) + " (" + joined + ")");
        if (const Json* s = get("reference_spread"); non_empty(s))
            lines.push_back("Einigkeit:  Farbe " + fixed(num(*s, "colour_spread"), 4) + " (" +
                            text_of(s->value("verdict", Json(""))) + "), Helligkeit " +
                            fixed(num(*s, "lightness_spread"), 4) + " (Motivunterschied)");
    }
    // The fraction is turned into whole percent: 0.124 prints as "12%". The reference values below
    // are printed as stored, without this scaling.
    if (const Json* c = get("source_cropped"))
        lines.push_back("Rand entfernt (Quelle): " +
                        std::to_string(round_half_even(100.0 * num(*c, "removed_fraction"))) + "% der Flaeche");
    if (const Json* rc = get("reference_cropped"); rc && rc->is_object())
        for (const auto& [file, pct] : rc->items())
            lines.push_back("Rand entfernt (" + file + "): " + text_of(pct) + "%");
    if (const Json* p = get("preview_after")) lines.push_back("Vorschau: " + text_of(*p));
    if (const Json* w = get("warnings"); w && w->is_array())
        for (const Json& warning : *w) lines.push_back("HINWEIS:  " + text_of(warning));
    if (const Json* p = get("report_path")) lines.push_back("Bericht: " + text_of(*p));
    return lines;
}

namespace {

std::string yes_no(bool value) { return value ? "ja" : "nein"; }

// The stored set, once it is known to be loaded the way this run would load the references;
// otherwise the run would match against something else than it asks for.
std::shared_ptr<const ReferenceSet> cached_references(const std::string& path, const Json& configuration,
                                                      const engine::RunOptions& options) {
    // Reads the stored set together with the settings it was measured with, and compares these
    // with what the engine derives from this run's configuration and options. Frame count, border
    // cropping and the kept description frame must all match.
    StoredReferences stored = read_reference_file(path);
    const ReferenceLoading wanted = engine::reference_loading(configuration, options);
    const ReferenceLoading& found = stored.how;
    std::vector<std::string> differences;
    if (found.sample_frames != wanted.sample_frames)
        differences.push_back("sample_frames " + std::to_string(found.sample_frames) + " statt " +
                              std::to_string(wanted.sample_frames));
    if (found.crop_borders != wanted.crop_borders)
        differences.push_back("Raender abgeschnitten " + yes_no(found.crop_borders) + " statt " +
                              yes_no(wanted.crop_borders));
    if (found.keep_description_frame != wanted.keep_description_frame)
        differences.push_back("Vision " + yes_no(found.keep_description_frame) + " statt " +
                              yes_no(wanted.keep_description_frame));
    // The differences are gathered first so that one error names them all, for example
    // "sample_frames 5 statt 9, Vision nein statt ja"; the user can then measure again once with
    // the right settings.
    if (!differences.empty()) {
        std::string listed;
        for (const std::string& d : differences) listed += (listed.empty() ? "" : ", ") + d;
        throw ValueError("Referenzdatei " + path + " wurde anders gemessen, als dieser Lauf es verlangt (" + listed +
                         ") - bitte neu messen.");
    }
    // The set is moved, not copied, and held as const, so a worker can hand the same one to many
    // runs.
    return std::make_shared<const ReferenceSet>(std::move(stored.set));
}

// Translates the command line into engine options. The references, the memo and the preview
// callback are left for the callers to fill in, because a worker shares them between shots.
engine::RunOptions grade_options(const cli::GradeArgs& args) {
    engine::RunOptions options;
    options.reference_lut = args.reference_lut;
    options.out_path = args.out;
    options.name = args.name;
    options.strength = args.strength;
    options.conversion_lut = args.conversion_lut;
    options.input_transfer = args.input_transfer;
    options.method = args.method;
    options.mode = args.mode;
    options.crop_borders = !args.no_crop;
    options.remove_frames = args.remove_frames;
    options.report = args.report;
    // These flags only switch things off; without them the defaults of RunOptions stand. Doing
    // without AI also rules out vision, so --no-ai needs no second flag.
    if (args.no_ai) options.use_ai = false;
    if (args.no_ai || args.no_vision) options.use_vision = false;
    // With --json, standard output must hold nothing but the record, so progress messages are
    // dropped; otherwise they are printed indented as they come.
    if (args.json) options.log = [](const std::string&) {};
    else options.log = [](const std::string& message) { std::cout << "  " << message << "\n" << std::flush; };
    return options;
}

// A grade's references: read from the reference file, else measured from -r; none without either.
std::shared_ptr<const ReferenceSet> grade_references(const cli::GradeArgs& args, const Json& configuration,
                                                     const engine::RunOptions& options) {
    // The reference file wins when both it and -r are given; -r is then not measured.
    if (args.reference_cache) return cached_references(*args.reference_cache, configuration, options);
    if (!args.reference.empty()) return engine::reference_set(args.reference, configuration, options);
    return nullptr;
}

Json grade_result(const std::string& config_path, const cli::GradeArgs& args) {
    // The overrides come first because both the loading of the references and the run depend on
    // the final configuration.
    const Json configuration = apply_grade_overrides(config::load(config_path), args);
    engine::RunOptions options = grade_options(args);
    options.references = grade_references(args, configuration, options);
    return engine::run(args.source, configuration, options);
}

void write_record(const std::string& path, const Json& record) {
    write_file_atomically(path, dump_json(record) + "\n");
}

// The result of `grade`, and with --record the record of the outcome either way; a failure
// goes on to the error boundary as it came. A stop of the engine is no outcome: it leaves no
// record.
Json recorded_grade_result(const cli::GradeArgs& args, const std::function<Json()>& grade) {
    // Without --record there is nothing to write, so exceptions pass straight through.
    if (!args.record) return grade();
    Json result;
    try {
        result = grade();
    } catch (const std::exception& e) {
        if (!stop::requested()) {
            Json failure = Json::object();
            failure["source"] = args.source;
            failure["status"] = "fehlgeschlagen";
            failure["message"] = e.what();
            try {
                write_record(*args.record, failure);
            } catch (const std::exception&) {
                // The grade's own failure is the one to report.
            }
        }
        // The bare throw passes on the grade's own exception with its original type. An error in
        // writing the failure record has already been handled by the inner catch and cannot
        // replace it.
        throw;
    }
    // The status goes into a copy, so the returned result, which --json prints, does not carry it.
    // If this record cannot be written, the exception reaches the caller although the grade itself
    // succeeded.
    Json success = result;
    success["status"] = "fertig";
    write_record(*args.record, success);
    return result;
}

// A batch's worker takes its next shot from standard input: source, LUT path and record path,
// each ended by a NUL (paths may hold any other byte). False at the end of the input.
bool take_next_shot(cli::GradeArgs& args) {
    // All three fields are read before any is assigned, so input that ends after one or two of
    // them leaves args as it was and ends the worker.
    std::string fields[3];
    for (std::string& field : fields)
        if (!std::getline(std::cin, field, '\0')) return false;
    args.source = fields[0];
    args.out = fields[1];
    args.record = fields[2];
    return true;
}

// The three values are L, a and b in that order.
Json oklab_json(const Rgb8& preview) {
    const Vec3 mean = batch::mean_oklab(preview);
    return Json::array({mean[0], mean[1], mean[2]});
}

// A batch's worker: grades the shot on its command line, then each further shot its batch
// sends, with the same options, exactly as a `grade` of that shot would. One process for many
// shots reads the measured references once, and the memory the first shot faulted in serves
// the rest. Each shot is answered with one line once its record is written, holding the Oklab
// means of its previews, which the batch would otherwise read back from the files.
int serve_shots(const std::string& config_path, cli::GradeArgs args) {
    // Both outlive the loop and are what the shots share; the configuration, options and answer
    // are made anew for each shot.
    std::shared_ptr<const ReferenceSet> references;
    const auto reference_memo = std::make_shared<BandedReferenceMemo>();
    for (;;) {
        // "done" says that the shot was dealt with, not that it succeeded: a failed shot is
        // answered with it too, usually without the two means. Success or failure stands in the
        // record.
        Json answer = Json::object();
        answer["done"] = true;
        try {
            recorded_grade_result(args, [&] {
                const Json configuration = apply_grade_overrides(config::load(config_path), args);
                engine::RunOptions options = grade_options(args);
                // Loaded inside the recorded call, so a failure here is recorded as the failure of
                // this shot. The pointer then stays empty and the next shot tries again.
                if (!references) references = grade_references(args, configuration, options);
                options.references = references;
                options.reference_memo = reference_memo;
                // Captures the answer by reference, which holds because the options live only
                // inside this call while the answer lasts the whole round. The means are taken
                // from the previews in memory.
                options.previews_written = [&answer](const Rgb8& before, const Rgb8& after) {
                    answer["before"] = oklab_json(before);
                    answer["after"] = oklab_json(after);
                };
                return engine::run(args.source, configuration, options);
            });
        } catch (const std::exception&) {
            // The shot's record holds its failure; the batch goes on with the next shot.
        }
        // The stop check comes before the answer, so a requested stop is dealt with before the
        // batch hears that the shot is done.
        stop::hold_if_requested();
        std::cout << dump_json(answer) << "\n" << std::flush;
        // The end of the input is the normal end of a worker, so it returns 0 even if shots
        // failed.
        if (!take_next_shot(args)) return 0;
    }
}

}  // namespace

// As a worker it prints neither result nor summary, just the answers of serve_shots. Otherwise the
// result comes as one JSON line or, after a blank line that sets it off from the progress
// messages, as the summary. A failed grade leaves through its exception, so reaching the end means
// success.
int grade_command(const std::string& config_path, const cli::GradeArgs& args) {
    if (args.further_shots) return serve_shots(config_path, args);
    const Json result = recorded_grade_result(args, [&] { return grade_result(config_path, args); });
    if (args.json) {
        std::cout << dump_json(result) << "\n" << std::flush;
        return 0;
    }
    std::cout << "\n";
    for (const std::string& line : summary_lines(result)) std::cout << line << "\n";
    std::cout << std::flush;
    return 0;
}

// ---------------------------------------------------------------------------------------
// check

namespace {

std::string runtime_version() {
#if defined(__clang__)
    // Takes the two year digits out of the standard's date macro: 202002 / 100 is 2020, and % 100
    // leaves 20, giving "C++20".
    return "C++" + std::to_string(__cplusplus / 100 % 100) + " (clang " __clang_version__ ")";
#else
    return "C++" + std::to_string(__cplusplus / 100 % 100) + " (GCC " __VERSION__ ")";
#endif
}

// Tells whether LUTs could be written to the configured folder, without creating anything. A
// missing or non-text setting counts as not writable.
bool writable_folder(const Json& lut_dir) {
    if (!lut_dir.is_string()) return false;
    const std::filesystem::path path(lut_dir.get<std::string>());
    std::error_code ec;
    // An existing folder is tested itself. One that does not exist yet is judged by its parent,
    // where it would have to be created; only that one level is looked at.
    if (std::filesystem::is_directory(path, ec)) return ::access(path.c_str(), W_OK) == 0;
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) parent = "/";
    return ::access(parent.c_str(), W_OK) == 0;
}

}  // namespace

// Gathers the state of the installation into one record, which serves both the JSON and the text
// output. A missing LUT folder setting is reported as null, so the key is there in either case.
int check_command(const std::string& config_path, const cli::CheckArgs& args) {
    const Json cfg = config::load(config_path);
    const Json* lut_dir_value = find_member(cfg, "lut_dir");
    const Json lut_dir = lut_dir_value ? *lut_dir_value : Json();

    Json record = Json::object();
    record["version"] = ENGINE_VERSION;
    record["config_path"] = config_path;
    record["lut_dir"] = lut_dir;
    record["lut_dir_writable"] = writable_folder(lut_dir);
    record["engine"] = running_program_path();
    record["runtime"] = runtime_version();
    // The array and image facilities are linked into the program, so they are always there.
    record["eigen"] = "OK";
    record["imageio"] = "OK";
    // A missing ffmpeg is reported but does not affect the exit code, and neither does a LUT
    // folder that is not writable.
    record["ffmpeg"] = process::which("ffmpeg") ? "OK" : "FEHLT";
    ai_clients::ConnectionCheck connection = ai_clients::check_connection(cfg, args.offline);
    record["api_key_set"] = connection.api_key_set;
    record["ai"] = std::move(connection.ai);
    record["models"] = std::move(connection.models);

    const bool facility_missing = record["eigen"] == "FEHLT" || record["imageio"] == "FEHLT";
    print(record, args.json, key_listing(record));
    // The exit code is 1 when the connection check failed, also with --json, so scripts can rely
    // on it without reading the record.
    return connection.failed || facility_missing ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// review, dji, preview, connections, agent

int review_command(const std::string& config_path, const cli::ReviewArgs& args) {
    const Json cfg = config::load(config_path);
    review::Log log;
    // As in a grade, messages are silenced under --json to keep the output a single record.
    if (args.json) log = [](const std::string&) {};
    else log = [](const std::string& line) { std::cout << line << "\n" << std::flush; };
    const Json result = review::review_configured(cfg, args.ergebnis, args.reference, log);
    print(result, args.json, review::als_text(result) + "\n");
    return 0;
}

int dji_command(const cli::DjiArgs& args) {
    Json record = detect(args.source);
    const auto lut = find_conversion_lut(record);
    // Without a matching LUT the key is still written, as null, so readers can tell "none found"
    // from a missing field.
    record["conversion_lut"] = lut ? Json(*lut) : Json(nullptr);
    print(record, args.json, key_listing(record));
    return 0;
}

int preview_command(const cli::PreviewArgs& args) {
    const Json record = prepare_preview(args.source, args.out_dir, args.after);
    // The text form is the bare path of the picture, which a script can take over directly; the
    // other fields need --json.
    print(record, args.json, record["image"].get<std::string>() + "\n");
    return 0;
}

int connections_command(const std::string& config_path, const cli::ConnectionsArgs& args) {
    const Json record = cli_registry::connections(config::load(config_path));
    std::string text;
    // Availability means merely that the program was found, since it is not started here; hence
    // the text "ungeprüft".
    for (const auto& entry : record["profiles"])
        text += entry["name"].get<std::string>() + ": " +
                (entry["available"].get<bool>() ? "gefunden, ungeprüft" : "nicht gefunden") + "\n";
    print(record, args.json, text);
    return 0;
}

int agent_command(const std::string& config_path, const cli::AgentArgs& args) {
    const Json cfg = config::load(config_path);
    const Json result = cli_adapters::run_cli_chat(cfg, cli_adapters::read_promptfile(args.promptfile));
    // The text form prints just the reply; a result without "text" gives an empty line.
    print(result, args.json, result.value("text", std::string()) + "\n");
    return 0;
}

// ---------------------------------------------------------------------------------------
// apply

namespace {

// A large picture is split between two threads; each pixel is done on its own, so the
// bytes are the same either way.
void apply_to_rgb8(const Cube& lut, Rgb8& raster) {
    const std::span<std::uint8_t> bytes(raster.pixels);
    // Dividing by 6 before multiplying by 3 puts the cut on a pixel boundary: 303 bytes, or 101
    // pixels, give 150 and 153. A cut inside a pixel would feed the LUT mixed-up channels.
    const std::size_t half = bytes.size() / 6 * 3;
    // The limit is 786432 bytes, or 512 x 512 pixels; below it one thread does all the work. An
    // unknown processor count is reported as 0 and also leads here.
    if (bytes.size() < (std::size_t{3} << 18) || std::thread::hardware_concurrency() < 2) {
        lut.apply_to_rgb8(bytes);
        return;
    }
    std::thread first_half;
    try {
        first_half = stop::start_thread([&lut, bytes, half] { lut.apply_to_rgb8(bytes.first(half)); });
    } catch (const std::system_error&) {
        // If no thread can be started, no byte has been changed yet, so this thread can take the
        // whole picture without applying the LUT twice.
        lut.apply_to_rgb8(bytes);
        return;
    }
    // This thread takes the other half. The halves do not overlap and the LUT is only read, so no
    // lock is needed; the join must come before returning, because the caller saves the raster
    // next and the other thread still refers to the LUT.
    lut.apply_to_rgb8(bytes.subspan(half));
    first_half.join();
}

}  // namespace

int apply_command(const cli::ApplyArgs& args) {
    const Cube lut = Cube::load(args.lut);
    // Pictures that load as 8-bit RGB are changed in place and saved as such. When load_rgb8
    // yields nothing, the picture goes through the general image form and save_preview instead.
    // The LUT is loaded before either, so a bad one fails before any picture is read.
    if (std::optional<Rgb8> raster = load_rgb8(args.image, args.max_side)) {
        apply_to_rgb8(lut, *raster);
        save_rgb8(*raster, args.out);
    } else {
        save_preview(lut.apply_to_image(load_image(args.image, args.max_side)), args.out);
    }
    std::cout << args.out << "\n";
    return 0;
}

}  // namespace lumivane::commands
