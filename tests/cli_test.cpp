// The command line as scripts and the Resolve bridge call it, with argparse's rules:
// repeated options, flags without values, numbers as Python reads them, and the word an
// unknown subcommand was. Handlers are fakes that record what they were given.
#include "lumivane/cli.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace lumivane::cli {
namespace {

// Filled in by the fakes from recording() and then read by a case's effect. Only the argument
// structs that some case inspects have a slot; the dji, preview and connections handlers leave
// nothing but the command and config.
struct Seen {
    // An empty command doubles as the sign that no handler has run, which the usage-error branch
    // of the loop checks. Each handler must therefore write a non-empty name here.
    std::string command, config;
    GradeArgs grade;
    CheckArgs check;
    ReviewArgs review;
    ApplyArgs apply;
    AgentArgs agent;
    BatchArgs batch;
};

// Builds one fake for each subcommand. The returned handlers keep a reference to seen, so seen
// must outlive them; the test declares it before the call to main for that reason.
Handlers recording(Seen& seen) {
    // The shared tail of each fake. The handlers capture note by copy, because it is a local that
    // is gone once this function returns; its own capture of seen stays a reference, so the copies
    // all write to the same record.
    const auto note = [&seen](const char* command, const std::string& config) {
        seen.command = command;
        seen.config = config;
        // Becomes the handler's status, and the loop expects main to return the same 0 for a
        // successful case.
        return 0;
    };
    Handlers h;
    // The parsed arguments are copied into seen, so the effect can still read them after main has
    // returned.
    h.grade = [&seen, note](const std::string& config, const GradeArgs& a) { seen.grade = a; return note("grade", config); };
    h.batch = [&seen, note](const std::string& config, const BatchArgs& a) { seen.batch = a; return note("batch", config); };
    h.check = [&seen, note](const std::string& config, const CheckArgs& a) { seen.check = a; return note("check", config); };
    h.review = [&seen, note](const std::string& config, const ReviewArgs& a) { seen.review = a; return note("review", config); };
    // The argument struct is unnamed and dropped, so a case for this subcommand could check only
    // command and config. To test its options, add a field to Seen and copy into it as the grade
    // handler does.
    h.dji = [note](const std::string& config, const DjiArgs&) { return note("dji", config); };
    h.apply = [&seen, note](const std::string& config, const ApplyArgs& a) { seen.apply = a; return note("apply", config); };
    h.preview = [note](const std::string& config, const PreviewArgs&) { return note("preview", config); };
    h.connections = [note](const std::string& config, const ConnectionsArgs&) { return note("connections", config); };
    h.agent = [&seen, note](const std::string& config, const AgentArgs& a) { seen.agent = a; return note("agent", config); };
    return h;
}

// One row of the table, filled by position: the words, the check, the message. The words start
// after the program name, so the first is a subcommand or an option that stands before it, such as
// --config.
struct Case {
    std::vector<std::string> args;
    // A nullptr in the table makes an empty std::function, which tests as false and so selects the
    // error branch.
    std::function<bool(const Seen&)> effect;  // empty: a usage error with `error`
    // Left as "" when effect is set, since that branch does not look at it.
    std::string error;                        // the text after "error: "
};

// Takes its list by value so that it can put the two fixed words in front: {"--size", "65"}
// becomes grade x.jpg --size 65. An empty list gives the bare command, used to check defaults.
// Rows that need a word before the subcommand or the source write out the whole vector.
std::vector<std::string> grade_with(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"grade", "x.jpg"});
    return extra;
}

// The expected result for 1e400, which is beyond the largest double (about 1.8e308), and, negated,
// for -Infinity.
const double INF = std::numeric_limits<double>::infinity();

TEST(CommandLine, ArgumentVectorsAsArgparseReadsThem) {
    // The presence test comes first, so a missing strength fails the case and is not dereferenced.
    // Exact equality works because text and literal should both round to the nearest double, as
    // with "1e-1" and 0.1. It can never match nan, so that row uses std::isnan. The inner lambda
    // copies v, as it outlives this call.
    const auto strength_is = [](double v) {
        return [v](const Seen& s) { return s.grade.strength && *s.grade.strength == v; };
    };
    const auto size_is = [](int v) { return [v](const Seen& s) { return s.grade.size == v; }; };
    // Also covers the range rule: a whole number too large for int, such as 99999999999999999999,
    // is expected to end at the int maximum and not as an error.
    const auto max_side_is = [](int v) { return [v](const Seen& s) { return s.apply.max_side == v; }; };
    // Compared word for word, so adding, renaming or reordering a subcommand in the message means
    // changing this text too.
    const std::string choices =
        "(choose from 'grade', 'batch', 'check', 'review', 'dji', 'apply', 'preview', 'connections', 'agent')";
    // Rows do not depend on each other, as each runs with its own Seen. Values with a leading
    // dash, such as -1_000 and -Infinity, are joined to their option with "=", because argparse
    // may take a separate word of that form for another option.
    const Case cases[] = {
        // A repeated single-value option keeps its last value; repeated -r collects all.
        {grade_with({"--name", "a", "--name", "b"}), [](const Seen& s) { return s.grade.name == "b"; }, ""},
        {{"--config", "a.json", "--config", "b.json", "grade", "x.jpg"},
         [](const Seen& s) { return s.config == "b.json"; }, ""},
        {grade_with({"--size", "17", "--size", "65"}), size_is(65), ""},
        {grade_with({"-s", "0.2", "--strength", "0.7"}), strength_is(0.7), ""},
        {grade_with({"-r", "a.jpg", "b.jpg", "-r", "c.jpg", "--reference", "d"}),
         [](const Seen& s) { return s.grade.reference == std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "d"}; }, ""},
        {{"review", "e.png", "-r", "a.jpg", "-r", "b.jpg"}, [](const Seen& s) { return s.review.reference == "b.jpg"; }, ""},
        {{"agent", "--promptfile", "a.txt", "--promptfile", "b.txt"},
         [](const Seen& s) { return s.agent.promptfile == "b.txt"; }, ""},
        // Flags take no value; after "--" or inside another option's value the text is no flag.
        {grade_with({"--json=false"}), nullptr, "argument --json: ignored explicit argument 'false'"},
        {grade_with({"--no-ai=1"}), nullptr, "argument --no-ai: ignored explicit argument '1'"},
        {{"check", "--offline=true"}, nullptr, "argument --offline: ignored explicit argument 'true'"},
        {grade_with({"--json", "--no-ai", "--json"}), [](const Seen& s) { return s.grade.json && s.grade.no_ai; }, ""},
        {{"grade", "--", "--json=1"}, [](const Seen& s) { return s.grade.source == "--json=1" && !s.grade.json; }, ""},
        {grade_with({"--name=--no-ai=1"}), [](const Seen& s) { return s.grade.name == "--no-ai=1" && !s.grade.no_ai; }, ""},
        // int(): white space, a sign and underscores between digits; no other base, no point.
        {grade_with({"--size", "0x21"}), nullptr, "argument --size: invalid int value: '0x21'"},
        {grade_with({"--size", " 33 "}), size_is(33), ""},
        {grade_with({"--size", "+33"}), size_is(33), ""},
        {grade_with({"--size", "3_3"}), size_is(33), ""},
        {grade_with({"--size", "033"}), size_is(33), ""},
        {grade_with({"--size", "3__3"}), nullptr, "argument --size: invalid int value: '3__3'"},
        {grade_with({"--size", "33.0"}), nullptr, "argument --size: invalid int value: '33.0'"},
        {grade_with({"--size", "1e3"}), nullptr, "argument --size: invalid int value: '1e3'"},
        {grade_with({"--size", "20"}), nullptr, "argument --size: invalid choice: 20 (choose from 17, 33, 65)"},
        {{"apply", "a.cube", "b.png", "c.png"}, max_side_is(1600), ""},
        {{"apply", "a.cube", "b.png", "c.png", "--max-side", " 512\n"}, max_side_is(512), ""},
        {{"apply", "a.cube", "b.png", "c.png", "--max-side=-1_000"}, max_side_is(-1000), ""},
        {{"apply", "a.cube", "b.png", "c.png", "--max-side", "99999999999999999999"},
         max_side_is(std::numeric_limits<int>::max()), ""},
        {{"apply", "a.cube", "b.png", "c.png", "--max-side", "5.0"}, nullptr,
         "argument --max-side: invalid int value: '5.0'"},
        // float(): white space, underscores between digits, exponents, inf and nan words.
        {grade_with({"--strength", " 0.5"}), strength_is(0.5), ""},
        {grade_with({"--strength", "0.5\n"}), strength_is(0.5), ""},
        {grade_with({"-s", "1_0.5"}), strength_is(10.5), ""},
        {grade_with({"-s", ".5"}), strength_is(0.5), ""},
        {grade_with({"-s", "5."}), strength_is(5.0), ""},
        {grade_with({"-s", "1e-1"}), strength_is(0.1), ""},
        {grade_with({"--strength=-Infinity"}), strength_is(-INF), ""},
        {grade_with({"-s", "1e400"}), strength_is(INF), ""},
        {grade_with({"-s", "nan"}), [](const Seen& s) { return s.grade.strength && std::isnan(*s.grade.strength); }, ""},
        {grade_with({"--protect-skin", "\t.25 "}), [](const Seen& s) { return s.grade.protect_skin == 0.25; }, ""},
        {grade_with({"-s", "0x1p-1"}), nullptr, "argument -s/--strength: invalid float value: '0x1p-1'"},
        {grade_with({"-s", "1_.5"}), nullptr, "argument -s/--strength: invalid float value: '1_.5'"},
        {grade_with({"-s", "infinit"}), nullptr, "argument -s/--strength: invalid float value: 'infinit'"},
        {grade_with({"--protect-skin", "viel"}), nullptr, "argument --protect-skin: invalid float value: 'viel'"},
        // The batch options; a reference file stands for the references and names none beside it.
        {grade_with({"--reference-cache", "r.lvref", "--record", "out.json", "--remove-frames"}),
         [](const Seen& s) {
             // The empty reference list shows that r.lvref is kept apart and not also stored as an
             // ordinary reference.
             return s.grade.reference_cache == "r.lvref" && s.grade.record == "out.json" && s.grade.remove_frames &&
                    s.grade.reference.empty();
         },
         ""},
        {grade_with({}),
         [](const Seen& s) { return !s.grade.reference_cache && !s.grade.record && !s.grade.remove_frames; }, ""},
        {grade_with({"--reference-cache", "r.lvref", "-r", "a.jpg"}), nullptr,
         "argument --reference-cache: not allowed with argument -r/--reference"},
        {grade_with({"-r", "a.jpg", "--reference-cache", "r.lvref"}), nullptr,
         "argument --reference-cache: not allowed with argument -r/--reference"},
        {grade_with({"-L", "look.cube", "--reference-cache", "r.lvref"}), nullptr,
         "argument --reference-cache: not allowed with argument -L/--reference-lut"},
        {grade_with({"--remove-frames=1"}), nullptr, "argument --remove-frames: ignored explicit argument '1'"},
        // A batch's worker: the first shot's paths on the command line, the further ones on stdin.
        {grade_with({"--further-shots", "--out", "a.cube", "--record", "a.json"}),
         [](const Seen& s) { return s.grade.further_shots && s.grade.out == "a.cube"; }, ""},
        {grade_with({"--further-shots", "--out", "a.cube"}), nullptr,
         "argument --further-shots: needs --out and --record"},
        // batch reads the options that shape a run as grade does, and has its own.
        {{"batch", "a", "b/", "-r", "r.jpg", "-s", "0.5", "--size", "65", "--method", "mk", "--no-ai", "--jobs", " 3",
          "--recursive", "--name", "Tag 1", "--plan", "p.txt"},
         [](const Seen& s) {
             // The options shared with grade land in the grade member nested in BatchArgs;
             // seen.grade stays untouched, since only the batch handler runs.
             const BatchArgs& b = s.batch;
             // Besides the values given, the row checks that force and collect stay unset when
             // they are not on the command line.
             return s.command == "batch" && b.sources == std::vector<std::string>{"a", "b/"} &&
                    b.grade.reference == std::vector<std::string>{"r.jpg"} && b.grade.strength == 0.5 &&
                    b.grade.size == 65 && b.grade.method == engine::MatchMethod::mk && b.grade.no_ai &&
                    b.jobs == 3 && b.recursive && !b.force && b.grade.name == "Tag 1" && b.plan == "p.txt" &&
                    !b.collect;
         },
         ""},
        {{"batch", "--collect", "luts/Tag_1", "--report"},
         [](const Seen& s) { return s.batch.collect == "luts/Tag_1" && s.batch.sources.empty() && s.batch.grade.report; },
         ""},
        {{"batch", "a", "-s", "viel"}, nullptr, "argument -s/--strength: invalid float value: 'viel'"},
        {{"batch", "a", "--size", "20"}, nullptr, "argument --size: invalid choice: 20 (choose from 17, 33, 65)"},
        {{"batch", "a", "--jobs", "0"}, nullptr, "argument --jobs: must be at least 1"},
        {{"batch", "a", "--jobs", "2.5"}, nullptr, "argument --jobs: invalid int value: '2.5'"},
        {{"batch", "a", "-o", "x.cube"}, nullptr,
         "argument -o/--out: not allowed with batch (each shot's files go to the batch folder)"},
        {{"batch", "a", "--plan", "p", "--collect", "d"}, nullptr, "argument --collect: not allowed with argument --plan"},
        {{"batch", "-r", "r.jpg"}, nullptr, "the following arguments are required: source"},
        {{"batch", "a", "--force=1"}, nullptr, "argument --force: ignored explicit argument '1'"},
        // An unknown subcommand is named.
        {{"nosuch"}, nullptr, "argument command: invalid choice: 'nosuch' " + choices},
        {{"--config", "c.json", "gradex", "x.jpg"}, nullptr, "argument command: invalid choice: 'gradex' " + choices},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets make the word boundaries and white space visible in a failure: " 33 " shows as
        // [ 33 ].
        for (const auto& a : c.args) shown += "[" + a + "]";
        // Adds the words to each failure message until the end of this pass, which is how a
        // failing row is found, since all rows share the same EXPECT lines.
        SCOPED_TRACE(shown);
        // Must be new for each row; a command left from the row before would break the check that
        // no handler ran.
        Seen seen;
        ::testing::internal::CaptureStderr();
        // This is the main of the enclosing namespace, not the program's entry point. It has to
        // run between starting and reading the stderr capture, and has to return its status even
        // on a usage error, as an exit would end the whole test run.
        const int status = main(c.args, recording(seen));
        // Also ends the capture, which must happen before the next row starts another one.
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.effect) {
            // Prints the captured text on failure, so an unexpected usage error shows its own
            // message.
            EXPECT_EQ(status, 0) << err;
            EXPECT_TRUE(c.effect(seen));
        } else {
            // The exit status argparse uses for usage errors.
            EXPECT_EQ(status, 2);
            EXPECT_EQ(seen.command, "") << "no handler may run";
            // Searching backwards from position 0 can match only at the very start, so this is a
            // "starts with" test.
            EXPECT_EQ(err.rfind("usage: lumivane", 0), 0u) << err;
            // The usage text may be of any length before the message, but the newline pins the
            // message's end: extra words after the expected text fail the row.
            EXPECT_NE(err.find("error: " + c.error + "\n"), std::string::npos) << err;
        }
    }
}

}  // namespace
}  // namespace lumivane::cli
