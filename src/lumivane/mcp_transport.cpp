// Line transports of the MCP service.
#include "lumivane/mcp_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace lumivane::mcp {

std::optional<std::string> MemoryTransport::read_line() {
    if (next_ >= input_.size()) return std::nullopt;
    return input_[next_++];
}

FdTransport::FdTransport(int input_fd, int output_fd) : in_(input_fd), out_(output_fd) {
    // Pipes and sockets become non-blocking so a write never stalls the loop; a terminal
    // or a file keeps its mode (its flags are shared with whoever else has it open), and
    // writes to it are kept to PIPE_BUF after poll reported room.
    struct stat st {};
    if (::fstat(out_, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        const int flags = ::fcntl(out_, F_GETFL);
        // A descriptor that was already non-blocking leaves out_flags_ at -1: the destructor then
        // restores nothing, and write_some sends to it in chunks of at most PIPE_BUF, one per
        // call.
        if (flags >= 0 && !(flags & O_NONBLOCK) && ::fcntl(out_, F_SETFL, flags | O_NONBLOCK) == 0)
            out_flags_ = flags;
    }
}

FdTransport::~FdTransport() {
    if (out_flags_ >= 0) ::fcntl(out_, F_SETFL, out_flags_);
}

void FdTransport::write_some() {
    while (!output_gone_ && out_offset_ < out_buffer_.size()) {
        std::size_t chunk = out_buffer_.size() - out_offset_;
        if (out_flags_ < 0 && chunk > PIPE_BUF) chunk = PIPE_BUF;
        const ssize_t n = ::write(out_, out_buffer_.data() + out_offset_, chunk);
        if (n > 0) {
            out_offset_ += static_cast<std::size_t>(n);
            if (out_flags_ < 0) break;  // blocking descriptor: one chunk per readiness report
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        output_gone_ = true;  // EPIPE and the like: nobody reads the replies any more
    }
    // Sent bytes are only counted in out_offset_, because erasing them after each write would
    // shift the whole queue; the prefix is cut off once it passes 1 MiB. Clearing the queue when
    // the output is gone also ends the waiting in read_line and finish.
    if (output_gone_ || out_offset_ == out_buffer_.size()) {
        out_buffer_.clear();
        out_offset_ = 0;
    } else if (out_offset_ > (1u << 20)) {
        out_buffer_.erase(0, out_offset_);
        out_offset_ = 0;
    }
}

void FdTransport::write_line(const std::string& line) {
    if (output_gone_) return;
    out_buffer_ += line;
    out_buffer_ += '\n';
    // The zero timeout makes this a mere check for room. Without room the line stays queued, and a
    // later write_line, read_line or finish sends it.
    pollfd p{out_, POLLOUT, 0};
    while (::poll(&p, 1, 0) < 0 && errno == EINTR) {
    }
    if (p.revents & (POLLOUT | POLLERR | POLLHUP)) write_some();
}

std::optional<std::string> FdTransport::read_line() {
    for (;;) {
        // One read may bring several lines, so buffered ones are handed out before polling again.
        if (const auto nl = in_buffer_.find('\n'); nl != std::string::npos) {
            std::string line = in_buffer_.substr(0, nl);
            in_buffer_.erase(0, nl + 1);
            return line;
        }
        // A last line without a line break is still returned once; the call after it gets nullopt.
        if (input_ended_) {
            if (in_buffer_.empty()) return std::nullopt;
            std::string line;
            line.swap(in_buffer_);
            return line;
        }
        pollfd fds[2] = {{in_, POLLIN, 0}, {out_, POLLOUT, 0}};
        const bool pending = !output_gone_ && out_offset_ < out_buffer_.size();
        // The output is polled only while replies are queued. An idle output is nearly always
        // writable and would wake the endless wait at once, turning this loop into a busy one.
        const int rc = ::poll(fds, pending ? 2 : 1, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            input_ended_ = true;
            continue;
        }
        if (pending && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) {
            if (fds[1].revents & POLLNVAL) output_gone_ = true;
            write_some();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            char buf[65536];
            const ssize_t n = ::read(in_, buf, sizeof buf);
            if (n > 0) {
                in_buffer_.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                input_ended_ = true;
            }
        }
    }
}

// Call this after the last read_line: the destructor does not flush, so replies still queued by
// then are lost. The wait has no time limit, and a slow reader holds it up.
void FdTransport::finish() {
    while (!output_gone_ && out_offset_ < out_buffer_.size()) {
        pollfd p{out_, POLLOUT, 0};
        const int rc = ::poll(&p, 1, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            output_gone_ = true;
            break;
        }
        if (p.revents & POLLNVAL) output_gone_ = true;
        write_some();
    }
}

}  // namespace lumivane::mcp
