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

}  // namespace
