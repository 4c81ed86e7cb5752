// MCP stdio service: protocol handling and the five Resolve tools. The Resolve bridge script
// runs in the bridge host module (mcp_bridge_host.hpp), loaded at the first tool call that
// needs it.
#include "lumivane/mcp_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include "lumivane/config.hpp"
#include "lumivane/imageio.hpp"
#include "lumivane/mcp_bridge_host.hpp"
#include "support/base64.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/json_read.hpp"
#include "support/program_path.hpp"
#include "support/runtime_module.hpp"
#include "support/stop.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace lumivane {
namespace mcp {
namespace {

// handle() echoes the client's version when it is listed here and otherwise offers
// DEFAULT_PROTOCOL_VERSION, so that default should stay a member of this set.
const std::set<std::string> SUPPORTED_VERSIONS = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                  "2026-07-28"};
// Both limits count code points, not bytes, because they are applied through first_chars().
constexpr std::size_t ERROR_LIMIT = 600;
constexpr std::size_t STATUS_MESSAGE_LIMIT = 400;

// ---------------------------------------------------------------------------------------
// Text helpers (character counts are Unicode code points, as agents and Python see them)

// The value as text, the way Python's str() shows a parsed JSON value.
std::string as_text(const Json& v) {
    // Strings come back without quotes, so they are taken before dump_json(), which would add
    // them.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return dump_json(v);
}

// Walks arrays and object values recursively: {"a": [1, NaN]} is refused two levels down.
// Integers, strings, booleans and null pass.
bool all_finite(const Json& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_structured())
        for (const auto& item : v)
            if (!all_finite(item)) return false;
    return true;
}

// An integer in the JSON sense: not a boolean, no fraction part.
std::optional<std::int64_t> as_integer(const Json& v) {
    // is_number_integer() is also true for unsigned values; they are left to the next branch,
    // which clamps them.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // A plain cast of 2^63 or more would turn negative. Clamped to INT64_MAX it still fails an
        // upper bound such as the track limit of 99.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 3.0 counts as the integer 3, while 3.5, NaN and the infinities give nothing.
        if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
        // Casting a double outside the int64 range is undefined, so large values are clamped
        // first. The bound lies a little below 2^63 (about 9.223e18), so whole values between the
        // two become INT64_MAX as well.
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<std::int64_t>(d);
    }
    // Booleans, strings, null, arrays and objects are no integers; nothing is converted from text.
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Files and folders

// A temporary folder removed with everything in it when the owner goes out of scope, or by
// a stop of the engine while a tool runs.
class TempFolder {
public:
    TempFolder(const fs::path& parent, const std::string& prefix) {
        path_ = stop::create_folder([&] {
            std::string pattern = (parent / (prefix + "XXXXXX")).string();
            // mkdtemp replaces the six X in place, so `pattern` must be a writable buffer and
            // holds the real folder name afterwards.
            if (::mkdtemp(pattern.data()) == nullptr) {
                // errno is saved before the message is built, since the string and path work there
                // may change it.
                const int error = errno;
                throw OSError(os_error_text(error, (parent / prefix).string()));
            }
            return pattern;
        });
    }
    ~TempFolder() { stop::remove_folder(path_.string()); }
    // A copy would remove the folder a second time, and the first removal could come while the
    // other owner still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// ---------------------------------------------------------------------------------------
// Tool table

Json make_tools() {
    // This table tells the client the limits, but call() checks only the argument names against
    // it. Types and ranges are tested again by hand in call(), so a changed limit has to be
    // changed in both places.
    Json grade_properties = Json::object();
    grade_properties["context_id"] = {
        {"type", "string"},
        {"minLength", 1},
        {"maxLength", 256},
        {"description",
         "context_id aus resolve_current_clip oder resolve_frame; bindet den Schreibvorgang an genau diesen Clip."}};
    grade_properties["reference"] = {{"type", "string"}};
    grade_properties["strength"] = {{"type", "number"}, {"minimum", 0}, {"maximum", 1}};
    grade_properties["nodeIndex"] = {{"type", "integer"}, {"minimum", 1}};
    grade_properties["useAi"] = {{"type", "boolean"}};
    grade_properties["useVision"] = {{"type", "boolean"}};
    grade_properties["mode"] = {{"type", "string"}, {"enum", {"full", "color", "tone"}}};
    grade_properties["style"] = {{"type", "string"}};

    Json list = Json::array();
    list.push_back(tool("resolve_status", "Status der direkten Lumivane-Verbindung zu DaVinci Resolve.",
                        Json::object(), std::nullopt, false));
    list.push_back(tool("resolve_current_clip", "Aktueller Clip, Timeline, Node-LUTs und gewählte Referenz.",
                        Json::object(), std::nullopt, false));
    list.push_back(tool("resolve_list_clips", "Clips der aktuellen Videospur.",
                        {{"track", {{"type", "integer"}, {"minimum", 1}, {"maximum", 99}}}}, std::nullopt, false));
    list.push_back(tool("resolve_frame", "Aktuellen Resolve-Frame als Bild ansehen; optional gewählte Referenz.",
                        {{"include_reference", {{"type", "boolean"}}}}, std::nullopt, false));
    list.push_back(tool("resolve_grade_clip",
                        "Aktuellen Clip mit Lumivane analysieren und auf einen frischen letzten seriellen Node "
                        "anwenden. Belegte Ziele und Kontextwechsel werden abgelehnt.",
                        grade_properties, std::vector<std::string>{"context_id"}, true));
    return list;
}

// The pointer leads into the static table behind tools(), so it stays valid after the call. Null
// means that no tool has this name.
const Json* find_tool(const std::string& name) {
    for (const auto& t : tools())
        if (t["name"] == name) return &t;
    return nullptr;
}

// A JSON text as Python's json.loads reads the UTF-8 text (NaN, Infinity and 1e400 included;
// a lone surrogate escape becomes U+FFFD, since UTF-8 cannot carry it), or nothing when it is
// not JSON.
std::optional<Json> read_message(std::string_view text) {
    // Bytes that are not UTF-8 are refused before parsing. Callers treat the empty result
    // differently: serve() answers with a parse error, settings() goes on without the context.
    if (utf8_decode_error(text)) return std::nullopt;
    try {
        return read_json(text);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

// `id` is null when the request's own id could not be read, as for a line that is not JSON or a
// message that is not an object.
Json error_reply(const Json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// The bridge host, loaded at first need; null until then.
BridgeHost* loaded_host = nullptr;

// The module must come from this engine's build: its classes are laid out as this engine
// expects only then. One that says otherwise, or gives no host, is refused as a tool error.
BridgeHost& bridge_host() {
    // One host serves the whole process. The pointer is set only after both checks below have
    // passed, so a refused or failed load is tried again at the next call.
    if (loaded_host) return *loaded_host;
    const auto build = reinterpret_cast<BridgeHostBuild*>(runtime_module_entry(BRIDGE_HOST_FILE, BRIDGE_HOST_BUILD_SYMBOL));
    const char* said = build();
    // The right side is a std::string, so this compares text and not addresses, for example with
    // "1.2.0b2 interface 1". The null test must come first, because comparing a std::string with a
    // null pointer is undefined.
    if (!said || said != bridge_host_build())
        throw RuntimeError("Programmteil passt nicht zu dieser Engine: " + runtime_module_path(BRIDGE_HOST_FILE) +
                           " (" + (said ? said : "ohne Angabe") + ", erwartet " + bridge_host_build() + ")");
    BridgeHost* host = reinterpret_cast<BridgeHostEntry*>(runtime_module_entry(BRIDGE_HOST_FILE, BRIDGE_HOST_ENTRY))();
    if (!host)
        throw RuntimeError("Programmteil nicht ladbar: " + runtime_module_path(BRIDGE_HOST_FILE) +
                           " (kein Einstiegsobjekt)");
    loaded_host = host;
    return *loaded_host;
}

// The failure of a host call raised again as its own error kind.
[[noreturn]] void raise_failure(const HostResult& failed) {
    // The exception is created here, from the text that crossed the seam, so handlers in the
    // engine meet the engine's own type.
    const std::string& kind = failed.error_kind;
    const std::string& message = failed.error_message;
    if (kind == "ValueError") throw ValueError(message);
    if (kind == "FileNotFoundError") throw FileNotFoundError(message);
    if (kind == "PermissionError") throw PermissionError(message);
    if (kind == "TimeoutError") throw TimeoutError(message);
    if (kind == "OSError") throw OSError(message);
    if (kind == "DeepSeekError") throw DeepSeekError(message);
    // A kind not listed above still becomes an error with its message, so a new kind in the module
    // needs a line here only if callers must tell it apart.
    throw RuntimeError(message);
}

// The value of a host call, or its failure raised.
Json take(HostResult result) {
    // An empty error_kind alone marks success; a message without a kind would not raise. Every
    // host call that returns a HostResult goes through here, so the code after it can rely on a
    // value.
    if (!result.error_kind.empty()) raise_failure(result);
    return std::move(result.value);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Module functions

Json tool(const std::string& name, const std::string& description, const Json& properties,
          const std::optional<std::vector<std::string>>& required, bool write) {
    // additionalProperties is false to match check_arguments(), which refuses unknown names.
    Json schema = {{"type", "object"},
                   {"properties", properties.is_null() ? Json::object() : properties},
                   {"additionalProperties", false}};
    // Without `required` the key is left out altogether instead of being written as an empty list.
    if (required) schema["required"] = *required;
    return {{"name", name},
            {"description", description},
            {"inputSchema", schema},
            {"annotations", {{"readOnlyHint", !write}, {"destructiveHint", write}, {"openWorldHint", false}}}};
}

// Built at the first call and kept for the life of the program; find_tool() hands out pointers
// into it.
const Json& tools() {
    static const Json table = make_tools();
    return table;
}

Json text_content(const Json& value) {
    if (!all_finite(value)) throw ValueError("Wert mit NaN oder Unendlich ist nicht als JSON darstellbar.");
    return {{"type", "text"}, {"text", dump_json(value)}};
}

std::string engine_dir() {
    if (const char* dir = std::getenv(ENGINE_DIR_ENV); dir && *dir) return dir;
    // The first parent_path() drops the program's name, the second its folder:
    // /opt/lv/runtime/lumivane-engine gives /opt/lv.
    const fs::path program = running_program_path();
    return program.parent_path().parent_path().string();
}

std::string first_chars(const std::string& text, std::size_t limit) { return text::first_code_points(text, limit); }

// ---------------------------------------------------------------------------------------
// The service object

struct LumivaneMCP::Bridge {
    // Deleting the script runs the module's code through the virtual destructor, so the module has
    // to stay loaded as long as this object lives.
    std::unique_ptr<BridgeScript> script;
};

LumivaneMCP::LumivaneMCP(ServiceOptions options) : options_(std::move(options)) {
    // Given settings are used as they are: settings() then reads neither the configuration nor the
    // context variable.
    if (options_.settings) settings_ = options_.settings;
}

// Defined here and not in the header because unique_ptr<Bridge> needs the complete Bridge type to
// delete it.
LumivaneMCP::~LumivaneMCP() = default;

Json LumivaneMCP::settings() {
    // settings_ is filled only after the overlay has succeeded, so a call that throws leaves it
    // empty and the next one starts over.
    if (!settings_) {
        Json loaded = options_.load_configuration ? options_.load_configuration() : config::load();
        const char* raw = std::getenv(CONTEXT_ENV);
        // An unset variable counts as {} and changes nothing. Text that is not JSON is ignored,
        // but valid JSON of another type, such as [1], is an error.
        const std::optional<Json> context = read_message(raw ? raw : "{}");
        if (context) {
            if (!context->is_object())
                throw ValueError(std::string(CONTEXT_ENV) + " muss ein JSON-Objekt enthalten.");
            // Only these two keys are taken from the context. A key that is present wins over the
            // configuration, even when its value is null.
            for (const char* key : {"last_reference", "node_index"})
                if (context->contains(key)) loaded[key] = (*context)[key];
        }
        settings_ = std::move(loaded);
    }
    // Returned by value, so call() can alter its copy for one grading without touching later
    // calls.
    return *settings_;
}

LumivaneMCP::Bridge& LumivaneMCP::bridge_script() {
    // The script is loaded once and kept; what is renewed for each tool call is its view of
    // Resolve, through connect().
    if (bridge_) return *bridge_;
    const fs::path dir = options_.engine_dir ? fs::path(*options_.engine_dir) : fs::path(engine_dir());
    const fs::path script = dir / "resolve" / "Lumivane_DeepSeek.py";
    if (!fs::is_regular_file(script))
        throw FileNotFoundError("Resolve-Skript nicht gefunden: " + script.string());
    // A script that fails to run is not kept: the next call tries again.
    std::unique_ptr<BridgeScript> loaded;
    take(bridge_host().load(script.string(), BRIDGE_MODULE_NAME, loaded));
    bridge_ = std::make_unique<Bridge>(Bridge{std::move(loaded)});
    return *bridge_;
}

Json LumivaneMCP::image(const std::string& path) {
    const Image picture = load_image(path, 1024);
    return {{"type", "image"}, {"mimeType", "image/png"}, {"data", base64_encode(encode_png(to_rgb8(picture)))}};
}

namespace {

// The bridge script with a fresh view of Resolve for one tool call.
BridgeScript& connect(BridgeScript& script) {
    // Returns the same script, so a tool can chain its first request directly. A failed connection
    // throws before that request is made.
    take(script.connect());
    return script;
}

void check_arguments(const Json& schema_tool, const Json& args) {
    const Json& properties = schema_tool["inputSchema"]["properties"];
    // Looks at top-level names only: {"tracks": 2} is refused for resolve_list_clips, while a bad
    // value under a known name passes here and is caught in call().
    for (const auto& [key, value] : args.items())
        if (!properties.contains(key)) throw ValueError("Unbekannte Werkzeugargumente.");
}

}  // namespace

Json LumivaneMCP::call(const Json& name, const Json& args) {
    if (!args.is_object()) throw ValueError("Werkzeugargumente müssen ein Objekt sein.");
    const Json* schema_tool = name.is_string() ? find_tool(name.get<std::string>()) : nullptr;
    // A name of any JSON type can arrive here; a missing one is null and reads "None" in the
    // message.
    if (!schema_tool) throw ValueError("Unbekanntes Werkzeug: " + as_text(name));
    check_arguments(*schema_tool, args);
    const std::string tool_name = name.get<std::string>();
    // Checked before Resolve is contacted. The later args.value("include_reference", false) relies
    // on the value being a boolean or absent.
    if (tool_name == "resolve_frame" && args.contains("include_reference") &&
        !args["include_reference"].is_boolean())
        throw ValueError("include_reference muss true oder false sein.");

    if (tool_name == "resolve_status") {
        Json record;
        // This tool reports failures as a normal result with connected false, not as a tool error.
        // That covers a missing script, a host that does not load and a failed connection.
        try {
            record = take(connect(*bridge_script().script).current_context());
            record["connected"] = true;
            // Kept inside the try, so a record that text_content() refuses is reported as not
            // connected too.
            return Json::array({text_content(record)});
        } catch (const std::exception& e) {
            record = {{"connected", false}, {"message", first_chars(e.what(), STATUS_MESSAGE_LIMIT)}};
        }
        return Json::array({text_content(record)});
    }

    if (tool_name == "resolve_current_clip") {
        Json record = take(connect(*bridge_script().script).current_context());
        const Json current = settings();
        if (current.contains("last_reference") && truthy(current["last_reference"]))
            record["reference"] = as_text(current["last_reference"]);
        return Json::array({text_content(record)});
    }

    if (tool_name == "resolve_list_clips") {
        BridgeScript& script = connect(*bridge_script().script);
        const Json track_value = args.contains("track") ? args["track"] : Json(1);
        // 2.0 is accepted as track 2 and 2.5 is refused. Without the argument, track 1 is read.
        const auto track = as_integer(track_value);
        if (!track || *track < 1 || *track > 99) throw ValueError("Ungültige Videospur.");
        return Json::array({text_content({{"clips", take(script.clip_names(*track))}})});
    }

    if (tool_name == "resolve_frame") {
        BridgeScript& script = connect(*bridge_script().script);
        // Has to run before grab_still(), which captures the item kept by this call.
        const Json record = take(script.frame_context());
        const Json current = settings();
        fs::path parent = fs::temp_directory_path();
        if (current.contains("work_dir") && truthy(current["work_dir"])) {
            // weakly_canonical() accepts a path that does not exist yet. The folder is created
            // right after, because mkdtemp needs an existing parent.
            parent = fs::weakly_canonical(fs::absolute(config::expand_user(as_text(current["work_dir"]))));
            fs::create_directories(parent);
        }
        Json blocks = Json::array();
        {
            // The folder lives only for this block and is removed on a throw as well. image() must
            // therefore read the still inside it; the block it returns carries the picture itself
            // as base64.
            TempFolder folder(parent, "lumivane-mcp-frame-");
            const std::string still_path = take(script.grab_still(folder.path().string()));
            blocks.push_back(text_content(record));
            blocks.push_back(image(still_path));
        }
        if (args.value("include_reference", false) && current.contains("last_reference") &&
            current["last_reference"].is_string()) {
            const fs::path reference = current["last_reference"].get<std::string>();
            std::error_code ec;
            // With the error_code overload a missing or unreachable reference is skipped, and the
            // frame is still returned.
            if (!reference.empty() && fs::is_regular_file(reference, ec)) {
                // The text block goes before its picture so the reader can tell the reference from
                // the frame: four blocks in all, or two without a reference. Only the file name is
                // given, not its folder.
                blocks.push_back(text_content({{"image_role", "reference"}, {"file", reference.filename().string()}}));
                blocks.push_back(image(reference.string()));
            }
        }
        return blocks;
    }

    // resolve_grade_clip
    const Json context_id = args.contains("context_id") ? args["context_id"] : Json();
    {
        bool valid = context_id.is_string();
        if (valid) {
            const std::string& id = context_id.get_ref<const std::string&>();
            // Counts code points: 256 letters "ä" take 512 bytes and still pass. An id of spaces
            // alone meets the schema's minLength but is refused here.
            valid = text::code_point_count(id) <= 256 && !text::is_blank(id);
        }
        if (!valid) throw ValueError("Für ein Grading ist die context_id des zuvor gelesenen Clips erforderlich.");
    }
    // A private copy: node_index, mode and style set below apply to this grading only.
    Json current = settings();
    const Json strength = args.contains("strength")    ? args["strength"]
                          : current.contains("strength") ? current["strength"]
                                                         : Json(0.65);
    // is_number() comes first because get<double>() throws on text. isfinite() is needed because
    // read_message() accepts NaN, which is neither below 0 nor above 1.
    if (!strength.is_number() || !std::isfinite(strength.get<double>()) || strength.get<double>() < 0.0 ||
        strength.get<double>() > 1.0)
        throw ValueError("Stärke muss zwischen 0 und 1 liegen.");
    for (const char* flag : {"useAi", "useVision"})
        if (args.contains(flag) && !args[flag].is_boolean())
            throw ValueError(std::string(flag) + " muss true oder false sein.");
    if (args.contains("nodeIndex")) {
        const auto node = as_integer(args["nodeIndex"]);
        if (!node || *node < 1) throw ValueError("Ungültiger Ziel-Node.");
        // Stored as an integer, so an argument of 2.0 reaches the script as 2.
        current["node_index"] = *node;
    }
    if (args.contains("mode")) {
        const Json& mode = args["mode"];
        // A mode that is not text equals none of the three and is refused as well.
        if (!(mode == "full" || mode == "color" || mode == "tone")) throw ValueError("Ungültiger Modus.");
        current["mode"] = mode;
    }
    if (args.contains("style")) {
        const Json& style = args["style"];
        // The schema does not mention this limit of 4000 code points. An empty style is allowed
        // and replaces the configured one.
        if (!style.is_string() || text::code_point_count(style.get<std::string>()) > 4000)
            throw ValueError("Ungültige Stilvorgabe.");
        current["style"] = style;
    }
    // An argument that is present wins even when it is "" or null, so a caller can grade without
    // the configured last_reference.
    Json reference = args.contains("reference")        ? args["reference"]
                     : current.contains("last_reference") ? current["last_reference"]
                                                          : Json("");
    if (reference.is_null()) reference = "";
    if (!reference.is_string()) throw ValueError("Referenz muss ein Pfad sein.");

    // Reached only after every argument has passed, so a bad request fails without contacting
    // Resolve.
    BridgeScript& script = connect(*bridge_script().script);
    // A null token never equals the text in context_id, so a script that cannot name its clip
    // stops the grading too. The same id goes on to grade() as the expected context.
    if (take(script.context_token()) != context_id)
        throw RuntimeError("Clip-Kontext hat sich geändert. Aktuellen Clip erneut lesen und dann graden.");

    // Arguments are spelled useAi and useVision, settings use_ai and use_vision. With neither
    // given, AI is on and vision off.
    const Json use_ai = args.contains("useAi") ? args["useAi"] : current.value("use_ai", Json(true));
    const Json use_vision = args.contains("useVision") ? args["useVision"] : current.value("use_vision", Json(false));
    return Json::array({text_content(take(script.grade(current, reference.get<std::string>(), strength, use_ai,
                                                       use_vision, context_id.get<std::string>())))});
}

std::optional<Json> LumivaneMCP::handle(const Json& message) {
    if (!message.is_object()) return error_reply(nullptr, -32600, "Ungültige Anfrage.");
    // A message without an id, or with a null one, gets no reply and is not carried out either,
    // not even a tools/call.
    if (!message.contains("id") || message["id"].is_null()) return std::nullopt;
    const Json& id = message["id"];
    const Json params = message.contains("params") ? message["params"] : Json::object();
    if (!params.is_object()) return error_reply(id, -32602, "params muss ein Objekt sein.");
    // A missing method stays null, matches no branch and ends as an unknown method.
    const Json method = message.contains("method") ? message["method"] : Json();

    Json result;
    if (method == "initialize") {
        const Json requested = params.contains("protocolVersion") ? params["protocolVersion"] : Json(DEFAULT_PROTOCOL_VERSION);
        if (!requested.is_string()) return error_reply(id, -32602, "protocolVersion muss Text sein.");
        // A request for "2024-11-05" gets it back; "2020-01-01" is answered with "2025-11-25", and
        // the client decides whether to go on.
        const std::string version =
            SUPPORTED_VERSIONS.count(requested.get<std::string>()) ? requested.get<std::string>() : DEFAULT_PROTOCOL_VERSION;
        result = {{"protocolVersion", version},
                  {"capabilities", {{"tools", Json::object()}}},
                  {"serverInfo", {{"name", "lumivane"}, {"version", SERVER_VERSION}}}};
    } else if (method == "ping") {
        result = Json::object();
    } else if (method == "tools/list") {
        result = {{"tools", tools()}};
    } else if (method == "tools/call") {
        const Json name = params.contains("name") ? params["name"] : Json();
        const Json args = params.contains("arguments") ? params["arguments"] : Json::object();
        // Tool failures, an unknown tool name included, become a result with isError instead of a
        // JSON-RPC error, so the agent can read the message and react.
        try {
            result = {{"content", call(name, args)}};
        } catch (const std::exception& e) {
            result = {{"isError", true},
                      {"content", Json::array({{{"type", "text"}, {"text", first_chars(e.what(), ERROR_LIMIT)}}})}};
        } catch (...) {
            result = {{"isError", true}, {"content", Json::array({{{"type", "text"}, {"text", "Unbekannter Fehler."}}})}};
        }
    } else {
        return error_reply(id, -32601, "Unbekannte Methode.");
    }
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

void serve(LumivaneMCP& server, LineTransport& transport) {
    // Messages are handled one after another, so replies keep the order of the requests and the
    // cached host, script and settings need no lock.
    while (auto line = transport.read_line()) {
        if (text::is_blank(*line)) continue;
        std::optional<Json> reply;
        if (const std::optional<Json> message = read_message(*line))
            reply = server.handle(*message);
        else
            reply = error_reply(nullptr, -32700, "Ungültiges JSON.");
        if (reply) transport.write_line(dump_json(*reply));
    }
}

}  // namespace mcp

int run_mcp_server(const std::vector<std::string>&) {
    // The protocol gets private copies of standard input and output. Descriptor 1 then
    // points at standard error and descriptor 0 at /dev/null, so whatever else prints
    // (the bridge script, Python, child programs) cannot corrupt or steal protocol lines.
    std::cout.flush();
    // The lowest number allowed is 3, which keeps the copies clear of the standard descriptors
    // replaced below. Close-on-exec keeps them out of child programs.
    const int protocol_in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    const int protocol_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (protocol_in < 0 || protocol_out < 0) throw OSError("Standardein- und -ausgabe sind nicht verfügbar.");
    ::dup2(2, 1);
    // The copy that dup2 places on descriptor 0 does not inherit close-on-exec, so child programs
    // get /dev/null as their input.
    if (const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::close(null_fd);
    }
    ::signal(SIGPIPE, SIG_IGN);
    {
        // The inner block ends the transport and the server before their descriptors are closed.
        mcp::LumivaneMCP server;
        mcp::FdTransport transport(protocol_in, protocol_out);
        mcp::serve(server, transport);
        transport.finish();
        // Null when no tool needed Resolve; nothing is loaded just to be flushed.
        if (mcp::loaded_host) mcp::loaded_host->flush_output();
    }
    ::close(protocol_in);
    ::close(protocol_out);
    return 0;
}

}  // namespace lumivane
