// The `agent` command through the built engine: the instruction file limit, and a snapshot
// chat with a fake AI program against the fake Resolve bridge script.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_engine.hpp"
#include "run_program.hpp"
#include "support/json_out.hpp"
#include "support/tempdir.hpp"
#include "test_support.hpp"

// Runs the engine's `agent` command as a separate process and judges it by exit status, output
// streams and what remains in the work folder. A fresh temporary folder per test serves as HOME
// and holds the configuration, prompt and work folder. Two tests go through a helper that waits
// for the process to end; the interrupt test spawns the engine itself, because it has to signal it
// in mid-run, and copies the environment declared here. The snapshot setup returns variables that
// the caller must pass on to the process.
extern char** environ;

using namespace lumivane;
using namespace lumivane::testing;
namespace fs = std::filesystem;

namespace {

class AgentCommand : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir("lumivane-agent-e2e-"); }
    // The error_code overload keeps a failed removal from throwing out of the teardown. A file
    // with mode 0 is no obstacle, since deleting needs rights on the folder, not on the file.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Takes what follows the module name on the command line. Both parameters are copies, so a
    // caller can reuse its own map for a second run.
    ProgramResult cli(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), {engine_path(), "-m", "lumivane.cli"});
        // Set after the caller's entries, so it wins over them. It also makes `~/big.txt` in a
        // test mean the file that write() put into dir_.
        env["HOME"] = dir_;
        // The embedded Python of the snapshot keeps its allocations until the process ends.
        env["LSAN_OPTIONS"] = "suppressions=" + (fixtures_dir() / "mcp" / "lsan.supp").string() + ":print_suppressions=0";
        return run_program(args, "", env, {"DEEPSEEK_API_KEY", "OPENAI_API_KEY", "LUMIVANE_RUNTIME_CONFIG"});
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The temporary stream is destroyed at the end of the statement, so the bytes are on file
    // before the next line starts a process that reads them.
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

    // The configuration and engine folder of a snapshot chat with the fake program.
    std::map<std::string, std::string> snapshot_setup() {
        const fs::path engine = make_fake_engine_dir(dir_);
        // `cli_provider` selects the entry of the same key in `cli_profiles`; the snapshot test
        // finds both again in the result, as `cli:echo` and `echo-1`.
        const Json config = {
            {"work_dir", path("work")},
            {"cli_provider", "echo"},
            {"cli_profiles", {{"echo", {{"executable", (fixtures_dir() / "cli" / "fake_cli.py").string()},
                                        {"arguments", Json::array()}, {"model", "echo-1"}}}}}};
        write("config.json", config.dump());
        // The umlaut takes two bytes in UTF-8, so the later comparison also shows that the
        // prompt's encoding survives the way through the engine and the program.
        write("prompt.txt", "Was fällt auf?");
        return {{"LUMIVANE_ENGINE_DIR", engine.string()}};
    }

    std::string dir_;
};

TEST_F(AgentCommand, InstructionFileLimits) {
    // Bytes that are not UTF-8, and no read permission: the size alone must decide.
    write("big.txt", std::string(65537, '\xff'));
    ::chmod(path("big.txt").c_str(), 0);
    // One byte less than big.txt, hence the largest size that passes the first check. As plain
    // ASCII it is also 65536 characters, well above the 16000 of the second rule.
    write("limit.txt", std::string(65536, 'a'));
    // The message is stored without its prefix, because the prefix differs between JSON and plain
    // output.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"agent", "--promptfile", path("big.txt")}, "Anweisung ist zu lang."},
        {{"agent", "--promptfile", "~/big.txt", "--json"}, "Anweisung ist zu lang."},
        // Through the first limit, into the instruction length rule of the chat.
        {{"agent", "--promptfile", "~/limit.txt"}, "Eine CLI-Anweisung mit 1 bis 16000 Zeichen eingeben."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[2]);
        const ProgramResult r = cli(c.args);
        EXPECT_EQ(r.status, 1);
        // With --json the error arrives as an object on stdout. Without it stdout must stay empty
        // and stderr must match as a whole, so an additional warning line would fail the test too.
        if (c.args.back() == "--json") {
            EXPECT_EQ(Json::parse(r.out)["error"], "RuntimeError: " + c.message);
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "FEHLER: RuntimeError: " + c.message + "\n");
        }
    }
}

TEST_F(AgentCommand, SnapshotChatWithAFakeProgram) {
    std::map<std::string, std::string> env = snapshot_setup();
    env["LUMIVANE_FAKE_CLI_MODE"] = "echo";

    const ProgramResult r = cli({"--config", path("config.json"), "agent", "--promptfile", path("prompt.txt"), "--json"}, env);
    // Stops before the parse, so that a failed run shows its stderr and not a JSON exception.
    ASSERT_EQ(r.status, 0) << r.err;
    // The first newline is also the last character: the object is on a single line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    const Json result = Json::parse(r.out);
    EXPECT_EQ(result["provider"], "cli:echo");
    EXPECT_EQ(result["model_requested"], "echo-1");
    EXPECT_EQ(result["context_mode"], "snapshot");
    EXPECT_EQ(result["vision_used"], false);
    const std::string text = result["text"];
    // This clip name occurs neither in the configuration nor in the prompt, so it can only have
    // reached the text from outside the files written by this test.
    EXPECT_NE(text.find("B007_C001.mov"), std::string::npos);
    // Sizes count bytes: the expected ending has 23 for the heading line with its newline and 15
    // for the question, 38 together.
    EXPECT_EQ(text.substr(text.size() - std::string("Anweisung des Nutzers:\nWas fällt auf?").size()),
              "Anweisung des Nutzers:\nWas fällt auf?");

    // The same chat without --json prints just the text and a newline. Equality with the first run
    // also requires that the text holds nothing that changes from run to run.
    const ProgramResult plain = cli({"--config", path("config.json"), "agent", "--promptfile", path("prompt.txt")}, env);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, text + "\n");
    // Checked after both runs. The iterator throws if the folder is gone, so `work` itself has to
    // stay while its contents are removed.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(path("work"))) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty());
}

// Ctrl-C on the engine while the program runs: the program's whole group is stopped, the
// run's folder removed, and the engine ends by the same signal.
TEST_F(AgentCommand, InterruptStopsTheProgramAndCleansUp) {
    const std::map<std::string, std::string> setup = snapshot_setup();
    std::vector<std::string> env_entries;
    for (char** e = environ; *e; ++e) env_entries.emplace_back(*e);
    for (const auto& [name, value] : setup) env_entries.push_back(name + "=" + value);
    env_entries.push_back("HOME=" + dir_);
    env_entries.push_back("LUMIVANE_FAKE_CLI_MODE=hold");
    env_entries.push_back("LUMIVANE_FAKE_CLI_RECORD=" + path("record.jsonl"));
    env_entries.push_back("LSAN_OPTIONS=suppressions=" + (fixtures_dir() / "mcp" / "lsan.supp").string());
    // The pointers refer to the buffers of the strings, so they are collected only after the last
    // entry was added; a later push_back could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    // posix_spawn gets no length and reads up to this null pointer; the same goes for argv below.
    envp.push_back(nullptr);
    std::vector<std::string> args{engine_path(), "-m", "lumivane.cli", "--config", path("config.json"),
                                  "agent", "--promptfile", path("prompt.txt")};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout is discarded. stderr stays that of the test, so engine errors appear in its log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t engine = -1;
    ASSERT_EQ(posix_spawn(&engine, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Wait until the program has started and recorded its group.
    Json started;
    // Up to 600 rounds of 100 ms, about a minute. The file is opened anew in each round because it
    // may not exist at first.
    for (int i = 0; i < 600 && started.is_null(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream record(path("record.jsonl"));
        std::string line;
        if (std::getline(record, line) && !line.empty()) started = Json::parse(line);
    }
    ASSERT_FALSE(started.is_null()) << "the fake program never started";
    const pid_t group = started["pgid"].get<int>();
    // Signal 0 delivers nothing and only asks whether the group exists. Without this proof that it
    // was alive, the opposite check after the interrupt would say little.
    EXPECT_EQ(::kill(-group, 0), 0);

    // Goes to the engine's process alone, not to a group, so stopping the program is left to the
    // engine.
    ASSERT_EQ(::kill(engine, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(engine, &status, 0), engine);
    // Requires death by the signal itself; a normal exit with a code such as 130 would not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_NE(::kill(-group, 0), 0) << "the program's group outlived the engine";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(path("work"))) left.push_back(entry.path().filename().string());
    // front() is evaluated only when the expectation fails, and then the list has an entry.
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
