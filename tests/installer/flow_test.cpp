// The Installer program's modes, refusals and dialogs.
#include "installer_fixtures.hpp"

#include <sstream>

#include "flow.hpp"

namespace installer::testing {
namespace {

const std::string UNSUPPORTED =
    "Installation abgebrochen: Unterstützt: --verify-payload oder --test-home <markierter Testordner>.\n";
const std::string UNMARKED =
    "Installation abgebrochen: Der Test benötigt einen getrennten, ausdrücklich markierten Testordner.\n";

std::vector<std::string> workingFolders() { return itemsNamed(temporaryFolder(), "halvern-installer-"); }

struct InstallerProgram : ::testing::Test {
    fs::path bundle = freshFolder("bundle");
    fs::path program = bundledInstaller(bundle);
    Product product = writeResources(bundleResources(bundle), "lumivane", "Lumivane", lumivanePayload());
};

TEST_F(InstallerProgram, VerifyPayloadReportsExactlyFourSortedMembers) {
    const auto result = runProgram(program.string(), {"--verify-payload"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "{\n  \"payloadSHA256\": \"" + product.payloadSHA256 +
                              "\",\n  \"product\": \"Lumivane\",\n  \"verified\": true,\n  \"version\": \"1.2.0b2\"\n}\n");
    EXPECT_TRUE(workingFolders().empty());
}

TEST_F(InstallerProgram, RefusesOtherArgumentLists) {
    const std::vector<std::vector<std::string>> cases = {
        {"--verify-payload", "extra"}, {"--test-home"}, {"--test-home", "a", "b"}, {"--help"}, {""}};
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.size());
        const auto result = runProgram(program.string(), arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, UNSUPPORTED);
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(InstallerProgram, AMissingProductDescriptionIsReportedBeforeTheArguments) {
    fs::remove(bundleResources(bundle) / "product.json");
    const auto result = runProgram(program.string(), {"--no-such-option"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, ::testing::StartsWith("Installation abgebrochen: "));
    EXPECT_THAT(result.err, ::testing::HasSubstr("product.json"));
    EXPECT_NE(result.err, UNSUPPORTED);
}

TEST_F(InstallerProgram, RefusesTestHomesThatAreNotSeparateAndMarked) {
    const fs::path unmarked = freshFolder("unmarked");
    writeText(throwAwayHome() / ".HALVERN-INSTALLER-TEST-HOME", "");  // even a marked real home is refused
    const fs::path linkToHome = freshFolder("links") / "home-link";
    fs::create_directory_symlink(throwAwayHome(), linkToHome);
    for (const fs::path& home : {unmarked, linkToHome, throwAwayHome(), throwAwayHome() / "sub" / ".."}) {
        SCOPED_TRACE(home);
        const std::string before = treeDigest(throwAwayHome());
        const auto result = runProgram(program.string(), {"--test-home", home.string()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, UNMARKED);
        EXPECT_TRUE(workingFolders().empty());
        EXPECT_EQ(treeDigest(throwAwayHome()), before);
    }
    fs::remove(throwAwayHome() / ".HALVERN-INSTALLER-TEST-HOME");
    EXPECT_TRUE(fs::is_empty(unmarked));
}

TEST_F(InstallerProgram, ADanglingMarkerLinkStillMarks) {
    const fs::path home = freshFolder("dangling-marker");
    fs::create_symlink(home / "gone", home / ".HALVERN-INSTALLER-TEST-HOME");
    const auto result = runProgram(program.string(), {"--test-home", home.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json::parse(result.out)["testHome"], true);
    EXPECT_TRUE(fs::exists(home / "Library/Application Support/Lumivane/Runtime-1.2.0b2/runtime/lumivane-engine"));
    EXPECT_TRUE(workingFolders().empty());
}

TEST_F(InstallerProgram, ARelativeTestHomeIsTakenFromTheCurrentFolder) {
    const fs::path home = markedHome("relative");
    const auto result = runProgram("/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" --test-home ./sub/../.", "sh",
                                               home.string(), program.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json::parse(result.out)["backupDirectory"].get<std::string>().rfind(home.string() + "/", 0), 0u);
}

TEST_F(InstallerProgram, ACorruptArchiveFailsOnStandardError) {
    std::string archive = readText(bundleResources(bundle) / "payload.zip");
    archive[archive.size() / 2] ^= 0x20;
    writeText(bundleResources(bundle) / "payload.zip", archive);
    const auto result = runProgram(program.string(), {"--verify-payload"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "Installation abgebrochen: Das Installationspaket ist beschädigt. Bitte erneut vollständig entpacken.\n");
    EXPECT_TRUE(workingFolders().empty());
}

// The interactive mode, with dialogs and the application list injected.
struct InstallerInteractive : ::testing::Test {
    fs::path resources = freshFolder("interactive-resources");
    Product product = writeResources(resources, "lumivane", "Lumivane", lumivanePayload());
    TestPlatform platform{resources};
    fs::path home = freshFolder("interactive-home");
    std::ostringstream out, err;

    void SetUp() override { platform.home = home; }
    int start() { return run({}, platform, out, err); }
};

TEST_F(InstallerInteractive, ARunningResolveStopsEverythingWithStatusZero) {
    const std::vector<RunningApplication> resolves[] = {
        {{"com.apple.finder", "Finder"}, {"com.blackmagic-design.DaVinciResolve", "DaVinci Resolve"}},
        {{"com.blackmagic-design.DaVinciResolveLite.beta", ""}},
        {{"", "DaVinci Resolve"}},
        {{"", "DAVINCI RESOLVE"}},
    };
    for (const auto& applications : resolves) {
        SCOPED_TRACE(applications.back().bundleIdentifier + applications.back().localizedName);
        platform.applications = applications;
        platform.alerts.clear();
        EXPECT_EQ(start(), 0);
        ASSERT_EQ(platform.alerts.size(), 1u);
        EXPECT_EQ(platform.alerts[0].title, "Resolve bitte beenden");
        EXPECT_EQ(platform.alerts[0].message,
                  "Beende DaVinci Resolve regulär und öffne den Installer danach erneut. Es wurden keine Dateien "
                  "installiert.");
        EXPECT_FALSE(platform.alerts[0].installButton);
        EXPECT_EQ(platform.unpacked, 0);
        EXPECT_TRUE(workingFolders().empty());
        EXPECT_TRUE(fs::is_empty(home));
    }
}

TEST_F(InstallerInteractive, CancelTouchesNothing) {
    platform.applications = {{"", "DaVinci Resolve Helper"}, {"com.example.resolve", "Resolve"}};
    platform.answers = {false};
    EXPECT_EQ(start(), 0);
    ASSERT_EQ(platform.alerts.size(), 1u);
    EXPECT_EQ(platform.alerts[0].title, "Lumivane 1.2.0b2 installieren");
    EXPECT_EQ(platform.alerts[0].message,
              "Testpaket für Lumivane.\n\nVorhandene Dateien werden gesichert. Deine Einstellungen und eigenen Daten "
              "bleiben erhalten. Der Installer benötigt keine Administratorrechte.");
    EXPECT_TRUE(platform.alerts[0].installButton);
    EXPECT_EQ(platform.unpacked, 0);
    EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(InstallerInteractive, ConfirmedInstallationEndsWithTheResultDialog) {
    platform.answers = {true};
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(out.str(), "");
    ASSERT_EQ(platform.alerts.size(), 2u);
    EXPECT_EQ(platform.alerts[1].title, "Lumivane ist installiert");
    const std::string lut = (home / "Library/Application Support/Lumivane/LUT").string();
    EXPECT_THAT(platform.alerts[1].message,
                ::testing::StartsWith("Resolve neu starten, dann Arbeitsbereich → Skripte → Color → Lumivane_DeepSeek."
                                      "\n\nPrüfe in Resolve unter Einstellungen → Farbmanagement → Lookup Tables, ob "
                                      "dieser LUT-Ordner registriert ist:\n" +
                                      lut + "\n\nFalls nötig hinzufügen"));
    EXPECT_THAT(platform.alerts[1].message,
                ::testing::HasSubstr("mit der mitgelieferten Laufzeit.\n\nSicherung: " + home.string() +
                                     "/Library/Application Support/Lumivane/Installer-Backups/"));
    EXPECT_TRUE(fs::exists(home / ".lumivane_deepseek.json"));
    EXPECT_TRUE(workingFolders().empty());
}

TEST_F(InstallerInteractive, AFailureIsShownInOneAlert) {
    writeText(resources / "payload-manifest.json", R"({"files": {}, "symlinks": {}})");
    platform.answers = {true};
    EXPECT_EQ(start(), 1);
    EXPECT_EQ(err.str(), "");
    ASSERT_EQ(platform.alerts.size(), 2u);
    EXPECT_EQ(platform.alerts[1].title, "Installation abgebrochen");
    EXPECT_EQ(platform.alerts[1].message, "Die Paketprüfung ist fehlgeschlagen: Runtime/resolve/Lumivane_DeepSeek.py");
    EXPECT_FALSE(platform.alerts[1].installButton);
    EXPECT_TRUE(workingFolders().empty());
    EXPECT_TRUE(fs::is_empty(home));
}

TEST(InstallerTerminalDialog, ReadsTheChoiceFromStandardInput) {
    const struct {
        const char* input;
        bool installButton;
        bool result;
    } cases[] = {{"1\n", true, true},     {"Installieren\n", true, true}, {"2\n", true, false},
                 {"x\n2\n", true, false}, {"", true, false},               {"\n", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::istringstream in(c.input);
        std::ostringstream shown;
        PosixPlatform platform({}, in, shown);
        EXPECT_EQ(platform.alert("Titel", "Text", c.installButton), c.result);
        EXPECT_THAT(shown.str(), ::testing::HasSubstr("Titel\n\nText"));
    }
}

TEST(InstallerPosixPlatform, ResourcesLieBesideTheProgramAsInABundle) {
    std::istringstream in;
    std::ostringstream shown;
    PosixPlatform platform("/Apps/Installer.app/Contents/MacOS/Installer", in, shown);
    EXPECT_EQ(platform.resourceFolder(), fs::path("/Apps/Installer.app/Contents/Resources"));
    EXPECT_EQ(platform.homeFolder(), throwAwayHome());
    EXPECT_EQ(platform.temporaryFolder(), temporaryFolder());
    EXPECT_EQ(platform.launchctlPath(), "/bin/launchctl");
    EXPECT_FALSE(platform.runningApplications().empty());  // this test program at least
}

}  // namespace
}  // namespace installer::testing
