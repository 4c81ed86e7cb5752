// Loading and saving the configuration map.
#include "lumivane/config.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/errors.hpp"
#include "test_support.hpp"

using namespace lumivane;
namespace fs = std::filesystem;

namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumivane-config-test-XXXXXX";
        home_ = ::mkdtemp(tmpl);
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("DEEPSEEK_API_KEY");
    }
    void TearDown() override {
        ::setenv("HOME", old_home_.c_str(), 1);
        ::unsetenv("DEEPSEEK_API_KEY");
        fs::remove_all(home_);
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = home_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    Json load_from_stdin(const std::string& text) {
        std::istringstream in(text);
        auto* old = std::cin.rdbuf(in.rdbuf());
        try {
            Json cfg = config::load("-");
            std::cin.rdbuf(old);
            return cfg;
        } catch (...) {
            std::cin.rdbuf(old);
            throw;
        }
    }
    std::string home_, old_home_;
};

}  // namespace

TEST_F(ConfigTest, MissingFileGivesDefaultsInOrderWithKeyFromEnvironment) {
    ::setenv("DEEPSEEK_API_KEY", "sk-env", 1);
    const Json cfg = config::load();
    EXPECT_EQ(config::config_path(), home_ + "/.lumivane_deepseek.json");
    std::vector<std::string> keys;
    for (const auto& [k, v] : cfg.items()) keys.push_back(k);
    const std::vector<std::string> expected{
        "ai_backend", "ai_provider", "cli_provider", "api_key", "model", "vision_model", "base_url", "style",
        "strength", "node_index", "lut_size", "use_ai", "use_vision", "protect_skin", "method", "mode",
        "normalize_before_reference_lut", "input_transfer", "auto_exposure", "write_dctl", "conversion_lut",
        "lut_dir", "engine_executable", "engine_dir", "sample_frames"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(cfg["api_key"], "sk-env");
    EXPECT_EQ(cfg["engine_dir"], home_ + "/Lumivane");
    EXPECT_EQ(cfg["strength"], 1.0);
    EXPECT_TRUE(cfg["strength"].is_number_float());
    EXPECT_EQ(cfg["lut_size"], 33);
    EXPECT_EQ(cfg["style"], "natuerlicher, filmischer Look mit sauberen Hauttoenen");
}

TEST_F(ConfigTest, EmptyValuesCountAsNoSettings) {
    for (const char* text : {"null", "{}", "false", "[]", "0", "\"\""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(config::load(write("c.json", text)), config::load(home_ + "/absent.json"));
    }
}

TEST_F(ConfigTest, FileMergesShallowlyAndKeepsUnknownKeys) {
    ::setenv("DEEPSEEK_API_KEY", "sk-env", 1);
    const Json cfg = config::load(write("c.json",
        R"({"api_key": "", "lut_dir": "~/LUTs", "ai_profiles": {"openai_compatible": {"model": "x"}}, "zz": [1, 2]})"));
    EXPECT_EQ(cfg["api_key"], "sk-env");
    EXPECT_EQ(cfg["lut_dir"], home_ + "/LUTs");
    EXPECT_EQ(cfg["ai_profiles"]["openai_compatible"]["model"], "x");
    EXPECT_EQ(cfg["zz"], Json::array({1, 2}));
    EXPECT_EQ(config::load(write("d.json", R"({"api_key": "sk-file"})"))["api_key"], "sk-file");
}

TEST_F(ConfigTest, UnreadableFilesFailWithThePathAndTheReason) {
    const std::string trailing = write("trailing.json", "{\"style\": \"x\",}");
    try {
        config::load(trailing);
        FAIL() << "trailing comma accepted";
    } catch (const RuntimeError& e) {
        const std::string msg = e.what();
        EXPECT_EQ(msg.rfind("Konfiguration " + trailing + " ist unlesbar: ", 0), 0u) << msg;
        EXPECT_GT(msg.size(), ("Konfiguration " + trailing + " ist unlesbar: ").size());
    }
    fs::create_directory(home_ + "/folder.json");
    const struct { const char* name; std::string path; } cases[] = {
        {"folder", home_ + "/folder.json"},
        {"list", write("list.json", "[1, 2]")},
        {"number", write("number.json", "5")},
        {"invalid utf-8", write("bad.json", "{\"style\": \"\xff\xfe\"}")},
        {"empty file", write("empty.json", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            config::load(c.path);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Konfiguration " + c.path + " ist unlesbar: ", 0), 0u) << e.what();
        }
    }
}

TEST_F(ConfigTest, StandardInput) {
    const Json cfg = load_from_stdin(R"({"style": "kuehl", "lut_dir": "~/x"})");
    Json expected = config::load(home_ + "/absent.json");
    expected["style"] = "kuehl";
    expected["lut_dir"] = home_ + "/x";
    EXPECT_EQ(cfg, expected);
    for (const char* text : {"[1]", "null", "{", "", "\"text\""}) {
        SCOPED_TRACE(text);
        EXPECT_THROW_MESSAGE(load_from_stdin(text), RuntimeError, "Übergebene KI-Einstellungen sind unlesbar.");
    }
}

TEST_F(ConfigTest, SaveRoundTripsPrivatelyInPythonLayout) {
    const std::string path = write("saved.json", "{}");
    ::chmod(path.c_str(), 0644);
    Json cfg = config::load(path);
    cfg["unbekannt"] = {{"ä", 0.1}, {"leer", Json::array()}};
    EXPECT_EQ(config::save(cfg, path), path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(config::load(path), cfg);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    EXPECT_EQ(s.rfind("{\n  \"ai_backend\": \"api\",\n  \"ai_provider\": \"deepseek\",\n", 0), 0u) << s;
    EXPECT_NE(s.find("  \"strength\": 1.0,\n"), std::string::npos);
    EXPECT_NE(s.find("  \"unbekannt\": {\n    \"ä\": 0.1,\n    \"leer\": []\n  }\n}\n"), std::string::npos) << s;
    // No temporary file stays behind.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(home_)) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
}
