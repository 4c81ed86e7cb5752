// Stop signals through a self-pipe to a watcher thread; POSIX only.
#include "support/stop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace lumivane::stop {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");
int wake_pipe[2] = {-1, -1};

struct Registry {
    std::mutex mutex;
    std::set<std::string> folders;
    std::set<std::string> files;
    std::map<pid_t, milliseconds> groups;  // leader (= group id) and its grace
};

// Never destroyed: the watcher may still use it while the main thread runs the exit handlers.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

[[noreturn]] void hold() {
    for (;;) ::pause();
}

// The registry's lock for the steps that change what a stop must clean up; once a stop was
// asked for, the thread waits for the end instead (the watcher keeps the lock to the end).
std::unique_lock<std::mutex> lock_unless_stopping() {
    if (stop_signal.load() != 0) hold();
    std::unique_lock<std::mutex> lock(registry().mutex);
    if (stop_signal.load() != 0) {
        lock.unlock();
        hold();
    }
    return lock;
}

// Recorded here, not by the watcher: a thread that finishes its work at this moment (an input
// that ends, a command that returns) must already see the stop and leave the end to it.
extern "C" void on_stop_signal(int signal) {
    const int saved = errno;
    int none = 0;
    stop_signal.compare_exchange_strong(none, signal);
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(wake_pipe[1], &byte, 1);
    errno = saved;
}

bool leader_ended(pid_t leader) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    return ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

bool all_ended(const std::map<pid_t, milliseconds>& groups) {
    return std::all_of(groups.begin(), groups.end(), [](const auto& group) { return leader_ended(group.first); });
}

// SIGTERM to every group, up to the longest grace for the leaders to end, then SIGKILL to
// every group, so helpers a program left behind end as well. No leader is reaped before
// both signals are out (collecting needs the lock the watcher holds), so no group id can
// have been reused; then the leaders are reaped, so none outlives the engine as a zombie.
void stop_groups(const std::map<pid_t, milliseconds>& groups) {
    milliseconds grace{0};
    for (const auto& [leader, wait] : groups) {
        ::kill(-leader, SIGTERM);
        grace = std::max(grace, wait);
    }
    auto until = Clock::now() + grace;
    while (Clock::now() < until && !all_ended(groups)) std::this_thread::sleep_for(milliseconds(5));
    for (const auto& [leader, wait] : groups) ::kill(-leader, SIGKILL);
    until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until && !all_ended(groups)) std::this_thread::sleep_for(milliseconds(5));
    for (const auto& [leader, wait] : groups) {
        int status = 0;
        ::waitpid(leader, &status, WNOHANG);
    }
}

// A thread of the engine (or a script inside it) may still be writing into a folder while it
// is removed. Renamed out of the way first, the folder takes no new file by its name, so the
// removal meets only what is already in it; a few more rounds take what an open handle added.
void remove_folders(const std::set<std::string>& folders) {
    for (const auto& folder : folders) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::path doomed = folder;
        const fs::path aside =
            fs::path(folder).parent_path() / ("." + fs::path(folder).filename().string() + ".stopped");
        if (::rename(folder.c_str(), aside.c_str()) == 0) doomed = aside;
        for (int round = 0; round < 50; ++round) {
            fs::remove_all(doomed, ec);
            if (!fs::exists(fs::symlink_status(doomed, ec))) break;
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
}

void remove_files(const std::set<std::string>& files) {
    for (const auto& file : files) ::unlink(file.c_str());
}

bool running(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // a child of the engine, now reaped
    return process::is_running(pid);
}

// Programs started without the runner (an embedded script's subprocesses, and what they
// started) were never recorded. They share no group of their own that could be signalled
// without reaching the engine's caller too, so each gets SIGTERM, up to `grace` to end, then
// SIGKILL. The recorded groups are gone by now, so what is found here is all that is left.
void stop_descendants(milliseconds grace) {
    const std::vector<pid_t> found = process::descendants(::getpid());
    if (found.empty()) return;
    for (const pid_t pid : found) ::kill(pid, SIGTERM);
    const auto until = Clock::now() + grace;
    const auto any_running = [&found] {
        return std::any_of(found.begin(), found.end(), [](pid_t pid) { return running(pid); });
    };
    while (Clock::now() < until && any_running()) std::this_thread::sleep_for(milliseconds(5));
    for (const pid_t pid : found)
        if (running(pid)) ::kill(pid, SIGKILL);
}

[[noreturn]] void end_by(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::kill(::getpid(), signal);
    std::_Exit(128 + signal);
}

void watch() {
    unsigned char byte = 0;
    for (;;) {
        const ssize_t got = ::read(wake_pipe[0], &byte, 1);
        if (got == 1) break;
        if (got < 0 && errno == EINTR) continue;
        return;
    }
    int signal = 0;
    if (stop_signal.compare_exchange_strong(signal, byte)) signal = byte;
    // Kept to the end: from here on nothing is created, started or collected any more.
    registry().mutex.lock();
    stop_groups(registry().groups);
    stop_descendants(milliseconds(1000));
    remove_files(registry().files);
    remove_folders(registry().folders);
    end_by(signal);
}

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe(wake_pipe) != 0) return;  // without the pipe the signals keep their default action
        for (const int fd : wake_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // The handler never waits: a full pipe already holds a signal for the watcher.
        ::fcntl(wake_pipe[1], F_SETFL, ::fcntl(wake_pipe[1], F_GETFL) | O_NONBLOCK);
        start_thread(watch).detach();

        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        // Interrupted system calls go on, so no thread reports a spurious failure before the end.
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (const int signal : SIGNALS) sigaddset(&action.sa_mask, signal);
        for (const int signal : SIGNALS) {
            struct sigaction inherited {};
            if (::sigaction(signal, nullptr, &inherited) != 0 || inherited.sa_handler == SIG_IGN) continue;
            ::sigaction(signal, &action, nullptr);
        }
    });
}

SignalsHeldBack::SignalsHeldBack() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : SIGNALS) sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalsHeldBack::~SignalsHeldBack() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int requested() noexcept { return stop_signal.load(); }

void hold_if_requested() {
    if (requested() != 0) hold();
}

std::string create_folder(const std::function<std::string()>& create) {
    const auto lock = lock_unless_stopping();
    std::string path = create();
    registry().folders.insert(path);
    return path;
}

void remove_folder(const std::string& path) noexcept {
    try {
        const auto lock = lock_unless_stopping();
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        registry().folders.erase(path);
    } catch (...) {
        // Removal is best effort, as for every temporary folder.
    }
}

void keep_folder(const std::string& path) noexcept {
    try {
        const auto lock = lock_unless_stopping();
        registry().folders.erase(path);
    } catch (...) {
    }
}

std::string create_file(const std::function<std::string()>& create) {
    const auto lock = lock_unless_stopping();
    std::string path = create();
    if (!path.empty()) registry().files.insert(path);
    return path;
}

void forget_file(const std::string& path) noexcept {
    try {
        const auto lock = lock_unless_stopping();
        registry().files.erase(path);
    } catch (...) {
    }
}

pid_t start_group(const std::function<pid_t()>& start, milliseconds grace) {
    const auto lock = lock_unless_stopping();
    const pid_t leader = start();
    if (leader > 0) registry().groups[leader] = grace;
    return leader;
}

void collect_group(pid_t leader, const std::function<bool()>& collect) {
    const auto lock = lock_unless_stopping();
    if (collect()) registry().groups.erase(leader);
}

}  // namespace lumivane::stop
