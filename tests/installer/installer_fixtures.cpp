// Shared pieces of the installer tests, and the test program's main: every test runs with
// HOME and TMPDIR inside one throw-away folder, so nothing can reach the real home.
#include "installer_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>

// Sets up the throw-away root, builds payload archives with their manifests, and offers a scripted
// platform, tree digests and a program runner. main registers ThrowAwayHome, whose SetUp fills
// rootStorage; the folder functions build on that path, so they are of use only once the
// environment is up. A list of items runs through writeZip and manifestFor, and writeResources
// ties both to a product description that carries the archive's digest. runProgram hands this
// process's environment on, so child programs see the redirected HOME and TMPDIR too.
extern char** environ;

namespace installer::testing {

namespace {

// Returns a reference so that SetUp can assign the path. Until then it is empty, and
// throwAwayHome() would be the relative path "home".
fs::path& rootStorage() {
    static fs::path root;
    return root;
}

class ThrowAwayHome : public ::testing::Environment {
public:
    void SetUp() override {
        // The temp folder is looked up before TMPDIR is redirected below, so the root lands in the
        // caller's temp folder. mkdtemp overwrites the X's in place, which is why it needs this
        // writable string.
        std::string pattern = (fs::temp_directory_path() / "installer-tests-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Links in the path are resolved once here. On macOS the temp folder usually lies behind
        // /var, a link to /private/var, and paths compared as text would differ otherwise.
        rootStorage() = fs::canonical(pattern);
        fs::create_directories(rootStorage() / "home");
        // Must exist before TMPDIR names it, because fs::temp_directory_path reports an error when
        // the path is not a folder.
        fs::create_directories(rootStorage() / "tmp");
        ::setenv("HOME", (rootStorage() / "home").c_str(), 1);
        ::setenv("TMPDIR", (rootStorage() / "tmp").c_str(), 1);
        ::unsetenv("OFX_PLUGIN_PATH");
    }
    // File errors land in `ignored`, so a failed clean-up does not fail the run. A folder gets its
    // permissions back before the iterator steps into it, so even an unreadable one can be walked.
    // The link check matters because is_directory follows links: without it, a link to a folder
    // elsewhere would change that folder's permissions.
    void TearDown() override {
        std::error_code ignored;
        // Read-only folders made by the tests must become removable again.
        for (auto it = fs::recursive_directory_iterator(rootStorage(), ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(rootStorage(), ignored);
    }
};

std::string fixture(const std::string& relative) {
    return readText(lumivane::testing::fixtures_dir() / "installer" / relative);
}

}  // namespace

fs::path testRoot() { return rootStorage(); }
fs::path throwAwayHome() { return rootStorage() / "home"; }
fs::path temporaryFolder() { return rootStorage() / "tmp"; }

// One counter serves all stems: a first call with "run" and a second with "w" give work/run-1 and
// work/w-2. No number comes twice in a run, so the folder starts out empty.
fs::path freshFolder(const std::string& stem) {
    static int counter = 0;
    const fs::path folder = rootStorage() / "work" / (stem + "-" + std::to_string(++counter));
    fs::create_directories(folder);
    return folder;
}

// The marker is an empty file at the top of the folder. HOME still names throwAwayHome(), so a
// test has to hand this folder over itself.
fs::path markedHome(const std::string& stem) {
    const fs::path home = freshFolder(stem);
    writeText(home / ".HALVERN-INSTALLER-TEST-HOME", "");
    return home;
}

void writeText(const fs::path& path, const std::string& text, unsigned mode) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode is set. A mode without write permission, such as 0444, therefore works for a new file,
    // and the umask has no say in the result.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    // For an empty file this sets the fail bit on `text`, which does no harm: str() still returns
    // "".
    text << in.rdbuf();
    return text.str();
}

unsigned permissions(const fs::path& path) {
    struct stat info;
    // lstat describes a link itself, not its target. The failure value 0xFFFF has bits outside
    // 07777, so it cannot equal a real mode, and a comparison with an expected mode fails when the
    // item is missing.
    if (::lstat(path.c_str(), &info) != 0) return 0xFFFF;
    return info.st_mode & 07777;
}

// Passes paths on unchanged and in list order, without merging duplicates. The tests rely on this
// to build archives with "..", absolute paths, or a link followed by a file beneath it.
void writeZip(const std::vector<Item>& items, const fs::path& zip) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (archive_write_open_filename(a, zip.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& item : items) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        // A fixed time keeps the clock out of the archive.
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (item.kind) {
            case Item::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, item.mode);
                // The size belongs to the header, so it has to be set before archive_write_header;
                // the data follows after.
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
                break;
            case Item::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                // 0644 is the default mode of an Item and would make a folder that cannot be
                // entered, so it becomes 0755. Another mode, such as 0700, is kept.
                archive_entry_set_perm(entry, item.mode == 0644 ? 0755 : item.mode);
                break;
            case Item::Link:
                // For a link, `data` is the target text and the item's mode is ignored, hence the
                // 0 in the payload lists.
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_perm(entry, 0755);
                archive_entry_set_symlink(entry, item.data.c_str());
                break;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (item.kind == Item::File && !item.data.empty())
            archive_write_data(a, item.data.data(), item.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the zip's directory at the end of the file. The archive's digest may only be
    // taken after this.
    archive_write_close(a);
    archive_write_free(a);
}

std::string sha256Of(const std::string& data) {
    Sha256 digest;
    digest.update(data.data(), data.size());
    std::string hex;
    char two[3];
    for (const auto b : digest.finish()) {
        // Two digits and the closing null fill the buffer. The zero padding keeps a byte of 10 as
        // "0a" rather than "a", so a digest has 64 characters.
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

json manifestFor(const std::vector<Item>& items, const std::string& payloadRoot) {
    // Both members exist from the start, even when no item fills them, because decodeManifest
    // refuses a manifest that lacks either.
    json manifest = {{"files", json::object()}, {"symlinks", json::object()}};
    // With the slash, root "P" matches "P/only.txt" but not "Px/only.txt". The prefix is then cut
    // off, leaving "only.txt" as the key. Items outside the root and folders get no entry.
    const std::string prefix = payloadRoot + "/";
    for (const auto& item : items) {
        if (item.path.rfind(prefix, 0) != 0) continue;
        const std::string relative = item.path.substr(prefix.size());
        if (item.kind == Item::File)
            manifest["files"][relative] = {{"sha256", sha256Of(item.data)}, {"size", item.data.size()}};
        else if (item.kind == Item::Link)
            manifest["symlinks"][relative] = item.data;
    }
    return manifest;
}

// The engine script comes from the caller, so a test decides what the engine does when run. The
// library and the link beside it give the manifest an entry under "symlinks".
std::vector<Item> lumivanePayload(const std::string& engineScript) {
    return {
        {"Lumivane/Runtime/runtime/lumivane-engine", Item::File, engineScript, 0755},
        {"Lumivane/Runtime/runtime/lib/libstandin.1.dylib", Item::File, "library bytes\n", 0644},
        {"Lumivane/Runtime/runtime/lib/libstandin.dylib", Item::Link, "libstandin.1.dylib", 0},
        {"Lumivane/Runtime/resolve/Lumivane_DeepSeek.py", Item::File, fixture("resolve/Lumivane_DeepSeek.py"), 0644},
        {"Lumivane/Runtime/resolve/lumivane_ui_language.py", Item::File, fixture("resolve/lumivane_ui_language.py"), 0644},
        {"Lumivane/Runtime/resolve/lumivane_ui_catalog.json", Item::File, fixture("resolve/lumivane_ui_catalog.json"),
         0644},
    };
}

std::vector<Item> orvantaPayload() {
    return {
        {"Orvanta/Orvanta.ofx.bundle/Contents/Info.plist", Item::File, fixture("Orvanta.ofx.bundle/Contents/Info.plist"),
         0644},
        {"Orvanta/Orvanta.ofx.bundle/Contents/MacOS/Orvanta.ofx", Item::File,
         fixture("Orvanta.ofx.bundle/Contents/MacOS/Orvanta.ofx"), 0755},
        {"Orvanta/Orvanta.ofx.bundle/Contents/Resources/maps.txt", Item::File,
         fixture("Orvanta.ofx.bundle/Contents/Resources/maps.txt"), 0644},
    };
}

// payloadRoot is the name itself, so the items must lie below a top folder of exactly that name,
// as "Lumivane/..." does for "Lumivane".
json productJson(const std::string& id, const std::string& name, const std::string& payloadSHA256) {
    return {{"id", id},
            {"name", name},
            {"version", "1.2.0b2"},
            {"payloadRoot", name},
            {"payloadSHA256", payloadSHA256},
            {"message", "Testpaket für " + name + "."}};
}

// The archive is written first because its digest goes into the product description. A manifest
// passed in replaces the derived one, which lets a test describe something other than what the
// archive holds.
Product writeResources(const fs::path& resources, const std::string& id, const std::string& name,
                       const std::vector<Item>& items, std::optional<json> manifest) {
    fs::create_directories(resources);
    writeZip(items, resources / "payload.zip");
    writeText(resources / "payload-manifest.json", (manifest ? *manifest : manifestFor(items, name)).dump(2));
    const json product = productJson(id, name, installer::sha256(resources / "payload.zip"));
    writeText(resources / "product.json", product.dump(2));
    return decodeProduct(product.dump(), "product.json");
}

// The qualified name picks the free function. A plain temporaryFolder() would call the member,
// which returns `temp` before it is initialised.
TestPlatform::TestPlatform(fs::path resourcesFolder)
    : resources(std::move(resourcesFolder)), home(throwAwayHome()), temp(testing::temporaryFolder()) {}

// Each alert is recorded, but only those with an install button use up an answer. With no answers
// left the dialog counts as declined: after answers {true}, a second install dialog returns false.
bool TestPlatform::alert(const std::string& title, const std::string& message, bool installButton) {
    alerts.push_back({title, message, installButton});
    if (!installButton) return true;
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
}

void TestPlatform::unpack(const fs::path& archive, const fs::path& folder) {
    // Counted before the real unpacking starts, so an attempt that throws counts as well.
    ++unpacked;
    PosixPlatform real({}, std::cin, std::cout);
    real.unpack(archive, folder);
}

void TestPlatform::faultPoint(std::string_view step) {
    stepNames.emplace_back(step);
    // The step is counted on the throwing path too, so a given failAt strikes once. With failAt 2
    // the third call throws and the fourth passes, which lets steps taken after the failure run
    // on.
    if (failAt && steps == *failAt) {
        ++steps;
        throw PlatformError("injected failure at " + std::string(step));
    }
    ++steps;
}

namespace {

void digestInto(const fs::path& root, const fs::path& folder, const std::vector<std::string>& excluded, bool folders,
                std::vector<std::string>& lines) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    // Directory iteration has no fixed order; sorting makes equal trees give equal digests.
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
        const std::string relative = path.lexically_relative(root).string();
        bool skip = false, leadsToExcluded = false;
        // With "a/b" excluded, "a/b" and "a/b/c" are skipped, while "a" loses its own line but is
        // still walked for its other entries. "a/bc" is not affected, thanks to the slash.
        for (const auto& ex : excluded) {
            if (relative == ex || relative.rfind(ex + "/", 0) == 0) skip = true;
            if (ex.rfind(relative + "/", 0) == 0) leadsToExcluded = true;
        }
        if (skip) continue;
        // Does not follow links, so a link to a folder is recorded by its text and not walked.
        const auto status = fs::symlink_status(path);
        std::ostringstream line;
        line << relative << " " << std::oct << permissions(path) << " ";
        if (fs::is_symlink(status)) {
            lines.push_back(line.str() + "link " + fs::read_symlink(path).string());
        } else if (fs::is_directory(status)) {
            if (folders && !leadsToExcluded) lines.push_back(line.str() + "folder");
            digestInto(root, path, excluded, folders, lines);
        } else {
            lines.push_back(line.str() + "file " + sha256Of(readText(path)));
        }
    }
}

}  // namespace

// The root itself gets no line and paths are relative to it, so copies in different places can be
// compared. An empty root gives "", a missing one throws.
std::string treeDigest(const fs::path& root, const std::vector<std::string>& excluded, bool folders) {
    std::vector<std::string> lines;
    digestInto(root, root, excluded, folders, lines);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The prefix is tested against the last path component, but full paths are returned, in no set
// order. A missing root counts as having no matches.
std::vector<std::string> itemsNamed(const fs::path& root, const std::string& prefix) {
    std::vector<std::string> found;
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path().string());
    return found;
}

// Input and output go through files, so a program with much output cannot stall on a full pipe.
// `program` is used as a path, with no search through PATH.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input) {
    const fs::path folder = freshFolder("run");
    writeText(folder / "in", input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (folder / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (folder / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (folder / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> text{program};
    text.insert(text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once `text` is complete, since a later insertion could move the
    // strings.
    for (auto& t : text) argv.push_back(t.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal reports 128 plus its number, as shells do: signal 9 gives 137.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readText(folder / "out"),
            readText(folder / "err")};
}

fs::path bundledInstaller(const fs::path& folder) {
    const fs::path macos = folder / "Installer.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    fs::copy_file(INSTALLER_PATH, macos / "Installer", fs::copy_options::overwrite_existing);
    return macos / "Installer";
}

// Only builds the path; writeResources creates the folder.
fs::path bundleResources(const fs::path& folder) { return folder / "Installer.app" / "Contents" / "Resources"; }

// Each argument is followed by a bar, so the call "getenv PATH" is logged as "getenv|PATH|" and
// empty arguments stay visible. `log` and `previous` are placed between single quotes in the
// script and must not contain one. Commands other than "bootstrap" exit with 0.
std::string fakeLaunchctl(const fs::path& folder, const fs::path& log, const std::string& previous,
                          int bootstrapStatus) {
    const fs::path program = folder / "launchctl";
    writeText(program,
              "#!/bin/sh\n"
              "line=''\n"
              "for a in \"$@\"; do line=\"$line$a|\"; done\n"
              "printf '%s\\n' \"$line\" >> '" + log.string() + "'\n"
              "case \"$1\" in\n"
              "  getenv) printf '%s\\n' '" + previous + "' ;;\n"
              "  bootstrap) exit " + std::to_string(bootstrapStatus) + " ;;\n"
              "esac\n"
              "exit 0\n",
              0755);
    return program.string();
}

std::vector<std::string> logLines(const fs::path& log) {
    std::vector<std::string> lines;
    // The script creates the log on its first call, so a missing log means there was no call.
    if (!fs::exists(log)) return lines;
    std::istringstream in(readText(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace installer::testing

// The environment must be registered before RUN_ALL_TESTS, and googletest deletes it.
// ThrowAwayHome has internal linkage, so main has to stay in this file.
int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new installer::testing::ThrowAwayHome);
    return RUN_ALL_TESTS();
}
