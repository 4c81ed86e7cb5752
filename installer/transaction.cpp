// Replacing files and folders with a backup of what was there, and undoing every replacement.
#include "transaction.hpp"

#include "helpers.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace installer {

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // strftime knows the width of each date field; a printf of the raw int fields could in
    // principle overflow the buffer, which GCC rightly warns about.
    char date[32];
    std::strftime(date, sizeof date, "%Y%m%d-%H%M%S", &local);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, "-%03d", static_cast<int>(millis));
    return std::string(date) + fraction + "-" + newUUID().substr(0, 6);
}

fs::path writeTemp(const std::string& data, const fs::path& location, unsigned mode) {
    // Created with `mode` already, so the content is at no moment more widely readable.
    writeAtomically(data, location, mode);
    setPermissions(location, mode);
    return location;
}

Transaction::Transaction(fs::path backupRoot) : backupRoot_(std::move(backupRoot)) { makeDir(backupRoot_, true); }

void Transaction::replace(const fs::path& source, const fs::path& destination, const std::string& label,
                          std::optional<unsigned> mode) {
    step("parent");
    makeDir(destination.parent_path());

    const fs::path staging = destination.parent_path() / (".halvern-install-" + newUUID());
    try {
        step("stage");
        copyItem(source, staging);
        if (mode) {
            step("mode");
            setPermissions(staging, *mode);
        }

        std::optional<fs::path> backup;
        std::optional<unsigned> ownMode;
        if (installer::exists(destination)) {
            step("backup");
            backup = backupRoot_ / label;
            copyItem(destination, *backup);
            if (mode && *mode == 0600) {
                ownMode = permissionsOf(destination);
                setPermissions(*backup, 0600);
            }
        }

        // Recorded before the destination is touched, so a failure of the swap is undone too.
        changes_.push_back({destination, backup, ownMode});

        if (installer::exists(destination)) {
            step("remove");
            removeItem(destination);
        }
        step("move");
        moveItem(staging, destination);
    } catch (...) {
        if (installer::exists(staging)) {
            try {
                removeItem(staging);
            } catch (const std::exception&) {
                // the failure that brought us here is the one to report
            }
        }
        throw;
    }
}

std::vector<std::string> Transaction::rollback() {
    std::vector<std::string> failures;
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
        if (installer::exists(change->destination)) {
            try {
                removeItem(change->destination);
            } catch (const std::exception&) {
                failures.push_back(change->destination.string());
                continue;
            }
        }
        if (change->backup) {
            try {
                copyItem(*change->backup, change->destination);
                if (change->mode) setPermissions(change->destination, *change->mode);
            } catch (const std::exception&) {
                failures.push_back(change->destination.string());
            }
        }
    }
    return failures;
}

}  // namespace installer
