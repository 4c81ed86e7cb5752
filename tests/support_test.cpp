// Engine JSON text, Python-style float repr, rounding, the key listing and UTF-8 faults.
#include "support/json_out.hpp"
#include "support/json_read.hpp"
#include "support/pyfmt.hpp"

#include <cmath>
#include <limits>

#include "test_support.hpp"

using namespace lumivane;

TEST(FormatFloat, FollowsPythonRepr) {
    struct Case { double value; const char* text; };
    const Case cases[] = {
        {1.0, "1.0"}, {0.1, "0.1"}, {12.3, "12.3"}, {1e-05, "1e-05"}, {1e16, "1e+16"},
        {0.0001, "0.0001"}, {1234567890123456.0, "1234567890123456.0"}, {1.5e16, "1.5e+16"},
        {-2.5, "-2.5"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {123456789.0, "123456789.0"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
        {0.30000000000000004, "0.30000000000000004"}, {100.0, "100.0"}, {2.5e-05, "2.5e-05"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(DumpJson, OneLineWithPythonSeparatorsAndUnescapedText) {
    Json record = Json::object();
    record["error"] = "ValueError: Datei fehlt: Größe";
    record["n"] = 3;
    record["x"] = 0.5;
    record["list"] = Json::array({1, 2.0, nullptr, true});
    record["nested"] = {{"a", "\"q\"\n\x01"}};
    EXPECT_EQ(dump_json(record),
              "{\"error\": \"ValueError: Datei fehlt: Größe\", \"n\": 3, \"x\": 0.5, "
              "\"list\": [1, 2.0, null, true], \"nested\": {\"a\": \"\\\"q\\\"\\n\\u0001\"}}");
    EXPECT_EQ(dump_json(Json("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
}

TEST(RoundTo, TiesToEvenOnTheExactValue) {
    EXPECT_EQ(round_to(2.675, 2), 2.67);  // 2.675 is stored just below the tie
    EXPECT_EQ(round_to(0.125, 2), 0.12);
    EXPECT_EQ(round_to(0.375, 2), 0.38);
    EXPECT_EQ(round_to(1.23456789, 4), 1.2346);
    EXPECT_EQ(round_half_even(2.5), 2);
    EXPECT_EQ(round_half_even(3.5), 4);
    EXPECT_EQ(round_half_even(-0.5), 0);
}

TEST(KeyListing, PadsKeysToTwentyTwoCharacters) {
    Json record = Json::object();
    record["ffmpeg"] = true;
    record["lut_dir"] = "/tmp/x";
    record["größe"] = 1.5;
    EXPECT_EQ(key_listing(record),
              "ffmpeg                 ja\n"
              "lut_dir                /tmp/x\n"
              "größe                  1.5\n");
}

// Python's own words, taken from bytes.decode("utf-8") for each case.
TEST(Utf8DecodeError, NamesTheFaultAsPythonDoes) {
    const struct {
        const char* bytes;
        const char* message;  // nullptr: valid
    } cases[] = {
        {"plain \xc3\xa4 \xf0\x9f\x98\x80", nullptr},
        {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
        {"\xf0\x9f\x98\x80\xf8", "'utf-8' codec can't decode byte 0xf8 in position 4: invalid start byte"},
        {"\xe0\xa0\x80\x80", "'utf-8' codec can't decode byte 0x80 in position 3: invalid start byte"},
        {"\xe2(\xa1", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
        {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
        {"\xf0\x8f\x80\x80", "'utf-8' codec can't decode byte 0xf0 in position 0: invalid continuation byte"},
        {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
        {"ab\xc3", "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data"},
        {"\xf0\x9f\x98", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto fault = utf8_decode_error(c.bytes);
        if (c.message == nullptr) {
            EXPECT_FALSE(fault.has_value()) << *fault;
        } else {
            EXPECT_EQ(fault.value_or("valid"), c.message);
        }
    }
}
