// The engine's one way to run an outside program: an argument list (never a shell
// string), its own session and process group, a deadline, bounded output capture,
// and at the end SIGTERM then SIGKILL to the whole group so no grandchild outlives it.
//
// `run` is the whole job for short programs (ffmpeg, ffprobe). Callers that need
// their own readiness loop (chunked reads, periodic wake-ups, own limits) use `Child`
// directly: spawn, `poll_output`, `terminate_group`, `wait`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumivane::process {

struct Command {
    // argv[0] names the program: a path when it contains '/', otherwise it is looked up
    // on PATH (of the current process) and passed on unchanged as the child's argv[0].
    std::vector<std::string> argv;
    // Bytes fed to the child's standard input, which is then closed; absent: /dev/null.
    std::optional<std::string> stdin_data;
    // Standard input stays open once stdin_data is sent, for a child that takes its work in
    // parts (`Child::send`, `Child::close_stdin`); stdin_data may then be empty.
    bool keep_stdin_open = false;
    std::optional<std::string> working_dir;
    // Complete environment as "NAME=value" entries; absent: child_environment().
    std::optional<std::vector<std::string>> environment;
    // Wall-clock limit for the whole run; zero or negative means none.
    std::chrono::milliseconds deadline{0};
    // Capture limits per stream. Reaching one stops the child and sets output_limit_hit.
    std::size_t stdout_limit = 1 << 20;
    std::size_t stderr_limit = 1 << 20;
    // Time between SIGTERM and SIGKILL for the group.
    std::chrono::milliseconds kill_grace{1000};
};

struct Result {
    bool exited = false;     // ended through exit(); exit_code is valid
    int exit_code = -1;
    int signal = 0;          // terminating signal of the direct child, 0 if it exited
    bool timed_out = false;  // the deadline passed and the group was stopped
    bool output_limit_hit = false;
    bool stdout_limit_hit = false;
    bool stderr_limit_hit = false;
    std::string out;  // at most stdout_limit bytes
    std::string err;  // at most stderr_limit bytes

    bool ok() const { return exited && exit_code == 0 && !timed_out && !output_limit_hit; }
};

// Runs the command to its end (or deadline, or output limit) and stops its process
// group before returning. Throws OSError when the program cannot be found or started.
Result run(const Command& command);

// Full path of an executable named `name` on `search_path` (default: $PATH), as
// shutil.which finds it; a name containing '/' is checked as it stands.
std::optional<std::string> which(const std::string& name,
                                 const std::optional<std::string>& search_path = std::nullopt);

// Variables holding the engine's own secrets, never handed to an outside program.
inline const std::vector<std::string> ENGINE_SECRET_VARIABLES{"DEEPSEEK_API_KEY", "OPENAI_API_KEY",
                                                             "LUMIVANE_RUNTIME_CONFIG"};

// The one environment of every outside program ("NAME=value" entries): the engine's own, with
// the variables of `set` added or replaced, and without ENGINE_SECRET_VARIABLES, which not
// even `set` can bring back.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set = {});

// Every living process that descends from `ancestor` (children, their children, ...), parents
// before their children. Empty where the system does not tell.
std::vector<pid_t> descendants(pid_t ancestor);
// Whether `pid` names a process that still runs (not one that has ended and waits to be reaped).
bool is_running(pid_t pid);

// Bounds of `run_stream`.
struct StreamOptions {
    // Largest single write to stdin and largest single read from an output pipe.
    std::size_t chunk = 65536;
    // Longest wait for pipe readiness before the deadline is looked at again.
    std::chrono::duration<double> wake{0.2};
    // Stdout and stderr together may not exceed this many bytes.
    std::size_t combined_limit = 2097152;
    // Time still granted for the exit when the deadline is already close.
    std::chrono::duration<double> least_wait{0.01};
    // Wait for the program after each of SIGTERM and SIGKILL at the end.
    std::chrono::duration<double> stop_wait{1.0};
};

enum class StreamEnd {
    finished,      // the program ended and exit status fields are valid
    timed_out,     // the deadline passed while pipes were open or before the exit
    output_limit,  // stdout + stderr grew past combined_limit
};

struct StreamResult {
    StreamEnd end = StreamEnd::finished;
    bool exited = false;  // ended through exit(); exit_code is valid
    int exit_code = -1;
    int signal = 0;       // terminating signal when it did not exit
    std::string out;
    std::string err;
};

// One readiness loop over all three pipes for programs whose whole output is the answer:
// the command's stdin_data (empty or absent: stdin closed at once) is fed in chunks while
// both output pipes are read in chunks, each wait at most `wake`, until both outputs end,
// the deadline (`timeout` seconds from now) passes or the combined limit is exceeded;
// then up to max(least_wait, remaining) for the exit. Whatever happened, the group then
// gets SIGTERM and SIGKILL (`Child::stop_owned`). Throws OSError when the program cannot
// be started.
StreamResult run_stream(const Command& command, double timeout, const StreamOptions& options = {});

class Child;

// Waits at most `wait` until one of the children has output (or the end of a stream) to be
// read or can take pending input; the children's poll_output then reads without waiting. One
// wait for all, so a child that answers is never kept waiting while another one is watched.
void wait_for_any(const std::vector<Child*>& children, std::chrono::milliseconds wait);

// A started child, leader of its own session and process group, recorded for the engine's
// stop (support/stop.hpp) from its start until it is reaped; after a stop was asked for,
// its readiness loops wait for the end instead of reporting. The destructor stops the group
// and reaps the child if the owner did not.
class Child {
public:
    // Throws OSError when the program cannot be found or started.
    explicit Child(const Command& command);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    int process_group() const { return pid_; }

    // Waits at most `wait` for output or the end of both streams, feeds pending stdin,
    // and appends what is readable to out/err (never more than the given caps; bytes
    // beyond a cap are counted in overflow_*). Returns false once both streams are at
    // end of file.
    bool poll_output(std::chrono::milliseconds wait, std::string& out, std::string& err,
                     std::size_t out_cap, std::size_t err_cap);
    bool stdout_overflow() const { return out_overflow_; }
    bool stderr_overflow() const { return err_overflow_; }

    // With keep_stdin_open: queues more bytes for standard input, fed by the next polls
    // (a child that is gone takes nothing), and ends standard input once all is fed.
    void send(const std::string& bytes);
    void close_stdin();

    // True once the direct child has ended (it is not reaped yet).
    bool has_exited();

    // SIGTERM to the whole group, up to `grace` for it to empty, then SIGKILL.
    // Reaps the direct child; safe to call more than once.
    void terminate_group(std::chrono::milliseconds grace);

    // Reaps the direct child (blocking) and fills the status fields of `result`.
    void wait(Result& result);

    // One step of a chunked readiness loop over stdin, stdout and stderr: waits at most
    // `wait`, writes at most `chunk` pending stdin bytes (a reader that is gone counts as
    // all sent; stdin is closed once everything is sent) and reads at most `chunk` bytes
    // from each ready output pipe, appending everything. Returns false once no pipe is
    // left to watch.
    bool pump(std::chrono::milliseconds wait, std::string& out, std::string& err, std::size_t chunk);

    // Waits at most `wait` for the direct child to end without reaping it (so its id,
    // and thus the group id, stays reserved). On an end, fills exited/exit_code/signal.
    bool wait_exit(std::chrono::milliseconds wait, StreamResult& result);

    // SIGTERM, then SIGKILL, to the whole group, each followed by a wait of up to
    // `per_signal` for the direct child. Both signals are always sent, also after a
    // normal exit, so helpers left behind in the group end as well. Failures to signal
    // or wait are ignored. Reaps the child when it has ended.
    void stop_owned(std::chrono::milliseconds per_signal);

private:
    friend void wait_for_any(const std::vector<Child*>& children, std::chrono::milliseconds wait);

    struct Ready {
        bool in = false, out = false, err = false;
    };
    // Waits at most `wait` for the open pipes; nothing is ready after an interrupted wait.
    Ready wait_ready(std::chrono::milliseconds wait);
    // Writes at most `chunk` pending bytes to stdin; closes it once all is sent.
    void feed_stdin(std::size_t chunk);
    void close_fd(int& fd);
    void reap(bool block);

    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    std::string stdin_data_;
    std::size_t stdin_offset_ = 0;
    bool keep_stdin_open_ = false;
    bool reaped_ = false;
    bool group_stopped_ = false;
    std::chrono::milliseconds default_grace_{1000};
    int status_ = 0;
    bool out_overflow_ = false;
    bool err_overflow_ = false;
};

}  // namespace lumivane::process
