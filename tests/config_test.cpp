// Loading and saving the configuration map.
#include "lumivane/config.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/errors.hpp"
#include "support/resolve_folders.hpp"
#include "test_support.hpp"

using namespace lumivane;
namespace fs = std::filesystem;

namespace {

// Gives each test an empty home folder, so that the default configuration path and every ~ lead
// there. The key variable is cleared before and after, because a key from the developer's
// environment would otherwise become the api_key of the loaded configuration.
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
    // Binary mode passes the bytes on unchanged, which the cases with a byte-order mark and broken
    // UTF-8 need. The stream closes within its statement, so the file is complete when the path is
    // returned.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = home_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Loads from "-" while std::cin reads from the given text. The old buffer must be put back on
    // both ways out, because the text's own buffer is destroyed when this function ends.
    Json load_from_stdin(const std::string& text) {
        std::istringstream in(text);
        // Setting a buffer also clears the stream's state, so an end of input reached in one call
        // doesn't spoil the next.
        auto* old = std::cin.rdbuf(in.rdbuf());
        try {
            Json cfg = config::load("-");
            std::cin.rdbuf(old);
            return cfg;
        } catch (...) {
            // The buffer is restored first and the exception then passed on unchanged, as the
            // tests check its type and message.
            std::cin.rdbuf(old);
            throw;
        }
    }
    std::string home_, old_home_;
};

}  // namespace

TEST_F(ConfigTest, MissingFileGivesDefaultsInOrderWithKeyFromEnvironment) {
    ::setenv("DEEPSEEK_API_KEY", "sk-env", 1);
    // No path is given, so load uses config_path(), where the fresh home folder has no file.
    const Json cfg = config::load();
    EXPECT_EQ(config::config_path(), home_ + "/.lumivane_deepseek.json");
    // The keys are collected in the order they are stored, so a reordered default fails the test
    // just like a missing one.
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
    // A comparison with 1.0 would also accept the integer 1. The type matters because a float is
    // saved as 1.0.
    EXPECT_TRUE(cfg["strength"].is_number_float());
    EXPECT_EQ(cfg["lut_size"], 33);
    EXPECT_EQ(cfg["style"], "natuerlicher, filmischer Look mit sauberen Hauttoenen");
}

// Without --lut-dir a grade lands in Resolve's LUT folder of the system it runs on: on Linux
// a grade must never create the macOS path at the root of the file system.
TEST(ConfigDefaults, LutDirIsResolvesFolderOfThisSystem) {
    EXPECT_EQ(config::defaults()["lut_dir"], resolve_lut_folder());
#if defined(__APPLE__)
    EXPECT_EQ(resolve_lut_folder(), "/Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT/Lumivane");
#elif defined(__linux__)
    EXPECT_EQ(resolve_lut_folder(), "/opt/resolve/LUT/Lumivane");
#endif
}

TEST_F(ConfigTest, EmptyValuesCountAsNoSettings) {
    // Values that Python treats as false stand for no settings at all. This covers 0 but not 5,
    // and an empty list but not [1, 2]; those fail in the test of unreadable files.
    for (const char* text : {"null", "{}", "false", "[]", "0", "\"\""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(config::load(write("c.json", text)), config::load(home_ + "/absent.json"));
    }
}

TEST_F(ConfigTest, FileMergesShallowlyAndKeepsUnknownKeys) {
    ::setenv("DEEPSEEK_API_KEY", "sk-env", 1);
    // An empty api_key in the file counts as missing and falls back to the environment. Keys
    // without a default, such as zz, are kept as they are.
    const Json cfg = config::load(write("c.json",
        R"({"api_key": "", "lut_dir": "~/LUTs", "ai_profiles": {"openai_compatible": {"model": "x"}}, "zz": [1, 2]})"));
    EXPECT_EQ(cfg["api_key"], "sk-env");
    EXPECT_EQ(cfg["lut_dir"], home_ + "/LUTs");
    EXPECT_EQ(cfg["ai_profiles"]["openai_compatible"]["model"], "x");
    EXPECT_EQ(cfg["zz"], Json::array({1, 2}));
    // The environment variable is still set here, so a key in the file wins over it.
    EXPECT_EQ(config::load(write("d.json", R"({"api_key": "sk-file"})"))["api_key"], "sk-file");
}

TEST_F(ConfigTest, UnreadableFilesFailWithThePathAndTheReason) {
    // The reason is Python's, by position only: never the text, which may hold a key.
    const std::string key = "sk-CANARY-7f3a9c";
    // The positions count from 0 and columns from 1. The text before the key is 13 characters long
    // and the key 16, so the line break after it is character 29, column 30. Syntax errors count
    // characters, so ä is one, while UTF-8 errors count bytes.
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"trailing comma", "{\"style\": \"x\",}",
         "Expecting property name enclosed in double quotes: line 1 column 15 (char 14)"},
        {"line break in the key", "{\"api_key\": \"" + key + "\n-rest\"}",
         "Invalid control character at: line 1 column 30 (char 29)"},
        {"unterminated key", "{\"api_key\": \"" + key, "Unterminated string starting at: line 1 column 13 (char 12)"},
        {"garbage after the key", "{\"api_key\": \"" + key + "\" garbage}",
         "Expecting ',' delimiter: line 1 column 32 (char 31)"},
        {"positions count characters", "{\n  \"api_key\": \"" + key + "\",\n  \"style\": \"ä\" \"x\"\n}",
         "Expecting ',' delimiter: line 3 column 16 (char 50)"},
        {"byte-order mark", "\xef\xbb\xbf{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {"invalid utf-8", "{\"style\": \"\xff\xfe\"}",
         "'utf-8' codec can't decode byte 0xff in position 11: invalid start byte"},
        {"cut utf-8", "{\"api_key\": \"" + key + "\xe2\x82",
         "'utf-8' codec can't decode bytes in position 29-30: unexpected end of data"},
        {"empty file", "", "Expecting value: line 1 column 1 (char 0)"},
        {"list", "[1, 2]", "Erwartet wird ein JSON-Objekt mit Einstellungen."},
        {"number", "5", "Erwartet wird ein JSON-Objekt mit Einstellungen."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("broken.json", c.text);
        // The complete message is spelled out for each case, so any part of the key turning up in
        // it would not match.
        EXPECT_THROW_MESSAGE(config::load(path), RuntimeError, "Konfiguration " + path + " ist unlesbar: " + c.reason);
    }
    // A folder can be found but not read as a file. The message then carries the system's error
    // number and the quoted path.
    fs::create_directory(home_ + "/folder.json");
    EXPECT_THROW_MESSAGE(config::load(home_ + "/folder.json"), RuntimeError,
                         "Konfiguration " + home_ + "/folder.json ist unlesbar: [Errno 21] Is a directory: '" + home_ +
                             "/folder.json'");
}

TEST_F(ConfigTest, StandardInput) {
    const Json cfg = load_from_stdin(R"({"style": "kuehl", "lut_dir": "~/x"})");
    // Settings from standard input are laid over the same defaults as a file, including the
    // expansion of ~.
    Json expected = config::load(home_ + "/absent.json");
    expected["style"] = "kuehl";
    expected["lut_dir"] = home_ + "/x";
    EXPECT_EQ(cfg, expected);
    // Here every failure gives the same sentence without a reason or position. Unlike in a file,
    // null is refused too.
    for (const char* text : {"[1]", "null", "{", "", "\"text\"", "{\"api_key\": \"sk-1\n2\"}", "{\"a\": \"\xff\"}"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW_MESSAGE(load_from_stdin(text), RuntimeError, "Übergebene KI-Einstellungen sind unlesbar.");
    }
}

TEST_F(ConfigTest, SaveRoundTripsPrivatelyInPythonLayout) {
    // The file exists beforehand and is readable by others, so the check for 0600 shows that save
    // narrows the rights of an existing file.
    const std::string path = write("saved.json", "{}");
    ::chmod(path.c_str(), 0644);
    Json cfg = config::load(path);
    // A nested value under an unknown key, with an umlaut, a fraction and an empty list, covers
    // the parts of the layout that the defaults don't.
    cfg["unbekannt"] = {{"ä", 0.1}, {"leer", Json::array()}};
    EXPECT_EQ(config::save(cfg, path), path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask leaves only the permission bits, since st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(config::load(path), cfg);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    // Position 0 limits the search to the start of the text: two spaces of indentation, and the
    // keys in their default order.
    EXPECT_EQ(s.rfind("{\n  \"ai_backend\": \"api\",\n  \"ai_provider\": \"deepseek\",\n", 0), 0u) << s;
    EXPECT_NE(s.find("  \"strength\": 1.0,\n"), std::string::npos);
    // The umlaut is written as itself and not as an escape, the empty list stays on one line, and
    // the file ends with a line break.
    EXPECT_NE(s.find("  \"unbekannt\": {\n    \"ä\": 0.1,\n    \"leer\": []\n  }\n}\n"), std::string::npos) << s;
    // No temporary file stays behind.
    int files = 0;
    // Each regular file adds 1, and the home folder started out empty, so the only one left must
    // be saved.json.
    for (const auto& entry : fs::directory_iterator(home_)) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
}
