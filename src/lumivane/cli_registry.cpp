/*
 * Turns JSON settings into checked profiles for AI command-line programs and lists them as a
 * catalogue. For one id, normalize_cli_profile takes the built-in table row as defaults, lays the
 * configured profile over it, resolves the program on disk and throws a ValueError at the first
 * faulty field. The steps build on each other: the arguments decide the adapter, and the adapter
 * decides the Codex lookup, the vision rule and the context mode. Discovery repeats this for the
 * built-in ids and then the additional configured ones, and connections adds the selected id. Only
 * constant tables are kept between calls, so availability is looked up on disk anew.
 */
#include "lumivane/cli_registry.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include "lumivane/config.hpp"
#include "support/errors.hpp"
#include "support/json_read.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace lumivane::cli_registry {
namespace {

const char* const PLACEHOLDER_MESSAGE =
    "CLI-Argumente erlauben nur {prompt}, {model} und {image} ohne Formatoperatoren.";
const char* const RUNTIME_PATH_SHAPE = "runtime_path muss ein einzelner absoluter Programmordner sein.";
const char* const RUNTIME_PATH_MISSING = "runtime_path muss ein vorhandener Programmordner sein.";

constexpr std::size_t MAX_ARGUMENTS = 128;
// Counted in code points by _text, not in bytes.
constexpr std::size_t MAX_ARGUMENT_CHARS = 32768;
constexpr std::size_t MAX_PACKAGE_JSON_CHARS = 65536;

// The cast matters: a negative char passed to isalnum is undefined behaviour.
bool id_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

// Accepts 1 to 80 bytes starting with a letter or digit, so "my-cli.2" passes while ".hidden" and
// "a/b" do not.
bool valid_id(const Json& id) {
    if (!id.is_string()) return false;
    const std::string& s = id.get_ref<const std::string&>();
    if (s.empty() || s.size() > 80 || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
    // The explicit 0x80 test keeps ids ASCII even under a locale whose isalnum accepts high bytes.
    for (char c : s)
        if (!id_char(c) || static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Checks a dotted path with one flag that tells whether the current segment has a character yet.
// "choices.0.text" passes; ".a" and "a..b" fail at the dot that follows nothing. The empty path is
// valid.
bool valid_result_path(const std::string& path) {
    if (path.empty()) return true;
    bool name_open = false;
    for (char c : path) {
        if (c == '.') {
            if (!name_open) return false;
            name_open = false;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
            name_open = true;
        } else {
            return false;
        }
    }
    // Still false after a final dot, which refuses "a.".
    return name_open;
}

// Lexical normalisation of an absolute path, the way os.path.normpath treats it: no ".",
// ".." cancels the previous name, repeated and trailing slashes collapse.
std::string normalize_absolute(const std::string& path) {
    // Works on the text alone, without asking the file system, so ".." after a symbolic link
    // removes the link's name. "/a/../b//c/" leaves the parts b and c and gives "/b/c".
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            // At the root there is nothing to cancel, so "/../a" becomes "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// Falls back to "/" when the folder cannot be determined, so that a relative program path joined
// to it is still absolute.
std::string current_folder() {
    std::vector<char> buf(PATH_MAX + 1);
    if (::getcwd(buf.data(), buf.size())) return buf.data();
    return "/";
}

std::optional<std::string> real_path(const std::string& path) {
    // With a null buffer realpath allocates the result itself, which therefore has to be freed
    // here. It fails when the path does not exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool executable_file(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
    // because folders usually carry the execute bit too.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the root as "/": "/codex" gives "/", and a bare "codex" gives ".".
std::string parent_folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Platform layer: the running system and processor in npm's terms ("linux"/"darwin"/"win32",
// "x64"/"arm64"); empty where Codex ships no native build for the pair.
std::pair<std::string, std::string> npm_platform() {
    utsname info{};
    if (::uname(&info) != 0) return {};
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string system = lower(info.sysname);
    const std::string machine = lower(info.machine);
    // The Windows test is a prefix match, so a system name such as "windows_nt" also maps to
    // win32.
    std::string os;
    if (system == "linux" || system == "android") os = "linux";
    else if (system == "darwin") os = "darwin";
    else if (system.rfind("windows", 0) == 0 || system == "win32") os = "win32";
    std::string cpu;
    if (machine == "x86_64" || machine == "amd64" || machine == "x64") cpu = "x64";
    else if (machine == "aarch64" || machine == "arm64") cpu = "arm64";
    // A half-known pair, such as Linux on an unlisted processor, is returned as two empty strings,
    // which match no entry in the target table.
    if (os.empty() || cpu.empty()) return {};
    return {os, cpu};
}

// The package.json text, or nothing when it is unreadable, not UTF-8 or too long.
std::optional<std::string> read_package_json(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // No code point is longer than four bytes, so this many bytes always decide the limit.
    constexpr std::size_t byte_cap = 4 * (MAX_PACKAGE_JSON_CHARS + 1);
    // One byte more than the cap, so that an oversized file can be told from one that just fills
    // it: the cap is 4 * 65537 = 262148 bytes, the buffer 262149.
    std::string data(byte_cap + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // A file shorter than the buffer sets the eof and fail bits, which is the normal case here;
    // only the bad bit means a real read error.
    if (in.bad()) return std::nullopt;
    data.resize(static_cast<std::size_t>(in.gcount()));
    if (data.size() > byte_cap) return std::nullopt;
    if (!text::is_valid_utf8(data) || text::code_point_count(data) > MAX_PACKAGE_JSON_CHARS) return std::nullopt;
    return data;
}

// Finds the native program behind an npm-installed Codex launcher. Links are resolved first, then
// the path must end in bin/codex.js and the package manifest must carry the expected name. Every
// mismatch returns the given path unchanged; a broken manifest throws and is caught by
// _native_codex.
std::string native_codex_or_throw(const std::string& executable) {
    const auto resolved = real_path(executable);
    if (!resolved) return executable;
    const std::string bin = parent_folder(*resolved);
    if (base_name(*resolved) != "codex.js" || base_name(bin) != "bin") return executable;
    const std::string package = parent_folder(bin);
    const auto text = read_package_json(package + "/package.json");
    if (!text) return executable;
    // Read as Python reads it: a broken manifest is a ValueError that names its place only.
    const Json manifest = read_json(*text);
    // The contains test has to come first, because indexing a const object with a missing key is
    // not allowed. A name that is not a string simply compares unequal.
    if (!manifest.is_object() || !manifest.contains("name") || manifest["name"] != "@openai/codex") return executable;

    // Maps the pair from npm_platform to the platform package's folder name and the target triple
    // used below its vendor folder.
    static const std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> targets{
        {{"linux", "x64"}, {"codex-linux-x64", "x86_64-unknown-linux-musl"}},
        {{"linux", "arm64"}, {"codex-linux-arm64", "aarch64-unknown-linux-musl"}},
        {{"darwin", "x64"}, {"codex-darwin-x64", "x86_64-apple-darwin"}},
        {{"darwin", "arm64"}, {"codex-darwin-arm64", "aarch64-apple-darwin"}},
        {{"win32", "x64"}, {"codex-win32-x64", "x86_64-pc-windows-msvc"}},
        {{"win32", "arm64"}, {"codex-win32-arm64", "aarch64-pc-windows-msvc"}},
    };
    const auto platform = npm_platform();
    const auto target = targets.find(platform);
    if (target == targets.end()) return executable;
    const auto& [optional_package, triple] = target->second;
    const std::string program = platform.first == "win32" ? "codex.exe" : "codex";
    // Tried in this order: nested inside the package, beside it, then within the package itself.
    // For /x/node_modules/@openai/codex on Linux x64 the second root is
    // /x/node_modules/@openai/codex-linux-x64, and the program is sought there as
    // vendor/x86_64-unknown-linux-musl/bin/codex.
    const std::array<std::string, 3> roots{
        package + "/node_modules/@openai/" + optional_package,
        parent_folder(package) + "/" + optional_package,
        package,
    };
    for (const auto& root : roots) {
        const std::string candidate = root + "/vendor/" + triple + "/bin/" + program;
        if (executable_file(candidate)) {
            // The file may vanish between the check and the resolution; the launcher path is then
            // kept.
            if (const auto found = real_path(candidate)) return *found;
            return executable;
        }
    }
    return executable;
}

// The profile's value for `key`, or `fallback` when it is absent, null or the empty text.
Json optional_text(const Json& profile, const char* key, const Json& fallback) {
    // Values of a wrong type, such as 0 or false, are passed through on purpose of the later
    // checks, which refuse them instead of silently using the fallback.
    if (profile.contains(key)) {
        const Json& value = profile[key];
        if (!value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty())) return value;
    }
    return fallback;
}

// Falls back only when the key is absent. Unlike optional_text it returns an explicit null, so
// callers must either map null themselves or let their type check refuse it.
Json setting(const Json& object, const char* key, const Json& fallback) {
    return object.contains(key) ? object[key] : fallback;
}

}  // namespace

// The row order is the catalogue order, and within a row the program names are tried from left to
// right: "cursor-agent" before "agent". Rows marked "generic" have no built-in way to be called
// and need configured arguments.
const std::vector<KnownCli>& KNOWN_CLIS() {
    static const std::vector<KnownCli> table{
        {"claude", "Claude Code", {"claude"}, "claude", true},
        {"codex", "Codex CLI", {"codex"}, "codex", true},
        {"ollama", "Ollama", {"ollama"}, "ollama", true},
        {"opencode", "OpenCode", {"opencode"}, "generic", false},
        {"gemini", "Gemini CLI", {"gemini"}, "generic", false},
        {"aider", "Aider", {"aider"}, "generic", false},
        {"qwen", "Qwen Code", {"qwen"}, "generic", false},
        {"goose", "Goose", {"goose"}, "generic", false},
        {"copilot", "GitHub Copilot CLI", {"copilot"}, "generic", false},
        {"cursor", "Cursor Agent", {"cursor-agent", "agent"}, "generic", false},
        {"amp", "Amp", {"amp"}, "generic", false},
        {"kimi", "Kimi Code", {"kimi"}, "generic", false},
        {"kilocode", "Kilo Code CLI", {"kilo", "kilocode"}, "generic", false},
        {"continue", "Continue CLI", {"cn"}, "generic", false},
        {"llm", "LLM", {"llm"}, "generic", false},
        {"aichat", "AIChat", {"aichat"}, "generic", false},
        {"mods", "Mods", {"mods"}, "generic", false},
        {"shell_gpt", "ShellGPT", {"sgpt"}, "generic", false},
        {"tgpt", "tgpt", {"tgpt"}, "generic", false},
        {"vibe", "Mistral Vibe", {"vibe"}, "generic", false},
        {"droid", "Factory Droid", {"droid"}, "generic", false},
        {"pi", "Pi Coding Agent", {"pi"}, "generic", false},
        {"crush", "Crush", {"crush"}, "generic", false},
        {"cline", "Cline CLI", {"cline"}, "generic", false},
        {"openhands", "OpenHands", {"openhands"}, "generic", false},
        {"llama_cpp", "llama.cpp", {"llama-cli"}, "generic", false},
        {"plandex", "Plandex", {"plandex"}, "generic", false},
        {"sweagent", "SWE-agent", {"sweagent"}, "generic", false},
    };
    return table;
}

Json CliProfile::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["executable"] = executable;
    j["available"] = available;
    j["adapter"] = adapter;
    j["model"] = model;
    j["timeout"] = timeout;
    j["arguments"] = arguments;
    j["input_mode"] = input_mode;
    j["runtime_path"] = runtime_path;
    j["output_mode"] = output_mode;
    j["result_path"] = result_path;
    j["supports_vision"] = supports_vision;
    j["context_mode"] = context_mode;
    j["requires_configuration"] = requires_configuration;
    return j;
}

// A shorter record than to_json: it leaves out the model, arguments, timeout, runtime folder and
// the input and output settings.
Json CliProfile::catalog_entry() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["executable"] = executable;
    j["available"] = available;
    j["adapter"] = adapter;
    j["supports_vision"] = supports_vision;
    j["context_mode"] = context_mode;
    j["requires_configuration"] = requires_configuration;
    return j;
}

// The limit counts code points. NUL is refused because it would cut the text short wherever it is
// passed on as a C string. The error names the field but not its value.
std::string _text(const Json& value, const std::string& name, std::size_t maximum) {
    if (!value.is_string()) throw ValueError("Ungültiges CLI-Profilfeld: " + name);
    const std::string& text = value.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos || text::code_point_count(text) > maximum)
        throw ValueError("Ungültiges CLI-Profilfeld: " + name);
    return text;
}

// Scans an argument template and returns the distinct fields it uses, without changing the text.
// Doubled braces are literals: in "{{x}} {model}" both pairs are skipped and only "model" is
// collected. A single closing brace outside a field is an error.
std::set<std::string> _placeholders(const std::string& argument) {
    std::set<std::string> names;
    const std::size_t n = argument.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = argument[i];
        if (c == '}') {
            if (i + 1 < n && argument[i + 1] == '}') {
                i += 2;
                continue;
            }
            throw ValueError(PLACEHOLDER_MESSAGE);
        }
        if (c != '{') {
            ++i;
            continue;
        }
        if (i + 1 < n && argument[i + 1] == '{') {
            i += 2;
            continue;
        }
        // A field: only a bare allowed name may stand between the braces, so the first
        // closing brace ends it; anything else (conversion, format, index, attribute,
        // nested field, empty or positional name) is refused.
        const std::size_t close = argument.find('}', i + 1);
        if (close == std::string::npos) throw ValueError(PLACEHOLDER_MESSAGE);
        const std::string field = argument.substr(i + 1, close - i - 1);
        // The exact comparison does all the refusing: "{}" yields an empty name, "{model!r}"
        // yields "model!r" and "{a{model}}" yields "a{model", none of which is allowed.
        if (field != "prompt" && field != "model" && field != "image") throw ValueError(PLACEHOLDER_MESSAGE);
        names.insert(field);
        i = close + 1;
    }
    return names;
}

// Resolves the program and tells whether it can be executed. A configured value wins over the
// candidates; if it is empty and no candidate is found, the path stays empty and the result is
// unavailable. A configured program that cannot be found is no error, so its profile can still be
// listed.
std::pair<std::string, bool> _executable(const Json& value, const std::vector<std::string>& candidates) {
    const std::string raw = _text(value, "executable");
    std::string path;
    if (!raw.empty()) {
        // Expansion must precede the test for a leading slash, otherwise "~/bin/x" would be joined
        // to the current folder.
        const std::string expanded = config::expand_user(raw);
        if (expanded.find('/') != std::string::npos) {
            // From the folder /srv, "bin/../tool" becomes "/srv/tool".
            path = normalize_absolute(expanded[0] == '/' ? expanded : current_folder() + "/" + expanded);
        } else {
            // A bare name that the search does not find is kept as configured.
            path = process::which(expanded).value_or(expanded);
        }
    } else {
        for (const auto& name : candidates) {
            if (const auto found = process::which(name)) {
                path = *found;
                break;
            }
        }
    }
    return {path, executable_file(path)};
}

// Turns every exception of the lookup into "keep the given path", so a damaged manifest does not
// make the whole profile invalid.
std::string _native_codex(const std::string& executable) {
    if (executable.empty()) return executable;
    try {
        return native_codex_or_throw(executable);
    } catch (const std::exception&) {
        return executable;
    }
}

CliProfile normalize_cli_profile(const Json& cfg, const std::optional<Json>& provider_id) {
    if (!cfg.is_object()) throw ValueError("CLI-Einstellungen müssen ein Objekt sein.");

    // The explicit id wins over cli_provider, and "claude" applies when both are missing. Null
    // counts as missing in either place.
    Json id_value = "claude";
    if (provider_id && !provider_id->is_null()) id_value = *provider_id;
    else if (cfg.contains("cli_provider") && !cfg["cli_provider"].is_null()) id_value = cfg["cli_provider"];
    if (!valid_id(id_value)) throw ValueError("Ungültige CLI-Profil-ID.");
    const std::string id = id_value.get<std::string>();

    const Json profiles = setting(cfg, "cli_profiles", Json::object());
    if (!profiles.is_object()) throw ValueError("CLI-Profile müssen Objekte sein.");
    const Json profile = setting(profiles, id.c_str(), Json::object());
    if (!profile.is_object()) throw ValueError("CLI-Profile müssen Objekte sein.");

    // An id outside the table is its own display name and has no candidate programs, so it stays
    // unavailable until an executable is configured.
    KnownCli row{id, id, {}, "generic", false};
    for (const auto& known : KNOWN_CLIS())
        if (known.id == id) row = known;

    CliProfile out;
    out.id = id;

    // The top-level claude_path is only a fallback for the profile "claude"; the profile's own
    // executable takes precedence.
    const Json claude_path = id == "claude" ? setting(cfg, "claude_path", "") : Json("");
    const Json executable = optional_text(profile, "executable", claude_path.is_null() ? Json("") : claude_path);
    std::tie(out.executable, out.available) = _executable(executable, row.programs);

    // Remembered separately because an explicit empty list differs from a missing one: it counts
    // as configured further down.
    const bool has_arguments = profile.contains("arguments");
    const Json arguments = setting(profile, "arguments", Json::array());
    if (!arguments.is_array() || arguments.size() > MAX_ARGUMENTS)
        throw ValueError("CLI-Argumente müssen eine JSON-Liste aus maximal 128 Strings sein.");
    std::set<std::string> used;
    for (const auto& argument : arguments) {
        if (!argument.is_string())
            throw ValueError("CLI-Argumente müssen eine JSON-Liste aus maximal 128 Strings sein.");
        const std::string text = _text(argument, "arguments", MAX_ARGUMENT_CHARS);
        // Collects the placeholders of all arguments together, so {prompt} and {image} may stand
        // in different ones.
        used.merge(_placeholders(text));
        out.arguments.push_back(text);
    }

    out.adapter = row.adapter;
    bool vision = row.vision;
    // Own arguments replace the built-in adapter, even for claude, codex or ollama, and switch the
    // vision default off. This must happen before the adapter is used below.
    if (!out.arguments.empty()) {
        out.adapter = "generic";
        vision = false;
    }

    // Skipped for Codex with own arguments, whose program is left as configured. Availability is
    // tested again because the path may have changed.
    if (out.adapter == "codex") {
        out.executable = _native_codex(out.executable);
        out.available = executable_file(out.executable);
    }

    const Json input_mode = setting(profile, "input_mode", "stdin");
    const Json output_mode = setting(profile, "output_mode", "text");
    // Comparing a JSON value with text is false for any other type, so this also guarantees that
    // the string conversions below cannot fail.
    if (!(input_mode == "stdin" || input_mode == "argument") ||
        !(output_mode == "text" || output_mode == "json" || output_mode == "jsonl"))
        throw ValueError("CLI-Profil braucht stdin/argument und text/json/jsonl als Ein-/Ausgabe.");
    out.input_mode = input_mode.get<std::string>();
    out.output_mode = output_mode.get<std::string>();
    // Without own arguments no placeholder was collected, so "argument" is then refused for the
    // built-in adapters as well.
    if (out.input_mode == "argument" && !used.count("prompt"))
        throw ValueError("CLI-Argumenteingabe braucht den Platzhalter {prompt}.");

    const Json supports_vision = setting(profile, "supports_vision", vision);
    if (!supports_vision.is_boolean()) throw ValueError("supports_vision muss true oder false sein.");
    out.supports_vision = supports_vision.get<bool>();
    // A generic program can receive the image only through its argument template; ["{prompt}"]
    // with supports_vision set to true therefore throws.
    if (out.adapter == "generic" && out.supports_vision && !used.count("image"))
        throw ValueError("Vision braucht einen ausdrücklich konfigurierten {image}-Transport.");

    const Json result_path = optional_text(profile, "result_path", "");
    if (!result_path.is_string() || !valid_result_path(result_path.get_ref<const std::string&>()))
        throw ValueError("result_path muss ein durch Punkte getrennter JSON-Feldpfad sein.");
    out.result_path = result_path.get<std::string>();

    // The profile's timeout beats cli_timeout, and 120 seconds is the default. A null in the
    // profile is refused, not replaced.
    const Json timeout = profile.contains("timeout") ? profile["timeout"] : setting(cfg, "cli_timeout", 120);
    // The finiteness test is needed for NaN, which would slip past both range comparisons.
    if (!timeout.is_number() || !std::isfinite(timeout.get<double>()) || timeout.get<double>() < 0.05 ||
        timeout.get<double>() > 600)
        throw ValueError("CLI-Zeitlimit muss zwischen 0,05 und 600 Sekunden liegen.");
    out.timeout = timeout.get<double>();

    const Json runtime_path = setting(profile, "runtime_path", "");
    const std::string runtime = _text(runtime_path.is_null() ? Json("") : runtime_path, "runtime_path");
    if (!runtime.empty()) {
        const std::string expanded = config::expand_user(runtime);
        bool shape_ok = !expanded.empty() && expanded[0] == '/';
        // A colon separates PATH entries, so a folder containing one would be read as two. Control
        // characters are refused too.
        for (unsigned char c : expanded) shape_ok = shape_ok && c != ':' && c >= 32;
        if (!shape_ok) throw ValueError(RUNTIME_PATH_SHAPE);
        // The resolved folder is stored, free of links and "..".
        const auto resolved = real_path(expanded);
        if (!resolved || !is_folder(*resolved)) throw ValueError(RUNTIME_PATH_MISSING);
        out.runtime_path = *resolved;
    }

    out.name = _text(optional_text(profile, "name", row.name), "name", 200);
    // As with claude_path, the top-level cli_model serves only the profile "claude".
    const Json cli_model = id == "claude" ? setting(cfg, "cli_model", "") : Json("");
    out.model = _text(optional_text(profile, "model", cli_model.is_null() ? Json("") : cli_model), "model", 300);

    // Depends on the final adapter, so claude with own arguments gets "snapshot".
    out.context_mode = out.adapter == "claude" ? "mcp_read_only" : "snapshot";
    // True when neither a built-in adapter nor an argument list says how to call the program. An
    // explicit empty list clears it, for programs that need no arguments.
    out.requires_configuration = out.adapter == "generic" && !has_arguments;
    return out;
}

// Lists the built-in ids in table order, then the configured ids not in the table, so no id
// appears twice. Each entry goes through the full normalisation, and a single faulty profile makes
// the whole call throw.
std::vector<Json> discover_cli_profiles(const Json& cfg) {
    if (!cfg.is_object()) throw ValueError("CLI-Profile müssen ein Objekt sein.");
    const Json profiles = setting(cfg, "cli_profiles", Json::object());
    if (!profiles.is_object()) throw ValueError("CLI-Profile müssen ein Objekt sein.");
    std::vector<std::string> ids;
    for (const auto& known : KNOWN_CLIS()) ids.push_back(known.id);
    for (const auto& [key, value] : profiles.items()) {
        bool known = false;
        for (const auto& k : KNOWN_CLIS()) known = known || k.id == key;
        if (!known) ids.push_back(key);
    }
    std::vector<Json> catalog;
    for (const auto& id : ids) catalog.push_back(normalize_cli_profile(cfg, Json(id)).catalog_entry());
    return catalog;
}

Json connections(const Json& cfg) {
    Json record = Json::object();
    record["profiles"] = discover_cli_profiles(cfg);
    // Passed on as configured, without checking that it names a listed profile.
    record["selected"] = setting(cfg, "cli_provider", "claude");
    return record;
}

}  // namespace lumivane::cli_registry
