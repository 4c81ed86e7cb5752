// An engine folder for end-to-end runs that read Resolve: the fake bridge script beside a
// state with one reachable clip, B007_C001.mov.
#pragma once

#include <filesystem>
#include <fstream>

#include "test_support.hpp"

namespace lumivane::testing {

inline std::filesystem::path make_fake_engine_dir(const std::filesystem::path& root) {
    const std::filesystem::path engine = root / "engine";
    std::filesystem::create_directories(engine / "resolve");
    std::filesystem::copy_file(fixtures_dir() / "mcp" / "Lumivane_DeepSeek.py",
                               engine / "resolve" / "Lumivane_DeepSeek.py");
    std::ofstream(engine / "resolve" / "fake_resolve_state.json") << R"({
        "reachable": true, "project": "P", "timeline": "T", "timecode": "01:00:00:00",
        "items": [{"name": "B007_C001.mov", "token": "ctx-b007", "luts": [""]}],
        "current": 0, "tracks": {"1": [0]}, "still": {"width": 16, "height": 8}, "fail": {}})";
    return engine;
}

}  // namespace lumivane::testing
