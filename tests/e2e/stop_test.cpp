// A stop while the engine writes an output file: the hidden staging file beside the user's
// files goes with the engine, which ends by the signal. A preload shim holds the write of
// the chosen file half done and says so, so the signal comes exactly while it is filled.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lumivane/cube.hpp"
#include "lumivane/imageio.hpp"
#include "run_program.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
namespace fs = std::filesystem;

namespace {

class StopDuringWrite : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumivane-e2e-stop-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ / "out");
        Image picture(48, 64);
        for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
            const double t = static_cast<double>(i % 64) / 63.0;
            picture.pixels[i] = {0.2 + 0.6 * t, 0.3 + 0.3 * t, 0.5 - 0.3 * t};
        }
        save_preview(picture, (dir_ / "bild.png").string());
        Cube::identity(9).save((dir_ / "look.cube").string());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::vector<std::string> hidden_in_out() const {
        std::vector<std::string> hidden;
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out"))
            if (entry.path().filename().string().rfind('.', 0) == 0) hidden.push_back(entry.path().string());
        return hidden;
    }

    fs::path dir_;
};

TEST_F(StopDuringWrite, NoStagingFileStaysAndTheEngineEndsByTheSignal) {
    const std::string out = (dir_ / "out").string();
    const struct {
        const char* name;
        std::vector<std::string> command;
        const char* held;  // a piece of the staging file's name
    } cases[] = {
        {"picture of apply", {"apply", (dir_ / "look.cube").string(), (dir_ / "bild.png").string(), out + "/b.png"},
         ".png."},
        {"LUT of grade", {"grade", (dir_ / "bild.png").string(), "--no-ai", "--lut-dir", out, "--name", "Stopp"},
         ".cube."},
        {"DCTL of grade", {"grade", (dir_ / "bild.png").string(), "--no-ai", "--lut-dir", out, "--name", "Stopp"},
         ".dctl."},
    };
    const char* asan = std::getenv("ASAN_OPTIONS");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path mark = dir_ / "writing";
        fs::remove(mark);
        std::vector<std::string> argv{engine_path(), "-m", "lumivane.cli"};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        const pid_t engine = start_program(
            argv, {{"HOME", dir_.string()},
                   {"LD_PRELOAD", LUMIVANE_SLOW_WRITE},
                   {"LUMIVANE_SLOW_WRITE", c.held},
                   {"LUMIVANE_SLOW_WRITE_MARK", mark.string()},
                   // The shim comes before the sanitizer's runtime, which it lets pass on.
                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
        for (int i = 0; i < 1200 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(mark)) << "the write was never reached";
        ASSERT_FALSE(hidden_in_out().empty()) << "no staging file while the write is held";

        ASSERT_EQ(::kill(engine, SIGTERM), 0);
        int status = 0;
        ASSERT_TRUE(wait_for_end(engine, 60, status)) << "the engine did not end";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
        EXPECT_TRUE(hidden_in_out().empty()) << hidden_in_out().front();
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
    }
}

}  // namespace
