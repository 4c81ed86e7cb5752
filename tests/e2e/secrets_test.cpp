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

constexpr const char* CANARY = "sk-CANARY-7f3a9c-do-not-print";

class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumivane-e2e-secrets-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ + "/luts");
        Image picture(24, 32);
        for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
            const double t = static_cast<double>(i % 32) / 31.0;
            picture.pixels[i] = {0.2 + 0.6 * t, 0.3 + 0.3 * t, 0.5 - 0.3 * t};
        }
        save_preview(picture, dir_ + "/bild.png");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Runs a command with the key in the configuration and in every secret variable.
    ProgramResult engine(const Json& cfg, std::vector<std::string> command,
                         std::map<std::string, std::string> env = {}) {
        std::ofstream(dir_ + "/cfg.json") << cfg.dump();
        std::vector<std::string> args{engine_path(), "-m", "lumivane.cli", "--config", dir_ + "/cfg.json"};
        args.insert(args.end(), command.begin(), command.end());
        env["HOME"] = dir_;
        env["DEEPSEEK_API_KEY"] = CANARY;
        env["OPENAI_API_KEY"] = CANARY;
        env["LUMIVANE_RUNTIME_CONFIG"] = CANARY;
        env["LSAN_OPTIONS"] = "suppressions=" + (fixtures_dir() / "mcp" / "lsan.supp").string() + ":print_suppressions=0";
        return run_program(args, "", env);
    }

    // Every file below the test folder except the configuration the user wrote the key into.
    void expect_no_file_holds_the_key() const {
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            if (!entry.is_regular_file() || entry.path() == fs::path(dir_) / "cfg.json") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            EXPECT_EQ(bytes.str().find(CANARY), std::string::npos) << entry.path();
        }
    }

    Json http_config(const FakeProvider& provider, const std::string& provider_id) const {
        return Json{{"ai_provider", provider_id},
                    {"ai_profiles", {{provider_id, {{"api_key", CANARY}, {"base_url", provider.url()},
                                                    {"model", "m-text"}, {"vision_model", "m-vision"}}}}},
                    {"lut_dir", dir_ + "/luts"}};
    }

    std::string dir_;
};

void expect_no_key(const ProgramResult& r) {
    EXPECT_EQ(r.out.find(CANARY), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(CANARY), std::string::npos) << r.err;
}

TEST_F(Secrets, FailingModelCommandsNeverShowTheKey) {
    // Every request is refused, and the refusal body itself carries the key.
    FakeProvider provider(Json{{"*", {{{"status", 401}, {"body", std::string("bad key ") + CANARY}}}}});
    for (const std::string provider_id : {"deepseek", "openai_compatible", "anthropic"}) {
        SCOPED_TRACE(provider_id);
        const Json cfg = http_config(provider, provider_id);
        for (const bool json : {false, true}) {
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
            EXPECT_EQ(r.status, 0);
            expect_no_key(r);
        }
    }
    EXPECT_FALSE(fs::exists(dir_ + "/luts/geheim.cube"));
    expect_no_file_holds_the_key();
    // The key did travel, but only to the configured provider, and only in its header.
    for (const Json& request : provider.requests()) {
        const std::string body = request["body"].is_string() ? request["body"].get<std::string>() : request["body"].dump();
        EXPECT_EQ(body.find(CANARY), std::string::npos);
    }
}

TEST_F(Secrets, AiProgramsNeverReceiveTheKey) {
    const std::string record = dir_ + "/record.jsonl";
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
    const ProgramResult c = engine(cfg, {"check", "--json"}, env);
    expect_no_key(c);

    std::ifstream in(record);
    std::string line;
    int runs = 0;
    while (std::getline(in, line)) {
        ++runs;
        EXPECT_EQ(line.find(CANARY), std::string::npos) << line;
        const Json started = Json::parse(line);
        for (const char* name : {"DEEPSEEK_API_KEY", "OPENAI_API_KEY", "LUMIVANE_RUNTIME_CONFIG"})
            EXPECT_FALSE(started["env"].contains(name)) << name;
    }
    EXPECT_GE(runs, 3);
    expect_no_file_holds_the_key();
}

}  // namespace
