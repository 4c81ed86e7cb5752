// Shared pieces of the installer tests: a throw-away HOME and TMPDIR for the whole test
// program, payloads built in code, an injectable platform, tree digests and a program runner.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers.hpp"
#include "payload.hpp"
#include "platform.hpp"
#include "test_support.hpp"

namespace installer::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// The throw-away root that holds HOME ("home") and TMPDIR ("tmp") of this test program.
fs::path testRoot();
fs::path throwAwayHome();
fs::path temporaryFolder();

// A fresh empty folder below the test root.
fs::path freshFolder(const std::string& stem);
// A fresh marked test home.
fs::path markedHome(const std::string& stem);

void writeText(const fs::path& path, const std::string& text, unsigned mode = 0644);
std::string readText(const fs::path& path);
unsigned permissions(const fs::path& path);

// One item of a payload tree, relative to the archive's top.
struct Item {
    enum Kind { File, Folder, Link };
    std::string path;
    Kind kind = File;
    std::string data;  // file content or link text
    unsigned mode = 0644;
};

void writeZip(const std::vector<Item>& items, const fs::path& zip);
// The manifest of the items below `payloadRoot`.
json manifestFor(const std::vector<Item>& items, const std::string& payloadRoot);
std::string sha256Of(const std::string& data);

// Stand-in payloads built from tests/fixtures/installer.
std::vector<Item> lumivanePayload(const std::string& engineScript = "#!/bin/sh\necho stand-in engine\n");
std::vector<Item> orvantaPayload();

json productJson(const std::string& id, const std::string& name, const std::string& payloadSHA256);

// Writes "payload.zip", "payload-manifest.json" and "product.json" into `resources`.
Product writeResources(const fs::path& resources, const std::string& id, const std::string& name,
                       const std::vector<Item>& items, std::optional<json> manifest = std::nullopt);

// A platform whose services the tests control; unpacking is the real one.
class TestPlatform : public Platform {
public:
    explicit TestPlatform(fs::path resources);

    std::optional<fs::path> resourceFolder() const override { return resources; }
    fs::path homeFolder() const override { return home; }
    std::uint32_t userId() const override { return 501; }
    fs::path temporaryFolder() const override { return temp; }
    bool alert(const std::string& title, const std::string& message, bool installButton) override;
    std::vector<RunningApplication> runningApplications() const override { return applications; }
    void unpack(const fs::path& archive, const fs::path& folder) override;
    std::string launchctlPath() const override { return launchctl; }
    void faultPoint(std::string_view step) override;

    std::optional<fs::path> resources;
    fs::path home;
    fs::path temp;
    std::string launchctl = "/nonexistent/launchctl";
    std::vector<RunningApplication> applications;
    std::deque<bool> answers;  // answers of install dialogs; "OK" alerts need none
    struct Alert {
        std::string title, message;
        bool installButton;
    };
    std::vector<Alert> alerts;
    int unpacked = 0;
    // Fault injection: throw at the step with this index (counted from 0), if set.
    std::optional<int> failAt;
    int steps = 0;
    std::vector<std::string> stepNames;
};

// Digest of a folder tree: every entry's relative path, type, permissions and content or
// link text. Entries inside `excluded` paths are left out, and so are folders that merely
// lead to one of them. With `folders` false only files and links count.
std::string treeDigest(const fs::path& root, const std::vector<std::string>& excluded = {}, bool folders = true);
// Names anywhere below `root` that begin with `prefix`.
std::vector<std::string> itemsNamed(const fs::path& root, const std::string& prefix);

struct ProgramResult {
    int status;
    std::string out, err;
};
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input = "");

// A copy of the built Installer inside "<folder>/Installer.app/Contents/MacOS"; returns the
// program path. Its resources belong in "<folder>/Installer.app/Contents/Resources".
fs::path bundledInstaller(const fs::path& folder);
fs::path bundleResources(const fs::path& folder);

// A recording stand-in for launchctl: appends each call's arguments, joined by "|", to `log`;
// "getenv" prints `previous`; "bootstrap" exits with `bootstrapStatus`.
std::string fakeLaunchctl(const fs::path& folder, const fs::path& log, const std::string& previous,
                          int bootstrapStatus);
std::vector<std::string> logLines(const fs::path& log);

}  // namespace installer::testing
