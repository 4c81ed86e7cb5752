// The AI command-line profiles: the built-in table as discovered on a controlled PATH,
// the validation rules of a configured profile, the Codex launcher lookup over a fake npm
// layout, and the `connections` command through the built engine.
#include "lumivane/cli_registry.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lumivane/config.hpp"
#include "run_program.hpp"
#include "support/errors.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::cli_registry;
using namespace lumivane::testing;
namespace fs = std::filesystem;

namespace {

// A scratch folder that is also the only entry of PATH (its "bin") and HOME for the test.
class RegistryTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture. The old PATH and HOME are stored before the two setenv
    // calls replace them, because TearDown has no other way to get them back.
    void SetUp() override {
        char tmpl[] = "/tmp/lumivane-registry-XXXXXX";
        // mkdtemp writes the generated name over the X characters, so the template must be a
        // writable array and not a pointer to a string literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // The path is resolved because /tmp can itself be a link, as on macOS. Several tests
        // compare against paths the registry has resolved, and those would differ from an
        // unresolved prefix.
        dir_ = fs::canonical(tmpl).string();
        fs::create_directories(bin());
        save_env("PATH", old_path_);
        save_env("HOME", old_home_);
        ::setenv("PATH", bin().c_str(), 1);
        ::setenv("HOME", dir_.c_str(), 1);
    }
    // The environment is put back first, so PATH no longer names the scratch folder when that is
    // deleted. remove_all deletes the links the tests create without following them.
    void TearDown() override {
        restore_env("PATH", old_path_);
        restore_env("HOME", old_home_);
        fs::remove_all(dir_);
    }

    std::string bin() const { return dir_ + "/bin"; }
    std::string path(const std::string& relative) const { return dir_ + "/" + relative; }

    // Creates missing parent folders, replaces an existing file's content and returns the absolute
    // path, so callers can use the result directly as an expected value. Relative names always
    // count from the scratch folder, not from the working directory.
    std::string write(const std::string& relative, const std::string& text, mode_t mode = 0644) const {
        const std::string p = path(relative);
        fs::create_directories(fs::path(p).parent_path());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before chmod runs. The explicit chmod makes the mode independent of the umask
        // and also resets it when a file is written again.
        std::ofstream(p, std::ios::binary) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
    // Mode 0755 is what makes this stub count as available; the same text written with 0644 would
    // be reported as not found.
    std::string program(const std::string& relative) const { return write(relative, "#!/bin/sh\nexit 0\n", 0755); }

    // The value goes in unchecked, so tests can also pass an array here to provoke the shape
    // error.
    static Json profiles_cfg(const Json& profiles) {
        Json cfg = config::defaults();
        cfg["cli_profiles"] = profiles;
        return cfg;
    }
    // Selects the profile through the argument and leaves cli_provider at its default, so the
    // result depends on the given settings alone. Errors from the registry pass through to the
    // caller.
    static CliProfile one(const std::string& id, const Json& settings) {
        Json profiles = Json::object();
        profiles[id] = settings;
        return normalize_cli_profile(profiles_cfg(profiles), Json(id));
    }

    std::string dir_;

private:
    // Copies the value, since the pointer from getenv may become invalid once setenv changes the
    // same variable. An unset variable leaves the slot empty.
    static void save_env(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) slot = v;
    }
    // An empty slot means the variable did not exist, so it is removed again instead of being set
    // to an empty string, which programs can tell apart.
    static void restore_env(const char* name, const std::optional<std::string>& slot) {
        if (slot) ::setenv(name, slot->c_str(), 1);
        else ::unsetenv(name);
    }
    std::optional<std::string> old_path_, old_home_;
};

// Builds the message for a single bad text value. It names the field, unlike the fixed messages
// below, which describe a whole rule.
std::string field_error(const std::string& name) { return "Ungültiges CLI-Profilfeld: " + name; }

// The expected texts are spelled out here rather than taken from the registry, so any change of
// wording there, even of one character, makes these tests fail.
const char* const PLACEHOLDER = "CLI-Argumente erlauben nur {prompt}, {model} und {image} ohne Formatoperatoren.";
const char* const ARGUMENT_LIST = "CLI-Argumente müssen eine JSON-Liste aus maximal 128 Strings sein.";
const char* const IO_MODES = "CLI-Profil braucht stdin/argument und text/json/jsonl als Ein-/Ausgabe.";
const char* const NEEDS_PROMPT = "CLI-Argumenteingabe braucht den Platzhalter {prompt}.";
const char* const VISION_BOOL = "supports_vision muss true oder false sein.";
const char* const VISION_IMAGE = "Vision braucht einen ausdrücklich konfigurierten {image}-Transport.";
const char* const RESULT_PATH = "result_path muss ein durch Punkte getrennter JSON-Feldpfad sein.";
// Both ends belong to the range: TimeoutBounds accepts 0.05 and 600 and refuses 0.04 and 600.0001.
const char* const TIMEOUT = "CLI-Zeitlimit muss zwischen 0,05 und 600 Sekunden liegen.";
// The shape message covers values that cannot name one absolute folder: relative paths, several
// paths joined by a colon, control characters. The missing message below comes for a well-formed
// path that is absent or is a file.
const char* const RUNTIME_SHAPE = "runtime_path muss ein einzelner absoluter Programmordner sein.";
const char* const RUNTIME_MISSING = "runtime_path muss ein vorhandener Programmordner sein.";
const char* const BAD_ID = "Ungültige CLI-Profil-ID.";

// A profile settings case: either it is accepted or it fails with `message`.
struct ProfileCase {
    const char* name;
    // Serves both as the key under cli_profiles and as the id that is selected, so the settings of
    // a case are the ones being checked.
    const char* id;
    const char* settings;  // JSON object text
    // A borrowed pointer, like the other fields; the text behind it has to outlive the check_cases
    // call.
    const char* message;   // nullptr: accepted
};

// Builds a fresh default configuration for every case, so no case can influence the next. The
// checks are EXPECT macros, so one failing case does not hide the later ones, and the trace adds
// the case name to a failure.
void check_cases(const std::vector<ProfileCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json profiles = Json::object();
        profiles[c.id] = Json::parse(c.settings);
        Json cfg = config::defaults();
        cfg["cli_profiles"] = profiles;
        if (c.message) {
            EXPECT_THROW_MESSAGE(normalize_cli_profile(cfg, Json(c.id)), ValueError, c.message);
        } else {
            EXPECT_NO_THROW(normalize_cli_profile(cfg, Json(c.id)));
        }
    }
}

}  // namespace

// Sets up four programs that must be found and three decoys that must not, then compares every
// entry of the catalog with the expected table, field by field.
TEST_F(RegistryTest, DiscoveryWithoutConfigurationListsTheTableAndFindsOnlyWhatIsOnPath) {
    program("bin/claude");
    program("bin/agent");     // cursor's second program name
    program("bin/kilocode");  // kilo code's second program name
    program("bin/cn");
    write("bin/gemini", "#!/bin/sh\n", 0644);  // not executable
    fs::create_directories(bin() + "/aider");  // a folder, not a program
    program("elsewhere/ollama");               // not on PATH

    // Position matters: the loop below compares catalog entry i with row i, so a new tool has to
    // be inserted here at the same place as in the registry, and the counts 28 and 25 have to
    // follow.
    const std::vector<std::pair<std::string, std::string>> table{
        {"claude", "Claude Code"}, {"codex", "Codex CLI"}, {"ollama", "Ollama"}, {"opencode", "OpenCode"},
        {"gemini", "Gemini CLI"}, {"aider", "Aider"}, {"qwen", "Qwen Code"}, {"goose", "Goose"},
        {"copilot", "GitHub Copilot CLI"}, {"cursor", "Cursor Agent"}, {"amp", "Amp"}, {"kimi", "Kimi Code"},
        {"kilocode", "Kilo Code CLI"}, {"continue", "Continue CLI"}, {"llm", "LLM"}, {"aichat", "AIChat"},
        {"mods", "Mods"}, {"shell_gpt", "ShellGPT"}, {"tgpt", "tgpt"}, {"vibe", "Mistral Vibe"},
        {"droid", "Factory Droid"}, {"pi", "Pi Coding Agent"}, {"crush", "Crush"}, {"cline", "Cline CLI"},
        {"openhands", "OpenHands"}, {"llama_cpp", "llama.cpp"}, {"plandex", "Plandex"}, {"sweagent", "SWE-agent"},
    };
    // Keyed by profile id, not by program name: cursor is found through "agent" and continue
    // through "cn". Ids absent from this map are expected to be unavailable with an empty
    // executable.
    const std::map<std::string, std::string> found{
        {"claude", bin() + "/claude"}, {"cursor", bin() + "/agent"},
        {"kilocode", bin() + "/kilocode"}, {"continue", bin() + "/cn"},
    };

    // An empty object and the full defaults must give the same catalog, so discovery may not
    // depend on cli_profiles being present.
    for (const Json& cfg : {Json::object(), config::defaults()}) {
        const std::vector<Json> catalog = discover_cli_profiles(cfg);
        ASSERT_EQ(catalog.size(), 28u);
        int requiring = 0;
        for (std::size_t i = 0; i < catalog.size(); ++i) {
            const Json& e = catalog[i];
            const std::string id = table[i].first;
            SCOPED_TRACE(id);
            EXPECT_EQ(e["id"], id);
            EXPECT_EQ(e["name"], table[i].second);
            // These three ids have their own adapter and therefore work without configured
            // arguments. The other 25 run as "generic" and stay marked as needing configuration.
            const bool builtin = id == "claude" || id == "codex" || id == "ollama";
            EXPECT_EQ(e["adapter"], builtin ? id : "generic");
            EXPECT_EQ(e["supports_vision"], builtin);
            EXPECT_EQ(e["context_mode"], id == "claude" ? "mcp_read_only" : "snapshot");
            EXPECT_EQ(e["requires_configuration"], !builtin);
            // Adds the flag as 0 or 1, so the total after the loop is the number of entries that
            // need configuration: 28 - 3 = 25.
            requiring += e["requires_configuration"].get<bool>();
            const auto hit = found.find(id);
            EXPECT_EQ(e["available"], hit != found.end());
            EXPECT_EQ(e["executable"], hit != found.end() ? hit->second : "");
            std::vector<std::string> keys;
            // The keys are collected in iteration order and compared as a list, so this fixes
            // their order as well as their names. The textual dump comparisons in this file depend
            // on that order.
            for (const auto& [k, v] : e.items()) keys.push_back(k);
            EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "executable", "available", "adapter",
                                                      "supports_vision", "context_mode", "requires_configuration"}));
        }
        EXPECT_EQ(requiring, 25);
    }

    // The first program name wins when both are installed.
    program("bin/cursor-agent");
    // Index 9 is cursor in the table. "agent" is still installed from above, so the changed result
    // shows precedence and not mere presence.
    EXPECT_EQ(discover_cli_profiles(Json::object())[9]["executable"], bin() + "/cursor-agent");
}

// A configured id from the table changes its entry in place, while an unknown id is appended after
// the 28 built-in ones.
TEST_F(RegistryTest, ConfiguredIdBecomesEntry29AndFaultsFailTheWholeDiscovery) {
    Json profiles = Json::parse(R"({"gemini": {"arguments": []},
                                    "my-tool.v2": {"arguments": ["ask", "{prompt}"], "input_mode": "argument"}})");
    const std::vector<Json> catalog = discover_cli_profiles(profiles_cfg(profiles));
    ASSERT_EQ(catalog.size(), 29u);
    // Gemini keeps slot 4 although it is configured, so positions of built-in entries do not
    // shift.
    EXPECT_EQ(catalog[4]["id"], "gemini");
    EXPECT_EQ(catalog[4]["requires_configuration"], false);  // an empty list is still a configuration
    EXPECT_EQ(catalog[4]["adapter"], "generic");
    // An unknown id uses itself as display name. Without an executable setting the path stays
    // empty, and the entry is generic but no longer needs configuration, because it has arguments.
    EXPECT_EQ(dump_json(catalog[28]),
              R"({"id": "my-tool.v2", "name": "my-tool.v2", "executable": "", "available": false, )"
              R"("adapter": "generic", "supports_vision": false, "context_mode": "snapshot", )"
              R"("requires_configuration": false})");

    profiles["broken"] = Json::parse(R"({"timeout": 0})");
    EXPECT_THROW_MESSAGE(discover_cli_profiles(profiles_cfg(profiles)), ValueError, TIMEOUT);
    // The bad timeout has to go first; otherwise its error could appear in place of the id error
    // tested next.
    profiles.erase("broken");
    // The settings are empty and valid, so the leading dash of the key is the sole reason to fail.
    profiles["-bad"] = Json::object();
    EXPECT_THROW_MESSAGE(discover_cli_profiles(profiles_cfg(profiles)), ValueError, BAD_ID);

    EXPECT_THROW_MESSAGE(discover_cli_profiles(profiles_cfg(Json::array())), ValueError,
                         "CLI-Profile müssen ein Objekt sein.");
    // A configuration that is itself an array gives the same message here as a bad cli_profiles
    // value. normalize_cli_profile words both cases differently, see IdRules.
    EXPECT_THROW_MESSAGE(discover_cli_profiles(Json::array()), ValueError, "CLI-Profile müssen ein Objekt sein.");
}

TEST_F(RegistryTest, FullProfileRecordAndClaudeFallbacks) {
    // This folder is not on PATH, so the program can be found through claude_path alone.
    const std::string claude = program("opt/claude-code/claude");
    Json cfg = config::defaults();
    cfg["claude_path"] = claude;
    cfg["cli_model"] = "sonnet";
    cfg["cli_timeout"] = 30;
    // Called without an id, so the default provider "claude" is selected.
    const CliProfile p = normalize_cli_profile(cfg);
    // The whole record is compared as text, including key order and number format: the integer 30
    // from the configuration comes back as 30.0 because the timeout is held as a floating-point
    // number.
    EXPECT_EQ(dump_json(p.to_json()),
              R"({"id": "claude", "name": "Claude Code", "executable": ")" + claude +
                  R"(", "available": true, "adapter": "claude", "model": "sonnet", "timeout": 30.0, )"
                  R"("arguments": [], "input_mode": "stdin", "runtime_path": "", "output_mode": "text", )"
                  R"("result_path": "", "supports_vision": true, "context_mode": "mcp_read_only", )"
                  R"("requires_configuration": false})");

    // The profile's own values win over the claude-wide settings.
    const std::string own = program("bin/claude");
    // claude_path is still set to the other program. The bare name "claude" is looked up on PATH
    // and gives bin/claude, which shows that the profile's value is used first.
    cfg["cli_profiles"] = Json::parse(R"({"claude": {"executable": "claude", "model": "opus", "timeout": 5,
                                                      "name": "Mein Claude"}})");
    const CliProfile q = normalize_cli_profile(cfg);
    EXPECT_EQ(q.executable, own);
    EXPECT_EQ(q.model, "opus");
    EXPECT_EQ(q.timeout, 5.0);
    EXPECT_EQ(q.name, "Mein Claude");

    // claude_path and cli_model belong to claude alone.
    cfg["cli_profiles"] = Json::object();
    // No ollama is installed, so an empty executable proves that claude_path did not leak into
    // this profile. The timeout of 30 does carry over, as cli_timeout applies to other profiles
    // too.
    const CliProfile other = normalize_cli_profile(cfg, Json("ollama"));
    EXPECT_EQ(other.executable, "");
    EXPECT_EQ(other.model, "");
    EXPECT_EQ(other.timeout, 30.0);

    // The selected id comes from the argument, else cli_provider, else "claude".
    cfg["cli_provider"] = "ollama";
    EXPECT_EQ(normalize_cli_profile(cfg).id, "ollama");
    EXPECT_EQ(normalize_cli_profile(cfg, Json("codex")).id, "codex");
    // Removing the key, rather than emptying it, exercises the last fallback.
    cfg.erase("cli_provider");
    EXPECT_EQ(normalize_cli_profile(cfg).id, "claude");
    // With nothing configured at all, the timeout falls back to 120 seconds.
    EXPECT_EQ(normalize_cli_profile(Json::object()).timeout, 120.0);
}

// A non-empty argument list turns even a built-in id into a generic program, which loses its
// default vision support and its special context mode. An empty list leaves the built-in adapter
// in charge.
TEST_F(RegistryTest, ConfiguredArgumentsTakePrecedenceOverBuiltInCommandLines) {
    const CliProfile claude = one("claude", Json::parse(R"({"arguments": ["-p", "{prompt}"]})"));
    EXPECT_EQ(claude.adapter, "generic");
    EXPECT_FALSE(claude.supports_vision);
    EXPECT_EQ(claude.context_mode, "snapshot");
    EXPECT_FALSE(claude.requires_configuration);
    EXPECT_EQ(claude.arguments, (std::vector<std::string>{"-p", "{prompt}"}));

    const CliProfile kept = one("claude", Json::parse(R"({"arguments": []})"));
    EXPECT_EQ(kept.adapter, "claude");
    EXPECT_TRUE(kept.supports_vision);
    EXPECT_EQ(kept.context_mode, "mcp_read_only");

    // Vision survives the change to generic here because it is requested explicitly and the
    // arguments contain {image}; InputOutputAndVisionRules shows the refusal without that
    // placeholder.
    const CliProfile ollama = one("ollama", Json::parse(R"({"arguments": ["run", "{model}", "{image}"],
                                                            "supports_vision": true})"));
    EXPECT_EQ(ollama.adapter, "generic");
    EXPECT_TRUE(ollama.supports_vision);
}

// _placeholders returns the set of names used in one argument. Doubled braces stand for literal
// ones, and anything else in braces than the three bare names is an error.
TEST(RegistryPlaceholders, OnlyBarePromptModelAndImageFields) {
    using Names = std::set<std::string>;
    // In "{{{prompt}}}" the first two braces are a literal one, then {prompt} is a field, then the
    // last two are literal again. Repeated fields collapse into one name, as the result is a set.
    const std::pair<const char*, Names> accepted[] = {
        {"plain --flag", {}},
        {"{prompt}", {"prompt"}},
        {"--model={model} --image {image} {prompt}", {"model", "image", "prompt"}},
        {"{{word}}", {}},
        {"{{{prompt}}}", {"prompt"}},
        {"}}{{", {}},
        {"{prompt}{prompt}", {"prompt"}},
        {"", {}},
    };
    for (const auto& [text, names] : accepted) {
        SCOPED_TRACE(text);
        EXPECT_EQ(_placeholders(text), names);
    }
    // Near misses of the accepted forms. In "{prompt}}" the field closes at the first brace and
    // leaves a single one over; in "{{prompt}" the opening pair is literal, so the closing brace
    // has no partner. Even the empty format in "{prompt:}" is refused.
    const char* const refused[] = {
        "{prompt!r}", "{0}", "{}", "{prompt:>5}", "{prompt:}", "{", "}", "x{y", "a}b", "{prompt.x}",
        "{prompt[0]}", "{prompt", "{other}", "{prompt}}", "{ prompt}", "{Prompt}", "{{prompt}", "{prompt:{model}}",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW_MESSAGE(_placeholders(text), ValueError, PLACEHOLDER);
    }
}

// The list allows 128 entries and each string 32768 characters. Tests on both sides of each limit
// guard against an off-by-one error.
TEST_F(RegistryTest, ArgumentListRules) {
    Json many = Json::array();
    for (int i = 0; i < 128; ++i) many.push_back("a");
    Json too_many = many;
    too_many.push_back("a");
    std::string umlauts;
    // Each "ä" takes two bytes in UTF-8, so this string is 65536 bytes long but exactly 32768
    // characters and must pass. A byte count would refuse it.
    for (int i = 0; i < 32768; ++i) umlauts += "ä";  // code points count, not bytes
    Json long_ok = Json::object(), long_bad = Json::object(), nul = Json::object();
    long_ok["arguments"] = Json::array({umlauts});
    long_bad["arguments"] = Json::array({umlauts + "a"});
    // The explicit length of 3 keeps the NUL inside the string; without it the constructor would
    // stop after "a" and the value would be valid.
    nul["arguments"] = Json::array({std::string("a\0b", 3)});
    Json max_count = Json::object(), over_count = Json::object();
    max_count["arguments"] = many;
    over_count["arguments"] = too_many;

    EXPECT_EQ(one("aider", max_count).arguments.size(), 128u);
    EXPECT_EQ(one("aider", long_ok).arguments[0], umlauts);
    // Faults of the list as a whole, such as its length or a non-string entry, give the list
    // message. A string that is too long or contains NUL gives the field message instead.
    EXPECT_THROW_MESSAGE(one("aider", over_count), ValueError, ARGUMENT_LIST);
    EXPECT_THROW_MESSAGE(one("aider", long_bad), ValueError, field_error("arguments"));
    EXPECT_THROW_MESSAGE(one("aider", nul), ValueError, field_error("arguments"));

    check_cases({
        {"text instead of list", "aider", R"({"arguments": "--ask {prompt}"})", ARGUMENT_LIST},
        {"number in list", "aider", R"({"arguments": ["a", 1]})", ARGUMENT_LIST},
        {"null", "aider", R"({"arguments": null})", ARGUMENT_LIST},
        {"bad placeholder", "aider", R"({"arguments": ["--x", "{prompt!r}"]})", PLACEHOLDER},
    });
}

// The prompt must reach the program somehow: with input_mode "argument" at least one argument
// needs a real {prompt} field. That holds for claude too, although its built-in adapter needs no
// arguments otherwise.
TEST_F(RegistryTest, InputOutputAndVisionRules) {
    check_cases({
        {"argument input without prompt", "aider", R"({"arguments": ["{model}"], "input_mode": "argument"})",
         NEEDS_PROMPT},
        {"argument input without arguments", "claude", R"({"input_mode": "argument"})", NEEDS_PROMPT},
        {"argument input with prompt", "aider", R"({"arguments": ["-m", "{prompt}"], "input_mode": "argument"})",
         nullptr},
        {"prompt only in doubled braces", "aider", R"({"arguments": ["{{prompt}}"], "input_mode": "argument"})",
         NEEDS_PROMPT},
        {"unknown input mode", "aider", R"({"arguments": [], "input_mode": "pipe"})", IO_MODES},
        {"unknown output mode", "aider", R"({"arguments": [], "output_mode": "xml"})", IO_MODES},
        {"null input mode", "aider", R"({"arguments": [], "input_mode": null})", IO_MODES},
        {"jsonl output", "aider", R"({"arguments": [], "output_mode": "jsonl"})", nullptr},
        {"generic vision without image", "gemini", R"({"arguments": ["{prompt}"], "supports_vision": true})",
         VISION_IMAGE},
        {"generic vision with image", "gemini", R"({"arguments": ["{prompt}", "{image}"], "supports_vision": true})",
         nullptr},
        {"unconfigured generic with vision", "gemini", R"({"supports_vision": true})", VISION_IMAGE},
        {"built-in vision needs no template", "ollama", R"({})", nullptr},
        {"codex turned generic keeps no vision", "codex", R"({"arguments": ["exec"], "supports_vision": true})",
         VISION_IMAGE},
        {"vision as text", "claude", R"({"supports_vision": "yes"})", VISION_BOOL},
        {"vision as number", "claude", R"({"supports_vision": 1})", VISION_BOOL},
        {"vision off", "claude", R"({"supports_vision": false})", nullptr},
    });
    // An explicit false switches off the vision support that claude has by default; being
    // accepted, as above, would not prove that yet.
    EXPECT_FALSE(one("claude", Json::parse(R"({"supports_vision": false})")).supports_vision);
}

// Parts are separated by dots and may not be empty, so leading, trailing and doubled dots fail.
// List positions are written as plain numbers, as in "choices.0.text", and not in brackets. An
// empty path as a whole is allowed.
TEST_F(RegistryTest, ResultPathForms) {
    check_cases({
        {"two names", "llm", R"({"result_path": "message.content"})", nullptr},
        {"number in the middle", "llm", R"({"result_path": "choices.0.text"})", nullptr},
        {"dash and underscore", "llm", R"({"result_path": "out_put.final-text"})", nullptr},
        {"empty", "llm", R"({"result_path": ""})", nullptr},
        {"two dots", "llm", R"({"result_path": "a..b"})", RESULT_PATH},
        {"leading dot", "llm", R"({"result_path": ".a"})", RESULT_PATH},
        {"trailing dot", "llm", R"({"result_path": "a."})", RESULT_PATH},
        {"blank", "llm", R"({"result_path": "a b"})", RESULT_PATH},
        {"index syntax", "llm", R"({"result_path": "a[0]"})", RESULT_PATH},
        {"number", "llm", R"({"result_path": 5})", RESULT_PATH},
    });
    EXPECT_EQ(one("llm", Json::parse(R"({"result_path": "choices.0.text"})")).result_path, "choices.0.text");
}

// Numbers must lie in the range and must really be JSON numbers. The case "true" matters because a
// boolean read as 1 would fall inside the range.
TEST_F(RegistryTest, TimeoutBounds) {
    check_cases({
        {"0.04", "llm", R"({"timeout": 0.04})", TIMEOUT},
        {"0.05", "llm", R"({"timeout": 0.05})", nullptr},
        {"600", "llm", R"({"timeout": 600})", nullptr},
        {"601", "llm", R"({"timeout": 601})", TIMEOUT},
        {"600.0001", "llm", R"({"timeout": 600.0001})", TIMEOUT},
        {"true", "llm", R"({"timeout": true})", TIMEOUT},
        {"text", "llm", R"({"timeout": "60"})", TIMEOUT},
        {"null", "llm", R"({"timeout": null})", TIMEOUT},
        {"zero", "llm", R"({"timeout": 0})", TIMEOUT},
        {"negative", "llm", R"({"timeout": -5})", TIMEOUT},
    });
    EXPECT_EQ(one("llm", Json::parse(R"({"timeout": 0.05})")).timeout, 0.05);
    Json cfg = config::defaults();
    // No profile sets a timeout here, so the shared value is used and has to obey the same limits.
    cfg["cli_timeout"] = 601;
    EXPECT_THROW_MESSAGE(normalize_cli_profile(cfg), ValueError, TIMEOUT);
    cfg["cli_timeout"] = "60";
    EXPECT_THROW_MESSAGE(normalize_cli_profile(cfg), ValueError, TIMEOUT);
    // cli_timeout still holds the invalid text "60" from the step before. The call succeeds
    // because the profile's own timeout is used and the shared value then plays no part.
    cfg["cli_profiles"] = Json::parse(R"({"claude": {"timeout": 60}})");
    EXPECT_EQ(normalize_cli_profile(cfg).timeout, 60.0);
}

// A runtime path ends up as one existing folder in resolved form, with "~" replaced by HOME, which
// is the scratch folder here.
TEST_F(RegistryTest, RuntimePathForms) {
    fs::create_directories(path("tools/node/bin"));
    // node-link points to tools/node, so node-link/bin and tools/node/bin are the same folder and
    // must give the same stored path.
    fs::create_directory_symlink(path("tools/node"), path("node-link"));
    write("plain-file", "x");

    EXPECT_EQ(one("llm", Json::parse(R"({"runtime_path": "~/tools/node/bin"})")).runtime_path,
              path("tools/node/bin"));
    EXPECT_EQ(one("llm", Json::parse(R"({"runtime_path": "~/node-link/bin/"})")).runtime_path,
              path("tools/node/bin"));  // links resolved
    EXPECT_EQ(one("llm", Json::parse(R"({"runtime_path": ""})")).runtime_path, "");

    Json joined = Json::object();
    // Both folders exist, so the joined value fails for its form alone: the colon separates
    // entries in PATH, and this setting takes a single folder.
    joined["runtime_path"] = path("tools") + ":" + path("tools/node");
    Json control = Json::object();
    control["runtime_path"] = path("tools") + "\n";
    Json file = Json::object();
    file["runtime_path"] = path("plain-file");
    EXPECT_THROW_MESSAGE(one("llm", joined), ValueError, RUNTIME_SHAPE);
    EXPECT_THROW_MESSAGE(one("llm", control), ValueError, RUNTIME_SHAPE);
    EXPECT_THROW_MESSAGE(one("llm", file), ValueError, RUNTIME_MISSING);
    // The temporary string behind field_error(...).c_str() lives until the end of this full
    // statement, so the pointer stays valid while check_cases runs. Storing the case list in a
    // variable first would leave it dangling.
    check_cases({
        {"relative", "llm", R"({"runtime_path": "tools/node"})", RUNTIME_SHAPE},
        {"missing", "llm", R"({"runtime_path": "/nonexistent/lumivane/bin"})", RUNTIME_MISSING},
        {"missing under home", "llm", R"({"runtime_path": "~/absent"})", RUNTIME_MISSING},
        {"not text", "llm", R"({"runtime_path": ["/usr/bin"]})", field_error("runtime_path").c_str()},
    });
}

// An id has at most 80 characters, starts with a letter or digit, and may then contain dots,
// underscores and dashes. An id that is neither in the table nor configured is accepted and
// becomes generic.
TEST_F(RegistryTest, IdRules) {
    const std::string id80(80, 'a');
    Json cfg = config::defaults();
    EXPECT_EQ(normalize_cli_profile(cfg, Json(id80)).name, id80);
    EXPECT_EQ(normalize_cli_profile(cfg, Json("0x.y_z-1")).adapter, "generic");
    // Besides bad characters and a length of 81 the list holds a number and an array, which must
    // end in the same message and not in a JSON type error.
    for (const Json& bad : {Json(std::string(81, 'a')), Json("-codex"), Json("_x"), Json(".x"), Json(""),
                            Json("a b"), Json("a/b"), Json("cläude"), Json(5), Json::array()}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW_MESSAGE(normalize_cli_profile(cfg, bad), ValueError, BAD_ID);
    }
    cfg["cli_provider"] = "-x";
    EXPECT_THROW_MESSAGE(normalize_cli_profile(cfg), ValueError, BAD_ID);

    EXPECT_THROW_MESSAGE(normalize_cli_profile(Json::array()), ValueError, "CLI-Einstellungen müssen ein Objekt sein.");
    // A valid id replaces "-x", as the id error would otherwise come up instead of the shape
    // errors tested next. Both a non-object cli_profiles and a non-object entry in it share one
    // message.
    cfg["cli_provider"] = "llm";
    cfg["cli_profiles"] = "llm";
    EXPECT_THROW_MESSAGE(normalize_cli_profile(cfg), ValueError, "CLI-Profile müssen Objekte sein.");
    cfg["cli_profiles"] = Json::parse(R"({"llm": ["--x"]})");
    EXPECT_THROW_MESSAGE(normalize_cli_profile(cfg), ValueError, "CLI-Profile müssen Objekte sein.");
}

// Starts from one record that sits exactly on the limits for name (200) and model (300), then
// changes one field per copy, so each error has a single cause.
TEST_F(RegistryTest, TextFieldLimits) {
    std::string name200;
    // The name is 400 bytes long but 200 characters, so this passes only if characters are
    // counted.
    for (int i = 0; i < 200; ++i) name200 += "é";
    Json ok = Json::object();
    ok["name"] = name200;
    ok["model"] = std::string(300, 'm');
    const CliProfile p = one("llm", ok);
    EXPECT_EQ(p.name, name200);
    EXPECT_EQ(p.model.size(), 300u);

    Json long_name = ok;
    long_name["name"] = name200 + "e";
    Json long_model = ok;
    long_model["model"] = std::string(301, 'm');
    Json long_exe = ok;
    // The slash makes this 4097 characters, one more than the limit, which the _text checks below
    // show to be 4096 by default.
    long_exe["executable"] = "/" + std::string(4096, 'x');
    Json nul_model = ok;
    // Length 2 includes the NUL, so the value is not just "a".
    nul_model["model"] = std::string("a\0", 2);
    EXPECT_THROW_MESSAGE(one("llm", long_name), ValueError, field_error("name"));
    EXPECT_THROW_MESSAGE(one("llm", long_model), ValueError, field_error("model"));
    EXPECT_THROW_MESSAGE(one("llm", long_exe), ValueError, field_error("executable"));
    EXPECT_THROW_MESSAGE(one("llm", nul_model), ValueError, field_error("model"));
    EXPECT_THROW_MESSAGE(one("llm", Json::parse(R"({"executable": 7})")), ValueError, field_error("executable"));

    EXPECT_EQ(_text(Json(std::string(4096, 'x')), "f").size(), 4096u);
    EXPECT_THROW_MESSAGE(_text(Json(std::string(4097, 'x')), "f"), ValueError, field_error("f"));
    // Null is refused for its type; it is not treated as an empty text.
    EXPECT_THROW_MESSAGE(_text(Json(nullptr), "f", 10), ValueError, field_error("f"));
}

// _executable returns a path together with whether a program can be started there. The path is
// kept even when nothing usable is found, so a wrong setting remains visible.
TEST_F(RegistryTest, ExecutableForms) {
    const std::string tool = program("bin/tool");
    write("bin/data", "x", 0644);
    fs::create_directories(path("bin/folder"));
    fs::create_symlink(tool, path("linked"));
    const std::string cwd = fs::current_path().string();
    // The relative cases are resolved against the working directory, which belongs to the whole
    // process. It is put back at the end, before TearDown deletes this folder. The checks between
    // are EXPECT macros, so a failed one does not skip that step.
    fs::current_path(dir_);

    // The last two fields are the expected pair; value is what a user would write as the
    // executable setting.
    struct Case { const char* value; std::string path; bool available; };
    const Case cases[] = {
        {"tool", tool, true},                            // bare name on PATH
        {"missing-tool", "missing-tool", false},          // bare name not found stays bare
        {"~/bin/tool", tool, true},                      // home expanded
        {"bin/../bin/./tool", tool, true},               // relative, made absolute
        {"./linked", path("linked"), true},              // links followed for the check, not in the path
        {"bin/data", path("bin/data"), false},           // not executable
        {"bin/folder/", path("bin/folder"), false},      // a folder
        {"/nonexistent/tool", "/nonexistent/tool", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // "other" is the list of fallback program names. It exists nowhere in the scratch folder,
        // and a configured value must not fall back to it.
        const auto [p, available] = _executable(Json(c.value), {"other"});
        EXPECT_EQ(p, c.path);
        EXPECT_EQ(available, c.available);
    }
    // With an empty setting the fallback names are tried in order: "nothing" is absent, so "tool"
    // is taken. If none is found, the path is empty.
    EXPECT_EQ(_executable(Json(""), {"nothing", "tool"}), std::make_pair(tool, true));
    EXPECT_EQ(_executable(Json(""), {"nothing"}), std::make_pair(std::string(), false));
    fs::current_path(cwd);
}

namespace {

// The optional package and target triple npm's Codex launcher uses on this machine.
std::optional<std::pair<std::string, std::string>> this_machine_codex() {
    // Joins system and hardware name into one key, for example "Linux/x86_64". A combination that
    // is not listed gives nullopt, and the test using it is skipped.
    utsname u{};
    ::uname(&u);
    const std::string key = std::string(u.sysname) + "/" + u.machine;
    if (key == "Linux/x86_64") return std::make_pair("codex-linux-x64", "x86_64-unknown-linux-musl");
    if (key == "Linux/aarch64") return std::make_pair("codex-linux-arm64", "aarch64-unknown-linux-musl");
    if (key == "Darwin/arm64") return std::make_pair("codex-darwin-arm64", "aarch64-apple-darwin");
    if (key == "Darwin/x86_64") return std::make_pair("codex-darwin-x64", "x86_64-apple-darwin");
    return std::nullopt;
}

}  // namespace

// npm installs a script as "codex" while the real program lies deeper in the package tree. The
// test rebuilds that tree with stubs and checks which file _native_codex picks, and that it
// returns the launcher unchanged whenever nothing suitable is found.
TEST_F(RegistryTest, NativeCodexBehindTheNpmLauncher) {
    const auto target = this_machine_codex();
    if (!target) GTEST_SKIP() << "no Codex build for this machine";
    const auto& [optional_package, triple] = *target;

    const std::string package = "lib/node_modules/@openai/codex";
    write(package + "/package.json", R"({"name": "@openai/codex", "version": "0.1.0"})");
    write(package + "/bin/codex.js", "#!/usr/bin/env node\n", 0755);
    // As in a real npm installation, the command on PATH is a link to codex.js. The lookup has to
    // follow it to reach the package, yet it returns the link's own path when it finds no native
    // program.
    fs::create_symlink(path(package + "/bin/codex.js"), bin() + "/codex");
    const std::string launcher = bin() + "/codex";
    // The same ending is used below each of the three roots, so the candidates differ in their
    // root alone.
    const std::string tail = "/vendor/" + triple + "/bin/codex";

    // Roots in order: inside the package's node_modules, beside the package, the package.
    const std::string own = program(package + tail);
    EXPECT_EQ(_native_codex(launcher), own);
    const std::string beside = program("lib/node_modules/@openai/" + optional_package + tail);
    EXPECT_EQ(_native_codex(launcher), beside);
    const std::string nested = program(package + "/node_modules/@openai/" + optional_package + tail);
    EXPECT_EQ(_native_codex(launcher), nested);

    // Through the profile: the native program replaces the launcher and is available.
    const CliProfile codex = normalize_cli_profile(config::defaults(), Json("codex"));
    EXPECT_EQ(codex.executable, nested);
    EXPECT_TRUE(codex.available);
    // Configured arguments make it a generic program started as configured.
    EXPECT_EQ(one("codex", Json::parse(R"({"arguments": ["exec", "{prompt}"]})")).executable, launcher);

    // A linked native program comes back fully resolved; a non-executable one is skipped.
    fs::remove(nested);
    // Both better candidates are removed, but own still exists. Getting real below therefore shows
    // that the link in the first root is found and used.
    fs::remove(beside);
    const std::string real = program("store/codex-native");
    fs::create_directories(path(package + "/node_modules/@openai/" + optional_package + "/vendor/" + triple + "/bin"));
    fs::create_symlink(real, path(package + "/node_modules/@openai/" + optional_package + tail));
    EXPECT_EQ(_native_codex(launcher), real);
    // Now own is the last candidate left. Taking away its execute permission must lead back to the
    // launcher, and restoring it must bring own back.
    fs::remove(path(package + "/node_modules/@openai/" + optional_package + tail));
    ::chmod(own.c_str(), 0644);
    EXPECT_EQ(_native_codex(launcher), launcher);
    ::chmod(own.c_str(), 0755);
    EXPECT_EQ(_native_codex(launcher), own);

    // package.json decides: another package, broken or non-object JSON, over 65536 characters.
    const std::string padded_ok = R"({"name": "@openai/codex"})" + std::string(65536 - 25, ' ');
    ASSERT_EQ(padded_ok.size(), 65536u);
    // native tells whether the manifest should let the lookup reach own; otherwise the launcher is
    // expected back.
    struct Manifest { const char* name; std::string text; bool native; };
    const Manifest manifests[] = {
        {"other package", R"({"name": "@openai/codex-sdk"})", false},
        {"no name", R"({"version": "1"})", false},
        {"broken", R"({"name": "@openai/codex",)", false},
        {"array", R"(["@openai/codex"])", false},
        {"not utf-8", "{\"name\": \"@openai/codex\", \"x\": \"\xff\"}", false},
        {"65536 characters", padded_ok, true},
        {"65537 characters", padded_ok + " ", false},
        {"far too long", padded_ok + std::string(300000, ' '), false},
    };
    for (const auto& m : manifests) {
        SCOPED_TRACE(m.name);
        write(package + "/package.json", m.text);
        // The program own stays in place and executable throughout the loop, so the manifest alone
        // decides the result. Unreadable manifests must not throw.
        EXPECT_EQ(_native_codex(launcher), m.native ? own : launcher);
    }
    write(package + "/package.json", R"({"name": "@openai/codex"})");
    fs::remove(path(package + "/package.json"));
    EXPECT_EQ(_native_codex(launcher), launcher);

    // Only a launcher called codex.js inside a "bin" folder is looked behind.
    write(package + "/package.json", R"({"name": "@openai/codex"})");
    // One file has the right folder but another name, the other the right name but another folder.
    // Manifest and native program are both valid here, so each result comes from the check on the
    // launcher's path.
    const std::string renamed = program(package + "/bin/launcher.js");
    const std::string misplaced = program(package + "/lib/codex.js");
    EXPECT_EQ(_native_codex(renamed), renamed);
    EXPECT_EQ(_native_codex(misplaced), misplaced);
    // An empty path and a path to nothing are handed back as they are, without an exception.
    EXPECT_EQ(_native_codex(""), "");
    EXPECT_EQ(_native_codex(path("nothing/codex.js")), path("nothing/codex.js"));
}

// The command as the Resolve script and users run it, through the built engine.
class ConnectionsCommand : public RegistryTest {
protected:
    // Takes the arguments by value so that the program and module can be put in front of the
    // caller's list. HOME and PATH are passed explicitly, which confines the engine to the scratch
    // folder for settings and programs.
    ProgramResult connections(std::vector<std::string> args) {
        args.insert(args.begin(), {engine_path(), "-m", "lumivane.cli"});
        return run_program(args, "", {{"HOME", dir_}, {"PATH", bin()}}, {"DEEPSEEK_API_KEY"});
    }
};

// Checks both output forms of the command against the same two installed programs.
TEST_F(ConnectionsCommand, JsonAndTextListings) {
    program("bin/claude");
    program("bin/ollama");

    ProgramResult r = connections({"connections", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.back(), '\n');
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line
    const Json out = Json::parse(r.out);
    ASSERT_EQ(out["profiles"].size(), 28u);
    EXPECT_EQ(out["selected"], "claude");
    EXPECT_EQ(dump_json(out["profiles"][0]),
              R"({"id": "claude", "name": "Claude Code", "executable": ")" + bin() +
                  R"(/claude", "available": true, "adapter": "claude", "supports_vision": true, )"
                  R"("context_mode": "mcp_read_only", "requires_configuration": false})");
    // Parsing the output and dumping it again must give the same bytes, which fixes key order,
    // spacing and the final newline for scripts that read it.
    EXPECT_EQ(r.out, dump_json(out) + "\n");

    r = connections({"connections"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> text;
    // The text form prints one line per profile in table order, so the indices below match the
    // JSON list. A found program is reported as unchecked, since finding the file says nothing
    // about whether it works.
    for (std::string line; std::getline(lines, line);) text.push_back(line);
    ASSERT_EQ(text.size(), 28u);
    EXPECT_EQ(text[0], "Claude Code: gefunden, ungeprüft");
    EXPECT_EQ(text[1], "Codex CLI: nicht gefunden");
    EXPECT_EQ(text[2], "Ollama: gefunden, ungeprüft");
    EXPECT_EQ(text[27], "SWE-agent: nicht gefunden");
}

// Covers settings from the file in HOME, settings from standard input, and the way errors are
// reported in both output forms.
TEST_F(ConnectionsCommand, ConfiguredProfilesAndErrors) {
    program("bin/mytool");
    write(".lumivane_deepseek.json", R"({"cli_provider": "mytool", "cli_profiles": {"mytool": {
        "name": "Mein Werkzeug", "arguments": ["{prompt}"], "input_mode": "argument"}}})");
    ProgramResult r = connections({"connections", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json out = Json::parse(r.out);
    EXPECT_EQ(out["selected"], "mytool");
    ASSERT_EQ(out["profiles"].size(), 29u);
    // bin/mytool exists and is executable, yet it is not picked up: an unknown id is not used as a
    // program name, so such a profile needs its own executable setting.
    EXPECT_EQ(out["profiles"][28]["executable"], "");  // no table program names to search
    r = connections({"connections"});
    // The newlines on both sides make this match a complete line that is not the first one.
    EXPECT_NE(r.out.find("\nMein Werkzeug: nicht gefunden\n"), std::string::npos) << r.out;

    // The same settings handed over on standard input.
    r = run_program({engine_path(), "-m", "lumivane.cli", "--config", "-", "connections", "--json"},
                    R"({"cli_provider": "gemini"})", {{"HOME", dir_}, {"PATH", bin()}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The file in HOME still names "mytool", so this result shows that settings from standard
    // input are used in its place.
    EXPECT_EQ(Json::parse(r.out)["selected"], "gemini");

    // A faulty profile of any id fails the whole listing.
    write(".lumivane_deepseek.json", R"({"cli_profiles": {"aider": {"timeout": 601}}})");
    r = connections({"connections", "--json"});
    EXPECT_EQ(r.status, 1);
    // With --json the error goes to standard output as a JSON object, so a calling script can
    // parse the result on failure too. The exit status is 1 in both forms.
    EXPECT_EQ(r.out, R"({"error": "ValueError: CLI-Zeitlimit muss zwischen 0,05 und 600 Sekunden liegen."})" "\n");
    r = connections({"connections"});
    EXPECT_EQ(r.status, 1);
    // In text form standard output stays empty and the message goes to standard error, so no
    // partial listing can be mistaken for a result.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "FEHLER: ValueError: CLI-Zeitlimit muss zwischen 0,05 und 600 Sekunden liegen.\n");
}
