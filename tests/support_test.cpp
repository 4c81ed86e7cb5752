// Engine JSON text, Python-style float repr, rounding, the key listing and Base64.
#include "support/base64.hpp"
#include "support/json_out.hpp"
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

TEST(Base64, RfcVectorsAndHighBytes) {
    const std::pair<std::string, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x80\x00", 4), "//6AAA=="},  // bytes above 127 are not sign-extended
    };
    for (const auto& [plain, encoded] : cases) EXPECT_EQ(base64_encode(plain), encoded);
}
