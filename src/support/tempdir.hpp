// Uniquely named temporary folders. `TempDir` removes its folder with all content on
// every way out of the scope that owns it, a stop of the engine by a signal included;
// `make_temp_dir` makes one that stays.
#pragma once

#include <string>

namespace lumivane {

// The system's temporary location ($TMPDIR, else /tmp).
std::string system_temp_dir();

// Creates a fresh folder `parent`/`prefix` + random suffix (mode 0700) and returns its
// path. Throws OSError when it cannot be created.
std::string make_temp_dir(const std::string& prefix, const std::string& parent = system_temp_dir());

class TempDir {
public:
    explicit TempDir(const std::string& prefix, const std::string& parent = system_temp_dir());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;

    const std::string& path() const { return path_; }
    // Removes the folder now; errors are ignored, as in the destructor.
    void remove() noexcept;
    // Keeps the folder on disk; returns its path.
    std::string release() noexcept;

private:
    std::string path_;
};

}  // namespace lumivane
