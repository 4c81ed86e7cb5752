// `grade --report` through the built program on the shared corpus: the page beside the previews
// on every grading path, a record and summary that gain exactly report_path and "Bericht: …" and
// are otherwise unchanged, a page that cannot be written ending as a warning, and the page as
// headless Chromium renders and prints it (no console error, no request, charts and pictures
// present, one or two A4 pages).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>

#include "lumivane/imageio.hpp"
#include "browser_check.hpp"
#include "run_program.hpp"
#include "support/json_out.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Counts occurrences that do not overlap, as each search resumes past the last hit: "aa" in "aaaa"
// gives 2. `needle` must not be empty, since the search would then find the same place without
// end.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// File contents under `folder` by relative path; the DCTL's creation-time line is left out,
// since two runs a minute apart differ there by design.
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        std::string content = read_all(e.path().string());
        if (e.path().extension() == ".dctl") {
            std::istringstream in(content);
            content.clear();
            // Rebuilding from lines gives each kept line a newline, so a missing newline at the
            // end of the file does not count as a difference.
            for (std::string line; std::getline(in, line);)
                if (line.rfind("// Erzeugt von Lumivane am", 0) != 0) content += line + "\n";
        }
        files[fs::relative(e.path(), folder).string()] = content;
    }
    return files;
}

// Gives each test its own scratch folder that holds HOME, TMPDIR and the output. `grade` builds on
// `grade_raw`, and what a test mounts is noted in `mounts_` so that TearDown can undo it even
// after a fatal assertion has left the test early.
class Report : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumivane-report-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(path("tmp"));
        fs::create_directories(path("out"));
        Json cfg = Json::object();
        cfg["lut_dir"] = path("luts");
        std::ofstream(path(".lumivane_deepseek.json")) << cfg.dump();
    }
    void TearDown() override {
        // Order matters: a read-only mount or a folder without write permission would stop
        // remove_all from emptying the tree. Where a test made no previews folder the chmod fails,
        // and its result is ignored.
        for (const std::string& m : mounts_) ::umount(m.c_str());
        ::chmod(path("out/previews").c_str(), 0700);
        fs::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    ProgramResult grade_raw(std::vector<std::string> args) const {
        args.insert(args.begin(), {engine_path(), "-m", "lumivane.cli", "grade"});
        args.push_back("--no-ai");
        return run_program(args, "", {{"HOME", dir_}, {"TMPDIR", path("tmp")}}, {"DEEPSEEK_API_KEY"});
    }

    Json grade(std::vector<std::string> args) const {
        args.push_back("--json");
        const ProgramResult r = grade_raw(args);
        // EXPECT is used because the ASSERT macros need a function returning void. A failed run
        // comes back as an empty object, so nothing tries to parse its output.
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        // Stderr must stay empty too, so a warning has to travel in the JSON.
        EXPECT_EQ(r.err, "");
        return r.status == 0 ? Json::parse(r.out) : Json::object();
    }

    std::string dir_;
    // Mount points still to be undone; filled only when running as root, and cleared once the test
    // has unmounted them itself.
    std::vector<std::string> mounts_;
};

struct PathCase {
    const char* name;
    std::vector<std::string> args;  // corpus-relative source first
    std::size_t pictures;           // before, after and the converted picture when there is one
    std::size_t thumbnails;
    bool clip;
};

}  // namespace

TEST_F(Report, EveryGradingPathWritesItsPageAndChangesNothingElse) {
    REQUIRE_CORPUS();
    const PathCase cases[] = {
        {"folder", {"photos/landscape_mountains_sky_1024.jpg", "-r", "refsets/warm_golden"}, 2, 3, false},
        {"normalise", {"photos/interior_warm_coffee.png"}, 2, 0, false},
        {"reflut", {"photos/interior_warm_coffee.png", "-L", "luts/teal_punch_33.cube"}, 2, 0, false},
        {"clip", {"video/zenmuse_x7_aerial_carpark.mp4", "--size", "17"}, 3, 0, true},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing ffmpeg counts as a failure of this case, not as a skip: GTEST_SKIP would leave
        // the whole test.
        if (c.clip && !have("ffmpeg")) {
            ADD_FAILURE() << "ffmpeg not installed: the clip case cannot run";
            continue;
        }
        std::vector<std::string> args = c.args;
        // Only arguments that name something in the corpus become full paths; flags and values
        // such as `--size` and `17` pass through. `c.args` keeps the relative form.
        for (auto& a : args)
            if (fs::exists(corpus(a))) a = corpus(a).string();
        const std::string folder = path(std::string("out/") + c.name);
        fs::create_directories(folder);
        args.insert(args.end(), {"--out", folder + "/look.cube"});

        std::vector<std::string> with_report = args;
        with_report.push_back("--report");
        // The clip grade is slow; its plain run is covered by the still cases.
        Json plain;
        // Both runs write to the same `--out`, so their records can match word for word; the
        // snapshot has to be taken before the second run writes over the files.
        std::map<std::string, std::string> plain_files;
        if (!c.clip) {
            plain = grade(args);
            plain_files = snapshot(folder);
        }
        const Json reported = grade(with_report);
        ASSERT_TRUE(reported.contains("report_path")) << dump_json(reported["warnings"]);
        const std::string page_path = reported["report_path"];
        EXPECT_EQ(page_path, folder + "/previews/look_bericht.html");
        EXPECT_EQ(keys_of(reported).back(), "report_path");

        if (!c.clip) {
            Json without_page = reported;
            without_page.erase("report_path");
            EXPECT_EQ(dump_json(without_page), dump_json(plain));
            std::map<std::string, std::string> files = snapshot(folder);
            // erase returns how many keys it removed, so 1 proves that the page was in the folder;
            // what is left must equal the first run's files by name and content.
            ASSERT_EQ(files.erase("previews/look_bericht.html"), 1u);
            EXPECT_TRUE(files == plain_files) << "files beside the page changed";
        }

        const std::string page = read_all(page_path);
        EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
        // The folder case expects 2 + 3 = 5 images and the clip case 3 + 0 = 3.
        EXPECT_EQ(count_of(page, "<img "), c.pictures + c.thumbnails);
        for (const char* chart : {"chart-split-a", "chart-split-b", "chart-tone", "chart-saturation"})
            EXPECT_EQ(count_of(page, std::string("class=\"chart ") + chart + "\""), 1u) << chart;
        // Both sides are booleans: a reference series must be drawn just when there are reference
        // thumbnails. The `-L` case has none, so a reference LUT alone must not produce one.
        EXPECT_EQ(count_of(page, "class=\"series ref\"") > 0, c.thumbnails > 0);
        EXPECT_THAT(page, HasSubstr("<h1>" + fs::path(c.args.front()).filename().string() + "</h1>"));
        EXPECT_THAT(page, Not(HasSubstr("<script")));
    }
}

TEST_F(Report, SummaryGainsOneLastLine) {
    REQUIRE_CORPUS();
    const std::vector<std::string> args{corpus("photos/interior_warm_coffee.png").string(), "--out", path("out/k.cube")};
    const ProgramResult plain = grade_raw(args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::vector<std::string> with_report = args;
    with_report.push_back("--report");
    const ProgramResult reported = grade_raw(with_report);
    ASSERT_EQ(reported.status, 0) << reported.err;
    // Both runs share the same `--out`, so the whole text must repeat exactly, with the page's
    // name formed from the LUT's: `k.cube` gives `k_bericht.html`.
    EXPECT_EQ(reported.out, plain.out + "Bericht: " + path("out/previews/k_bericht.html") + "\n");
    EXPECT_THAT(plain.out, Not(HasSubstr("Bericht")));
}

TEST_F(Report, PageThatCannotBeWrittenIsOnlyAWarning) {
    REQUIRE_CORPUS();
    struct Case {
        const char* name;
        bool previews_too;  // the previews fail in the same folder
    };
    for (const Case c : {Case{"read-only previews folder", true}, Case{"a folder where the page belongs", false}}) {
        SCOPED_TRACE(c.name);
        const std::string previews = path("out/previews");
        // A fresh output folder for each round, so a LUT found later can only come from this
        // round's run.
        fs::remove_all(path("out"));
        fs::create_directories(previews);
        if (c.previews_too) {
            // Folder permissions do not stop root; a read-only file system does.
            if (::geteuid() == 0) {
                // The empty read-only tmpfs covers the folder. Where mounting is not permitted
                // only this round is passed over; `continue` still lets the next one run.
                if (run_program({"mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", previews}).status != 0) {
                    std::cout << "[  SKIPPED ] " << c.name << ": running as root without a read-only mount\n";
                    continue;
                }
                // Noted at once, because the fatal assertion further down could leave the test
                // before the unmount at the end of the loop.
                mounts_.push_back(previews);
            } else {
                ::chmod(previews.c_str(), 0500);
            }
        } else {
            // A directory under the page's own name blocks just the page; the folder stays
            // writable, so the previews still succeed.
            fs::create_directories(previews + "/look_bericht.html");
        }
        const Json r = grade({corpus("photos/interior_warm_coffee.png").string(), "--out", path("out/look.cube"),
                              "--report"});
        EXPECT_FALSE(r.contains("report_path"));
        EXPECT_TRUE(fs::is_regular_file(path("out/look.cube")));
        EXPECT_EQ(r.value("lut_path", ""), path("out/look.cube"));
        ASSERT_TRUE(r.contains("warnings"));
        // The page's warning must come last; when the previews fail too, other warnings may stand
        // before it.
        const std::string last = r["warnings"].back();
        EXPECT_EQ(last.rfind("Bericht nicht erzeugt: ", 0), 0u) << last;
        EXPECT_THAT(last, HasSubstr(previews + "/look_bericht.html"));
        // First round: `previews_too` is true, so `preview_after` must be absent. Second round: it
        // must be there.
        EXPECT_EQ(r.contains("preview_after"), !c.previews_too);
        // The mount has to go before the next round deletes the output folder, and the list is
        // emptied so that TearDown does not unmount it again.
        if (!mounts_.empty()) {
            ::umount(previews.c_str());
            mounts_.clear();
        }
        ::chmod(previews.c_str(), 0700);
    }
}

// ---------------------------------------------------------------------------------------
// The page in a real browser (browser_check.hpp)

TEST_F(Report, ChromiumRendersAndPrintsThePageWithoutErrorsOrRequests) {
    REQUIRE_CORPUS();
    const std::optional<Browser> browser = find_browser();
    if (!browser) GTEST_SKIP() << "chromium or node not installed (scripts/setup installs both)";

    // A file name that is markup: the page must show it as text.
    const std::string source = path("<i>Tal & \"Berg\" 'hoch'.jpg");
    fs::copy_file(corpus("photos/landscape_mountains_sky_1024.jpg"), source);
    const Json r = grade({source, "-r", corpus("refsets/warm_golden").string(), "--out", path("out/tal.cube"),
                          "--report"});
    ASSERT_TRUE(r.contains("report_path")) << dump_json(r);

    const std::vector<int> widths{1366, 800, 400};
    const Json facts = browse(*browser, r["report_path"], path("shot"), widths);
    ASSERT_TRUE(facts.contains("charts")) << dump_json(facts);
    EXPECT_EQ(facts["console"], Json::array()) << dump_json(facts["console"]);
    for (const Json& url : facts["requests"])
        EXPECT_EQ(url.get<std::string>().rfind("data:image/", 0), 0u) << "request to " << url;
    // The policy permits nothing but data images and inline styles, so the browser itself would
    // also block a script or an outside fetch.
    EXPECT_EQ(facts["csp"], "default-src 'none'; img-src data:; style-src 'unsafe-inline'");
    EXPECT_EQ(facts["scripts"], 0);
    // If the name were not escaped, the browser would take `<i>` as a tag and it would be missing
    // from the text.
    EXPECT_EQ(facts["heading"], "<i>Tal & \"Berg\" 'hoch'.jpg");
    EXPECT_EQ(facts["title"], "Grading-Bericht: <i>Tal & \"Berg\" 'hoch'.jpg");

    ASSERT_EQ(facts["charts"].size(), 4u);
    for (const Json& chart : facts["charts"]) {
        EXPECT_GT(chart["width"].get<double>(), 150) << chart;
        // The two split charts compare three series, with `ref` present because this run has
        // references; the tone and saturation charts draw the LUT alone.
        const bool split = chart["class"].get<std::string>().find("split") != std::string::npos;
        EXPECT_EQ(chart["series"], split ? Json::array({"series ref", "series before", "series after"})
                                         : Json::array({"series lut"}))
            << chart;
    }
    ASSERT_EQ(facts["images"].size(), 5u);  // before and after as the PNG previews, three reference thumbnails
    for (std::size_t i = 0; i < facts["images"].size(); ++i) {
        const Json& image = facts["images"][i];
        EXPECT_EQ(image["src"].get<std::string>().rfind(i < 2 ? "data:image/png;base64," : "data:image/jpeg;base64,", 0),
                  0u)
            << image;
        // `complete` is also true for an image that failed to decode, so the natural width above 0
        // is what proves that it loaded.
        EXPECT_TRUE(image["complete"].get<bool>());
        EXPECT_GT(image["naturalWidth"].get<int>(), 0) << image;
        EXPECT_GT(image["shownWidth"].get<double>(), 60) << image;
    }
    EXPECT_EQ(facts["resolveSteps"], 4);
    EXPECT_GT(facts["tableRows"].get<int>(), 15);

    ASSERT_EQ(facts["widths"].size(), widths.size());
    for (const Json& w : facts["widths"]) {
        SCOPED_TRACE("width " + dump_json(w["width"]));
        EXPECT_LE(w["scrollWidth"].get<int>(), w["clientWidth"].get<int>()) << "the page scrolls sideways";
        EXPECT_GT(non_background_share(w["screenshot"]), 0.2);
    }
    const std::string pdf = facts["pdf"];
    EXPECT_EQ(read_all(pdf).rfind("%PDF-", 0), 0u);
    EXPECT_GE(pdf_pages(pdf), 1u);
    EXPECT_LE(pdf_pages(pdf), 2u);
}

TEST_F(Report, BrowserCheckSeesRequestsAndConsoleErrors) {
    // The oracle itself: a page that loads from elsewhere and writes to the console is caught.
    const std::optional<Browser> browser = find_browser();
    if (!browser) GTEST_SKIP() << "chromium or node not installed (scripts/setup installs both)";
    // The picture's address is on this machine, so the test needs no outside network; the stream
    // closes with the statement, before the browser opens the file.
    std::ofstream(path("bad.html")) << "<!DOCTYPE html><html><body><img src=\"http://127.0.0.1:9/x.png\">"
                                       "<script>console.error('kaputt')</script></body></html>";
    const Json facts = browse(*browser, path("bad.html"), path("bad"), {400});
    ASSERT_TRUE(facts.contains("requests")) << dump_json(facts);
    EXPECT_THAT(dump_json(facts["requests"]), HasSubstr("http://127.0.0.1:9/x.png"));
    EXPECT_THAT(dump_json(facts["console"]), HasSubstr("kaputt"));
    // The real page must give 0 here, and this shows that the figure does react to a script.
    EXPECT_EQ(facts["scripts"], 1);
}
