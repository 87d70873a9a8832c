/*
 * Tests the schema layer with one record, `Outer`, that holds a field of every supported kind,
 * including a nested `Inner`, the `Colour` literal, a check and a transform. Most tests go through
 * `errors_of`, which parses a body and hands back any thrown failures as a JSON array of {type,
 * loc, msg}, so an expectation compares whole error lists. The tests cover the accept and reject
 * table, defaults and unknown keys, error order and nested locs, presence, update reads, map
 * order, writing with round trips, and the wording of literal errors.
 */
#include "platform/validate/schema.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace selvarin::validate {
namespace {

enum class Colour { red, green, blue };

}  // namespace

// Declared directly in selvarin::validate rather than in the anonymous namespace, because an
// explicit specialisation has to be in the namespace that encloses the primary template.
template <>
struct LiteralTraits<Colour> {
  // The order of this table is the order of the texts in the literal error message.
  static constexpr std::array<std::pair<std::string_view, Colour>, 3> values{
      {{"red", Colour::red}, {"green", Colour::green}, {"blue", Colour::blue}}};
};

namespace {

// Every kind of field the layer supports, one of each.
struct Inner {
  // Required and with no default, so an object without "label" reports "missing" at ["…",
  // "label"].
  std::string label;  // required
  std::optional<double> weight;
  static const Schema<Inner>& schema();
  bool operator==(const Inner&) const = default;
};

// The defaults differ from what the tests send, so a test can tell a default that was kept from a
// value that was read.
struct Outer {
  std::string text = "t";
  std::int64_t count = 7;
  double ratio = 2.0;
  bool flag = true;
  std::optional<std::int64_t> maybe;
  std::vector<std::string> tags;
  OrderedMap<Inner> by_key;
  // Written by `dump` as {"label": "x", "weight": null}.
  Inner inner{"x", std::nullopt};
  std::vector<Inner> items;
  Colour colour = Colour::red;
  std::string trimmed;
  static const Schema<Outer>& schema();
  bool operator==(const Outer&) const = default;
};

// Returns only the message; the layer adds "Value error, ". Zero passes.
std::optional<std::string> not_negative(const double& v) {
  if (v >= 0) return std::nullopt;
  return "must not be negative";
}

const Schema<Inner>& Inner::schema() {
  static const auto s = Schema<Inner>()
                            .field("label", &Inner::label, {.required = true})
                            .field("weight", &Inner::weight);
  return s;
}

// The order of this table decides the order in which errors are reported and keys are written,
// whatever the order of the keys in the input.
const Schema<Outer>& Outer::schema() {
  static const auto s =
      Schema<Outer>()
          .field("text", &Outer::text)
          .field("count", &Outer::count)
          .field("ratio", &Outer::ratio, {.checks = {not_negative}})
          .field("flag", &Outer::flag)
          .field("maybe", &Outer::maybe)
          .field("tags", &Outer::tags)
          .field("by_key", &Outer::by_key)
          .field("inner", &Outer::inner)
          .field("items", &Outer::items)
          .field("colour", &Outer::colour)
          // The check sees the transformed value: a blank-only text fails.
          .field("trimmed", &Outer::trimmed,
                 {.transform =
                      [](const std::string& v) { return v.substr(0, v.find_last_not_of(' ') + 1); },
                  .checks = {[](const std::string& v) -> std::optional<std::string> {
                    // For "   ", `find_last_not_of` gives npos and npos + 1 wraps to 0, so the
                    // transform produces "" and this check fails; "ok  " becomes "ok" and passes.
                    if (v.empty()) return "must not be blank";
                    return std::nullopt;
                  }}});
  return s;
}

// Converts errors to JSON so that a failing expectation prints the whole list.
Json errors_json(const Errors& errors) {
  Json out = Json::array();
  for (const auto& e : errors)
    out.push_back(Json{{"type", e.type}, {"loc", e.loc}, {"msg", e.msg}});
  return out;
}

// An empty array means the body was accepted.
Json errors_of(const Json& data) {
  try {
    parse<Outer>(data);
  } catch (const ValidationError& e) {
    return errors_json(e.errors());
  }
  return Json::array();
}

struct TypeCase {
  const char* field;
  Json input;
  const char* type;  // "" when the input is accepted
  const char* msg;
};

// Each body names only one field. Fields left out keep their defaults and `Inner`'s required label
// is checked only inside a given object, so any error must sit at [field].
TEST(SchemaRead, EachTypeAcceptsAndRejectsPerTheTypeTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const char* const valid_int = "Input should be a valid integer";
  // Edge cases: null is rejected by non-optional text, `true` is not an integer, 2^63 fails both
  // as an unsigned and as a float while -2^63 passes, and an integer is accepted for the enum only
  // as text, so 1 is a literal error.
  const TypeCase cases[] = {
      {"text", "abc", "", ""},
      {"text", 5, "string_type", "Input should be a valid string"},
      {"text", nullptr, "string_type", "Input should be a valid string"},
      {"count", -3, "", ""},
      {"count", 4.0, "", ""},
      {"count", 1.5, "int_from_float",
       "Input should be a valid integer, got a number with a fractional part"},
      {"count", "5", "int_type", valid_int},
      {"count", true, "int_type", valid_int},
      {"count", 9223372036854775807ULL, "", ""},
      {"count", 9223372036854775808ULL, "int_type", valid_int},
      {"count", 9223372036854775808.0, "int_type", valid_int},
      {"count", -9223372036854775808.0, "", ""},
      {"count", inf, "finite_number", "Input should be a finite number"},
      {"ratio", 3, "", ""},
      {"ratio", 18446744073709551615ULL, "", ""},
      {"ratio", "1.0", "float_type", "Input should be a valid number"},
      {"ratio", false, "float_type", "Input should be a valid number"},
      {"ratio", nan, "finite_number", "Input should be a finite number"},
      {"ratio", -inf, "finite_number", "Input should be a finite number"},
      {"ratio", -1.0, "value_error", "Value error, must not be negative"},
      {"flag", false, "", ""},
      {"flag", 1, "bool_type", "Input should be a valid boolean"},
      {"flag", "true", "bool_type", "Input should be a valid boolean"},
      {"maybe", nullptr, "", ""},
      {"maybe", 2.5, "int_from_float",
       "Input should be a valid integer, got a number with a fractional part"},
      {"tags", Json::array(), "", ""},
      {"tags", "a", "list_type", "Input should be a valid list"},
      {"tags", Json::object(), "list_type", "Input should be a valid list"},
      {"by_key", Json::array(), "dict_type", "Input should be a valid dictionary"},
      {"inner", "x", "model_type",
       "Input should be a valid dictionary or object to extract fields from"},
      {"inner", nullptr, "model_type",
       "Input should be a valid dictionary or object to extract fields from"},
      {"colour", "blue", "", ""},
      {"colour", "Blue", "literal_error", "Input should be 'red', 'green' or 'blue'"},
      {"colour", 1, "literal_error", "Input should be 'red', 'green' or 'blue'"},
      {"trimmed", "ok  ", "", ""},
      {"trimmed", "   ", "value_error", "Value error, must not be blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.input.dump());
    const Json errors = errors_of(Json{{c.field, c.input}});
    // An empty type marks an input that must be accepted.
    if (*c.type == '\0') {
      EXPECT_EQ(errors, Json::array());
    } else {
      // ASSERT stops the case here so that `errors[0]` is never read from an empty list.
      ASSERT_EQ(errors.size(), 1u) << errors.dump();
      EXPECT_EQ(errors[0], (Json{{"type", c.type}, {"loc", {c.field}}, {"msg", c.msg}}));
    }
  }
}

// 4.0 is stored as the integer 4, 3 as the double 3.0, and "ok  " as "ok" after the transform.
TEST(SchemaRead, ConvertedValuesLandAsTheFieldType) {
  const Outer o = parse<Outer>(Json{{"count", 4.0}, {"ratio", 3}, {"trimmed", "ok  "}});
  EXPECT_EQ(o.count, 4);
  EXPECT_EQ(o.ratio, 3.0);
  EXPECT_EQ(o.trimmed, "ok");
  // `Codec<double>` writes a double, so a ratio read from the integer 3 goes out as a float.
  EXPECT_TRUE(dump(o)["ratio"].is_number_float());
}

// Only `count` differs from a default-built `Outer`; the unknown key leaves no trace and causes no
// error.
TEST(SchemaRead, MissingFieldsKeepDefaultsAndUnknownKeysAreIgnored) {
  const Outer o = parse<Outer>(Json{{"unknown", 1}, {"count", 9}});
  Outer expected;
  expected.count = 9;
  EXPECT_EQ(o, expected);
}

// Expected order: table order text, tags, by_key, inner, items; index order within a list; key
// order as read within a map; and `Inner`'s table order within each object. A null inside a list
// of text fails, since the elements are not optional.
TEST(SchemaRead, CollectsEveryFailureInFieldOrderWithNestedLocs) {
  // Keys in a different order from the table: errors still follow the table.
  const Json data = Json::parse(R"({
    "items": [{"label": "a"}, {"weight": 1}, {"label": 3, "weight": "w"}],
    "by_key": {"EURUSD": {"label": "e", "weight": "heavy"}, "GBPUSD": {"label": "g"}},
    "text": 1,
    "inner": {},
    "tags": ["a", 2, "c", null]
  })");
  EXPECT_EQ(errors_of(data), Json::parse(R"([
    {"type":"string_type","loc":["text"],"msg":"Input should be a valid string"},
    {"type":"string_type","loc":["tags",1],"msg":"Input should be a valid string"},
    {"type":"string_type","loc":["tags",3],"msg":"Input should be a valid string"},
    {"type":"float_type","loc":["by_key","EURUSD","weight"],"msg":"Input should be a valid number"},
    {"type":"missing","loc":["inner","label"],"msg":"Field required"},
    {"type":"missing","loc":["items",1,"label"],"msg":"Field required"},
    {"type":"string_type","loc":["items",2,"label"],"msg":"Input should be a valid string"},
    {"type":"float_type","loc":["items",2,"weight"],"msg":"Input should be a valid number"}
  ])"));
}

// `expect_record` fails before any field is looked at, giving one "model_type" error with the root
// loc [].
TEST(SchemaRead, NonObjectTopLevelIsOneErrorAtTheRoot) {
  for (const Json& data : {Json::array(), Json("x"), Json(nullptr), Json(3)}) {
    SCOPED_TRACE(data.dump());
    EXPECT_EQ(errors_of(data), Json::parse(R"([{"type":"model_type","loc":[],
                "msg":"Input should be a valid dictionary or object to extract fields from"}])"));
  }
}

// `body` is a named frame because a temporary parent does not compile. The missing label and the
// wrong weight are both reported under "body", and neither message repeats the given text.
TEST(SchemaRead, ErrorsGoUnderTheGivenBaseAndCarryNoInput) {
  Errors errors;
  Path root;
  Path body(root, "body");
  const Json secret = "sk-secret-key";
  read<Inner>(Json{{"weight", secret}}, errors, body);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].loc, (Json{"body", "label"}));
  EXPECT_EQ(errors[1].loc, (Json{"body", "weight"}));
  for (const auto& e : errors) EXPECT_EQ(e.msg.find("sk-secret"), std::string::npos);
}

// "maybe" counts as named even though its value is null; "extra" is not a field and "text" was not
// given.
TEST(SchemaRead, PresenceListsNamedFieldsIncludingNulls) {
  Presence present;
  const Outer o = parse<Outer>(Json{{"maybe", nullptr}, {"count", 1}, {"extra", 2}}, present);
  EXPECT_TRUE(present.has("maybe"));
  EXPECT_TRUE(present.has("count"));
  EXPECT_FALSE(present.has("text"));
  EXPECT_FALSE(present.has("extra"));
  EXPECT_EQ(o.maybe, std::nullopt);
}

// "purple" passes as plain text, null passes for the non-optional flag, -1 skips the ratio check,
// and "   " skips the transform and check. 3.0 comes back as 3, -1 as -1.0, and the nested inner
// is read and written by `Inner`'s own schema, so its weight appears as null. The output keeps
// table order.
TEST(SchemaReadUpdate, NamedFieldsOnlyNullForAnyLiteralsAsTextOwnChecksLeftToTheRecord) {
  Errors errors;
  Presence present;
  const Json values = Outer::schema().read_update(
      Json::parse(R"({"colour": "purple", "flag": null, "ratio": -1, "trimmed": "   ",
                      "count": 3.0, "inner": {"label": "i"}, "extra": 1})"),
      Path{}, errors, present);
  EXPECT_TRUE(errors.empty()) << errors_json(errors);
  // Table order, written back as read; the record's own read then judges them.
  EXPECT_EQ(values, Json::parse(R"({"count": 3, "ratio": -1.0, "flag": null,
                                    "inner": {"label": "i", "weight": null},
                                    "colour": "purple", "trimmed": "   "})"));
  // Fields are added to `present` in table order, not input order, and "extra" is left out.
  EXPECT_EQ(present.fields(),
            (std::vector<std::string>{"count", "ratio", "flag", "inner", "colour", "trimmed"}));

  // Types are still checked, a nested record's own checks and required fields too.
  Errors failed;
  Presence named;
  // Because a literal is read as text here, the integer 1 for "colour" gives "string_type" rather
  // than a literal error, and the empty inner object still reports its missing label.
  Outer::schema().read_update(Json::parse(R"({"colour": 1, "text": 2, "inner": {}})"), Path{},
                              failed, named);
  EXPECT_EQ(errors_json(failed), Json::parse(R"([
    {"type":"string_type","loc":["text"],"msg":"Input should be a valid string"},
    {"type":"missing","loc":["inner","label"],"msg":"Field required"},
    {"type":"string_type","loc":["colour"],"msg":"Input should be a valid string"}
  ])"));
}

// The keys keep their input order b, a, c and are not sorted.
TEST(SchemaRead, MapKeepsTheOrderKeysWereRead) {
  const Outer o = parse<Outer>(Json::parse(
      R"({"by_key": {"b": {"label": "1"}, "a": {"label": "2"}, "c": {"label": "3"}}})"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.by_key) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
}

// The expected keys come from the schema itself, so the test follows any change to the field
// table.
TEST(SchemaWrite, WritesEveryFieldInTableOrderAndRoundTrips) {
  Outer o;
  o.maybe = 3;
  o.tags = {"x"};
  o.by_key["k"] = Inner{"l", 0.5};
  o.items = {Inner{"i", std::nullopt}};
  o.colour = Colour::green;
  // A value that passes the check is needed for the round trip: the default "" would fail "must
  // not be blank" when the dump is parsed again.
  o.trimmed = "t";
  const Json out = dump(o);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < Outer::schema().size(); ++i)
    expected.push_back(Outer::schema().name(i));
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(out["inner"], (Json{{"label", "x"}, {"weight", nullptr}}));
  EXPECT_EQ(out["colour"], "green");
  EXPECT_EQ(parse<Outer>(out), o);
}

// Empty lists and maps are written as [] and {}, never as null.
TEST(SchemaWrite, EmptyContainersKeepTheirShape) {
  const Json out = dump(Outer{});
  EXPECT_TRUE(out["tags"].is_array());
  EXPECT_TRUE(out["by_key"].is_object());
  EXPECT_TRUE(out["items"].is_array());
}

// One text is written alone, and two are joined only by " or ".
TEST(LiteralError, ListsTheTextsAsPythonWould) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"autonomous", "confirm"};
  Errors errors;
  add_literal_error(errors, Path{}, one);
  add_literal_error(errors, Path{}, two);
  EXPECT_EQ(errors[0].msg, "Input should be 'a'");
  EXPECT_EQ(errors[1].msg, "Input should be 'autonomous' or 'confirm'");
}

}  // namespace
}  // namespace selvarin::validate
