// Temporary folders through mkdtemp, removed recursively without following links.
#include "support/tempdir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "support/errors.hpp"
#include "support/stop.hpp"

namespace lumivane {

std::string system_temp_dir() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec || dir.empty()) return "/tmp";
    return dir.string();
}

std::string make_temp_dir(const std::string& prefix, const std::string& parent) {
    std::string pattern = parent;
    if (!pattern.empty() && pattern.back() != '/') pattern += '/';
    pattern += prefix + "XXXXXX";  // mkdtemp replaces exactly six
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        const int err = errno;
        throw OSError("Temporaerer Ordner konnte nicht angelegt werden: " + pattern + " (" + std::strerror(err) + ")");
    }
    return std::string(buf.data());
}

// Recorded for the engine's stop, so an interruption at any point removes the folder too.
TempDir::TempDir(const std::string& prefix, const std::string& parent)
    : path_(stop::create_folder([&] { return make_temp_dir(prefix, parent); })) {}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
    if (path_.empty()) return;
    stop::remove_folder(path_);  // symbolic links inside are removed, not followed
    path_.clear();
}

std::string TempDir::release() noexcept {
    std::string kept = std::move(path_);
    path_.clear();
    stop::keep_folder(kept);
    return kept;
}

}  // namespace lumivane
