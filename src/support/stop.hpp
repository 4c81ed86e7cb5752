// The engine's orderly end on SIGINT, SIGTERM and SIGHUP, at any point of a command: the
// process groups of its child programs are stopped, every temporary folder it made is
// removed, the programs that code inside the engine started on its own (an embedded script's
// subprocesses) are ended as well, and the engine then ends by the same signal.
//
// The signal handler records the signal and writes its number into a pipe. A watcher thread,
// blocked on that pipe, does the work with ordinary code while the thread that was
// interrupted stays where it is: inside an HTTP request, a long computation or the embedded
// Python, none of which could notice a flag in time. What the watcher must clean up is kept in one registry;
// a folder or child group is recorded in the same step that creates it and forgotten in the
// step that removes or collects it, so the watcher never misses one nor acts on one that is
// already gone.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace lumivane::stop {

// The signals that stop the engine in order.
inline constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Starts the watcher and installs the handlers; the engine's entry calls it once, first.
// A signal the engine inherited as ignored (nohup, background jobs) stays ignored.
void install();

// The stop signal that arrived, or 0.
int requested() noexcept;

// Where a thread would go on to report or change something after a stop was asked for, it
// waits here instead until the watcher has ended the process.
void hold_if_requested();

// The stop signals are taken by the thread that ends a command (the entry's thread) and
// by no helper thread: a signal taken by a helper that is not scheduled in time would leave
// its record behind a command that has just returned, and the engine would end with 0.
// While one of these lives, the calling thread holds the stop signals back, so a thread
// started meanwhile never takes one (and a child forked meanwhile cannot take one for the
// engine before it has reset them).
class SignalsHeldBack {
public:
    SignalsHeldBack();
    ~SignalsHeldBack();
    SignalsHeldBack(const SignalsHeldBack&) = delete;
    SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

private:
    sigset_t previous_;
};

// Every helper thread of the engine starts here.
template <class Work>
std::thread start_thread(Work&& work) {
    const SignalsHeldBack held;
    return std::thread(std::forward<Work>(work));
}

// Runs `work` on the calling thread and on helpers, as many threads as there are cores but
// no more than `tasks`, and returns when all have ended. A helper that cannot be started leaves
// its part to the others, so `work` takes its tasks from a shared counter until none is left;
// it must not throw.
template <class Work>
void share_work(std::size_t tasks, const Work& work) {
    const std::size_t threads = std::min<std::size_t>(tasks, std::max(1U, std::thread::hardware_concurrency()));
    std::vector<std::thread> helpers;
    try {
        for (std::size_t t = 1; t < threads; ++t) helpers.push_back(start_thread(work));
    } catch (const std::system_error&) {
        // No more threads to be had: the others do the rest.
    }
    work();
    for (std::thread& helper : helpers) helper.join();
}

// Runs `create`, which makes a temporary folder and returns its path, and records the folder
// for removal on a stop.
std::string create_folder(const std::function<std::string()>& create);
// Removes a recorded folder with all its content (links inside are removed, not followed)
// and forgets it; errors are ignored.
void remove_folder(const std::string& path) noexcept;
// Forgets a recorded folder and leaves it on disk.
void keep_folder(const std::string& path) noexcept;

// Runs `create`, which makes a staging file and returns its path (empty: nothing was made),
// and records the file for removal on a stop. `forget_file` drops the record once the file was
// renamed into place or removed.
std::string create_file(const std::function<std::string()>& create);
void forget_file(const std::string& path) noexcept;

// Runs `start`, which forks a child that leads its own process group and returns its id,
// and records the group: a stop sends it SIGTERM, waits up to `grace` for the leader, then
// sends SIGKILL. `start` returns only in the parent.
pid_t start_group(const std::function<pid_t()>& start, std::chrono::milliseconds grace);
// Runs `collect`, which reaps the group's leader and returns whether it did, with no stop
// signalling the group meanwhile (its id may be reused once reaped); a reaped group is
// forgotten.
void collect_group(pid_t leader, const std::function<bool()>& collect);

}  // namespace lumivane::stop
