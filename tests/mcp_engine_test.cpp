// The built engine as MCP service over real pipes: protocol lines only on standard output,
// whatever the bridge script prints, and the bridge found in the installed folder layout.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "run_program.hpp"
#include "support/json_out.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using lumivane::Json;
using lumivane::testing::run_program;

namespace {

const char* const STATE = R"({"reachable": true, "project": "P", "timeline": "T", "timecode": "01:00:00:00",
  "items": [{"name": "A001.mov", "token": "ctx-1", "luts": ["/LUT/a.cube"]}], "current": 0,
  "tracks": {"1": [0]}, "fail": {}})";

class McpEngine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "lumivane-mcp-engine-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "resolve");
        fs::create_directories(root_ / "home");
        fs::copy_file(LUMIVANE_MCP_BRIDGE_FIXTURE, root_ / "resolve" / "Lumivane_DeepSeek.py");
        std::ofstream(root_ / "resolve" / "fake_resolve_state.json") << STATE;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static std::vector<Json> reply_lines(const std::string& out) {
        std::vector<Json> replies;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const Json reply = Json::parse(line, nullptr, false);
            EXPECT_FALSE(reply.is_discarded()) << "not a protocol line on stdout: " << line;
            replies.push_back(reply);
        }
        return replies;
    }

    fs::path root_;
};

TEST_F(McpEngine, StandardOutputCarriesProtocolLinesOnly) {
    const std::string input =
        R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}})" "\n"
        R"({"jsonrpc": "2.0", "method": "notifications/initialized"})" "\n"
        R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "resolve_status"}})" "\n"
        "kein json\n"
        R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "resolve_grade_clip", "arguments": {"context_id": "ctx-1"}}})" "\n"
        R"({"jsonrpc": "2.0", "id": 4, "method": "ping"})";  // last line without a line break
    const auto result = run_program({lumivane::testing::engine_path(), "-m", "lumivane.mcp_server"}, input,
                                    {{"LUMIVANE_ENGINE_DIR", root_.string()}, {"HOME", (root_ / "home").string()}});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto replies = reply_lines(result.out);
    ASSERT_EQ(replies.size(), 5u) << result.out;
    EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(Json::parse(replies[1]["result"]["content"][0]["text"].get<std::string>())["connected"], true);
    EXPECT_EQ(replies[2]["error"]["code"], -32700);
    EXPECT_EQ(replies[3]["result"]["content"][0]["text"], R"({"ok": true})");
    EXPECT_EQ(replies[4]["id"], 4);
    // The bridge's own output, from Python, from descriptor 1 and from a child program.
    EXPECT_NE(result.err.find("Fake-Resolve: get_resolve"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Fake-Resolve: direkt auf Deskriptor 1"), std::string::npos);
    EXPECT_NE(result.err.find("Fake-Resolve: Kindprogramm"), std::string::npos);
}

TEST_F(McpEngine, InstalledLayoutFindsTheBridgeBesideTheRuntimeFolder) {
    // runtime/ holds the engine and its bridge host module, resolve/ the bridge script.
    const fs::path runtime = root_ / "runtime";
    fs::create_directories(runtime);
    fs::copy_file(lumivane::testing::engine_path(), runtime / "lumivane-engine");
    fs::permissions(runtime / "lumivane-engine", fs::perms::owner_all);
    const auto current_clip = [&] {
        return run_program(
            {(runtime / "lumivane-engine").string(), "-m", "lumivane.mcp_server"},
            R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "resolve_current_clip"}})" "\n",
            {{"HOME", (root_ / "home").string()}}, {"LUMIVANE_ENGINE_DIR"});
    };

    // Without its module the service still answers, with the missing part named.
    auto result = current_clip();
    EXPECT_EQ(result.status, 0) << result.err;
    auto replies = reply_lines(result.out);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["result"]["isError"], true);
    EXPECT_EQ(replies[0]["result"]["content"][0]["text"].get<std::string>().rfind(
                  "Programmteil nicht ladbar: " + (runtime / "lumivane-bridge-host.so").string() + " (", 0),
              0u)
        << result.out;

    fs::copy_file(fs::path(lumivane::testing::engine_path()).parent_path() / "lumivane-bridge-host.so",
                  runtime / "lumivane-bridge-host.so");
    result = current_clip();
    EXPECT_EQ(result.status, 0) << result.err;
    replies = reply_lines(result.out);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0]["result"].contains("isError")) << result.out;
    EXPECT_EQ(Json::parse(replies[0]["result"]["content"][0]["text"].get<std::string>())["clip"], "A001.mov");
}

// A stop while a tool grabs a frame: the frame folder goes and the service ends by the signal.
TEST_F(McpEngine, AStopDuringAFrameGrabRemovesTheFrameFolder) {
    const fs::path work = root_ / "work";
    std::ofstream(root_ / "home" / ".lumivane_deepseek.json") << Json{{"work_dir", work.string()}}.dump();
    Json state = Json::parse(STATE);
    state["hold_on_grab"] = (root_ / "grabbing").string();
    std::ofstream(root_ / "resolve" / "fake_resolve_state.json") << state.dump();
    std::ofstream(root_ / "requests")
        << R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "resolve_frame"}})" "\n";

    const pid_t engine = lumivane::testing::start_program(
        {lumivane::testing::engine_path(), "-m", "lumivane.mcp_server"},
        {{"LUMIVANE_ENGINE_DIR", root_.string()}, {"HOME", (root_ / "home").string()}}, (root_ / "requests").string());
    for (int i = 0; i < 1200 && !fs::exists(root_ / "grabbing"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(root_ / "grabbing")) << "the frame grab never started";
    const fs::path frames = lumivane::testing::read_all((root_ / "grabbing").string());
    EXPECT_EQ(frames.parent_path(), work);
    EXPECT_TRUE(fs::exists(frames / "still.png"));

    ASSERT_EQ(::kill(engine, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(engine, &status, 0), engine);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    EXPECT_TRUE(fs::is_empty(work));
}

// A stop that comes as the input closes ends the service by the signal, never with status 0.
TEST_F(McpEngine, AStopAsTheInputClosesEndsByTheSignal) {
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const auto engine = lumivane::testing::start_piped(
            {lumivane::testing::engine_path(), "-m", "lumivane.mcp_server"},
            {{"LUMIVANE_ENGINE_DIR", root_.string()}, {"HOME", (root_ / "home").string()}});
        // The service is up and serving once it has answered.
        const std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})" "\n";
        ASSERT_EQ(::write(engine.in, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
        EXPECT_EQ(lumivane::testing::read_line(engine.out), R"({"jsonrpc": "2.0", "id": 1, "result": {}})");
        // Held while the signal and the end of the input come, so the service meets both at once
        // when it goes on: the signal must decide, whichever thread takes it.
        int status = 0;
        ASSERT_EQ(::kill(engine.pid, SIGSTOP), 0);
        ASSERT_EQ(::waitpid(engine.pid, &status, WUNTRACED), engine.pid);
        ASSERT_EQ(::kill(engine.pid, SIGTERM), 0);
        ::close(engine.in);
        ASSERT_EQ(::kill(engine.pid, SIGCONT), 0);
        ASSERT_TRUE(lumivane::testing::wait_for_end(engine.pid, 60, status)) << "the service did not end";
        ::close(engine.out);
        ::close(engine.err);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    }
}

// A stop while the bridge script is still filling the frame folder, or while a program it
// started holds the service's standard error: the folder goes all the same, the program ends
// with the service, and the service ends by the signal.
TEST_F(McpEngine, AStopEndsWhatTheBridgeStillDoes) {
    const struct {
        const char* name;
        const char* mode;
    } cases[] = {{"folder still being filled", "fill_on_grab"}, {"child program of the script", "child_on_grab"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = root_ / "work";
        fs::create_directories(work);
        std::ofstream(root_ / "home" / ".lumivane_deepseek.json") << Json{{"work_dir", work.string()}}.dump();
        const fs::path marker = root_ / "grabbing";
        fs::remove(marker);
        Json state = Json::parse(STATE);
        state[c.mode] = marker.string();
        std::ofstream(root_ / "resolve" / "fake_resolve_state.json") << state.dump();

        const auto engine = lumivane::testing::start_piped(
            {lumivane::testing::engine_path(), "-m", "lumivane.mcp_server"},
            {{"LUMIVANE_ENGINE_DIR", root_.string()}, {"HOME", (root_ / "home").string()}});
        const std::string call =
            R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "resolve_frame"}})" "\n";
        ASSERT_EQ(::write(engine.in, call.data(), call.size()), static_cast<ssize_t>(call.size()));
        for (int i = 0; i < 1200 && lumivane::testing::read_all(marker.string()).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(lumivane::testing::read_all(marker.string()).empty()) << "the frame grab never started";

        ASSERT_EQ(::kill(engine.pid, SIGTERM), 0);
        int status = 0;
        EXPECT_TRUE(lumivane::testing::wait_for_end(engine.pid, 60, status)) << "the service did not end";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
        // Standard error ends only once nothing holds it open any more.
        EXPECT_TRUE(lumivane::testing::drain_until_end(engine.err, 30)) << "a program still holds standard error";
        EXPECT_TRUE(fs::is_empty(work)) << fs::directory_iterator(work)->path();
        for (int fd : {engine.in, engine.out, engine.err}) ::close(fd);
        if (std::string(c.mode) == "child_on_grab") ::kill(std::stoi(lumivane::testing::read_all(marker.string())), SIGKILL);
        fs::remove_all(work);
    }
}

// A bridge host module of another build beside the engine (the installer replaced the runtime
// folder under a running service) is refused as a tool error; the service goes on.
TEST_F(McpEngine, ABridgeHostOfAnotherBuildIsRefused) {
    const fs::path runtime = root_ / "runtime";
    fs::create_directories(runtime);
    fs::copy_file(lumivane::testing::engine_path(), runtime / "lumivane-engine");
    fs::permissions(runtime / "lumivane-engine", fs::perms::owner_all);
    const std::string module = (runtime / "lumivane-bridge-host.so").string();
    const struct {
        const char* variant;
        std::string message;
    } cases[] = {
        {"other_build", "Programmteil passt nicht zu dieser Engine: " + module + " (0.9.0 interface 0, erwartet "},
        {"unmarked", "Programmteil nicht ladbar: " + module + " (lumivane_bridge_host_build fehlt)"},
        {"null_entry", "Programmteil nicht ladbar: " + module + " (kein Einstiegsobjekt)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        fs::copy_file(fs::path(LUMIVANE_STANDIN_HOSTS) / (std::string("standin-") + c.variant + ".so"), module,
                      fs::copy_options::overwrite_existing);
        const auto result = run_program(
            {(runtime / "lumivane-engine").string(), "-m", "lumivane.mcp_server"},
            R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "resolve_current_clip"}})" "\n"
            R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})" "\n",
            {{"HOME", (root_ / "home").string()}}, {"LUMIVANE_ENGINE_DIR"});
        EXPECT_EQ(result.status, 0) << result.err;
        const auto replies = reply_lines(result.out);
        ASSERT_EQ(replies.size(), 2u) << result.out;
        EXPECT_EQ(replies[0]["result"]["isError"], true);
        EXPECT_EQ(replies[0]["result"]["content"][0]["text"].get<std::string>().rfind(c.message, 0), 0u) << result.out;
        EXPECT_EQ(replies[1]["id"], 2);
    }
}

}  // namespace
