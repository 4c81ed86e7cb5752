// `grade` with a reference file through the built program: the file written from the same
// references gives the same LUT byte for byte as `-r`, on a still and on clips; the record
// of success and of failure; and the frame folders of clips removed on request.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "lumivane/reference_file.hpp"
#include "run_program.hpp"
#include "support/json_out.hpp"
#include "support/json_read.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

class ReferenceCache : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumivane-refcache-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        Json cfg = Json::object();
        cfg["lut_dir"] = path("luts");
        std::ofstream(path(".lumivane_deepseek.json")) << cfg.dump();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // `grade` with TMPDIR at `tmp` (made here), so the frame folders of clips land there.
    ProgramResult grade(std::vector<std::string> args, const std::string& tmp = "tmp") const {
        fs::create_directories(path(tmp));
        args.insert(args.begin(), {engine_path(), "-m", "lumivane.cli", "grade"});
        return run_program(args, "", {{"HOME", dir_}, {"TMPDIR", path(tmp)}}, {"DEEPSEEK_API_KEY"});
    }

    // The reference file as a batch writes it: measured once with the loading of a `--no-ai` run.
    std::string reference_file(const std::vector<std::string>& references) const {
        ReferenceLoading how;
        how.remove_frames = true;
        const std::string file = path("refs.lvref");
        write_reference_file(file, measure_references(references, how), how);
        return file;
    }

    std::size_t frame_folders(const std::string& tmp) const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(path(tmp)))
            count += entry.path().filename().string().rfind("lumivane_frames_", 0) == 0;
        return count;
    }

    std::string dir_;
};

void expect_ok(const ProgramResult& r) { EXPECT_EQ(r.status, 0) << r.err << r.out; }

}  // namespace

TEST_F(ReferenceCache, TheFileGivesTheSameLutAsTheReferencesOnAStill) {
    REQUIRE_CORPUS();
    const std::string source = corpus("photos/interior_warm_coffee.png").string();
    const std::string reference = corpus("refsets/cool_blue/blue_dusk_lake.jpg").string();
    expect_ok(grade({source, "-r", reference, "--no-ai", "--out", path("a.cube")}));
    expect_ok(grade({source, "--reference-cache", reference_file({reference}), "--no-ai", "--out", path("b.cube")}));
    const std::string a = read_all(path("a.cube"));
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, read_all(path("b.cube")));
}

// The source clip and the reference clip both go through ffmpeg; the file's run also removes
// its frames, which must not change the LUT either.
TEST_F(ReferenceCache, TheFileGivesTheSameLutAsTheReferencesOnClips) {
    REQUIRE_CORPUS();
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const std::string source = corpus("video/webcam_sign_language_again.mkv").string();
    const std::string reference = corpus("video/city_night_neon.mpg").string();
    expect_ok(grade({source, "-r", reference, "--no-ai", "--out", path("a.cube")}, "tmp_a"));
    EXPECT_EQ(frame_folders("tmp_a"), 2u) << "without --remove-frames the source's and the reference's frames stay";
    expect_ok(grade({source, "--reference-cache", reference_file({reference}), "--no-ai", "--remove-frames", "--out",
                     path("b.cube")},
                    "tmp_b"));
    EXPECT_EQ(frame_folders("tmp_b"), 0u);
    const std::string a = read_all(path("a.cube"));
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, read_all(path("b.cube")));
}

TEST_F(ReferenceCache, RemoveFramesLeavesNoFrameFolderOfSourceOrReferences) {
    REQUIRE_CORPUS();
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const std::string clip = corpus("video/webcam_sign_language_again.mkv").string();
    expect_ok(grade({clip, "-r", clip, "--no-ai", "--remove-frames", "--json", "--out", path("c.cube")}));
    EXPECT_TRUE(fs::exists(path("c.cube")));
    EXPECT_EQ(frame_folders("tmp"), 0u);
}

TEST_F(ReferenceCache, TheRecordHoldsTheResultOrTheFailure) {
    REQUIRE_CORPUS();
    const std::string source = corpus("photos/interior_warm_coffee.png").string();
    const std::string reference = corpus("refsets/cool_blue/blue_dusk_lake.jpg").string();

    // Success, with --json: the record is the printed result plus the status.
    const ProgramResult ok = grade({source, "-r", reference, "--no-ai", "--json", "--record", path("ok.json")});
    expect_ok(ok);
    Json printed = read_json(ok.out);
    printed["status"] = "fertig";
    EXPECT_EQ(read_all(path("ok.json")), dump_json(printed) + "\n");

    // Success without --json: the same record, the text summary on the screen.
    const ProgramResult text = grade({source, "--no-ai", "--record", path("text.json"), "--out", path("t.cube")});
    expect_ok(text);
    EXPECT_THAT(text.out, HasSubstr("LUT:      " + path("t.cube")));
    const Json text_record = read_json(read_all(path("text.json")));
    EXPECT_EQ(text_record["status"], "fertig");
    EXPECT_EQ(text_record["lut_path"], path("t.cube"));

    // Failures: the record names the message, the boundary reports as it always does.
    struct Failure {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    const std::string missing = path("missing.png");
    const std::string cache = reference_file({reference});
    const Failure failures[] = {
        {"missing source", {missing, "-r", reference}, "Quelle nicht gefunden: " + missing},
        {"measured otherwise",
         {source, "--reference-cache", cache, "--no-crop"},
         "Referenzdatei " + cache +
             " wurde anders gemessen, als dieser Lauf es verlangt (Raender abgeschnitten ja statt nein) - bitte neu "
             "messen."},
        {"missing file", {source, "--reference-cache", path("none.lvref")}, "Referenzdatei nicht gefunden: " + path("none.lvref")},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        for (const bool json : {false, true}) {
            std::vector<std::string> args = f.args;
            args.insert(args.end(), {"--no-ai", "--record", path("failed.json")});
            if (json) args.push_back("--json");
            fs::remove(path("failed.json"));
            const ProgramResult r = grade(args);
            EXPECT_EQ(r.status, 1);
            if (json) EXPECT_THAT(r.out, HasSubstr(f.message));
            else EXPECT_THAT(r.err, HasSubstr("FEHLER: "));
            Json expected = Json::object();
            expected["source"] = f.args.front();
            expected["status"] = "fehlgeschlagen";
            expected["message"] = f.message;
            EXPECT_EQ(read_all(path("failed.json")), dump_json(expected) + "\n");
        }
    }
}
