// A scripted HTTP model provider on 127.0.0.1 for tests: starts
// tests/fixtures/ai/fake_provider.py, hands out its address and reads back what it received.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/json_out.hpp"
#include "test_support.hpp"

// The environment of the test process. Both spawns in this header pass it on, so openssl and
// python3 are looked up and run with the test's own settings.
extern char** environ;

namespace lumivane::testing {

namespace fake_provider_detail {

// Runs a program from an argument list with stdout and stderr discarded; returns its status.
inline int run_quietly(const std::vector<std::string>& args) {
    // posix_spawnp wants a null-terminated array of char pointers. These point into `args`, which
    // outlives the call.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno; with a nonzero result there
    // is no child to wait for.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // A signal can interrupt waitpid before the child is reaped, so EINTR means wait again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A child ended by a signal has no exit code and yields -1, like a failed start; 0 remains the
    // one success value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace fake_provider_detail

// Owns the child process, the read end of its stdout pipe and a temporary folder. The constructor
// returns once the child has reported its port, so url() is usable at once.
class FakeProvider {
public:
    // `script` maps request paths (or "*") to lists of responses; see fake_provider.py.
    explicit FakeProvider(const Json& script, bool tls = false) { start(script, tls); }
    explicit FakeProvider(const std::string& script_text, bool tls = false) {
        start(Json::parse(script_text), tls);
    }
    // Exact match for string literals, so they are parsed as script text instead of competing
    // conversions to Json and std::string.
    explicit FakeProvider(const char* script_text, bool tls = false)
        : FakeProvider(std::string(script_text), tls) {}

    // A copy would stop the same process, close the same descriptor and delete the same folder a
    // second time.
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    ~FakeProvider() { stop(); }

    // "http://127.0.0.1:<port>", or https with tls.
    std::string url() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    int port() const { return port_; }
    // The self-signed certificate of the tls case (also its own CA).
    std::string ca_file() const { return (dir_ / "cert.pem").string(); }
    std::filesystem::path record_path() const { return dir_ / "record.jsonl"; }

    // One object per request received so far: method, path, headers (lower-case names), body.
    std::vector<Json> requests() const {
        // The file is read anew on each call. If it does not exist yet, getline fails at once and
        // the result is empty.
        std::vector<Json> out;
        std::ifstream in(record_path());
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }

private:
    void start(const Json& script, bool tls) {
        tls_ = tls;
        // mkdtemp replaces the X's in place, so it needs this writable string, which then holds
        // the real folder name.
        std::string templ = (std::filesystem::temp_directory_path() / "lumivane-fake-provider-XXXXXX").string();
        if (!mkdtemp(templ.data())) throw std::runtime_error("fake provider: no temporary folder");
        dir_ = templ;
        {
            // The inner scope closes the stream, so the script is completely written before the
            // child opens it.
            std::ofstream out(dir_ / "script.json");
            out << script.dump();
        }
        std::vector<std::string> args{"python3",
                                      (fixtures_dir() / "ai" / "fake_provider.py").string(),
                                      "--script", (dir_ / "script.json").string(),
                                      "--record", record_path().string()};
        if (tls) {
            const std::string cert = ca_file(), key = (dir_ / "key.pem").string();
            // -nodes leaves the key without a passphrase, which nobody could type here. The IP
            // entry is needed because url() addresses the host as 127.0.0.1.
            const int rc = fake_provider_detail::run_quietly(
                {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                 "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=DNS:localhost,IP:127.0.0.1"});
            if (rc != 0) throw std::runtime_error("fake provider: openssl could not make a certificate");
            args.insert(args.end(), {"--tls", cert, key});
        }

        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("fake provider: no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in this order in the child: the write end must become stdout before its
        // original descriptor is closed.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // While the parent held a write end, read() could not report end of file for a child that
        // exits without printing.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            throw std::runtime_error("fake provider: python3 could not be started");
        }
        // Stays open until stop(), so that later output of the child does not hit a pipe without a
        // reader.
        out_fd_ = fds[0];

        // First stdout line: "PORT <n>".
        std::string line;
        // One deadline covers the whole line: the remaining time is recomputed each round, so
        // output arriving in pieces does not extend the 20 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            pollfd p{out_fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buf[64];
            const ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        if (line.rfind("PORT ", 0) != 0) {
            stop();
            throw std::runtime_error("fake provider did not start");
        }
        // For "PORT 8123\n" the substring is "8123\n"; stoi stops at the newline and gives 8123.
        port_ = std::stoi(line.substr(5));
    }

    void stop() {
        // The child is ended and reaped before its folder goes, since its record lies there. Each
        // member is reset after release, which makes a second call do nothing.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
            pid_ = -1;
        }
        if (out_fd_ >= 0) {
            close(out_fd_);
            out_fd_ = -1;
        }
        if (!dir_.empty()) {
            // The error_code overload reports failures without throwing, which matters because the
            // destructor comes through here.
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    bool tls_ = false;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int port_ = 0;
    std::filesystem::path dir_;
};

}  // namespace lumivane::testing
