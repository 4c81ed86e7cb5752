// The installer's entry flow.
#include "flow.hpp"

#include "helpers.hpp"
#include "install.hpp"
#include "payload.hpp"
#include "platform.hpp"


#include <algorithm>
#include <cctype>
#include <ostream>

namespace installer {

namespace {

enum class Mode { interactive, verifyOnly, test };

// Works on lower-cased copies. The bundle identifier only has to contain the vendor's product
// part, so identifiers with a prefix or suffix match too, while the display name must match whole:
// "DaVinci Resolve" counts, "DaVinci Resolve Helper" does not.
bool isResolve(const RunningApplication& application) {
    std::string identifier = application.bundleIdentifier;
    std::string name = application.localizedName;
    const auto lower = [](std::string& text) {
        // Taking the character as unsigned char matters: std::tolower is undefined for negative
        // values, which the bytes of non-ASCII names can have as plain char.
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    };
    lower(identifier);
    lower(name);
    return identifier.find("blackmagic-design.davinciresolve") != std::string::npos || name == "davinci resolve";
}

fs::path currentFolder() {
    std::error_code error;
    const fs::path folder = fs::current_path(error);
    if (error) throw PlatformError("Der aktuelle Ordner ist unbekannt: " + error.message());
    return folder;
}

// Removes the working folder on every way out of `main`.
class WorkingFolder {
public:
    explicit WorkingFolder(fs::path path) : path_(std::move(path)) {}
    // removeItem throws on a missing path, hence the check first. Nothing may leave a destructor
    // while another exception unwinds, or the process would terminate.
    ~WorkingFolder() {
        try {
            if (installer::exists(path_)) removeItem(path_);
        } catch (const std::exception&) {
            // a leftover temporary folder is no reason to fail the run
        }
    }
    // A copy would be a second owner that removes the folder while the first still uses it.
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Each id other than "lumivane" gets the second text. A record without "lutDirectory" leaves an
// empty line instead of failing.
std::string finishedText(const std::string& productId, const nlohmann::json& record) {
    if (productId == "lumivane")
        return "Resolve neu starten, dann Arbeitsbereich → Skripte → Color → Lumivane_DeepSeek.\n\nPrüfe in Resolve unter "
               "Einstellungen → Farbmanagement → Lookup Tables, ob dieser LUT-Ordner registriert ist:\n" +
               record.value("lutDirectory", std::string()) +
               "\n\nFalls nötig hinzufügen und die Listen aktualisieren. KI-Verbindungen richtest du im "
               "Lumivane-Dialog mit deinem eigenen Konto ein. Für Video-Quelldateien werden zusätzlich ffmpeg und "
               "ffprobe benötigt; Bilder und Resolve-Standbildexport funktionieren mit der mitgelieferten Laufzeit.";
    return "Resolve neu starten. In Fusion Orvanta hinzufügen und mit MediaOut verbinden.\n\nPlugin, Karten, Schriften "
           "und Importlaufzeit sind vollständig enthalten. Neue Online-Suchen und Kartenabrufe benötigen Internet. "
           "Eigene Routen- und Kartenordner wurden nicht verändert.";
}

}  // namespace

void main(const std::vector<std::string>& arguments, Platform& platform, std::ostream& out) {
    const auto resource = platform.resourceFolder();
    if (!resource) throw PlatformError("Der Installer hat keinen Ressourcenordner.");
    const Product product = decodeProduct(readFile(*resource / "product.json"), "product.json");

    // The argument count must fit exactly, so "--verify-payload" followed by anything else is
    // refused.
    Mode mode;
    if (arguments.empty())
        mode = Mode::interactive;
    else if (arguments.size() == 1 && arguments[0] == "--verify-payload")
        mode = Mode::verifyOnly;
    else if (arguments.size() == 2 && arguments[0] == "--test-home")
        mode = Mode::test;
    else
        throw fail("Unterstützt: --verify-payload oder --test-home <markierter Testordner>.");

    fs::path home = platform.homeFolder();
    if (mode == Mode::test) {
        // A relative folder is taken from the current one: "t" started in /work becomes /work/t.
        fs::path given = arguments[1];
        if (given.is_relative()) given = currentFolder() / given;
        home = standardized(given);
        const std::string text = home.string();
        // Both sides are compared with links resolved, so a link that leads to the real home is
        // refused as well. The marker must already be in the folder; nothing here creates it.
        if (text.empty() || text.front() != '/' || canonicalPath(home) == canonicalPath(platform.homeFolder()) ||
            !installer::exists(home / TEST_HOME_MARKER))
            throw fail("Der Test benötigt einen getrennten, ausdrücklich markierten Testordner.");
    }

    // Both early returns come before the working folder is named and the payload unpacked. They
    // are normal returns, so `run` reports status 0 for a running Resolve or a declined
    // confirmation.
    if (mode == Mode::interactive) {
        platform.becomeRegularApplication();
        for (const auto& application : platform.runningApplications()) {
            if (isResolve(application)) {
                platform.alert("Resolve bitte beenden",
                               "Beende DaVinci Resolve regulär und öffne den Installer danach erneut. Es wurden keine "
                               "Dateien installiert.",
                               false);
                return;
            }
        }
        const bool confirmed =
            platform.alert(product.name + " " + product.version + " installieren",
                           product.message +
                               "\n\nVorhandene Dateien werden gesichert. Deine Einstellungen und eigenen Daten bleiben "
                               "erhalten. Der Installer benötigt keine Administratorrechte.",
                           true);
        if (!confirmed) return;
    }

    // Must be declared before the steps that use the folder: it then outlives them and cleans up
    // after a return or an exception alike. The UUID keeps two runs from sharing a folder.
    const WorkingFolder working(platform.temporaryFolder() / ("halvern-installer-" + newUUID()));
    const fs::path payload = verifyPayload(product, working.path(), platform);

    // Verification ends here, before `install` is called; the report is built from the product
    // description once verifyPayload has returned without throwing.
    if (mode == Mode::verifyOnly) {
        const nlohmann::json report = {{"verified", true},
                                       {"product", product.name},
                                       {"version", product.version},
                                       {"payloadSHA256", product.payloadSHA256}};
        out << jsonData(report) << "\n" << std::flush;
        return;
    }

    const nlohmann::json record = install(product, payload, working.path(), home, mode == Mode::test, platform);
    if (mode == Mode::test) {
        out << jsonData(record) << "\n" << std::flush;
        return;
    }
    platform.alert(product.name + " ist installiert",
                   finishedText(product.id, record) + "\n\nSicherung: " + record.value("backupDirectory", std::string()),
                   false);
}

// No arguments means the interactive mode, where the failure is shown as an alert; if the alert
// itself throws, the message goes to `err`. With arguments it goes straight to `err`, so scripted
// runs meet no dialog. Either way the status is 1.
int run(const std::vector<std::string>& arguments, Platform& platform, std::ostream& out, std::ostream& err) {
    try {
        main(arguments, platform, out);
        return 0;
    } catch (const std::exception& error) {
        if (arguments.empty()) {
            try {
                platform.alert("Installation abgebrochen", error.what(), false);
            } catch (const std::exception&) {
                err << "Installation abgebrochen: " << error.what() << "\n";
            }
        } else {
            err << "Installation abgebrochen: " << error.what() << "\n";
        }
        return 1;
    }
}

}  // namespace installer
