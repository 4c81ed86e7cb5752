// Helpers of the process, frames, dji and preview tests: scratch folders, fake
// programs written at run time, PATH overrides and checks for left-over processes.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace lumivane::testing {

// The real program's path on PATH, or empty when it is not installed.
inline std::string real(const char* program) { return process::which(program).value_or(""); }

// Runs a program to its end (two minutes at most); whether it succeeded.
inline bool run_ok(std::vector<std::string> argv) {
    process::Command c;
    c.argv = std::move(argv);
    c.deadline = std::chrono::seconds(120);
    return process::run(c).ok();
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// An executable shell script at `dir`/`name`.
inline std::string write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    write_text(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
}

// True while any live (non-zombie) process belongs to the process group.
inline bool group_alive(int pgid) {
#ifdef __linux__
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
#else
    return ::kill(-pgid, 0) == 0 || errno != ESRCH;
#endif
}

inline bool process_alive(int pid) {
#ifdef __linux__
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    const char state = stat.size() > close + 2 ? stat[close + 2] : 'X';
    return state != 'Z' && state != 'X';
#else
    return ::kill(pid, 0) == 0;
#endif
}

inline int read_pid(const std::filesystem::path& file) {
    try {
        return std::stoi(read_text(file));
    } catch (...) {
        return -1;
    }
}

// Puts `dir` in front of PATH for the lifetime of the object.
class PathPrefix {
public:
    explicit PathPrefix(const std::string& dir, bool replace = false) {
        const char* old = std::getenv("PATH");
        if (old) old_ = old;
        const std::string value = replace ? dir : dir + (old ? ":" + std::string(old) : std::string());
        ::setenv("PATH", value.c_str(), 1);
    }
    ~PathPrefix() {
        if (old_) ::setenv("PATH", old_->c_str(), 1);
        else ::unsetenv("PATH");
    }
    PathPrefix(const PathPrefix&) = delete;
    PathPrefix& operator=(const PathPrefix&) = delete;

private:
    std::optional<std::string> old_;
};

// Names of entries in `dir` that start with `prefix`.
inline std::vector<std::string> entries_with_prefix(const std::filesystem::path& dir, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
}

}  // namespace lumivane::testing
