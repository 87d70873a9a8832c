// Hand cases: the documented examples and the corners where a plausible
// implementation goes wrong. The bulk agreement with Python is in
// pyfmt_python_test.cpp.
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/pyfmt/json_parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace selvarin::pyfmt {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// Case pairs one input with its expected output, so each table below runs through a single loop.
// SCOPED_TRACE is used because a bare EXPECT_EQ inside the loop would not say which row failed.
template <class In, class Out>
struct Case {
  In in;
  Out out;
};

// The expected outputs fix where the layout switches. 0.0001 (decimal exponent -4) stays
// positional, while 0.00001 (exponent -5) becomes "1e-05". 9999999999999998.0 (exponent 15) stays
// positional, while 1e16 becomes "1e+16". So the layout is positional for exponents -4 to 15 and
// scientific outside that range. The digits are the fewest that read back to the same double,
// which is why 0.1 + 0.2 needs seventeen of them. NaN prints "nan" whatever its sign.
TEST(PyfmtFloatRepr, ChoosesLayoutByExponentAndKeepsShortestDigits) {
  const double inf = std::numeric_limits<double>::infinity();
  const Case<double, const char*> cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-123.456, "-123.456"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e100, "1e+100"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(float_repr(c.in), c.out);
  }
}

// fixed rounds the stored binary value, not the decimal literal. 2.675 is held slightly below
// 2.675, so it gives "2.67". 0.125 and 0.375 are exact ties and go to the even digit, giving
// "0.12" and "0.38". A negative value that rounds to zero keeps its sign ("-0.00"). At twenty
// places, 0.1 shows the tail digits of its stored value.
TEST(PyfmtFixed, RoundsTheBinaryValueCorrectly) {
  const struct {
    double x;
    int n;
    const char* out;
  } cases[] = {
      {2.675, 2, "2.67"},  // 2.67499999... in binary
      {1.005, 2, "1.00"},
      {0.125, 2, "0.12"},  // exact tie: to even
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-0.001, 2, "-0.00"},
      {-0.0, 1, "-0.0"},
      {1e16, 1, "10000000000000000.0"},
      {1e22, 0, "10000000000000000000000"},
      {0.1, 20, "0.10000000000000000555"},
      {std::nan(""), 2, "nan"},
      {-std::numeric_limits<double>::infinity(), 2, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(fixed(c.x, c.n), c.out);
  }
  // A negative digit count is refused with std::invalid_argument rather than treated as zero.
  EXPECT_THROW(fixed(1.0, -1), std::invalid_argument);
}

TEST(PyfmtDumps, UsesPythonDefaults) {
  const Case<Json, std::string> cases[] = {
      {Json::parse(R"({"a": [1, 2.0, "é"], "b": null, "c": true})"),
       R"({"a": [1, 2.0, "\u00e9"], "b": null, "c": true})"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::parse(R"({"z": 1, "a": {}})"), R"({"z": 1, "a": {}})"},  // insertion order
      {Json("a/b\"c\\d"), R"("a/b\"c\\d")"},
      {Json("\b\f\n\r\t\x01\x1f\x7f"), R"("\b\f\n\r\t\u0001\u001f\u007f")"},
      {Json("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")"},
      {Json("\xEF\xBF\xBF\xE2\x80\xA8"), R"("\uffff\u2028")"},
      {Json("a\xFF"
            "b\xE2\x82"),
       R"("a\ufffdb\ufffd")"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(1e16), "1e+16"},
      {Json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity()}),
       "[NaN, Infinity, -Infinity]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(dumps(c.in), c.out);
  }
}

TEST(PyfmtDumpsIndented, PutsMembersOnTheirOwnLinesAndKeepsUnicode) {
  const Case<Json, std::string> cases[] = {
      {Json::parse(R"({"a": [1, 2.0, "é", {}], "b": {"c": null, "d": []}, "e": true})"),
       "{\n  \"a\": [\n    1,\n    2.0,\n    \"é\",\n    {}\n  ],\n  \"b\": {\n    \"c\": "
       "null,\n    \"d\": []\n  },\n  \"e\": true\n}"},
      {Json::parse("[[1, []]]"), "[\n  [\n    1,\n    []\n  ]\n]"},
      {Json::object(), "{}"},
      {Json("tab\there\x01"), R"("tab\there\u0001")"},
      {Json(3), "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(dumps_indented(c.in), c.out);
  }
}

// reindent_json_text must give byte for byte what Json::parse followed by dumps_indented gives.
// That includes dropping surrounding whitespace, writing -0 and 2.50 the way the parsed numbers
// print, and resolving repeated keys the same way.
TEST(PyfmtReindentJsonText, AgreesWithParsingAndDumping) {
  const char* const texts[] = {
      R"({"a": [1, 2.50, "\u00e9\/x", {}], "b": {"c": null, "d": []}, "e": true, "f": -0})",
      R"(  [[], {}, [{"k": 1e2}], 18446744073709551615, -9223372036854775808]  )",
      R"("just text")",
      "42",
      R"({"a": 1, "b": {"x": 1, "x": 2}, "a": 3})",  // repeated keys: last value, first place
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const auto re = reindent_json_text(t);
    ASSERT_TRUE(re);
    EXPECT_EQ(*re, dumps_indented(Json::parse(t)));
  }
  // With n repeated only inside the nested object, that object keeps a single "x" holding 2.
  EXPECT_EQ(*reindent_json_text(R"({"a": {"x": 1, "x": 2}})"),
            "{\n  \"a\": {\n    \"x\": 2\n  }\n}");
  // Each of these is malformed: empty input, an unclosed object, a trailing comma, a missing
  // colon, two top-level values, and a bare word. Each must give an empty optional rather than
  // throw.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(reindent_json_text(bad));
  }
  // The text is well formed, but 300 levels of nesting exceed the reader's bound, so it is refused
  // like a syntax error.
  EXPECT_FALSE(reindent_json_text(std::string(300, '[') + std::string(300, ']')));
}

// Both one-pass readers against nlohmann's parser followed by dumps_indented:
// the same document (number kinds included), the same text, the same refusals.
TEST(PyfmtParseJsonIndented, AgreesWithTheParserOnDocumentsAndOnErrors) {
  // Acceptance is never written into this list. For every text it comes from parse_json_bounded,
  // so the "refused" marker below is only for the reader. Integers one past the int64 and uint64
  // limits and the 1e±400 texts exercise overflow and underflow. The 100-deep and 300-deep arrays
  // exercise the depth bound.
  std::vector<std::string> texts = {
      R"({"symbol":"EURUSD","side":"buy","volume":0.1,"sl":1.0812,"tp":1.0950})",
      R"({"a": [1, 2.50, "\u00e9\/x", {}], "b": {"c": null, "d": []}, "e": true, "f": -0})",
      R"([[], {}, [{"k": 1e2}], 18446744073709551615, -9223372036854775808])",
      "[18446744073709551616]", "[-9223372036854775809]", "[1e400]", "[-1e400]", "[1e-400]",
      R"({"t": "line\nnext\ttab \"q\" \\ \b\f\r \u0001 \u0000 \ud83d\ude00 \u00FC é"})",
      R"({"a": {"x": 1, "y": {"x": 3}}, "b": {"x": 2}, "x": 4})",  // one key, many objects
      R"({"k": 1, "\u006b": 2})",                                  // repeated once decoded
      R"({"a": 1, "b": {"x": 1, "x": 2}, "a": 3})",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one document, split to fit
      R"([0, -0, 0.0, -0.0, 1E-7, 1e+2, 123456789012345678, -123456789012345678,)"
      R"( 1234567890123456789, 0.1, 1.7976931348623157e308, 5e-324])",
      "{\"\xC3\xBC\": \"\xE6\x97\xA5\xE6\x9C\xAC\", \"\": \"\"}", " \t\n\r\"just text\" ", "42",
      "null", std::string(100, '[') + std::string(100, ']'),  // deeper than the quick pass goes
      std::string(300, '[') + std::string(300, ']'),
      // refused
      "", " ", "{", "[1,]", R"({"a" 1})", R"({"a":1,})", "[1 2]", "1 2", "[1]x", "not json", "01",
      "-01", "1.", ".5", "-", "+1", "1e", "tru", "nulll", "NaN", R"("\ud800")", R"("\udc00")",
      R"("\ud800\u0041")", R"("\x")", R"("\u12g4")", "\"a\x01b\"", "\"\xFF\"", "\"\xED\xA0\x80\"",
      "\"\xC3\"", "\"open"};
  // Every cut of a rich document as well.
  const std::string rich = texts[3] + std::string(" ") + texts[4];
  // whole wraps three of the texts in one array. Every prefix from empty to one byte short lacks
  // the closing bracket, so each must be refused by all three readers at whatever byte it stops.
  // rich is two top-level values and must be refused too.
  const std::string whole = "[" + texts[0] + "," + texts[3] + "," + texts[7] + "]";
  for (std::size_t n = 0; n < whole.size(); ++n) texts.push_back(whole.substr(0, n));
  texts.push_back(rich);

  // parse_json_bounded decides each expected outcome. parse_json_indented and reindent_json_text
  // must match it on acceptance, and on success must match its document and its indented text.
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const std::optional<Json> expected = parse_json_bounded(t);
    // Starting from a non-empty string shows that a refusal empties the output instead of leaving
    // the old contents in place.
    std::string indented = "left over";
    const std::optional<Json> got = parse_json_indented(t, indented);
    const std::optional<std::string> re = reindent_json_text(t);
    ASSERT_EQ(got.has_value(), expected.has_value());
    ASSERT_EQ(re.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(indented, "");
      continue;
    }
    EXPECT_EQ(*got, *expected);
    // Equality of Json values may compare numbers by value. Comparing the dumped text as well
    // catches a number stored under the wrong kind.
    EXPECT_EQ(got->dump(), expected->dump());  // unsigned, signed and float alike
    EXPECT_EQ(indented, dumps_indented(*expected));
    EXPECT_EQ(*re, indented);
  }
  // "1" must come back unsigned, "-1" signed and "1.0" as a float. These are the kinds that later
  // dumps depend on.
  Json number_kinds;
  std::string ignored;
  number_kinds = *parse_json_indented("[1, -1, 1.0]", ignored);
  EXPECT_TRUE(number_kinds[0].is_number_unsigned());
  EXPECT_TRUE(number_kinds[1].is_number_integer() && !number_kinds[1].is_number_unsigned());
  EXPECT_TRUE(number_kinds[2].is_number_float());
}

// The engine's own parser builds what nlohmann's does, keys in order and a
// repeated key in its first place with its last value, also in objects wide
// enough to be indexed; and it says why it refused a text.
TEST(PyfmtParseJsonBounded, BuildsWhatNlohmannBuildsAndSaysWhyNot) {
  std::vector<std::string> texts = {
      R"({"b":1,"a":2,"b":{"c":[3]}})",
      R"([{"x":[1,{"y":null}],"":""},"s\u00e9",1.5,-2,18446744073709551615,true,[],{}])", " 42 ",
      R"("just text")", "null"};
  // Objects of 31, 32, 33 and 1000 keys cover widths around 32 and one far wider. Each object
  // repeats k0, the middle key and the last key. For n = 31 those are k0, k15 and k30, and k15
  // changes from 15 into an object while keeping its first position.
  for (const int n : {31, 32, 33, 1000}) {
    std::string t = "{";
    for (int i = 0; i < n; ++i) t += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats of the first, a middle and the last key, one of them with an object.
    t += R"("k0":"first again","k)" + std::to_string(n / 2) + R"(":{"k0":[1,2]},"k)" +
         std::to_string(n - 1) + R"(":null,"tail":[{"k1":1,"k1":2}]})";
    // The tail value holds a repeated key inside an array element, so merging is checked below the
    // top level as well.
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.substr(0, 60));
    // The default Json instantiation must keep insertion order and dump exactly as Json::parse
    // does. The nlohmann::json instantiation must dump exactly as nlohmann::json::parse does. The
    // same text therefore checks both key orderings.
    const std::optional<Json> ordered = parse_json_bounded(t);
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(ordered->dump(), Json::parse(t).dump());
    const std::optional<nlohmann::json> sorted = parse_json_bounded<nlohmann::json>(t);
    ASSERT_TRUE(sorted.has_value());
    EXPECT_EQ(sorted->dump(), nlohmann::json::parse(t).dump());
  }

  // On refusal, the optional out-pointer receives nlohmann's exception text for overflow and
  // syntax errors, and "nested too deeply" for the depth bound.
  const struct {
    std::string text;
    std::string why;
  } refused[] = {
      {R"({"a":1e999})", "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
      // Python keeps these integers; written back as floats they would be other numbers.
      {"[-9223372036854775809]",
       "[json.exception.out_of_range.406] number overflow parsing '-9223372036854775809'"},
      {R"({"n":18446744073709551616})",
       "[json.exception.out_of_range.406] number overflow parsing '18446744073709551616'"},
      {"[1,]",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {std::string(300, '[') + std::string(300, ']'), "nested too deeply"},
  };
  for (const auto& r : refused) {
    std::string why;
    EXPECT_FALSE(parse_json_bounded(r.text, &why).has_value());
    EXPECT_EQ(why, r.why);
  }
}

// The filter is called with each key and its depth, where the top-level object's keys are at depth
// 1. Here it drops only "drop" at depth 2. So the "drop" directly inside "keep" disappears, while
// the top-level "drop" and the one inside "b" (depth 3) stay.
TEST(PyfmtParseJsonBounded, AKeyFilterDropsValuesAndStillChecksThem) {
  const JsonKeyFilter keep = [](int depth, const std::string& key) {
    return depth != 2 || key != "drop";
  };
  const std::optional<Json> kept = parse_json_bounded(
      R"({"keep":{"a":1,"drop":[1,{"x":2}],"b":{"drop":3},"drop":"x"},"drop":{"c":[]},"z":1})",
      keep);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->dump(), R"({"keep":{"a":1,"b":{"drop":3}},"drop":{"c":[]},"z":1})");
  // A dropped value is still parsed in full. A trailing comma or an overflowing number under it
  // refuses the whole text.
  EXPECT_FALSE(parse_json_bounded(R"({"keep":{"drop":[1,]}})", keep).has_value());
  EXPECT_FALSE(parse_json_bounded(R"({"keep":{"drop":1e999}})", keep).has_value());
}

// Binary values have no text form. dumps and str both throw std::invalid_argument, even when the
// binary is nested inside an array.
TEST(PyfmtDumps, RefusesBinaryValues) {
  EXPECT_THROW(dumps(Json::binary({1, 2})), std::invalid_argument);
  EXPECT_THROW(str(Json::array({Json::binary({1})})), std::invalid_argument);
}

// 200000 nested arrays go far beyond the parser bounds tested above. dumps and str must still
// write every level back unchanged.
TEST(PyfmtDumps, SurvivesDeepNesting) {
  std::string text(200000, '[');
  text.append(200000, ']');
  const Json deep = Json::parse(text);
  EXPECT_EQ(dumps(deep), text);
  EXPECT_EQ(str(deep), text);
}

// dumps_compact writes no spaces and keeps non-ASCII text and DEL raw. It escapes control
// characters, the quote and the backslash, and writes NaN and infinities as null. Each of the two
// invalid bytes after "a" is replaced separately. Floats keep the same exponent forms as
// float_repr.
TEST(PyfmtDumpsCompact, KeepsRawUtf8AndPythonFloats) {
  const Case<Json, std::string> cases[] = {
      {Json::parse(R"({"a": [1, 2.0, "é"], "b": {"c": null}})"),
       R"({"a":[1,2.0,"é"],"b":{"c":null}})"},
      {Json::array({std::nan(""), std::numeric_limits<double>::infinity()}), "[null,null]"},
      {Json("\x01\n\"\\\x7f/"), R"("\u0001\n\"\\)"
                                "\x7f"
                                R"(/")"},
      {Json("a\xC0\xAF"), "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // pydantic would write 0.000015 and 1e-7; no reader depends on those bytes
      // and one float form for every text is simpler to keep right.
      {Json::array({1.5e-05, 1e-07, 1e16}), "[1.5e-05,1e-07,1e+16]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(dumps_compact(c.in), c.out);
  }
}

// str prints the way Python's print does. A top-level string is written bare. Strings inside
// containers get repr quoting: double quotes when the text holds a single quote and no double
// quote, otherwise single quotes with \' escaped. True, False, None, nan and -inf use Python's
// spelling.
TEST(PyfmtStr, PrintsValuesAsPythonDoes) {
  const Case<Json, std::string> cases[] = {
      {Json::parse(R"([1, "a", {"b": null}])"), "[1, 'a', {'b': None}]"},
      {Json("it's\n"), "it's\n"},  // a top-level string is itself
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(nullptr), "None"},
      {Json(3.0), "3.0"},
      {Json(-7), "-7"},
      {Json::array({std::nan(""), -std::numeric_limits<double>::infinity(), 1e16}),
       "[nan, -inf, 1e+16]"},
      {Json::parse(R"({"it's": ["a\"b", "x'y\"z"]})"), R"({"it's": ['a"b', 'x\'y"z']})"},
      {Json::array({Json::array(), Json::object()}), "[[], {}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(str(c.in), c.out);
  }
}

TEST(PyfmtRepr, QuotesAndEscapesLikeCPython) {
  const Case<std::string, std::string> cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", R"("it's")"},
      {"say \"hi\"", R"('say "hi"')"},
      {"it's \"x\"", R"('it\'s "x"')"},
      {"a\\b\tc\nd\re", R"('a\\b\tc\nd\re')"},
      {"\x00\x1b\x7f"s, R"('\x00\x1b\x7f')"},
      {"\xC2\x85\xC2\xA0\xC2\xAD\xC3\xA9", R"('\x85\xa0\xadé')"},
      {"\xE2\x80\x8B\xE2\x80\x8F\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF",
       R"('\u200b\u200f\u2028\u2029\ufeff')"},
      {"\xE3\x80\x80", R"('\u3000')"},          // ideographic space (Zs)
      {"\xEE\x80\x80", R"('\ue000')"},          // private use
      {"\xCD\xB8", R"('\u0378')"},              // unassigned
      {"\xF3\xA0\x80\x81", R"('\U000e0001')"},  // language tag (Cf)
      {"\xF0\x9F\x98\x80\xE2\x82\xAC", "'\xF0\x9F\x98\x80\xE2\x82\xAC'"},
      {"\xED\xA0\x80", "'\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD'"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(repr(c.in), c.out);
  }
}

// isoformat floors to microseconds, never rounds. 999ns after the epoch prints no fraction. 1ns
// and 1000ns before it both print .999999 of the previous second, and 1001ns before floors to
// .999998. A zero fraction is left out entirely.
TEST(PyfmtIsoformat, FloorsToMicrosecondsOnBothSidesOfTheEpoch) {
  const TimePoint epoch{};
  const Case<TimePoint, const char*> cases[] = {
      {epoch, "1970-01-01T00:00:00+00:00"},
      {epoch + 1500ms, "1970-01-01T00:00:01.500000+00:00"},
      {epoch + 999ns, "1970-01-01T00:00:00+00:00"},
      {epoch - 1ns, "1969-12-31T23:59:59.999999+00:00"},
      {epoch - 1000ns, "1969-12-31T23:59:59.999999+00:00"},
      {epoch - 1001ns, "1969-12-31T23:59:59.999998+00:00"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 123456789ns,
       "2024-02-29T23:59:59.123456+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(isoformat(c.in), c.out);
  }
  // isoformat_z writes the same floored instant with a Z suffix. date_isoformat takes the floored
  // UTC day, so one nanosecond before the epoch is still 1969-12-31.
  EXPECT_EQ(isoformat_z(epoch - 1ns), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(isoformat_z(epoch + 2s), "1970-01-01T00:00:02Z");
  EXPECT_EQ(date_isoformat(epoch - 1ns), "1969-12-31");
  EXPECT_EQ(date_isoformat(sys_days{2024y / 12 / 31} + 23h + 59min), "2024-12-31");
}

// The accepted forms are: a date alone, a T or space separator, minutes with or without seconds,
// one to six fractional digits, and a Z or ±HH:MM offset. The offset is subtracted to reach UTC.
// 10:20+02:30 is 07:50, and 23:00-01:00 is midnight of the next day, so day + 24h.
TEST(PyfmtParseIsoformat, ReadsTheFormsThisSystemWrites) {
  const TimePoint day = sys_days{2024y / 3 / 5};
  const Case<const char*, TimePoint> cases[] = {
      {"2024-03-05", day},
      {"2024-03-05T10:20", day + 10h + 20min},
      {"2024-03-05 10:20:30", day + 10h + 20min + 30s},
      {"2024-03-05T10:20:30.5", day + 10h + 20min + 30s + 500ms},
      {"2024-03-05T10:20:30.000001+00:00", day + 10h + 20min + 30s + 1us},
      {"2024-03-05T10:20:30Z", day + 10h + 20min + 30s},
      {"2024-03-05T10:20+02:30", day + 7h + 50min},
      {"2024-03-05T23:00-01:00", day + 24h},
      {"1969-12-31T23:59:59.999999+00:00", TimePoint{} - 1us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_isoformat(c.in), c.out);
  }
}

// Each of these gives nullopt. They include one-digit fields, February 30, February 29 of a
// non-leap year, year 0000, a lone or missing T, hour 24, minute or second 60, an empty or
// seven-digit fraction, offsets without a colon or of 24 hours, trailing text, and spaces at
// either end.
TEST(PyfmtParseIsoformat, RejectsEverythingElse) {
  for (const char* text : {"",
                           "2024",
                           "2024-3-05",
                           "2024-13-01",
                           "2024-02-30",
                           "2023-02-29",
                           "0000-01-01",
                           "abcd-01-01",
                           "2024-03-05T",
                           "2024-03-05X10:20",
                           "2024-03-05T10",
                           "2024-03-05T24:00",
                           "2024-03-05T10:60",
                           "2024-03-05T10:20:60",
                           "2024-03-05T10:20:30.",
                           "2024-03-05T10:20:30.1234567",
                           "2024-03-05T10:20Zx",
                           "2024-03-05T10:20+01",
                           "2024-03-05T10:20+0100",
                           "2024-03-05T10:20+24:00",
                           "2024-03-05T10:20:30 ",
                           " 2024-03-05",
                           "9999-12-31T00:00"}) {  // beyond the clock's range
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_isoformat(text), std::nullopt);
  }
}

// Positions count code points, not bytes. In the eight-code-point sample the emoji is code point 6
// but starts at byte 7, and slice(s, 6) still begins with its four bytes intact. An end past the
// size clamps. A start at or after the end, or past the size, gives an empty string.
TEST(PyfmtUtf8, CutsOnCodePointsAndCountsInvalidSequencesOnce) {
  const std::string s = "h\xC3\xA9llo \xF0\x9F\x98\x80!";  // "héllo 😀!"
  EXPECT_EQ(codepoint_count(s), 8u);
  EXPECT_EQ(slice(s, 1, 3), "\xC3\xA9l");
  EXPECT_EQ(head(s, 7), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_EQ(slice(s, 6), "\xF0\x9F\x98\x80!");
  EXPECT_EQ(slice(s, 3, 100), "lo \xF0\x9F\x98\x80!");
  EXPECT_EQ(slice(s, 9, 12), "");
  EXPECT_EQ(slice(s, 4, 2), "");
  // A truncated sequence is one unit and is never split; invalid bytes pass through.
  const std::string bad =
      "a\xE2\x82"
      "b\xFF";
  // The units are "a", the cut-off pair, "b" and \xFF, which makes four. slice(bad, 1, 2)
  // therefore returns both bytes of the pair together.
  EXPECT_EQ(codepoint_count(bad), 4u);
  EXPECT_EQ(slice(bad, 1, 2), "\xE2\x82");
  EXPECT_EQ(slice(bad, 3), "\xFF");
}

// Each maximal subpart of an ill-formed sequence becomes one replacement character. A cut-off but
// otherwise valid prefix, such as three bytes of a four-byte form, becomes a single one. Bytes
// that cannot continue a sequence at their position (after an overlong lead, a surrogate lead or a
// lead above the limit) each become their own. In the last case the cut-off pair becomes one
// replacement, and the complete three-byte sequence after it survives.
TEST(PyfmtUtf8, SanitizeReplacesMaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  const Case<std::string, std::string> cases[] = {
      {"plain \xC3\xA9 \xF4\x8F\xBF\xBF", "plain \xC3\xA9 \xF4\x8F\xBF\xBF"},
      {"\x80", r},
      {"\xC0\xAF", r + r},          // overlong lead
      {"\xE0\x80\xAF", r + r + r},  // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},  // surrogate D800
      {"\xF0\x9F\x98", r},          // truncated four-byte form
      {"\xF0\x9F\x98"
       "a",
       r + "a"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\xFE\xFF", r + r + r},
      {"a\xE2\x82\xE2\x82\xAC", "a" + r + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(repr(c.out));
    EXPECT_EQ(sanitize_utf8(c.in), c.out);
  }
}

// The padded form fills the output to a multiple of four characters with "=", and the bare form
// drops the padding. Both must decode back to the same bytes. The \xFB\xFF row checks that the URL
// alphabet's "-" and "_" are used.
TEST(PyfmtBase64Url, EncodesWithAndWithoutPadding) {
  const struct {
    std::string bytes;
    const char* padded;
    const char* bare;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xFB\xFF", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(b64url_encode(c.bytes, true), c.padded);
    EXPECT_EQ(b64url_encode(c.bytes, false), c.bare);
    EXPECT_EQ(b64url_decode(c.padded), c.bytes);
    EXPECT_EQ(b64url_decode(c.bare, false), c.bytes);
  }
}

// The default decoder skips characters outside the alphabet, such as newlines, spaces and "*". It
// also accepts the standard "+" and "/", stops at the first complete pad, and requires full
// padding, so "Zg" and "Zg=" are refused. Passing false makes padding optional, so "Zg=" decodes.
// A lone leftover character such as "Z" is still refused, since it cannot make a byte.
TEST(PyfmtBase64Url, DecodesLikeUrlsafeB64decode) {
  const Case<const char*, std::optional<std::string>> cases[] =
      {
          {"Zg==\n", "f"},      {" Z g = = ", "f"},
          {"Zg==Zm8=", "f"},  // a complete pad ends the input
          {"=Zg==", "f"},     // "=" before two data characters is skipped
          {"+/8=", "\xFB\xFF"}, {"Zm8*=", "fo"},
          {"Zg", std::nullopt}, {"Zg=", std::nullopt},
          {"Z", std::nullopt},  {"Zm9vZ", std::nullopt},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(b64url_decode(c.in), c.out);
  }
  EXPECT_EQ(b64url_decode("Z", false), std::nullopt);
  EXPECT_EQ(b64url_decode("Zg=", false), "f");
}

// Only null, false, a zero of any number kind including -0.0, and empty strings, arrays and
// objects are false. Containers are judged by emptiness alone, so [0] and {"a": null} are true.
TEST(PyfmtPythonTruth, FalsyValuesAreTheEmptyAndTheZero) {
  for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(0u), Json(0.0), Json(-0.0),
                        Json(""), Json::array(), Json::object()}) {
    SCOPED_TRACE(v.dump());
    EXPECT_FALSE(truthy(v));
  }
  for (const Json& v : {Json(true), Json(-1), Json(0.5), Json(" "), Json::array({0}),
                        Json::object({{"a", nullptr}})}) {
    SCOPED_TRACE(v.dump());
    EXPECT_TRUE(truthy(v));
  }
}

// White space here includes U+00A0, U+3000, tab, newline, \x1C and \x1F, but not U+200B.
// collapse_spaces replaces each run with one ASCII space and trims both ends, so " \n " becomes
// empty.
TEST(PyfmtWhiteSpace, StripAndCollapseUsePythonsSpaceSet) {
  // U+00A0 no-break space, U+3000 ideographic space, U+200B zero-width space (not space).
  EXPECT_EQ(strip("\xC2\xA0 gpt-4o\t\xE3\x80\x80\n"), "gpt-4o");
  EXPECT_EQ(strip("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");
  EXPECT_EQ(strip(" \xFF "), "\xFF");  // an invalid byte is never white space
  EXPECT_EQ(strip(" \x1C\x1F "), "");
  EXPECT_EQ(collapse_spaces("  gpt 4.1 \xC2\xA0\t long   context "), "gpt 4.1 long context");
  EXPECT_EQ(collapse_spaces(" \n "), "");
}

}  // namespace
}  // namespace selvarin::pyfmt
