// Claude Code runs in one of two locked-down modes. Everything that widens what the program
// may do (tools, MCP servers, settings, permissions) is fixed by the argument list here, so a
// user's Claude settings can never give it more.
#include "lumivane/claude_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "lumivane/config.hpp"
#include "lumivane/mcp_server.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/json_read.hpp"
#include "support/process.hpp"
#include "support/program_path.hpp"
#include "support/tempdir.hpp"
#include "support/text.hpp"

namespace lumivane::claude_cli {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const char* const VISION_OFF = "Bildübertragung (Vision) ist für dieses CLI-Profil ausgeschaltet.";
const char* const SCENE_PROMPT =
    "Beschreibe auf Deutsch kurz Motiv, Licht, Stimmung und sichtbare Menschen. Keine erfundenen Farbzahlen.";
const char* const TIMEOUT_MESSAGE = "CLI-Zeitlimit muss zwischen 0,05 und 600 Sekunden liegen.";
const char* const FAILED = "Claude Code fehlgeschlagen.";
// Upper limit for one wait on output, so that run_program looks regularly at whether a silent
// program has ended.
constexpr milliseconds WAIT_STEP{200};
constexpr milliseconds STOP_WAIT{1000};

// One-line JSON with every non-ASCII character written as \uXXXX (surrogate pairs above
// the basic plane), so environment values and arguments stay plain ASCII.
std::string ascii_json(const Json& value) {
    // Works on the finished JSON text, where characters beyond ASCII occur only inside strings, so
    // replacing them by escapes leaves the parsed value the same.
    const std::string text = dump_json(value);
    std::string out;
    out.reserve(text.size());
    static const char* const HEX = "0123456789abcdef";
    const auto escape = [&](unsigned unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
    };
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out += text[i++];
            continue;
        }
        const text::CodePoint c = text::decode_utf8(text, i);
        const char32_t cp = c.value;
        i += c.length;
        if (cp >= 0x10000) {
            escape(0xD800 + ((cp - 0x10000) >> 10));
            escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            escape(static_cast<unsigned>(cp));
        }
    }
    return out;
}

// Absolute with "~" expanded and links resolved; the path need not exist.
std::string resolved_path(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(config::expand_user(path), ec);
    if (ec) return path;
    const fs::path real = fs::weakly_canonical(absolute, ec);
    // If links cannot be resolved, the absolute path is still tidied of "." and ".." by text
    // alone.
    return ec ? absolute.lexically_normal().string() : real.string();
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file passes. The file type is tested as well
    // because directories usually carry the execute bit too.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

double parse_timeout(const Json& cfg) {
    if (!cfg.is_object() || !cfg.contains("cli_timeout")) return 120.0;
    const Json& value = cfg["cli_timeout"];
    // Starts as NaN so that a wrong type or unreadable text needs no branch of its own: it fails
    // the range check below with the same message as a number out of range.
    double seconds = NAN;
    if (value.is_number()) {
        seconds = value.get<double>();
    } else if (value.is_string()) {
        const std::string text = text::strip(value.get<std::string>());
        char* end = nullptr;
        errno = 0;
        const double parsed = text.empty() ? NAN : std::strtod(text.c_str(), &end);
        // The whole text must be consumed: "30" counts, "30s" does not. Texts such as "inf" or
        // "nan" do parse, but the isfinite test refuses them.
        if (!text.empty() && end == text.c_str() + text.size()) seconds = parsed;
    }
    if (!std::isfinite(seconds) || seconds < 0.05 || seconds > 600.0) throw RuntimeError(TIMEOUT_MESSAGE);
    return seconds;
}

std::string parse_runtime_folder(const Json& cfg) {
    // An empty result means that no runtime folder is set, and PATH is then left alone.
    if (!cfg.is_object() || !cfg.contains("runtime_path") || cfg["runtime_path"].is_null()) return {};
    const Json& value = cfg["runtime_path"];
    if (!value.is_string()) throw RuntimeError("Runtime-Pfad muss ein einzelner Ordner sein.");
    const std::string path = value.get<std::string>();
    if (path.empty()) return {};
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // The folder is later put in front of PATH, where a colon separates entries, so
        // "/opt/a:/opt/b" would add two folders. Bytes from 128 up pass, which keeps UTF-8 names
        // usable.
        if (c == ':' || byte < 32 || byte == 127)
            throw RuntimeError("Runtime-Pfad muss ein einzelner Ordner ohne Steuerzeichen sein.");
    }
    const std::string expanded = config::expand_user(path);
    std::error_code ec;
    if (!fs::is_directory(expanded, ec)) throw RuntimeError("Runtime-Ordner wurde nicht gefunden.");
    return resolved_path(expanded);
}

// The engine's environment for the program: UTF-8 streams, the runtime folder first on
// PATH, and none of the engine's secrets.
std::vector<std::string> program_environment(const std::string& runtime_folder) {
    std::vector<std::pair<std::string, std::string>> set{{UTF8_RUNTIME_VARIABLE, "1"}};
    if (!runtime_folder.empty()) {
        const char* inherited = std::getenv("PATH");
        // The colon is added only when there is something to follow it, because an empty PATH
        // entry stands for the current directory. "/opt/rt" and "/usr/bin" give
        // "/opt/rt:/usr/bin".
        set.emplace_back("PATH", runtime_folder + (inherited && *inherited ? std::string(":") + inherited : ""));
    }
    return process::child_environment(set);
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
    return out;
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // plain char can produce for bytes beyond ASCII.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A program ended by a signal is recorded as the negative signal number, so signal 9 gives -9 and
// _run treats it as a failure like any other non-zero code.
struct Output {
    std::string out;
    int exit_code = -1;
};

// Feeds the prompt and collects both streams until the program ends, within the
// time-out and the output limit; the program's group is stopped on every way out.
Output run_program(const process::Command& command, double timeout_seconds) {
    process::Child child(command);
    // One deadline covers both reading the output and waiting for the exit. The steady clock keeps
    // it unaffected by changes to the system time.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_seconds));
    // Does not return normally; the declared type only allows `return time_out()` in a function
    // that yields Output.
    const auto time_out = [&]() -> Output {
        _stop_owned_process(child);
        throw RuntimeError("Claude Code hat das Zeitlimit überschritten. Bitte erneut versuchen.");
    };
    const auto over_limit = [&](const std::string& out, const std::string& err) {
        // The limit applies to both streams together, so much text on the error stream also uses
        // up the allowance.
        return out.size() + err.size() > MAX_OUTPUT || child.stdout_overflow() || child.stderr_overflow();
    };
    std::string out, err;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return time_out();
        // The remaining time was cut down to whole milliseconds, so one is added to let the last
        // wait reach the deadline.
        const milliseconds wait = std::min(WAIT_STEP, left + milliseconds(1));
        // Leaves room for one byte beyond the limit, since otherwise output of exactly the limit
        // could not be told from output that exceeds it. With 10 bytes left the room is 11. The
        // inner min keeps the unsigned subtraction from wrapping when the limit is already passed.
        const std::size_t room = MAX_OUTPUT + 1 - std::min(MAX_OUTPUT, out.size() + err.size());
        const bool open = child.poll_output(wait, out, err, out.size() + room, err.size() + room);
        if (over_limit(out, err)) {
            _stop_owned_process(child);
            throw RuntimeError("Die CLI-Ausgabe überschreitet das Limit von 2 MiB.");
        }
        if (!open) break;
        // A helper of the program may keep the pipes open after the program itself ended;
        // what the program wrote is in the pipes already.
        if (child.has_exited()) {
            // Drains without waiting until a pass adds nothing, so a helper holding the pipes open
            // cannot delay the answer until the time-out.
            for (;;) {
                const std::size_t before = out.size() + err.size();
                const std::size_t rest = MAX_OUTPUT + 1 - std::min(MAX_OUTPUT, before);
                const bool still_open = child.poll_output(milliseconds(0), out, err, out.size() + rest, err.size() + rest);
                if (over_limit(out, err)) {
                    _stop_owned_process(child);
                    throw RuntimeError("Die CLI-Ausgabe überschreitet das Limit von 2 MiB.");
                }
                if (!still_open || out.size() + err.size() == before) break;
            }
            break;
        }
    }
    // A program may close its streams and go on running, so the end of output does not prove that
    // it has ended.
    while (!child.has_exited()) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return time_out();
        std::this_thread::sleep_for(std::min(milliseconds(5), left));
    }
    // Helpers the program left behind in its group end with it.
    _stop_owned_process(child);
    process::Result status;
    child.wait(status);
    return {std::move(out), status.exited ? status.exit_code : -status.signal};
}

std::string error_message(const Json& data) {
    if (!data.is_object() || !data.contains("result") || data["result"].is_null()) return FAILED;
    // Cut by code points rather than bytes, so a multi-byte character is not split at the end.
    return text::first_code_points(plain_text(data["result"]), 300);
}

}  // namespace

const std::vector<std::string>& READ_TOOLS() {
    // Built on first use and kept for the life of the program, so callers may hold the reference.
    // The frame tool is listed here regardless of vision; _run filters it.
    static const std::vector<std::string> tools{"mcp__lumivane__resolve_status", "mcp__lumivane__resolve_current_clip",
                                                "mcp__lumivane__resolve_list_clips", FRAME_TOOL};
    return tools;
}

// Swallows every exception, so the time-out and limit paths in run_program go on to throw their
// own message.
void _stop_owned_process(process::Child& process) {
    try {
        process.stop_owned(STOP_WAIT);
    } catch (...) {
        // Stopping is best effort: the group may be gone already.
    }
}

// A configuration that is not an object is replaced by an empty one, so the look-ups below find no
// keys and use their defaults. Bad values for vision, runtime folder or time-out throw here,
// before a program is started.
ClaudeCodeClient::ClaudeCodeClient(const Json& cfg) : cfg_(cfg.is_object() ? cfg : Json::object()) {
    const std::string claude_path = config::setting_if_text(cfg_, "claude_path");
    // A configured path wins over the search on PATH even if nothing is there; whether the file
    // can run is decided later by enabled().
    if (!claude_path.empty()) {
        executable_ = claude_path;
    } else if (const auto found = process::which("claude")) {
        executable_ = *found;
    }
    text_model_ = config::setting_if_text(cfg_, "cli_model");
    if (text_model_.empty()) text_model_ = "Claude Code (configured)";
    if (cfg_.contains("cli_supports_vision")) {
        // Only a real boolean is accepted; the text "true" is an error.
        if (!cfg_["cli_supports_vision"].is_boolean()) throw RuntimeError("Vision-Fähigkeit muss true oder false sein.");
        vision_ = cfg_["cli_supports_vision"].get<bool>();
    }
    runtime_folder_ = parse_runtime_folder(cfg_);
    timeout_ = parse_timeout(cfg_);
}

// Tests the file on each call, so a program removed after construction is noticed by the next run.
bool ClaudeCodeClient::enabled() const { return is_executable_file(executable_); }

std::string ClaudeCodeClient::text_model() const { return text_model_; }

std::string ClaudeCodeClient::vision_model() const { return vision_ ? text_model_ : std::string(); }

// The unnamed parameters have no effect here. The whole message list travels as one JSON text, and
// the run gets no MCP servers.
std::string ClaudeCodeClient::chat(const Json& messages, const std::string&, double, int, bool force_json) {
    return _run(dump_json(messages), std::nullopt, false, force_json);
}

std::string ClaudeCodeClient::describe_scene(const std::string& image_path, int) {
    if (!vision_) {
        // Cleared here as well because this path throws without reaching _run, and a caller could
        // otherwise read the model and session of an earlier answer.
        last_model_.clear();
        session_id_.reset();
        throw RuntimeError(VISION_OFF);
    }
    return _run(SCENE_PROMPT, image_path, false, false);
}

std::string ClaudeCodeClient::_run(const std::string& prompt, const std::optional<std::string>& image_path, bool mcp,
                                   bool force_json) {
    // Both are cleared before the first check, so they stay empty when a run fails early.
    last_model_.clear();
    session_id_.reset();
    if (image_path && !vision_) throw RuntimeError(VISION_OFF);
    if (!enabled())
        throw RuntimeError("Claude Code CLI nicht gefunden. Installierten Claude-Pfad in den KI-Einstellungen wählen.");

    std::string parent = config::expand_user(config::setting_if_text(cfg_, "work_dir"));
    if (parent.empty()) {
        parent = system_temp_dir();
    } else {
        std::error_code ec;
        fs::create_directories(parent, ec);
        // An error from creating the folder counts only if the folder is not there afterwards.
        if (ec && !fs::is_directory(parent))
            throw OSError(os_error_text(ec.value(), parent));
    }
    // Must outlive run_program below: it is the program's working directory and holds the copied
    // image.
    TempDir folder("lumivane-claude-", parent);

    std::string input = prompt;
    if (image_path) {
        const std::string extension = lower(fs::path(*image_path).extension().string());
        static const std::vector<std::string> ACCEPTED{".png", ".jpg", ".jpeg", ".webp", ".gif"};
        if (std::find(ACCEPTED.begin(), ACCEPTED.end(), extension) == ACCEPTED.end())
            throw RuntimeError("Bildformat für Claude nicht unterstützt.");
        // The copy gets a fixed name, so the user's file name does not reach the prompt:
        // "Urlaub.JPG" becomes "frame.jpg". It lies in the working directory, so the bare name is
        // enough for the Read tool.
        const std::string name = "frame" + extension;
        std::error_code ec;
        fs::copy_file(*image_path, fs::path(folder.path()) / name, ec);
        if (ec) {
            const std::string text = os_error_text(ec.value(), *image_path);
            // A missing image gets its own exception type, so callers can tell it from other copy
            // failures.
            if (ec == std::errc::no_such_file_or_directory) throw FileNotFoundError(text);
            throw OSError(text);
        }
        input = "Lies ausschließlich das Bild " + name + " mit Read.\n" + input;
    }

    std::vector<std::string> argv{executable_, "-p"};
    if (mcp) {
        argv.insert(argv.end(), {"--restricted", "--setting-sources", "", "--disable-slash-commands"});
    } else {
        argv.push_back("--safe-mode");
    }
    // Together with --strict-mcp-config this is the complete list of servers: ours in MCP mode,
    // none otherwise.
    const Json servers = mcp ? mcp_config(cfg_) : Json{{"mcpServers", Json::object()}};
    argv.insert(argv.end(), {"--no-chrome", "--no-session-persistence", "--strict-mcp-config", "--mcp-config",
                             ascii_json(servers), "--permission-mode", "dontAsk", "--tools",
                             image_path ? "Read" : "", "--output-format", "json"});
    if (mcp) {
        // The grade tool is refused in every MCP run. The frame tool lands in exactly one of the
        // two lists, depending on vision.
        std::vector<std::string> allowed, disallowed{GRADE_TOOL};
        for (const auto& tool : READ_TOOLS())
            if (vision_ || tool != FRAME_TOOL) allowed.push_back(tool);
        if (!vision_) disallowed.push_back(FRAME_TOOL);
        argv.insert(argv.end(), {"--allowedTools", join(allowed), "--disallowedTools", join(disallowed)});
    } else if (image_path) {
        // In dontAsk mode a tool that is not allowed beforehand is denied instead of prompting, so
        // naming Read under --tools is not enough.
        argv.insert(argv.end(), {"--allowedTools", "Read"});
    }
    const std::string model = config::setting_if_text(cfg_, "cli_model");
    if (!model.empty()) argv.insert(argv.end(), {"--model", model});

    if (force_json) input += "\nAntworte nur mit dem angeforderten JSON-Objekt. Kein Markdown.";
    // Checked after the image line and the JSON request were added, and in bytes, so it measures
    // exactly what is sent.
    if (input.size() > MAX_PROMPT) throw RuntimeError("Die CLI-Anfrage ist zu lang.");

    process::Command command;
    command.argv = std::move(argv);
    // The prompt goes through standard input and not the argument list, so the system's limit on
    // argument length does not apply to it.
    command.stdin_data = input;
    command.working_dir = folder.path();
    command.environment = program_environment(runtime_folder_);
    command.kill_grace = STOP_WAIT;
    const Output output = run_program(command, timeout_);

    Json data;
    try {
        // This exception is caught just below, so bad UTF-8 and bad JSON end in the same message
        // for the user.
        if (utf8_decode_error(output.out)) throw ValueError("UTF-8");
        data = read_json(output.out);
    } catch (const ValueError&) {
        throw RuntimeError("Claude-Code-Antwort ist kein gültiges JSON. Anmeldung und CLI-Version prüfen.");
    }
    // Tested after parsing because a failed program may still explain itself in "result", which
    // error_message passes on. Output that is not JSON has already thrown above, whatever the exit
    // code was.
    if (output.exit_code != 0 || !data.is_object() || (data.contains("is_error") && truthy(data["is_error"])))
        throw RuntimeError(error_message(data));

    if (data.contains("session_id") && !data["session_id"].is_null())
        session_id_ = data["session_id"].is_string() ? data["session_id"].get<std::string>() : dump_json(data["session_id"]);
    // The model is recorded only when exactly one was used. With two entries it would be unclear
    // which one answered, so the name stays empty.
    if (data.contains("modelUsage") && data["modelUsage"].is_object() && data["modelUsage"].size() == 1)
        last_model_ = data["modelUsage"].begin().key();

    Json answer = data.contains("result") ? data["result"] : Json();
    // Structured output takes precedence over "result" and is turned back into JSON text, since
    // callers receive a string.
    if (data.contains("structured_output") && !data["structured_output"].is_null())
        answer = dump_json(data["structured_output"]);
    if (!answer.is_string() || text::is_blank(answer.get<std::string>())) throw RuntimeError("Claude-Code-Antwort ist leer.");
    return text::strip(answer.get<std::string>());
}

Json mcp_config(const Json& cfg) {
    const Json settings = cfg.is_object() ? cfg : Json::object();
    std::string command = config::setting_if_text(settings, "engine_executable");
    if (command.empty()) command = running_program_path();

    std::string engine_dir = config::setting_if_text(settings, "engine_dir");
    if (engine_dir.empty()) {
        // The engine folder holds the runtime folder with the program, as the service
        // itself works it out.
        if (const char* env = std::getenv(mcp::ENGINE_DIR_ENV); env && *env) {
            engine_dir = env;
        } else {
            // Two levels up from the program: "/opt/app/runtime/prog" gives "/opt/app".
            engine_dir = fs::path(running_program_path()).parent_path().parent_path().string();
        }
    }

    // Only these two settings are handed on to the server, and only if present; the rest of the
    // configuration stays out of its environment.
    Json context = Json::object();
    for (const char* key : {"last_reference", "node_index"})
        if (settings.contains(key)) context[key] = settings[key];

    Json env = Json::object();
    // Made absolute because the CLI runs in a temporary folder, where a relative path could point
    // somewhere else.
    env[mcp::ENGINE_DIR_ENV] = resolved_path(engine_dir);
    env[mcp::CONTEXT_ENV] = ascii_json(context);
    const std::string work_dir = config::setting_if_text(settings, "work_dir");
    if (!work_dir.empty()) env["TMPDIR"] = resolved_path(work_dir);

    Json server = Json::object();
    server["command"] = command;
    server["args"] = Json::array({"-m", "lumivane.mcp_server"});
    server["env"] = env;
    Json servers = Json::object();
    servers["lumivane"] = server;
    return Json{{"mcpServers", servers}};
}

Json run_agent_chat(const Json& cfg, const std::string& prompt) {
    if (text::is_blank(prompt)) throw RuntimeError("Bitte eine Anweisung für Claude eingeben.");
    // Counts characters, so "ü" is one although it takes two bytes. The byte limit in _run still
    // applies to the complete instruction afterwards.
    if (text::code_point_count(prompt) > MAX_AGENT_PROMPT) throw RuntimeError("Anweisung ist zu lang (maximal 16000 Zeichen).");
    ClaudeCodeClient client(cfg);
    // The wording follows vision in the same way as the tool lists in _run, so the text does not
    // offer a frame that the run is not allowed to fetch.
    const std::string instruction =
        std::string("Du arbeitest im Lumivane Color-Studio. Nutze den Lumivane-MCP-Server, um ") +
        (client.vision() ? "den aktuellen Resolve-Clip und bei Bedarf den aktuellen Frame anzusehen."
                         : "ausschließlich den Textkontext des aktuellen Resolve-Clips zu lesen.") +
        " Du hast nur lesende Werkzeuge. Beschreibe konkrete Look-Vorschläge auf Deutsch; ändere keine Dateien oder "
        "Grades.\nAnweisung des Nutzers:\n" +
        prompt;
    // Must come before the record is filled: session_id() and last_model() carry the values that
    // this run sets.
    const std::string text = client._run(instruction, std::nullopt, true, false);
    Json record = Json::object();
    record["text"] = text;
    record["provider"] = client.provider();
    // Session and model become null when the program did not report them, so the keys are present
    // in every record.
    record["session_id"] = client.session_id() ? Json(*client.session_id()) : Json();
    record["model"] = client.last_model().empty() ? Json() : Json(client.last_model());
    // The configured name, or the display text if none is set; it can differ from the model
    // reported above.
    record["model_requested"] = client.text_model();
    return record;
}

}  // namespace lumivane::claude_cli
