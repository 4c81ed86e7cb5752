// Installing a verified payload into the installation home.
#include "install.hpp"

#include "helpers.hpp"
#include "platform.hpp"
#include "transaction.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace installer {

namespace {

using nlohmann::json;

// Cuts blanks from both ends and keeps those inside: " /a:/b\n" becomes "/a:/b". Text made only of
// blanks gives "", which restoreLaunchServices treats as no earlier value.
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Settings that a fresh installation brings along; existing values always win.
json missingDefaults() {
    return json{{"use_ai", true},      {"ai_backend", "api"}, {"ai_provider", "deepseek"}, {"use_vision", true},
                {"node_index", 1},     {"strength", 0.65},    {"method", "banded"},        {"mode", "color"}};
}

// Where the settings are written. Dotfile managers keep the configuration as a link into the
// user's own folder; writing through the link to its target keeps the manager's link intact
// and the user's copy current. The target takes part in the transaction like any file.
fs::path configurationFile(const fs::path& home) {
    const fs::path configuration = home / CONFIGURATION_FILE;
    struct stat info;
    // Uses lstat because stat would describe the link's target and hide the link. When nothing is
    // there, lstat fails and the plain path in the home is returned, so a first installation
    // creates an ordinary file.
    if (::lstat(configuration.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return configuration;
    // A link that leads nowhere stays as it is; reading it fails as an unreadable file.
    return canonicalPath(configuration);
}

// A test installation touches nothing outside its marked folder: a location that a link leads
// out of it (a configuration linked to the real one, a LUT folder elsewhere, a linked Library)
// is refused before anything is written, created or has its mode set.
void keepInsideTestHome(const std::vector<fs::path>& locations, const fs::path& home, bool testing) {
    if (!testing) return;
    for (const auto& location : locations)
        if (!insideFolder(location, home))
            throw fail("Der Test verändert nichts außerhalb des Testordners, aber " + location.string() +
                       " liegt außerhalb. Es wurde nichts verändert.");
}

// Merges the settings and replaces the runtime, scripts and configuration. Reading and the checks
// on the LUT folder and the test home come first, so a refusal there happens before this function
// creates or replaces anything.
void installLumivane(const fs::path& payload, const fs::path& temp, const fs::path& home, bool testing,
                     Transaction& transaction, json& record) {
    const fs::path configuration = configurationFile(home);
    json settings = json::object();
    // The qualified name is required: fs::path arguments also bring std::filesystem::exists into
    // the lookup, and the unqualified call would be ambiguous.
    if (installer::exists(configuration)) {
        const char* unreadable =
            "Die vorhandenen Lumivane-Einstellungen sind unlesbar. Sie wurden nicht verändert. Bitte die JSON-Datei "
            "zuerst reparieren.";
        try {
            settings = json::parse(readFile(configuration));
        } catch (const std::exception&) {
            throw fail(unreadable);
        }
        // Valid JSON that is no object, such as a list, is refused like a syntax fault. The keys
        // set further down need an object, and starting afresh would lose what the user has.
        if (!settings.is_object()) throw fail(unreadable);
    }

    std::string lutFolder = (home / APPLICATION_SUPPORT / DEFAULT_LUT_FOLDER).string();
    // A missing, non-text or empty "lut_dir" keeps the default folder under the home; any other
    // text is the user's choice and is used once expanded.
    if (const auto it = settings.find("lut_dir"); it != settings.end() && it->is_string() && !it->get<std::string>().empty()) {
        lutFolder = expand(it->get<std::string>(), home);
        if (lutFolder.empty() || lutFolder.front() != '/')
            throw fail("Der vorhandene LUT-Ordner ist kein absoluter Pfad. Einstellungen wurden nicht verändert.");
    }
    if (!writableAncestor(lutFolder))
        throw fail(
            "Der vorhandene LUT-Ordner ist nicht schreibbar. Bitte die Ordnerrechte prüfen oder einen eigenen "
            "LUT-Ordner in Lumivane einrichten. Bestehende Einstellungen bleiben erhalten.");

    const fs::path runtime = home / APPLICATION_SUPPORT / RUNTIME_FOLDER;
    const fs::path engine = runtime / "runtime" / "lumivane-engine";
    const fs::path scripts = home / APPLICATION_SUPPORT / RESOLVE_SCRIPTS_FOLDER;
    keepInsideTestHome({configuration, lutFolder, runtime, scripts / BRIDGE_SCRIPT, scripts / LANGUAGE_FILE,
                        scripts / CATALOG_FILE},
                       home, testing);
    // These three keys are overwritten even if present, so after an update the settings name the
    // runtime installed now. "lut_dir" keeps its meaning but is stored in expanded form.
    settings["engine_dir"] = runtime.string();
    settings["engine_executable"] = engine.string();
    settings["lut_dir"] = lutFolder;
    const json defaults = missingDefaults();
    // A key that exists counts even if its value is null. With {"strength": 0.3} on disk, strength
    // stays 0.3 while the missing node_index becomes 1.
    for (const auto& [key, value] : defaults.items())
        if (!settings.contains(key)) settings[key] = value;
    // The merged settings are complete in `temp` before the first replacement starts. Mode 0600,
    // repeated at the replacement, keeps them readable by their owner only.
    const fs::path newConfiguration = writeTemp(jsonData(settings), temp / "new-config.json", 0600);

    // The LUT folder is the user's to keep: a rollback leaves it in place.
    makeDir(lutFolder);

    const fs::path resolveFiles = payload / "Runtime" / "resolve";
    transaction.replace(payload / "Runtime", runtime, RUNTIME_LABEL);
    transaction.replace(resolveFiles / BRIDGE_SCRIPT, scripts / BRIDGE_SCRIPT, BRIDGE_SCRIPT);
    transaction.replace(resolveFiles / LANGUAGE_FILE, scripts / LANGUAGE_FILE, LANGUAGE_FILE);
    transaction.replace(resolveFiles / CATALOG_FILE, scripts / CATALOG_FILE, CATALOG_FILE);
    record["languageFiles"] = json::array({(scripts / LANGUAGE_FILE).string(), (scripts / CATALOG_FILE).string()});

    // The configuration comes after the runtime and scripts, so it doesn't name the new engine
    // before that has been put in place.
    transaction.replace(newConfiguration, configuration, "lumivane-config.json", 0600);
    record["runtime"] = runtime.string();
    record["script"] = (scripts / BRIDGE_SCRIPT).string();
    record["lutDirectory"] = lutFolder;
    record["lutFolderRegistrationMayBeRequired"] = true;
}

// Filled by installOrvanta and read by install's failure path. An empty previousValue means there
// was nothing to put back, so the variable is unset.
struct LaunchServices {
    bool changed = false;
    std::string previousValue;
};

// Collects the plug-in search folders already in use, refuses if another copy is found, then
// replaces bundle and agent and updates launchd. With `testing`, launchctl isn't called and other
// copies aren't looked for.
void installOrvanta(const fs::path& payload, const fs::path& temp, const fs::path& home, bool testing,
                    Platform& platform, Transaction& transaction, LaunchServices& launch, json& record) {
    std::vector<std::string> searchPaths;
    // Splits at ":" and drops empty and repeated pieces, keeping the first position of each.
    // "/a::/b:/a" gives /a, /b.
    const auto addEntries = [&searchPaths](const std::string& text) {
        std::size_t start = 0;
        // min turns "no more colons" into the text's length, so the last piece is taken and start
        // then becomes size + 1, which ends the loop. Empty text makes one round with an empty
        // piece.
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find(':', start), text.size());
            std::string piece = text.substr(start, end - start);
            if (!piece.empty() && std::find(searchPaths.begin(), searchPaths.end(), piece) == searchPaths.end())
                searchPaths.push_back(std::move(piece));
            start = end + 1;
        }
    };

    const std::string launchctl = platform.launchctlPath();
    if (!testing) {
        // The value is read before any change because restoreLaunchServices needs it. `false` lets
        // a non-zero status pass instead of stopping the installation.
        launch.previousValue = trimmed(process(launchctl, {"getenv", "OFX_PLUGIN_PATH"}, false).output);
        addEntries(launch.previousValue);
        const char* own = std::getenv("OFX_PLUGIN_PATH");
        addEntries(own ? own : "");
        if (installer::exists(SYSTEM_PLUGIN))
            throw fail(
                "Es gibt bereits eine Orvanta-Kopie unter /Library/OFX/Plugins. Dieser Benutzer-Installer legt keine "
                "zweite aktive Kopie daneben an. Bitte die bestehende Installation zuerst sichern und ihre Verwendung "
                "klären.");
    }

    const fs::path agent = home / LAUNCH_AGENT;
    try {
        const auto arguments = propertyListProgramArguments(readFile(agent));
        // The same shape as the agent written below: program, "setenv", variable name, folder
        // list. Index 3 therefore carries over the folders of an earlier installation, even when
        // the current session doesn't have the variable set.
        if (arguments && arguments->size() >= 4 && (*arguments)[1] == "setenv" && (*arguments)[2] == "OFX_PLUGIN_PATH")
            addEntries((*arguments)[3]);
    } catch (const std::exception&) {
        // an unreadable or foreign agent file contributes no folders
    }

    const fs::path ofxFolder = home / "OFX";
    const fs::path bundle = ofxFolder / PLUGIN_BUNDLE;
    if (!testing) {
        // Resolved paths are compared so that an entry reaching this same bundle through a link
        // isn't mistaken for a second copy, which would block a repeated installation.
        const std::string ownBundle = canonicalPath(bundle);
        for (const auto& entry : searchPaths) {
            const fs::path candidate = fs::path(expand(entry, home)) / PLUGIN_BUNDLE;
            if (installer::exists(candidate) && canonicalPath(candidate) != ownBundle)
                throw fail(
                    "Ein anderer OFX-Suchordner enthält bereits Orvanta. Bitte nur eine aktive Orvanta-Kopie behalten "
                    "und die bisherige Installation sichern.");
        }
    }

    keepInsideTestHome({bundle, agent}, home, testing);
    // Added after the search so the user's folders keep their order and precedence. If the folder
    // is already listed, it stays where it was.
    addEntries(ofxFolder.string());
    std::string joined;
    for (const auto& entry : searchPaths) joined += (joined.empty() ? "" : ":") + entry;

    const fs::path newAgent =
        writeTemp(launchAgentPropertyList(LAUNCH_AGENT_LABEL, {"/bin/launchctl", "setenv", "OFX_PLUGIN_PATH", joined}, true),
                  temp / "new-agent.plist", 0644);

    transaction.replace(payload / PLUGIN_BUNDLE, bundle, PLUGIN_BUNDLE);
    transaction.replace(newAgent, agent, "orvanta.ofxpath.plist", 0644);

    if (!testing) {
        // Set before the first launchctl change: if bootstrap or setenv then fails, install still
        // knows that launchd must be restored.
        launch.changed = true;
        const std::string domain = "gui/" + std::to_string(platform.userId());
        // An agent that is still loaded would make the bootstrap of the same label fail, so it is
        // removed first. Having none loaded is normal on a first installation, hence no required
        // success.
        process(launchctl, {"bootout", domain + "/" + LAUNCH_AGENT_LABEL}, false);
        process(launchctl, {"bootstrap", domain, agent.string()}, true);
        // Sets the variable in the running session directly, so the new value doesn't depend on
        // when the agent runs.
        process(launchctl, {"setenv", "OFX_PLUGIN_PATH", joined}, true);
    }

    record["plugin"] = bundle.string();
    record["launchAgent"] = agent.string();
    record["existingSearchPathsPreserved"] = true;
}

// Must run after Transaction::rollback: the agent file found here is then meant to be the earlier
// one, or absent if there was none.
void restoreLaunchServices(const fs::path& home, const LaunchServices& launch, Platform& platform) {
    const std::string launchctl = platform.launchctlPath();
    const std::string domain = "gui/" + std::to_string(platform.userId());
    const auto run = [&launchctl](std::vector<std::string> arguments) {
        try {
            process(launchctl, arguments, false);
        } catch (const std::exception&) {
            // restoring is best effort; the original failure is what the user sees
        }
    };
    run({"bootout", domain + "/" + LAUNCH_AGENT_LABEL});
    const fs::path agent = home / LAUNCH_AGENT;
    // Without an earlier agent there is nothing to load, and the bootout above is enough. The
    // variable follows last, so the captured value has the final word over one set by a reloaded
    // agent.
    if (installer::exists(agent)) run({"bootstrap", domain, agent.string()});
    if (launch.previousValue.empty())
        run({"unsetenv", "OFX_PLUGIN_PATH"});
    else
        run({"setenv", "OFX_PLUGIN_PATH", launch.previousValue});
}

}  // namespace

// Runs one product's installation inside a transaction. Any exception from the steps or from
// writing the record leads to the rollback below; the record is returned only after it has been
// written.
json install(const Product& product, const fs::path& payload, const fs::path& temp, const fs::path& home, bool testing,
             Platform& platform) {
    const fs::path backupFolder = home / APPLICATION_SUPPORT / product.name / "Installer-Backups" / timestamp();
    // The backup location is checked before the Transaction receives it, as it too could lead out
    // of the test home through a link.
    keepInsideTestHome({backupFolder}, home, testing);
    Transaction transaction(backupFolder);
    // Passes each step's name to the platform with a "replace:" prefix; an exception thrown there
    // during a replacement takes the same rollback path as a real failure. The captured platform
    // must outlive the transaction.
    transaction.beforeStep = [&platform](std::string_view step) { platform.faultPoint("replace:" + std::string(step)); };

    json record = json::object();
    record["product"] = product.name;
    record["version"] = product.version;
    record["testHome"] = testing;
    record["backupDirectory"] = backupFolder.string();

    LaunchServices launch;
    try {
        if (product.id == "lumivane")
            installLumivane(payload, temp, home, testing, transaction, record);
        else if (product.id == "orvanta")
            installOrvanta(payload, temp, home, testing, platform, transaction, launch, record);
        else
            throw fail("Unbekanntes Produkt.");

        platform.faultPoint("record");
        // Written inside the try block, so an installation whose record can't be saved is rolled
        // back as well.
        writeAtomically(jsonData(record), backupFolder / "INSTALLATION.json");
        return record;
    } catch (...) {
        // Files go back first because restoring launchd reloads the agent from disk.
        // launch.changed keeps launchd untouched when the failure came before the first launchctl
        // change.
        const std::vector<std::string> failures = transaction.rollback();
        if (product.id == "orvanta" && !testing && launch.changed) restoreLaunchServices(home, launch, platform);
        // With everything restored, the original exception goes on unchanged. Otherwise the
        // message names the backup folder instead, since the user needs it to recover the
        // remaining files.
        if (failures.empty()) throw;
        throw fail(
            "Installation abgebrochen. Einige Dateien konnten nicht automatisch wiederhergestellt werden. Die "
            "Sicherung liegt hier: " +
            backupFolder.string());
    }
}

}  // namespace installer
