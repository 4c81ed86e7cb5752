// Child processes through fork/exec with pipes and a poll() loop (POSIX), and the tree of
// processes below the engine from /proc (Linux) or libproc (macOS).
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/errors.hpp"
#include "support/stop.hpp"

#if defined(__APPLE__)
#include <libproc.h>
#endif

extern char** environ;

namespace lumivane::process {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string errno_text(int err) { return std::strerror(err); }

void set_flag(int fd, int flag) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | flag);
}

void set_cloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Pipe whose ends are not inherited by later children of this process.
void make_pipe(int fds[2]) {
    if (::pipe(fds) != 0) throw OSError("Pipe konnte nicht angelegt werden: " + errno_text(errno));
    set_cloexec(fds[0]);
    set_cloexec(fds[1]);
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, const std::string& name) {
    const std::string prefix = name + "=";
    for (const auto& entry : env)
        if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
    return std::nullopt;
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the engine:
// the signal is blocked for this thread and a pending one is consumed afterwards.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    const ssize_t written = ::write(fd, data, size);
    const int saved = errno;
    if (written < 0 && saved == EPIPE && !was_pending) {
        sigemptyset(&pending);
        ::sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            int sig = 0;
            ::sigwait(&pipe_set, &sig);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = saved;
    return written;
}

}  // namespace

std::optional<std::string> which(const std::string& name, const std::optional<std::string>& search_path) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return name;
        return std::nullopt;
    }
    std::string path_list;
    if (search_path) {
        path_list = *search_path;
    } else if (const char* env = std::getenv("PATH")) {
        path_list = env;
    } else {
        path_list = "/bin:/usr/bin";
    }
    std::size_t start = 0;
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(':', start);
        if (end == std::string::npos) end = path_list.size();
        // An empty entry means the current folder.
        const std::string candidate =
            (end > start ? path_list.substr(start, end - start) : std::string(".")) + "/" + name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set) {
    const auto secret = [](const std::string& name) {
        return std::find(ENGINE_SECRET_VARIABLES.begin(), ENGINE_SECRET_VARIABLES.end(), name) !=
               ENGINE_SECRET_VARIABLES.end();
    };
    const auto replaced = [&set](const std::string& name) {
        return std::any_of(set.begin(), set.end(), [&name](const auto& entry) { return entry.first == name; });
    };
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        if (!secret(name) && !replaced(name)) out.push_back(text);
    }
    for (const auto& [name, value] : set)
        if (!secret(name)) out.push_back(name + "=" + value);
    return out;
}

namespace {

#if defined(__linux__)
// Parent and state of a process from /proc/<pid>/stat: "pid (name) state ppid ...", where the
// name may itself hold blanks and parentheses.
bool proc_stat(pid_t pid, pid_t& parent, char& state) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    return static_cast<bool>(rest >> state >> parent);
}
#endif

}  // namespace

std::vector<pid_t> descendants(pid_t ancestor) {
    std::vector<pid_t> found;
#if defined(__linux__)
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        pid_t parent = 0;
        char state = 0;
        if (proc_stat(pid, parent, state) && state != 'Z' && state != 'X') children.emplace(parent, pid);
    }
    std::vector<pid_t> queue{ancestor};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const auto [first, last] = children.equal_range(queue[i]);
        for (auto it = first; it != last; ++it) {
            queue.push_back(it->second);
            found.push_back(it->second);
        }
    }
#elif defined(__APPLE__)
    std::vector<pid_t> queue{ancestor};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        pid_t buffer[4096];
        // The count of ids, not of bytes, unlike proc_listpids.
        const int count = ::proc_listchildpids(queue[i], buffer, sizeof buffer);
        for (int k = 0; k < count; ++k) {
            queue.push_back(buffer[k]);
            found.push_back(buffer[k]);
        }
    }
#else
    (void)ancestor;
#endif
    return found;
}

bool is_running(pid_t pid) {
#if defined(__linux__)
    pid_t parent = 0;
    char state = 0;
    if (proc_stat(pid, parent, state)) return state != 'Z' && state != 'X';
#endif
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

Child::Child(const Command& command) {
    if (command.argv.empty()) throw ValueError("Leere Befehlszeile.");
    const std::string& program = command.argv[0];
    std::optional<std::string> search_path;
    if (command.environment) search_path = env_value(*command.environment, "PATH");
    const auto resolved = which(program, search_path);
    if (!resolved) throw FileNotFoundError("Programm nicht gefunden: " + program);

    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<char*> argv;
    for (const auto& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> environment = command.environment ? *command.environment : child_environment();
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* const* env = envp.data();
    const char* workdir = command.working_dir ? command.working_dir->c_str() : nullptr;

    int out_pipe[2], err_pipe[2], report_pipe[2];
    int in_pipe[2] = {-1, -1};
    make_pipe(out_pipe);
    make_pipe(err_pipe);
    make_pipe(report_pipe);
    int null_fd = -1;
    if (command.stdin_data || command.keep_stdin_open) {
        make_pipe(in_pipe);
    } else {
        null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    const long open_max = std::min<long>(::sysconf(_SC_OPEN_MAX), 1024);

    // The stop signals wait in this thread while the child is started: until it has reset
    // them, the engine's handler would take a signal meant for the child as its own.
    std::optional<stop::SignalsHeldBack> held(std::in_place);
    // Recorded as it starts, so a stop of the engine always finds the child's group.
    int fork_errno = 0;
    const pid_t pid = stop::start_group(
        [&] {
            const pid_t forked = ::fork();
            if (forked < 0) fork_errno = errno;
            if (forked != 0) return forked;
            ::setsid();
            const int child_in = in_pipe[0] >= 0 ? in_pipe[0] : null_fd;
            if (child_in >= 0) ::dup2(child_in, STDIN_FILENO);
            ::dup2(out_pipe[1], STDOUT_FILENO);
            ::dup2(err_pipe[1], STDERR_FILENO);
            // Descriptors inherited without close-on-exec from elsewhere in the engine.
            for (long fd = 3; fd < open_max; ++fd)
                if (fd != report_pipe[1]) ::close(static_cast<int>(fd));
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(SIGPIPE, &dfl, nullptr);
            for (const int signal : stop::SIGNALS) {
                struct sigaction current {};
                if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
                    ::sigaction(signal, &dfl, nullptr);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            int err = 0;
            if (workdir && ::chdir(workdir) != 0) {
                err = errno;
            } else {
                ::execve(resolved->c_str(), argv.data(), env);
                err = errno;
            }
            [[maybe_unused]] ssize_t ignored = ::write(report_pipe[1], &err, sizeof err);
            ::_exit(127);
        },
        command.kill_grace);
    held.reset();
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(report_pipe[1]);
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    if (null_fd >= 0) ::close(null_fd);
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(report_pipe[0]);
        if (in_pipe[1] >= 0) ::close(in_pipe[1]);
        throw OSError("Programm konnte nicht gestartet werden: " + program + " (" + errno_text(fork_errno) + ")");
    }

    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(report_pipe[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    ::close(report_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        stop::collect_group(pid, [pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return true;
        });
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        if (in_pipe[1] >= 0) ::close(in_pipe[1]);
        std::string message = "Programm konnte nicht gestartet werden: ";
        message.append(program);
        if (command.working_dir && ::access(workdir, F_OK) != 0) message.append(" in ").append(*command.working_dir);
        message.append(" (").append(errno_text(child_errno)).append(")");
        throw OSError(message);
    }

    pid_ = pid;
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    set_flag(out_fd_, O_NONBLOCK);
    set_flag(err_fd_, O_NONBLOCK);
    if (in_pipe[1] >= 0) {
        in_fd_ = in_pipe[1];
        set_flag(in_fd_, O_NONBLOCK);
        stdin_data_ = command.stdin_data.value_or("");
        keep_stdin_open_ = command.keep_stdin_open;
        if (stdin_data_.empty() && !keep_stdin_open_) close_fd(in_fd_);
    }
    default_grace_ = command.kill_grace;
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) terminate_group(default_grace_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(in_fd_);
}

void Child::close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

Child::Ready Child::wait_ready(milliseconds wait) {
    stop::hold_if_requested();
    pollfd fds[3];
    nfds_t n = 0;
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_fd_ >= 0) { out_idx = static_cast<int>(n); fds[n++] = {out_fd_, POLLIN, 0}; }
    if (err_fd_ >= 0) { err_idx = static_cast<int>(n); fds[n++] = {err_fd_, POLLIN, 0}; }
    if (in_fd_ >= 0 && stdin_offset_ < stdin_data_.size()) { in_idx = static_cast<int>(n); fds[n++] = {in_fd_, POLLOUT, 0}; }
    if (::poll(fds, n, static_cast<int>(std::max<long long>(0, wait.count()))) < 0) {
        if (errno != EINTR) throw OSError("Warten auf Programmausgabe fehlgeschlagen: " + errno_text(errno));
        stop::hold_if_requested();
        return {};
    }
    const auto is_ready = [&fds](int idx) { return idx >= 0 && fds[idx].revents != 0; };
    return {is_ready(in_idx), is_ready(out_idx), is_ready(err_idx)};
}

void wait_for_any(const std::vector<Child*>& children, milliseconds wait) {
    stop::hold_if_requested();
    std::vector<pollfd> fds;
    for (const Child* child : children) {
        if (child->out_fd_ >= 0) fds.push_back({child->out_fd_, POLLIN, 0});
        if (child->err_fd_ >= 0) fds.push_back({child->err_fd_, POLLIN, 0});
        if (child->in_fd_ >= 0 && child->stdin_offset_ < child->stdin_data_.size())
            fds.push_back({child->in_fd_, POLLOUT, 0});
    }
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait.count()))) < 0 && errno != EINTR)
        throw OSError("Warten auf Programmausgabe fehlgeschlagen: " + errno_text(errno));
    stop::hold_if_requested();
}

void Child::feed_stdin(std::size_t chunk) {
    const std::size_t size = std::min(chunk, stdin_data_.size() - stdin_offset_);
    const ssize_t w = write_no_sigpipe(in_fd_, stdin_data_.data() + stdin_offset_, size);
    if (w > 0) stdin_offset_ += static_cast<std::size_t>(w);
    // A broken pipe means the program stopped reading: for it, everything is sent.
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
        close_fd(in_fd_);
        stdin_offset_ = stdin_data_.size();
    } else if (stdin_offset_ >= stdin_data_.size() && !keep_stdin_open_) {
        close_fd(in_fd_);
    }
}

void Child::send(const std::string& bytes) {
    if (in_fd_ < 0) return;
    stdin_data_.erase(0, stdin_offset_);
    stdin_offset_ = 0;
    stdin_data_ += bytes;
    feed_stdin(stdin_data_.size());
}

void Child::close_stdin() {
    keep_stdin_open_ = false;
    if (in_fd_ >= 0 && stdin_offset_ >= stdin_data_.size()) close_fd(in_fd_);
}

bool Child::poll_output(milliseconds wait, std::string& out, std::string& err, std::size_t out_cap,
                        std::size_t err_cap) {
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    const Ready ready = wait_ready(wait);
    if (ready.in) feed_stdin(stdin_data_.size());

    const auto drain = [](int& fd, std::string& sink, std::size_t cap, bool& overflow) {
        char buf[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                const std::size_t room = cap > sink.size() ? cap - sink.size() : 0;
                const std::size_t take = std::min(room, static_cast<std::size_t>(got));
                sink.append(buf, take);
                if (take < static_cast<std::size_t>(got)) overflow = true;
                if (static_cast<std::size_t>(got) < sizeof buf) return;
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            ::close(fd);  // end of file, or a read error that ends the stream alike
            fd = -1;
            return;
        }
    };
    if (ready.out) drain(out_fd_, out, out_cap, out_overflow_);
    if (ready.err) drain(err_fd_, err, err_cap, err_overflow_);
    return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Child::has_exited() {
    if (reaped_) return true;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid != 0;
}

void Child::reap(bool block) {
    if (reaped_) return;
    if (block) {
        // The wait for the end happens outside the registry, which a stop of the engine needs.
        siginfo_t info;
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    stop::collect_group(pid_, [this] {
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
            if (r == pid_) { reaped_ = true; return true; }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) { reaped_ = true; status_ = 0; return true; }  // not our child any more
            return false;
        }
    });
}

void Child::terminate_group(milliseconds grace) {
    if (group_stopped_ || pid_ <= 0) {
        reap(true);
        return;
    }
    group_stopped_ = true;
    // While the leader is unreaped its pid cannot be reused, so the group id is safe.
    ::kill(-pid_, SIGTERM);
    const auto until = Clock::now() + grace;
    for (;;) {
        reap(false);
        if (reaped_ && ::kill(-pid_, 0) != 0 && errno == ESRCH) return;
        if (Clock::now() >= until) break;
        std::this_thread::sleep_for(milliseconds(5));
    }
    ::kill(-pid_, SIGKILL);
    reap(true);
}

void Child::wait(Result& result) {
    reap(true);
    if (WIFEXITED(status_)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status_);
        result.signal = 0;
    } else if (WIFSIGNALED(status_)) {
        result.exited = false;
        result.exit_code = -1;
        result.signal = WTERMSIG(status_);
    }
}

bool Child::pump(milliseconds wait, std::string& out, std::string& err, std::size_t chunk) {
    if (out_fd_ < 0 && err_fd_ < 0 && in_fd_ < 0) return false;
    const Ready ready = wait_ready(wait);
    if (ready.in) feed_stdin(chunk);

    const auto read_chunk = [chunk](int& fd, std::string& sink) {
        const std::size_t before = sink.size();
        sink.resize(before + chunk);
        ssize_t got;
        do {
            got = ::read(fd, sink.data() + before, chunk);
        } while (got < 0 && errno == EINTR);
        sink.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(fd);  // end of file, or a read error that ends the stream alike
            fd = -1;
        }
    };
    if (ready.out) read_chunk(out_fd_, out);
    if (ready.err) read_chunk(err_fd_, err);
    return out_fd_ >= 0 || err_fd_ >= 0 || in_fd_ >= 0;
}

bool Child::wait_exit(milliseconds limit, StreamResult& result) {
    const auto until = Clock::now() + limit;
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0 && info.si_pid != 0) {
            if (info.si_code == CLD_EXITED) {
                result.exited = true;
                result.exit_code = info.si_status;
                result.signal = 0;
            } else {
                result.exited = false;
                result.exit_code = -1;
                result.signal = info.si_status;
            }
            return true;
        }
        if (rc != 0 && reaped_) {
            // Reaped earlier through another path; its status is in status_.
            Result r;
            this->wait(r);
            result.exited = r.exited;
            result.exit_code = r.exit_code;
            result.signal = r.signal;
            return true;
        }
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::min(milliseconds(5), std::chrono::duration_cast<milliseconds>(
                                                                  until - Clock::now()) + milliseconds(1)));
    }
}

void Child::stop_owned(milliseconds per_signal) {
    if (pid_ <= 0) return;
    group_stopped_ = true;
    StreamResult ignored;
    for (const int sig : {SIGTERM, SIGKILL}) {
        // The leader is not reaped before both signals are out, so its id cannot have
        // been reused and the group id still names this program's group.
        if (!reaped_) ::kill(-pid_, sig);
        if (!reaped_) wait_exit(per_signal, ignored);
    }
    reap(false);
}

StreamResult run_stream(const Command& command, double timeout, const StreamOptions& options) {
    using Seconds = std::chrono::duration<double>;
    const auto to_ms = [](Seconds s) {
        return std::chrono::ceil<milliseconds>(std::max(Seconds(0), s));
    };
    StreamResult result;
    Command started = command;
    if (!started.stdin_data) started.stdin_data = std::string();
    Child child(started);
    const auto stop_wait = to_ms(options.stop_wait);
    struct StopGuard {
        Child& child;
        milliseconds wait;
        ~StopGuard() { child.stop_owned(wait); }
    } guard{child, stop_wait};

    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(timeout));
    const std::size_t chunk = std::max<std::size_t>(1, options.chunk);
    bool watching = true;
    while (watching) {
        const auto now = Clock::now();
        if (now >= deadline) {
            result.end = StreamEnd::timed_out;
            return result;
        }
        const auto wait = to_ms(std::min<Seconds>(options.wake, deadline - now));
        watching = child.pump(wait, result.out, result.err, chunk);
        if (result.out.size() + result.err.size() > options.combined_limit) {
            result.end = StreamEnd::output_limit;
            return result;
        }
    }
    const Seconds remaining = std::max<Seconds>(options.least_wait, deadline - Clock::now());
    if (!child.wait_exit(to_ms(remaining), result)) {
        result.end = StreamEnd::timed_out;
        return result;
    }
    result.end = StreamEnd::finished;
    return result;
}

Result run(const Command& command) {
    Result result;
    Child child(command);
    const bool has_deadline = command.deadline.count() > 0;
    const auto deadline = Clock::now() + command.deadline;
    // Wake-ups let the loop notice a leader that ended while a grandchild still holds
    // the pipes open.
    constexpr milliseconds tick(100);
    for (;;) {
        milliseconds wait = tick;
        if (has_deadline) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                result.timed_out = true;
                break;
            }
            wait = std::min(wait, left + milliseconds(1));
        }
        const bool open = child.poll_output(wait, result.out, result.err, command.stdout_limit, command.stderr_limit);
        if (child.stdout_overflow() || child.stderr_overflow()) break;
        if (!open) {
            // Both streams closed: the leader may still be on its way out, or still working.
            if (child.has_exited()) break;
            std::this_thread::sleep_for(std::min(wait, milliseconds(5)));
            continue;
        }
        if (child.has_exited()) {
            // What the leader wrote is already in the pipes; take what is ready and stop.
            for (;;) {
                const std::size_t before = result.out.size() + result.err.size();
                const bool still_open = child.poll_output(milliseconds(0), result.out, result.err,
                                                          command.stdout_limit, command.stderr_limit);
                if (!still_open || child.stdout_overflow() || child.stderr_overflow()) break;
                if (result.out.size() + result.err.size() == before) break;
            }
            break;
        }
    }
    child.terminate_group(command.kill_grace);
    child.wait(result);
    result.stdout_limit_hit = child.stdout_overflow();
    result.stderr_limit_hit = child.stderr_overflow();
    result.output_limit_hit = result.stdout_limit_hit || result.stderr_limit_hit;
    return result;
}

}  // namespace lumivane::process
