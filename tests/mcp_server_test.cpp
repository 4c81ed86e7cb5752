// MCP service: protocol transcripts, the five tools against the fake bridge script
// (tests/fixtures/mcp/Lumivane_DeepSeek.py), and the non-blocking line transport.
#include <Python.h>

#include "lumivane/mcp_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/errors.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using lumivane::Json;
using lumivane::dump_json;
using namespace lumivane::mcp;

namespace {

// Drives the MCP service in process, from raw request lines to tool results read back as JSON.
// Protocol tests push lines through serve() with a MemoryTransport and compare the reply text;
// transport tests run the same loop over pipes with an FdTransport. Tool tests use a temporary
// engine folder with a fake bridge script: a JSON state file there tells the script what to report
// or where to fail, and a log file records the grade calls it receives. Such a test writes the
// state, calls a tool through handle(), then checks the reply, the log or the work folder.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file, so a shorter state leaves no tail of a longer one. The stream is closed
// on return, before a tool call can read the file.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// mkdtemp() writes the chosen name over the six X characters, which is why it gets the string's
// own buffer. It throws because a gtest ASSERT cannot be used in a function that returns a value.
// The caller has to remove the folder.
fs::path make_temp_dir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Collects six bits per character and gives out a byte as soon as eight are there. For "TWFu", T
// is 19 and W is 22: the twelve bits make 1238, and 1238 >> 4 is 77, the letter M, with four bits
// kept for the next byte. The input must be plain base64 without line breaks.
std::string decode_base64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // Padding ends the data; the bits left over at that point are filler and are dropped.
        if (c == '=') break;
        acc = (acc << 6) | static_cast<std::uint32_t>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Width and height straight from the PNG header.
std::pair<int, int> png_size(const std::string& png) {
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Reads four bytes with the highest first. The cast to uint8_t comes before the shift because
    // char may be signed, and a byte from 0x80 up would otherwise spread ones over the higher
    // bits. The bytes 00 00 04 00 give 4 << 8 = 1024.
    auto be32 = [&](std::size_t at) {
        return (int(std::uint8_t(png[at])) << 24) | (int(std::uint8_t(png[at + 1])) << 16) |
               (int(std::uint8_t(png[at + 2])) << 8) | int(std::uint8_t(png[at + 3]));
    };
    // The signature takes 8 bytes, and the length and type of the first chunk, IHDR, another 4
    // each. The width therefore starts at byte 16 and the height at byte 20.
    return {be32(16), be32(20)};
}

// Clips are named by their position in items: current 0 is A001_C003.mov, and track 3 holds just
// the second clip. The first clip has an empty LUT before a filled one, so a node without a LUT is
// covered too. Tests put entries into fail, keyed by the bridge function that is to fail, with the
// message as value.
Json default_state() {
    return Json::parse(R"({
        "reachable": true,
        "project": "Hochzeit Müller",
        "timeline": "Schnitt 1",
        "timecode": "01:00:10:05",
        "items": [
            {"name": "A001_C003.mov", "token": "ctx-a001", "luts": ["", "/LUT/Lumivane/a001.cube"]},
            {"name": "A002_C001.mov", "token": "ctx-a002", "luts": ["/LUT/x.cube"]}
        ],
        "current": 0,
        "tracks": {"1": [0, 1], "3": [1]},
        "still": {"width": 64, "height": 48},
        "fail": {}
    })");
}

// Strength, use_ai and use_vision differ from the values the service falls back to without
// settings (0.65, true, false), so a test can tell which of the two was used. custom_key stands
// for a key the tools have no argument for; the grade test expects it to reach the bridge
// unchanged.
Json default_settings() {
    return {{"style", "konfigurierter Stil"}, {"strength", 0.8},   {"node_index", 2},
            {"mode", "full"},                 {"use_ai", false},   {"use_vision", true},
            {"last_reference", ""},           {"custom_key", "bleibt"}};
}

// Gives a test its own engine folder: resolve/ holds the bridge script, its state file and its
// call log. Since the script is steered through files, a test can change what it reports between
// two calls to the same service.
class McpTools : public ::testing::Test {
protected:
    // The work folder is named here but not created. The frame tests expect the service to make
    // it, and frame_folders_left() has to cope with its absence.
    void SetUp() override {
        root_ = make_temp_dir("lumivane-mcp-test-");
        fs::create_directories(root_ / "resolve");
        fs::copy_file(LUMIVANE_MCP_BRIDGE_FIXTURE, root_ / "resolve" / "Lumivane_DeepSeek.py");
        work_ = root_ / "work";
        set_state(default_state());
    }
    // The error_code form keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Takes effect on the next tool call, also for a service that has already loaded the script.
    void set_state(const Json& state) { write_file(root_ / "resolve" / "fake_resolve_state.json", state.dump()); }
    Json state() { return Json::parse(read_file(root_ / "resolve" / "fake_resolve_state.json")); }

    // One JSON document per line, in the order of the calls. A log that does not exist yet reads
    // as an empty list, and the tests for refused grades rely on that to show that the bridge was
    // not asked to grade.
    std::vector<Json> grade_calls() {
        std::vector<Json> calls;
        std::ifstream in(root_ / "resolve" / "grade_calls.jsonl");
        for (std::string line; std::getline(in, line);) calls.push_back(Json::parse(line));
        return calls;
    }

    // Settings come by value because work_dir is written into them, which keeps frame folders
    // below the test's own root. Settings given this way need no loader, so the third option stays
    // empty; the overlay test does it the other way round.
    std::unique_ptr<LumivaneMCP> service(Json settings = default_settings()) {
        settings["work_dir"] = work_.string();
        return std::make_unique<LumivaneMCP>(ServiceOptions{settings, root_.string(), {}});
    }

    // A tools/call through the protocol layer; returns the result object.
    static Json call_result(LumivaneMCP& s, const std::string& name, const Json& args) {
        const auto reply = s.handle({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                     {"params", {{"name", name}, {"arguments", args}}}});
        EXPECT_TRUE(reply.has_value());
        // EXPECT_TRUE does not end the function, so a missing reply has to be caught here before
        // the optional is read.
        return reply ? (*reply)["result"] : Json();
    }

    // The value inside the first text block of a successful call.
    static Json call_value(LumivaneMCP& s, const std::string& name, const Json& args = Json::object()) {
        const Json result = call_result(s, name, args);
        EXPECT_FALSE(result.contains("isError")) << result.dump();
        // The text of a failed call is a plain message, not JSON, and parsing it would throw.
        // Returning null leaves the failed expectation above as the report.
        if (result.contains("isError")) return Json();
        return Json::parse(result["content"][0]["text"].get<std::string>());
    }

    // The message of a failing call.
    static std::string call_error(LumivaneMCP& s, const std::string& name, const Json& args) {
        const Json result = call_result(s, name, args);
        // A tool failure arrives as a normal result carrying isError, not as a JSON-RPC error. The
        // default of false turns a missing flag into a failed check.
        EXPECT_EQ(result.value("isError", false), true) << result.dump();
        EXPECT_EQ(result["content"].size(), 1u);
        return result["content"][0].value("text", "");
    }

    // Looks for leftovers of resolve_frame by their name prefix. A work folder that was never made
    // counts as no leftovers. rfind() with position 0 tests the start of the name alone.
    bool frame_folders_left() {
        if (!fs::exists(work_)) return false;
        for (const auto& entry : fs::directory_iterator(work_))
            if (entry.path().filename().string().rfind("lumivane-mcp-frame-", 0) == 0) return true;
        return false;
    }

    // Handed to the service as its engine folder; the script is looked up below it in resolve/.
    fs::path root_;
    fs::path work_;
};

// ---------------------------------------------------------------------------------------
// Protocol

struct Exchange {
    const char* name;
    std::string in;
    // No value means that no line at all may be sent, which is the rule for notifications and
    // blank lines.
    std::optional<std::string> out;
};

// The cases run twice, first each on a fresh server and then together in one session. The engine
// folder does not exist, so they have to be answered before a bridge script is needed.
TEST(McpProtocol, TranscriptOfProtocolCases) {
    // Built from tools() itself, so this case checks the envelope and not the table; the table has
    // its own test below.
    const std::string tools_line = dump_json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"tools", tools()}}}});
    // An id of null counts as no id, while 0, an empty text and even an array are echoed back.
    // Text that cannot be parsed gives -32700, JSON that is not an object -32600, an unknown or
    // missing method -32601 and bad params -32602. Errors inside tools/call are results with
    // isError instead. A protocol version the service knows is repeated, and an unknown one is
    // answered with 2025-11-25.
    const Exchange cases[] = {
        {"tools/list before initialize", R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})", tools_line},
        {"initialized notification", R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", std::nullopt},
        {"null id is a notification", R"({"jsonrpc": "2.0", "id": null, "method": "ping"})", std::nullopt},
        {"id 0", R"({"jsonrpc": "2.0", "id": 0, "method": "ping"})", R"({"jsonrpc": "2.0", "id": 0, "result": {}})"},
        {"empty id", R"({"jsonrpc": "2.0", "id": "", "method": "ping"})",
         R"({"jsonrpc": "2.0", "id": "", "result": {}})"},
        {"no jsonrpc member", R"({"id": "x", "method": "ping"})", R"({"jsonrpc": "2.0", "id": "x", "result": {}})"},
        {"array", "[]", R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Ungültige Anfrage."}})"},
        {"batch", R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])",
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Ungültige Anfrage."}})"},
        {"number", "5", R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Ungültige Anfrage."}})"},
        {"broken", "{", R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Ungültiges JSON."}})"},
        {"empty line", "", std::nullopt},
        {"blank line", "  \t \r", std::nullopt},
        {"initialize 2024-11-05",
         R"({"jsonrpc": "2.0", "id": 2, "method": "initialize", "params": {"protocolVersion": "2024-11-05"}})",
         R"({"jsonrpc": "2.0", "id": 2, "result": {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "lumivane", "version": "1.2.0b2"}}})"},
        {"initialize 2026-07-28",
         R"({"jsonrpc": "2.0", "id": 2, "method": "initialize", "params": {"protocolVersion": "2026-07-28"}})",
         R"({"jsonrpc": "2.0", "id": 2, "result": {"protocolVersion": "2026-07-28", "capabilities": {"tools": {}}, "serverInfo": {"name": "lumivane", "version": "1.2.0b2"}}})"},
        {"initialize unknown version",
         R"({"jsonrpc": "2.0", "id": 3, "method": "initialize", "params": {"protocolVersion": "2099-01-01"}})",
         R"({"jsonrpc": "2.0", "id": 3, "result": {"protocolVersion": "2025-11-25", "capabilities": {"tools": {}}, "serverInfo": {"name": "lumivane", "version": "1.2.0b2"}}})"},
        {"initialize without params", R"({"jsonrpc": "2.0", "id": 4, "method": "initialize"})",
         R"({"jsonrpc": "2.0", "id": 4, "result": {"protocolVersion": "2025-11-25", "capabilities": {"tools": {}}, "serverInfo": {"name": "lumivane", "version": "1.2.0b2"}}})"},
        {"initialize with number",
         R"({"jsonrpc": "2.0", "id": 5, "method": "initialize", "params": {"protocolVersion": 5}})",
         R"({"jsonrpc": "2.0", "id": 5, "error": {"code": -32602, "message": "protocolVersion muss Text sein."}})"},
        {"params not an object", R"({"jsonrpc": "2.0", "id": 6, "method": "ping", "params": [1]})",
         R"({"jsonrpc": "2.0", "id": 6, "error": {"code": -32602, "message": "params muss ein Objekt sein."}})"},
        {"unknown method", R"({"jsonrpc": "2.0", "id": 7, "method": "resources/list"})",
         R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32601, "message": "Unbekannte Methode."}})"},
        {"method missing", R"({"jsonrpc": "2.0", "id": 8})",
         R"({"jsonrpc": "2.0", "id": 8, "error": {"code": -32601, "message": "Unbekannte Methode."}})"},
        {"unknown tool", R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "löschen"}})",
         R"({"jsonrpc": "2.0", "id": 9, "result": {"isError": true, "content": [{"type": "text", "text": "Unbekanntes Werkzeug: löschen"}]}})"},
        {"tool name not a text", R"({"jsonrpc": "2.0", "id": 10, "method": "tools/call", "params": {"name": null}})",
         R"({"jsonrpc": "2.0", "id": 10, "result": {"isError": true, "content": [{"type": "text", "text": "Unbekanntes Werkzeug: None"}]}})"},
        {"arguments not an object",
         R"({"jsonrpc": "2.0", "id": 11, "method": "tools/call", "params": {"name": "resolve_status", "arguments": [1]}})",
         R"({"jsonrpc": "2.0", "id": 11, "result": {"isError": true, "content": [{"type": "text", "text": "Werkzeugargumente müssen ein Objekt sein."}]}})"},
        {"unknown argument",
         R"({"jsonrpc": "2.0", "id": 12, "method": "tools/call", "params": {"name": "resolve_status", "arguments": {"x": 1}}})",
         R"({"jsonrpc": "2.0", "id": 12, "result": {"isError": true, "content": [{"type": "text", "text": "Unbekannte Werkzeugargumente."}]}})"},
        {"still answering", R"({"jsonrpc": "2.0", "id": [1, 2], "method": "ping"})",
         R"({"jsonrpc": "2.0", "id": [1, 2], "result": {}})"},
        // What clients write and Python's reader takes, each answered under its own id: a lone
        // surrogate escape (JSON.stringify writes one), NaN, and a number beyond the doubles.
        {"lone surrogate in a tool argument",
         R"({"jsonrpc": "2.0", "id": 13, "method": "tools/call", "params": {"name": "resolve_grade_clip", "arguments": {"context_id": "\ud83d", "mode": "\udc00"}}})",
         R"({"jsonrpc": "2.0", "id": 13, "result": {"isError": true, "content": [{"type": "text", "text": "Ungültiger Modus."}]}})"},
        {"lone surrogate read as U+FFFD",
         R"({"jsonrpc": "2.0", "id": 14, "method": "tools/call", "params": {"name": "farbe\ud83d"}})",
         "{\"jsonrpc\": \"2.0\", \"id\": 14, \"result\": {\"isError\": true, \"content\": [{\"type\": \"text\", "
         "\"text\": \"Unbekanntes Werkzeug: farbe\xEF\xBF\xBD\"}]}}"},
        {"NaN in params",
         R"({"jsonrpc": "2.0", "id": 15, "method": "tools/call", "params": {"name": "resolve_grade_clip", "arguments": {"context_id": "c", "strength": NaN}}})",
         R"({"jsonrpc": "2.0", "id": 15, "result": {"isError": true, "content": [{"type": "text", "text": "Stärke muss zwischen 0 und 1 liegen."}]}})"},
        {"1e400 in params",
         R"({"jsonrpc": "2.0", "id": 16, "method": "tools/call", "params": {"name": "resolve_grade_clip", "arguments": {"context_id": "c", "strength": 1e400}}})",
         R"({"jsonrpc": "2.0", "id": 16, "result": {"isError": true, "content": [{"type": "text", "text": "Stärke muss zwischen 0 und 1 liegen."}]}})"},
        {"not UTF-8", "{\"jsonrpc\": \"2.0\", \"id\": 17, \"method\": \"\xff\"}",
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Ungültiges JSON."}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case, so that no case passes thanks to something an earlier line left
        // behind.
        LumivaneMCP server(ServiceOptions{Json::object(), "/nonexistent", {}});
        MemoryTransport transport({c.in});
        serve(server, transport);
        if (c.out) {
            // An assertion that stops the test, because the next line reads element 0.
            ASSERT_EQ(transport.output.size(), 1u);
            EXPECT_EQ(transport.output[0], *c.out);
        } else {
            EXPECT_TRUE(transport.output.empty());
        }
    }

    // The same lines in one session: one reply per request, in order, nothing stops the loop.
    std::vector<std::string> lines;
    // Holds the replies of those cases that expect one, in the order of the lines, so silent cases
    // leave no gap.
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        lines.push_back(c.in);
        if (c.out) expected.push_back(*c.out);
    }
    LumivaneMCP server(ServiceOptions{Json::object(), "/nonexistent", {}});
    MemoryTransport transport(lines);
    serve(server, transport);
    // Comparing the whole lists catches a missing, an extra and a misplaced reply at once.
    EXPECT_EQ(transport.output, expected);
}

TEST(McpProtocol, ToolTableAsAgentsSeeIt) {
    // The limits named here are the ones the validation tests probe from outside: track 100, a
    // context_id of 257 characters and a strength of 1.1 are refused. resolve_grade_clip is the
    // one tool that is not marked read-only, and the one with a required argument.
    const Json expected = Json::parse(R"([
      {"name": "resolve_status", "description": "Status der direkten Lumivane-Verbindung zu DaVinci Resolve.",
       "inputSchema": {"type": "object", "properties": {}, "additionalProperties": false},
       "annotations": {"readOnlyHint": true, "destructiveHint": false, "openWorldHint": false}},
      {"name": "resolve_current_clip", "description": "Aktueller Clip, Timeline, Node-LUTs und gewählte Referenz.",
       "inputSchema": {"type": "object", "properties": {}, "additionalProperties": false},
       "annotations": {"readOnlyHint": true, "destructiveHint": false, "openWorldHint": false}},
      {"name": "resolve_list_clips", "description": "Clips der aktuellen Videospur.",
       "inputSchema": {"type": "object", "properties": {"track": {"type": "integer", "minimum": 1, "maximum": 99}},
                       "additionalProperties": false},
       "annotations": {"readOnlyHint": true, "destructiveHint": false, "openWorldHint": false}},
      {"name": "resolve_frame", "description": "Aktuellen Resolve-Frame als Bild ansehen; optional gewählte Referenz.",
       "inputSchema": {"type": "object", "properties": {"include_reference": {"type": "boolean"}},
                       "additionalProperties": false},
       "annotations": {"readOnlyHint": true, "destructiveHint": false, "openWorldHint": false}},
      {"name": "resolve_grade_clip",
       "description": "Aktuellen Clip mit Lumivane analysieren und auf einen frischen letzten seriellen Node anwenden. Belegte Ziele und Kontextwechsel werden abgelehnt.",
       "inputSchema": {"type": "object", "properties": {
           "context_id": {"type": "string", "minLength": 1, "maxLength": 256,
                          "description": "context_id aus resolve_current_clip oder resolve_frame; bindet den Schreibvorgang an genau diesen Clip."},
           "reference": {"type": "string"},
           "strength": {"type": "number", "minimum": 0, "maximum": 1},
           "nodeIndex": {"type": "integer", "minimum": 1},
           "useAi": {"type": "boolean"},
           "useVision": {"type": "boolean"},
           "mode": {"type": "string", "enum": ["full", "color", "tone"]},
           "style": {"type": "string"}},
         "additionalProperties": false, "required": ["context_id"]},
       "annotations": {"readOnlyHint": false, "destructiveHint": true, "openWorldHint": false}}
    ])");
    // Compared as text so that key order counts too.
    EXPECT_EQ(dump_json(tools()), dump_json(expected));
}

TEST(McpProtocol, InitializeAndToolListNeverStartPython) {
    // The interpreter belongs to the whole process. If another test has started it, the last check
    // could not tell who did, so the test steps aside.
    if (Py_IsInitialized()) GTEST_SKIP() << "an earlier test in this process started the interpreter";
    LumivaneMCP server(ServiceOptions{Json::object(), "/nonexistent", {}});
    MemoryTransport transport({R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})",
                               R"({"jsonrpc": "2.0", "method": "notifications/initialized"})",
                               R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})",
                               R"({"jsonrpc": "2.0", "id": 3, "method": "ping"})",
                               R"({"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "resolve_status"}})"});
    serve(server, transport);
    // Of the five lines, those with the ids 1, 2 and 3 are answered. The initialized notification
    // and the tools/call without an id get no reply.
    EXPECT_EQ(transport.output.size(), 3u);
    EXPECT_FALSE(Py_IsInitialized());
}

TEST(McpProtocol, TextContentAndHelpers) {
    // The value is written as JSON first and then placed as text inside another JSON object, hence
    // the escaped quotes. 1.0 keeps its decimal place and the umlaut is not turned into an escape.
    EXPECT_EQ(dump_json(text_content({{"a", "ä"}, {"b", 1.0}, {"c", nullptr}})),
              R"({"type": "text", "text": "{\"a\": \"ä\", \"b\": 1.0, \"c\": null}"})");
    // JSON has no NaN. The value sits inside an array here, so a check of the top level alone
    // would not find it.
    EXPECT_THROW_MESSAGE(text_content({{"x", {1.0, std::nan("")}}}), lumivane::ValueError,
                         "Wert mit NaN oder Unendlich ist nicht als JSON darstellbar.");
    // The limit counts characters, not bytes: the three umlauts kept here take six bytes in UTF-8.
    // A text shorter than the limit comes back whole.
    EXPECT_EQ(first_chars("äöü€x", 3), "äöü");
    EXPECT_EQ(first_chars("ab", 5), "ab");
}

// The variable wins over the program's location. It is process-wide, so it has to be unset before
// the second check, which would otherwise see the same folder again.
TEST(McpProtocol, EngineDirFromEnvironmentOrProgramLocation) {
    ::setenv(ENGINE_DIR_ENV, "/opt/lumivane-test", 1);
    EXPECT_EQ(engine_dir(), "/opt/lumivane-test");
    ::unsetenv(ENGINE_DIR_ENV);
    // The test program lies in <build>/; the engine folder is the folder above it.
    EXPECT_EQ(fs::path(engine_dir()), fs::canonical(LUMIVANE_BINARY_DIR).parent_path());
}

// ---------------------------------------------------------------------------------------
// Line transport over pipes

TEST(McpTransport, ManyRequestsBeforeReadingNeverDeadlock) {
    // Index 0 is the reading end and index 1 the writing end of a pipe. The server gets in_pipe[0]
    // and out_pipe[1], and the test keeps the other two.
    int in_pipe[2];
    int out_pipe[2];
    ASSERT_EQ(::pipe(in_pipe), 0);
    ASSERT_EQ(::pipe(out_pipe), 0);
    // Far more replies than a pipe holds, sent before a single reply is read.
    constexpr int COUNT = 1000;
    // The server needs its own thread because the test sends everything before it reads. If the
    // server waited for its replies to be taken before reading on, both sides would end up waiting
    // for each other. Closing the writing end at the end is what lets the test's read loop finish.
    std::thread server_thread([&] {
        LumivaneMCP server(ServiceOptions{Json::object(), "/nonexistent", {}});
        FdTransport transport(in_pipe[0], out_pipe[1]);
        serve(server, transport);
        transport.finish();
        ::close(out_pipe[1]);
    });
    // The ids run from 0 to 999 in sending order, so the replies can be checked against a simple
    // counter.
    std::string requests;
    for (int i = 0; i < COUNT; ++i)
        requests += R"({"jsonrpc": "2.0", "id": )" + std::to_string(i) + R"(, "method": "tools/list"})" "\n";
    // The writer side must never stall for good; poll only guards against a hang.
    std::size_t sent = 0;
    while (sent < requests.size()) {
        pollfd p{in_pipe[1], POLLOUT, 0};
        // A server that has stopped reading shows up here as a timeout after 60 seconds instead of
        // a test that hangs.
        ASSERT_GT(::poll(&p, 1, 60000), 0) << "server stopped reading its input";
        const ssize_t n = ::write(in_pipe[1], requests.data() + sent, std::min<std::size_t>(4096, requests.size() - sent));
        ASSERT_GT(n, 0);
        // write() may take fewer bytes than offered, so the position moves on by what was really
        // taken.
        sent += static_cast<std::size_t>(n);
    }
    ::close(in_pipe[1]);
    std::string replies;
    char buf[65536];
    // Runs until read() returns 0, which happens once the server thread has closed its end.
    for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) replies.append(buf, static_cast<std::size_t>(n));
    // Joined after reading, not before: the thread still has replies to hand over, and with nobody
    // emptying the pipe it could not finish.
    server_thread.join();
    ::close(in_pipe[0]);
    ::close(out_pipe[0]);

    std::istringstream lines(replies);
    int index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        const Json reply = Json::parse(line);
        // Stops at the first wrong id, since after one lost or swapped reply the following lines
        // would mostly report the same thing.
        ASSERT_EQ(reply["id"], index);
        ASSERT_EQ(reply["result"]["tools"].size(), 5u);
    }
    // The loop above is content with too few lines; this count notices replies missing at the end.
    EXPECT_EQ(index, COUNT);
}

TEST(McpTransport, LastLineWithoutBreakAndReaderGone) {
    int in_pipe[2];
    int out_pipe[2];
    ASSERT_EQ(::pipe(in_pipe), 0);
    ASSERT_EQ(::pipe(out_pipe), 0);
    // Starts with an empty line, which gets no reply, and ends without a line break, where the end
    // of the input has to complete the request.
    const std::string input = "\n{\"id\": 1, \"method\": \"ping\"}";
    ASSERT_EQ(::write(in_pipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in_pipe[1]);
    {
        // Server and transport live in their own block, so both are gone before the reply is read.
        // No thread is needed because one short reply fits into the pipe.
        LumivaneMCP server(ServiceOptions{Json::object(), "/nonexistent", {}});
        FdTransport transport(in_pipe[0], out_pipe[1]);
        serve(server, transport);
        transport.finish();
    }
    char buf[256];
    // A single read is enough for the short reply. Reading on to the end would block, because the
    // test still holds the writing end open.
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}\n");

    // Once nobody reads the replies, the service still reads on to the end of its input.
    ::close(out_pipe[0]);
    // The first input pipe has been read to its end, so the second part needs a new one. It reuses
    // the old output pipe, whose reading end is now closed.
    int again[2];
    ASSERT_EQ(::pipe(again), 0);
    const std::string more = "{\"id\": 2, \"method\": \"ping\"}\n{\"id\": 3, \"method\": \"ping\"}\n";
    ASSERT_EQ(::write(again[1], more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(again[1]);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the whole test
    // program. Ignored, it leaves write() failing with EPIPE, and that is the case the transport
    // has to deal with. The old handler is put back afterwards.
    const auto old_handler = ::signal(SIGPIPE, SIG_IGN);
    {
        LumivaneMCP server(ServiceOptions{Json::object(), "/nonexistent", {}});
        FdTransport transport(again[0], out_pipe[1]);
        serve(server, transport);
        // There is no output left to compare; what counts is that serve() and finish() return
        // although neither reply can be delivered.
        transport.finish();
    }
    ::signal(SIGPIPE, old_handler);
    ::close(again[0]);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
}

// ---------------------------------------------------------------------------------------
// Tools against the fake bridge script

TEST_F(McpTools, StatusConnectedAndUnreachable) {
    auto s = service();
    // Compared as text, so the order of the keys counts as well. Nodes are numbered from 1, and an
    // empty LUT is still listed.
    EXPECT_EQ(dump_json(call_value(*s, "resolve_status")),
              R"({"project": "Hochzeit Müller", "timeline": "Schnitt 1", "clip": "A001_C003.mov", "timecode": "01:00:10:05", )"
              R"("nodes": [{"index": 1, "lut": ""}, {"index": 2, "lut": "/LUT/Lumivane/a001.cube"}], "context_id": "ctx-a001", "connected": true})");

    Json st = default_state();
    st["reachable"] = false;
    // Far beyond the 400 characters the status passes on, so the cut becomes visible in the
    // comparison below.
    st["unreachable_message"] = std::string(1000, 'r');
    set_state(st);
    // An unreachable Resolve is a normal answer of this tool, not an error: call_value() would
    // fail on isError.
    const Json status = call_value(*s, "resolve_status");
    EXPECT_EQ(dump_json(status), dump_json({{"connected", false}, {"message", std::string(400, 'r')}}));
}

TEST_F(McpTools, StatusWithoutBridgeScriptIsNotConnected) {
    // Points the service at a folder that does not exist, so the script cannot be found although
    // the fixture has one.
    LumivaneMCP s(ServiceOptions{default_settings(), (root_ / "elsewhere").string(), {}});
    // Status turns the missing script into connected false plus the message, so an agent can ask
    // without having to handle a failure.
    const Json status = call_value(s, "resolve_status");
    EXPECT_EQ(status["connected"], false);
    EXPECT_EQ(status["message"], "Resolve-Skript nicht gefunden: " + (root_ / "elsewhere/resolve/Lumivane_DeepSeek.py").string());
    // Every other reading tool fails with the same message.
    EXPECT_EQ(call_error(s, "resolve_current_clip", Json::object()), status["message"]);
}

TEST_F(McpTools, BridgeScriptIsBoundOnceAndKept) {
    const fs::path script = root_ / "resolve" / "Lumivane_DeepSeek.py";
    // Valid Python that raises while it is being loaded; the text of the exception becomes the
    // message of the tool error.
    write_file(script, "raise RuntimeError('Brücke beim Laden kaputt')\n");
    auto s = service();
    // A script that fails to load is not kept: the next call tries again.
    EXPECT_EQ(call_error(*s, "resolve_current_clip", Json::object()), "Brücke beim Laden kaputt");
    fs::copy_file(LUMIVANE_MCP_BRIDGE_FIXTURE, script, fs::copy_options::overwrite_existing);
    EXPECT_EQ(call_value(*s, "resolve_current_clip")["clip"], "A001_C003.mov");
    EXPECT_NE(PyDict_GetItemString(PyImport_GetModuleDict(), "lumivane_mcp_bridge"), nullptr);  // in sys.modules
    // Once bound, the script is not read again for this service.
    write_file(script, "raise RuntimeError('nicht erneut laden')\n");
    // The file would now raise if it were loaded again, so a good answer shows that the service
    // uses the module it already holds.
    EXPECT_EQ(call_value(*s, "resolve_list_clips")["clips"].size(), 2u);
}

TEST_F(McpTools, CurrentClipWithAndWithoutReference) {
    auto s = service();
    Json clip = call_value(*s, "resolve_current_clip");
    EXPECT_EQ(clip["clip"], "A001_C003.mov");
    // An empty last_reference leaves the key out altogether instead of sending an empty text.
    EXPECT_FALSE(clip.contains("reference"));

    Json settings = default_settings();
    settings["last_reference"] = "/Refs/blau.jpg";
    auto with_reference = service(settings);
    clip = call_value(*with_reference, "resolve_current_clip");
    // The JSON type keeps keys in the order of insertion, so back() is the key added last. This
    // pins reference to the end of the object.
    EXPECT_EQ(clip.back(), "/Refs/blau.jpg");
    EXPECT_EQ(std::prev(clip.end()).key(), "reference");
}

TEST_F(McpTools, ListClipsValidatesTrack) {
    auto s = service();
    // Just whole numbers from 1 to 99 pass. true is refused rather than taken as 1, and an
    // explicit null is an error, unlike a track that is left out.
    const Json bad_tracks[] = {0, 100, 1.5, true, "2", nullptr, -1};
    for (const auto& track : bad_tracks) {
        SCOPED_TRACE(track.dump());
        EXPECT_EQ(call_error(*s, "resolve_list_clips", {{"track", track}}), "Ungültige Videospur.");
    }
    // Without a track the answer has both clips, as track 1 does in the default state.
    EXPECT_EQ(dump_json(call_value(*s, "resolve_list_clips")),
              R"({"clips": [{"name": "A001_C003.mov"}, {"name": "A002_C001.mov"}]})");
    EXPECT_EQ(dump_json(call_value(*s, "resolve_list_clips", {{"track", 3}})), R"({"clips": [{"name": "A002_C001.mov"}]})");
    // 99 is the highest number allowed. A valid track without clips gives an empty list, not an
    // error.
    EXPECT_EQ(dump_json(call_value(*s, "resolve_list_clips", {{"track", 99}})), R"({"clips": []})");
}

TEST_F(McpTools, FrameIsARealPngFittedInto1024) {
    // The other two sizes cover the remaining cases: 800 x 600 already fits and is not enlarged,
    // while 900 x 2400 is bound by its height and becomes 900 * 1024 / 2400 = 384 wide.
    struct Case {
        int width, height, expect_width, expect_height;
    };
    // 3000 x 2000 keeps its aspect ratio: 2000 * 1024 / 3000 = 682.67.
    for (const Case c : {Case{3000, 2000, 1024, 683}, Case{800, 600, 800, 600}, Case{900, 2400, 384, 1024}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Json st = default_state();
        st["still"] = {{"width", c.width}, {"height", c.height}};
        set_state(st);
        auto s = service();
        const Json result = call_result(*s, "resolve_frame", Json::object());
        ASSERT_FALSE(result.contains("isError")) << result.dump();
        // The text block with the clip data comes first and the image second; the lines below
        // index them in that order.
        ASSERT_EQ(result["content"].size(), 2u);
        EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>())["context_id"], "ctx-a001");
        const Json& image = result["content"][1];
        EXPECT_EQ(image["type"], "image");
        EXPECT_EQ(image["mimeType"], "image/png");
        const auto [w, h] = png_size(decode_base64(image["data"]));
        EXPECT_EQ(w, c.expect_width);
        // Leaves one pixel of room for rounding the height, as in the 682.67 of the first case.
        EXPECT_NEAR(h, c.expect_height, 1);
        // The picture travels inside the reply as base64, so its folder must be gone by the time
        // the call returns.
        EXPECT_FALSE(frame_folders_left());
    }
}

TEST_F(McpTools, FrameReferenceBlockOnlyForAnExistingFile) {
    REQUIRE_CORPUS();
    const fs::path reference = lumivane::testing::corpus("photos/orient6_dogs_window_portrait.jpg");
    Json settings = default_settings();
    settings["last_reference"] = reference.string();
    auto s = service(settings);

    const Json with = call_result(*s, "resolve_frame", {{"include_reference", true}});
    // Clip data, frame, a text that announces the reference, then the reference picture.
    ASSERT_EQ(with["content"].size(), 4u) << with.dump();
    // Names the file without its folder, so the local path does not go out in this block.
    EXPECT_EQ(with["content"][2]["text"], R"({"image_role": "reference", "file": "orient6_dogs_window_portrait.jpg"})");
    // Stored 1024 x 682 with orientation 6: it must arrive upright.
    EXPECT_EQ(png_size(decode_base64(with["content"][3]["data"])), std::make_pair(682, 1024));

    // A configured reference is sent on request alone: false and a missing argument both give just
    // the two frame blocks.
    EXPECT_EQ(call_result(*s, "resolve_frame", {{"include_reference", false}})["content"].size(), 2u);
    EXPECT_EQ(call_result(*s, "resolve_frame", Json::object())["content"].size(), 2u);

    // The second path exists but is a folder, so a test for mere existence would not be enough. In
    // both cases the reference is left out and the frame still arrives.
    for (const std::string& missing : {(root_ / "fehlt.jpg").string(), root_.string()}) {
        Json other = default_settings();
        other["last_reference"] = missing;
        auto t = service(other);
        EXPECT_EQ(call_result(*t, "resolve_frame", {{"include_reference", true}})["content"].size(), 2u) << missing;
    }
    EXPECT_EQ(call_error(*s, "resolve_frame", {{"include_reference", "true"}}), "include_reference muss true oder false sein.");
    EXPECT_FALSE(frame_folders_left());
}

TEST_F(McpTools, FrameRefusesAStillTakenWhileTheClipChanged) {
    Json st = default_state();
    // Makes the fake move on to item 1 while it takes the still. The picture could then belong to
    // another clip than the context_id sent with it, so the call has to fail.
    st["switch_on_grab"] = 1;
    set_state(st);
    auto s = service();
    EXPECT_EQ(call_error(*s, "resolve_frame", Json::object()), "Der aktuelle Clip hat sich geändert.");
    EXPECT_FALSE(frame_folders_left());
    // Cleaning up takes the frame's own folder and leaves the work folder in place.
    EXPECT_TRUE(fs::is_directory(work_));

    st = default_state();
    // Now the grab itself fails, which has to clean up just like the refusal above.
    st["fail"] = {{"grab_still_png", "Standbild fehlgeschlagen"}};
    set_state(st);
    EXPECT_EQ(call_error(*s, "resolve_frame", Json::object()), "Standbild fehlgeschlagen");
    EXPECT_FALSE(frame_folders_left());
}

TEST_F(McpTools, LongErrorsAreCutTo600Characters) {
    Json st = default_state();
    std::string message;
    // The letter takes two bytes in UTF-8, so counting bytes and counting characters give
    // different results.
    for (int i = 0; i < 1000; ++i) message += "ä";
    st["fail"] = {{"current_item", message}};
    set_state(st);
    auto s = service();
    EXPECT_EQ(call_error(*s, "resolve_current_clip", Json::object()), first_chars(message, 600));
    // Guards the comparison above: 600 characters of two bytes make 1200 bytes, where a cut by
    // bytes would leave 600.
    EXPECT_EQ(first_chars(message, 600).size(), 1200u);
}

TEST_F(McpTools, GradeArgumentValidation) {
    auto s = service();
    const std::string context_error = "Für ein Grading ist die context_id des zuvor gelesenen Clips erforderlich.";
    const std::string strength_error = "Stärke muss zwischen 0 und 1 liegen.";
    struct Case {
        const char* name;
        Json args;
        std::string message;
    };
    // Blank means more than spaces: a tab and a no-break space alone do not count as a context_id.
    // 257 characters are one above the limit in the tool table. Values of a neighbouring type are
    // refused instead of converted, such as true for a number, 1 for a flag or "0.5" for a
    // strength, and the mode must match in upper and lower case.
    const Case cases[] = {
        {"no context_id", Json::object(), context_error},
        {"blank context_id", {{"context_id", " \t\u00a0"}}, context_error},
        {"257 characters", {{"context_id", std::string(257, 'c')}}, context_error},
        {"context_id number", {{"context_id", 5}}, context_error},
        {"extra argument", {{"context_id", "ctx-a001"}, {"node", 2}}, "Unbekannte Werkzeugargumente."},
        {"strength true", {{"context_id", "ctx-a001"}, {"strength", true}}, strength_error},
        {"strength -0.1", {{"context_id", "ctx-a001"}, {"strength", -0.1}}, strength_error},
        {"strength 1.1", {{"context_id", "ctx-a001"}, {"strength", 1.1}}, strength_error},
        {"strength text", {{"context_id", "ctx-a001"}, {"strength", "0.5"}}, strength_error},
        {"useAi text", {{"context_id", "ctx-a001"}, {"useAi", "ja"}}, "useAi muss true oder false sein."},
        {"useVision 1", {{"context_id", "ctx-a001"}, {"useVision", 1}}, "useVision muss true oder false sein."},
        {"nodeIndex 0", {{"context_id", "ctx-a001"}, {"nodeIndex", 0}}, "Ungültiger Ziel-Node."},
        {"nodeIndex 1.5", {{"context_id", "ctx-a001"}, {"nodeIndex", 1.5}}, "Ungültiger Ziel-Node."},
        {"nodeIndex true", {{"context_id", "ctx-a001"}, {"nodeIndex", true}}, "Ungültiger Ziel-Node."},
        {"mode", {{"context_id", "ctx-a001"}, {"mode", "FULL"}}, "Ungültiger Modus."},
        {"style too long", {{"context_id", "ctx-a001"}, {"style", std::string(4001, 's')}}, "Ungültige Stilvorgabe."},
        {"style number", {{"context_id", "ctx-a001"}, {"style", 3}}, "Ungültige Stilvorgabe."},
        {"reference number", {{"context_id", "ctx-a001"}, {"reference", 3}}, "Referenz muss ein Pfad sein."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call_error(*s, "resolve_grade_clip", c.args), c.message);
    }
    // None of the cases got as far as the bridge, so the arguments are checked before grading
    // starts.
    EXPECT_TRUE(grade_calls().empty());

    // A configured strength outside 0..1 is caught the same way.
    Json settings = default_settings();
    // The check covers the value that would be used, not just the argument: this call passes no
    // strength, so the configured 2 is what fails.
    settings["strength"] = 2;
    auto t = service(settings);
    EXPECT_EQ(call_error(*t, "resolve_grade_clip", {{"context_id", "ctx-a001"}}), strength_error);
    EXPECT_TRUE(grade_calls().empty());
}

TEST_F(McpTools, GradeRefusesAChangedClipWithoutGrading) {
    auto s = service();
    // Follows the order an agent has to keep: read the clip first, then grade with the context_id
    // from that answer.
    const std::string context_id = call_value(*s, "resolve_current_clip")["context_id"];
    Json st = default_state();
    // Item 1 carries the token ctx-a002, so the ctx-a001 read before no longer fits the current
    // clip.
    st["current"] = 1;
    set_state(st);
    EXPECT_EQ(call_error(*s, "resolve_grade_clip", {{"context_id", context_id}}),
              "Clip-Kontext hat sich geändert. Aktuellen Clip erneut lesen und dann graden.");
    EXPECT_TRUE(grade_calls().empty());
}

TEST_F(McpTools, GradeHandsTheBridgeExactlyItsArguments) {
    Json st = default_state();
    // The bridge's result goes back to the agent as it is, in the same key order and with keys the
    // service does not know, such as hinweis.
    st["grade_result"] = {{"lut", "/LUT/Lumivane/a001_lumivane.cube"}, {"node", 3}, {"hinweis", "fertig"}};
    set_state(st);
    auto s = service();
    // The arguments take two ways. nodeIndex, mode and style replace node_index, mode and style in
    // the settings handed over, while reference, strength, useAi and useVision become separate
    // arguments of the bridge call.
    const Json result = call_value(*s, "resolve_grade_clip",
                                   {{"context_id", "ctx-a001"},
                                    {"reference", "/Refs/warm.jpg"},
                                    {"strength", 0.5},
                                    {"nodeIndex", 4},
                                    {"useAi", true},
                                    {"useVision", false},
                                    {"mode", "tone"},
                                    {"style", "kühl"}});
    EXPECT_EQ(dump_json(result), R"({"lut": "/LUT/Lumivane/a001_lumivane.cube", "node": 3, "hinweis": "fertig"})");

    // Second call: defaults from the settings, and none of the first call's overrides.
    call_value(*s, "resolve_grade_clip", {{"context_id", "ctx-a001"}, {"strength", 1}});

    const auto calls = grade_calls();
    ASSERT_EQ(calls.size(), 2u);
    Json expected_settings = default_settings();
    // service() appends work_dir to the settings, so the expectation adds it at the same place;
    // the comparison by text would notice a different order.
    expected_settings["work_dir"] = work_.string();
    Json first_settings = expected_settings;
    first_settings["node_index"] = 4;
    first_settings["mode"] = "tone";
    first_settings["style"] = "kühl";
    // Inside the settings strength stays at the configured 0.8, while the 0.5 of this call is
    // passed beside them.
    EXPECT_EQ(dump_json(calls[0]), dump_json({{"settings", first_settings},
                                               {"reference", "/Refs/warm.jpg"},
                                               {"third", ""},
                                               {"strength", 0.5},
                                               {"strength_type", "float"},
                                               {"use_ai", true},
                                               {"use_vision", false},
                                               {"progress_callable", true},
                                               {"expected_context", "ctx-a001"}}));
    // The settings are the configured ones again, so the first call changed a copy. The flags and
    // the empty reference come from the settings too. The strength was sent as 1 and reaches
    // Python as an int, not as 1.0.
    EXPECT_EQ(dump_json(calls[1]), dump_json({{"settings", expected_settings},
                                               {"reference", ""},
                                               {"third", ""},
                                               {"strength", 1},
                                               {"strength_type", "int"},
                                               {"use_ai", false},
                                               {"use_vision", true},
                                               {"progress_callable", true},
                                               {"expected_context", "ctx-a001"}}));
}

TEST_F(McpTools, GradeFallsBackWithoutSettingsKeys) {
    // The bridge then gets work_dir as the single key, which service() adds, and the values below
    // have to come from the service itself.
    auto s = service(Json::object());
    call_value(*s, "resolve_grade_clip", {{"context_id", "ctx-a001"}});
    const auto calls = grade_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["strength"], 0.65);
    EXPECT_EQ(calls[0]["use_ai"], true);
    EXPECT_EQ(calls[0]["use_vision"], false);
    EXPECT_EQ(calls[0]["reference"], "");
}

TEST_F(McpTools, BridgeFailuresBecomeToolErrors) {
    Json st = default_state();
    st["fail"] = {{"do_grade", "Node 2 ist belegt."}};
    set_state(st);
    auto s = service();
    EXPECT_EQ(call_error(*s, "resolve_grade_clip", {{"context_id", "ctx-a001"}}), "Node 2 ist belegt.");
    // The call is in the log although it failed, so the error came from the bridge's own grading
    // and not from a check before it.
    EXPECT_EQ(grade_calls().size(), 1u);

    // A result that cannot be written as JSON fails the call instead of sending NaN.
    st = default_state();
    // The JSON library would write NaN as null, so the member is added to the text by hand: the
    // closing brace is cut off, then the new member and a new brace are appended. Python's JSON
    // reader accepts NaN.
    write_file(root_ / "resolve" / "fake_resolve_state.json",
               st.dump().substr(0, st.dump().size() - 1) + R"(, "grade_result": {"wert": NaN}})");
    EXPECT_EQ(call_error(*s, "resolve_grade_clip", {{"context_id", "ctx-a001"}}),
              "Wert mit NaN oder Unendlich ist nicht als JSON darstellbar.");

    // The service answers normally afterwards.
    set_state(default_state());
    EXPECT_EQ(call_value(*s, "resolve_current_clip")["clip"], "A001_C003.mov");
}

TEST_F(McpTools, SettingsOverlayFromContextVariable) {
    int loads = 0;
    // Counts its calls, so the test can tell whether a service loads its settings again on later
    // use.
    const auto loader = [&loads] {
        ++loads;
        Json c = default_settings();
        c["last_reference"] = "/konfiguriert.jpg";
        return c;
    };
    struct Case {
        const char* name;
        const char* context;  // nullptr: variable unset
        Json last_reference;
        Json node_index;
    };
    // The variable may replace last_reference and node_index and nothing else: the 0.1 for
    // strength in the second case has no effect. Text that is not JSON is ignored, and the loaded
    // settings stay as they are.
    const Case cases[] = {
        {"unset", nullptr, "/konfiguriert.jpg", 2},
        {"both keys", R"({"last_reference": "/agent.jpg", "node_index": 7, "strength": 0.1})", "/agent.jpg", 7},
        {"one key", R"({"node_index": 5})", "/konfiguriert.jpg", 5},
        {"not JSON", "{kaputt", "/konfiguriert.jpg", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.context)
            ::setenv(CONTEXT_ENV, c.context, 1);
        else
            ::unsetenv(CONTEXT_ENV);
        // Without settings of its own the service turns to the loader. It is made after the
        // variable has been set for this round.
        LumivaneMCP s(ServiceOptions{std::nullopt, root_.string(), loader});
        EXPECT_EQ(s.settings()["last_reference"], c.last_reference);
        EXPECT_EQ(s.settings()["node_index"], c.node_index);
        EXPECT_EQ(s.settings()["strength"], 0.8);
        // The overlaid value has to reach the tool's answer as well, not just settings().
        EXPECT_EQ(call_value(s, "resolve_current_clip")["reference"], c.last_reference);
    }
    EXPECT_EQ(loads, 4);  // once per service, however often it is used

    ::setenv(CONTEXT_ENV, "[1, 2]", 1);
    // Valid JSON that is not an object is an error, unlike broken text. It comes up when a tool
    // first needs the settings, so building the service still works.
    LumivaneMCP s(ServiceOptions{std::nullopt, root_.string(), loader});
    EXPECT_EQ(call_error(s, "resolve_current_clip", Json::object()), "LUMIVANE_MCP_CONTEXT muss ein JSON-Objekt enthalten.");
    EXPECT_EQ(call_value(s, "resolve_list_clips")["clips"].size(), 2u);  // reads no settings
    ::unsetenv(CONTEXT_ENV);
}

// Both requests name a tool that writes and carry a valid context_id, so the missing or null id is
// the one thing that keeps them from running.
TEST_F(McpTools, NotificationsAreNeverExecuted) {
    auto s = service();
    MemoryTransport transport({R"({"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "resolve_grade_clip", "arguments": {"context_id": "ctx-a001"}}})",
                               R"({"jsonrpc": "2.0", "id": null, "method": "tools/call", "params": {"name": "resolve_grade_clip", "arguments": {"context_id": "ctx-a001"}}})"});
    serve(*s, transport);
    EXPECT_TRUE(transport.output.empty());
    // The empty output alone would not prove it, since a call could run and merely not be
    // answered; the log shows that no grading took place.
    EXPECT_TRUE(grade_calls().empty());
}

}  // namespace
