// MCP line handler on arbitrary input: the bytes are split into lines and served as one
// session against the fake bridge script (its state lives in a private temporary folder and
// is reset before every input), so nothing of the machine or of Resolve is touched.
// Every line must be answered by one JSON line or nothing; the service never throws.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lumivane/mcp_server.hpp"
#include "lumivane/mcp_transport.hpp"

namespace fs = std::filesystem;
using lumivane::Json;

namespace {

fs::path root;

const char* const STATE = R"({"reachable": true, "project": "Fuzz", "timeline": "T1", "timecode": "01:00:00:00",
 "items": [{"name": "A.mov", "token": "ctx-a", "luts": ["", "/LUT/a.cube"]}, {"name": "B.mov", "token": "ctx-b", "luts": []}],
 "current": 0, "tracks": {"1": [0, 1]}, "still": {"width": 8, "height": 6}, "fail": {}})";

void reset_state() {
    std::ofstream(root / "resolve" / "fake_resolve_state.json", std::ios::trunc) << STATE;
    std::error_code ec;
    fs::remove(root / "resolve" / "grade_calls.jsonl", ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/lumivane-fuzz-mcp-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    root = pattern;
    fs::create_directories(root / "resolve");
    fs::create_directories(root / "work");
    fs::copy_file(LUMIVANE_MCP_BRIDGE_FIXTURE, root / "resolve" / "Lumivane_DeepSeek.py");
    ::unsetenv("LUMIVANE_MCP_CONTEXT");
    // The bridge script greets on descriptor 1 at every load; keep that out of the fuzzer's log.
    if (const int null_fd = ::open("/dev/null", O_WRONLY); null_fd >= 0) {
        ::dup2(null_fd, 1);
        ::close(null_fd);
    }
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty()) lines.push_back(current);
    if (lines.size() > 16) lines.resize(16);

    reset_state();
    const Json settings = {{"style", "fuzz"}, {"strength", 0.8}, {"node_index", 2}, {"mode", "full"},
                           {"use_ai", false}, {"use_vision", false}, {"last_reference", ""},
                           {"work_dir", (root / "work").string()}};
    lumivane::mcp::LumivaneMCP service(lumivane::mcp::ServiceOptions{settings, root.string(), {}});
    lumivane::mcp::MemoryTransport transport(lines);
    lumivane::mcp::serve(service, transport);
    if (transport.output.size() > lines.size()) std::abort();
    for (const auto& reply : transport.output) {
        const Json parsed = Json::parse(reply, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object() || reply.find('\n') != std::string::npos) std::abort();
    }
    return 0;
}
