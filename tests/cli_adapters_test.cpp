// AI command-line adapters against fake programs (tests/fixtures/cli/fake_cli.py) that
// record what they received and misbehave on request, and the snapshot through the fake
// Resolve bridge script of the MCP tests.
#include "lumivane/cli_adapters.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media_test_support.hpp"
#include "support/errors.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::cli_adapters;
using cli_registry::CliProfile;
using lumivane::testing::entries_with_prefix;
using lumivane::testing::group_alive;
using lumivane::testing::process_alive;
using lumivane::testing::read_text;
using lumivane::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Every expected argv array in these tests starts with this path, because the fake records its own
// program name as argv[0].
const std::string FAKE = (lumivane::testing::fixtures_dir() / "cli" / "fake_cli.py").string();

const char* const NO_RESULT = "Die CLI-Antwort enthält kein lesbares Ergebnis. result_path im Profil prüfen.";
// Besides being an expected text, this selects the time-out cases in the hostile-program test,
// where it is compared by content with the case's std::string message.
const char* const TIMED_OUT = "Die CLI hat das Zeitlimit überschritten.";
const char* const TOO_LONG = "Die CLI-Anfrage ist zu lang.";
const char* const NUL_IN_ARGUMENT =
    "Die CLI-Anfrage enthält ein Nullzeichen und kann nicht als Programmargument übergeben werden.";
const char* const PRIVATE = "Die gewählte CLI-Ausgabe enthält interne Denkblöcke statt einer sichtbaren Antwort.";

// Sets an environment variable for the lifetime of the object.
class EnvVar {
public:
    // An empty optional means "unset the variable". The old value is copied into a string before
    // setenv or unsetenv runs, because either call may invalidate the pointer that getenv
    // returned.
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // A variable that had no value before is removed again, not left as an empty string, since a
    // program can tell the two apart.
    ~EnvVar() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    // A copy would restore the variable a second time, at whatever moment the copy happened to
    // die.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    // An own copy of the name, so the destructor does not depend on the caller's pointer still
    // being valid.
    std::string name_;
    std::optional<std::string> old_;
};

// Death after SIGKILL is asynchronous: give the kernel a moment before looking.
bool gone(int pid) {
    // Polls up to 200 times with 10 ms in between, so a surviving process costs about two seconds
    // before the check fails, while a dead one ends the loop at once.
    for (int i = 0; i < 200 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !process_alive(pid);
}
// Checks the whole process group, since a helper can keep the group alive after its leader has
// died.
bool group_gone(int pgid) {
    for (int i = 0; i < 200 && group_alive(pgid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !group_alive(pgid);
}

// Starts from a profile that passes the run's own checks: `available` is set by hand because a
// false value is refused as a missing program. The model stays empty here, so tests that need a
// model name set it themselves.
CliProfile fake_profile(const std::string& adapter = "generic") {
    CliProfile p;
    p.id = "fake";
    p.name = "Fake CLI";
    p.executable = FAKE;
    p.available = true;
    p.adapter = adapter;
    p.timeout = 20;  // a safety net; the time-out cases set their own
    p.context_mode = "snapshot";
    return p;
}

// Gives each test its own root folder holding the adapters' work folder, the fake's record and its
// pid list. The fake learns the two file paths from environment variables, which makes the files
// the channel by which a test sees what the child process received. TearDown then applies the same
// clean-up checks to every test, whether or not the test looked for leftovers itself.
class Adapters : public ::testing::Test {
protected:
    // Mode and output are explicitly unset, so values inherited from the calling shell cannot
    // change how the fake behaves. work_ is only a path at this point; nothing here creates it.
    void SetUp() override {
        root_ = make_temp_dir("lumivane-adapters-test-");
        work_ = fs::path(root_) / "work";
        record_ = fs::path(root_) / "record.jsonl";
        pids_ = fs::path(root_) / "pids";
        env_.push_back(std::make_unique<EnvVar>("LUMIVANE_FAKE_CLI_RECORD", record_.string()));
        env_.push_back(std::make_unique<EnvVar>("LUMIVANE_FAKE_CLI_PIDS", pids_.string()));
        env_.push_back(std::make_unique<EnvVar>("LUMIVANE_FAKE_CLI_MODE", std::nullopt));
        env_.push_back(std::make_unique<EnvVar>("LUMIVANE_FAKE_CLI_OUTPUT", std::nullopt));
    }
    void TearDown() override {
        // Nothing a run started may outlive it, and its folders are gone.
        for (const int pid : pids()) EXPECT_TRUE(gone(pid)) << "pid " << pid;
        // The program and its helpers share a process group, so this also catches a helper whose
        // pid was not written to the list.
        for (const auto& r : records()) EXPECT_TRUE(group_gone(r["pgid"].get<int>()));
        EXPECT_TRUE(entries_with_prefix(work_, "lumivane-cli-").empty());
        env_.clear();
        std::error_code ec;
        // The error_code overload keeps a failed deletion from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    // The smallest configuration the tests use: just the folder below which run folders are made.
    // Tests of the adapter selection add cli_provider and cli_profiles to it.
    Json cfg() const { return {{"work_dir", work_.string()}}; }

    // Adds another guard on top of the earlier ones; setenv overwrites, so the latest call decides
    // what the next run of the fake does. The child inherits the variable, so this has to be
    // called before the run.
    void mode(const std::string& m) { env_.push_back(std::make_unique<EnvVar>("LUMIVANE_FAKE_CLI_MODE", m)); }
    // The bytes go into a file and the environment carries just the path, so the output may have
    // any length or content. A second call overwrites the same file, which is how one test can
    // serve different answers to two runs.
    void output(const std::string& bytes) {
        const auto path = fs::path(root_) / "output";
        write_text(path, bytes);
        env_.push_back(std::make_unique<EnvVar>("LUMIVANE_FAKE_CLI_OUTPUT", path.string()));
    }

    // Reads the file afresh on each call, one JSON object per line and one line per recorded
    // start. If the file does not exist, the stream fails to open and the result is empty; the
    // tests use that as proof that no program was started.
    std::vector<Json> records() const {
        std::vector<Json> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
    // The order matters: the tests take the first pid as the program itself and later ones as
    // helpers it started. A missing file gives an empty list.
    std::vector<int> pids() const {
        std::vector<int> out;
        std::ifstream in(pids_);
        for (int pid; in >> pid;) out.push_back(pid);
        return out;
    }
    // Needed between the cases of one test, since records and pids otherwise pile up in the same
    // files. Removing a file that does not exist is no error. TearDown afterwards sees just what
    // was written since the last reset, so a looping test has to check the processes of its
    // earlier cases itself.
    void reset_records() {
        fs::remove(record_);
        fs::remove(pids_);
    }

    std::string root_;
    fs::path work_, record_, pids_;
    // Held through unique_ptr because EnvVar can be neither copied nor moved, which a vector of
    // plain objects would need in order to grow.
    std::vector<std::unique_ptr<EnvVar>> env_;
};

// ---------------------------------------------------------------------------------------
// The runner's bounds

TEST_F(Adapters, HostileProgramsAreStoppedWithTheirMessage) {
    struct Case {
        const char* mode;
        double timeout;
        std::string message;
    };
    // Cases that must hit the limit get 2 seconds to keep the test short. The others get 20, so
    // they have to fail for their own reason long before the limit. The flood case shows that
    // stderr counts towards the output limit too.
    const Case cases[] = {
        {"stderr_flood", 20, "Die CLI-Ausgabe überschreitet das Limit von 2 MiB."},
        {"hold", 2, TIMED_OUT},
        {"grandchild", 2, TIMED_OUT},
        {"ignore_term", 2, TIMED_OUT},
        {"exit2", 20, "CLI-Aufruf fehlgeschlagen (Exit-Code 2). Anmeldung, Modell und Profil prüfen."},
        {"bad_utf8", 20, "Die CLI hat keine gültige UTF-8-Antwort geliefert."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        reset_records();
        mode(c.mode);
        auto profile = fake_profile();
        profile.timeout = c.timeout;
        ProfileCLIClient client(cfg(), profile);
        // A steady clock, so a change of the system time during the run cannot falsify the
        // measured duration.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW_MESSAGE(client._run("hallo"), RuntimeError, c.message);
        if (c.message == TIMED_OUT) {
            // Just a lower bound: the limit must not strike early. An upper bound would make the
            // test depend on how busy the machine is.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(c.timeout));
        }
        // Stops the test here if the list is empty, because the next line reads its first element.
        ASSERT_FALSE(pids().empty());
        const int pgid = pids()[0];  // the program leads its own group
        // The record may be missing when the program was stopped before writing it; the group
        // check below then relies on the pid list alone.
        if (!records().empty()) {
            EXPECT_EQ(records()[0]["pgid"].get<int>(), pgid);
        }
        EXPECT_TRUE(group_gone(pgid));
        for (const int pid : pids()) EXPECT_TRUE(gone(pid)) << "pid " << pid;
        EXPECT_TRUE(entries_with_prefix(work_, "lumivane-cli-").empty());
    }
}

TEST_F(Adapters, HelpersLeftInTheGroupAreKilledAfterASuccessfulRun) {
    // The helper ignores SIGTERM and holds no pipe: only the kill signal ends it.
    mode("stray_helper");
    ProfileCLIClient client(cfg(), fake_profile());
    EXPECT_EQ(client._run("hallo"), "answer despite a stray helper");
    // The first pid is the program, the second its helper. The ASSERT protects the index below.
    ASSERT_EQ(pids().size(), 2u);
    EXPECT_TRUE(gone(pids()[1]));
}

// Drives _process directly with ordinary system programs, without a profile or the fake, to pin
// down the exit code convention and the handling of large inputs.
TEST_F(Adapters, ProcessReportsSignalsAsNegativeExitCodes) {
    const Environment env{{"PATH", "/usr/bin:/bin"}};
    // The shell replaces $$ with its own pid and kills itself with signal 9, so the message must
    // show -9 and not the 137 a shell would report.
    EXPECT_THROW_MESSAGE(_process({"/bin/sh", "-c", "kill -KILL $$"}, "", root_, env, 10), RuntimeError,
                         "CLI-Aufruf fehlgeschlagen (Exit-Code -9). Anmeldung, Modell und Profil prüfen.");
    // Input far beyond one pipe buffer goes in chunks while the output is read.
    const std::string big(MAX_PROMPT, 'x');
    EXPECT_EQ(_process({"/bin/cat"}, big, root_, env, 10), big);
    // A program that stops reading: what it did not read counts as sent.
    EXPECT_EQ(_process({"/bin/sh", "-c", "exec 0<&-; echo ok"}, big, root_, env, 10), "ok\n");
    // One byte over the limit: _process enforces it as well, not just the client's _run.
    EXPECT_THROW_MESSAGE(_process({"/bin/cat"}, big + "x", root_, env, 10), RuntimeError, TOO_LONG);
}

TEST_F(Adapters, PromptLimitCountsUtf8Bytes) {
    mode("echo");
    ProfileCLIClient client(cfg(), fake_profile());
    const std::string exact(MAX_PROMPT, 'a');
    EXPECT_EQ(client._run(exact), exact);
    // Drops the record of the successful run above, so the final check for an empty record covers
    // the two refusals alone.
    reset_records();
    EXPECT_THROW_MESSAGE(client._run(exact + "a"), RuntimeError, TOO_LONG);
    std::string umlauts;
    for (int i = 0; i < 70000; ++i) umlauts += "ä";  // 70000 characters, 140000 bytes
    EXPECT_THROW_MESSAGE(client._run(umlauts), RuntimeError, TOO_LONG);
    EXPECT_TRUE(records().empty());  // refused before anything was started
}

// Checks the argv the program really received, so quoting, splitting or a second expansion of the
// prompt would be noticed.
TEST_F(Adapters, ArgumentModeHandsThePromptOverWholeOrRefusesIt) {
    // Covers each placeholder form: {prompt} and {model} are filled in, {{literal}} loses one pair
    // of braces and becomes {literal}, and {image} is empty without an image, so "x{image}y"
    // arrives as "xy".
    const std::vector<std::string> templ{"--ask", "{prompt}", "--model={model}", "{{literal}}", "x{image}y"};
    // Holds shell syntax and the text {prompt} itself. Both must arrive literally: no shell is
    // involved, and inserted text is not searched for placeholders again.
    const std::string quoted = "sag \"hallo welt\" 'und' {prompt} $HOME `x` ; |";
    // The explicit length is needed because the constructor for plain C strings would stop at the
    // NUL: 6 bytes, the NUL and 7 bytes make 14.
    const std::string with_nul("vorher\0nachher", 14);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* input_mode;
        std::string prompt;
        Json argv;          // what the program receives; null: refused before it starts
        std::string stdin;  // what it reads
    };
    // What decides about a NUL is whether the prompt lands in an argument, not input_mode. The
    // third case is refused although its profile reads stdin, since its arguments contain
    // {prompt}; the fourth passes the same text because only the model is inserted there.
    const Case cases[] = {
        {"blanks and quotes stay one argument", templ, "argument", quoted,
         Json::array({FAKE, "--ask", quoted, "--model=m 1", "{literal}", "xy"}), ""},
        // The operating system would end the argument at the NUL and the rest would be lost.
        {"NUL in an argument", templ, "argument", with_nul, nullptr, ""},
        {"NUL in an argument of a stdin profile", {"--ask", "{prompt}"}, "stdin", with_nul, nullptr, ""},
        {"NUL on stdin passes whole", {"--model={model}"}, "stdin", with_nul, Json::array({FAKE, "--model=m 1"}),
         with_nul},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_records();
        auto profile = fake_profile();
        profile.arguments = c.arguments;
        profile.input_mode = c.input_mode;
        // The blank shows that a model name with a space stays within the single argument
        // "--model=m 1".
        profile.model = "m 1";
        ProfileCLIClient client(cfg(), profile);
        if (c.argv.is_null()) {
            EXPECT_THROW_MESSAGE(client._run(c.prompt), RuntimeError, NUL_IN_ARGUMENT);
            EXPECT_TRUE(records().empty());
            continue;
        }
        // The fake reads stdin to its end before answering: an open stdin would time out.
        EXPECT_EQ(client._run(c.prompt), "fake answer");
        ASSERT_EQ(records().size(), 1u);
        EXPECT_EQ(records()[0]["argv"], c.argv);
        EXPECT_EQ(records()[0]["stdin"], c.stdin);
    }
}

// Places secrets in the test's own environment, where a child would inherit them by default, and
// then reads from the record what the program really got.
TEST_F(Adapters, EnvironmentWorkingFolderAndSecrets) {
    const fs::path runtime = fs::path(root_) / "runtime";
    fs::create_directories(runtime);
    // The last variable is the counterpart of the three secrets: it has to arrive, which shows
    // that the environment is filtered and not simply emptied.
    EnvVar k1("DEEPSEEK_API_KEY", "sk-deepseek"), k2("OPENAI_API_KEY", "sk-openai"),
        k3("LUMIVANE_RUNTIME_CONFIG", "/secret/config"), keep("LV_KEEP_ME", "ja");
    auto profile = fake_profile();
    profile.runtime_path = runtime.string();
    ProfileCLIClient client(cfg(), profile);
    EXPECT_EQ(client._run("hallo"), "fake answer");
    ASSERT_EQ(records().size(), 1u);
    const Json env = records()[0]["env"];
    for (const char* secret : {"DEEPSEEK_API_KEY", "OPENAI_API_KEY", "LUMIVANE_RUNTIME_CONFIG"})
        EXPECT_FALSE(env.contains(secret)) << secret;
    EXPECT_EQ(env["LV_KEEP_ME"], "ja");
    EXPECT_EQ(env["PYTHONUTF8"], "1");
    // The runtime folder is put in front of the inherited PATH, so programs found there win over
    // those of the same name elsewhere.
    EXPECT_EQ(env["PATH"], runtime.string() + ":" + std::getenv("PATH"));
    const fs::path cwd = records()[0]["cwd"].get<std::string>();
    // Compares resolved paths, because a temporary folder may be reached through a symbolic link.
    // Just the parent is resolved, as the run folder itself no longer exists.
    EXPECT_EQ(fs::canonical(cwd.parent_path()), fs::canonical(work_));
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with this prefix".
    EXPECT_EQ(cwd.filename().string().rfind("lumivane-cli-", 0), 0u);
    EXPECT_FALSE(fs::exists(cwd));

    // The same holds for every child the engine starts.
    const auto media_env = process::child_environment();
    // The entries have the form NAME=value, so the "=" in the searched prefix keeps longer names
    // with the same beginning from matching.
    for (const auto& entry : media_env)
        for (const char* secret : {"DEEPSEEK_API_KEY=", "OPENAI_API_KEY=", "LUMIVANE_RUNTIME_CONFIG="})
            EXPECT_NE(entry.rfind(secret, 0), 0u) << entry;
}

// Uses a failing run on purpose, so the test also shows that the run folder is removed when the
// program exits with an error.
TEST_F(Adapters, TemporaryFolderGoesToTheSystemTempWithoutWorkDir) {
    const fs::path tmp = fs::path(root_) / "tmp";
    fs::create_directories(tmp);
    // Set after SetUp has made root_, so just the folders made from here on go to this place, and
    // the emptiness check at the end sees nothing else.
    EnvVar t("TMPDIR", tmp.string());
    mode("exit2");
    ProfileCLIClient client(Json::object(), fake_profile());
    EXPECT_THROW(client._run("hallo"), RuntimeError);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(fs::canonical(fs::path(records()[0]["cwd"].get<std::string>()).parent_path()), fs::canonical(tmp));
    EXPECT_TRUE(fs::is_empty(tmp));
}

// Each case alters one thing in a working profile, so the message can be traced to that one
// change. The records are not reset in the loop, because none of the cases may start the program.
TEST_F(Adapters, RunRefusals) {
    struct Case {
        const char* name;
        std::function<void(CliProfile&)> change;
        std::optional<std::string> image;
        std::string message;
    };
    // The file has a format that would be accepted, in capital letters, so the "no vision" case
    // can fail only because of the profile. Both files really exist, which rules out a missing
    // file as the reason.
    const std::string png = (fs::path(root_) / "bild.PNG").string();
    const std::string bmp = (fs::path(root_) / "bild.bmp").string();
    write_text(png, "png");
    write_text(bmp, "bmp");
    const Case cases[] = {
        {"needs configuration", [](CliProfile& p) { p.requires_configuration = true; }, std::nullopt,
         "Dieses CLI-Programm braucht ein ausdrücklich konfiguriertes Argumentprofil."},
        {"missing program", [](CliProfile& p) { p.available = false; }, std::nullopt,
         "CLI-Programm nicht gefunden. Vollständigen Programmpfad im Profil wählen."},
        {"no vision", [](CliProfile&) {}, png, "Dieses CLI-Profil hat keinen konfigurierten Bildtransport (Vision)."},
        {"image format", [](CliProfile& p) { p.supports_vision = true; }, bmp,
         "Nicht unterstütztes Bildformat für die CLI."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto profile = fake_profile();
        c.change(profile);
        ProfileCLIClient client(cfg(), profile);
        EXPECT_THROW_MESSAGE(client._run("hallo", c.image), RuntimeError, c.message);
    }
    EXPECT_TRUE(records().empty());
}

TEST_F(Adapters, ChatAndSceneDescription) {
    mode("echo");
    auto profile = fake_profile();
    profile.supports_vision = true;
    // Just the image goes into the arguments. The prompt travels over stdin and the echo mode
    // returns it, so the answers below are the exact prompts the client built.
    profile.arguments = {"{image}"};
    ProfileCLIClient client(cfg(), profile);
    const Json messages = Json::parse(R"([{"role": "user", "content": "Grün"}])");
    // The messages are handed over as one JSON text with umlauts unescaped. Model name,
    // temperature and token limit leave no trace in it.
    EXPECT_EQ(client.chat(messages, "ignored", 0.9, 5, false), R"([{"role": "user", "content": "Grün"}])");
    EXPECT_EQ(client.chat(messages, "", 0.3, 700, true),
              "[{\"role\": \"user\", \"content\": \"Grün\"}]\n"
              "Antworte ausschließlich mit dem angeforderten JSON-Objekt. Kein Markdown.");
    Json bad = messages;
    // JSON has no NaN, so serialising the messages must fail, and with a ValueError rather than
    // the RuntimeError used for failed runs.
    bad[0]["temperature"] = std::nan("");
    EXPECT_THROW(client.chat(bad, "", 0.3, 700, false), ValueError);

    // The original name does not reach the program: the copy is called "frame" plus the extension
    // in lower case, so "Bild.JPEG" becomes "frame.jpeg".
    const std::string image = (fs::path(root_) / "Bild.JPEG").string();
    write_text(image, "jpeg bytes");
    EXPECT_EQ(client.describe_scene(image, 10),
              "Beschreibe auf Deutsch kurz Motiv, Licht, Stimmung und sichtbare Menschen. Keine erfundenen Farbzahlen.");
    // The chat calls above have left records too; the scene description is the latest one.
    const Json last = records().back();
    EXPECT_EQ(last["cwd_entries"], Json::array({"frame.jpeg"}));
    EXPECT_EQ(last["argv"][1], last["cwd"].get<std::string>() + "/frame.jpeg");
    EXPECT_EQ(client.vision_model(), "Fake CLI (CLI-Standard)");
    EXPECT_EQ(client.provider(), "cli:fake");
}

// ---------------------------------------------------------------------------------------
// Reading the output

TEST(AdapterParse, GenericOutputModes) {
    struct Case {
        const char* name;
        const char* output_mode;
        const char* result_path;
        std::string output;
        std::string answer;  // or the error message when `fails`
        bool fails;
        // Expected from last_model() after a successful parse; it is not looked at for failing
        // cases.
        std::string model;
    };
    // In "last candidate wins" the bare string "zwei" replaces "eins" and brings no model, so the
    // earlier "a" is dropped. The third line has a blank text, is no candidate and so does not
    // supply "c" either; the model ends up empty. An object without a known result key is returned
    // whole in json mode but is no answer in jsonl mode, where it may be any event.
    const Case cases[] = {
        {"text trimmed", "text", "", "  hallo welt \n", "hallo welt", false, ""},
        {"text blank", "text", "", " \n\t", "Die CLI-Antwort ist leer.", true, ""},
        {"text of Unicode blanks", "text", "", "\u00a0\u3000\u2007\n", "Die CLI-Antwort ist leer.", true, ""},
        {"text trimmed of Unicode blanks", "text", "", "\u3000hallo\u00a0\n", "hallo", false, ""},
        {"jsonl reasoning skipped", "jsonl", "",
         "{\"type\": \"reasoning\", \"text\": \"geheim\"}\n\n{\"type\": \"text\", \"text\": \"Hallo\"}\n", "Hallo",
         false, ""},
        {"jsonl reasoning only", "jsonl", "",
         "{\"type\": \"reasoning\", \"text\": \"a\"}\n{\"type\": \"agent_thought\", \"text\": \"b\"}\n", NO_RESULT,
         true, ""},
        {"jsonl nested delta reasoning", "jsonl", "",
         "{\"type\": \"message\", \"delta\": {\"type\": \"reasoning-delta\"}, \"text\": \"x\"}\n", NO_RESULT, true,
         ""},
        {"json response with model", "json", "", R"({"response": "  Wort  ", "model": "llama3:8b"})", "Wort", false,
         "llama3:8b"},
        {"json without result keys", "json", "", R"({"antwort": "ja", "n": 1})", R"({"antwort": "ja", "n": 1})",
         false, ""},
        {"jsonl without result keys", "jsonl", "", R"({"antwort": "ja", "n": 1})", NO_RESULT, true, ""},
        {"reasoning inside the result", "json", "", R"({"result": {"a": "x", "deep": [{"Reasoning": "y"}]}})",
         PRIVATE, true, ""},
        {"reasoning block inside the result", "json", "",
         R"({"result": {"items": [{"type": "thinking"}, {"a": 1}]}})", PRIVATE, true, ""},
        {"content blocks", "json", "",
         R"({"content": [{"type": "thinking", "text": "t"}, {"type": "text", "text": "A"}, {"type": "image"}, {"type": "output_text", "text": "B"}]})",
         "A\nB", false, ""},
        {"result_path", "json", "choices.0.message.content",
         R"({"choices": [{"message": {"content": " tief "}}], "model": "m"})", "tief", false, "m"},
        {"result_path missing", "json", "choices.1.message", R"({"choices": [{"message": "x"}]})", NO_RESULT, true,
         ""},
        {"result_path to thinking", "json", "output.Thinking", R"({"output": {"Thinking": "x"}})",
         "result_path darf keine internen Denkblöcke als sichtbare Antwort auswählen.", true, ""},
        {"invalid json", "json", "", "{\"result\": ", "Die CLI hat kein gültiges JSON geliefert.", true, ""},
        {"invalid jsonl line", "jsonl", "", "{\"result\": \"a\"}\nnicht json\n", "Die CLI hat kein gültiges JSON geliefert.",
         true, ""},
        {"error flag", "json", "", R"({"is_error": true, "result": "x"})",
         "Die CLI meldet einen Fehler; Anmeldung, Modell und Profil prüfen.", true, ""},
        {"empty error member", "json", "", R"({"error": "", "is_error": false, "result": "ok"})", "ok", false, ""},
        {"error after an answer", "jsonl", "", "{\"result\": \"ok\"}\n{\"error\": {\"code\": 1}}\n",
         "Die CLI meldet einen Fehler; Anmeldung, Modell und Profil prüfen.", true, ""},
        {"last candidate wins", "jsonl", "",
         "{\"text\": \"eins\", \"model\": \"a\"}\n\"zwei\"\n{\"text\": \"   \", \"model\": \"c\"}\n", "zwei", false,
         ""},
        {"number is no result", "json", "", "42", NO_RESULT, true, ""},
        // A look object printed as it is: numbers that are no doubles go on to the look
        // contract unchanged instead of failing here.
        {"json look with numbers beyond the double range", "json", "",
         "{\"strength\": 1" + std::string(400, '0') + ", \"gain\": 1e400, \"gamma\": NaN}",
         "{\"strength\": 1" + std::string(400, '0') + ", \"gain\": Infinity, \"gamma\": NaN}", false, ""},
        {"null result key", "json", "", R"({"result": null})", NO_RESULT, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto profile = fake_profile();
        profile.output_mode = c.output_mode;
        profile.result_path = c.result_path;
        ProfileCLIClient client(Json::object(), profile);
        if (c.fails) {
            EXPECT_THROW_MESSAGE(client._parse(c.output), RuntimeError, c.answer);
        } else {
            EXPECT_EQ(client._parse(c.output), c.answer);
            EXPECT_EQ(client.last_model(), c.model);
        }
    }
}

TEST(AdapterParse, Helpers) {
    // The path tests below walk through this value: "a.b.1.c" goes to key a, key b, element 1 of
    // the array and key c, which gives "x".
    const Json v = Json::parse(R"({"a": {"b": [10, {"c": "x"}]}, "model": "  m  "})");
    EXPECT_EQ(_field(v, "a.b.1.c"), Json("x"));
    EXPECT_EQ(_field(v, "a.b.0"), Json(10));
    // The array has two elements, so index 2 is just past the end. Like a word used as an index,
    // it gives no value instead of an exception.
    EXPECT_FALSE(_field(v, "a.b.2"));
    EXPECT_FALSE(_field(v, "a.b.x"));
    // The index does not fit any built-in integer type; it must count as "not found" and neither
    // wrap around nor throw.
    EXPECT_FALSE(_field(v, "a.b.99999999999999999999999"));
    // The path goes on after reaching the number 10, which has no members.
    EXPECT_FALSE(_field(v, "a.b.0.c"));

    // The name is returned with its blanks; trimming serves only to recognise a blank name, as in
    // the next check.
    EXPECT_EQ(_actual_model(v), "  m  ");
    EXPECT_EQ(_actual_model(Json{{"model", "   "}}), "");
    EXPECT_EQ(_actual_model(Json{{"model", std::string(300, 'm')}}), std::string(300, 'm'));
    // A name over 300 characters is dropped, not shortened, since a cut name would denote a
    // different model.
    EXPECT_EQ(_actual_model(Json{{"model", std::string(301, 'm')}}), "");
    EXPECT_EQ(_actual_model(Json{{"model", 5}}), "");
    EXPECT_EQ(_actual_model(Json("model")), "");

    struct Thinking {
        const char* json;
        bool reasoning;
    };
    // The marker may stand in type, role or channel, in any letter case, and as a word of its own:
    // "x-thoughts" counts, "rethinking" does not. The search descends through item and part but
    // not into content, and it looks at string values alone, so a member merely called "thinking"
    // is no match.
    const Thinking cases[] = {
        {R"({"type": "reasoning"})", true},         {R"({"role": "Assistant.Thought"})", true},
        {R"({"channel": "analysis"})", true},       {R"({"type": "redacted_thinking"})", true},
        {R"({"item": {"part": {"type": "x-thoughts"}}})", true},
        {R"({"type": "rethinking"})", false},        {R"({"type": "text", "thinking": "x"})", false},
        {R"({"type": ["reasoning"]})", false},       {R"(["reasoning"])", false},
        {R"({"content": {"type": "reasoning"}})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_thinking(Json::parse(c.json)), c.reasoning) << c.json;

    // Strings come back untrimmed; trimming is left to the caller.
    EXPECT_EQ(_visible(Json("  roh ")), "  roh ");
    EXPECT_FALSE(_visible(Json(3)));
    EXPECT_FALSE(_visible(Json(true)));
    EXPECT_FALSE(_visible(Json()));
    EXPECT_FALSE(_visible(Json::parse(R"({"type": "thinking", "text": "x"})")));
    // An empty array gives an empty text, which differs from the missing value that numbers,
    // booleans and null give above.
    EXPECT_EQ(_visible(Json::array()), "");
    // A list that does not consist of text blocks is returned as JSON text, with a blank after
    // each comma.
    EXPECT_EQ(_visible(Json::parse(R"([1, "a"])")), R"([1, "a"])");
    EXPECT_EQ(_visible(Json::parse(R"({"ä": 1.5})")), "{\"ä\": 1.5}");
    EXPECT_THROW_MESSAGE(_visible(Json::parse(R"([{"x": {"analysis": 1}}])")), RuntimeError, PRIVATE);
}

TEST(AdapterParse, CodexEventLogs) {
    struct Case {
        const char* name;
        std::string log;
        std::string answer;  // or the message
        bool fails;
        std::string model;
        std::optional<std::string> session;
    };
    const std::string started = R"({"type": "thread.started", "thread_id": "th-1"})";
    // Builds one completed agent message as a log line. The model member is left out when empty,
    // so a log without any model can be written as well.
    const auto message = [](const std::string& text, const std::string& model = "") {
        Json item{{"type", "agent_message"}, {"text", text}};
        if (!model.empty()) item["model"] = model;
        return Json{{"type", "item.completed"}, {"item", item}}.dump();
    };
    // A blank message does not displace an earlier answer, and an error event spoils the log even
    // after one. The model is reported only if the log names a single one: gpt-5 twice gives
    // "gpt-5", gpt-5 and gpt-4 give an empty name.
    const Case cases[] = {
        {"second message wins", started + "\n" + message("erste") + "\n" + message("  zweite  ") + "\n", "zweite",
         false, "", "th-1"},
        {"blank message keeps the earlier", message("eins") + "\n" + message("  ") + "\n", "eins", false, "",
         std::nullopt},
        {"Unicode blank message is no answer", started + "\n" + message("\u00a0\u3000\u205f") + "\n",
         "Codex hat keine sichtbare finale Antwort geliefert.", true, "", std::nullopt},
        {"one model", message("a", "gpt-5") + "\n{\"type\": \"turn.completed\", \"model\": \"gpt-5\"}\n", "a", false,
         "gpt-5", std::nullopt},
        {"two models", message("a", "gpt-5") + "\n{\"type\": \"turn.completed\", \"model\": \"gpt-4\"}\n", "a",
         false, "", std::nullopt},
        {"turn failed after an answer", message("a") + "\n{\"type\": \"turn.failed\"}\n",
         "Codex hat die Anfrage abgebrochen. Anmeldung und Modell prüfen.", true, "", std::nullopt},
        {"error member", message("a") + "\n{\"type\": \"x\", \"error\": {\"message\": \"m\"}}\n",
         "Codex hat die Anfrage abgebrochen. Anmeldung und Modell prüfen.", true, "", std::nullopt},
        {"not an object", message("a") + "\n[1]\n", "Ungültiges Codex-Ereignis.", true, "", std::nullopt},
        {"invalid line", message("a") + "\n{oops\n", "Codex hat kein gültiges JSON-Ereignisprotokoll geliefert.",
         true, "", std::nullopt},
        {"reasoning only",
         started + "\n{\"type\": \"item.completed\", \"item\": {\"type\": \"reasoning\", \"text\": \"x\"}}\n",
         "Codex hat keine sichtbare finale Antwort geliefert.", true, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client per case, so session and model of the previous log cannot leak into the
        // expectations.
        CodexCLIClient client(Json::object(), fake_profile("codex"));
        if (c.fails) {
            EXPECT_THROW_MESSAGE(client._parse(c.log), RuntimeError, c.answer);
        } else {
            EXPECT_EQ(client._parse(c.log), c.answer);
            EXPECT_EQ(client.last_model(), c.model);
            EXPECT_EQ(client.session_id(), c.session);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Built-in adapters end to end

TEST_F(Adapters, CodexRunWithImage) {
    output("{\"type\": \"thread.started\", \"thread_id\": \"th-9\"}\n"
           "{\"type\": \"item.completed\", \"item\": {\"type\": \"agent_message\", \"text\": \"fertig\", "
           "\"model\": \"gpt-5-codex\"}}\n");
    auto profile = fake_profile("codex");
    profile.model = "gpt-5-codex";
    profile.supports_vision = true;
    CodexCLIClient client(cfg(), profile);
    const std::string image = (fs::path(root_) / "frame.png").string();
    write_text(image, "png");
    EXPECT_EQ(client._run("Frage", image), "fertig");
    EXPECT_EQ(client.session_id(), "th-9");
    EXPECT_EQ(client.last_model(), "gpt-5-codex");
    ASSERT_EQ(records().size(), 1u);
    const Json r = records()[0];
    // The image path points to the copy in the run folder, not to the original. The final "-"
    // tells Codex to read the prompt from stdin, which the next check confirms.
    EXPECT_EQ(r["argv"], Json::array({FAKE, "exec", "--ignore-user-config", "--ephemeral", "--sandbox", "read-only",
                                      "--json", "--skip-git-repo-check", "--model", "gpt-5-codex", "--image",
                                      r["cwd"].get<std::string>() + "/frame.png", "-"}));
    EXPECT_EQ(r["stdin"], "Frage");
    // A second run starts from scratch.
    output("{\"type\": \"item.completed\", \"item\": {\"type\": \"agent_message\", \"text\": \"neu\"}}\n");
    // This log names neither a thread nor a model, so the two checks below would see th-9 and
    // gpt-5-codex if the client kept them from the first run.
    EXPECT_EQ(client._run("Frage"), "neu");
    EXPECT_EQ(client.session_id(), std::nullopt);
    EXPECT_EQ(client.last_model(), "");
}

TEST_F(Adapters, OllamaModelNamesAndTheExactInstalledCheck) {
    mode("ollama");
    // Serves as the answer to `list`, while `run` gives "ollama ok". The heading and the blank
    // line are there to show that neither is taken for a model.
    output("NAME                ID              SIZE      MODIFIED\n"
           "llama3:latest       365c0bd3c000    4.7 GB    2 days ago\n"
           "\n"
           "library/qwen2.5:7b  845dbda0ea48    4.7 GB    5 weeks ago\n"
           "gemma:2b            b50d6c999e59    1.7 GB    5 weeks ago\n");
    struct Case {
        const char* model;
        std::string error;    // empty: the run succeeds
        std::string local = "";  // the local model then
        // False for names refused on their form alone, where not even `list` may be started.
        bool lists = true;       // whether `list` ran
    };
    // A name without a tag stands for the tag "latest": "llama3" finds llama3:latest, but "gemma"
    // fails although gemma:2b is installed. The path part has to match too, so "qwen2.5:7b" is not
    // accepted for library/qwen2.5:7b.
    const Case cases[] = {
        {"llama3", "", "llama3:latest"},
        {"llama3:latest", "", "llama3:latest"},
        {"gemma:2b", "", "gemma:2b"},
        {"library/qwen2.5:7b", "", "library/qwen2.5:7b"},
        {"library/qwen2.5", "Das gewählte Ollama-Modell ist nicht exakt lokal installiert. Es wird nichts heruntergeladen."},
        {"qwen2.5:7b", "Das gewählte Ollama-Modell ist nicht exakt lokal installiert. Es wird nichts heruntergeladen."},
        {"gemma", "Das gewählte Ollama-Modell ist nicht exakt lokal installiert. Es wird nichts heruntergeladen."},
        {"llama3:8b", "Das gewählte Ollama-Modell ist nicht exakt lokal installiert. Es wird nichts heruntergeladen."},
        {"NAME", "Das gewählte Ollama-Modell ist nicht exakt lokal installiert. Es wird nichts heruntergeladen."},
        {"my model", "Ungültige lokale Ollama-Modellkennung.", "", false},
        {"-llama", "Ungültige lokale Ollama-Modellkennung.", "", false},
        {"llama3:", "Ungültige lokale Ollama-Modellkennung.", "", false},
        {"a:b:c", "Ungültige lokale Ollama-Modellkennung.", "", false},
        {"llama3;rm", "Ungültige lokale Ollama-Modellkennung.", "", false},
        {"", "Ollama braucht ein ausdrücklich gewähltes lokales Modell. Es wird kein Modell automatisch geladen.", "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        reset_records();
        auto profile = fake_profile("ollama");
        profile.model = c.model;
        profile.input_mode = "argument";  // Ollama always reads the prompt from stdin
        OllamaCLIClient client(cfg(), profile);
        if (c.error.empty()) {
            EXPECT_EQ(client._run("Frage"), "ollama ok");
            EXPECT_EQ(client.local_model(), c.local);
        } else {
            EXPECT_THROW_MESSAGE(client._run("Frage"), RuntimeError, c.error);
        }
        const auto rs = records();
        // A successful call starts the program twice, first `list` and then `run`. A model that is
        // not installed ends after `list`, and an invalid name starts nothing.
        ASSERT_EQ(rs.size(), c.error.empty() ? 2u : (c.lists ? 1u : 0u));
        if (c.lists) {
            EXPECT_EQ(rs[0]["argv"], Json::array({FAKE, "list"}));
        }
        if (c.error.empty() && rs.size() == 2) {
            EXPECT_EQ(rs[1]["argv"], Json::array({FAKE, "run", c.local, "--hidethinking"}));
            EXPECT_EQ(rs[1]["stdin"], "Frage");
        }
        // Whatever the outcome, no start may ask Ollama to download a model.
        for (const auto& r : rs)
            for (const auto& arg : r["argv"]) EXPECT_NE(arg, "pull");
    }

    // With an image and force_json.
    reset_records();
    auto profile = fake_profile("ollama");
    profile.model = "llama3";
    profile.supports_vision = true;
    OllamaCLIClient client(cfg(), profile);
    const std::string image = (fs::path(root_) / "x.webp").string();
    write_text(image, "webp");
    EXPECT_EQ(client._run("Was siehst du?", image, true), "ollama ok");
    const auto rs = records();
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[1]["argv"], Json::array({FAKE, "run", "llama3:latest", "--hidethinking", "--format", "json"}));
    // Ollama gets the image as a relative path on the first line of the prompt. That works because
    // the copy lies in the run folder, which is the program's working directory.
    EXPECT_EQ(rs[1]["stdin"], "./frame.webp\nWas siehst du?");
    EXPECT_EQ(rs[1]["cwd_entries"], Json::array({"frame.webp"}));
}

// ---------------------------------------------------------------------------------------
// Selection, agent chat and snapshot

TEST_F(Adapters, CreateCliClientPicksTheAdapter) {
    Json c = cfg();
    c["cli_profiles"] = {{"codex", {{"executable", FAKE}}},
                         {"ollama", {{"executable", FAKE}, {"model", "llama3"}}},
                         {"mine", {{"executable", FAKE}, {"arguments", {"-p", "{prompt}"}}, {"input_mode", "argument"}}},
                         {"claude", {{"executable", FAKE}, {"model", "sonnet"}}}};
    c["cli_provider"] = "codex";
    // The client dies at the end of the statement, so the cast result may be compared with null
    // but not kept.
    EXPECT_NE(dynamic_cast<CodexCLIClient*>(create_cli_client(c).get()), nullptr);
    c["cli_provider"] = "ollama";
    EXPECT_NE(dynamic_cast<OllamaCLIClient*>(create_cli_client(c).get()), nullptr);
    c["cli_provider"] = "mine";
    auto generic = create_cli_client(c);
    EXPECT_EQ(generic->provider(), "cli:mine");
    EXPECT_TRUE(generic->enabled());
    EXPECT_EQ(generic->text_model(), "mine (CLI-Standard)");
    // Empty because the profile does not support images; the text model still gets a display name.
    EXPECT_EQ(generic->vision_model(), "");
    c["cli_provider"] = "claude";
    auto claude = create_cli_client(c);
    EXPECT_EQ(claude->provider(), "claude_cli");
    EXPECT_EQ(claude->text_model(), "sonnet");
    c["cli_provider"] = "opencode";
    // Without an entry in cli_profiles this provider still yields a client object, but one that
    // reports itself as not usable.
    EXPECT_FALSE(create_cli_client(c)->enabled());
}

TEST_F(Adapters, AgentChatLengthRulesAndUnconfiguredProfile) {
    // Resolve is never read for these: the engine folder does not exist.
    EnvVar engine("LUMIVANE_ENGINE_DIR", (fs::path(root_) / "nowhere").string());
    Json c = cfg();
    c["cli_provider"] = "opencode";
    const char* length = "Eine CLI-Anweisung mit 1 bis 16000 Zeichen eingeben.";
    std::string long_umlauts;
    // 16000 characters but 32000 bytes: the length rule counts characters, so this text gets past
    // it and fails later on the unconfigured profile. One more character is already too long.
    for (int i = 0; i < 16000; ++i) long_umlauts += "ü";
    EXPECT_THROW_MESSAGE(run_cli_chat(c, ""), RuntimeError, length);
    // An instruction made up of white space alone counts as empty.
    EXPECT_THROW_MESSAGE(run_cli_chat(c, " \n\t "), RuntimeError, length);
    EXPECT_THROW_MESSAGE(run_cli_chat(c, std::string(16001, 'a')), RuntimeError, length);
    EXPECT_THROW_MESSAGE(run_cli_chat(c, long_umlauts + "x"), RuntimeError, length);
    EXPECT_THROW_MESSAGE(run_cli_chat(c, long_umlauts), RuntimeError,
                         "CLI-Profil ist nicht vollständig konfiguriert oder das Programm fehlt.");
    EXPECT_THROW_MESSAGE(run_cli_chat(c, "hallo"), RuntimeError,
                         "CLI-Profil ist nicht vollständig konfiguriert oder das Programm fehlt.");
    // Reading Resolve here would fail with another message.
    c["cli_provider"] = "arg";
    c["cli_profiles"] = {{"arg", {{"executable", FAKE}, {"arguments", {"-p", "{prompt}"}}, {"input_mode", "argument"}}}};
    // The explicit length keeps the part after the NUL: 4 + 1 + 4 = 9 bytes.
    EXPECT_THROW_MESSAGE(run_cli_chat(c, std::string("erst\0dann", 9)), RuntimeError, NUL_IN_ARGUMENT);
    EXPECT_TRUE(records().empty());
}

// Adds an engine folder with the fake bridge script, so that reading Resolve works without
// Resolve. It has no TearDown of its own: the folder lies below root_ and its variable is kept in
// env_, so the base class cleans up both.
class AdaptersSnapshot : public Adapters {
protected:
    void SetUp() override {
        // Has to come first, since root_ and env_ are prepared there.
        Adapters::SetUp();
        engine_dir_ = fs::path(root_) / "engine";
        fs::create_directories(engine_dir_ / "resolve");
        fs::copy_file(LUMIVANE_MCP_BRIDGE_FIXTURE, engine_dir_ / "resolve" / "Lumivane_DeepSeek.py");
        // The fake bridge takes its answers from this file beside it. A test can rewrite the file
        // later to change the state, as the snapshot test does to make Resolve unreachable.
        write_text(engine_dir_ / "resolve" / "fake_resolve_state.json", R"({
            "reachable": true, "project": "Hochzeit Müller", "timeline": "Schnitt 1", "timecode": "01:00:10:05",
            "items": [{"name": "A001_C003.mov", "token": "ctx-a001", "luts": ["", "/LUT/a001.cube"]}],
            "current": 0, "tracks": {"1": [0]}, "still": {"width": 40, "height": 30}, "fail": {}})");
        env_.push_back(std::make_unique<EnvVar>("LUMIVANE_ENGINE_DIR", engine_dir_.string()));
    }
    fs::path engine_dir_;
};

TEST_F(AdaptersSnapshot, SnapshotReadsTheContextAndTheFrame) {
    Json c = cfg();
    c["last_reference"] = "/refs/golden.jpg";
    const auto [text, png] = _snapshot(c, false);
    // The clip name comes from the bridge and the reference path from the configuration, so these
    // two checks cover both sources of the text.
    EXPECT_NE(text.find("A001_C003.mov"), std::string::npos);
    EXPECT_NE(text.find("/refs/golden.jpg"), std::string::npos);
    EXPECT_FALSE(png);

    const auto [frame_text, frame] = _snapshot(c, true);
    EXPECT_NE(frame_text.find("ctx-a001"), std::string::npos);
    ASSERT_TRUE(frame);
    // The eight bytes are the PNG signature, which shows that the image content itself is returned
    // and not a path. The temporary frame file can therefore already be gone, as the next check
    // demands.
    EXPECT_EQ(frame->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_TRUE(entries_with_prefix(work_, "lumivane-mcp-frame-").empty());

    // A tool error reaches the caller unchanged.
    write_text(engine_dir_ / "resolve" / "fake_resolve_state.json",
               R"({"reachable": false, "unreachable_message": "Resolve läuft nicht.", "items": [], "fail": {}})");
    EXPECT_THROW(_snapshot(c, false), Error);
}

// The echo mode returns the prompt as the answer, so result["text"] shows word for word what the
// program was told.
TEST_F(AdaptersSnapshot, AgentChatHandsTheSnapshotToTheProgram) {
    mode("echo");
    Json c = cfg();
    c["cli_provider"] = "fake";
    c["cli_profiles"] = {{"fake", {{"executable", FAKE}, {"arguments", {"{image}"}}, {"supports_vision", true},
                                   {"model", "fake-1"}}}};
    const Json result = run_cli_chat(c, "Wie wirkt der Clip?");
    std::vector<std::string> keys;
    for (const auto& [k, v] : result.items()) keys.push_back(k);
    // Also fixes the order of the keys, which is not alphabetical: a JSON type that sorts its
    // members would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "provider", "session_id", "model", "model_requested",
                                              "context_mode", "vision_used"}));
    const std::string text = result["text"];
    EXPECT_EQ(text.rfind("Du berätst im Lumivane Color-Studio. Dies ist ein einmalig gelesener Resolve-Kontext "
                         "(snapshot), kein laufender MCP-Werkzeugzugang. Verändere keine Dateien oder Grades.\n"
                         "Der aktuelle Frame ist angehängt.\nResolve-Kontext:\n",
                         0),
              0u);
    EXPECT_NE(text.find("A001_C003.mov"), std::string::npos);
    const std::string tail = "\nAnweisung des Nutzers:\nWie wirkt der Clip?";
    // The user's instruction must be the very end of the prompt, after the rules and the Resolve
    // context.
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(result["provider"], "cli:fake");
    EXPECT_EQ(result["session_id"], Json());
    // Null because the echoed answer names no model. The requested name is reported separately, so
    // a wish is not passed off as the model that answered.
    EXPECT_EQ(result["model"], Json());
    EXPECT_EQ(result["model_requested"], "fake-1");
    EXPECT_EQ(result["context_mode"], "snapshot");
    EXPECT_EQ(result["vision_used"], true);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0]["cwd_entries"], Json::array({"frame.png"}));
    EXPECT_TRUE(entries_with_prefix(work_, "lumivane-cli-chat-").empty());
    EXPECT_TRUE(entries_with_prefix(work_, "lumivane-mcp-frame-").empty());

    // Without vision only the text context goes over.
    reset_records();
    // Replaces the whole profile, so image support and the model name are gone as well. The empty
    // list is written out because a bare pair of braces would not give an empty JSON array.
    c["cli_profiles"]["fake"] = {{"executable", FAKE}, {"arguments", Json::array()}};
    const Json plain = run_cli_chat(c, "Kurz bitte");
    EXPECT_EQ(plain["vision_used"], false);
    EXPECT_NE(plain["text"].get<std::string>().find("Bild wurde nicht übergeben; beurteile nur den Textkontext.\n"),
              std::string::npos);
    // With no model chosen, the profile's name stands in, marked as the program's default.
    EXPECT_EQ(plain["model_requested"], "fake (CLI-Standard)");
    // The frame must be missing from the run folder too, not just from the prompt.
    EXPECT_EQ(records()[0]["cwd_entries"], Json::array());
}

}  // namespace
