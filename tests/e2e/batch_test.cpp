// `batch` through the built program on the shared corpus: a shot's LUT is the one a single
// grade writes, reruns skip what is done and redo what changed, a failing shot is recorded
// while the others finish, a plan run by GNU parallel and collected gives the batch's own
// result, and a stop leaves a manifest a rerun resumes from.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "run_program.hpp"
#include "support/json_out.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
namespace fs = std::filesystem;

namespace {

// Runs the engine's `batch` command as a separate process and checks the manifest, LUT files and
// reports it leaves under a temporary folder made for each test. Most runs pass through helpers
// that build the command line, wait for the end and, where JSON is wanted, parse the single object
// printed. Tests that stop the batch or kill a worker start it in the background and then poll the
// manifest or /proc. Equal results are shown by comparing file bytes, skipped work by unchanged
// modification times. The reader used for this gives an empty string for a file that cannot be
// opened, which the /proc scans rely on when a process vanishes.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// HOME, TMPDIR and the LUT folder all lie inside dir_, so a test can count what a run leaves
// behind and one removal clears it.
class Batch : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/lumivane-batch-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(path("tmp"));
        Json cfg = Json::object();
        // A batch writes to a subfolder of this one, named after --name or else after the source
        // folder: sources in `src` end up in `luts/src`.
        cfg["lut_dir"] = path("luts");
        std::ofstream(path("config.json")) << cfg.dump();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::map<std::string, std::string> env() const { return {{"HOME", dir_}, {"TMPDIR", path("tmp")}}; }

    // --config goes before the subcommand, so callers start their list with `batch` or `grade`.
    std::vector<std::string> engine(std::vector<std::string> args) const {
        args.insert(args.begin(), {engine_path(), "-m", "lumivane.cli", "--config", path("config.json")});
        return args;
    }
    ProgramResult run(const std::vector<std::string>& args) const {
        return run_program(engine(args), "", env(), {"DEEPSEEK_API_KEY"});
    }

    // A batch with --json: its status and its one JSON object.
    std::pair<int, Json> batch(std::vector<std::string> args) const {
        // For example {src, "-r", refs} becomes `batch src -r refs --no-ai --json`.
        args.insert(args.begin(), "batch");
        args.insert(args.end(), {"--no-ai", "--json"});
        const ProgramResult r = run(args);
        // An EXPECT, because the fatal ASSERT form cannot be used in a function that returns a
        // value.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out << r.err;
        // Empty output turns into an empty object, so the caller's own status check reports the
        // failure and not a parse exception.
        Json record = r.out.empty() ? Json::object() : Json::parse(r.out);
        return {r.status, record};
    }

    // Copies corpus files into the test folder, so that tests may touch them.
    std::string copy(const std::string& relative, const std::string& target) const {
        fs::create_directories(fs::path(path(target)).parent_path());
        // Without an overwrite option this throws if the target exists, so two copies under one
        // name fail loudly.
        fs::copy_file(corpus(relative), path(target));
        // copy_file carries over the mode of the source. Setting a fixed one makes the copy
        // writable even where the corpus is read-only.
        fs::permissions(path(target), fs::perms::owner_read | fs::perms::owner_write);
        return path(target);
    }

    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    // Folders from earlier runs in the same test are counted too, so the place of a call among the
    // runs matters.
    std::vector<std::string> frame_folders() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path("tmp")))
            if (e.path().filename().string().rfind("lumivane_frames_", 0) == 0) out.push_back(e.path());
        return out;
    }

    // Has no trailing slash. Being unique to the test, it also serves to recognise this test's
    // processes by their command lines.
    std::string dir_;
};

// Returns a reference into `record`, which must outlive its use. An unknown name is a non-fatal
// failure and yields an empty object, static so that the reference stays valid.
const Json& shot_named(const Json& record, const std::string& name) {
    for (const Json& s : record["shots"])
        if (s["name"] == name) return s;
    static const Json none = Json::object();
    ADD_FAILURE() << "no shot " << name << " in " << record.dump();
    return none;
}

// Tests compare this stamp for equality to tell a rewritten LUT from an untouched one. It throws
// for a missing file, so a LUT that disappeared cannot pass as skipped.
fs::file_time_type modified(const std::string& path) { return fs::last_write_time(path); }

// Whether, within two seconds, no running process names `text` on its command line.
bool no_process_names(const std::string& text) {
    // Processes may need a moment to go away after a stop, so the scan repeats every 50 ms. The
    // time is checked after a scan, which guarantees at least one complete look.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        bool found = false;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string pid = e.path().filename();
            // Entries of /proc that are not all digits are no processes, and the test's own
            // process is left out.
            if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
            // The arguments are separated by NUL bytes, so `text` is found only within one
            // argument. A process that ended since the listing gives an empty string and does not
            // count.
            const std::string cmdline = read_text(e.path() / "cmdline");
            found = found || cmdline.find(text) != std::string::npos;
        }
        if (!found) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The runs build on each other: the time stamps taken after the first batch are the baseline for
// the three later ones, so their order must stay.
TEST_F(Batch, ShotsGetTheLutOfASingleGradeAndRerunsSkipWhatIsDone) {
    REQUIRE_CORPUS();
    const std::string still = copy("photos/interior_warm_coffee.png", "src/kaffee.png");
    const std::string clip = copy("video/webcam_sign_language_again.mkv", "src/gebaerde.mkv");
    const std::string refs = corpus("refsets/warm_golden").string();

    // One worker grades both shots: the second one in a process that graded the first before.
    auto [status, record] = batch({path("src"), "-r", refs, "--jobs", "1", "--report", "--name", "Szene 1"});
    ASSERT_EQ(status, 0) << record.dump();
    // The blank in the name becomes an underscore in the folder.
    const std::string folder = path("luts/Szene_1");
    EXPECT_EQ(record["folder"], folder);
    ASSERT_EQ(record["shots"].size(), 2u);
    for (const Json& shot : record["shots"]) {
        EXPECT_EQ(shot["status"], "fertig") << shot.dump();
        EXPECT_TRUE(shot["record"].is_object());
        EXPECT_EQ(shot["mean_after"].size(), 3u);
        EXPECT_TRUE(shot["distance_after"].is_number());
    }
    EXPECT_TRUE(record["scene"]["spread_before"].is_number());
    EXPECT_TRUE(record["scene"]["spread_after"].is_number());
    EXPECT_EQ(record["scene"]["reference_mean"].size(), 3u);
    EXPECT_TRUE(fs::is_regular_file(folder + "/szene_bericht.html"));
    EXPECT_TRUE(fs::is_regular_file(folder + "/batch.json"));
    // Has to come before the single grades below, since one of them leaves a frame folder in the
    // same place.
    EXPECT_TRUE(frame_folders().empty()) << "a batch removes the frame folders of its clips";

    // The same shot graded alone with the same options writes the same LUT, byte for byte.
    for (const auto& [source, stem] : {std::pair{still, "kaffee"}, std::pair{clip, "gebaerde"}}) {
        const std::string single = path("single/" + std::string(stem) + ".cube");
        fs::create_directories(path("single"));
        const ProgramResult g = run({"grade", source, "-r", refs, "--no-ai", "--report", "--out", single});
        ASSERT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(read_text(single), read_text(folder + "/" + stem + ".cube")) << stem;
        EXPECT_TRUE(fs::is_regular_file(folder + "/previews/" + stem + "_bericht.html"));
    }
    // Two single grades ran, yet one folder is expected: the clip's. The still has no frames to
    // extract.
    EXPECT_EQ(frame_folders().size(), 1u) << "a single grade keeps its frame folder";

    // A rerun skips both shots; a changed source is graded again.
    const auto still_lut = modified(folder + "/kaffee.cube");
    const auto clip_lut = modified(folder + "/gebaerde.cube");
    // File times advance in steps of some milliseconds. The pause makes sure that a LUT written
    // again would get a different stamp.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // --jobs is absent here and was 1 before, and the shots must still be skipped: the number of
    // workers does not make it another run.
    auto [again, rerun] = batch({path("src"), "-r", refs, "--report", "--name", "Szene 1"});
    EXPECT_EQ(again, 0) << rerun.dump();
    EXPECT_EQ(modified(folder + "/kaffee.cube"), still_lut);
    EXPECT_EQ(modified(folder + "/gebaerde.cube"), clip_lut);
    // With nothing graded anew, the scene figures must still be reported, and unchanged.
    EXPECT_EQ(rerun["scene"], record["scene"]);

    // Only the time stamp changes, not the picture, so a newer time alone is enough for the shot
    // to be graded again.
    fs::last_write_time(still, fs::file_time_type::clock::now());
    auto [changed, regraded] = batch({path("src"), "-r", refs, "--report", "--name", "Szene 1"});
    EXPECT_EQ(changed, 0);
    EXPECT_NE(modified(folder + "/kaffee.cube"), still_lut);
    EXPECT_EQ(modified(folder + "/gebaerde.cube"), clip_lut);

    // Other options are another run: every shot is graded again.
    auto [other, stronger] = batch({path("src"), "-r", refs, "--report", "--name", "Szene 1", "-s", "0.5"});
    EXPECT_EQ(other, 0);
    // The clip is the telling shot here: its LUT is still the one from the first batch, while the
    // still's was already replaced in the step before.
    EXPECT_NE(modified(folder + "/gebaerde.cube"), clip_lut);
}

TEST_F(Batch, AFailedShotIsRecordedAndTheOthersFinish) {
    REQUIRE_CORPUS();
    // Two sources share the stem `bild` but lie in different folders, so their LUTs would collide
    // in the one output folder if named by stem alone.
    copy("photos/interior_warm_coffee.png", "src/a/bild.png");
    copy("photos/night_rocket_launch.jpg", "src/b/bild.jpg");
    // Carries a picture's extension but holds plain text, so it is picked up as a shot and then
    // fails.
    std::ofstream(path("src/kaputt.jpg")) << "kein Bild";
    const std::string refs = corpus("refsets/cool_blue").string();

    const ProgramResult r = run({"batch", path("src"), "--recursive", "-r", refs, "--no-ai", "--jobs", "2"});
    // One failed shot is enough for status 1, although the other two are finished.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Not on a terminal: one plain line per finished shot.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("Nicht fertig (1):"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("kaputt:"));

    // The manifest is written even though the run ends with an error, and it lists the failed shot
    // along with the others.
    const Json manifest = Json::parse(read_text(path("luts/src/batch.json")));
    std::vector<std::string> names;
    for (const Json& shot : manifest["shots"]) {
        names.push_back(shot["name"]);
        if (shot["name"] == "kaputt") {
            EXPECT_EQ(shot["status"], "fehlgeschlagen");
            EXPECT_FALSE(shot["message"].get<std::string>().empty());
        } else {
            EXPECT_EQ(shot["status"], "fertig") << shot.dump();
            EXPECT_TRUE(fs::is_regular_file(path("luts/src/" + shot["name"].get<std::string>() + ".cube")));
        }
    }
    // Two stems "bild" become two names that stay the same whatever else the batch holds.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_THAT(names, ::testing::Contains(::testing::MatchesRegex("bild_[0-9a-f]{6}")).Times(2));
    EXPECT_NE(names[0], names[1]);
}

TEST_F(Batch, APlanRunByGnuParallelAndCollectedEqualsTheBatch) {
    REQUIRE_CORPUS();
    if (!fs::exists("/usr/bin/parallel")) GTEST_SKIP() << "GNU parallel not installed";
    copy("photos/interior_warm_coffee.png", "src/kaffee.png");
    copy("photos/night_rocket_launch.jpg", "src/rakete.jpg");
    const std::string refs = corpus("refsets/cool_blue").string();

    // One worker, which measures the second shot's previews in memory; the collect reads the files.
    auto [status, direct] = batch({path("src"), "-r", refs, "--name", "direkt", "--jobs", "1"});
    // The direct batch is the yardstick for all that follows, so the test ends here if it failed.
    ASSERT_EQ(status, 0) << direct.dump();

    const ProgramResult plan = run({"batch", path("src"), "-r", refs, "--no-ai", "--name", "geplant", "--plan",
                                    path("plan.txt")});
    ASSERT_EQ(plan.status, 0) << plan.err;
    EXPECT_TRUE(fs::is_regular_file(path("luts/geplant/referenzen.lvref")));
    const std::string lines = read_text(path("plan.txt"));
    // One command line per shot.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    EXPECT_FALSE(fs::exists(path("luts/geplant/kaffee.cube"))) << "a plan grades nothing";

    // A line break in a path would split a plan line into two commands: such a plan is refused.
    copy("photos/night_rocket_launch.jpg", "src2/a\ntouch eingeschleust\n.jpg");
    // The name holds two line breaks, so its middle part would stand alone on a line and be run as
    // a command of its own. The refusal must come before the plan file is created, as the last
    // check shows.
    const ProgramResult broken = run({"batch", path("src2"), "-r", refs, "--no-ai", "--plan", path("plan2.txt")});
    EXPECT_EQ(broken.status, 1);
    EXPECT_THAT(broken.err, ::testing::HasSubstr("Zeilenumbruch"));
    EXPECT_FALSE(fs::exists(path("plan2.txt")));

    // Without a command of its own, parallel runs each line of its standard input as one. Its exit
    // status counts failed jobs, so 0 means that both grades succeeded. --will-cite suppresses the
    // citation notice.
    const ProgramResult jobs = run_program({"parallel", "--will-cite", "-j", "2"}, lines, env());
    ASSERT_EQ(jobs.status, 0) << jobs.err;

    // Needs only the folder, not the sources or references again.
    const ProgramResult collected = run({"batch", "--collect", path("luts/geplant"), "--json"});
    ASSERT_EQ(collected.status, 0) << collected.out << collected.err;
    const Json gathered = Json::parse(collected.out);
    for (const char* stem : {"kaffee", "rakete"}) {
        EXPECT_EQ(read_text(path("luts/geplant/") + stem + ".cube"), read_text(path("luts/direkt/") + stem + ".cube"));
        // The numbers are compared exactly, without tolerance: measuring in memory and measuring
        // from the files have to agree to the last digit.
        EXPECT_EQ(shot_named(gathered, stem)["mean_after"], shot_named(direct, stem)["mean_after"]);
    }
    EXPECT_EQ(gathered["scene"], direct["scene"]);
}

TEST_F(Batch, AStopKeepsTheManifestWholeAndARerunResumes) {
    REQUIRE_CORPUS();
    // Four shots of the same picture leave work to interrupt after the first is done. With one
    // worker, `a` is the one expected to finish first, which the rerun check relies on.
    for (const char* name : {"a", "b", "c", "d"}) copy("photos/interior_warm_coffee.png", std::string("src/") + name + ".png");
    const std::string refs = corpus("refsets/warm_golden").string();
    const std::string folder = path("luts/src");

    std::vector<std::string> args = engine({"batch", path("src"), "-r", refs, "--no-ai", "--jobs", "1"});
    // Returns at once with the process id; the test has to wait for the process itself.
    const pid_t pid = start_program(args, env());
    // Stop once the first shot is done and the next one runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    bool one_done = false;
    while (!one_done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The manifest does not exist until the batch has written it, and until then counts as
        // empty.
        const std::string text = fs::exists(folder + "/batch.json") ? read_text(folder + "/batch.json") : "";
        // The quotes are part of the search, so only a complete JSON string equal to the status
        // matches, not a longer text that contains the word.
        one_done = text.find("\"fertig\"") != std::string::npos;
    }
    ASSERT_TRUE(one_done);
    ::kill(pid, SIGINT);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT) << wstatus;
    EXPECT_TRUE(no_process_names(dir_)) << "a shot's grade outlived the stopped batch";

    // Parsing throws on a truncated file, so this line is the proof that the stop did not cut the
    // manifest short.
    const Json manifest = Json::parse(read_text(folder + "/batch.json"));
    int done = 0;
    for (const Json& shot : manifest["shots"]) {
        // Shots that were running or waiting may have another status; only those marked as done
        // must have their LUT.
        if (shot["status"] != "fertig") continue;
        ++done;
        EXPECT_TRUE(fs::is_regular_file(folder + "/" + shot["name"].get<std::string>() + ".cube"));
    }
    EXPECT_GE(done, 1);
    // Looks through subfolders as well: no entry whose name begins with a dot may remain after the
    // stop.
    for (const auto& e : fs::recursive_directory_iterator(folder))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
    EXPECT_TRUE(frame_folders().empty());

    const auto first = modified(folder + "/a.cube");
    // Resumes with two workers where the stopped run had one, and the finished shot is still
    // recognised.
    auto [status, record] = batch({path("src"), "-r", refs, "--jobs", "2"});
    EXPECT_EQ(status, 0) << record.dump();
    EXPECT_EQ(modified(folder + "/a.cube"), first) << "a finished shot is not graded again";
    for (const Json& shot : record["shots"]) EXPECT_EQ(shot["status"], "fertig");
}

// A worker that dies (killed, out of memory) costs the shot it was grading, which is recorded
// with the reason; a new worker grades the rest, and a rerun the lost one.
TEST_F(Batch, AWorkerThatDiesCostsOnlyItsShot) {
    REQUIRE_CORPUS();
    for (const char* name : {"a", "b", "c"}) copy("photos/interior_warm_coffee.png", std::string("src/") + name + ".png");
    const std::string refs = corpus("refsets/warm_golden").string();
    const pid_t pid = start_program(engine({"batch", path("src"), "-r", refs, "--no-ai", "--jobs", "1"}), env());
    // Finds a worker by an option on its command line. The test folder is required too, so that a
    // worker of another batch on the machine is not hit. 0 means none is running yet.
    const auto worker = [&]() -> pid_t {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string cmdline = read_text(e.path() / "cmdline");
            if (cmdline.find("--further-shots") != std::string::npos && cmdline.find(dir_) != std::string::npos)
                return std::stoi(e.path().filename().string());
        }
        return 0;
    };
    pid_t found = 0;
    // Up to 2000 rounds with 5 ms of pause, at least ten seconds in total. The short interval is
    // meant to catch the worker while it is still grading.
    for (int i = 0; i < 2000 && !(found = worker()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(found, 0) << "no worker seen";
    ::kill(found, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    // The batch itself must end normally with status 1: the signal hit the worker, not the engine.
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1) << wstatus;

    const Json manifest = Json::parse(read_text(path("luts/src/batch.json")));
    std::vector<std::string> lost;
    for (const Json& shot : manifest["shots"])
        if (shot["status"] != "fertig") {
            lost.push_back(shot["name"]);
            // SIGKILL has the number 9, so the recorded reason names how the worker ended.
            EXPECT_THAT(shot["message"].get<std::string>(), ::testing::HasSubstr("Signal 9"));
        }
    // With --jobs 1 the killed worker was the only one, so the two other shots can be done only if
    // a new worker took over.
    EXPECT_EQ(lost.size(), 1u) << manifest.dump();

    // The rerun has to bring the lost shot to the finished state as well, with status 0 for the
    // whole batch.
    auto [status, record] = batch({path("src"), "-r", refs});
    EXPECT_EQ(status, 0) << record.dump();
    for (const Json& shot : record["shots"]) EXPECT_EQ(shot["status"], "fertig");
}

TEST_F(Batch, UsageErrors) {
    // The test never creates x.png: the arguments are to be rejected for their form, with status
    // 2, whether or not the file exists.
    const std::vector<std::vector<std::string>> cases{
        {"batch"},
        {"batch", "x.png", "--out", "y.cube"},
        {"batch", "x.png", "--jobs", "0"},
        {"batch", "x.png", "--plan", "p.txt", "--collect", "d"},
        {"batch", "x.png", "--size", "20"},
    };
    for (const auto& args : cases) {
        const ProgramResult r = run(args);
        EXPECT_EQ(r.status, 2) << args.back() << ": " << r.err;
        EXPECT_THAT(r.err, ::testing::HasSubstr("lumivane batch: error:"));
    }
    // Correct usage, but the folder holds no manifest. This is an error of the run and gives
    // status 1, in contrast to the 2 above.
    const ProgramResult missing = run({"batch", "--collect", path("nirgends")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, ::testing::HasSubstr("Kein Batch-Manifest"));
}

}  // namespace
