// The installer's helpers: path checks, digests, folders, child processes, JSON form.
#include "installer_fixtures.hpp"

#include <openssl/sha.h>
#include <unistd.h>

#include "transaction.hpp"

namespace installer::testing {
namespace {

// Refusal goes by whole path components: one that is exactly ".." makes the path unsafe wherever
// it stands, while "..a", "b.." and "..." count as ordinary names. Empty and "." components do no
// harm, so "a//b" and "./a" pass.
TEST(InstallerHelpers, SafeRelativeRejectsEmptyAbsoluteAndParentPaths) {
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"", false},          {"/etc/passwd", false},  {"..", false},         {"a/../b", false},
        {"a/..", false},      {"../a", false},         {"a//b", true},        {"./a", true},
        {"a/./b", true},      {"..a/b..", true},       {"a/.../b", true},     {"Runtime/resolve", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(safeRelative(c.path), c.safe);
    }
}

TEST(InstallerHelpers, Sha256StreamsChunksToTheOneShotDigest) {
    const fs::path folder = freshFolder("sha");
    writeText(folder / "empty", "");
    EXPECT_EQ(sha256(folder / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // The sizes are exactly 1 MiB and two MiB plus 902,848 bytes, so a reader working in 1 MiB
    // blocks meets both an exact fit and a short last block.
    for (const std::size_t size : {std::size_t{1048576}, std::size_t{3000000}}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        // Keeping bits 13 to 20 of the product gives byte value 187 at index 1 and a pattern that
        // repeats only after 2,097,152 bytes. Neighbouring 1 MiB blocks therefore differ, and
        // swapping them changes the digest.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
        writeText(folder / "data", data);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
        char hex[65];
        // Size 3 holds two digits and the terminator. The next byte's digits overwrite that
        // terminator, and the last one lands at index 64, hence the 65 characters.
        for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_EQ(sha256(folder / "data"), std::string(hex));
    }
    EXPECT_THROW(sha256(folder / "missing"), PlatformError);
}

TEST(InstallerHelpers, CanonicalPathResolvesLinksOrStandardises) {
    const fs::path folder = freshFolder("canonical");
    fs::create_directories(folder / "real" / "inner");
    fs::create_directory_symlink(folder / "real", folder / "link");
    EXPECT_EQ(canonicalPath(folder / "link" / "inner"), (folder / "real" / "inner").string());
    // This path does not exist, so it is only tidied as text: "missing/.." and "." fall away, but
    // "link" stays and is not replaced by "real".
    EXPECT_EQ(canonicalPath(folder / "link" / "missing" / ".." / "other" / "."),
              (folder / "link" / "other").string());
    EXPECT_EQ(canonicalPath("/no/such/./place/../file/"), "/no/such/file");
}

// A lone "~" or a leading "~/" stands for the given home, and the rest is appended unchanged,
// trailing slash included. "~other" names somebody else's home and stays as it is.
TEST(InstallerHelpers, ExpandOnlyTouchesTheOwnHome) {
    const fs::path home = "/Users/test";
    EXPECT_EQ(expand("~", home), "/Users/test");
    EXPECT_EQ(expand("~/LUT", home), "/Users/test/LUT");
    EXPECT_EQ(expand("~/", home), "/Users/test/");
    EXPECT_EQ(expand("~other/LUT", home), "~other/LUT");
    EXPECT_EQ(expand("/abs/~/x", home), "/abs/~/x");
    EXPECT_EQ(expand("rel", home), "rel");
}

TEST(InstallerHelpers, ExistsDoesNotFollowTheFinalLink) {
    const fs::path folder = freshFolder("exists");
    fs::create_symlink(folder / "nowhere", folder / "dangling");
    // The qualified name keeps argument-dependent lookup from bringing in the filesystem library's
    // exists, which follows links and would report a dangling one as absent.
    EXPECT_TRUE(installer::exists(folder / "dangling"));
    EXPECT_FALSE(installer::exists(folder / "nowhere"));
}

TEST(InstallerHelpers, WritableAncestorAnswersForTheNearestExistingFolder) {
    const fs::path folder = freshFolder("writable");
    EXPECT_TRUE(writableAncestor(folder / "a" / "b" / "c"));
    // The nearest existing ancestor is "/", so the expected answer depends on who runs the test
    // and is asked from the system.
    EXPECT_EQ(writableAncestor("/no-such-top-folder/a/b"), ::access("/", W_OK) == 0);

    fs::create_directory(folder / "locked");
    fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const bool lockedWritable = ::access((folder / "locked").c_str(), W_OK) == 0;  // true for root
    EXPECT_EQ(writableAncestor(folder / "locked" / "new" / "deeper"), lockedWritable);
    // Root can write to the locked folder, which makes the check above prove little. Under /proc
    // even root cannot create folders, so a refusal is tested there instead.
    if (lockedWritable && fs::is_directory("/proc/self")) {
        EXPECT_FALSE(writableAncestor("/proc/self/new/deeper"));
    }
}

TEST(InstallerHelpers, MakeDirCreatesParentsAndMakesTheFolderPrivate) {
    const fs::path folder = freshFolder("makedir");
    makeDir(folder / "a" / "b", true);
    EXPECT_EQ(permissions(folder / "a" / "b"), 0700u);
    // Loosening the mode first shows that the second call sets it again and does not rely on
    // having created the folder.
    fs::permissions(folder / "a" / "b", static_cast<fs::perms>(0755));
    makeDir(folder / "a" / "b", true);  // an existing folder is no error and becomes private too
    EXPECT_EQ(permissions(folder / "a" / "b"), 0700u);
    writeText(folder / "file", "x");
    EXPECT_THROW(makeDir(folder / "file" / "sub"), PlatformError);
}

TEST(InstallerHelpers, JsonDataIsSortedIndentedAndKeepsSlashes) {
    // The "ä" must come out as plain UTF-8 and not as an escape, and the text ends without a
    // newline.
    const nlohmann::json value = {{"zeta", "a/b"}, {"alpha", 1}, {"mid", {{"y", true}, {"x", "ä"}}}};
    EXPECT_EQ(jsonData(value),
              "{\n  \"alpha\": 1,\n  \"mid\": {\n    \"x\": \"ä\",\n    \"y\": true\n  },\n  \"zeta\": \"a/b\"\n}");
}

TEST(InstallerHelpers, WriteTempSetsTheModeAndReplacesAtomically) {
    const fs::path folder = freshFolder("writetemp");
    writeText(folder / "f", "old", 0644);
    // Without a mode argument the result is 0600, even though the replaced file was 0644: the old
    // mode is not inherited.
    EXPECT_EQ(writeTemp("new", folder / "f"), folder / "f");
    EXPECT_EQ(readText(folder / "f"), "new");
    EXPECT_EQ(permissions(folder / "f"), 0600u);
    writeTemp("agent", folder / "g", 0644);
    EXPECT_EQ(permissions(folder / "g"), 0644u);
    EXPECT_EQ(itemsNamed(folder, ".tmp-").size(), 0u);
}

TEST(InstallerHelpers, TimestampHasTheDocumentedShape) {
    const std::string a = timestamp();
    const std::string b = timestamp();
    ASSERT_EQ(a.size(), 8u + 1 + 6 + 1 + 3 + 1 + 6) << a;
    EXPECT_THAT(a, ::testing::MatchesRegex("[0-9]{8}-[0-9]{6}-[0-9]{3}-[0-9A-F]{6}"));
    EXPECT_NE(a, b);  // the UUID part tells runs of one millisecond apart
}

TEST(InstallerProcess, ReturnsAFailingChildsOutputWithoutRequired) {
    // Standard output and standard error arrive in one string, in the order the child wrote them.
    const auto result = process("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, false);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.output, "out\nerr\n");

    // The doubled backslashes reach the shell's printf as octal escapes for the bytes 0xFF and
    // 0xFE, which never occur in UTF-8.
    const auto binary = process("/bin/sh", {"-c", "printf '\\377\\376'"}, false);
    EXPECT_EQ(binary.output, "");  // not UTF-8
}

TEST(InstallerProcess, RequiredFailureNamesOnlyTheProgramAndStatus) {
    const fs::path folder = freshFolder("process") / "tools.d";
    writeText(folder / "launchctl", "#!/bin/sh\necho noise\nexit 5\n", 0755);
    // Leaving out the third argument makes success required. The message carries the last path
    // component and the code, but neither the folder, the arguments nor the child's "noise".
    EXPECT_THROW_MESSAGE(process((folder / "launchctl").string(), {"bootstrap", "gui/501", "x"}), InstallError,
                         "Ein Systemschritt ist fehlgeschlagen (launchctl, Code 5). Die Installation wird zurückgesetzt.");
    EXPECT_THROW_MESSAGE(process("/bin/sh", {"-c", "exit 1"}, true), InstallError,
                         "Ein Systemschritt ist fehlgeschlagen (sh, Code 1). Die Installation wird zurückgesetzt.");
    EXPECT_EQ(process("/bin/sh", {"-c", "exit 0"}, true).status, 0);
    // A program that cannot be started is an error of its own kind and throws even when success is
    // not required.
    EXPECT_THROW(process((folder / "missing-tool").string(), {}, false), PlatformError);
}

}  // namespace
}  // namespace installer::testing
