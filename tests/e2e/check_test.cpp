// `check` through the built engine: the report record as JSON and as key listing, the one
// connection test against a scripted provider, --offline, and the exit statuses.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_provider.hpp"
#include "run_program.hpp"
#include "support/json_out.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
namespace fs = std::filesystem;

namespace {

// Runs the engine's `check` command as a child process and compares its output, its exit status
// and the requests that reached a scripted provider. Each test gets a temporary folder that serves
// as HOME and holds the configuration and the LUT folder. A test starts a FakeProvider first,
// because config_for puts its URL into the configuration; check then writes that configuration and
// runs the engine, and parse_line turns the output into a record. What the record says about
// connections is then held against the provider's own list of requests.
class CheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/lumivane-e2e-check-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // Existing up front, this folder lets lut_dir_writable be true with the configuration from
        // config_for.
        fs::create_directory(dir_ + "/luts");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the configuration and runs `check` with it; DEEPSEEK_API_KEY never leaks in.
    ProgramResult check(const Json& cfg, std::vector<std::string> flags) {
        // Every call overwrites the same file, so one test can call this repeatedly with different
        // configurations.
        const std::string cfg_path = dir_ + "/cfg.json";
        // The stream is a temporary that is destroyed at the end of this statement, so the file is
        // flushed and closed before the engine starts.
        std::ofstream(cfg_path) << cfg.dump();
        std::vector<std::string> args{engine_path(), "-m", "lumivane.cli", "--config", cfg_path, "check"};
        args.insert(args.end(), flags.begin(), flags.end());
        // HOME points into the test folder, so whatever the engine looks up there does not come
        // from the account running the tests.
        return run_program(args, "", {{"HOME", dir_}}, {"DEEPSEEK_API_KEY"});
    }
    // Passing an empty `key` is how the tests express a connection that has not been set up.
    Json config_for(const FakeProvider& provider, const std::string& key = "sk-check-secret") const {
        return Json{{"api_key", key}, {"base_url", provider.url()}, {"model", "m-text"}, {"lut_dir", dir_ + "/luts"}};
    }
    static Json parse_line(const ProgramResult& r) {
        // EXPECT and not ASSERT, because gtest's fatal assertions can only return from functions
        // without a result. A wrong line count is therefore reported and parsing still goes ahead.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        return Json::parse(r.out);
    }

    std::string dir_;
};

// Keys come back in the order in which the object iterates, so comparing the result with a vector
// checks order as well as presence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

}  // namespace

TEST_F(CheckTest, JsonRecordAfterOneSuccessfulTextRequest) {
    // The provider reports a different model from the requested "m-text", so the record can only
    // show "m-reported" if it took the name from the answer.
    FakeProvider provider(R"({"/chat/completions": [{"chat": "OK", "model": "m-reported"}]})");
    const ProgramResult r = check(config_for(provider), {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Json record = parse_line(r);
    // Comparing the whole vector makes an added, missing or moved key fail, not just a wrong
    // value.
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"version", "config_path", "lut_dir", "lut_dir_writable", "engine", "runtime",
                                        "eigen", "imageio", "ffmpeg", "api_key_set", "ai", "models"}));
    EXPECT_EQ(record["version"], "1.2.0b2");
    EXPECT_EQ(record["config_path"], dir_ + "/cfg.json");
    EXPECT_EQ(record["lut_dir"], dir_ + "/luts");
    EXPECT_EQ(record["lut_dir_writable"], true);
    // canonical resolves symbolic links, so the record has to name the real file even if the tests
    // start the engine through a link.
    EXPECT_EQ(record["engine"], fs::canonical(engine_path()).string());
    EXPECT_EQ(record["eigen"], "OK");
    EXPECT_EQ(record["imageio"], "OK");
    // The expected value follows the machine: without ffmpeg the record says so, and the status of
    // 0 asserted above still holds.
    EXPECT_EQ(record["ffmpeg"], have("ffmpeg") ? "OK" : "FEHLT");
    EXPECT_EQ(record["api_key_set"], true);
    const Json expected_ai = Json::parse(R"({"backend": "api", "provider": "deepseek", "enabled": true,
        "model_requested": "m-text", "model": "m-reported", "vision_model_requested": "deepseek-flash",
        "vision_model": null, "vision_used": false, "connection_tested": true, "state": "succeeded"})");
    EXPECT_EQ(record["ai"], expected_ai);
    // Pins the key order explicitly instead of leaving it to the way Json compares objects.
    EXPECT_EQ(keys_of(record["ai"]), keys_of(expected_ai));
    EXPECT_EQ(record["models"], (Json{{"text", "OK"}, {"vision", "NICHT GEPRUEFT (kein Bild gesendet)"}}));

    // Exactly one request, to the text model; the vision model is never contacted.
    const std::vector<Json> requests = provider.requests();
    // Fatal, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-check-secret");
    EXPECT_EQ(requests[0]["body"]["model"], "m-text");
    EXPECT_EQ(requests[0]["body"]["max_tokens"], 800);
    EXPECT_EQ(requests[0]["body"]["messages"],
              Json::parse(R"([{"role": "user", "content": "Antworte nur mit OK."}])"));
    EXPECT_EQ(r.out.find("sk-check-secret"), std::string::npos);
}

TEST_F(CheckTest, OfflineNeverConnects) {
    // The provider would answer successfully, so a connection made by mistake would show up as a
    // recorded request and not as a silent failure.
    FakeProvider provider(R"({"*": [{"chat": "OK"}]})");
    const ProgramResult r = check(config_for(provider), {"--offline", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Json record = parse_line(r);
    EXPECT_EQ(record["ai"]["state"], "not_checked");
    EXPECT_EQ(record["ai"]["connection_tested"], false);
    EXPECT_EQ(record["ai"]["model"], nullptr);
    EXPECT_EQ(record["models"]["text"], "NICHT GEPRUEFT (Offline-Pruefung)");
    // Asks the provider itself, since connection_tested is only the engine's own account.
    EXPECT_TRUE(provider.requests().empty());

    // Offline, a missing key is no failure either.
    const ProgramResult unset = check(config_for(provider, ""), {"--offline", "--json"});
    EXPECT_EQ(unset.status, 0) << unset.err;
    EXPECT_EQ(parse_line(unset)["api_key_set"], false);
    EXPECT_TRUE(provider.requests().empty());
}

TEST_F(CheckTest, FailedOrMissingConnectionGivesStatusOneInsideTheRecord) {
    // `requests` is the exact number of contacts expected: 1 also rules out a second attempt after
    // a 401, and 0 means that a missing key is noticed before connecting.
    struct Case {
        const char* name;
        const char* script;
        std::string key;
        const char* state;
        std::size_t requests;
    };
    // The "refused" case is a successful HTTP answer with empty text. Although it names a model,
    // the record must still show null for it.
    const Case cases[] = {
        {"unauthorised", R"({"*": [{"status": 401}]})", "sk-check-secret", "failed", 1},
        {"refused", R"({"*": [{"chat": "", "model": "m-ref"}]})", "sk-check-secret", "failed", 1},
        {"not_configured", R"({"*": [{"chat": "OK"}]})", "", "not_configured", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProvider provider(c.script);
        const ProgramResult r = check(config_for(provider, c.key), {"--json"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "");
        const Json record = parse_line(r);
        // A failed connection is a finding of the check and not an abort, so the full record is
        // printed and only the exit status tells of the failure.
        EXPECT_FALSE(record.contains("error"));
        EXPECT_EQ(record["ai"]["state"], c.state);
        EXPECT_EQ(record["ai"]["model"], nullptr);
        const std::string text = record["models"]["text"].get<std::string>();
        // `state` is a const char*, so it is wrapped in a string to compare the text and not the
        // pointers.
        if (std::string(c.state) == "failed") {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(text.rfind("FEHLER: ", 0), 0u) << text;
            EXPECT_EQ(record["ai"]["connection_tested"], true);
        } else {
            EXPECT_EQ(text, "NICHT EINGERICHTET: gewaehlte KI-Verbindung konfigurieren.");
            EXPECT_EQ(record["ai"]["connection_tested"], false);
        }
        EXPECT_EQ(r.out.find("sk-check-secret"), std::string::npos);
        EXPECT_EQ(provider.requests().size(), c.requests);
    }
    // The loop checks only the "FEHLER: " prefix; this run pins the full message for an empty
    // answer.
    FakeProvider refusing(R"({"*": [{"chat": "", "model": "m-ref"}]})");
    const Json record = parse_line(check(config_for(refusing), {"--json"}));
    EXPECT_EQ(record["models"]["text"], "FEHLER: Leere oder abgelehnte Antwort vom KI-Modell.");
}

TEST_F(CheckTest, TextOutputIsTheKeyListing) {
    FakeProvider provider(R"({"*": [{"chat": "OK", "model": null}]})");
    const ProgramResult r = check(config_for(provider), {});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 12u) << r.out;
    EXPECT_EQ(lines[0], "version                1.2.0b2");
    EXPECT_EQ(lines[1], "config_path            " + dir_ + "/cfg.json");
    // Values start at column 23: "ai" is followed by 21 spaces, "config_path" by 12.
    EXPECT_EQ(lines[10].substr(0, 23), "ai                     ");
    // A nested value is printed as JSON on its key's line, so the rest of the line can be parsed.
    const Json ai = Json::parse(lines[10].substr(23));
    EXPECT_EQ(ai["state"], "succeeded");
    EXPECT_EQ(ai["model"], nullptr);  // the provider named no model
    EXPECT_EQ(lines[11], "models                 {\"text\": \"OK\", \"vision\": \"NICHT GEPRUEFT (kein Bild gesendet)\"}");
}

TEST_F(CheckTest, LutDirWritableLooksAtTheFolderOrItsParent) {
    FakeProvider provider(R"({"*": [{"chat": "OK"}]})");
    struct Case {
        const char* name;
        std::string lut_dir;
        bool writable;
    };
    // Only one missing level is tolerated. "luts/neu" is judged by the existing "luts" and counts
    // as writable; "gibt/es/nicht" has no existing direct parent and does not, although the test
    // folder further up is writable.
    const Case cases[] = {
        {"existing", dir_ + "/luts", true},
        {"missing_in_writable_parent", dir_ + "/luts/neu", true},
        {"missing_parent", dir_ + "/gibt/es/nicht", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json cfg = config_for(provider);
        cfg["lut_dir"] = c.lut_dir;
        const Json record = parse_line(check(cfg, {"--offline", "--json"}));
        EXPECT_EQ(record["lut_dir_writable"], c.writable);
    }
    // Root is not bound by the permission bits, so the folder would still be writable and the
    // expectation below would not hold.
    if (::geteuid() != 0) {
        fs::permissions(dir_ + "/luts", fs::perms::owner_read | fs::perms::owner_exec);
        Json cfg = config_for(provider);
        const Json record = parse_line(check(cfg, {"--offline", "--json"}));
        // Restored before the expectation, so the folder is back to normal whatever the result.
        fs::permissions(dir_ + "/luts", fs::perms::owner_all);
        EXPECT_EQ(record["lut_dir_writable"], false);
    }
}

TEST_F(CheckTest, ConfigurationFromStandardInputAndSelectionErrorsAtTheBoundary) {
    FakeProvider provider(R"({"*": [{"chat": "OK"}]})");
    // Built by hand because check() passes a file path, while here "-" makes the engine read the
    // configuration from standard input.
    const std::vector<std::string> args{engine_path(), "-m", "lumivane.cli", "--config", "-", "check", "--json", "--offline"};
    const ProgramResult from_stdin = run_program(args, config_for(provider).dump(), {{"HOME", dir_}}, {"DEEPSEEK_API_KEY"});
    ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(parse_line(from_stdin)["config_path"], "-");

    Json unknown = config_for(provider);
    unknown["ai_provider"] = "mistral";
    // An unknown provider is an error of the whole command: with --json a single error object
    // replaces the record on standard output.
    const ProgramResult json = check(unknown, {"--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\"error\": \"DeepSeekError: Unbekannter KI-Anbieter.\"}\n");
    // --offline does not skip the choice of provider. Without --json the same message goes to
    // standard error and standard output stays empty.
    const ProgramResult text = check(unknown, {"--offline"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "FEHLER: DeepSeekError: Unbekannter KI-Anbieter.\n");
    // This covers the run without --offline too, so the provider name is rejected before any
    // connection.
    EXPECT_TRUE(provider.requests().empty());
}

TEST_F(CheckTest, CommandLineBackendCarriesNoKey) {
    // The key is set at the top level on purpose: with the "cli" backend it must not count, so
    // api_key_set is expected to be false.
    const Json cfg{{"ai_backend", "cli"}, {"cli_provider", "codex"}, {"api_key", "sk-top"}, {"lut_dir", dir_ + "/luts"}};
    const ProgramResult r = check(cfg, {"--offline", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json record = parse_line(r);
    EXPECT_EQ(record["api_key_set"], false);
    EXPECT_EQ(record["ai"]["backend"], "cli");
    EXPECT_EQ(record["ai"]["provider"], "cli:codex");
    EXPECT_EQ(record["ai"]["state"], "not_checked");
}
