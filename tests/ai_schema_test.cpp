/*
 * Checks how an AI answer becomes a look: validate_look either returns a new object with its
 * fields in a fixed order and its numbers as doubles, or throws a ValueError with one exact
 * message. Most cases start from the valid answer of good_look(), change it in one or two places
 * and compare the message, which also pins down which fault is reported first. The number check is
 * tested on its own at the end, with other bounds.
 */
#include "lumivane/ai_schema.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "support/errors.hpp"
#include "test_support.hpp"

namespace lumivane::ai_schema {
namespace {

// The first test relies on details here: the keys are not in the order of the result, protect_skin
// is a whole number, and the rationale has outer blanks.
Json good_look() {
    return Json::parse(R"({
        "rationale": "  Warmer, weicher Look.  ",
        "strength": 0.6, "protect_skin": 1,
        "highlight_tint": [0.01, -0.02], "shadow_tint": [-0.03, 0.04],
        "gamma": 0.0, "gain": -0.1, "lift": 0.05, "saturation": 0.1,
        "contrast": 0.2, "tint": -0.05, "temperature": 0.3})");
}

// "%s" is a plain marker that named() replaces; the text never goes through printf.
const char* const RANGE_SIGNED = "KI-Parameter %s muss endlich und zwischen -1 und 1 sein.";
const char* const NOT_OBJECT = "Die KI-Antwort muss ein vollstaendiges Look-Objekt sein.";
const char* const EXTRA = "Die KI-Antwort enthaelt unbekannte Look-Parameter.";
const char* const RATIONALE = "Die KI-Antwort braucht eine kurze, nicht leere Begruendung (maximal 2000 Zeichen).";

// The pattern must contain "%s": without it find() returns npos and replace() throws
// std::out_of_range. Only the first marker is filled.
std::string named(const char* pattern, const char* name) {
    std::string out = pattern;
    out.replace(out.find("%s"), 2, name);
    return out;
}

TEST(AiSchema, ValidLookComesBackInTableOrderWithDoublesAndTrimmedRationale) {
    const Json answer = good_look();
    const Json look = validate_look(answer);
    std::vector<std::string> keys;
    for (auto it = look.begin(); it != look.end(); ++it) keys.push_back(it.key());
    // This is the order of the result, whatever order the answer had: there rationale came first
    // and highlight_tint before shadow_tint.
    EXPECT_EQ(keys, (std::vector<std::string>{"temperature", "tint", "contrast", "saturation", "lift", "gain",
                                              "gamma", "shadow_tint", "highlight_tint", "protect_skin",
                                              "strength", "rationale"}));
    // The answer held the integer 1, so the type is checked apart from the value; comparing values
    // alone would not tell 1 from 1.0.
    EXPECT_TRUE(look["protect_skin"].is_number_float());
    EXPECT_EQ(look["protect_skin"].get<double>(), 1.0);
    EXPECT_TRUE(look["shadow_tint"][0].is_number_float());
    EXPECT_EQ(look["rationale"], "Warmer, weicher Look.");
    EXPECT_EQ(answer, good_look()) << "the answer itself stays unchanged";
}

TEST(AiSchema, LookFieldsAreTheTwelveKeysInCodePointOrder) {
    const auto& f = LOOK_FIELDS();
    // The message about missing parameters lists names in this same order: without tint and
    // contrast it reads "contrast, tint".
    EXPECT_TRUE(std::is_sorted(f.begin(), f.end()));
    EXPECT_EQ(f.front(), "contrast");
    EXPECT_EQ(f.back(), "tint");
    EXPECT_NE(std::find(f.begin(), f.end(), "rationale"), f.end());
}

struct Case {
    const char* name;
    // Changes a fresh copy of the valid answer in place.
    std::function<void(Json&)> change;
    std::string message;  // empty: accepted
};

TEST(AiSchema, ValidateLookCases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Missing keys are reported before unknown ones, and both before any value is looked at. Then
    // come the signed numbers in result order, so with gamma and tint both 2 the message names
    // tint, then the tints, and the rationale after strength. NaN and infinity get the range
    // message. So does 18446744073709551615, which a double can hold approximately, while an
    // integer of 401 digits is beyond a double and gets a message of its own.
    const Case cases[] = {
        {"temperature -1", [](Json& j) { j["temperature"] = -1; }, ""},
        {"temperature 1.0", [](Json& j) { j["temperature"] = 1.0; }, ""},
        {"temperature just above 1", [](Json& j) { j["temperature"] = 1.0000001; }, named(RANGE_SIGNED, "temperature")},
        {"contrast true", [](Json& j) { j["contrast"] = true; }, "KI-Parameter contrast muss eine Zahl sein."},
        {"contrast text", [](Json& j) { j["contrast"] = "0.5"; }, "KI-Parameter contrast muss eine Zahl sein."},
        {"contrast null", [](Json& j) { j["contrast"] = nullptr; }, "KI-Parameter contrast muss eine Zahl sein."},
        {"strength whole 0", [](Json& j) { j["strength"] = 0; }, ""},
        {"strength negative", [](Json& j) { j["strength"] = -0.01; },
         "KI-Parameter strength muss endlich und zwischen 0 und 1 sein."},
        {"protect_skin huge integer", [](Json& j) { j["protect_skin"] = std::uint64_t{18446744073709551615u}; },
         "KI-Parameter protect_skin muss endlich und zwischen 0 und 1 sein."},
        {"protect_skin integer beyond the double range",
         [](Json& j) { j["protect_skin"] = big_integer("1" + std::string(400, '0')); },
         "KI-Parameter protect_skin ist keine endliche Zahl."},
        {"tint element integer beyond the double range, negative",
         [](Json& j) { j["highlight_tint"] = {0.1, big_integer("-" + std::string(320, '9'))}; },
         "KI-Parameter highlight_tint ist keine endliche Zahl."},
        {"gamma NaN", [nan](Json& j) { j["gamma"] = nan; }, named(RANGE_SIGNED, "gamma")},
        {"gain -inf", [inf](Json& j) { j["gain"] = -inf; }, named(RANGE_SIGNED, "gain")},
        {"first failing signed wins", [](Json& j) { j["gamma"] = 2; j["tint"] = 2; }, named(RANGE_SIGNED, "tint")},
        {"signed before tint", [](Json& j) { j["shadow_tint"] = 1; j["gamma"] = 2; }, named(RANGE_SIGNED, "gamma")},
        {"shadow_tint number", [](Json& j) { j["shadow_tint"] = 0.1; },
         "KI-Parameter shadow_tint muss genau zwei Zahlen enthalten."},
        {"shadow_tint one", [](Json& j) { j["shadow_tint"] = {0.1}; },
         "KI-Parameter shadow_tint muss genau zwei Zahlen enthalten."},
        {"shadow_tint three", [](Json& j) { j["shadow_tint"] = {0.1, 0.1, 0.1}; },
         "KI-Parameter shadow_tint muss genau zwei Zahlen enthalten."},
        {"shadow_tint object", [](Json& j) { j["shadow_tint"] = {{"a", 0.1}, {"b", 0.1}}; },
         "KI-Parameter shadow_tint muss genau zwei Zahlen enthalten."},
        {"shadow_tint 0.1 and 2", [](Json& j) { j["shadow_tint"] = {0.1, 2}; }, named(RANGE_SIGNED, "shadow_tint")},
        {"highlight_tint element text", [](Json& j) { j["highlight_tint"] = {0.1, "x"}; },
         "KI-Parameter highlight_tint muss eine Zahl sein."},
        {"missing gamma, extra pivot", [](Json& j) { j.erase("gamma"); j["pivot"] = 0.5; },
         "Unvollstaendige KI-Antwort; fehlende Look-Parameter: gamma"},
        {"extra pivot", [](Json& j) { j["pivot"] = 0.5; }, EXTRA},
        {"missing tint and contrast", [](Json& j) { j.erase("tint"); j.erase("contrast"); },
         "Unvollstaendige KI-Antwort; fehlende Look-Parameter: contrast, tint"},
        {"missing before range", [](Json& j) { j.erase("rationale"); j["temperature"] = 5; },
         "Unvollstaendige KI-Antwort; fehlende Look-Parameter: rationale"},
        {"rationale spaces", [](Json& j) { j["rationale"] = "   \t\n"; }, RATIONALE},
        {"rationale empty", [](Json& j) { j["rationale"] = ""; }, RATIONALE},
        {"rationale unicode blanks", [](Json& j) { j["rationale"] = "\u3000\u00a0"; }, RATIONALE},
        {"rationale number", [](Json& j) { j["rationale"] = 1; }, RATIONALE},
        {"rationale 2000", [](Json& j) { j["rationale"] = std::string(2000, 'a'); }, ""},
        {"rationale 2000 umlauts", [](Json& j) {
             // "ä" takes two bytes, so this is 4000 bytes but 2000 characters, and it passes: the
             // limit counts characters. The count is taken before trimming, as the next case
             // shows: 1999 letters and two blanks make 2001 and are refused.
             std::string s;
             for (int k = 0; k < 2000; ++k) s += "\xc3\xa4";
             j["rationale"] = s;
         }, ""},
        {"rationale 1999 in two spaces", [](Json& j) { j["rationale"] = " " + std::string(1999, 'a') + " "; },
         RATIONALE},
        {"range before rationale", [](Json& j) { j["rationale"] = ""; j["strength"] = 2; },
         "KI-Parameter strength muss endlich und zwischen 0 und 1 sein."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case so that no change reaches the next one.
        Json answer = good_look();
        c.change(answer);
        if (c.message.empty()) {
            EXPECT_NO_THROW(validate_look(answer));
        } else {
            EXPECT_THROW_MESSAGE(validate_look(answer), ValueError, c.message);
        }
    }
}

TEST(AiSchema, AcceptedValuesAreReturnedUnchangedAsDoubles) {
    Json answer = good_look();
    // Whole numbers at the lower bounds of both ranges, 0 and -1: the bounds are inclusive, and
    // the integers still come back as doubles.
    answer["strength"] = 0;
    answer["temperature"] = -1;
    answer["rationale"] = std::string(2000, 'b');
    const Json look = validate_look(answer);
    EXPECT_TRUE(look["strength"].is_number_float());
    EXPECT_EQ(look["strength"].get<double>(), 0.0);
    EXPECT_EQ(look["temperature"].get<double>(), -1.0);
    EXPECT_EQ(look["rationale"].get<std::string>().size(), 2000u);
}

TEST(AiSchema, WholeAnswerMustBeAnObject) {
    // The type is checked before any key is looked up, so these get the object message and not a
    // list of missing parameters.
    for (const Json& v : {Json::array({1, 2}), Json("look"), Json(nullptr), Json(3)}) {
        SCOPED_TRACE(v.dump());
        EXPECT_THROW_MESSAGE(validate_look(v), ValueError, NOT_OBJECT);
    }
}

TEST(AiSchema, NumberPrintsItsOwnBounds) {
    // The last two arguments are the inclusive range, and the second is the name used in messages.
    // A whole 7 comes back as 7.0.
    EXPECT_EQ(_number(Json(-0.25), "x", -1, 1), -0.25);
    EXPECT_EQ(_number(Json(7), "x", 0, 10), 7.0);
    // The bounds appear in the message without decimals, "0 und 10", which the fixed texts for -1
    // and 1 above depend on too.
    EXPECT_THROW_MESSAGE(_number(Json(11), "weite", 0, 10), ValueError,
                         "KI-Parameter weite muss endlich und zwischen 0 und 10 sein.");
    // false would be 0 as a number and lie within the range, so booleans have to be turned away by
    // type before any conversion.
    EXPECT_THROW_MESSAGE(_number(Json(false), "weite", 0, 10), ValueError, "KI-Parameter weite muss eine Zahl sein.");
    EXPECT_THROW_MESSAGE(_number(Json::array({1}), "weite", 0, 10), ValueError,
                         "KI-Parameter weite muss eine Zahl sein.");
    // Binary values exist in the Json type but not in JSON text, so only a directly built value
    // can reach this case.
    EXPECT_THROW_MESSAGE(_number(Json::binary({1, 2}), "weite", 0, 10), ValueError,
                         "KI-Parameter weite muss eine Zahl sein.");
}

}  // namespace
}  // namespace lumivane::ai_schema
