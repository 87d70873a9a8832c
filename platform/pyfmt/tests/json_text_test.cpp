// JSON text written straight into a string must be byte for byte what the
// compact dump of the same values writes, escapes and bad UTF-8 included.
#include "platform/pyfmt/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace selvarin::pyfmt {
namespace {

using Json = nlohmann::ordered_json;

// The reference form is nlohmann's dump with no indent and ensure_ascii off, with invalid UTF-8
// replaced instead of throwing. JsonText's output must equal it byte for byte.
std::string compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each text is both the key and the value of a one-member object, so one input checks key escaping
// and value escaping. The list covers the short escapes, other controls, DEL, two-, three- and
// four-byte UTF-8, truncated sequences and an embedded NUL.
TEST(JsonText, StringsAsTheCompactDumpWritesThem) {
  const std::vector<std::string> texts = {
      "",
      "plain ASCII, punctuation: {}[]:,",
      "quote \" and backslash \\",
      "controls \b\f\n\r\t \x01 \x1f and DEL \x7f",
      "UTF-8: é €  𝄞",
      "bad UTF-8: \xff \xc3 \xe2\x82 end",
      std::string("a NUL \0 inside", 14),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    JsonText out;
    out.begin_object().key(text).value(text).end_object();
    EXPECT_EQ(out.text(), compact(Json{{text, text}}));
  }
}

// Checks comma placement after nested and empty containers, the 64-bit extremes of both signs, and
// a whole Json value written as an array element. The expected tree is built separately with the
// same members in the same order.
TEST(JsonText, NestingSeparatorsAndScalars) {
  JsonText out;
  out.begin_object();
  out.key("t").value(true);
  out.key("f").value(false);
  out.key("n").value(nullptr);
  out.key("min").value(std::numeric_limits<std::int64_t>::min());
  out.key("max").value(std::numeric_limits<std::uint64_t>::max());
  out.key("int").value(-7);
  out.key("empty_list").begin_array().end_array();
  out.key("empty_object").begin_object().end_object();
  out.key("list").begin_array().value("a").begin_object().key("k").value(1).end_object();
  // The Json passed to value() becomes the list's fourth element, so its floats 0.1 and 1.5 must
  // come out as the compact dump writes them.
  out.begin_array().end_array().value(Json{{"x", 0.1}, {"y", Json::array({1.5, "z"})}});
  out.end_array();
  out.end_object();

  Json expected = Json::object();
  expected["t"] = true;
  expected["f"] = false;
  expected["n"] = nullptr;
  expected["min"] = std::numeric_limits<std::int64_t>::min();
  expected["max"] = std::numeric_limits<std::uint64_t>::max();
  expected["int"] = -7;
  expected["empty_list"] = Json::array();
  expected["empty_object"] = Json::object();
  expected["list"] = Json::array(
      {"a", Json{{"k", 1}}, Json::array(), Json{{"x", 0.1}, {"y", Json::array({1.5, "z"})}}});
  EXPECT_EQ(out.text(), compact(expected));
}

}  // namespace
}  // namespace selvarin::pyfmt
