// The `batch` command: a scene's shots graded toward one reference set. The references are
// measured once into a reference file in the batch folder; every shot is then graded by a
// `grade` of this engine that reads that file: here by a few worker processes that each take
// one shot after another, or by any job runner from a plan file, one process per shot. So a
// shot's LUT is exactly what a single grade writes, and a worker that breaks down costs only the
// shot it was grading. The manifest records each finished shot as it ends, which lets a rerun
// resume.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "lumivane/batch.hpp"
#include "lumivane/commands.hpp"
#include "lumivane/config.hpp"
#include "lumivane/engine.hpp"
#include "lumivane/imageio.hpp"
#include "lumivane/reference_file.hpp"
#include "lumivane/scene_report.hpp"
#include "lumivane/stats.hpp"
#include "lumivane/version.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/json_read.hpp"
#include "support/process.hpp"
#include "support/program_path.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace lumivane::commands {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using batch::Manifest;
using batch::ShotEntry;

// A shot still to grade and the command line that grades it.
struct PlannedShot {
    std::size_t index = 0;  // into the manifest's shots
    std::vector<std::string> argv;
    std::string source, out, record;
};

struct PreparedBatch {
    Manifest manifest;
    std::vector<PlannedShot> todo;
    std::size_t skipped = 0;  // shots an earlier run finished
};

std::string number_text(double value) { return format("%.17g", value); }

// The grade options that shape every shot's run, as grade arguments; the same list is the
// manifest's record of the options.
std::vector<std::string> shared_grade_options(const cli::GradeArgs& g, const std::string& lut_dir) {
    std::vector<std::string> out;
    const auto add = [&](std::initializer_list<std::string> words) { out.insert(out.end(), words); };
    if (g.reference_lut) add({"-L", fs::absolute(*g.reference_lut).string()});
    if (g.strength) add({"-s", number_text(*g.strength)});
    if (g.size) add({"--size", std::to_string(*g.size)});
    if (g.protect_skin) add({"--protect-skin", number_text(*g.protect_skin)});
    if (g.method) add({"--method", std::string(engine::name_of(*g.method))});
    if (g.mode) add({"--mode", std::string(engine::name_of(*g.mode))});
    if (g.style) add({"--style", *g.style});
    add({"--lut-dir", lut_dir});
    if (g.conversion_lut) add({"-c", fs::absolute(*g.conversion_lut).string()});
    if (g.input_transfer) add({"--input-transfer", std::string(engine::name_of(*g.input_transfer))});
    if (g.no_exposure) add({"--no-exposure"});
    if (g.no_crop) add({"--no-crop"});
    if (g.no_ai) add({"--no-ai"});
    if (g.no_vision) add({"--no-vision"});
    if (g.report) add({"--report"});
    return out;
}

std::string configured_lut_dir(const Json& configuration) {
    const Json* dir = find_member(configuration, "lut_dir");
    if (!dir || !dir->is_string() || dir->get<std::string>().empty())
        throw ValueError("Kein LUT-Ordner konfiguriert (lut_dir) - bitte --lut-dir angeben.");
    return fs::absolute(config::expand_user(dir->get<std::string>())).lexically_normal().string();
}

// The run options that decide how the references are loaded, as `grade` sets them.
engine::RunOptions reference_options(const cli::GradeArgs& g) {
    engine::RunOptions options;
    options.reference_lut = g.reference_lut;
    options.crop_borders = !g.no_crop;
    if (g.no_ai) options.use_ai = false;
    if (g.no_ai || g.no_vision) options.use_vision = false;
    options.remove_frames = true;
    options.log = [](const std::string&) {};
    return options;
}

// Measures (and with a model describes) the references once into the batch's reference file.
// Returns the words that hand them to a shot's grade.
std::vector<std::string> store_references(Manifest& manifest, const cli::GradeArgs& g, const Json& configuration) {
    if (g.reference_lut || g.reference.empty()) return {};
    const engine::RunOptions options = reference_options(g);
    const ReferenceLoading how = engine::reference_loading(configuration, options);
    ReferenceSet set = measure_references(g.reference, how);
    engine::describe_references(set, configuration, options);
    const std::string file = (fs::path(manifest.folder) / batch::REFERENCE_FILE).string();
    write_reference_file(file, set, how);
    manifest.references = set.files;
    manifest.reference_mean = mean3(set.lab->lab);
    return {"--reference-cache", file};
}

// What shapes every shot's result beyond its source: the engine, the configuration after the
// options, the shared options and the reference files as they are on disk.
std::string run_key(const Json& configuration, const std::vector<std::string>& options,
                    const std::vector<std::string>& references) {
    std::vector<std::string> parts{ENGINE_VERSION, dump_json(configuration)};
    parts.insert(parts.end(), options.begin(), options.end());
    for (const std::string& file : references) {
        const batch::SourceFile id = batch::identify(file);
        parts.insert(parts.end(), {id.path, std::to_string(id.size), std::to_string(id.modified_ns)});
    }
    return batch::fingerprint(parts);
}

std::vector<std::string> grade_command_line(const std::string& config_path, const std::string& source,
                                            const std::vector<std::string>& options,
                                            const std::vector<std::string>& references, const Manifest& manifest,
                                            const std::string& shot) {
    std::vector<std::string> argv{running_program_path(), "-m", "lumivane.cli", "--config", config_path, "grade", source};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), references.begin(), references.end());
    argv.insert(argv.end(), {"--out", batch::lut_path(manifest.folder, shot), "--record",
                             batch::record_path(manifest.folder, shot), "--remove-frames", "--json"});
    return argv;
}

void forget_record(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The batch folder, its manifest and reference file, and the command line of every shot that
// is not done yet; nothing is graded.
PreparedBatch prepare(const std::string& config_path, const cli::BatchArgs& args) {
    if (config_path == "-")
        throw ValueError("batch braucht die Konfiguration als Datei: jeder Shot liest sie selbst (--config DATEI).");
    const std::string config_file = fs::absolute(config::expand_user(config_path)).string();
    const Json configuration = apply_grade_overrides(config::load(config_path), args.grade);
    const std::string lut_dir = configured_lut_dir(configuration);

    PreparedBatch prepared;
    Manifest& manifest = prepared.manifest;
    manifest.name = engine::_safe(args.grade.name ? *args.grade.name : batch::default_batch_name(args.sources));
    manifest.folder = (fs::path(lut_dir) / manifest.name).string();
    manifest.report = args.grade.report;
    const std::vector<std::string> sources = batch::expand_sources(args.sources, args.recursive, manifest.folder);
    const std::vector<std::string> names = batch::shot_names(sources);
    make_dirs(fs::path(manifest.folder) / batch::RECORD_FOLDER);

    const std::optional<Manifest> earlier = batch::read_manifest(manifest.folder);
    const std::vector<std::string> options = shared_grade_options(args.grade, lut_dir);
    const std::vector<std::string> references = store_references(manifest, args.grade, configuration);
    manifest.options = options;
    manifest.run_key = run_key(configuration, options, manifest.references);

    for (std::size_t i = 0; i < sources.size(); ++i) {
        ShotEntry entry;
        entry.name = names[i];
        entry.source = batch::identify(sources[i]);
        entry.run_key = manifest.run_key;
        const ShotEntry* before = nullptr;
        if (earlier)
            for (const ShotEntry& e : earlier->shots)
                if (e.name == entry.name) before = &e;
        if (!args.force && before && batch::still_done(*before, entry.source, entry.run_key, manifest.folder)) {
            manifest.shots.push_back(*before);
            ++prepared.skipped;
            continue;
        }
        forget_record(batch::record_path(manifest.folder, entry.name));
        manifest.shots.push_back(entry);
        prepared.todo.push_back({i, grade_command_line(config_file, sources[i], options, references, manifest, entry.name),
                                 sources[i], batch::lut_path(manifest.folder, entry.name),
                                 batch::record_path(manifest.folder, entry.name)});
    }
    batch::write_manifest(manifest);
    return prepared;
}

// ---------------------------------------------------------------------------------------
// A shot's outcome

std::optional<Json> read_record(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    try {
        Json record = read_json(read_file(path).view());
        if (record.is_object()) return record;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A preview's Oklab mean: as the worker measured it (`measured`, [L, a, b]), else from the file.
std::optional<Vec3> preview_mean(const Json& record, const char* key, const Json* measured) {
    if (measured && measured->is_array() && measured->size() == 3 &&
        std::all_of(measured->begin(), measured->end(), [](const Json& v) { return v.is_number(); }))
        return Vec3{measured->at(0).get<double>(), measured->at(1).get<double>(), measured->at(2).get<double>()};
    const Json* path = find_member(record, key);
    if (!path || !path->is_string()) return std::nullopt;
    try {
        const std::optional<Rgb8> picture = load_rgb8(path->get<std::string>(), 0);
        if (!picture) return std::nullopt;
        return batch::mean_oklab(*picture);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Takes a shot's record into its manifest entry; false when there is none. The previews' means
// come from `measured` ({"before", "after"}) where the worker measured them, else from the files.
bool take_record(ShotEntry& shot, const std::string& folder, const Json* measured = nullptr) {
    const std::string path = batch::record_path(folder, shot.name);
    const std::optional<Json> record = read_record(path);
    if (!record) return false;
    const Json* status = find_member(*record, "status");
    if (status && status->is_string() && status->get<std::string>() == batch::DONE) {
        shot.status = batch::DONE;
        shot.message.clear();
        shot.files = batch::files_of(*record, folder, path);
        shot.mean_before = preview_mean(*record, "preview_before", measured ? find_member(*measured, "before") : nullptr);
        shot.mean_after = preview_mean(*record, "preview_after", measured ? find_member(*measured, "after") : nullptr);
    } else {
        shot.status = batch::FAILED;
        const Json* message = find_member(*record, "message");
        shot.message = message && message->is_string() ? message->get<std::string>() : "Unbekannter Fehler";
        shot.files = Json::object();
    }
    return true;
}

// The German message of a child that left no record: its error line, else how it ended.
std::string failure_without_record(const process::Result& result) {
    try {
        const Json answer = read_json(result.out);
        if (const Json* error = find_member(answer, "error"); error && error->is_string()) return error->get<std::string>();
    } catch (const std::exception&) {
    }
    if (result.signal) return "Abgebrochen durch Signal " + std::to_string(result.signal);
    const std::string err = text::strip(result.err);
    if (!err.empty()) return err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
    return "Grade beendet mit Status " + std::to_string(result.exit_code) + " ohne Ergebnis";
}

// ---------------------------------------------------------------------------------------
// Progress

std::string clock_text(double seconds) {
    const long s = std::lround(std::max(0.0, seconds));
    return s >= 3600 ? format("%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60) : format("%02ld:%02ld", s / 60, s % 60);
}

// On a terminal one status line on standard error, rewritten in place; elsewhere one line
// per finished shot.
class Progress {
public:
    Progress(std::size_t total, std::size_t already_done)
        : total_(total), done_(already_done), terminal_(::isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}

    void started(const std::string& name) {
        running_.push_back(name);
        redraw();
    }

    void finished(const ShotEntry& shot, double seconds) {
        running_.erase(std::find(running_.begin(), running_.end(), shot.name));
        ++done_;
        ++finished_here_;
        const bool ok = shot.status == batch::DONE;
        if (!ok) ++failed_;
        if (terminal_) {
            if (!ok) {
                clear();
                std::cerr << "FEHLER " << shot.name << ": " << shot.message << "\n";
            }
            redraw();
        } else {
            std::cerr << "[" << done_ << "/" << total_ << "] " << shot.name << ": " << shot.status
                      << (ok ? "" : " - " + shot.message) << " (" << format("%.1f", seconds) << " s)\n"
                      << std::flush;
        }
    }

    void close() {
        if (terminal_) clear();
    }

private:
    void clear() { std::cerr << "\r\033[K"; }

    void redraw() {
        if (!terminal_) return;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        std::string line = format("%zu/%zu fertig", done_, total_);
        if (failed_) line += format(", %zu fehlgeschlagen", failed_);
        if (!running_.empty()) {
            std::string names;
            for (const std::string& n : running_) names += (names.empty() ? "" : ", ") + n;
            line += " | laeuft: " + names;
        }
        line += " | " + clock_text(elapsed);
        if (finished_here_ > 0 && done_ < total_)
            line += ", noch ca. " + clock_text(elapsed / static_cast<double>(finished_here_) *
                                               static_cast<double>(total_ - done_));
        if (line.size() > 160) line = line.substr(0, 157) + "...";
        clear();
        std::cerr << line << std::flush;
    }

    std::size_t total_, done_, failed_ = 0, finished_here_ = 0;
    bool terminal_;
    Clock::time_point start_;
    std::vector<std::string> running_;
};

// ---------------------------------------------------------------------------------------
// Running the shots

// A worker: one `grade` process that takes the batch's shots one after another (see
// --further-shots), so the references are read and the memory is faulted in once per worker,
// not once per shot.
struct Worker {
    std::unique_ptr<process::Child> child;
    std::optional<std::size_t> planned;  // the shot it grades now, into the plan
    std::string out, err;
    Clock::time_point started;
};

// A further shot for a worker: its source, LUT and record path, each ended by a NUL, which no
// path holds.
std::string shot_order(const PlannedShot& shot) {
    return shot.source + '\0' + shot.out + '\0' + shot.record + '\0';
}

// A worker's answer for its shot: {"done": true, "before": [L, a, b], "after": [L, a, b]}.
std::optional<Json> worker_answer(const std::string& line) {
    try {
        Json answer = read_json(line);
        if (const Json* done = find_member(answer, "done"); done && done->is_boolean() && done->get<bool>()) return answer;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Runs the planned shots on `jobs` workers; the manifest is replaced after every shot.
void run_shots(PreparedBatch& prepared, int jobs, Progress& progress) {
    Manifest& manifest = prepared.manifest;
    std::vector<Worker> workers;
    std::size_t next = 0;
    const auto begin_shot = [&](Worker& worker) {
        worker.planned = next++;
        worker.started = Clock::now();
        worker.err.clear();
        progress.started(manifest.shots[prepared.todo[*worker.planned].index].name);
    };
    // The shot's record decides; a worker that ended without one leaves its reason.
    const auto end_shot = [&](std::size_t planned, Clock::time_point started, const Json* answer,
                              const process::Result* ended) {
        ShotEntry& shot = manifest.shots[prepared.todo[planned].index];
        if (!take_record(shot, manifest.folder, answer)) {
            shot.status = batch::FAILED;
            shot.message = ended ? failure_without_record(*ended) : "Grade beendet ohne Ergebnis";
        }
        batch::write_manifest(manifest);
        progress.finished(shot, std::chrono::duration<double>(Clock::now() - started).count());
    };

    while (next < prepared.todo.size() || !workers.empty()) {
        while (next < prepared.todo.size() && workers.size() < static_cast<std::size_t>(jobs)) {
            process::Command command;
            command.argv = prepared.todo[next].argv;
            command.argv.push_back("--further-shots");
            command.keep_stdin_open = true;
            Worker worker;
            worker.child = std::make_unique<process::Child>(command);
            begin_shot(worker);
            workers.push_back(std::move(worker));
        }
        std::vector<process::Child*> children;
        for (const Worker& worker : workers) children.push_back(worker.child.get());
        process::wait_for_any(children, std::chrono::milliseconds(200));
        for (auto it = workers.begin(); it != workers.end();) {
            Worker& worker = *it;
            const bool open = worker.child->poll_output(std::chrono::milliseconds(0), worker.out, worker.err, 1 << 20, 1 << 16);
            for (std::size_t end; worker.planned && (end = worker.out.find('\n')) != std::string::npos;) {
                const std::optional<Json> answer = worker_answer(worker.out.substr(0, end));
                worker.out.erase(0, end + 1);
                if (!answer) continue;
                // The worker gets its next shot before the finished one is recorded, so it
                // never waits for the manifest to reach the disk.
                const std::size_t finished = *worker.planned;
                const Clock::time_point started = worker.started;
                worker.planned.reset();
                if (next < prepared.todo.size()) {
                    begin_shot(worker);
                    worker.child->send(shot_order(prepared.todo[*worker.planned]));
                } else {
                    worker.child->close_stdin();
                }
                end_shot(finished, started, &*answer, nullptr);
            }
            if (open) {
                ++it;
                continue;
            }
            process::Result result;
            worker.child->wait(result);
            result.out = worker.out;
            result.err = worker.err;
            if (worker.planned) end_shot(*worker.planned, worker.started, nullptr, &result);
            it = workers.erase(it);
        }
    }
}

// ---------------------------------------------------------------------------------------
// The summary

Json vec_json(const std::optional<Vec3>& v) {
    if (!v) return nullptr;
    return Json::array({round_to((*v)[0], 5), round_to((*v)[1], 5), round_to((*v)[2], 5)});
}

Json optional_number(const std::optional<double>& v, int digits) {
    return v ? Json(round_to(*v, digits)) : Json(nullptr);
}

std::optional<double> distance_to(const std::optional<Vec3>& mean, const std::optional<Vec3>& reference) {
    if (!mean || !reference) return std::nullopt;
    return batch::distance(*mean, *reference);
}

// The grading records of the finished shots, in the manifest's order; null for the others.
std::vector<Json> grading_records(const Manifest& manifest) {
    std::vector<Json> records;
    for (const ShotEntry& shot : manifest.shots) {
        const std::optional<Json> record =
            shot.status == batch::DONE ? read_record(batch::record_path(manifest.folder, shot.name)) : std::nullopt;
        records.push_back(record ? *record : Json(nullptr));
    }
    return records;
}

Json batch_record(const Manifest& manifest, const std::vector<Json>& gradings, const batch::SceneFigures& scene,
                  const std::optional<std::string>& page) {
    Json record = Json::object();
    record["batch"] = manifest.name;
    record["folder"] = manifest.folder;
    record["manifest"] = batch::manifest_path(manifest.folder);
    Json shots = Json::array();
    Json failed = Json::array();
    for (std::size_t i = 0; i < manifest.shots.size(); ++i) {
        const ShotEntry& shot = manifest.shots[i];
        Json entry = Json::object();
        entry["name"] = shot.name;
        entry["source"] = shot.source.path;
        entry["status"] = shot.status;
        if (!shot.message.empty()) entry["message"] = shot.message;
        entry["mean_before"] = vec_json(shot.mean_before);
        entry["mean_after"] = vec_json(shot.mean_after);
        entry["distance_before"] = optional_number(distance_to(shot.mean_before, scene.reference_mean), 5);
        entry["distance_after"] = optional_number(distance_to(shot.mean_after, scene.reference_mean), 5);
        entry["record"] = gradings[i];
        if (shot.status != batch::DONE) failed.push_back(shot.name);
        shots.push_back(std::move(entry));
    }
    record["shots"] = std::move(shots);
    Json figures = Json::object();
    figures["reference_mean"] = vec_json(scene.reference_mean);
    figures["spread_before"] = optional_number(scene.spread_before, 6);
    figures["spread_after"] = optional_number(scene.spread_after, 6);
    record["scene"] = std::move(figures);
    record["failed"] = std::move(failed);
    record["scene_report"] = page ? Json(*page) : Json(nullptr);
    return record;
}

std::vector<std::string> batch_summary(const Json& record) {
    std::vector<std::string> lines;
    const Json& shots = record["shots"];
    std::size_t done = 0;
    for (const Json& s : shots) done += s["status"] == batch::DONE ? 1 : 0;
    lines.push_back("Szene:    " + record["batch"].get<std::string>() + " - " + std::to_string(done) + " von " +
                    std::to_string(shots.size()) + " Shots fertig");
    lines.push_back("Ordner:   " + record["folder"].get<std::string>());
    const Json& scene = record["scene"];
    const auto figure = [](const Json& v) { return v.is_number() ? format("%.4f", v.get<double>()) : std::string("-"); };
    lines.push_back("Streuung der Szene (Oklab): " + figure(scene["spread_before"]) + " -> " +
                    figure(scene["spread_after"]));
    for (const Json& s : shots)
        if (s["status"] == batch::DONE)
            lines.push_back("  " + s["name"].get<std::string>() + ": Abstand zur Referenz " +
                            figure(s["distance_before"]) + " -> " + figure(s["distance_after"]));
    if (!record["failed"].empty()) {
        lines.push_back("Nicht fertig (" + std::to_string(record["failed"].size()) + "):");
        for (const Json& s : shots)
            if (s["status"] != batch::DONE)
                lines.push_back("  " + s["name"].get<std::string>() + ": " +
                                (s.contains("message") ? s["message"].get<std::string>() : s["status"].get<std::string>()));
    }
    if (record["scene_report"].is_string()) lines.push_back("Bericht:  " + record["scene_report"].get<std::string>());
    return lines;
}

std::optional<std::string> write_scene_report(const Manifest& manifest, const std::vector<Json>& gradings,
                                              const batch::SceneFigures& scene) {
    scene_report::SceneInput input;
    input.title = manifest.name;
    input.created = local_time("%d.%m.%Y %H:%M");
    input.folder = manifest.folder;
    input.reference_files = manifest.references;
    input.reference_mean = scene.reference_mean;
    input.spread_before = scene.spread_before;
    input.spread_after = scene.spread_after;
    for (std::size_t i = 0; i < manifest.shots.size(); ++i) {
        const ShotEntry& shot = manifest.shots[i];
        scene_report::ShotRow row;
        row.name = shot.name;
        row.source = shot.source.path;
        row.failed = shot.status != batch::DONE;
        row.message = shot.status == batch::PENDING ? "Noch nicht gegradet" : shot.message;
        row.record = gradings[i];
        row.mean_before = shot.mean_before;
        row.mean_after = shot.mean_after;
        input.shots.push_back(std::move(row));
    }
    try {
        return scene_report::write_scene_page(input);
    } catch (const OSError& e) {
        std::cerr << "WARNUNG: Szenenbericht nicht geschrieben: " << e.what() << "\n";
        return std::nullopt;
    }
}

// The scene figures, the page and the summary of a batch whose shots have ended; status 1
// when any shot is not done.
int finish(Manifest& manifest, bool report, bool json) {
    for (ShotEntry& shot : manifest.shots)
        if (shot.status == batch::DONE && (!shot.mean_before || !shot.mean_after)) take_record(shot, manifest.folder);
    batch::write_manifest(manifest);
    const batch::SceneFigures scene = batch::scene_figures(manifest);
    const std::vector<Json> gradings = grading_records(manifest);
    const std::optional<std::string> page =
        report || manifest.report ? write_scene_report(manifest, gradings, scene) : std::nullopt;
    const Json record = batch_record(manifest, gradings, scene, page);
    if (json) {
        std::cout << dump_json(record) << "\n" << std::flush;
    } else {
        std::cout << "\n";
        for (const std::string& line : batch_summary(record)) std::cout << line << "\n";
        std::cout << std::flush;
    }
    return record["failed"].empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// Plan and collect

// A word the POSIX shell reads back as itself.
std::string shell_word(const std::string& word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    });
    if (plain) return word;
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A job runner reads a plan line by line: a line break inside a path would end one command
// and start another with the rest of the path, so such a path never goes into a plan.
void refuse_line_breaks(const std::string& word) {
    if (word.find_first_of("\n\r") != std::string::npos)
        throw ValueError("Pfad mit Zeilenumbruch kann nicht in einen Plan: " + word.substr(0, word.find_first_of("\n\r")) +
                         "... - bitte die Datei umbenennen.");
}

std::string plan_text(const PreparedBatch& prepared) {
    std::string text;
    for (const PlannedShot& shot : prepared.todo) {
        std::string line;
        for (const std::string& word : shot.argv) {
            refuse_line_breaks(word);
            line += (line.empty() ? "" : " ") + shell_word(word);
        }
        text += line + "\n";
    }
    return text;
}

int write_plan(const std::string& plan_file, const PreparedBatch& prepared, bool json) {
    const fs::path path = fs::absolute(config::expand_user(plan_file));
    if (path.has_parent_path()) make_dirs(path.parent_path());
    write_file_atomically(path.string(), plan_text(prepared));
    Json record = Json::object();
    record["plan"] = path.string();
    record["commands"] = prepared.todo.size();
    record["skipped"] = prepared.skipped;
    record["folder"] = prepared.manifest.folder;
    record["manifest"] = batch::manifest_path(prepared.manifest.folder);
    if (json) {
        std::cout << dump_json(record) << "\n" << std::flush;
    } else {
        std::cout << "Plan: " << prepared.todo.size() << " Befehle in " << path.string() << " ("
                  << prepared.skipped << " Shots schon fertig)\n"
                  << "Danach: batch --collect " << shell_word(prepared.manifest.folder) << "\n"
                  << std::flush;
    }
    return 0;
}

int collect(const std::string& folder_arg, const cli::BatchArgs& args) {
    const std::string folder = fs::absolute(config::expand_user(folder_arg)).lexically_normal().string();
    std::optional<Manifest> manifest = batch::read_manifest(folder);
    if (!manifest) throw FileNotFoundError("Kein Batch-Manifest in: " + folder);
    for (ShotEntry& shot : manifest->shots)
        if (shot.status != batch::DONE) take_record(shot, folder);
    return finish(*manifest, args.grade.report, args.grade.json);
}

int default_jobs() { return static_cast<int>(std::max(1U, std::thread::hardware_concurrency())); }

}  // namespace

int batch_command(const std::string& config_path, const cli::BatchArgs& args) {
    if (args.collect) return collect(*args.collect, args);
    PreparedBatch prepared = prepare(config_path, args);
    if (args.plan) return write_plan(*args.plan, prepared, args.grade.json);
    Progress progress(prepared.manifest.shots.size(), prepared.skipped);
    run_shots(prepared, args.jobs.value_or(default_jobs()), progress);
    progress.close();
    return finish(prepared.manifest, args.grade.report, args.grade.json);
}

}  // namespace lumivane::commands
