// Replacing files and folders with a backup of what was there, and undoing every replacement.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

namespace fs = std::filesystem;

// "yyyyMMdd-HHmmss-SSS" in local time, then "-" and six characters of a new UUID.
std::string timestamp();

// Writes `data` atomically to `location` and sets its permissions to `mode`.
fs::path writeTemp(const std::string& data, const fs::path& location, unsigned mode = 0600);

class Transaction {
public:
    struct Change {
        fs::path destination;
        std::optional<fs::path> backup;  // absent when nothing existed at the destination
        // The destination's own permissions when its backup was made private; a rollback puts
        // them back, so an undone installation leaves the modes as they were.
        std::optional<unsigned> mode;
    };

    // Creates `backupRoot` (missing parents with default permissions, the folder itself 0700).
    explicit Transaction(fs::path backupRoot);

    // A link at `destination` is backed up and restored as the link itself; no mode is ever
    // set through it.
    void replace(const fs::path& source, const fs::path& destination, const std::string& label,
                 std::optional<unsigned> mode = std::nullopt);
    // Undoes every change, newest first; returns the destinations that could not be restored.
    std::vector<std::string> rollback();

    const std::vector<Change>& changes() const { return changes_; }
    const fs::path& backupRoot() const { return backupRoot_; }

    // Called with the name of each step of `replace` before it runs; tests inject failures here.
    std::function<void(std::string_view)> beforeStep;

private:
    void step(std::string_view name) const {
        if (beforeStep) beforeStep(name);
    }

    std::vector<Change> changes_;
    fs::path backupRoot_;
};

}  // namespace installer
