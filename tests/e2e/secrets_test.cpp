// A recognisable API key, given in the configuration and in the environment, must never show
// up in anything the engine prints or writes, nor in the environment of a program it starts:
// `check`, a model-assisted grade that fails, `review` and `agent`, each through the built engine.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fake_engine.hpp"
#include "fake_provider.hpp"
#include "lumivane/imageio.hpp"
#include "run_program.hpp"
#include "support/json_out.hpp"
#include "support/pixels.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
namespace fs = std::filesystem;

namespace {

// Plants one marker string as the API key, runs the built engine and searches for the marker in
// its output, in the files left in a temporary folder and in the environments that started
// programs record. The fixture gives each test a fresh folder, which is also HOME, and its
// engine() helper writes cfg.json and sets the three secret variables on every run. The tests
// supply what provokes a leak: a provider that refuses with the key in its answer, recording child
// programs, or a configuration file broken around the key. Where child programs matter, the tests
// also require proof that they ran, because an absent record contains no marker either.
constexpr const char* CANARY = "sk-CANARY-7f3a9c-do-not-print";

class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/lumivane-e2e-secrets-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ + "/luts");
        Image picture(24, 32);
        for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
            // With 32 columns t runs from 0 to 1 along a row: red climbs from 0.2 to 0.8, green
            // from 0.3 to 0.6, and blue falls from 0.5 to 0.2.
            const double t = static_cast<double>(i % 32) / 31.0;
            picture.pixels[i] = {0.2 + 0.6 * t, 0.3 + 0.3 * t, 0.5 - 0.3 * t};
        }
        save_preview(picture, dir_ + "/bild.png");
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Runs a command with the key in the configuration and in every secret variable.
    ProgramResult engine(const Json& cfg, std::vector<std::string> command,
                         std::map<std::string, std::string> env = {}) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the engine starts. Each call overwrites the configuration of the previous one.
        std::ofstream(dir_ + "/cfg.json") << cfg.dump();
        std::vector<std::string> args{engine_path(), "-m", "lumivane.cli", "--config", dir_ + "/cfg.json"};
        args.insert(args.end(), command.begin(), command.end());
        // These entries are set after the caller's and replace any of the same name, so no test
        // can switch off the planted key by accident. HOME inside the test folder brings files
        // written below it into the later search.
        env["HOME"] = dir_;
        env["DEEPSEEK_API_KEY"] = CANARY;
        env["OPENAI_API_KEY"] = CANARY;
        env["LUMIVANE_RUNTIME_CONFIG"] = CANARY;
        // Leaks listed in the suppression file do not fail the run, and print_suppressions=0 keeps
        // the sanitizer's summary of them out of the standard error that the tests read.
        env["LSAN_OPTIONS"] = "suppressions=" + (fixtures_dir() / "mcp" / "lsan.supp").string() + ":print_suppressions=0";
        return run_program(args, "", env);
    }

    // Every file below the test folder except the configuration the user wrote the key into.
    void expect_no_file_holds_the_key() const {
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            // The full path is compared, so a cfg.json in a subfolder would still be searched.
            if (!entry.is_regular_file() || entry.path() == fs::path(dir_) / "cfg.json") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            // The whole file is read as bytes, pictures included. An empty file yields an empty
            // string and passes.
            bytes << in.rdbuf();
            EXPECT_EQ(bytes.str().find(CANARY), std::string::npos) << entry.path();
        }
    }

    // The id is used twice, as the chosen provider and as the name of its profile; the two must
    // agree for the profile with the key and the fake address to be the chosen one.
    Json http_config(const FakeProvider& provider, const std::string& provider_id) const {
        return Json{{"ai_provider", provider_id},
                    {"ai_profiles", {{provider_id, {{"api_key", CANARY}, {"base_url", provider.url()},
                                                    {"model", "m-text"}, {"vision_model", "m-vision"}}}}},
                    {"lut_dir", dir_ + "/luts"}};
    }

    std::string dir_;
};

// The two streams are searched separately, so a failure tells which one leaked and shows its text.
void expect_no_key(const ProgramResult& r) {
    EXPECT_EQ(r.out.find(CANARY), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(CANARY), std::string::npos) << r.err;
}

TEST_F(Secrets, FailingModelCommandsNeverShowTheKey) {
    // Every request is refused, and the refusal body itself carries the key.
    FakeProvider provider(Json{{"*", {{{"status", 401}, {"body", std::string("bad key ") + CANARY}}}}});
    // The three ids all point at the same fake server, so requests() further down holds the
    // traffic of every round.
    for (const std::string provider_id : {"deepseek", "openai_compatible", "anthropic"}) {
        SCOPED_TRACE(provider_id);
        const Json cfg = http_config(provider, provider_id);
        for (const bool json : {false, true}) {
            // The commands are built anew in each round because --json is appended to them in
            // place.
            std::vector<std::string> check{"check"}, grade{"grade", dir_ + "/bild.png", "--name", "geheim"},
                review{"review", dir_ + "/bild.png", "-r", dir_ + "/bild.png"};
            if (json) {
                for (auto* command : {&check, &grade, &review}) command->push_back("--json");
            }
            const ProgramResult c = engine(cfg, check);
            EXPECT_EQ(c.status, 1);
            expect_no_key(c);
            const ProgramResult g = engine(cfg, grade);
            EXPECT_EQ(g.status, 1);
            expect_no_key(g);
            const ProgramResult r = engine(cfg, review);
            // Unlike check and grade, review is expected to end with 0 although the provider
            // refuses; the key has to stay out of the output on both paths.
            EXPECT_EQ(r.status, 0);
            expect_no_key(r);
        }
    }
    EXPECT_FALSE(fs::exists(dir_ + "/luts/geheim.cube"));
    // Searching once is enough here: the folder has collected what 3 providers x 2 output forms x
    // 3 commands = 18 runs left behind.
    expect_no_file_holds_the_key();
    // The key did travel, but only to the configured provider, and only in its header.
    for (const Json& request : provider.requests()) {
        // A body that was parsed as JSON is turned back into text first. The marker consists of
        // letters, digits and hyphens, which JSON does not escape, so a plain search finds it in
        // either form.
        const std::string body = request["body"].is_string() ? request["body"].get<std::string>() : request["body"].dump();
        EXPECT_EQ(body.find(CANARY), std::string::npos);
    }
}

TEST_F(Secrets, AiProgramsNeverReceiveTheKey) {
    const std::string record = dir_ + "/record.jsonl";
    // The key stands at the top level here, beside a backend that starts a program instead of
    // calling an HTTP provider.
    const Json cfg{{"api_key", CANARY},
                   {"lut_dir", dir_ + "/luts"},
                   {"work_dir", dir_ + "/work"},
                   {"ai_backend", "cli"},
                   {"cli_provider", "echo"},
                   {"cli_profiles", {{"echo", {{"executable", (fixtures_dir() / "cli" / "fake_cli.py").string()},
                                               {"arguments", Json::array()}, {"model", "echo-1"}}}}}};
    // The agent reads the Resolve context through the fake bridge script.
    const fs::path engine_dir = make_fake_engine_dir(dir_);
    std::ofstream(dir_ + "/prompt.txt") << "Wie wirkt der Clip?";
    // These variables go to the engine, and the fake program below it needs them too: they set its
    // mode and name the file in which it records each start.
    const std::map<std::string, std::string> env{{"LUMIVANE_FAKE_CLI_MODE", "echo"},
                                                 {"LUMIVANE_FAKE_CLI_RECORD", record},
                                                 {"LUMIVANE_ENGINE_DIR", engine_dir.string()}};
    const ProgramResult a = engine(cfg, {"agent", "--promptfile", dir_ + "/prompt.txt", "--json"}, env);
    EXPECT_EQ(a.status, 0) << a.err;
    expect_no_key(a);
    // The echoed prompt is no look object, so the grade fails after the program ran.
    const ProgramResult g = engine(cfg, {"grade", dir_ + "/bild.png", "--no-vision", "--json"}, env);
    EXPECT_EQ(g.status, 1);
    expect_no_key(g);
    // Only the output is judged here; the exit status of this check is left open.
    const ProgramResult c = engine(cfg, {"check", "--json"}, env);
    expect_no_key(c);

    std::ifstream in(record);
    std::string line;
    int runs = 0;
    while (std::getline(in, line)) {
        ++runs;
        // The search covers the complete record of a start, not just its environment.
        EXPECT_EQ(line.find(CANARY), std::string::npos) << line;
        const Json started = Json::parse(line);
        // The names themselves must be absent; an emptied or masked value would fail as well.
        for (const char* name : {"DEEPSEEK_API_KEY", "OPENAI_API_KEY", "LUMIVANE_RUNTIME_CONFIG"})
            EXPECT_FALSE(started["env"].contains(name)) << name;
    }
    // Three commands ran, each expected to start the program at least once. Without this bound a
    // missing record would skip the loop and pass.
    EXPECT_GE(runs, 3);
    expect_no_file_holds_the_key();
}

// A configuration broken inside or just after the key: the reason names the place, never
// the text, in `check` (JSON and standard error) and in a tool error of the MCP service.
TEST_F(Secrets, BrokenConfigurationsNeverShowTheKey) {
    // Opens the JSON string but does not close it; each case below adds its own ending.
    const std::string key = std::string("\"") + CANARY;
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"line break inside the key", "{\"style\": \"x\",\n \"api_key\": " + key + "\n-rest\"}",
         "Invalid control character at: line 2 column 43 (char 57)"},
        {"unterminated key", "{\"api_key\": " + key, "Unterminated string starting at: line 1 column 13 (char 12)"},
        {"key followed by garbage", "{\"api_key\": " + key + "\" garbage}",
         "Expecting ',' delimiter: line 1 column 45 (char 44)"},
    };
    const fs::path engine_dir = make_fake_engine_dir(dir_);
    // No --config is passed in this test; the engine finds this file through HOME.
    const std::string config = dir_ + "/.lumivane_deepseek.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Binary mode writes the text unchanged, which the character positions in the reasons
        // depend on.
        std::ofstream(config, std::ios::binary | std::ios::trunc) << c.text;
        const std::string message = "RuntimeError: Konfiguration " + config + " ist unlesbar: " + c.reason;

        // Started directly and not through engine(), which would pass --config with a valid file
        // and never reach the broken one.
        const ProgramResult json = run_program({engine_path(), "-m", "lumivane.cli", "check", "--json"}, "",
                                               {{"HOME", dir_}}, {"DEEPSEEK_API_KEY"});
        EXPECT_EQ(json.status, 1);
        // Comparing the complete output rules out any further text around the reason.
        EXPECT_EQ(json.out, dump_json(Json{{"error", message}}) + "\n");
        expect_no_key(json);

        const ProgramResult text =
            run_program({engine_path(), "-m", "lumivane.cli", "check"}, "", {{"HOME", dir_}}, {"DEEPSEEK_API_KEY"});
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.err, "FEHLER: " + message + "\n");
        expect_no_key(text);

        const std::string suppressions = (fixtures_dir() / "mcp" / "lsan.supp").string();
        const ProgramResult mcp = run_program(
            {engine_path(), "-m", "lumivane.mcp_server"},
            R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "resolve_current_clip"}})" "\n",
            {{"HOME", dir_},
             {"LUMIVANE_ENGINE_DIR", engine_dir.string()},
             {"LSAN_OPTIONS", "suppressions=" + suppressions + ":print_suppressions=0"}},
            {"DEEPSEEK_API_KEY"});
        // A broken configuration does not end the service with an error status; the failure
        // travels inside the tool result, marked by isError.
        EXPECT_EQ(mcp.status, 0) << mcp.err;
        const Json reply = Json::parse(mcp.out);
        EXPECT_EQ(reply["result"]["isError"], true);
        // The service reports the same reason without the error class, so the 14 characters of the
        // prefix are cut off.
        EXPECT_EQ(reply["result"]["content"][0]["text"], message.substr(std::string("RuntimeError: ").size()));
        expect_no_key(mcp);
    }
}

// Every kind of child the engine starts gets the one child environment: a generic AI program,
// Claude Code and the media tools (ffprobe here) each record what they were given, and none
// of the secret variables reaches any of them, while an ordinary variable does.
TEST_F(Secrets, NoKindOfChildReceivesASecretVariable) {
    const std::string record = dir_ + "/child_env.json";
    const fs::path bin = fs::path(dir_) / "bin";
    fs::create_directories(bin);
    // Stands in for ffprobe: it writes its whole environment to the file named by LV_RECORD and
    // then fails. The outcome of the dji command does not matter, only the record.
    std::ofstream(bin / "ffprobe") << "#!/bin/sh\n/usr/bin/python3 -c 'import json, os, sys; "
                                      "json.dump({\"env\": dict(os.environ)}, open(sys.argv[1], \"w\"))' \"$LV_RECORD\"\n"
                                      "exit 1\n";
    // Without the execute bit the script could not be started through PATH.
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    std::ofstream(dir_ + "/clip.mp4") << "kein Video";
    const std::string path = bin.string() + ":" + std::getenv("PATH");
    const struct {
        const char* name;
        Json cfg;
        std::vector<std::string> command;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"generic AI program",
         {{"ai_backend", "cli"},
          {"cli_provider", "echo"},
          {"cli_profiles", {{"echo", {{"executable", (fixtures_dir() / "cli" / "fake_cli.py").string()},
                                      {"arguments", Json::array()}, {"model", "echo-1"}}}}}},
         {"check", "--json"},
         {{"LUMIVANE_FAKE_CLI_MODE", "echo"}, {"LUMIVANE_FAKE_CLI_RECORD", record}}},
        {"Claude Code",
         {{"ai_backend", "cli"}, {"cli_provider", "claude"},
          {"claude_path", (fixtures_dir() / "cli" / "claude_fake.py").string()}},
         {"check", "--json"},
         {{"CLAUDE_FAKE_RECORD", record}}},
        {"ffprobe", Json::object(), {"dji", dir_ + "/clip.mp4", "--json"}, {{"LV_RECORD", record}, {"PATH", path}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A record left by the previous case would otherwise pass for proof that this child ran.
        fs::remove(record);
        std::map<std::string, std::string> env = c.env;
        // The control value: if it arrives while the secret names are missing, the environment was
        // filtered and not simply left empty.
        env["LV_ORDINARY"] = "bleibt";
        const ProgramResult r = engine(c.cfg, c.command, env);
        expect_no_key(r);
        std::ifstream in(record);
        std::string text, line;
        while (std::getline(in, line)) text += line + "\n";
        ASSERT_FALSE(text.empty()) << "the child never ran: " << r.out << r.err;
        EXPECT_EQ(text.find(CANARY), std::string::npos);
        // A program started several times may leave several lines. The first is parsed, while the
        // search above covered them all; every line read got a line end, so the find succeeds.
        const Json started = Json::parse(text.substr(0, text.find('\n')));
        for (const char* name : {"DEEPSEEK_API_KEY", "OPENAI_API_KEY", "LUMIVANE_RUNTIME_CONFIG"})
            EXPECT_FALSE(started["env"].contains(name)) << name;
        EXPECT_EQ(started["env"]["LV_ORDINARY"], "bleibt");
    }
}

}  // namespace
