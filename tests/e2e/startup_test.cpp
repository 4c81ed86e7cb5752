// What the built engine loads: the commands that need neither Python nor HTTP start without
// the Python runtime and without libcurl and its TLS libraries; the MCP service loads its
// bridge host module (and Python with it) from beside the program when a tool needs it.
// The dynamic loader's own report (LD_DEBUG=libs) is the witness.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lumivane/imageio.hpp"
#include "run_program.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace lumivane::testing;

namespace {

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(__linux__)
        GTEST_SKIP() << "reads the report of glibc's dynamic loader";
#endif
        std::string pattern = (fs::temp_directory_path() / "lumivane-startup-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Runs the engine with the loader reporting every library it opens; the report is stderr.
    ProgramResult traced(const std::vector<std::string>& args, const std::string& input = "",
                         std::map<std::string, std::string> env = {}) const {
        std::vector<std::string> argv{engine_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        env["LD_DEBUG"] = "libs";
        env["HOME"] = root_.string();
        return run_program(argv, input, env, {"DEEPSEEK_API_KEY"});
    }

    fs::path root_;
};

// Whether the loader ran the initialisers of a library whose path contains `library`.
bool loaded(const ProgramResult& run, const std::string& library) {
    std::istringstream report(run.err);
    for (std::string line; std::getline(report, line);)
        if (line.find("calling init: ") != std::string::npos && line.find(library) != std::string::npos) return true;
    return false;
}

TEST_F(Startup, CommandsWithoutModelsOrAgentsLoadNeitherPythonNorHttp) {
    // A small gradient and the identity LUT are enough for `apply` and `grade --no-ai`.
    lumivane::Rgb8 picture{64, 48, {}};
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            picture.pixels.insert(picture.pixels.end(), {static_cast<std::uint8_t>(4 * x), static_cast<std::uint8_t>(5 * y),
                                                         static_cast<std::uint8_t>(2 * (x + y))});
    lumivane::save_rgb8(picture, (root_ / "picture.png").string());
    std::ofstream(root_ / "identity.cube") << "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    std::ofstream(root_ / "config.json") << R"({"lut_dir": ")" << (root_ / "luts").string() << R"("})";

    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"self-test", {"--self-test"}},
        {"apply",
         {"-m", "lumivane.cli", "apply", (root_ / "identity.cube").string(), (root_ / "picture.png").string(),
          (root_ / "out.png").string()}},
        {"grade without a model",
         {"-m", "lumivane.cli", "--config", (root_ / "config.json").string(), "grade",
          (root_ / "picture.png").string(), "--no-ai", "--json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult run = traced(c.args);
        EXPECT_EQ(run.status, 0) << run.out << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
        EXPECT_TRUE(loaded(run, "libpng")) << "the loader's report is missing";
        for (const char* library : {"libpython", "lumivane-bridge-host", "libcurl", "libssl", "libcrypto"})
            EXPECT_FALSE(loaded(run, library)) << library;
    }
}

TEST_F(Startup, TheServiceLoadsItsBridgeHostFromBesideTheProgram) {
    fs::create_directories(root_ / "resolve");
    fs::copy_file(fixtures_dir() / "mcp" / "Lumivane_DeepSeek.py", root_ / "resolve" / "Lumivane_DeepSeek.py");
    std::ofstream(root_ / "resolve" / "fake_resolve_state.json")
        << R"({"reachable": true, "project": "P", "timeline": "T", "timecode": "01:00:00:00",
              "items": [{"name": "A001.mov", "token": "ctx-1", "luts": []}], "current": 0, "fail": {}})";
    const std::string leaks = "suppressions=" + (fixtures_dir() / "mcp" / "lsan.supp").string() + ":print_suppressions=0";
    const std::string list = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})" "\n";
    const std::string status = R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "resolve_status"}})" "\n";
    const std::map<std::string, std::string> env{{"LUMIVANE_ENGINE_DIR", root_.string()}, {"LSAN_OPTIONS", leaks}};

    // Listing the tools needs no bridge; a tool that reads Resolve does.
    const ProgramResult listing = traced({"-m", "lumivane.mcp_server"}, list, env);
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_FALSE(loaded(listing, "libpython"));
    const ProgramResult connected = traced({"-m", "lumivane.mcp_server"}, list + status, env);
    EXPECT_EQ(connected.status, 0) << connected.err;
    EXPECT_NE(connected.out.find(R"(\"connected\": true)"), std::string::npos) << connected.out;
    EXPECT_TRUE(loaded(connected, (fs::path(engine_path()).parent_path() / "lumivane-bridge-host.so").string()));
    EXPECT_TRUE(loaded(connected, "libpython"));
    EXPECT_FALSE(loaded(connected, "libcurl"));
}

}  // namespace
