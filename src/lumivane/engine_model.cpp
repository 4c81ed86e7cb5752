// The model-assisted stages of the grading run. Measurement supplies the numbers, the model
// supplies taste: its look is validated by the look contract and only refines a match.
#include "lumivane/engine_model.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "lumivane/ai_clients.hpp"
#include "lumivane/config.hpp"
#include "lumivane/grade.hpp"
#include "lumivane/imageio.hpp"
#include "lumivane/stats.hpp"
#include "support/files.hpp"
#include "support/tempdir.hpp"
#include "support/text.hpp"

namespace lumivane::engine {
namespace {

namespace fs = std::filesystem;

// Thrown both when no client comes back and when the client that comes back is not enabled, so the
// two cases read the same to the user.
const char* const NOT_ENABLED_MESSAGE =
    "KI ist ausgewaehlt, aber die Verbindung ist nicht eingerichtet. Zugang/Anbieter pruefen oder bewusst "
    "Offline waehlen.";
const char* const NO_VISION_MODEL_MESSAGE =
    "Vision ist ausgewaehlt. Bitte ein Vision-Modell eintragen oder Vision ausschalten.";
const char* const NO_DESCRIPTION_MESSAGE = "Das Vision-Modell hat keine Szenenbeschreibung geliefert.";
// The 0.35 in this text is written by hand and must change together with MATCHED_LOOK_CAP;
// otherwise the model is told another limit than add_model_look applies.
const char* const MATCH_INSTRUCTION =
    "Der mathematische Match ist bereits angewendet. Die gemessene_statistik zeigt sein Ergebnis. Entscheide "
    "nur eine behutsame Restkorrektur; keinen zweiten vollstaendigen Match. Die effektive Look-Staerke ist auf "
    "0.35 begrenzt.";
// Upper bound of the model look's strength when a measured match or reference LUT is
// already in the correction: the look may only refine it.
constexpr double MATCHED_LOOK_CAP = 0.35;

// Null stands for a model the client did not report. _record_vision relies on this when it
// collects only the entries whose model is a string.
Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// The base members of the model-use record, as they read without a client.
Json model_use_record(const Json& cfg, bool use_ai) {
    // "used" stays false until add_model_look has chained a look, so a record with "requested"
    // true and "used" false means that no look went into the correction.
    Json ai = Json::object();
    ai["requested"] = use_ai;
    ai["used"] = false;
    const std::string backend = config::setting_text(cfg, "ai_backend", "api");
    ai["backend"] = backend;
    if (backend == "cli" || backend == "claude_cli") {
        const std::string provider = config::setting_text(cfg, "cli_provider", "");
        // An empty cli_provider gives "cli:claude", a value "x" gives "cli:x". Once set_up_model
        // has a client, the client's own provider() replaces this text.
        ai["provider"] = "cli:" + (provider.empty() ? std::string("claude") : provider);
    } else {
        ai["provider"] = config::setting_text(cfg, "ai_provider", "deepseek");
    }
    ai["model"] = nullptr;
    ai["vision_used"] = false;
    ai["image_roles"] = Json::array();
    return ai;
}

// Vision frames go beside the LUT: the folder of the output path, else lut_dir.
std::string vision_folder(const Json& configuration, const RunOptions& options) {
    // A bare file name such as "look.cube" has an empty parent path, and the empty string returned
    // for it becomes "." in _describe_frame. lut_dir is needed only without an output path;
    // required_lut_dir throws when it is missing or null.
    const std::optional<std::string>& out_path = options.out_path;
    if (out_path && !out_path->empty()) return fs::path(*out_path).parent_path().string();
    return required_lut_dir(configuration);
}

std::string vision_folder(const RunState& state) { return vision_folder(state.configuration, state.options); }

deepseek::ClientPtr create_run_client(const Json& configuration, const RunOptions& options) {
    // A factory in the options takes precedence over the configured client. The result may be
    // null, so the callers test it before use.
    return options.client_factory ? options.client_factory(configuration) : ai_clients::create_client(configuration);
}

// A missing or non-numeric member becomes NaN instead of raising an error, so the callers must be
// able to take a NaN.
double number_or_nan(const Json& record, const char* key) {
    const Json* v = find_member(record, key);
    return v && v->is_number() ? v->get<double>() : std::nan("");
}

// The statistics the model decides on: the source's, or with a reference context the
// corrected source's, so that it judges the match's result rather than the raw material.
Json decision_stats(RunState& state) {
    // Must run before add_model_look composes its look and rewrites "method": the sample has to
    // show the match alone, and "already_applied" has to name the method as it was until then.
    if (!state.reference_context.is_object()) return state.source_stats;
    Json stats = describe(state.correction.sample(state.working_pixels));
    state.reference_context["source_stats_before_match"] = state.source_stats;
    state.reference_context["already_applied"] = text_of(state.result["method"]);
    state.reference_context["instruction"] = MATCH_INSTRUCTION;
    return stats;
}

}  // namespace

// The later stages dereference state.client without a test, so this has to run before them and
// throw whenever the client is null or disabled.
void set_up_model(RunState& state) {
    const RunSettings& s = state.settings;
    state.result["ai"] = model_use_record(state.configuration, s.use_ai);
    if (!s.use_ai) return;
    const RunOptions& options = state.options;
    state.client = create_run_client(state.configuration, options);
    if (!state.client) throw DeepSeekError(NOT_ENABLED_MESSAGE);
    // The reference stays valid because nothing below adds a member to the result itself; only the
    // record inside it grows.
    Json& ai = state.result["ai"];
    ai["provider"] = state.client->provider();
    if (!state.client->enabled()) throw DeepSeekError(NOT_ENABLED_MESSAGE);
    ai["model_requested"] = state.client->text_model();
    if (s.use_vision) {
        const std::string vision_model = state.client->vision_model();
        if (vision_model.empty()) throw DeepSeekError(NO_VISION_MODEL_MESSAGE);
        ai["vision_model_requested"] = vision_model;
        // Stays null until _record_vision has an answer to name a model from.
        ai["vision_model"] = nullptr;
    }
}

void describe_source_scene(RunState& state) {
    if (!state.settings.use_vision) return;
    // Needs at least one frame, and as many converted frames as source frames, because the index
    // comes from `frames`: 5 frames give index 2, and so do 4.
    state.scene = _describe_frame(*state.client, state.working()[state.middle()], vision_folder(state));
    state.result["scene_description"] = state.scene;
    state.result["ai"]["vision_used"] = true;
    _record_vision(state.result, *state.client, "source", state.source);
    // The log gets only the first 120 code points; the result and the text model get the whole
    // description.
    state.say("Szene (Vision): " + text::first_code_points(state.scene, 120));
    state.step("Szene per Vision-Modell beschrieben");
}

// Unlike describe_source_scene this does not test use_vision, so the caller must do so; without a
// client the dereference would be invalid.
void describe_reference_scene(RunState& state, const Image& frame, const std::string& file) {
    record_reference_scene(state, _describe_frame(*state.client, frame, vision_folder(state)), file);
}

void record_reference_scene(RunState& state, const std::string& scene, const std::string& file) {
    state.result["reference_scene_description"] = scene;
    // add_model_look sends this context to the text model, so the scene has to be recorded before
    // that stage.
    state.reference_context["scene"] = scene;
    _record_vision(state.result, *state.client, "reference", file);
}

void add_model_look(RunState& state) {
    if (!state.settings.use_ai) return;
    const std::string& name = state.settings.name;
    const bool refine = state.reference_context.is_object();
    // Comes before decide_look because decision_stats also completes reference_context, which is
    // dumped into the request below.
    const Json stats = decision_stats(state);
    const Json look =
        deepseek::decide_look(*state.client, stats, config::setting_text(state.configuration, "style", ""),
                              state.scene, refine ? dump_json(state.reference_context) : std::string());
    const std::string rationale = text_of(look.value("rationale", Json("")));
    Json& result = state.result;
    result["look_params"] = look;
    result["rationale"] = rationale;
    double look_strength = number_or_nan(look, "strength");
    // With a reference a strength of 0.8 becomes 0.35 and 0.2 stays 0.2. The argument order
    // matters for NaN: written this way std::min returns the NaN, while swapped it would return
    // 0.35.
    if (refine) look_strength = std::min(look_strength, MATCHED_LOOK_CAP);
    result["ai_look_strength"] = look_strength;
    const Cube look_lut =
        build_look_lut(look, state.settings.lut_size, look_strength, number_or_nan(look, "protect_skin"));
    // The look is chained behind the correction built so far, so it receives colours that are
    // already corrected.
    state.correction = state.correction.compose(look_lut, name.empty() ? "Lumivane KI-Look" : name);
    result["method"] = refine ? text_of(result["method"]) + "_plus_ai_look" : "normalize_plus_ai_look";
    // Fetched only after the result has received its new members, since adding one can move the
    // others and leave an earlier reference dangling.
    Json& ai = result["ai"];
    ai["used"] = true;
    ai["model"] = text_or_null(state.client->last_model());
    state.step("Validierte Look-Parameter vom Sprachmodell");
    state.say("KI-Look: " + rationale);
}

// The client lives only for this call and nothing is recorded here; record_reference_scene is what
// puts such a text into a run's result. Both checks come before the frame is written to disk.
std::string describe_first_reference(const Image& frame, const Json& configuration, const RunOptions& options) {
    const deepseek::ClientPtr client = create_run_client(configuration, options);
    if (!client || !client->enabled()) throw DeepSeekError(NOT_ENABLED_MESSAGE);
    if (client->vision_model().empty()) throw DeepSeekError(NO_VISION_MODEL_MESSAGE);
    return _describe_frame(*client, frame, vision_folder(configuration, options));
}

std::string _describe_frame(deepseek::ModelClient& client, const Image& frame, const std::string& directory) {
    const fs::path folder = fs::absolute(fs::path(directory.empty() ? "." : directory));
    make_dirs(folder);
    // The folder lasts until this function returns, so the picture exists for the whole request.
    // The exception for a blank answer removes it too, through the destructor.
    const TempDir temp(".lumivane-vision-", folder.string());
    const std::string picture = save_preview(frame, (fs::path(temp.path()) / "frame.png").string());
    // Stripped before the test so that an answer of spaces or line breaks alone counts as empty.
    const std::string description = text::strip(client.describe_scene(picture));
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
    // std::unique drops only neighbouring duplicates, so the names must be sorted first. Models
    // "b", null, "b", "a" end up as "a", "b".
    std::sort(reported.begin(), reported.end());
    reported.erase(std::unique(reported.begin(), reported.end()), reported.end());
    // front() is valid because an entry was appended above.
    const Json& first = roles.front()["model"];
    bool shared = true;
    // Null entries take part in this comparison although the list above skips them: "a" and null
    // give the list "a" but no common model, while "a" and "a" give "a".
    for (const Json& e : roles) shared = shared && e["model"] == first;
    Json common = shared ? first : Json(nullptr);

    ai["vision_models"] = reported;
    ai["vision_model"] = std::move(common);
}

}  // namespace lumivane::engine
