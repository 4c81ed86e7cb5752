// The release script's payload with the engine this project builds, installed by the built
// Installer into a marked test home, and the installed engine run from there.
#include "installer_fixtures.hpp"

namespace installer::testing {
namespace {

struct InstalledEngine {
    fs::path bundle;
    fs::path home;
    ProgramResult install;
    json record;
};

// Built once for the suite: packaging the engine is the slow part.
const InstalledEngine& installedEngine() {
    static const InstalledEngine installed = [] {
        InstalledEngine result;
        result.bundle = freshFolder("release-bundle");
        const fs::path program = bundledInstaller(result.bundle);
        const auto made = runProgram((lumivane::testing::source_dir() / "scripts/make-payload").string(),
                                     {"--engine", lumivane::testing::engine_path(), "--out",
                                      bundleResources(result.bundle).string()});
        if (made.status != 0) throw std::runtime_error("make-payload failed: " + made.err);
        result.home = markedHome("engine-home");
        result.install = runProgram(program.string(), {"--test-home", result.home.string()});
        if (result.install.status == 0) result.record = json::parse(result.install.out);
        return result;
    }();
    return installed;
}

TEST(InstallerRelease, ScriptPayloadVerifiesAndInstallsARunningEngine) {
    const auto& installed = installedEngine();
    const auto verified = runProgram(bundledInstaller(installed.bundle).string(), {"--verify-payload"});
    ASSERT_EQ(verified.status, 0) << verified.err;
    const json report = json::parse(verified.out);
    const json product = json::parse(readText(bundleResources(installed.bundle) / "product.json"));
    EXPECT_EQ(report["payloadSHA256"], product["payloadSHA256"]);
    EXPECT_EQ(report["product"], "Lumivane");

    ASSERT_EQ(installed.install.status, 0) << installed.install.err;
    const fs::path engine = fs::path(installed.record["runtime"].get<std::string>()) / "runtime/lumivane-engine";
    EXPECT_EQ(sha256(engine), sha256(lumivane::testing::engine_path()));
    const json configuration = json::parse(readText(installed.home / ".lumivane_deepseek.json"));
    EXPECT_EQ(configuration["engine_executable"], engine.string());

    const auto selfTest = runProgram(engine.string(), {"--self-test"});
    EXPECT_EQ(selfTest.status, 0) << selfTest.out << selfTest.err;

    // The bridge host module lies beside the installed engine, and its service opens it: the
    // stand-in script runs in Python and is found wanting (it has no get_resolve).
    const fs::path module = engine.parent_path() / "lumivane-bridge-host.so";
    EXPECT_EQ(sha256(module), sha256(fs::path(lumivane::testing::engine_path()).parent_path() / module.filename()));
    const auto status = runProgram(
        "/usr/bin/env",
        {"-u", "LUMIVANE_ENGINE_DIR",
         "LSAN_OPTIONS=suppressions=" + (lumivane::testing::fixtures_dir() / "mcp/lsan.supp").string(),
         engine.string(), "-m", "lumivane.mcp_server"},
        R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "resolve_status"}})" "\n");
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("get_resolve"), std::string::npos) << status.out;
}

TEST(InstallerRelease, InstalledEngineGradesACorpusPhotoWithTheInstalledConfiguration) {
    REQUIRE_CORPUS();
    const auto& installed = installedEngine();
    ASSERT_EQ(installed.install.status, 0) << installed.install.err;
    const fs::path engine = fs::path(installed.record["runtime"].get<std::string>()) / "runtime/lumivane-engine";
    const auto help = runProgram(engine.string(), {"-m", "lumivane.cli", "grade", "--help"});
    if (help.status != 0 || help.out.find("--no-ai") == std::string::npos)
        GTEST_SKIP() << "the engine's 'grade' command (with --no-ai) is not available yet";

    const fs::path configuration = installed.home / ".lumivane_deepseek.json";
    const fs::path lutFolder = json::parse(readText(configuration))["lut_dir"].get<std::string>();
    const auto graded = runProgram(engine.string(), {"-m", "lumivane.cli", "--config", configuration.string(), "grade",
                                                     lumivane::testing::corpus("photos/landscape_meadow_autumn_1024.jpg")
                                                         .string(),
                                                     "--no-ai", "--json"});
    const std::string said = graded.out + graded.err;
    if (graded.status != 0 && said.find("'grade'") != std::string::npos &&
        (said.find("nicht verfuegbar") != std::string::npos || said.find("nicht verfügbar") != std::string::npos))
        GTEST_SKIP() << "the engine's 'grade' command is not available yet: " << said;
    ASSERT_EQ(graded.status, 0) << graded.out << graded.err;
    bool cubeWritten = false;
    for (const auto& entry : fs::directory_iterator(lutFolder)) cubeWritten |= entry.path().extension() == ".cube";
    EXPECT_TRUE(cubeWritten) << "no .cube file in " << lutFolder;
}

TEST(InstallerRelease, PluginPayloadFromTheScriptVerifies) {
    const fs::path bundle = freshFolder("release-plugin");
    const fs::path program = bundledInstaller(bundle);
    const auto made = runProgram((lumivane::testing::source_dir() / "scripts/make-payload").string(),
                                 {"--product", "orvanta", "--out", bundleResources(bundle).string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto verified = runProgram(program.string(), {"--verify-payload"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(json::parse(verified.out)["product"], "Orvanta");
}

}  // namespace
}  // namespace installer::testing
