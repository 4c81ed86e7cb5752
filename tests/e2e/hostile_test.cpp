// The built engine in a hostile environment: a full disk, unwritable or impossible LUT folders,
// a missing TMPDIR, no or a broken configuration, a LUT full of nan/inf, and pictures of
// extreme shapes and sizes. Each run must end in its error message (exit 1) or a correct
// result (exit 0): never a crash or sanitizer report, a partial .cube or a stray temporary file.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lumivane/cube.hpp"
#include "lumivane/imageio.hpp"
#include "run_program.hpp"
#include "support/errors.hpp"
#include "support/json_out.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
namespace fs = std::filesystem;

namespace {

const char* const NON_FINITE_LUT =
    "ValueError: Die berechnete LUT enthaelt ungueltige Zahlen und wird nicht geschrieben.";

// The error boundary's form: an error kind, ": " and a message.
bool reported_error(const std::string& error) {
    const auto colon = error.find(": ");
    const std::string kind = error.substr(0, colon);
    return colon != std::string::npos && colon + 2 < error.size() && kind.size() > 5 &&
           kind.compare(kind.size() - 5, 5, "Error") == 0 && kind.find(' ') == std::string::npos;
}

// A picture with some colour and tone in it, so every grading step has work to do.
Rgb8 test_picture(int width, int height) {
    Rgb8 r{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &r.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(40 + (x * 170) / std::max(1, width - 1));
            p[1] = static_cast<std::uint8_t>(30 + (y * 150) / std::max(1, height - 1));
            p[2] = static_cast<std::uint8_t>(90 + ((x + y) % 64));
        }
    return r;
}

void put_be32(std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void png_chunk(std::ofstream& out, const char* kind, const std::string& data) {
    std::string len;
    put_be32(len, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(kind, 4) + data;
    std::string crc;
    put_be32(crc, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                     static_cast<uInt>(body.size()))));
    out << len << body << crc;
}

// A flat-colour 8-bit RGB PNG of any size, deflated row by row, so 100 MP take a few MB and
// about a second to write.
void write_flat_png(const std::string& path, int width, int height, const std::uint8_t rgb[3]) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put_be32(header, static_cast<std::uint32_t>(width));
    put_be32(header, static_cast<std::uint32_t>(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);
    png_chunk(out, "IHDR", header);

    std::string row(1 + static_cast<std::size_t>(width) * 3, '\0');
    for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) row[1 + static_cast<std::size_t>(x) * 3 + c] = static_cast<char>(rgb[c]);
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 1), Z_OK);
    std::string idat;
    std::vector<unsigned char> buf(1 << 20);
    for (int y = 0; y <= height; ++y) {
        const bool last = y == height;
        z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(row.data());
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        int rc;
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
        } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    png_chunk(out, "IDAT", idat);
    png_chunk(out, "IEND", "");
}

bool sanitizer_report(const std::string& err) {
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumivane-hostile-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(tmp());
        fs::create_directories(home());
        write_config(home(), {{"lut_dir", lut_dir()}});
        save_rgb8(test_picture(96, 64), path("source.png"));
    }
    void TearDown() override {
        for (const auto& folder : mounts_) run_program({"umount", folder});
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(dir_, ec))
            ::chmod(entry.path().c_str(), 0700);
        fs::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string home() const { return path("home"); }
    std::string tmp() const { return path("tmp"); }
    std::string lut_dir() const { return path("luts"); }

    // Puts a tmpfs of `kib` KiB (read-only when asked) on the LUT folder where this user may
    // mount one (root on Linux); false where that is not possible.
    bool lut_dir_on_tmpfs(long kib, bool read_only = false) {
        fs::create_directories(lut_dir());
        const std::string options = "size=" + std::to_string(kib) + "k" + (read_only ? ",ro" : "");
        if (run_program({"mount", "-t", "tmpfs", "-o", options, "tmpfs", lut_dir()}).status != 0) return false;
        mounts_.push_back(lut_dir());
        return true;
    }

    static void write_config(const std::string& folder, const Json& cfg) {
        std::ofstream(folder + "/.lumivane_deepseek.json") << cfg.dump();
    }

    struct Run {
        ProgramResult r;
        Json json;  // the one object on stdout
    };

    // The engine with argv after "-m lumivane.cli", HOME and TMPDIR set, no API key. With a
    // file size limit the child runs under a shell that sets it and ignores SIGXFSZ, so a
    // write beyond the limit fails as on a full disk instead of killing the program.
    Run engine(std::vector<std::string> args, std::map<std::string, std::string> env = {},
               long file_limit_kib = 0) const {
        args.insert(args.begin(), {engine_path(), "-m", "lumivane.cli"});
        if (file_limit_kib > 0)
            args.insert(args.begin(),
                        {"sh", "-c", "trap '' XFSZ; ulimit -f " + std::to_string(file_limit_kib * 2) + "; exec \"$@\"",
                         "sh"});
        env.emplace("HOME", home());
        env.emplace("TMPDIR", tmp());
        Run run{run_program(args, "", env, {"DEEPSEEK_API_KEY", "LUMIVANE_MCP_CONTEXT"}), Json()};
        EXPECT_FALSE(sanitizer_report(run.r.err)) << run.r.err;
        EXPECT_TRUE(run.r.status == 0 || run.r.status == 1) << "status " << run.r.status << "\n" << run.r.err;
        if (run.r.out.find('{') != std::string::npos)
            run.json = Json::parse(run.r.out.substr(run.r.out.find('{')), nullptr, false);
        return run;
    }

    Run grade(std::vector<std::string> args, std::map<std::string, std::string> env = {},
              long file_limit_kib = 0) const {
        args.insert(args.begin(), "grade");
        args.insert(args.end(), {"--no-ai", "--json"});
        Run run = engine(args, std::move(env), file_limit_kib);
        EXPECT_TRUE(run.json.is_object()) << run.r.out << run.r.err;
        if (run.r.status == 1) {
            EXPECT_EQ(keys(run.json), std::vector<std::string>{"error"}) << run.r.out;
        }
        return run;
    }

    static std::vector<std::string> keys(const Json& j) {
        std::vector<std::string> k;
        if (j.is_object())
            for (const auto& [key, value] : j.items()) k.push_back(key);
        return k;
    }

    // Every .cube below `folder` is whole (N³ finite rows), every other file is a DCTL or a
    // preview, nothing else (no temporary file of an interrupted write) is left.
    static void expect_clean_outputs(const std::string& folder) {
        if (!fs::exists(folder)) return;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            const fs::path p = entry.path();
            const std::string ext = p.extension().string();
            EXPECT_TRUE(ext == ".cube" || ext == ".dctl" || ext == ".png") << "stray file " << p;
            EXPECT_NE(p.filename().string()[0], '.') << "stray file " << p;
            if (ext != ".cube") continue;
            try {
                const Cube c = Cube::load(p.string());
                for (const auto& v : c.data)
                    for (double x : v) ASSERT_TRUE(std::isfinite(x)) << p;
            } catch (const Error& e) {
                ADD_FAILURE() << "partial or broken LUT " << p << ": " << e.what();
            }
        }
    }

    static std::vector<std::string> cubes_in(const std::string& folder) {
        std::vector<std::string> found;
        if (!fs::exists(folder)) return found;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.path().extension() == ".cube") found.push_back(entry.path().string());
        return found;
    }

    // Temporary folders of a run are gone afterwards; only extracted frame folders may stay.
    void expect_no_stray_temporaries() const {
        for (const std::string& folder : {tmp(), lut_dir()}) {
            if (!fs::exists(folder)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                if (entry.path().parent_path() == tmp() && name.rfind("lumivane_frames_", 0) == 0) continue;
                for (const char* prefix : {"lumivane-cli-", "lumivane-claude-", "lumivane-mcp-frame-",
                                           ".lumivane-vision-", ".preview-frames-", "tmp", ".tmp"})
                    EXPECT_NE(name.rfind(prefix, 0), 0u) << "stray temporary " << entry.path();
            }
        }
    }

    // A successful run wrote one whole LUT where its record says.
    void expect_lut_written(const Run& run) const {
        ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
        const std::string lut = run.json.value("lut_path", "");
        ASSERT_TRUE(fs::is_regular_file(lut)) << run.r.out;
        const Cube c = Cube::load(lut);
        EXPECT_EQ(c.size, run.json.value("lut_size", 0));
        expect_clean_outputs(fs::path(lut).parent_path().string());
        expect_no_stray_temporaries();
    }

    std::string dir_;
    std::vector<std::string> mounts_;
};

// ---------------------------------------------------------------------------------------
// The LUT folder

TEST_F(Hostile, FullDiskEndsInAnErrorAndLeavesNoPartialLut) {
    // A 64 KiB LUT folder cannot hold a 33-point LUT (~1 MB). Without a tmpfs, a file size
    // limit of 64 KiB (the configuration and the picture fit) plays the full disk.
    const bool tmpfs = lut_dir_on_tmpfs(64);
    const Run run = grade({path("source.png")}, {}, tmpfs ? 0 : 64);
    ASSERT_EQ(run.r.status, 1) << run.r.out << run.r.err;
    EXPECT_TRUE(reported_error(run.json.value("error", ""))) << run.r.out;
    EXPECT_TRUE(cubes_in(lut_dir()).empty());
    expect_clean_outputs(lut_dir());
    expect_no_stray_temporaries();
}

TEST_F(Hostile, FullDiskAfterTheLutOnlyCostsTheOptionalFiles) {
    // Room for the 17-point LUT (~ 150 KB) but not for everything after it: the run may end
    // with the LUT and warnings, or fail; either way nothing half-written stays.
    const bool tmpfs = lut_dir_on_tmpfs(200);
    const Run run = grade({path("source.png"), "--size", "17"}, {}, tmpfs ? 0 : 200);
    expect_clean_outputs(lut_dir());
    expect_no_stray_temporaries();
    if (run.r.status == 0) expect_lut_written(run);
}

TEST_F(Hostile, LutFolderThatCannotBeCreated) {
    std::ofstream(path("plain-file")) << "x";
    write_config(home(), {{"lut_dir", path("plain-file/luts")}});
    const Run run = grade({path("source.png")});
    ASSERT_EQ(run.r.status, 1) << run.r.out;
    EXPECT_TRUE(reported_error(run.json.value("error", ""))) << run.r.out;
    EXPECT_TRUE(fs::is_regular_file(path("plain-file")));
    expect_no_stray_temporaries();
}

TEST_F(Hostile, UnwritableLutFolder) {
    // Folder permissions do not stop root; a read-only file system does.
    if (::geteuid() == 0) {
        if (!lut_dir_on_tmpfs(1024, true)) GTEST_SKIP() << "running as root without a read-only mount";
    } else {
        fs::create_directories(lut_dir());
        ::chmod(lut_dir().c_str(), 0500);
    }
    const Run run = grade({path("source.png")});
    ASSERT_EQ(run.r.status, 1) << run.r.out;
    EXPECT_TRUE(reported_error(run.json.value("error", ""))) << run.r.out;
    EXPECT_TRUE(fs::is_empty(lut_dir()));
}

// ---------------------------------------------------------------------------------------
// Environment and configuration

TEST_F(Hostile, MissingTmpdirStillGradesAStill) {
    const Run run = grade({path("source.png")}, {{"TMPDIR", path("no/such/folder")}});
    expect_lut_written(run);
    EXPECT_FALSE(fs::exists(path("no")));
}

TEST_F(Hostile, MissingTmpdirWithAClip) {
    REQUIRE_CORPUS();
    const Run run = grade({corpus("video/city_night_neon.mpg").string()}, {{"TMPDIR", path("no/such/folder")}});
    if (run.r.status == 0)
        expect_lut_written(run);
    else
        EXPECT_TRUE(reported_error(run.json.value("error", ""))) << run.r.out;
    expect_clean_outputs(lut_dir());
}

TEST_F(Hostile, HomeWithoutConfiguration) {
    fs::remove(home() + "/.lumivane_deepseek.json");
    const Run run = grade({path("source.png"), "--lut-dir", lut_dir()});
    expect_lut_written(run);
    EXPECT_EQ(fs::path(run.json.value("lut_path", "")).parent_path(), fs::path(lut_dir()));
    EXPECT_FALSE(fs::exists(home() + "/.lumivane_deepseek.json"));
}

TEST_F(Hostile, ConfigurationThatIsAFolder) {
    const std::string cfg = home() + "/.lumivane_deepseek.json";
    fs::remove(cfg);
    fs::create_directories(cfg);
    const Run run = grade({path("source.png"), "--lut-dir", lut_dir()});
    ASSERT_EQ(run.r.status, 1) << run.r.out;
    EXPECT_EQ(run.json.value("error", "").rfind("RuntimeError: Konfiguration " + cfg + " ist unlesbar: ", 0), 0u) << run.r.out;
    EXPECT_FALSE(fs::exists(lut_dir()));
}

// ---------------------------------------------------------------------------------------
// A LUT of 65³ rows holding nan and inf

class HostileLut : public Hostile {
protected:
    void SetUp() override {
        Hostile::SetUp();
        const int n = 65;
        std::ostringstream text;
        text << "TITLE \"nan inf\"\nLUT_3D_SIZE " << n << "\n";
        const char* const specials[] = {"nan", "inf", "-inf", "NaN", "Infinity"};
        std::size_t row = 0;
        for (int b = 0; b < n; ++b)
            for (int g = 0; g < n; ++g)
                for (int r = 0; r < n; ++r, ++row) {
                    if (row % 97 == 0)
                        text << specials[(row / 97) % 5] << " " << g / 64.0 << " " << b / 64.0 << "\n";
                    else
                        text << r / 64.0 << " " << g / 64.0 << " " << b / 64.0 << "\n";
                }
        std::ofstream(path("bad.cube")) << text.str();
    }
};

TEST_F(HostileLut, ApplyWritesAPictureOrRefuses) {
    const Run run = engine({"apply", path("bad.cube"), path("source.png"), path("out.png")});
    if (run.r.status == 0) {
        const Image out = load_image(path("out.png"), 0);
        EXPECT_EQ(out.width, 96);
        EXPECT_EQ(out.height, 64);
    } else {
        EXPECT_NE(run.r.err.find("FEHLER: "), std::string::npos) << run.r.err;
        EXPECT_FALSE(fs::exists(path("out.png")));
    }
}

TEST_F(HostileLut, ReferenceLutIsNeverBakedIntoTheResult) {
    const Run run = grade({path("source.png"), "-L", path("bad.cube")});
    ASSERT_EQ(run.r.status, 1) << run.r.out;
    const std::string error = run.json.value("error", "");
    EXPECT_EQ(error, NON_FINITE_LUT);
    EXPECT_TRUE(cubes_in(lut_dir()).empty());
    expect_no_stray_temporaries();
}

TEST_F(HostileLut, ConversionLutIsNeverBakedIntoTheResult) {
    const Run run = grade({path("source.png"), "-c", path("bad.cube")});
    ASSERT_EQ(run.r.status, 1) << run.r.out;
    EXPECT_TRUE(reported_error(run.json.value("error", ""))) << run.r.out;
    EXPECT_TRUE(cubes_in(lut_dir()).empty());
    expect_no_stray_temporaries();
}

// ---------------------------------------------------------------------------------------
// Pictures of extreme shapes and sizes

TEST_F(Hostile, OnePixelPicture) {
    save_rgb8(test_picture(1, 1), path("one.png"));
    const Run run = grade({path("one.png")});
    if (run.r.status == 0)
        expect_lut_written(run);
    else
        EXPECT_TRUE(reported_error(run.json.value("error", ""))) << run.r.out;
    expect_clean_outputs(lut_dir());
    expect_no_stray_temporaries();
}

TEST_F(Hostile, VeryWidePicture) {
    save_rgb8(test_picture(20000, 1), path("wide.png"));
    const Run run = grade({path("wide.png")});
    if (run.r.status == 0)
        expect_lut_written(run);
    else
        EXPECT_TRUE(reported_error(run.json.value("error", ""))) << run.r.out;
    expect_clean_outputs(lut_dir());
    expect_no_stray_temporaries();
}

TEST_F(Hostile, HundredMegapixelPicture) {
    const std::uint8_t grey_blue[3] = {90, 110, 150};
    write_flat_png(path("huge.png"), 10000, 10000, grey_blue);
    const Run run = grade({path("huge.png")});
    if (run.r.status == 0)
        expect_lut_written(run);
    else
        EXPECT_TRUE(reported_error(run.json.value("error", ""))) << run.r.out;
    expect_clean_outputs(lut_dir());
    expect_no_stray_temporaries();
}

}  // namespace
