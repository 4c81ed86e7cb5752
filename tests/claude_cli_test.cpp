// Claude Code client against a fake `claude` (tests/fixtures/cli/claude_fake.py) that records
// what it was started with and answers as the test tells it; the last test lets the fake
// start the real engine as its MCP server.
#include "lumivane/claude_cli.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/errors.hpp"
#include "support/program_path.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using lumivane::Json;
using lumivane::RuntimeError;
using lumivane::claude_cli::ClaudeCodeClient;
using lumivane::claude_cli::mcp_config;
using lumivane::claude_cli::run_agent_chat;

namespace {

// Must match the client's scene prompt character for character; the image test compares the
// child's whole standard input with it.
const std::string SCENE =
    "Beschreibe auf Deutsch kurz Motiv, Licht, Stimmung und sichtbare Menschen. Keine erfundenen Farbzahlen.";
// The order counts. The list is compared as one command-line argument and, in the last test, with
// the text the fake answers.
const std::string ALL_READ = "mcp__lumivane__resolve_status,mcp__lumivane__resolve_current_clip,"
                             "mcp__lumivane__resolve_list_clips,mcp__lumivane__resolve_frame";
const std::string TEXT_READ =
    "mcp__lumivane__resolve_status,mcp__lumivane__resolve_current_clip,mcp__lumivane__resolve_list_clips";

// The client is pointed at this script through claude_path, so no test in this suite needs an
// installed Claude Code.
std::string fake_claude() { return (lumivane::testing::fixtures_dir() / "cli" / "claude_fake.py").string(); }

// Calls through the interface, as every caller of a model client does.
std::string ask(lumivane::deepseek::ModelClient& client, const Json& messages) { return client.chat(messages); }
std::string describe(lumivane::deepseek::ModelClient& client, const std::string& image) {
    return client.describe_scene(image);
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned. The name is kept as a bare pointer and must outlive the object; the callers here
    // pass string literals.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that was unset before is removed again rather than left empty, since the two
        // states differ for the code under test and its child processes.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Polls for at least two seconds (400 times 5 ms) before giving up, and returns as soon as the
// group has vanished.
bool group_gone(int pgid) {
    // Members that already died may wait a moment to be reaped by their new parent.
    for (int i = 0; i < 400; ++i) {
        // Signal 0 delivers nothing and only asks whether the negated id still names a process
        // group. ESRCH alone means gone; another error, such as missing permission, would mean
        // that members still exist.
        if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Gives each test a private root folder and talks to the fake through environment variables, which
// the child inherits. The fake writes its record file into that root, so a test can read how it
// was started after the client has returned. work_ is only named here and not created.
class ClaudeCli : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "claude-cli-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Resolves links in the temporary path, because tests compare it with folders that the
        // child and the client report in resolved form.
        root_ = fs::canonical(pattern);
        work_ = root_ / "work";
        record_ = root_ / "record.json";
        ::setenv("CLAUDE_FAKE_RECORD", record_.c_str(), 1);
        ::unsetenv("CLAUDE_FAKE_MODE");
        // Default answer for tests that care about the start and not about the reply; a later
        // reply() overrides it for the runs that follow.
        reply(R"({"type": "result", "is_error": false, "result": "Antwort", "session_id": "s-1"})");
    }
    void TearDown() override {
        // The environment belongs to the whole test process, so a mode left set would change how
        // the fake behaves in the next test.
        for (const char* name : {"CLAUDE_FAKE_RECORD", "CLAUDE_FAKE_MODE", "CLAUDE_FAKE_REPLY", "CLAUDE_FAKE_EXIT"})
            ::unsetenv(name);
        std::error_code ec;
        // The overload with an error code does not throw for file-system errors, so a failed
        // removal cannot raise an exception out of the teardown.
        fs::remove_all(root_, ec);
    }

    // Smallest valid settings. Tests change a copy, so a refusal can be traced to the one entry
    // they altered.
    Json cfg() const {
        return Json{{"claude_path", fake_claude()}, {"work_dir", work_.string()}, {"cli_timeout", 60}};
    }
    // Takes effect for children started afterwards, so one test can line up several different
    // answers for the same client.
    static void reply(const std::string& text, int exit_status = 0) {
        ::setenv("CLAUDE_FAKE_REPLY", text.c_str(), 1);
        ::setenv("CLAUDE_FAKE_EXIT", std::to_string(exit_status).c_str(), 1);
    }
    Json recorded() const {
        std::ifstream in(record_);
        // Without a record the result is a null value instead of a parse error; tests that need to
        // know whether the program ran at all ask started().
        if (!in) return Json();
        std::stringstream text;
        text << in.rdbuf();
        return Json::parse(text.str());
    }
    bool started() const { return fs::exists(record_); }
    // Needed between two runs in one test: a record from the first would make started() true
    // although the second never began.
    void forget() const { fs::remove(record_); }
    // Folders of runs that were not cleaned up.
    int leftovers() const {
        int count = 0;
        // The work folder may not exist yet, and iterating over a missing folder would throw; no
        // folder means nothing was left behind.
        if (!fs::exists(work_)) return 0;
        for (const auto& entry : fs::directory_iterator(work_))
            if (entry.path().filename().string().rfind("lumivane-claude-", 0) == 0) ++count;
        return count;
    }
    static std::vector<std::string> argv_of(const Json& record) {
        return record["argv"].get<std::vector<std::string>>();
    }

    fs::path root_, work_, record_;
};

// ---------------------------------------------------------------------------------------
// Construction

TEST_F(ClaudeCli, ConstructionRefusesBadSettings) {
    // The folder exists so that the cases using it fail for their own reason and not because the
    // path is missing.
    fs::create_directories(root_ / "rt");
    const std::string vision = "Vision-Fähigkeit muss true oder false sein.";
    const std::string single = "Runtime-Pfad muss ein einzelner Ordner sein.";
    const std::string control = "Runtime-Pfad muss ein einzelner Ordner ohne Steuerzeichen sein.";
    const std::string missing = "Runtime-Ordner wurde nicht gefunden.";
    const std::string timeout = "CLI-Zeitlimit muss zwischen 0,05 und 600 Sekunden liegen.";
    // Numbers and flags are not interchangeable: 1 is no vision flag and true is no time-out. A
    // colon is refused along with tabs and the delete character, since it would split one folder
    // into two PATH entries. Each message is compared in full, so the rows with several bad
    // entries prove the order of the checks.
    const std::vector<std::pair<Json, std::string>> cases{
        {{{"cli_supports_vision", "true"}}, vision},
        {{{"cli_supports_vision", 1}}, vision},
        {{{"cli_supports_vision", nullptr}}, vision},
        {{{"runtime_path", 5}}, single},
        {{{"runtime_path", Json::array({(root_ / "rt").string()})}}, single},
        {{{"runtime_path", (root_ / "rt").string() + ":/usr/bin"}}, control},
        {{{"runtime_path", (root_ / "r\tt").string()}}, control},
        {{{"runtime_path", (root_ / "rt\x7f").string()}}, control},
        {{{"runtime_path", (root_ / "nirgends").string()}}, missing},
        {{{"runtime_path", record_.string()}}, missing},  // a file is no folder
        {{{"cli_timeout", 0.04}}, timeout},
        {{{"cli_timeout", 601}}, timeout},
        {{{"cli_timeout", std::nan("")}}, timeout},
        {{{"cli_timeout", INFINITY}}, timeout},
        {{{"cli_timeout", -5}}, timeout},
        {{{"cli_timeout", "schnell"}}, timeout},
        {{{"cli_timeout", true}}, timeout},
        {{{"cli_timeout", nullptr}}, timeout},
        // The vision flag is judged first, the time-out last.
        {{{"cli_supports_vision", "ja"}, {"runtime_path", "a:b"}, {"cli_timeout", 0}}, vision},
        {{{"runtime_path", "a:b"}, {"cli_timeout", 0}}, control},
    };
    for (const auto& [patch, message] : cases) {
        Json settings = cfg();
        // Merges the bad entry over valid settings, replacing cli_timeout where the case names it.
        settings.update(patch);
        SCOPED_TRACE(patch.dump());
        EXPECT_THROW_MESSAGE(ClaudeCodeClient{settings}, RuntimeError, message);
    }
}

TEST_F(ClaudeCli, ConstructionAcceptsLimitsAndReadsTheSettings) {
    // Both ends of the range are included, and a numeric text such as "45.5" is accepted, while
    // the text "schnell" was refused above.
    for (const Json& seconds : {Json(600), Json(0.05), Json("45.5"), Json(120)}) {
        Json settings = cfg();
        settings["cli_timeout"] = seconds;
        // The braces matter: with parentheses the statement inside the macro would declare a
        // variable named settings instead of constructing a client from it.
        EXPECT_NO_THROW(ClaudeCodeClient{settings}) << seconds.dump();
    }
    Json settings = cfg();
    settings.erase("cli_timeout");
    const ClaudeCodeClient defaults(settings);
    EXPECT_EQ(defaults.timeout(), 120.0);
    EXPECT_EQ(defaults.provider(), "claude_cli");
    EXPECT_EQ(defaults.text_model(), "Claude Code (configured)");
    EXPECT_EQ(defaults.vision_model(), "Claude Code (configured)");
    EXPECT_EQ(defaults.executable(), fake_claude());
    EXPECT_TRUE(defaults.enabled());
    EXPECT_EQ(defaults.runtime_folder(), "");

    fs::create_directories(root_ / "rt");
    // Set through a link, the runtime folder must come back as the real one, which shows that the
    // path is resolved during construction.
    fs::create_directory_symlink(root_ / "rt", root_ / "rt-link");
    settings.update(Json{{"cli_model", "sonnet"}, {"cli_supports_vision", false},
                         {"runtime_path", (root_ / "rt-link").string()}});
    const ClaudeCodeClient configured(settings);
    EXPECT_EQ(configured.text_model(), "sonnet");
    // With vision switched off the model name is empty, although cli_model is set and is reported
    // as the text model.
    EXPECT_EQ(configured.vision_model(), "");
    EXPECT_EQ(configured.runtime_folder(), (root_ / "rt").string());

    // Not enabled: a missing program, a file that may not be executed, a folder.
    std::ofstream(root_ / "plain") << "#!/bin/sh\n";
    for (const std::string& path : {(root_ / "fehlt").string(), (root_ / "plain").string(), root_.string()}) {
        settings["claude_path"] = path;
        // A program that cannot be run is no construction error. The client can still be built and
        // asked for enabled(); the exception comes with the first request.
        EXPECT_FALSE(ClaudeCodeClient(settings).enabled()) << path;
    }
    settings["claude_path"] = (root_ / "fehlt").string();
    ClaudeCodeClient absent(settings);
    EXPECT_THROW_MESSAGE(ask(absent, Json::array()), RuntimeError,
                         "Claude Code CLI nicht gefunden. Installierten Claude-Pfad in den KI-Einstellungen wählen.");
}

// ---------------------------------------------------------------------------------------
// Argument lists, input and environment

TEST_F(ClaudeCli, ClosedModeIsLockedDown) {
    reply(R"({"type": "result", "is_error": false, "result": "  Hallo Welt \n", "session_id": "s-1"})");
    const Json messages = Json::array({Json{{"role", "user"}, {"content", "Grün, bitte"}}});
    for (const bool with_model : {false, true}) {
        SCOPED_TRACE(with_model);
        Json settings = cfg();
        if (with_model) settings["cli_model"] = "opus";
        ClaudeCodeClient client(settings);
        // The model name and the numbers in this call leave no trace in the expected argument
        // list; the model comes from the settings alone. The last argument adds the JSON-only
        // sentence to standard input. The answer is trimmed at both ends.
        EXPECT_EQ(client.chat(messages, "ignored-model", 0.9, 10, true), "Hallo Welt");
        const Json record = recorded();
        std::vector<std::string> expected{fake_claude(), "-p", "--safe-mode", "--no-chrome",
                                          "--no-session-persistence", "--strict-mcp-config", "--mcp-config",
                                          R"({"mcpServers": {}})", "--permission-mode", "dontAsk", "--tools", "",
                                          "--output-format", "json"};
        if (with_model) expected.insert(expected.end(), {"--model", "opus"});
        // Compares the complete list in order, so an added, dropped or moved switch fails here.
        // The optional model pair comes at the end.
        EXPECT_EQ(argv_of(record), expected);
        EXPECT_EQ(record["stdin"],
                  R"([{"role": "user", "content": "Grün, bitte"}])"
                  "\nAntworte nur mit dem angeforderten JSON-Objekt. Kein Markdown.");
        const fs::path cwd = record["cwd"].get<std::string>();
        // The child ran in a folder of its own directly under work_. By now that folder is gone,
        // so its path is checked as text and not on disk.
        EXPECT_EQ(cwd.parent_path(), work_);
        EXPECT_EQ(cwd.filename().string().rfind("lumivane-claude-", 0), 0u) << cwd;
        EXPECT_EQ(leftovers(), 0);
    }
    ClaudeCodeClient client(cfg());
    // The same messages with the default arguments: standard input is the bare JSON, without the
    // extra sentence.
    EXPECT_EQ(ask(client, messages), "Hallo Welt");
    EXPECT_EQ(recorded()["stdin"], R"([{"role": "user", "content": "Grün, bitte"}])");
}

TEST_F(ClaudeCli, AgentModeAllowsOnlyTheReadingTools) {
    reply(R"({"result": "Mehr Kontrast.", "session_id": "s-7", "modelUsage": {"claude-sonnet-x": {"inputTokens": 5}}})");
    struct Case {
        bool vision;
        std::string allowed, disallowed, instruction_middle;
    };
    // Turning vision off moves the frame tool from the allowed to the disallowed list and changes
    // the instruction to match. The grading tool is disallowed in both cases.
    const std::vector<Case> cases{
        {true, ALL_READ, "mcp__lumivane__resolve_grade_clip",
         "den aktuellen Resolve-Clip und bei Bedarf den aktuellen Frame anzusehen."},
        {false, TEXT_READ, "mcp__lumivane__resolve_grade_clip,mcp__lumivane__resolve_frame",
         "ausschließlich den Textkontext des aktuellen Resolve-Clips zu lesen."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vision);
        Json settings = cfg();
        settings.update(Json{{"cli_supports_vision", c.vision}, {"cli_model", "sonnet"},
                             {"engine_executable", "/opt/lumivane/runtime/lumivane-engine"},
                             {"engine_dir", root_.string()}, {"node_index", 2}});
        const Json result = run_agent_chat(settings, "Wie wirkt der Clip?");
        // Comparing the dumped texts also fixes the order of the fields. "model" is what the
        // reply's modelUsage names, "model_requested" what the settings asked for; here they
        // differ.
        EXPECT_EQ(result.dump(), Json({{"text", "Mehr Kontrast."}, {"provider", "claude_cli"}, {"session_id", "s-7"},
                                       {"model", "claude-sonnet-x"}, {"model_requested", "sonnet"}})
                                     .dump());
        const Json record = recorded();
        const auto argv = argv_of(record);
        // Stops the test before argv[10] is read from a shorter list. Index 10 is the argument
        // right after --mcp-config.
        ASSERT_GE(argv.size(), 12u);
        const std::string config_text = argv[10];
        // The configuration is checked by content here and then reused as text in the expected
        // list, which leaves its exact spacing open.
        EXPECT_EQ(Json::parse(config_text), mcp_config(settings));
        EXPECT_EQ(argv, (std::vector<std::string>{
                            fake_claude(), "-p", "--restricted", "--setting-sources", "", "--disable-slash-commands",
                            "--no-chrome", "--no-session-persistence", "--strict-mcp-config", "--mcp-config",
                            config_text, "--permission-mode", "dontAsk", "--tools", "", "--output-format", "json",
                            "--allowedTools", c.allowed, "--disallowedTools", c.disallowed, "--model", "sonnet"}));
        // Pure ASCII on the command line: characters beyond it have to be written as JSON escapes.
        for (const char c : config_text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
        EXPECT_EQ(record["stdin"],
                  "Du arbeitest im Lumivane Color-Studio. Nutze den Lumivane-MCP-Server, um " + c.instruction_middle +
                      " Du hast nur lesende Werkzeuge. Beschreibe konkrete Look-Vorschläge auf Deutsch; ändere keine "
                      "Dateien oder Grades.\nAnweisung des Nutzers:\nWie wirkt der Clip?");
    }
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(ClaudeCli, McpConfigurationNamesThisEngineAndNothingSecret) {
    fs::create_directories(root_ / "engine");
    fs::create_directory_symlink(root_ / "engine", root_ / "engine-link");
    fs::create_directories(root_ / "scratch");
    fs::create_directory_symlink(root_ / "scratch", root_ / "scratch-link");
    // Mixes entries the configuration needs with others it must not pass on, such as api_key and
    // base_url. The two links must appear as the folders they point to.
    const Json full{{"api_key", "sk-geheim"}, {"engine_executable", "/opt/lv/runtime/lumivane-engine"},
                    {"engine_dir", (root_ / "engine-link").string()}, {"work_dir", (root_ / "scratch-link").string()},
                    {"last_reference", "/Bilder/Brücke.png"}, {"node_index", 3}, {"base_url", "https://x"}};
    const Json expected{
        {"mcpServers",
         {{"lumivane",
           {{"command", "/opt/lv/runtime/lumivane-engine"},
            {"args", {"-m", "lumivane.mcp_server"}},
            {"env",
             {{"LUMIVANE_ENGINE_DIR", (root_ / "engine").string()},
              {"LUMIVANE_MCP_CONTEXT", R"({"last_reference": "/Bilder/Br\u00fccke.png", "node_index": 3})"},
              {"TMPDIR", (root_ / "scratch").string()}}}}}}}};
    EXPECT_EQ(mcp_config(full).dump(), expected.dump());
    // The equality above implies this already; the separate check names the rule that matters, so
    // it survives a change to the expected structure.
    EXPECT_EQ(mcp_config(full).dump().find("sk-geheim"), std::string::npos);

    // Without work_dir, context keys and engine settings: the running program and the
    // folder above its own folder, unless the engine-folder variable names one.
    ScopedEnv no_engine_dir("LUMIVANE_ENGINE_DIR", std::nullopt);
    // Empty strings count the same as absent entries, so each of the three falls back or is left
    // out.
    const Json bare = mcp_config(Json{{"engine_executable", ""}, {"engine_dir", ""}, {"work_dir", ""}});
    const Json& server = bare["mcpServers"]["lumivane"];
    const fs::path program = lumivane::running_program_path();
    EXPECT_EQ(server["command"], program.string());
    // There is no TMPDIR entry without a work_dir. The engine folder is two levels up from the
    // program file: for /a/runtime/engine it would be /a.
    EXPECT_EQ(server["env"].dump(),
              Json({{"LUMIVANE_ENGINE_DIR", fs::weakly_canonical(program.parent_path().parent_path()).string()},
                    {"LUMIVANE_MCP_CONTEXT", "{}"}})
                  .dump());
    {
        // With no engine_dir in the settings the variable decides, and its link is resolved like
        // one from the settings.
        ScopedEnv engine_dir("LUMIVANE_ENGINE_DIR", (root_ / "engine-link").string());
        EXPECT_EQ(mcp_config(Json::object())["mcpServers"]["lumivane"]["env"]["LUMIVANE_ENGINE_DIR"],
                  (root_ / "engine").string());
    }
    {
        // HOME points to the test root, so the tilde paths expand to folders this test created,
        // one of them a link.
        ScopedEnv home("HOME", root_.string());
        const Json tilde = mcp_config(Json{{"engine_dir", "~/engine-link"}, {"work_dir", "~/scratch"}});
        EXPECT_EQ(tilde["mcpServers"]["lumivane"]["env"]["LUMIVANE_ENGINE_DIR"], (root_ / "engine").string());
        EXPECT_EQ(tilde["mcpServers"]["lumivane"]["env"]["TMPDIR"], (root_ / "scratch").string());
    }
}

TEST_F(ClaudeCli, ChildEnvironmentHasNoSecretsAndTheRuntimeFolderFirst) {
    ScopedEnv deepseek("DEEPSEEK_API_KEY", "sk-deepseek");
    ScopedEnv openai("OPENAI_API_KEY", "sk-openai");
    ScopedEnv runtime_config("LUMIVANE_RUNTIME_CONFIG", "/geheim.json");
    // The parent says 0 on purpose: finding 1 in the child proves that the client overrides the
    // value instead of passing it through.
    ScopedEnv utf8("PYTHONUTF8", "0");
    ScopedEnv kept("LUMIVANE_CLAUDE_TEST_KEPT", "bleibt");
    // Copied before the loop changes PATH; the pointer from getenv must not be relied on after a
    // setenv.
    const std::string inherited = std::getenv("PATH") ? std::getenv("PATH") : "";

    // The runtime folder carries the interpreter, so the fake also starts with no PATH of its own.
    fs::create_directories(root_ / "rt");
    fs::create_symlink("/usr/bin/python3", root_ / "rt" / "python3");
    fs::create_directory_symlink(root_ / "rt", root_ / "rt-link");
    Json settings = cfg();
    settings["runtime_path"] = (root_ / "rt-link").string();
    ClaudeCodeClient client(settings);
    for (const std::string& path : {inherited, std::string()}) {
        SCOPED_TRACE(path);
        ScopedEnv path_env("PATH", path);
        EXPECT_EQ(ask(client, Json::array()), "Antwort");
        const Json env = recorded()["env"];
        for (const char* secret : {"DEEPSEEK_API_KEY", "OPENAI_API_KEY", "LUMIVANE_RUNTIME_CONFIG"})
            EXPECT_FALSE(env.contains(secret)) << secret;
        EXPECT_EQ(env["PYTHONUTF8"], "1");
        EXPECT_EQ(env["LUMIVANE_CLAUDE_TEST_KEPT"], "bleibt");
        // With an empty PATH no colon may follow the runtime folder, because an empty entry in
        // PATH stands for the current folder.
        EXPECT_EQ(env["PATH"], (root_ / "rt").string() + (path.empty() ? "" : ":" + path));
    }
}

// ---------------------------------------------------------------------------------------
// Reading the answer

TEST_F(ClaudeCli, OutputIsReadAsTheProgramReportsIt) {
    std::string long_text, cut;
    for (int i = 0; i < 100; ++i) long_text += "Fehlär ";  // 700 characters, umlauts among them
    // Each "Fehlär " has 7 characters, so 42 of them make 294 and the last word without its space
    // completes 300. In bytes that is 343, because the umlaut takes two.
    for (int i = 0; i < 42; ++i) cut += "Fehlär ";
    cut += "Fehlär";  // the first 300 characters
    struct Case {
        std::string output;
        int exit_status;
        std::string answer_or_error;
        bool ok;
        std::string model;
        std::optional<std::string> session;
    };
    const std::string json_message = "Claude-Code-Antwort ist kein gültiges JSON. Anmeldung und CLI-Version prüfen.";
    // The rows settle which sign wins. A truthy is_error, even the text "ja", or a non-zero exit
    // status means failure, with result as the message if it is text. A structured_output that is
    // not null replaces result and is returned as JSON text. A model is named only if modelUsage
    // has exactly one entry. Broken UTF-8 is treated like broken JSON.
    const std::vector<Case> cases{
        {R"({"result": "  Antwort  ", "session_id": "s-1", "modelUsage": {"claude-opus-4": {}}})", 0, "Antwort", true,
         "claude-opus-4", "s-1"},
        {R"({"result": "Antwort", "session_id": "s-2", "modelUsage": {"a": {}, "b": {}}})", 0, "Antwort", true, "", "s-2"},
        {R"({"result": "Antwort", "modelUsage": []})", 0, "Antwort", true, "", std::nullopt},
        {R"({"result": "ignoriert", "structured_output": {"b": "Grün", "a": [1, 2.5]}, "is_error": false})", 0,
         R"({"b": "Grün", "a": [1, 2.5]})", true, "", std::nullopt},
        {R"({"result": " Antwort ", "structured_output": null, "is_error": ""})", 0, "Antwort", true, "", std::nullopt},
        {R"({"result": " \n\t ", "session_id": "s-3"})", 0, "Claude-Code-Antwort ist leer.", false, "", "s-3"},
        {R"({"session_id": "s-4"})", 0, "Claude-Code-Antwort ist leer.", false, "", "s-4"},
        {R"({"result": 42})", 0, "Claude-Code-Antwort ist leer.", false, "", std::nullopt},
        {R"({"is_error": true, "result": ")" + long_text + R"("})", 1, cut, false, "",
         std::nullopt},
        {R"({"is_error": true, "result": null, "session_id": "s-5"})", 0, "Claude Code fehlgeschlagen.", false, "",
         std::nullopt},
        {R"({"is_error": "ja"})", 0, "Claude Code fehlgeschlagen.", false, "", std::nullopt},
        {R"({"result": "Kontingent erschöpft"})", 1, "Kontingent erschöpft", false, "", std::nullopt},
        {R"(["Antwort"])", 0, "Claude Code fehlgeschlagen.", false, "", std::nullopt},
        {"kein json", 3, json_message, false, "", std::nullopt},
        {"", 0, json_message, false, "", std::nullopt},
        {"{\"result\": \"\xff\"}", 0, json_message, false, "", std::nullopt},
    };
    ClaudeCodeClient client(cfg());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // A successful run first, so the reset of model and session shows.
        reply(R"({"result": "vorher", "session_id": "alt", "modelUsage": {"m": {}}})");
        ASSERT_EQ(ask(client, Json::array()), "vorher");
        // Makes sure there is a model to lose; otherwise an empty last_model() after the next run
        // would prove nothing.
        ASSERT_EQ(client.last_model(), "m");
        reply(c.output, c.exit_status);
        if (c.ok) {
            EXPECT_EQ(ask(client, Json::array()), c.answer_or_error);
            EXPECT_EQ(client.last_model(), c.model);
            EXPECT_EQ(client.session_id(), c.session);
        } else {
            EXPECT_THROW_MESSAGE(ask(client, Json::array()), RuntimeError, c.answer_or_error);
            // The model is cleared by a failed run, so a caller cannot attribute the error to the
            // model of the previous answer.
            EXPECT_EQ(client.last_model(), "");
            // An empty answer still reports the session it came from; a failed run does not.
            EXPECT_EQ(client.session_id(), c.session);
        }
    }
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(ClaudeCli, ErrorTextIsCutTo300Characters) {
    std::string text;
    // Alternates characters of one and two bytes, so the 300 kept characters take 450 bytes.
    // Cutting by bytes would end too early and could split an "ö".
    for (int i = 0; i < 400; ++i) text += (i % 2 ? "ö" : "x");
    reply(Json{{"is_error", true}, {"result", text}}.dump(), 1);
    ClaudeCodeClient client(cfg());
    // Catches the exception by hand so that the whole message can be compared; the failure after
    // the call reports a run that did not throw.
    try {
        ask(client, Json::array());
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        const std::string message = e.what();
        std::string expected;
        for (int i = 0; i < 300; ++i) expected += (i % 2 ? "ö" : "x");
        EXPECT_EQ(message, expected);
    }
}

// ---------------------------------------------------------------------------------------
// Images

TEST_F(ClaudeCli, DescribeSceneHandsOverOneCopiedImage) {
    // The capital ending checks that it is matched without regard to case; the copy is named
    // frame.png either way.
    const std::string png = (root_ / "Bild.PNG").string();
    std::ofstream(png, std::ios::binary) << "\x89PNG\r\n\x1a\n";
    ClaudeCodeClient client(cfg());
    EXPECT_EQ(describe(client, png), "Antwort");
    const Json record = recorded();
    // Unlike a plain chat, this run gets one tool, Read, both offered and allowed, since the
    // picture reaches the program as a file and not through standard input.
    EXPECT_EQ(argv_of(record),
              (std::vector<std::string>{fake_claude(), "-p", "--safe-mode", "--no-chrome", "--no-session-persistence",
                                        "--strict-mcp-config", "--mcp-config", R"({"mcpServers": {}})",
                                        "--permission-mode", "dontAsk", "--tools", "Read", "--output-format", "json",
                                        "--allowedTools", "Read"}));
    EXPECT_EQ(record["stdin"], "Lies ausschließlich das Bild frame.png mit Read.\n" + SCENE);
    // The original name Bild.PNG does not show up: the child finds nothing but the renamed copy.
    EXPECT_EQ(record["files"], Json::array({"frame.png"}));
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(ClaudeCli, RefusedImagesNeverStartTheProgram) {
    const std::string tiff = (root_ / "bild.tiff").string();
    std::ofstream(tiff) << "II*";
    ClaudeCodeClient client(cfg());
    EXPECT_THROW_MESSAGE(describe(client, tiff), RuntimeError, "Bildformat für Claude nicht unterstützt.");
    EXPECT_FALSE(started());
    EXPECT_EQ(leftovers(), 0);

    Json settings = cfg();
    settings["cli_supports_vision"] = false;
    ClaudeCodeClient blind(settings);
    // A successful chat first gives the client a session, so that the refused image can be seen to
    // clear it. It also shows that text still works with vision off.
    ASSERT_EQ(ask(blind, Json::array()), "Antwort");
    ASSERT_EQ(blind.session_id(), "s-1");
    // Removes the chat's record; without this the started() check below would report the earlier
    // run.
    forget();
    const std::string off = "Bildübertragung (Vision) ist für dieses CLI-Profil ausgeschaltet.";
    const std::string png = (root_ / "bild.png").string();
    std::ofstream(png) << "png";
    EXPECT_THROW_MESSAGE(describe(blind, png), RuntimeError, off);
    EXPECT_EQ(blind.session_id(), std::nullopt);
    // Calling _run directly with an image meets the same refusal, so the rule does not depend on
    // going through describe_scene.
    EXPECT_THROW_MESSAGE(blind._run("x", png), RuntimeError, off);
    EXPECT_FALSE(started());
    EXPECT_EQ(leftovers(), 0);
}

// ---------------------------------------------------------------------------------------
// Limits, time-out and stopping

TEST_F(ClaudeCli, AgentInstructionLength) {
    // The last character is an ideographic space, so blank is judged by Unicode and not just by
    // ASCII whitespace.
    EXPECT_THROW_MESSAGE(run_agent_chat(cfg(), " \n\t\u3000"), RuntimeError, "Bitte eine Anweisung für Claude eingeben.");
    EXPECT_THROW_MESSAGE(run_agent_chat(cfg(), ""), RuntimeError, "Bitte eine Anweisung für Claude eingeben.");
    std::string longest;
    // 16000 umlauts are 32000 bytes. That they pass below while one more letter is refused shows
    // that the limit counts characters.
    for (int i = 0; i < 16000; ++i) longest += "ä";
    EXPECT_THROW_MESSAGE(run_agent_chat(cfg(), longest + "a"), RuntimeError,
                         "Anweisung ist zu lang (maximal 16000 Zeichen).");
    EXPECT_FALSE(started());
    EXPECT_EQ(run_agent_chat(cfg(), longest)["text"], "Antwort");
    const std::string input = recorded()["stdin"];
    // The instruction stands at the end of the input behind the fixed introduction, so the tail is
    // compared to show that nothing was cut off.
    EXPECT_EQ(input.substr(input.size() - longest.size()), longest);

    // Construction errors pass unchanged.
    Json settings = cfg();
    settings["cli_timeout"] = 0;
    EXPECT_THROW_MESSAGE(run_agent_chat(settings, "Hallo"), RuntimeError,
                         "CLI-Zeitlimit muss zwischen 0,05 und 600 Sekunden liegen.");
}

TEST_F(ClaudeCli, OverlongPromptIsRefusedBeforeStart) {
    ClaudeCodeClient client(cfg());
    const std::string big(131070, 'x');
    // Exactly 131072 bytes, or 128 KiB, still pass, and the record shows that they arrive
    // complete.
    EXPECT_EQ(client._run(std::string(131072, 'x')), "Antwort");
    EXPECT_EQ(recorded()["stdin"].get<std::string>().size(), 131072u);
    forget();
    EXPECT_THROW_MESSAGE(client._run(std::string(131073, 'x')), RuntimeError, "Die CLI-Anfrage ist zu lang.");
    // Turned into JSON, the 131070 letters gain two quotation marks and a two-byte umlaut: 131074
    // bytes. The limit therefore applies to the finished input and not to the text the caller
    // passed.
    EXPECT_THROW_MESSAGE(ask(client, Json(big + "ä")), RuntimeError, "Die CLI-Anfrage ist zu lang.");
    EXPECT_FALSE(started());
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(ClaudeCli, TimeOutStopsTheWholeGroupAndRemovesTheFolder) {
    ::setenv("CLAUDE_FAKE_MODE", "sleep", 1);
    Json settings = cfg();
    // Long enough for the fake to start and write its record, short enough to keep the test quick.
    // The assertion on started() tells a slow start apart from a real failure.
    settings["cli_timeout"] = 3;
    ClaudeCodeClient client(settings);
    EXPECT_THROW_MESSAGE(ask(client, Json::array()), RuntimeError,
                         "Claude Code hat das Zeitlimit überschritten. Bitte erneut versuchen.");
    ASSERT_TRUE(started()) << "the fake did not start within the time-out";
    const Json record = recorded();
    // The child leads a process group of its own, so stopping the group reaches its helpers
    // without touching the test process.
    EXPECT_EQ(record["pgid"], record["pid"]);
    EXPECT_TRUE(group_gone(record["pgid"].get<int>()));
    EXPECT_EQ(leftovers(), 0);
    EXPECT_EQ(client.session_id(), std::nullopt);
}

TEST_F(ClaudeCli, HelperLeftBehindIsStoppedAfterANormalExit) {
    // The helper keeps standard error open: the answer must still come when the program ends.
    ::setenv("CLAUDE_FAKE_MODE", "helper", 1);
    ClaudeCodeClient client(cfg());
    EXPECT_EQ(ask(client, Json::array()), "Antwort");
    const Json record = recorded();
    // The leader has already ended normally, so a group that is gone means the helper it left
    // behind was stopped too.
    EXPECT_TRUE(group_gone(record["pgid"].get<int>()));
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(ClaudeCli, FloodedOutputStopsAtTheLimit) {
    ::setenv("CLAUDE_FAKE_MODE", "flood", 1);
    ClaudeCodeClient client(cfg());
    EXPECT_THROW_MESSAGE(ask(client, Json::array()), RuntimeError, "Die CLI-Ausgabe überschreitet das Limit von 2 MiB.");
    ASSERT_TRUE(started());
    // Reading ends at the limit, but the fake could go on writing, so the client has to stop the
    // group and not merely close its side.
    EXPECT_TRUE(group_gone(recorded()["pgid"].get<int>()));
    EXPECT_EQ(leftovers(), 0);
}

// ---------------------------------------------------------------------------------------
// The agent reaches this engine's MCP service

TEST_F(ClaudeCli, AgentStartsTheEngineAsItsMcpServer) {
    const fs::path engine = root_ / "engine";
    // Builds the engine folder by hand: the bridge script goes into resolve, next to a state file
    // that describes one clip on one track. The clip name checked at the end comes from that file.
    fs::create_directories(engine / "resolve");
    fs::create_directories(root_ / "home");
    fs::copy_file(LUMIVANE_MCP_BRIDGE_FIXTURE, engine / "resolve" / "Lumivane_DeepSeek.py");
    std::ofstream(engine / "resolve" / "fake_resolve_state.json")
        << R"({"reachable": true, "project": "P", "timeline": "T", "timecode": "01:00:00:00",
              "items": [{"name": "A001.mov", "token": "ctx-1", "luts": []}], "current": 0,
              "tracks": {"1": [0]}, "fail": {}})";
    // HOME is an empty folder of the test, which keeps the user's own files under it out of the
    // run.
    ScopedEnv home("HOME", (root_ / "home").string());
    // Unset here, so the engine folder can reach the server only through the configuration built
    // from engine_dir.
    ScopedEnv engine_env("LUMIVANE_ENGINE_DIR", std::nullopt);
    ::setenv("CLAUDE_FAKE_MODE", "mcp", 1);
    for (const bool vision : {true, false}) {
        SCOPED_TRACE(vision);
        Json settings = cfg();
        settings.update(Json{{"engine_executable", lumivane::testing::engine_path()}, {"engine_dir", engine.string()},
                             {"cli_supports_vision", vision}, {"node_index", 1}});
        const Json result = run_agent_chat(settings, "Was ist der aktuelle Clip?");
        // In this mode the answer is the list of tools the fake was allowed to use, so it must
        // follow the vision setting.
        EXPECT_EQ(result["text"], vision ? ALL_READ : TEXT_READ);
        EXPECT_EQ(result["model"], "claude-fake-1");
        EXPECT_EQ(result["session_id"], "mcp-session");
        const Json record = recorded();
        // The engine offers its writing tool too; only the command line keeps it out.
        EXPECT_NE(std::find(record["offered"].begin(), record["offered"].end(), "mcp__lumivane__resolve_grade_clip"),
                  record["offered"].end());
        // The name travelled from the state file through the engine's MCP service to the fake,
        // which proves the whole chain; on failure the recorded tool reply is printed.
        EXPECT_EQ(record["clip"]["clip"], "A001.mov") << record["clip"].dump();
    }
    EXPECT_EQ(leftovers(), 0);
}

}  // namespace
