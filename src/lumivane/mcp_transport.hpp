// Line transport of the MCP service: the server logic reads and writes whole lines through
// it, so tests can feed lines without a process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lumivane::mcp {

class LineTransport {
public:
    virtual ~LineTransport() = default;
    // The next line without its line break; nothing once the input has ended.
    virtual std::optional<std::string> read_line() = 0;
    // Sends one line; the transport adds the line break and delivers it at once.
    virtual void write_line(const std::string& line) = 0;
};

// Lines from memory, replies collected in memory.
class MemoryTransport : public LineTransport {
public:
    explicit MemoryTransport(std::vector<std::string> input) : input_(std::move(input)) {}
    std::optional<std::string> read_line() override;
    void write_line(const std::string& line) override { output.push_back(line); }

    std::vector<std::string> output;

private:
    std::vector<std::string> input_;
    std::size_t next_ = 0;
};

// Lines over two file descriptors (normally the protocol's standard input and output).
// Replies that the reader does not take yet are queued and written whenever the output
// can take them, also while waiting for input, so a client that sends many requests
// before reading never deadlocks against a full pipe. The descriptors stay open.
class FdTransport : public LineTransport {
public:
    FdTransport(int input_fd, int output_fd);
    ~FdTransport() override;
    FdTransport(const FdTransport&) = delete;
    FdTransport& operator=(const FdTransport&) = delete;

    std::optional<std::string> read_line() override;
    void write_line(const std::string& line) override;

    // Writes every queued reply, waiting for the reader; gives up when the reader is gone.
    void finish();

private:
    void write_some();

    int in_;
    int out_;
    int out_flags_ = -1;  // restored on destruction when O_NONBLOCK was added
    bool input_ended_ = false;
    bool output_gone_ = false;
    std::string in_buffer_;
    std::string out_buffer_;
    std::size_t out_offset_ = 0;
};

}  // namespace lumivane::mcp
