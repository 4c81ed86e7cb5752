// Installing both products into throw-away homes: configuration merge, backups, launch
// agent, fault injection at every step, and the launch services of a real (non-test) run.
#include "installer_fixtures.hpp"

#include <functional>
#include <sstream>

#include "flow.hpp"
#include "install.hpp"

namespace installer::testing {
namespace {

// Both paths are relative to a home. The tests leave them out of their tree digests because a
// failed run keeps its backup folder.
const std::string LUMIVANE_BACKUPS = "Library/Application Support/Lumivane/Installer-Backups";
const std::string ORVANTA_BACKUPS = "Library/Application Support/Orvanta/Installer-Backups";

// The record stays null unless the run succeeded and printed something, so check the status before
// reading it.
struct Outcome {
    int status;
    std::string out, err;
    json record;
};

Outcome runInstaller(TestPlatform& platform, const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    // Members of a braced list are initialised from left to right, so run has filled both streams
    // before their text is read. Reordering the members of Outcome would read them too early.
    Outcome outcome{run(arguments, platform, out, err), out.str(), err.str(), json()};
    // An interactive run can succeed without printing a record, and parsing empty text would
    // throw.
    if (outcome.status == 0 && !outcome.out.empty()) outcome.record = json::parse(outcome.out);
    return outcome;
}

Outcome testInstall(TestPlatform& platform, const fs::path& home) {
    return runInstaller(platform, {"--test-home", home.string()});
}

fs::path lumivaneResources() {
    // The static is filled on first use and then shared by the tests of this process, so treat the
    // folder as read-only. A test that needs a different payload writes its own resources.
    static const fs::path resources = [] {
        const fs::path folder = freshFolder("lumivane-resources");
        writeResources(folder, "lumivane", "Lumivane", lumivanePayload());
        return folder;
    }();
    return resources;
}

fs::path orvantaResources() {
    static const fs::path resources = [] {
        const fs::path folder = freshFolder("orvanta-resources");
        writeResources(folder, "orvanta", "Orvanta", orvantaPayload());
        return folder;
    }();
    return resources;
}

// A home without backups gives an empty list. Directory iteration has no fixed order, so the names
// are sorted; the fault test relies on this when it takes the last folder as that of the latest
// run.
std::vector<fs::path> backupFolders(const fs::path& home, const std::string& backups) {
    std::vector<fs::path> folders;
    if (!fs::exists(home / backups)) return folders;
    for (const auto& entry : fs::directory_iterator(home / backups)) folders.push_back(entry.path());
    std::sort(folders.begin(), folders.end());
    return folders;
}

// The installer's leftovers in the temporary folder. The tests expect none after a success, a
// refusal or an injected failure.
std::vector<std::string> workingFolders() { return itemsNamed(temporaryFolder(), "halvern-installer-"); }

// Builds an agent under the installer's own label with arbitrary arguments, so a test can place an
// earlier or foreign agent where the installer will look for it.
std::string agentPlist(const std::vector<std::string>& arguments) {
    return launchAgentPropertyList("orvanta.ofxpath", arguments, true);
}

TEST(InstallerLumivane, FreshTestHome) {
    const fs::path home = markedHome("lumivane-fresh");
    TestPlatform platform(lumivaneResources());
    const Outcome outcome = testInstall(platform, home);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(workingFolders().empty());
    EXPECT_TRUE(platform.alerts.empty());

    const fs::path support = home / "Library/Application Support";
    const fs::path runtime = support / "Lumivane/Runtime-1.2.0b2";
    const fs::path scripts = support / "Blackmagic Design/DaVinci Resolve/Fusion/Scripts/Color";
    const json& record = outcome.record;
    EXPECT_EQ(record["product"], "Lumivane");
    EXPECT_EQ(record["version"], "1.2.0b2");
    EXPECT_EQ(record["testHome"], true);
    EXPECT_EQ(record["runtime"], runtime.string());
    EXPECT_EQ(record["script"], (scripts / "Lumivane_DeepSeek.py").string());
    // Array comparison includes the order: the language module comes first, then its catalogue.
    EXPECT_EQ(record["languageFiles"],
              json::array({(scripts / "lumivane_ui_language.py").string(), (scripts / "lumivane_ui_catalog.json").string()}));
    EXPECT_EQ(record["lutDirectory"], (support / "Lumivane/LUT").string());
    EXPECT_EQ(record["lutFolderRegistrationMayBeRequired"], true);
    // The printed record ends with a newline, while INSTALLATION.json in the backup folder holds
    // the same text without one.
    EXPECT_EQ(outcome.out, jsonData(record) + "\n");
    EXPECT_THAT(outcome.out, ::testing::HasSubstr("\"runtime\": \"" + runtime.string() + "\""));  // "/" unescaped

    const fs::path backup = record["backupDirectory"].get<std::string>();
    EXPECT_EQ(backup.parent_path(), home / LUMIVANE_BACKUPS);
    EXPECT_EQ(permissions(backup), 0700u);
    EXPECT_EQ(readText(backup / "INSTALLATION.json"), jsonData(record));

    EXPECT_EQ(permissions(runtime / "runtime/lumivane-engine"), 0755u);
    // The link must arrive as a link with its relative text unchanged, so that it keeps working
    // inside the new runtime folder.
    EXPECT_EQ(fs::read_symlink(runtime / "runtime/lib/libstandin.dylib"), "libstandin.1.dylib");
    // The scripts in the Color folder are checked against the copies in the installed runtime, so
    // both places must hold the same content.
    for (const char* name : {"Lumivane_DeepSeek.py", "lumivane_ui_language.py", "lumivane_ui_catalog.json"})
        EXPECT_EQ(readText(scripts / name), readText(runtime / "resolve" / name)) << name;
    EXPECT_TRUE(fs::is_directory(support / "Lumivane/LUT"));

    const fs::path configuration = home / ".lumivane_deepseek.json";
    EXPECT_EQ(permissions(configuration), 0600u);
    const std::string text = readText(configuration);
    // Comparing the whole text, and not the parsed values, also fixes key order, indentation and
    // number format.
    const json expected = {{"ai_backend", "api"},
                           {"ai_provider", "deepseek"},
                           {"engine_dir", runtime.string()},
                           {"engine_executable", (runtime / "runtime/lumivane-engine").string()},
                           {"lut_dir", (support / "Lumivane/LUT").string()},
                           {"method", "banded"},
                           {"mode", "color"},
                           {"node_index", 1},
                           {"strength", 0.65},
                           {"use_ai", true},
                           {"use_vision", true}};
    EXPECT_EQ(text, jsonData(expected));  // sorted keys, exactly three set keys and eight defaults
    EXPECT_TRUE(itemsNamed(home, ".halvern-install-").empty());
}

TEST(InstallerLumivane, MergesAnExistingConfiguration) {
    const fs::path home = markedHome("lumivane-merge");
    // The six keys cover different treatments: lut_dir is kept but expanded, engine_dir is
    // overwritten, strength and mode win over the defaults, and api_key and custom pass through
    // untouched.
    const json user = {{"lut_dir", "~/Grading LUTs"}, {"strength", 0.3},   {"api_key", "sk-user"},
                       {"mode", "full"},               {"custom", {1, 2}}, {"engine_dir", "/old/place"}};
    writeText(home / ".lumivane_deepseek.json", user.dump(), 0644);
    TestPlatform platform(lumivaneResources());
    const Outcome outcome = testInstall(platform, home);
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    const json merged = json::parse(readText(home / ".lumivane_deepseek.json"));
    // The stored value becomes the absolute path, so later readers need not expand "~". The folder
    // itself is created as well.
    EXPECT_EQ(merged["lut_dir"], (home / "Grading LUTs").string());
    EXPECT_EQ(outcome.record["lutDirectory"], (home / "Grading LUTs").string());
    EXPECT_TRUE(fs::is_directory(home / "Grading LUTs"));
    EXPECT_EQ(merged["strength"], 0.3);
    EXPECT_EQ(merged["api_key"], "sk-user");
    EXPECT_EQ(merged["mode"], "full");
    EXPECT_EQ(merged["custom"], json({1, 2}));
    // The engine location belongs to the installer: the user's "/old/place" must give way to the
    // new runtime.
    EXPECT_EQ(merged["engine_dir"], outcome.record["runtime"]);
    EXPECT_EQ(merged["method"], "banded");
    // Of the eight defaults, mode and strength are already set by the user, which gives 6 + 1 + 6
    // = 13.
    EXPECT_EQ(merged.size(), 13u);  // the user's six keys, engine_executable and the six missing defaults
    EXPECT_EQ(permissions(home / ".lumivane_deepseek.json"), 0600u);

    const fs::path backup = outcome.record["backupDirectory"].get<std::string>();
    // The backup holds the settings from before the merge. Its mode is 0600 although the original
    // was 0644, since it contains the user's key.
    EXPECT_EQ(json::parse(readText(backup / "lumivane-config.json")), user);
    EXPECT_EQ(permissions(backup / "lumivane-config.json"), 0600u);
}

TEST(InstallerLumivane, EmptyObjectGetsAllDefaults) {
    const fs::path home = markedHome("lumivane-empty");
    writeText(home / ".lumivane_deepseek.json", "{}");
    TestPlatform platform(lumivaneResources());
    const Outcome outcome = testInstall(platform, home);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const json merged = json::parse(readText(home / ".lumivane_deepseek.json"));
    // Three set keys and eight defaults: an empty object ends up with the same number of keys as a
    // missing file.
    EXPECT_EQ(merged.size(), 11u);
    EXPECT_EQ(merged["lut_dir"], (home / "Library/Application Support/Lumivane/LUT").string());
}

TEST(InstallerLumivane, SecondInstallBacksUpTheFirst) {
    const fs::path home = markedHome("lumivane-twice");
    TestPlatform platform(lumivaneResources());
    const Outcome first = testInstall(platform, home);
    ASSERT_EQ(first.status, 0) << first.err;
    json settings = json::parse(readText(home / ".lumivane_deepseek.json"));
    settings["style"] = "eigener Stil";
    // Editing the file between the runs makes it differ from what the installer wrote, so the
    // backup and the merge must work with the user's version.
    writeText(home / ".lumivane_deepseek.json", settings.dump(), 0600);
    const std::string firstConfiguration = readText(home / ".lumivane_deepseek.json");

    const Outcome second = testInstall(platform, home);
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_NE(first.record["backupDirectory"], second.record["backupDirectory"]);
    const fs::path backup = second.record["backupDirectory"].get<std::string>();
    // The listing must match exactly: the new record and the five items the second run replaced.
    // The LUT folder is not among them. Sorting is by byte value, which puts capitals before small
    // letters.
    std::vector<std::string> labels;
    for (const auto& entry : fs::directory_iterator(backup)) labels.push_back(entry.path().filename().string());
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"INSTALLATION.json", "Lumivane_DeepSeek.py", "Runtime-1.2.0b2",
                                                "lumivane-config.json", "lumivane_ui_catalog.json",
                                                "lumivane_ui_language.py"}));
    // Both runs install the same payload, so the old runtime in the backup and the new one in
    // place must have equal digests.
    EXPECT_EQ(treeDigest(backup / "Runtime-1.2.0b2"), treeDigest(second.record["runtime"].get<std::string>()));
    EXPECT_EQ(readText(backup / "lumivane-config.json"), firstConfiguration);
    EXPECT_EQ(json::parse(readText(home / ".lumivane_deepseek.json"))["style"], "eigener Stil");
    EXPECT_EQ(backupFolders(home, LUMIVANE_BACKUPS).size(), 2u);
}

// A dotfile manager's link as the configuration: the settings are written through it to its
// target, the link stays, and a failure at any step leaves the home as it was, modes included.
TEST(InstallerLumivane, ALinkedConfigurationIsWrittenThroughAndRestoredOnFailure) {
    const struct {
        const char* name;
        bool absolute;
    } links[] = {{"relative link", false}, {"absolute link", true}};
    for (const auto& link : links) {
        const fs::path home = markedHome("lumivane-linked");
        TestPlatform first(lumivaneResources());
        // An earlier installation makes the later runs replace existing items as well as write
        // through the link.
        ASSERT_EQ(testInstall(first, home).status, 0);
        json user = json::parse(readText(home / ".lumivane_deepseek.json"));
        user["style"] = "mein Stil";
        user["api_key"] = "sk-user";
        const fs::path target = home / "dotfiles/lumivane.json";
        // The mode 0640 differs from the 0600 a successful run leaves, so a rollback that restores
        // the content but not the mode shows in the digest.
        writeText(target, user.dump(), 0640);
        fs::remove(home / ".lumivane_deepseek.json");
        // Relative link text is resolved from the folder that holds the link, here the home
        // itself.
        const fs::path linkText = link.absolute ? target : fs::path("dotfiles/lumivane.json");
        fs::create_symlink(linkText, home / ".lumivane_deepseek.json");
        const std::string before = treeDigest(home, {LUMIVANE_BACKUPS});

        // Each pass lets a later step fail. With 12 steps, for example, passes 0 to 11 fail and
        // pass 12 never reaches its failure, so it succeeds and ends the loop.
        for (int step = 0;; ++step) {
            SCOPED_TRACE(std::string(link.name) + " step " + std::to_string(step));
            TestPlatform platform(lumivaneResources());
            platform.failAt = step;
            const Outcome outcome = testInstall(platform, home);
            if (platform.steps <= step) {  // every step has had its failure: this run succeeded
                ASSERT_EQ(outcome.status, 0) << outcome.err;
                // The link must keep its original text: a relative link may not turn into an
                // absolute one, nor into a plain file.
                EXPECT_EQ(fs::read_symlink(home / ".lumivane_deepseek.json"), linkText);
                const json merged = json::parse(readText(target));
                EXPECT_EQ(merged["style"], "mein Stil");
                EXPECT_EQ(merged["api_key"], "sk-user");
                EXPECT_EQ(merged["engine_dir"], outcome.record["runtime"]);
                EXPECT_EQ(permissions(target), 0600u);  // it holds the key
                const fs::path backup = outcome.record["backupDirectory"].get<std::string>();
                // The backup contains the target's content and not a second link, which would show
                // the new settings after the merge.
                EXPECT_EQ(readText(backup / "lumivane-config.json"), user.dump());
                EXPECT_EQ(permissions(backup / "lumivane-config.json"), 0600u);
                EXPECT_TRUE(itemsNamed(home, ".halvern-install-").empty());
                break;
            }
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(treeDigest(home, {LUMIVANE_BACKUPS}), before);
            // The limit ends the test if the passes never reach a success.
            ASSERT_LT(step, 100);
        }
    }
}

// What the payload check skips is not installed: a "._" link out of the payload and a
// ".DS_Store" program stay behind in the unpacked copy.
TEST(InstallerLumivane, FinderItemsTheCheckSkipsAreNotInstalled) {
    const fs::path outside = freshFolder("outside");
    std::vector<Item> items = lumivanePayload();
    // The manifest is built before the extra items are added, so it does not list them. Moving
    // this line below the additions would test something else.
    const json manifest = manifestFor(items, "Lumivane");
    // The link points to a real folder outside the payload, so copying it would leave a way out of
    // the installed runtime.
    items.push_back({"Lumivane/Runtime/._engine", Item::Link, outside.string(), 0});
    items.push_back({"Lumivane/Runtime/runtime/.DS_Store", Item::File, "#!/bin/sh\necho planted\n", 0755});
    items.push_back({"Lumivane/Runtime/resolve/._Lumivane_DeepSeek.py", Item::File, "planted\n", 0644});
    const fs::path resources = freshFolder("finder-resources");
    writeResources(resources, "lumivane", "Lumivane", items, manifest);

    const fs::path home = markedHome("lumivane-finder");
    TestPlatform platform(resources);
    const Outcome outcome = testInstall(platform, home);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const fs::path runtime = outcome.record["runtime"].get<std::string>();
    // The engine next to the skipped items still arrives with its executable mode.
    EXPECT_EQ(permissions(runtime / "runtime/lumivane-engine"), 0755u);
    EXPECT_TRUE(itemsNamed(home, "._").empty());
    EXPECT_TRUE(itemsNamed(home, ".DS_Store").empty());
}

TEST(InstallerLumivane, ConfigurationFailuresChangeNothing) {
    const char* unreadable =
        "Die vorhandenen Lumivane-Einstellungen sind unlesbar. Sie wurden nicht verändert. Bitte die JSON-Datei zuerst "
        "reparieren.";
    const char* relative = "Der vorhandene LUT-Ordner ist kein absoluter Pfad. Einstellungen wurden nicht verändert.";
    const char* unwritable =
        "Der vorhandene LUT-Ordner ist nicht schreibbar. Bitte die Ordnerrechte prüfen oder einen eigenen LUT-Ordner in "
        "Lumivane einrichten. Bestehende Einstellungen bleiben erhalten.";

    // A folder this user cannot write to; root writes everywhere except in places like /proc.
    const fs::path locked = freshFolder("locked");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // For an ordinary user the LUT folder would have to be created inside the locked folder, which
    // the missing write permission prevents.
    std::string lockedLutDir = (locked / "LUT").string();
    // For root the locked folder is writable, so /proc serves instead. Where there is no /proc
    // either, the empty string makes the loop skip this case.
    if (::access(locked.c_str(), W_OK) == 0) lockedLutDir = fs::is_directory("/proc/self") ? "/proc/self/LUT" : "";

    // The first five cases cannot be read as a JSON object. "~nobody/LUT" gets the message for
    // relative paths because only the own home is expanded, which leaves it without a leading
    // slash.
    const struct {
        const char* name;
        std::string configuration;  // empty: a folder stands at the configuration's place
        const char* message;
    } cases[] = {
        {"a list", "[1, 2]", unreadable},
        {"not JSON", "{\"lut_dir\": ", unreadable},
        {"null", "null", unreadable},
        {"not UTF-8", "{\"style\": \"\xff\"}", unreadable},
        {"a folder", "", unreadable},
        {"relative lut_dir", R"({"lut_dir": "LUTs/Lumivane"})", relative},
        {"another user's home", R"({"lut_dir": "~nobody/LUT"})", relative},
        {"unwritable lut_dir", json({{"lut_dir", lockedLutDir}}).dump(), unwritable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "unwritable lut_dir" && lockedLutDir.empty()) continue;
        const fs::path home = markedHome("lumivane-refused");
        // The inner folder makes the obstacle non-empty, so the digest would also show the loss of
        // its contents.
        if (c.configuration.empty())
            fs::create_directories(home / ".lumivane_deepseek.json" / "inner");
        else
            writeText(home / ".lumivane_deepseek.json", c.configuration, 0644);
        // A file unrelated to the product lets the digest reveal changes elsewhere in the home.
        writeText(home / "Library/Preferences/user.txt", "mine");
        const std::string before = treeDigest(home, {LUMIVANE_BACKUPS});

        TestPlatform platform(lumivaneResources());
        const Outcome outcome = testInstall(platform, home);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, std::string("Installation abgebrochen: ") + c.message + "\n");
        EXPECT_EQ(treeDigest(home, {LUMIVANE_BACKUPS}), before);
        EXPECT_TRUE(workingFolders().empty());
        // The backup folder is made before the configuration is judged. A refused run therefore
        // leaves exactly one, still empty, and the digests above leave its parent out.
        const auto backups = backupFolders(home, LUMIVANE_BACKUPS);
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_TRUE(fs::is_empty(backups[0]));
    }
}

// A test installation writes, creates and chmods nothing outside its marked folder: where a
// link or a setting leads out of it, the run is refused before anything changes.
TEST(InstallerTestHome, NothingOutsideTheMarkedFolderChanges) {
    const struct {
        const char* name;
        bool orvanta;
        // Arranges the home against the outside folder; returns the location the refusal names.
        std::function<fs::path(const fs::path& home, const fs::path& outside)> arrange;
    } cases[] = {
        {"configuration linked to the real one", false,
         [](const fs::path& home, const fs::path& outside) {
             // Both the linked file and its lut_dir lie outside. The expected refusal names the
             // file, so the configuration's place must be checked before the LUT folder.
             writeText(outside / "lumivane.json",
                       json({{"api_key", "sk-user"}, {"lut_dir", (outside / "LUT").string()}}).dump(), 0640);
             fs::create_symlink(outside / "lumivane.json", home / ".lumivane_deepseek.json");
             // The refusal names the link's resolved target, hence the canonical path.
             return fs::canonical(outside / "lumivane.json");
         }},
        {"LUT folder outside", false,
         [](const fs::path& home, const fs::path& outside) {
             // Here the configuration lies inside the home and only its value leads out. The LUT
             // folder does not exist, so creating it would show in the outside digest.
             writeText(home / ".lumivane_deepseek.json", json({{"lut_dir", (outside / "LUT").string()}}).dump(), 0600);
             return outside / "LUT";
         }},
        {"Library linked out", false,
         [](const fs::path& home, const fs::path& outside) {
             fs::create_directories(outside / "Library/Preferences");
             writeText(outside / "Library/Preferences/user.txt", "mine");
             fs::create_directory_symlink(outside / "Library", home / "Library");
             // An empty path tells the loop to compare only the start of the message.
             return fs::path();  // the first location refused is the new backup folder
         }},
        {"launch agents linked out", true,
         [](const fs::path& home, const fs::path& outside) {
             fs::create_directories(outside / "LaunchAgents");
             fs::create_directories(home / "Library");
             fs::create_directory_symlink(outside / "LaunchAgents", home / "Library/LaunchAgents");
             // The refusal names the agent by its path under the home, not by the place the linked
             // folder leads to.
             return home / LAUNCH_AGENT;
         }},
    };
    const std::string refused = "Installation abgebrochen: Der Test verändert nichts außerhalb des Testordners, aber ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The digest is taken over this parent, so that a change to the outside folder itself is
        // seen too, not just one to its contents.
        const fs::path world = freshFolder("outside-world");
        const fs::path outside = world / "dotfiles";
        fs::create_directories(outside);
        // Mode 0750 is chosen to be noticed: making the folder private would turn it into 0700 and
        // alter the digest.
        fs::permissions(outside, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        const fs::path home = markedHome("lumivane-confined");
        const fs::path named = c.arrange(home, outside);
        const std::string outsideBefore = treeDigest(world);
        const std::string homeBefore = treeDigest(home, {LUMIVANE_BACKUPS, ORVANTA_BACKUPS});

        TestPlatform platform(c.orvanta ? orvantaResources() : lumivaneResources());
        const Outcome outcome = testInstall(platform, home);
        EXPECT_EQ(outcome.status, 1);
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(outcome.err.rfind(refused, 0), 0u) << outcome.err;
        if (!named.empty()) {
            EXPECT_EQ(outcome.err, refused + named.string() + " liegt außerhalb. Es wurde nichts verändert.\n");
        }
        EXPECT_EQ(treeDigest(world), outsideBefore);
        EXPECT_EQ(treeDigest(home, {LUMIVANE_BACKUPS, ORVANTA_BACKUPS}), homeBefore);
        EXPECT_TRUE(itemsNamed(home, ".halvern-install-").empty());
        EXPECT_TRUE(workingFolders().empty());
    }
}

TEST(InstallerOrvanta, TestHomeKeepsAnExistingAgentsFoldersFirst) {
    const fs::path home = markedHome("orvanta-agent");
    // The agent runs a program other than launchctl, yet its folders are kept: the verb and the
    // variable decide. The repeated /Shared/OFX checks that duplicates are dropped.
    writeText(home / "Library/LaunchAgents/orvanta.ofxpath.plist",
              agentPlist({"/usr/bin/other", "setenv", "OFX_PLUGIN_PATH", "/Shared/OFX:~/More OFX:/Shared/OFX"}));
    const fs::path log = freshFolder("launchctl-log") / "calls";
    TestPlatform platform(orvantaResources());
    // The fake launchctl and the environment variable each offer a search path that must not
    // appear in the result. In a test home only the agent file counts.
    platform.launchctl = fakeLaunchctl(freshFolder("fake"), log, "/from/launchd", 0);
    ::setenv("OFX_PLUGIN_PATH", "/from/environment", 1);
    const Outcome outcome = testInstall(platform, home);
    ::unsetenv("OFX_PLUGIN_PATH");
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    // The earlier folders keep their order and "~" stays unexpanded. The own folder comes last.
    const std::string expected = "/Shared/OFX:~/More OFX:" + (home / "OFX").string();
    const auto arguments = propertyListProgramArguments(readText(home / "Library/LaunchAgents/orvanta.ofxpath.plist"));
    ASSERT_TRUE(arguments.has_value());
    EXPECT_EQ(*arguments, (std::vector<std::string>{"/bin/launchctl", "setenv", "OFX_PLUGIN_PATH", expected}));
    EXPECT_EQ(permissions(home / "Library/LaunchAgents/orvanta.ofxpath.plist"), 0644u);
    EXPECT_TRUE(logLines(log).empty());  // no launchctl in test mode

    const json& record = outcome.record;
    EXPECT_EQ(record["testHome"], true);
    EXPECT_EQ(record["plugin"], (home / "OFX/Orvanta.ofx.bundle").string());
    EXPECT_EQ(record["launchAgent"], (home / "Library/LaunchAgents/orvanta.ofxpath.plist").string());
    EXPECT_EQ(record["existingSearchPathsPreserved"], true);
    EXPECT_EQ(readText(home / "OFX/Orvanta.ofx.bundle/Contents/Resources/maps.txt"), "stand-in map data\n");
    // The replaced agent must be in the backup, since its file was overwritten in place.
    const fs::path backup = record["backupDirectory"].get<std::string>();
    EXPECT_TRUE(fs::exists(backup / "orvanta.ofxpath.plist"));
}

TEST(InstallerOrvanta, ForeignAgentShapesAddNoFolders) {
    // None of these agents sets OFX_PLUGIN_PATH in the expected form of four arguments. They are
    // replaced without an error, and nothing of their values is taken over.
    const struct {
        const char* name;
        std::string agent;
    } cases[] = {
        {"not a property list", "garbage"},
        {"three arguments", agentPlist({"/bin/launchctl", "setenv", "OFX_PLUGIN_PATH"})},
        {"other variable", agentPlist({"/bin/launchctl", "setenv", "PATH", "/x"})},
        {"other verb", agentPlist({"/bin/launchctl", "getenv", "OFX_PLUGIN_PATH", "/x"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = markedHome("orvanta-foreign");
        writeText(home / "Library/LaunchAgents/orvanta.ofxpath.plist", c.agent);
        TestPlatform platform(orvantaResources());
        const Outcome outcome = testInstall(platform, home);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const auto arguments = propertyListProgramArguments(readText(home / "Library/LaunchAgents/orvanta.ofxpath.plist"));
        ASSERT_TRUE(arguments.has_value());
        // Index 3 is the search path, the fourth argument after the program, the verb and the
        // variable. It holds the own folder alone.
        EXPECT_EQ(arguments->at(3), (home / "OFX").string());
    }
}

// A non-test run: the interactive flow with a confirmed dialog, in a throw-away home.
struct InstallerLaunchServices : ::testing::Test {
    // Tests that run more than one case assign new folders to these members. platform.home must
    // then be set again, because SetUp copies the value only once.
    fs::path home = freshFolder("real-home");
    fs::path log = freshFolder("launchctl-log") / "calls";
    TestPlatform platform{orvantaResources()};

    void SetUp() override {
        platform.home = home;
        // One prepared answer confirms the installation dialog. The tests set it again before each
        // further run.
        platform.answers = {true};
    }
    void useLaunchctl(const std::string& previous, int bootstrapStatus) {
        // The fake receives the log path at this moment, so replace log before calling this
        // method, not afterwards.
        platform.launchctl = fakeLaunchctl(freshFolder("fake"), log, previous, bootstrapStatus);
    }
    // The path is derived on every call and so follows a test that assigns a new home.
    std::string agent() const { return (home / "Library/LaunchAgents/orvanta.ofxpath.plist").string(); }
};

TEST_F(InstallerLaunchServices, ASuccessfulRunLoadsTheAgentAndSetsTheSearchPath) {
    useLaunchctl("/prev/a:/prev/b", 0);
    // Without --test-home the run is interactive: it asks and reports through alerts and talks to
    // launchctl.
    const Outcome outcome = runInstaller(platform, {});
    ASSERT_EQ(outcome.status, 0) << platform.alerts.back().message;
    const std::string joined = "/prev/a:/prev/b:" + (home / "OFX").string();
    // The order matters. The previous value is read first, an old agent is unloaded before the new
    // one is loaded, and the variable is set last. The log ends every argument with "|".
    EXPECT_EQ(logLines(log), (std::vector<std::string>{"getenv|OFX_PLUGIN_PATH|", "bootout|gui/501/orvanta.ofxpath|",
                                                       "bootstrap|gui/501|" + agent() + "|",
                                                       "setenv|OFX_PLUGIN_PATH|" + joined + "|"}));
    ASSERT_EQ(platform.alerts.size(), 2u);
    EXPECT_EQ(platform.alerts[0].title, "Orvanta 1.2.0b2 installieren");
    EXPECT_EQ(platform.alerts[1].title, "Orvanta ist installiert");
    // "Sicherung: " is 11 characters long, and everything after its last occurrence is taken as
    // the backup folder. The path must therefore remain the last thing in the message.
    const json record = json::parse(
        readText(fs::path(platform.alerts[1].message.substr(platform.alerts[1].message.rfind("Sicherung: ") + 11)) /
                 "INSTALLATION.json"));
    EXPECT_EQ(record["testHome"], false);
}

TEST_F(InstallerLaunchServices, AFailingBootstrapRestoresFilesAndLaunchServices) {
    const struct {
        const char* name;
        bool previousAgent;
        std::string previousValue;
    } cases[] = {{"with a previous agent and value", true, "/prev/a:/prev/b"}, {"first installation", false, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own home, log and alerts. Leftover alerts would upset the count of
        // two, and leftover log lines the comparison of calls.
        home = freshFolder("real-home");
        platform.home = home;
        platform.answers = {true};
        platform.alerts.clear();
        log = freshFolder("launchctl-log") / "calls";
        // The fake makes bootstrap fail with code 5, which comes after the files are in place, so
        // both files and launch services have to be restored.
        useLaunchctl(c.previousValue, 5);
        if (c.previousAgent) {
            writeText(agent(), agentPlist({"/bin/launchctl", "setenv", "OFX_PLUGIN_PATH", "/prev/a"}));
            writeText(home / "OFX/Orvanta.ofx.bundle/Contents/MacOS/Orvanta.ofx", "older plug-in", 0755);
        }
        // The last argument is false here and in the fresh-home test, where parent folders made by
        // a failed run may stay behind.
        const std::string before = treeDigest(home, {ORVANTA_BACKUPS}, false);

        const Outcome outcome = runInstaller(platform, {});
        EXPECT_EQ(outcome.status, 1);
        ASSERT_EQ(platform.alerts.size(), 2u);
        EXPECT_EQ(platform.alerts[1].title, "Installation abgebrochen");
        EXPECT_EQ(platform.alerts[1].message,
                  "Ein Systemschritt ist fehlgeschlagen (launchctl, Code 5). Die Installation wird zurückgesetzt.");
        EXPECT_EQ(treeDigest(home, {ORVANTA_BACKUPS}, false), before);
        EXPECT_TRUE(itemsNamed(home, ".halvern-install-").empty());
        EXPECT_TRUE(workingFolders().empty());

        // The first three calls are the attempt. The rollback then unloads the agent again, loads
        // the previous one only if there was one, and puts the old variable back or unsets it if
        // it was empty.
        std::vector<std::string> expected = {"getenv|OFX_PLUGIN_PATH|", "bootout|gui/501/orvanta.ofxpath|",
                                             "bootstrap|gui/501|" + agent() + "|", "bootout|gui/501/orvanta.ofxpath|"};
        if (c.previousAgent) expected.push_back("bootstrap|gui/501|" + agent() + "|");
        expected.push_back(c.previousValue.empty() ? "unsetenv|OFX_PLUGIN_PATH|"
                                                   : "setenv|OFX_PLUGIN_PATH|" + c.previousValue + "|");
        EXPECT_EQ(logLines(log), expected);

        const auto backups = backupFolders(home, ORVANTA_BACKUPS);
        ASSERT_EQ(backups.size(), 1u);
        // No record may claim an installation that was rolled back. The agent and the bundle are
        // in the backup only where earlier ones existed.
        EXPECT_FALSE(fs::exists(backups[0] / "INSTALLATION.json"));
        EXPECT_EQ(fs::exists(backups[0] / "orvanta.ofxpath.plist"), c.previousAgent);
        EXPECT_EQ(fs::exists(backups[0] / "Orvanta.ofx.bundle"), c.previousAgent);
    }
}

TEST_F(InstallerLaunchServices, SearchPathConflictsAreCheckedOutsideTestMode) {
    // A search-path entry that links to the own OFX folder is the same copy.
    fs::create_directories(home / "OFX/Orvanta.ofx.bundle");
    // The search path leads to the bundle by another name. Comparing paths as text would take it
    // for a second copy, so links have to be resolved before the comparison.
    fs::create_directory_symlink(home / "OFX", home / "ofx-link");
    useLaunchctl((home / "ofx-link").string(), 0);
    Outcome outcome = runInstaller(platform, {});
    ASSERT_EQ(outcome.status, 0) << platform.alerts.back().message;

    // Another folder with its own copy is refused before anything changes.
    home = freshFolder("real-home");
    platform.home = home;
    platform.answers = {true};
    // The name of the bundle folder is enough for a conflict; its content is not that of a real
    // plug-in.
    writeText(home / "Other OFX/Orvanta.ofx.bundle/Contents/Info.plist", "other");
    log = freshFolder("launchctl-log") / "calls";
    // The entry starts with "~", so the conflict is found only if it is expanded to the home
    // before the folder is examined.
    useLaunchctl("~/Other OFX", 0);
    const std::string before = treeDigest(home, {ORVANTA_BACKUPS});
    outcome = runInstaller(platform, {});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(platform.alerts.back().message,
              "Ein anderer OFX-Suchordner enthält bereits Orvanta. Bitte nur eine aktive Orvanta-Kopie behalten und die "
              "bisherige Installation sichern.");
    EXPECT_EQ(treeDigest(home, {ORVANTA_BACKUPS}), before);
    // Reading the old value is the single call: the refusal comes before the agent or the variable
    // is touched.
    EXPECT_EQ(logLines(log), std::vector<std::string>{"getenv|OFX_PLUGIN_PATH|"});
}

// Fails each step of an installation in turn, over an earlier installation of the same product.
TEST(InstallerFaults, EveryStepRollsBackToTheEarlierInstallation) {
    const struct {
        const char* name;
        fs::path resources;
        std::string backups;
    } products[] = {{"lumivane", lumivaneResources(), LUMIVANE_BACKUPS}, {"orvanta", orvantaResources(), ORVANTA_BACKUPS}};
    for (const auto& product : products) {
        // The home is made once per product and used by all passes. Each rollback is thus the
        // starting point of the next run, and damage from one pass cannot hide in a fresh home.
        const fs::path home = markedHome(std::string("faults-") + product.name);
        TestPlatform first(product.resources);
        ASSERT_EQ(testInstall(first, home).status, 0);
        const std::string before = treeDigest(home, {product.backups});

        for (int step = 0;; ++step) {
            SCOPED_TRACE(std::string(product.name) + " step " + std::to_string(step));
            TestPlatform platform(product.resources);
            platform.failAt = step;
            const Outcome outcome = testInstall(platform, home);
            if (platform.steps <= step) {  // every step has had its failure
                EXPECT_EQ(outcome.status, 0);
                // Guards against an empty proof: if no steps were counted, the first pass would
                // end the loop without a single failure.
                EXPECT_GT(step, 10);
                break;
            }
            EXPECT_EQ(outcome.status, 1);
            // The last recorded step name is the one that failed, which shows that the run stopped
            // for the injected reason and no other.
            EXPECT_THAT(outcome.err, ::testing::HasSubstr("injected failure at " + platform.stepNames.back()));
            EXPECT_EQ(treeDigest(home, {product.backups}), before);
            EXPECT_TRUE(itemsNamed(home, ".halvern-install-").empty());
            EXPECT_TRUE(workingFolders().empty());
            const fs::path backup = backupFolders(home, product.backups).back();
            EXPECT_EQ(permissions(backup), 0700u);
            EXPECT_FALSE(fs::exists(backup / "INSTALLATION.json"));
            // By the time the record is written, the earlier items have been backed up, so the
            // folder must have content. Other steps are not checked for this, as they may fail
            // before the first copy.
            if (platform.stepNames.back() == "record") {
                EXPECT_FALSE(fs::is_empty(backup));  // backups kept
            }
            ASSERT_LT(step, 100);
        }
    }
}

TEST(InstallerFaults, AFreshHomeLosesEveryNewFile) {
    for (int step = 0;; ++step) {
        SCOPED_TRACE(step);
        // A new home is needed in every pass, because folders made by a failed run stay and would
        // no longer be new the next time.
        const fs::path home = markedHome("faults-fresh");
        writeText(home / "Documents/mine.txt", "mine");
        const std::string before = treeDigest(home, {LUMIVANE_BACKUPS}, false);
        TestPlatform platform(lumivaneResources());
        platform.failAt = step;
        const Outcome outcome = testInstall(platform, home);
        // As in the test above, a pass whose failure was never reached has installed everything
        // and ends the loop.
        if (platform.steps <= step) {
            EXPECT_EQ(outcome.status, 0);
            break;
        }
        EXPECT_EQ(outcome.status, 1);
        // Parents made for the replaced items and the LUT folder stay; every file and link goes.
        EXPECT_EQ(treeDigest(home, {LUMIVANE_BACKUPS}, false), before);
        ASSERT_LT(step, 100);
    }
}

TEST(InstallerFaults, UnknownProductChangesNothing) {
    const fs::path resources = freshFolder("unknown-resources");
    // The payload is written by the same helper as those of the real products, so its product name
    // is what leads to the refusal.
    writeResources(resources, "halvern-maps", "Maps", {{"Maps/readme.txt", Item::File, "x", 0644}});
    const fs::path home = markedHome("unknown");
    TestPlatform platform(resources);
    const Outcome outcome = testInstall(platform, home);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Installation abgebrochen: Unbekanntes Produkt.\n");
}

}  // namespace
}  // namespace installer::testing
