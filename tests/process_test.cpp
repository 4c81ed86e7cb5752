/*
 * Starts small shell commands through three entry points and checks what comes back: run for a
 * complete run, Child for callers with their own read loop, and run_stream for feeding and reading
 * with one combined output limit. Much of it is about endings, by exit, signal, deadline or output
 * limit. For these the commands write process ids into a temporary folder, and the test reads them
 * afterwards to see that neither the group leader nor its background children are left.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "media_test_support.hpp"
#include "support/errors.hpp"
#include "support/tempdir.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using lumivane::testing::group_alive;
using lumivane::testing::process_alive;
using lumivane::testing::read_pid;

namespace {

Command cmd(std::vector<std::string> argv) {
    Command c;
    c.argv = std::move(argv);
    c.deadline = 30s;  // a safety net only; no test relies on timing
    return c;
}

}  // namespace

TEST(Process, CapturesBothStreamsAndExitStatus) {
    // A program that ends by itself with a non-zero status counts as exited but not as ok, so
    // callers have to look at both.
    const auto r = run(cmd({"sh", "-c", "printf 'to out'; printf 'to err' >&2; exit 3"}));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "to out");
    EXPECT_EQ(r.err, "to err");
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.output_limit_hit);
    EXPECT_FALSE(r.ok());
}

TEST(Process, ArgumentsReachTheProgramUnchanged) {
    // No shell sits in between, so nothing is expanded or split. printf repeats its format for
    // each argument, which turns the six arguments into six bars; the last, empty one explains the
    // double bar at the end.
    const auto r = run(cmd({"printf", "%s|", "a b", "$HOME", "*", "'q'", "; rm -rf x", ""}));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "a b|$HOME|*|'q'|; rm -rf x||");
}

TEST(Process, FeedsLargeStdinWhileReadingLargeOutput) {
    // More than any pipe buffer in both directions at once: a runner that writes all
    // input before reading would deadlock here.
    std::string data;
    // Numbered lines make each part of the data different, so a lost, repeated or swapped block
    // shows up in the comparison.
    for (int i = 0; data.size() < 3'000'000; ++i) data += std::to_string(i) + "\n";
    auto c = cmd({"cat"});
    c.stdin_data = data;
    // The limit equals the expected size exactly: output that just reaches it must not count as
    // too much.
    c.stdout_limit = data.size();
    const auto r = run(c);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), data.size());
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing three megabytes of text.
    EXPECT_TRUE(r.out == data);
}

TEST(Process, ChildThatIgnoresStdinDoesNotBreakTheRunner) {
    auto c = cmd({"true"});
    // The program exits without reading, so the rest of the input meets a closed pipe. The runner
    // must take that as normal, neither dying from SIGPIPE nor reporting an error.
    c.stdin_data = std::string(2'000'000, 'x');
    const auto r = run(c);
    EXPECT_TRUE(r.ok());
}

TEST(Process, NoStdinGivenMeansEmptyInput) {
    // cat ends when its input ends. If it inherited an open input, it could wait until the
    // deadline.
    const auto r = run(cmd({"cat"}));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "");
}

TEST(Process, WorkingFolderAndEnvironment) {
    TempDir dir("lumivane-test-");
    auto c = cmd({"sh", "-c", "pwd; echo \"[$LV_ONE][$LV_TWO]\""});
    c.working_dir = dir.path();
    // LV_TWO is not in the list and so expands to nothing. PATH is given because the list states
    // the child's environment itself.
    c.environment = std::vector<std::string>{"LV_ONE=1", "PATH=/usr/bin:/bin"};
    const auto r = run(c);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\n[1][]\n");
}

// The environment of every child: the engine's own, with what the caller sets, never a secret,
// also when no environment is given and when the caller sets one of them itself.
TEST(Process, ChildEnvironmentNeverCarriesASecret) {
    ::setenv("DEEPSEEK_API_KEY", "sk-secret", 1);
    ::setenv("LV_KEEP_ME", "yes", 1);
    ::setenv("LV_REPLACE_ME", "old", 1);
    // The caller's value must win over the inherited LV_REPLACE_ME, while the key it sets here
    // must be dropped like the inherited one.
    const auto env = child_environment({{"LV_REPLACE_ME", "new"}, {"OPENAI_API_KEY", "sk-set"}});
    auto given = cmd({"env"});
    given.environment = env;
    const auto r = run(given);
    // Run while the variables are still set. The checks come after they are removed, so a failing
    // ASSERT cannot leave them behind for other tests.
    const auto plain = run(cmd({"env"}));
    ::unsetenv("DEEPSEEK_API_KEY");
    ::unsetenv("LV_KEEP_ME");
    ::unsetenv("LV_REPLACE_ME");
    ASSERT_TRUE(r.ok());
    // The shared start "sk-" covers both the inherited value and the one passed to
    // child_environment.
    EXPECT_EQ(r.out.find("sk-"), std::string::npos);
    EXPECT_NE(r.out.find("LV_KEEP_ME=yes\n"), std::string::npos);
    EXPECT_NE(r.out.find("LV_REPLACE_ME=new\n"), std::string::npos);
    EXPECT_EQ(r.out.find("LV_REPLACE_ME=old"), std::string::npos);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.out.find("sk-secret"), std::string::npos);
    EXPECT_NE(plain.out.find("LV_KEEP_ME=yes\n"), std::string::npos);
}

TEST(Process, ChildLeadsItsOwnSessionAndGroup) {
    // Field 5 and 6 of /proc/self/stat are pgrp and session; portable fallback via ps.
    TempDir dir("lumivane-test-");
    // The closing "|| true" keeps the status at 0 when ps is missing. Then just the first number
    // can be read, the stream fails and the test is skipped.
    const auto r = run(cmd({"sh", "-c", "echo $$; ps -o pgid= -o sid= -p $$ 2>/dev/null || true"}));
    ASSERT_TRUE(r.ok());
    std::istringstream in(r.out);
    int pid = 0, pgid = 0, sid = 0;
    in >> pid >> pgid >> sid;
    if (!in) GTEST_SKIP() << "ps not available: " << r.out;
    EXPECT_EQ(pgid, pid);
    EXPECT_EQ(sid, pid);
    // The group must differ from the test's own, or a signal to the child's group would also hit
    // the test program.
    EXPECT_NE(pgid, ::getpgrp());
}

TEST(Process, DeadlineStopsTheWholeGroup) {
    TempDir dir("lumivane-test-");
    const std::string leader = dir.path() + "/leader", grandchild = dir.path() + "/grandchild";
    // A non-interactive shell keeps background jobs in its own process group, so the sleep belongs
    // to the group that the deadline must stop. The 300 ms also have to suffice for writing both
    // ids.
    auto c = cmd({"sh", "-c", "echo $$ > " + leader + "; sleep 300 & echo $! > " + grandchild + "; wait"});
    c.deadline = 300ms;
    const auto r = run(c);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
    // SIGTERM is enough here, since neither process catches or ignores it; the harder case is the
    // next test.
    EXPECT_EQ(r.signal, SIGTERM);
    const int pgid = read_pid(leader);
    const int gpid = read_pid(grandchild);
    ASSERT_GT(pgid, 0);
    ASSERT_GT(gpid, 0);
    EXPECT_FALSE(group_alive(pgid));
    EXPECT_FALSE(process_alive(gpid));
}

TEST(Process, GroupThatIgnoresSigtermIsKilled) {
    TempDir dir("lumivane-test-");
    const std::string leader = dir.path() + "/leader", grandchild = dir.path() + "/grandchild";
    // An ignored signal stays ignored in the children the shell starts.
    auto c = cmd({"sh", "-c",
                  "trap '' TERM; echo $$ > " + leader + "; sleep 300 & echo $! > " + grandchild + "; wait; sleep 300"});
    c.deadline = 300ms;
    // SIGTERM goes out at 300 ms and has no effect, so after another 200 ms SIGKILL must follow,
    // which cannot be ignored.
    c.kill_grace = 200ms;
    const auto r = run(c);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_FALSE(group_alive(read_pid(leader)));
    EXPECT_FALSE(process_alive(read_pid(grandchild)));
}

TEST(Process, OutputFloodIsCutAndReported) {
    struct Case { const char* name; std::vector<std::string> argv; bool on_stdout; };
    const Case cases[] = {
        {"stdout", {"yes", "flood"}, true},
        {"stderr", {"sh", "-c", "yes flood >&2"}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = cmd(k.argv);
        c.stdout_limit = 1000;
        c.stderr_limit = 1000;
        // A deadline of zero means none, not an immediate end.
        c.deadline = 0ms;  // only the limit can end this run
        const auto r = run(c);
        EXPECT_TRUE(r.output_limit_hit);
        EXPECT_EQ(r.stdout_limit_hit, k.on_stdout);
        EXPECT_EQ(r.stderr_limit_hit, !k.on_stdout);
        EXPECT_FALSE(r.timed_out);
        EXPECT_FALSE(r.ok());
        // The output is cut at exactly 1000 bytes, even in the middle of a line: 166 lines of 6
        // bytes make 996, and 4 bytes of the next one follow. Reaching too much on one stream must
        // not set the flag of the other.
        EXPECT_EQ((k.on_stdout ? r.out : r.err).size(), 1000u);
        EXPECT_EQ((k.on_stdout ? r.out : r.err).substr(0, 12), "flood\nflood\n");
    }
}

TEST(Process, LeaderExitEndsTheRunEvenWhenAGrandchildHoldsThePipes) {
    TempDir dir("lumivane-test-");
    const std::string grandchild = dir.path() + "/grandchild";
    // The background sleep inherits the pipes and keeps them open for 300 seconds. Without a
    // deadline, a runner that waits for the end of output would hang that long; this one must
    // return when the shell exits and stop the sleep.
    auto c = cmd({"sh", "-c", "sleep 300 & echo $! > " + grandchild + "; echo done"});
    c.deadline = 0ms;
    const auto r = run(c);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "done\n");
    EXPECT_FALSE(process_alive(read_pid(grandchild)));
}

TEST(Process, ProgramsThatCannotStart) {
    TempDir dir("lumivane-test-");
    // The file exists but loses its execute permission, and must give the same message as a
    // program that is not there.
    const auto plain = lumivane::testing::write_script(dir.path(), "not-executable", "exit 0\n");
    ::chmod(plain.c_str(), 0644);
    EXPECT_THROW_MESSAGE(run(cmd({"lumivane-no-such-program"})), FileNotFoundError,
                         "Programm nicht gefunden: lumivane-no-such-program");
    EXPECT_THROW_MESSAGE(run(cmd({plain})), FileNotFoundError, "Programm nicht gefunden: " + plain);
    auto c = cmd({"true"});
    c.working_dir = dir.path() + "/missing";
    EXPECT_THROW(run(c), OSError);
    // With no program name there is nothing to start, which is an error in the call rather than in
    // the system.
    EXPECT_THROW(run(cmd({})), ValueError);
}

TEST(Process, WhichSearchesThePathInOrder) {
    // The folder a comes first in the search, but its "tool" is not executable and its "dirtool"
    // is a folder. Both must be passed over, so "tool" is found in b and "dirtool" nowhere.
    TempDir a("lumivane-test-"), b("lumivane-test-");
    lumivane::testing::write_script(b.path(), "tool", "exit 0\n");
    const auto plain = lumivane::testing::write_script(a.path(), "tool", "exit 0\n");
    ::chmod(plain.c_str(), 0644);  // not executable: skipped
    fs::create_directory(a.path() + "/dirtool");
    const std::string path = a.path() + ":" + b.path();
    EXPECT_EQ(which("tool", path), b.path() + "/tool");
    EXPECT_EQ(which("dirtool", path), std::nullopt);
    EXPECT_EQ(which("missing", path), std::nullopt);
    // A name with a slash is taken as a path itself and not looked up in the search folders.
    EXPECT_EQ(which(b.path() + "/tool"), b.path() + "/tool");
    EXPECT_EQ(which(""), std::nullopt);
    EXPECT_TRUE(which("sh").has_value());
}

TEST(TempDir, RemovedOnEveryWayOut) {
    std::string kept;
    std::string path;
    try {
        TempDir dir("lumivane-test-");
        path = dir.path();
        EXPECT_EQ(fs::path(path).filename().string().rfind("lumivane-test-", 0), 0u);
        EXPECT_EQ(fs::path(path).parent_path(), fs::path(system_temp_dir()));
        lumivane::testing::write_text(path + "/file", "x");
        fs::create_directories(path + "/sub/deeper");
        // Clean-up must remove the link itself and not follow it into the real folder.
        fs::create_symlink("/etc", path + "/link");
        throw RuntimeError("boom");
    } catch (const RuntimeError&) {
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc"));
    {
        TempDir dir("lumivane-test-");
        // After release the destructor leaves the folder alone, and removing it becomes the
        // caller's task.
        kept = dir.release();
    }
    EXPECT_TRUE(fs::is_directory(kept));
    fs::remove_all(kept);
    EXPECT_THROW(TempDir("x", "/nonexistent/folder"), OSError);
}

TEST(Process, LeaderThatClosesItsStreamsIsStillAwaited) {
    // End of output is not the end of the program: its exit status still counts.
    const auto r = run(cmd({"sh", "-c", "exec >/dev/null 2>&1; sleep 0.3; exit 4"}));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_FALSE(r.timed_out);
}

TEST(Process, ChildForOwnReadLoops) {
    TempDir dir("lumivane-test-");
    {
        Command c = cmd({"sh", "-c", "echo one; sleep 0.2; echo two >&2; echo three"});
        Child child(c);
        std::string out, err;
        // poll_output appends to both strings and returns false once both streams have ended. The
        // exit status is collected afterwards with wait.
        while (child.poll_output(200ms, out, err, 1 << 20, 1 << 20)) {
        }
        Result r;
        child.wait(r);
        EXPECT_EQ(out, "one\nthree\n");
        EXPECT_EQ(err, "two\n");
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 0);
    }
    // An owner that drops a running child stops its whole group.
    const std::string leader = dir.path() + "/leader";
    {
        Command c = cmd({"sh", "-c", "echo $$ > " + leader + "; sleep 300 & wait"});
        c.kill_grace = 200ms;
        Child child(c);
        // The loop below polls until the shell has written its id. Leaving the block earlier could
        // stop the child before there is a group to check.
        std::string out, err;
        while (!lumivane::testing::read_text(leader).size()) child.poll_output(20ms, out, err, 100, 100);
        EXPECT_EQ(child.process_group(), read_pid(leader));
    }
    EXPECT_FALSE(group_alive(read_pid(leader)));
}

// A child that takes its work in parts: each part is answered before the next is sent, no
// poll spins on an idle input, and closing the input ends the child.
TEST(Process, InputKeptOpenTakesWorkInParts) {
    Command c = cmd({"sh", "-c", "while read -r line; do echo \"done $line\"; done; echo end"});
    // Without this the input would close after the initial data, and the shell's read loop would
    // end before the first part is sent.
    c.keep_stdin_open = true;
    Child child(c);
    std::string out, err;
    for (const std::string part : {"one", "two"}) {
        child.send(part + "\n");
        // Limits the wait for one answer to 10 seconds. If it runs out, the loop just ends and the
        // comparison below reports what is missing.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (out.find("done " + part + "\n") == std::string::npos && std::chrono::steady_clock::now() < until)
            ASSERT_TRUE(child.poll_output(20ms, out, err, 1 << 20, 1 << 20));
    }
    EXPECT_EQ(out, "done one\ndone two\n");
    // Nothing to send: the wait is a wait, not a spin on a writable pipe.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(child.poll_output(150ms, out, err, 1 << 20, 1 << 20));
    // The lower bound lies under the requested 150 ms to allow for early wake-ups, yet far above
    // what a call returning at once would take.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
    // Closing the input makes the shell's read fail, so its loop ends and "end" is printed before
    // it exits.
    child.close_stdin();
    while (child.poll_output(200ms, out, err, 1 << 20, 1 << 20)) {
    }
    Result r;
    child.wait(r);
    EXPECT_EQ(out, "done one\ndone two\nend\n");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessStream, FeedsAndReadsThroughOneLoop) {
    // Input well beyond a pipe buffer while the program echoes it back.
    std::string input(300000, 'x');
    // A mark every 997 bytes does not line up with power-of-two buffer sizes, so a lost or
    // repeated block would shift the marks.
    for (std::size_t i = 0; i < input.size(); i += 997) input[i] = 'y';
    Command c = cmd({"cat"});
    c.stdin_data = input;
    const auto r = run_stream(c, 30);
    EXPECT_EQ(r.end, StreamEnd::finished);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, input);

    // Empty input: stdin is closed at once, so `cat` ends instead of waiting for the deadline.
    c.stdin_data = std::string();
    const auto empty = run_stream(c, 30);
    EXPECT_EQ(empty.end, StreamEnd::finished);
    EXPECT_EQ(empty.out, "");
}

TEST(ProcessStream, CombinedOutputLimitAndDeadline) {
    // 1.5 MB on each stream: neither alone is over the limit, both together are.
    TempDir dir("lumivane-test-");
    const std::string leader = dir.path() + "/leader";
    auto flood = cmd({"sh", "-c", "echo $$ > " + leader +
                                      "; head -c 1500000 /dev/zero & head -c 1500000 /dev/zero >&2; wait; sleep 300"});
    const auto r = run_stream(flood, 30);
    EXPECT_EQ(r.end, StreamEnd::output_limit);
    EXPECT_GT(r.out.size() + r.err.size(), 2097152u);
    // The limit is noticed after a read, so the total may go beyond 2 MiB, but by no more than one
    // 64 KiB block for each stream.
    EXPECT_LE(r.out.size() + r.err.size(), 2097152u + 2 * 65536u);
    EXPECT_FALSE(group_alive(read_pid(leader)));

    // exec replaces the shell, so the id noted before it is that of the sleep. The file is
    // overwritten, and the check below therefore concerns this run.
    const auto slow = run_stream(cmd({"sh", "-c", "echo $$ > " + leader + "; exec sleep 300"}), 0.3);
    EXPECT_EQ(slow.end, StreamEnd::timed_out);
    EXPECT_FALSE(group_alive(read_pid(leader)));

    // A program that closes its streams but does not end in time is a time-out too.
    const auto lingering = run_stream(cmd({"sh", "-c", "exec >/dev/null 2>&1; sleep 300"}), 0.3);
    EXPECT_EQ(lingering.end, StreamEnd::timed_out);
}
