// Runs a program from an argument list for tests: optional stdin text and extra
// environment entries, stdout and stderr captured, exit status returned.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace lumivane::testing {

struct ProgramResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input = "",
                                 const std::map<std::string, std::string>& env_overrides = {},
                                 const std::vector<std::string>& env_removed = {}) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
        posix_spawn_file_actions_addclose(&actions, fd);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = env_overrides.count(name) > 0;
        for (const auto& removed : env_removed) drop = drop || removed == name;
        if (!drop) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env_overrides) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    ProgramResult result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int open_outputs = 2;
    bool out_open = true, err_open = true;
    while (open_outputs > 0 || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (::poll(fds, n, -1) < 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                const ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 || written == input.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            } else {
                if (fds[i].fd == out_pipe[0]) out_open = false; else err_open = false;
                --open_outputs;
            }
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Spawns `argv` with the current environment plus `env_overrides` and the given stream set-up.
inline pid_t spawn_with(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides,
                        const posix_spawn_file_actions_t& actions) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (env_overrides.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env_overrides) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    std::vector<char*> args;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Starts a program in the background with standard input from `input_path` and both outputs
// discarded, for tests that signal it while it runs; returns its process id.
inline pid_t start_program(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env_overrides,
                           const std::string& input_path = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    try {
        const pid_t pid = spawn_with(argv, env_overrides, actions);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
}

// A program started in the background with pipes to its three standard streams, for tests
// that talk to it, signal it and watch its streams end.
struct PipedProgram {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};

inline PipedProgram start_piped(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env_overrides) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
    // dup2 clears the flag on the child's 0, 1 and 2; every other end stays with this process.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    PipedProgram program;
    try {
        program.pid = spawn_with(argv, env_overrides, actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    program.in = in_pipe[1];
    program.out = out_pipe[0];
    program.err = err_pipe[0];
    return program;
}

// One line from `fd`, read byte by byte so nothing after it is taken; empty at the end.
inline std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Reads `fd` until its end or until `seconds` have passed; returns whether the end came.
inline bool drain_until_end(int fd, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got == 0) return true;
        if (got < 0 && errno != EINTR) return true;
    }
}

// Waits up to `seconds` for `pid` to end and stores its status; a program still running then
// is killed (and reaped), and the answer is false.
inline bool wait_for_end(pid_t pid, int seconds, int& status) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

inline std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool have(const char* program) {
    return run_program({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

// Packed 8-bit RGB of a picture decoded by ffmpeg, optionally through a filter.
inline std::string ffmpeg_rgb24(const std::string& input, const std::string& filter = "") {
    std::vector<std::string> args{"ffmpeg", "-v", "error", "-i", input};
    if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
    args.insert(args.end(), {"-frames:v", "1", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"});
    const ProgramResult r = run_program(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

}  // namespace lumivane::testing
