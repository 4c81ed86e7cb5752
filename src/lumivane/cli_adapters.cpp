// AI command-line programs as model clients, and the snapshot agent chat of `agent`.
#include "lumivane/cli_adapters.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "lumivane/claude_cli.hpp"
#include "lumivane/config.hpp"
#include "lumivane/deepseek_detail.hpp"
#include "lumivane/mcp_server.hpp"
#include "support/errors.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/tempdir.hpp"
#include "support/text.hpp"

// Turns a request into one run of an external command-line program and extracts the visible answer
// from what it prints. ProfileCLIClient::_run fixes the order: refusals, temporary folder, image
// copy, deadline, _before_run, _arguments and _input, _process, _parse; the Ollama and Codex
// clients replace some of these steps. _run clears the reported model and session, and _parse
// fills them again, so they describe the latest run. run_cli_chat first reads the Resolve context
// through _snapshot and then sends it with the user's instruction through the same path, except
// that Claude profiles go to their own client.
extern char** environ;

namespace lumivane::cli_adapters {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Lower bound in seconds for the time handed to a program. A deadline that has already passed
// still gives a small positive timeout instead of zero or a negative number.
constexpr double LEAST_REMAINING = 0.01;

const char* const TOO_LONG = "Die CLI-Anfrage ist zu lang.";
const char* const TIMED_OUT = "Die CLI hat das Zeitlimit überschritten.";
const char* const NUL_IN_ARGUMENT =
    "Die CLI-Anfrage enthält ein Nullzeichen und kann nicht als Programmargument übergeben werden.";
const char* const SCENE_PROMPT =
    "Beschreibe auf Deutsch kurz Motiv, Licht, Stimmung und sichtbare Menschen. Keine erfundenen Farbzahlen.";
// chat appends this to the prompt when JSON is required. The Codex arguments ignore that flag, so
// there this sentence is what asks for JSON.
const char* const JSON_ONLY = "Antworte ausschließlich mit dem angeforderten JSON-Objekt. Kein Markdown.";

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Whether the prompt travels inside a program argument (the generic adapter's template),
// where the operating system would end it at the first NUL character.
bool prompt_in_arguments(const cli_registry::CliProfile& profile) {
    return std::any_of(profile.arguments.begin(), profile.arguments.end(), [](const std::string& argument) {
        return cli_registry::_placeholders(argument).count("prompt") > 0;
    });
}

std::string lower(std::string text) {
    // The cast to unsigned char matters: UTF-8 bytes above 0x7F can be negative as plain char, and
    // std::tolower is undefined for such values.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Empty parts are kept: "a..b" split at "." gives "a", "" and "b", and an empty text gives one
// empty part. _field relies on this, since an empty part is then looked up as a member name or
// refused as an array index.
std::vector<std::string> split_any(const std::string& text, const std::string& separators) {
    std::vector<std::string> parts;
    std::string current;
    for (const char c : text) {
        if (separators.find(c) != std::string::npos) {
            parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    parts.push_back(current);
    return parts;
}

std::vector<std::string> lines_of(const std::string& text) {
    // Line boundaries as a script runtime's splitlines() knows them for ASCII.
    std::vector<std::string> lines;
    // Holds the line being read. A final line without a terminator is added after the loop, while
    // a trailing newline adds no empty line: "a\r\nb\n" gives "a" and "b".
    std::string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
            lines.push_back(current);
            current.clear();
            // Takes "\r\n" as one boundary; otherwise the "\n" would add an empty line after it.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) lines.push_back(current);
    return lines;
}

// Searches numbers at any depth, in arrays and in object values. JSON has no notation for NaN or
// infinity, so chat refuses such messages before writing them out.
bool has_non_finite(const Json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& item : value) if (has_non_finite(item)) return true;
    return false;
}

// Private content: reasoning objects, or reasoning marker member names, at any depth.
bool is_private(const Json& value) {
    // Goes further than _thinking, which looks at marker values: here a member name is enough.
    // {"scores":{"Thinking":"x"}} is private because names are lowered before the lookup and
    // nested values are searched too.
    if (_thinking(value)) return true;
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            if (_THOUGHT_FIELDS().count(lower(key))) return true;
            if (is_private(item)) return true;
        }
    } else if (value.is_array()) {
        for (const auto& item : value) if (is_private(item)) return true;
    }
    return false;
}

// The configuration's work_dir (expanded and created) or the system's temporary folder.
std::string parent_folder(const Json& cfg) {
    // An empty setting selects the system folder. A work_dir that already exists as a folder is
    // not an error for create_directories, so repeated runs can share it.
    const std::string work_dir = config::setting_if_text(cfg, "work_dir");
    if (work_dir.empty()) return system_temp_dir();
    const std::string folder = config::expand_user(work_dir);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw OSError("Ordner konnte nicht angelegt werden: " + folder + " (" + ec.message() + ")");
    return folder;
}

std::vector<std::string> environment_entries(const Environment& environment) {
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    return entries;
}

// Turns a shared deadline into the timeout for the next program. With a 60 second limit, an Ollama
// listing that takes 5 seconds leaves about 55 for the model run.
double remaining_seconds(Deadline deadline) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    return std::max(LEAST_REMAINING, left);
}

// The configuration for Claude Code with the selected profile's program settings.
Json claude_configuration(const Json& cfg, const cli_registry::CliProfile& profile) {
    // Works on a copy, so the caller's configuration keeps its own values. The profile's settings
    // overwrite entries of the same name.
    Json copy = cfg;
    copy["claude_path"] = profile.executable;
    copy["cli_model"] = profile.model;
    copy["cli_timeout"] = profile.timeout;
    copy["runtime_path"] = profile.runtime_path;
    copy["cli_supports_vision"] = profile.supports_vision;
    return copy;
}

// Any adapter name other than these two gets the generic client. Callers must therefore branch off
// "claude" beforehand, as create_cli_client and run_cli_chat both do.
std::unique_ptr<ProfileCLIClient> profile_client(const Json& cfg, const cli_registry::CliProfile& profile) {
    if (profile.adapter == "ollama") return std::make_unique<OllamaCLIClient>(cfg, profile);
    if (profile.adapter == "codex") return std::make_unique<CodexCLIClient>(cfg, profile);
    return std::make_unique<ProfileCLIClient>(cfg, profile);
}

// A letter or digit, then letters, digits, ".", "_", "/", "-"; optionally ":" and a tag of
// a letter or digit followed by letters, digits, ".", "_", "-".
bool valid_ollama_name(const std::string& model) {
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    // Splits at the first colon; without one, substr takes the whole text as the name. "llama3:8b"
    // gives "llama3" and "8b". A second colon lands in the tag and is refused there, and so is a
    // slash, so "host:5000/model" does not pass. Requiring a letter or digit first keeps the name
    // from looking like a program option.
    const auto colon = model.find(':');
    const std::string name = model.substr(0, colon);
    if (name.empty() || !alnum(name[0])) return false;
    for (const char c : name)
        if (!alnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return false;
    if (colon == std::string::npos) return true;
    const std::string tag = model.substr(colon + 1);
    if (tag.empty() || !alnum(tag[0])) return false;
    for (const char c : tag)
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// While the Resolve bridge script runs inside this process, whatever it or its child
// programs print goes to standard error: the engine's standard output carries only the
// command's own result.
class StdoutToStderr {
public:
    // Redirects descriptor 1 itself rather than a C++ stream, because child programs inherit
    // descriptors. If the duplicate cannot be made, saved_ stays negative and output is left where
    // it was.
    StdoutToStderr() {
        // Text already buffered belongs to the real standard output, so it has to leave before the
        // descriptor is switched.
        std::cout.flush();
        std::fflush(stdout);
        // Asks for a number of at least 3 so the copy does not occupy a standard descriptor, and
        // sets close-on-exec so that programs started meanwhile do not inherit the real standard
        // output.
        saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (saved_ >= 0) ::dup2(2, 1);
    }
    ~StdoutToStderr() {
        // Flushes while descriptor 1 still points to standard error. After the switch back,
        // leftover bridge output would mix with the command's result.
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, 1);
            ::close(saved_);
        }
    }
    // A copy would hold the same saved descriptor, and two destructors would restore and close it.
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    int saved_ = -1;
};

// Strict standard Base64 with padding; absent for anything else.
std::optional<std::string> decode_base64(const std::string& text) {
    // Full groups of four are required. An empty text passes and decodes to an empty string, which
    // differs from the absent value returned for invalid input; _snapshot treats the two
    // differently.
    if (text.size() % 4 != 0) return std::nullopt;
    const auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                // Padding may stand only in the third and fourth place of the last group.
                if (!last || k < 2) return std::nullopt;
                ++pad;
                // Padding counts as zero bits, so the group can be assembled as usual; the pad
                // count then decides how many bytes are written.
                v[k] = 0;
            } else {
                // Once padding has begun, no further data character may follow in the group.
                if (pad > 0) return std::nullopt;
                v[k] = value_of(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        // Packs four 6-bit values into 24 bits and splits them into bytes. "QUI=" has the values
        // 16, 20, 8 and 0, which give 0x414200; with one padding character the first two bytes are
        // kept, "AB".
        const unsigned triple = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                                (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        out.push_back(static_cast<char>((triple >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(triple & 0xFF));
    }
    return out;
}

}  // namespace

// Entries are lower case, so callers lower their text before the lookup. _thinking compares pieces
// cut at ".", "_" and "-", so the entries with an underscore can match only where whole names are
// compared: in is_private and in the result_path check.
const std::set<std::string>& _THOUGHT_FIELDS() {
    static const std::set<std::string> fields{"reasoning", "thinking", "thought", "thoughts",
                                              "analysis",  "reasoning_content", "redacted_thinking"};
    return fields;
}

// ---------------------------------------------------------------------------------------
// Running one program

std::string _process(const std::vector<std::string>& argv, const std::string& input, const std::string& folder,
                     const Environment& environment, double timeout) {
    // Both checks come before the program starts. This one measures the standard input text only;
    // a prompt placed in an argument is measured in _run.
    if (input.size() > MAX_PROMPT) throw RuntimeError(TOO_LONG);
    // Covers every argument, including the model name and the executable path, because the
    // operating system passes arguments as strings that end at the first NUL.
    if (std::any_of(argv.begin(), argv.end(), has_nul)) throw RuntimeError(NUL_IN_ARGUMENT);
    process::Command command;
    command.argv = argv;
    command.stdin_data = input;
    command.working_dir = folder;
    command.environment = environment_entries(environment);
    process::StreamOptions options;
    options.combined_limit = MAX_OUTPUT;
    const auto result = process::run_stream(command, timeout, options);
    switch (result.end) {
        case process::StreamEnd::timed_out: throw RuntimeError(TIMED_OUT);
        case process::StreamEnd::output_limit:
            throw RuntimeError("Die CLI-Ausgabe überschreitet das Limit von 2 MiB.");
        case process::StreamEnd::finished: break;
    }
    // A program ended by a signal has no exit code, so the negated signal number stands in: signal
    // 9 is reported as -9. Either way a non-zero value means the output is discarded.
    const int status = result.exited ? result.exit_code : -result.signal;
    if (status != 0)
        throw RuntimeError(format("CLI-Aufruf fehlgeschlagen (Exit-Code %d). Anmeldung, Modell und Profil prüfen.",
                                  status));
    if (!text::is_valid_utf8(result.out)) throw RuntimeError("Die CLI hat keine gültige UTF-8-Antwort geliefert.");
    return result.out;
}

// Builds the environment for the program from this process's own. The order matters: inherited
// entries are copied first, so that the runtime variable, the removal of the engine's secrets and
// the extended PATH take effect on top of them.
Environment _environment(const cli_registry::CliProfile& profile) {
    Environment environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        // Splits at the first "=" only, since values may contain more: "A=b=c" is the name "A"
        // with the value "b=c". For a name that occurs twice, emplace keeps the first entry.
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        environment.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    environment[claude_cli::UTF8_RUNTIME_VARIABLE] = "1";
    // The engine's own secret variables are dropped here so that the started program does not
    // inherit them.
    for (const auto& name : process::ENGINE_SECRET_VARIABLES) environment.erase(name);
    if (!profile.runtime_path.empty()) {
        const auto it = environment.find("PATH");
        const std::string inherited = it == environment.end() ? std::string() : it->second;
        // The profile's folder goes in front, so programs found there win over those of the same
        // name in the inherited PATH.
        environment["PATH"] = profile.runtime_path + ":" + inherited;
    }
    return environment;
}

// ---------------------------------------------------------------------------------------
// Reading program output

std::optional<Json> _field(const Json& value, const std::string& path) {
    // Walks the path with a pointer and copies only the final value. For "content.0.text" it takes
    // the member "content", then array element 0, then the member "text". A missing member, an
    // index past the end or a step into a plain value gives an absent result.
    const Json* current = &value;
    for (const auto& part : split_any(path, ".")) {
        if (current->is_object()) {
            const auto it = current->find(part);
            if (it == current->end()) return std::nullopt;
            current = &*it;
        } else if (current->is_array()) {
            // Only digits count as an index, so "-1" or "first" finds nothing in an array. In an
            // object the same part would be an ordinary member name.
            if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            // Removes leading zeros: "007" becomes "7". For "000" nothing is left, min keeps the
            // offset within the string, and the empty rest is read as index 0.
            const std::string digits = part.substr(std::min(part.find_first_not_of('0'), part.size()));
            // Eighteen digits always fit in 64 bits, so std::stoull cannot throw for an overlong
            // index.
            if (digits.size() > 18) return std::nullopt;
            const std::size_t index = digits.empty() ? 0 : std::stoull(digits);
            if (index >= current->size()) return std::nullopt;
            current = &(*current)[index];
        } else {
            return std::nullopt;
        }
    }
    return *current;
}

// Returns the model a program reported about itself, or an empty string when the entry is missing,
// not a string, blank or longer than 300 characters. Callers take empty as unknown.
std::string _actual_model(const Json& value) {
    if (!value.is_object()) return {};
    const auto it = value.find("model");
    if (it == value.end() || !it->is_string()) return {};
    const auto& model = it->get_ref<const std::string&>();
    if (text::is_blank(model) || text::code_point_count(model) > 300) return {};
    return model;
}

bool _thinking(const Json& value) {
    if (!value.is_object()) return false;
    for (const char* key : {"type", "role", "channel"}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string()) continue;
        // Compares whole pieces, so "assistant_thinking" matches through "thinking" while
        // "thoughtful" does not.
        for (const auto& piece : split_any(lower(it->get<std::string>()), "._-"))
            if (_THOUGHT_FIELDS().count(piece)) return true;
    }
    // Event streams wrap their content, so the marker may sit one or more levels down; these three
    // members are followed recursively.
    for (const char* key : {"item", "part", "delta"}) {
        const auto it = value.find(key);
        if (it != value.end() && _thinking(*it)) return true;
    }
    return false;
}

// Strings pass unchanged, a list of typed blocks becomes its text blocks joined by newlines, and
// other objects or arrays become JSON text. Numbers, booleans, null and reasoning values give an
// absent result.
std::optional<std::string> _visible(const Json& value) {
    if (_thinking(value)) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    // An empty array also satisfies this test and yields an empty string, which _parse then passes
    // over as blank.
    if (value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& block) {
            return block.is_object() && block.contains("type");
        })) {
        std::string joined;
        bool first = true;
        for (const auto& block : value) {
            // In a block list, reasoning can be left out one block at a time. The structured case
            // below has no such separation and refuses the whole value instead.
            if (_thinking(block)) continue;
            const auto& type = block["type"];
            if (!type.is_string() || (type != "text" && type != "output_text")) continue;
            const auto text = block.find("text");
            if (text == block.end() || !text->is_string()) continue;
            if (!first) joined.push_back('\n');
            joined += text->get<std::string>();
            first = false;
        }
        return joined;
    }
    if (value.is_structured()) {
        // This exception leaves _parse as well, so an answer found in an earlier value is not
        // returned either.
        if (is_private(value))
            throw RuntimeError("Die gewählte CLI-Ausgabe enthält interne Denkblöcke statt einer sichtbaren Antwort.");
        return dump_json(value);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Generic adapter

ProfileCLIClient::ProfileCLIClient(const Json& cfg, cli_registry::CliProfile profile)
    : cfg_(cfg), profile_(std::move(profile)) {}

// Without a configured model this is a label for display, such as the profile name followed by
// "(CLI-Standard)". It must not be passed to a program as a model name; the argument builders use
// profile_.model or the checked Ollama name.
std::string ProfileCLIClient::text_model() const {
    return profile_.model.empty() ? profile_.name + " (CLI-Standard)" : profile_.model;
}

std::string ProfileCLIClient::vision_model() const { return profile_.supports_vision ? text_model() : std::string(); }

// The unnamed parameters have no effect here: model and time limit come from the profile. The
// whole message list travels as one JSON text.
std::string ProfileCLIClient::chat(const Json& messages, const std::string&, double, int, bool force_json) {
    if (has_non_finite(messages)) throw ValueError("Out of range float values are not JSON compliant");
    std::string prompt = dump_json(messages);
    if (force_json) prompt += std::string("\n") + JSON_ONLY;
    return _run(prompt, std::nullopt, force_json);
}

std::string ProfileCLIClient::describe_scene(const std::string& image_path, int) {
    return _run(SCENE_PROMPT, image_path, false);
}

std::string ProfileCLIClient::_run(const std::string& prompt, const std::optional<std::string>& image_path,
                                   bool force_json) {
    // Cleared before any refusal, so a failed run cannot leave the model or session of an earlier
    // one behind.
    last_model_.clear();
    session_id_.reset();
    if (profile_.requires_configuration)
        throw RuntimeError("Dieses CLI-Programm braucht ein ausdrücklich konfiguriertes Argumentprofil.");
    if (!profile_.available)
        throw RuntimeError("CLI-Programm nicht gefunden. Vollständigen Programmpfad im Profil wählen.");
    if (image_path && !profile_.supports_vision)
        throw RuntimeError("Dieses CLI-Profil hat keinen konfigurierten Bildtransport (Vision).");
    // Needed in addition to the check in _process, which sees only standard input and would miss a
    // prompt inserted into an argument.
    if (prompt.size() > MAX_PROMPT) throw RuntimeError(TOO_LONG);
    // Tested before the folder is made and any program is started. A prompt sent through standard
    // input may contain NUL characters.
    if (has_nul(prompt) && prompt_in_arguments(profile_)) throw RuntimeError(NUL_IN_ARGUMENT);

    TempDir folder("lumivane-cli-", parent_folder(cfg_));
    Fields fields{prompt, profile_.model, ""};
    if (image_path) {
        // The lowered extension is also used for the copy: "Shot.JPG" becomes "frame.jpg" in the
        // working folder, so the program sees neither the original name nor its location.
        const std::string extension = lower(fs::path(*image_path).extension().string());
        static const std::set<std::string> allowed{".png", ".jpg", ".jpeg", ".webp", ".gif"};
        if (!allowed.count(extension)) throw RuntimeError("Nicht unterstütztes Bildformat für die CLI.");
        const fs::path copy = fs::path(folder.path()) / ("frame" + extension);
        std::error_code ec;
        fs::copy_file(*image_path, copy, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory)
                throw FileNotFoundError("Datei nicht gefunden: " + *image_path);
            throw OSError("Bild konnte nicht kopiert werden: " + *image_path + " (" + ec.message() + ")");
        }
        fields.image = copy.string();
    }

    // The clock starts after the image has been copied. From here on, preparation and the main run
    // share the profile's timeout.
    const Deadline deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(profile_.timeout));
    const Environment environment = _environment(profile_);
    // Must run before _arguments: the Ollama client determines here the model name that its
    // argument list uses.
    _before_run(folder.path(), environment, deadline);
    const auto argv = _arguments(fields, force_json);
    const std::string output =
        _process(argv, _input(fields), folder.path(), environment, remaining_seconds(deadline));
    return _parse(output);
}

// The generic adapter needs no preparation; a client that has to query its program first overrides
// this step.
void ProfileCLIClient::_before_run(const std::string&, const Environment&, Deadline) {}

std::vector<std::string> ProfileCLIClient::_arguments(const Fields& fields, bool) {
    // Each template becomes exactly one argument after the executable, even if the inserted text
    // contains spaces or quotes.
    std::vector<std::string> argv{profile_.executable};
    for (const auto& templ : profile_.arguments) {
        std::string arg;
        for (std::size_t i = 0; i < templ.size();) {
            const char c = templ[i];
            // Doubled braces stand for one literal brace and are tested before placeholders. With
            // the model "x", "{{{model}}}" becomes "{x}".
            if ((c == '{' || c == '}') && i + 1 < templ.size() && templ[i + 1] == c) {
                arg.push_back(c);
                i += 2;
                continue;
            }
            if (c == '{') {
                const auto close = templ.find('}', i + 1);
                if (close != std::string::npos) {
                    const std::string name = templ.substr(i + 1, close - i - 1);
                    const std::string* replacement = name == "prompt"  ? &fields.prompt
                                                     : name == "model" ? &fields.model
                                                     : name == "image" ? &fields.image
                                                                       : nullptr;
                    if (replacement) {
                        // The inserted text is not scanned again, so a prompt that itself contains
                        // "{model}" stays as the user wrote it.
                        arg += *replacement;
                        i = close + 1;
                        continue;
                    }
                }
                // Validated profiles never get here; anything else is kept as written.
            }
            arg.push_back(c);
            ++i;
        }
        argv.push_back(std::move(arg));
    }
    return argv;
}

std::string ProfileCLIClient::_input(const Fields& fields) {
    // In any other mode the program gets an empty standard input, and the prompt reaches it
    // through the argument templates.
    return profile_.input_mode == "stdin" ? fields.prompt : std::string();
}

std::string ProfileCLIClient::_parse(const std::string& output) {
    const std::string& mode = profile_.output_mode;
    // Plain text is returned whole apart from surrounding whitespace. It carries no model entry,
    // so last_model_ stays empty, and no filter for reasoning applies.
    if (mode == "text") {
        const std::string answer = text::strip(output);
        if (answer.empty()) throw RuntimeError("Die CLI-Antwort ist leer.");
        return answer;
    }
    // Read as the answer reader reads model answers: NaN, infinities and integers beyond
    // the double range reach the look contract, which names them.
    std::vector<Json> values;
    try {
        // In "json" mode the entire output must be one value. Otherwise each non-blank line is
        // read as its own value, and a single unreadable line rejects the whole output.
        if (mode == "json") {
            values.push_back(deepseek::detail::read_json(output));
        } else {
            for (const auto& line : lines_of(output))
                if (!text::is_blank(line)) values.push_back(deepseek::detail::read_json(line));
        }
    } catch (const ValueError&) {
        throw RuntimeError("Die CLI hat kein gültiges JSON geliefert.");
    }

    // Holds the latest readable answer together with its model. Later values replace earlier ones,
    // since streaming programs print intermediate states before the final result.
    std::optional<std::pair<std::string, std::string>> chosen;
    for (const auto& value : values) {
        if (value.is_object()) {
            // An error entry in any object ends the parse, even when an earlier line already held
            // an answer.
            const auto is_error = value.find("is_error");
            const auto error = value.find("error");
            if ((is_error != value.end() && truthy(*is_error)) || (error != value.end() && truthy(*error)))
                throw RuntimeError("Die CLI meldet einen Fehler; Anmeldung, Modell und Profil prüfen.");
        }
        if (_thinking(value)) continue;
        std::optional<Json> result;
        if (!profile_.result_path.empty()) {
            for (const auto& part : split_any(profile_.result_path, "."))
                if (_THOUGHT_FIELDS().count(lower(part)))
                    throw RuntimeError("result_path darf keine internen Denkblöcke als sichtbare Antwort auswählen.");
            result = _field(value, profile_.result_path);
            // With a result_path, lines without that path are skipped; the usual member names
            // below are not tried as a substitute.
            if (!result) continue;
        } else if (value.is_string()) {
            result = value;
        } else if (value.is_object()) {
            // The order is a ranking, and the first member present decides.
            // {"result":"A","text":"B"} gives "A", and a null "result" is not replaced by "text".
            for (const char* key : {"result", "text", "content", "response"}) {
                const auto it = value.find(key);
                if (it != value.end()) {
                    result = *it;
                    break;
                }
            }
            // A bare object such as {"score":7} counts as the answer only when it is the entire
            // output. In line mode it may be a mere status event and is passed over.
            if (!result && mode == "json") result = value;
        }
        if (!result) continue;
        const auto visible = _visible(*result);
        // For std::optional, emplace replaces a value already held, which is what makes the last
        // answer win. The model is read from the enclosing value, not from the selected field.
        if (visible && !text::is_blank(*visible)) chosen.emplace(text::strip(*visible), _actual_model(value));
    }
    if (!chosen)
        throw RuntimeError("Die CLI-Antwort enthält kein lesbares Ergebnis. result_path im Profil prüfen.");
    last_model_ = chosen->second;
    return chosen->first;
}

// ---------------------------------------------------------------------------------------
// Ollama

void OllamaCLIClient::_before_run(const std::string& folder, const Environment& environment, Deadline deadline) {
    // Cleared first and set only after all checks, so a refused model leaves no name for a later
    // argument list.
    local_model_.clear();
    const std::string& model = profile_.model;
    if (model.empty())
        throw RuntimeError(
            "Ollama braucht ein ausdrücklich gewähltes lokales Modell. Es wird kein Modell automatisch geladen.");
    if (!valid_ollama_name(model)) throw RuntimeError("Ungültige lokale Ollama-Modellkennung.");

    const std::string listing =
        _process({profile_.executable, "list"}, "", folder, environment, remaining_seconds(deadline));
    std::set<std::string> installed;
    for (const auto& line : lines_of(listing)) {
        // The listing is a table whose first column is the model name; the header line is
        // recognised by "NAME", and empty lines yield no word.
        std::istringstream words(line);
        std::string first;
        if (words >> first && first != "NAME") installed.insert(first);
    }
    // Looks for a tag only behind the last slash. "user/model" becomes "user/model:latest", while
    // "llama3:8b" stays as it is.
    const std::string tail = model.substr(model.rfind('/') == std::string::npos ? 0 : model.rfind('/') + 1);
    const std::string requested = tail.find(':') != std::string::npos ? model : model + ":latest";
    // The match must be exact because "ollama run" would otherwise fetch a missing model.
    if (!installed.count(requested))
        throw RuntimeError(
            "Das gewählte Ollama-Modell ist nicht exakt lokal installiert. Es wird nichts heruntergeladen.");
    local_model_ = requested;
}

std::vector<std::string> OllamaCLIClient::_arguments(const Fields&, bool force_json) {
    // Uses the name confirmed in _before_run, including its tag, instead of the profile's
    // spelling. The profile's argument templates play no part here.
    std::vector<std::string> argv{profile_.executable, "run", local_model_, "--hidethinking"};
    if (force_json) {
        argv.emplace_back("--format");
        argv.emplace_back("json");
    }
    return argv;
}

std::string OllamaCLIClient::_input(const Fields& fields) {
    if (fields.image.empty()) return fields.prompt;
    // Names the image in the first line of the prompt, for example "./frame.png". The relative
    // path works because _run places the copy in the folder the program is started in.
    return "./" + fs::path(fields.image).filename().string() + "\n" + fields.prompt;
}

// ---------------------------------------------------------------------------------------
// Codex

std::vector<std::string> CodexCLIClient::_arguments(const Fields& fields, bool) {
    // The events _parse reads exist only with "--json". The repository check is skipped because
    // the program runs in a fresh temporary folder, which is not a Git repository.
    std::vector<std::string> argv{profile_.executable, "exec",      "--ignore-user-config", "--ephemeral",
                                  "--sandbox",         "read-only", "--json",               "--skip-git-repo-check"};
    if (!profile_.model.empty()) {
        argv.emplace_back("--model");
        argv.push_back(profile_.model);
    }
    if (!fields.image.empty()) {
        argv.emplace_back("--image");
        argv.push_back(fields.image);
    }
    // A lone "-" tells Codex to read the prompt from standard input, so it takes the place of the
    // prompt argument.
    argv.emplace_back("-");
    return argv;
}

std::string CodexCLIClient::_parse(const std::string& output) {
    std::vector<Json> events;
    try {
        for (const auto& line : lines_of(output))
            if (!text::is_blank(line)) events.push_back(deepseek::detail::read_json(line));
    } catch (const ValueError&) {
        throw RuntimeError("Codex hat kein gültiges JSON-Ereignisprotokoll geliefert.");
    }
    std::set<std::string> models;
    std::string answer;
    for (const auto& event : events) {
        // Stricter than the generic reader: in this event log a line that is not an object makes
        // the whole output invalid.
        if (!event.is_object()) throw RuntimeError("Ungültiges Codex-Ereignis.");
        const auto type_it = event.find("type");
        const std::string type = type_it != event.end() && type_it->is_string() ? type_it->get<std::string>() : "";
        const auto error = event.find("error");
        if (type == "error" || type == "turn.failed" || (error != event.end() && truthy(*error)))
            throw RuntimeError("Codex hat die Anfrage abgebrochen. Anmeldung und Modell prüfen.");
        if (const auto model = _actual_model(event); !model.empty()) models.insert(model);
        if (type == "thread.started") {
            const auto thread = event.find("thread_id");
            if (thread != event.end() && thread->is_string()) session_id_ = thread->get<std::string>();
        }
        if (type == "item.completed") {
            const auto item = event.find("item");
            // Only finished agent messages count, so reasoning and tool items are passed over. An
            // item without a type compares as null and does not match.
            if (item != event.end() && item->is_object() && item->value("type", Json()) == "agent_message") {
                const auto text = item->find("text");
                // A later message replaces an earlier one, but a blank message does not erase an
                // answer already found.
                if (text != item->end() && text->is_string() && !text::is_blank(text->get<std::string>()))
                    answer = text::strip(text->get<std::string>());
                if (const auto model = _actual_model(*item); !model.empty()) models.insert(model);
            }
        }
    }
    if (answer.empty()) throw RuntimeError("Codex hat keine sichtbare finale Antwort geliefert.");
    // A model is reported only when all events that name one agree. Two different names leave it
    // empty, as does none.
    last_model_ = models.size() == 1 ? *models.begin() : std::string();
    return answer;
}

// ---------------------------------------------------------------------------------------
// Selection, snapshot and agent chat

deepseek::ClientPtr create_cli_client(const Json& cfg) {
    const auto profile = cli_registry::normalize_cli_profile(cfg);
    if (profile.adapter == "claude")
        return std::make_unique<claude_cli::ClaudeCodeClient>(claude_configuration(cfg, profile));
    return profile_client(cfg, profile);
}

std::pair<std::string, std::optional<std::string>> _snapshot(const Json& cfg, bool include_image) {
    Json settings = Json::object();
    // Only these three settings reach the Resolve service; the rest of the configuration,
    // including the program profile, is not passed on.
    for (const char* key : {"last_reference", "node_index", "work_dir"})
        if (cfg.is_object() && cfg.contains(key)) settings[key] = cfg[key];
    Json content;
    {
        // Declared before the service so that it is destroyed after it: output printed while the
        // service shuts down is still redirected. The block ends the redirection on exceptions
        // too.
        StdoutToStderr quiet;
        mcp::LumivaneMCP service(mcp::ServiceOptions{settings, std::nullopt, {}});
        content = service.call(include_image ? "resolve_frame" : "resolve_current_clip", Json::object());
    }

    std::vector<std::string> texts;
    std::optional<std::string> png;
    if (content.is_array()) {
        for (const auto& block : content) {
            if (!block.is_object()) continue;
            const Json type = block.value("type", Json());
            if (type == "text" && block.contains("text") && block["text"].is_string()) {
                texts.push_back(block["text"].get<std::string>());
            } else if (include_image && !png && type == "image" && block.value("mimeType", Json()) == "image/png") {
                const Json data = block.value("data", Json());
                const auto bytes = data.is_string() ? decode_base64(data.get<std::string>()) : std::nullopt;
                if (!bytes) throw RuntimeError("Der Resolve-Kontext enthält kein gültiges Vorschaubild.");
                // The first non-empty PNG is used. An empty one is passed over, so a later block
                // can still supply the image, whereas invalid Base64 ends the snapshot.
                if (!bytes->empty()) png = *bytes;
            }
        }
    }
    // When an image was requested, text alone is not enough. A returned snapshot therefore has an
    // image exactly when include_image was set.
    if (texts.empty() || (include_image && !png))
        throw RuntimeError("Der aktuelle Resolve-Kontext konnte nicht sicher gelesen werden.");
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
    return {joined, png};
}

Json run_cli_chat(const Json& cfg, const std::string& prompt) {
    // The limit counts characters, not bytes, so an umlaut counts once. UTF-8 validity is tested
    // first because the count depends on it.
    if (!text::is_valid_utf8(prompt) || text::is_blank(prompt) || text::code_point_count(prompt) > MAX_AGENT_INSTRUCTION)
        throw RuntimeError("Eine CLI-Anweisung mit 1 bis 16000 Zeichen eingeben.");
    const auto profile = cli_registry::normalize_cli_profile(cfg);
    if (profile.adapter == "claude") {
        Json result = claude_cli::run_agent_chat(claude_configuration(cfg, profile), prompt);
        result["context_mode"] = "mcp_read_only";
        return result;
    }
    auto client = profile_client(cfg, profile);
    // Checked before the snapshot, so an incomplete profile is refused without touching Resolve.
    if (!client->enabled()) throw RuntimeError("CLI-Profil ist nicht vollständig konfiguriert oder das Programm fehlt.");
    // Refused before Resolve is read: the program would see only the text before the NUL.
    if (has_nul(prompt) && prompt_in_arguments(profile)) throw RuntimeError(NUL_IN_ARGUMENT);

    const bool vision = profile.supports_vision;
    const auto [context, png] = _snapshot(cfg, vision);
    std::string instruction =
        "Du berätst im Lumivane Color-Studio. Dies ist ein einmalig gelesener Resolve-Kontext (snapshot), kein "
        "laufender MCP-Werkzeugzugang. Verändere keine Dateien oder Grades.\n";
    // The program is told whether it has a picture, so that it does not judge colours it cannot
    // see.
    instruction += png ? "Der aktuelle Frame ist angehängt." : "Bild wurde nicht übergeben; beurteile nur den Textkontext.";
    instruction += "\nResolve-Kontext:\n" + context + "\nAnweisung des Nutzers:\n" + prompt;

    TempDir folder("lumivane-cli-chat-", parent_folder(cfg));
    std::optional<std::string> image_path;
    if (png) {
        const fs::path frame = fs::path(folder.path()) / "resolve-frame.png";
        std::ofstream out(frame, std::ios::binary);
        out.write(png->data(), static_cast<std::streamsize>(png->size()));
        out.close();
        // The stream is checked after close, since buffered data may fail to reach the disk only
        // then.
        if (!out) throw OSError("Datei konnte nicht geschrieben werden: " + frame.string());
        image_path = frame.string();
    }
    // _run copies the frame into its own folder, so this folder is needed only until the call
    // returns.
    const std::string text = client->_run(instruction, image_path, false);
    folder.remove();

    Json record = Json::object();
    record["text"] = text;
    record["provider"] = client->provider();
    record["session_id"] = client->session_id() ? Json(*client->session_id()) : Json();
    // "model" is what the program reported and is null when it named none; "model_requested" comes
    // from the profile and may be just the display label. The two can differ.
    record["model"] = client->last_model().empty() ? Json() : Json(client->last_model());
    record["model_requested"] = client->text_model();
    record["context_mode"] = "snapshot";
    record["vision_used"] = png.has_value();
    return record;
}

std::string read_promptfile(const std::string& promptfile) {
    const std::string path = config::expand_user(promptfile);
    std::error_code ec;
    // The size is checked before the file is opened, so an oversized file is not loaded into
    // memory. This limit is in bytes.
    const auto size = fs::file_size(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) throw FileNotFoundError("Datei nicht gefunden: " + path);
        throw OSError("Datei konnte nicht gelesen werden: " + path + " (" + ec.message() + ")");
    }
    if (size > MAX_PROMPTFILE) throw RuntimeError("Anweisung ist zu lang.");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError("Datei konnte nicht gelesen werden: " + path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text::is_valid_utf8(text)) throw ValueError("Die Anweisungsdatei ist kein gültiges UTF-8: " + path);
    return text;
}

}  // namespace lumivane::cli_adapters
