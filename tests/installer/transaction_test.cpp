// Replacing with backups, and rolling every replacement back.
#include "installer_fixtures.hpp"

#include "transaction.hpp"

namespace installer::testing {
namespace {

// Checks a Transaction that swaps files, folders and links into place, keeps the displaced item
// under a backup folder and can undo its work. The tests build a small tree below a scratch area,
// call replace() with a source, a destination, a backup label and sometimes a mode, and look at
// the destination, the backup and changes(). Then rollback() runs; it returns the destinations it
// could not restore, so an empty list means success. Trees are compared by treeDigest() before and
// after, and the beforeStep hook makes a chosen step fail.
struct InstallerTransaction : ::testing::Test {
    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in the order they are declared.
    fs::path area = freshFolder("transaction");
    fs::path backups = area / "Backups" / "run";
    fs::path sources = area / "sources";
};

TEST_F(InstallerTransaction, ReplacingNothingRecordsNoBackupAndRollbackRemovesTheNewItem) {
    writeText(sources / "new.txt", "new");
    Transaction transaction(backups);
    EXPECT_EQ(permissions(backups), 0700u);
    transaction.replace(sources / "new.txt", area / "dest" / "deep" / "file.txt", "file.txt");
    ASSERT_EQ(transaction.changes().size(), 1u);
    // Nothing stood at the destination, so there is no backup to put back and undoing comes down
    // to removing the new file.
    EXPECT_FALSE(transaction.changes()[0].backup.has_value());
    EXPECT_EQ(readText(area / "dest" / "deep" / "file.txt"), "new");
    EXPECT_TRUE(transaction.rollback().empty());
    EXPECT_FALSE(fs::exists(area / "dest" / "deep" / "file.txt"));
    EXPECT_TRUE(fs::is_directory(area / "dest" / "deep"));  // parents made by replace stay
}

TEST_F(InstallerTransaction, AFolderIsReplacedAndBackedUpAsAWhole) {
    writeText(area / "Runtime" / "old-only.txt", "old");
    writeText(area / "Runtime" / "shared.txt", "old shared");
    // The link text is relative, so it fits both in the folder and in its backup, and the checks
    // can compare the text itself.
    fs::create_symlink("shared.txt", area / "Runtime" / "alias");
    writeText(sources / "Runtime" / "shared.txt", "new shared");
    writeText(sources / "Runtime" / "bin" / "tool", "#!/bin/sh\n", 0755);

    Transaction transaction(backups);
    // The label differs from the folder's name, which shows that the backup path is made from the
    // label and not from the destination.
    transaction.replace(sources / "Runtime", area / "Runtime", "Runtime-label");
    // The new folder takes the place of the old one; contents are not merged.
    EXPECT_FALSE(fs::exists(area / "Runtime" / "old-only.txt"));
    EXPECT_EQ(readText(area / "Runtime" / "shared.txt"), "new shared");
    EXPECT_EQ(permissions(area / "Runtime" / "bin" / "tool"), 0755u);
    EXPECT_EQ(readText(backups / "Runtime-label" / "old-only.txt"), "old");
    EXPECT_EQ(fs::read_symlink(backups / "Runtime-label" / "alias"), "shared.txt");
    EXPECT_EQ(transaction.changes()[0].backup, backups / "Runtime-label");

    const std::string replaced = treeDigest(area / "Runtime");
    EXPECT_TRUE(transaction.rollback().empty());
    EXPECT_EQ(readText(area / "Runtime" / "old-only.txt"), "old");
    EXPECT_EQ(fs::read_symlink(area / "Runtime" / "alias"), "shared.txt");
    EXPECT_FALSE(fs::exists(area / "Runtime" / "bin"));
    EXPECT_EQ(treeDigest(backups / "Runtime-label"), treeDigest(area / "Runtime"));  // backups stay
    EXPECT_NE(replaced, treeDigest(area / "Runtime"));
}

// A mode of 0600 also tightens the backup, here of a file that was 0644. A mode of 0644 leaves the
// backup with the old file's own 0640.
TEST_F(InstallerTransaction, ModeAppliesToTheNewItemAndTo0600Backups) {
    writeText(sources / "config", "{}");
    writeText(area / "private.json", "old", 0644);
    writeText(area / "agent.plist", "old", 0640);
    Transaction transaction(backups);
    transaction.replace(sources / "config", area / "private.json", "private.json", 0600);
    transaction.replace(sources / "config", area / "agent.plist", "agent.plist", 0644);
    EXPECT_EQ(permissions(area / "private.json"), 0600u);
    EXPECT_EQ(permissions(backups / "private.json"), 0600u);
    EXPECT_EQ(permissions(area / "agent.plist"), 0644u);
    EXPECT_EQ(permissions(backups / "agent.plist"), 0640u);
    EXPECT_EQ(permissions(sources / "config"), 0644u);  // the source is never touched
}

TEST_F(InstallerTransaction, EachStepFailureLeavesNoStagingItemAndRollsBack) {
    writeText(sources / "new", "new");
    // These names must match what replace() passes to beforeStep. With a name that never comes,
    // nothing throws and EXPECT_THROW fails.
    for (const char* failing : {"parent", "stage", "mode", "backup", "remove", "move"}) {
        SCOPED_TRACE(failing);
        const fs::path folder = area / failing;
        writeText(folder / "dest", "old", 0644);
        const std::string before = treeDigest(folder);
        Transaction transaction(area / "Backups" / failing);
        transaction.beforeStep = [&](std::string_view step) {
            if (step == failing) throw PlatformError(std::string("injected ") + failing);
        };
        EXPECT_THROW(transaction.replace(sources / "new", folder / "dest", "dest", 0600), PlatformError);
        EXPECT_TRUE(itemsNamed(folder, ".halvern-install-").empty());
        EXPECT_TRUE(transaction.rollback().empty());
        // A failure after the backup restores it; 0600 was given, so the restored copy is private.
        const bool recorded = std::string(failing) == "remove" || std::string(failing) == "move";
        // The record outlives rollback(), so it can be counted here. Up to and including "backup"
        // nothing has been recorded and rollback() has nothing to undo.
        EXPECT_EQ(transaction.changes().size(), recorded ? 1u : 0u);
        EXPECT_EQ(readText(folder / "dest"), "old");
        EXPECT_EQ(treeDigest(folder), before);  // the old mode too, though the backup was private
    }
}

TEST_F(InstallerTransaction, ALinkIsBackedUpAndRestoredAsALinkAndNoModeGoesThroughIt) {
    writeText(sources / "new", "new");
    writeText(area / "dotfiles" / "settings.json", "mine", 0644);
    const struct {
        const char* name;
        fs::path text;
    } links[] = {{"relative", "dotfiles/settings.json"}, {"absolute", area / "dotfiles" / "settings.json"}};
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        const fs::path destination = area / (std::string(link.name) + ".json");
        fs::create_symlink(link.text, destination);
        // Backups is left out of the digest because it grows with the replacements and stays after
        // a rollback.
        const std::string before = treeDigest(area, {"Backups"});
        Transaction transaction(area / "Backups" / link.name);
        transaction.replace(sources / "new", destination, "settings.json", 0600);
        EXPECT_EQ(fs::read_symlink(area / "Backups" / link.name / "settings.json"), link.text);
        EXPECT_EQ(readText(destination), "new");
        // The 0600 belongs to the new file at the link's place. Applied through the old link it
        // would have changed this target.
        EXPECT_EQ(permissions(area / "dotfiles" / "settings.json"), 0644u);
        EXPECT_TRUE(transaction.rollback().empty());
        EXPECT_EQ(fs::read_symlink(destination), link.text);
        EXPECT_EQ(treeDigest(area, {"Backups"}), before);
    }
}

// The backups form a chain: "one" holds the original, "two" holds v1 and "three" holds v2. Undoing
// three, two, one therefore ends with the original.
TEST_F(InstallerTransaction, RollbackRunsNewestFirstAndGoesOnAfterAFailure) {
    writeText(area / "dest", "original");
    for (const char* version : {"v1", "v2", "v3"}) writeText(sources / version, version);
    Transaction transaction(backups);
    transaction.replace(sources / "v1", area / "dest", "one");
    transaction.replace(sources / "v2", area / "dest", "two");
    transaction.replace(sources / "v3", area / "dest", "three");
    EXPECT_TRUE(transaction.rollback().empty());
    EXPECT_EQ(readText(area / "dest"), "original");  // oldest-first would leave "v2"

    writeText(area / "a", "a-old");
    writeText(area / "b", "b-old");
    writeText(area / "c", "c-old");
    Transaction second(area / "Backups" / "second");
    second.replace(sources / "v1", area / "a", "a");
    second.replace(sources / "v2", area / "b", "b");
    second.replace(sources / "v3", area / "c", "c");
    fs::remove(area / "Backups" / "second" / "b");  // the second undo cannot restore
    const auto failures = second.rollback();
    // A failed undo is reported by its destination path, not by the path of the backup.
    EXPECT_EQ(failures, std::vector<std::string>{(area / "b").string()});
    EXPECT_EQ(readText(area / "a"), "a-old");
    EXPECT_EQ(readText(area / "c"), "c-old");
    // The new item is taken away even though its backup is gone, so v2 does not stay behind.
    EXPECT_FALSE(fs::exists(area / "b"));
}

// Both files have the same name, so the labels alone keep the second backup from landing on the
// first.
TEST_F(InstallerTransaction, LabelsKeepBackupsApart) {
    writeText(area / "x" / "same-name", "x");
    writeText(area / "y" / "same-name", "y");
    writeText(sources / "n", "n");
    Transaction transaction(backups);
    transaction.replace(sources / "n", area / "x" / "same-name", "x-label");
    transaction.replace(sources / "n", area / "y" / "same-name", "y-label");
    EXPECT_EQ(readText(backups / "x-label"), "x");
    EXPECT_EQ(readText(backups / "y-label"), "y");
    EXPECT_TRUE(itemsNamed(area, ".halvern-install-").empty());
}

}  // namespace
}  // namespace installer::testing
