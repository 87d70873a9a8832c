/*
 * Turns the argument text a model sent for a function call into the object a tool body receives,
 * or into an error message the model can act on. check_arguments parses the text with a bounded
 * parser, then walks the tool's declared parameters in declared order: it fills a default when a
 * value is missing, runs each given value through coerce, and gathers every mismatch into one
 * message joined by "; " instead of stopping at the first. Only declared names are copied into the
 * result, so unknown keys drop out without any separate step.
 */
#include "platform/agents/tool_arguments.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/pyfmt/json_parse.hpp"

namespace selvarin::agents {
namespace {

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// An optional leading '+' is skipped first, because from_chars does not accept one. Empty digits,
// any trailing text or a value outside int64 gives nullopt. For example, "+24" gives 24, while "24
// " and "+" give nullopt.
std::optional<std::int64_t> integer_from_text(const std::string& text) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
  return value;
}

std::optional<double> number_from_text(const std::string& text) {
  // Text that is only whitespace is refused up front. strtod skips leading whitespace, so " 0.5"
  // still parses, but any trailing text leaves end short of the string's end and is refused. "inf"
  // and "nan" parse, and isfinite then rejects them.
  if (text.empty() || is_blank(text)) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> integer_from_float(double value) {
  // Only a finite, whole double passes, so 12.0 becomes 12 while 1.5 and NaN do not.
  if (!std::isfinite(value) || std::floor(value) != value) return std::nullopt;
  // The ±9.2e18 bounds sit just inside the int64 range of about ±9.22e18, so the cast below always
  // has a value it can hold.
  if (value < -9.2e18 || value > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// The value as the parameter's type, or nullopt when it cannot be one.
std::optional<Json> coerce(const Param& p, const Json& value) {
  // Null passes only for a nullable parameter. A non-nullable null that reaches here has no
  // default, because check_arguments already turned such a null into the default.
  if (value.is_null()) return p.nullable ? std::optional<Json>(nullptr) : std::nullopt;
  switch (p.type) {
    case ParamType::string:
      if (value.is_string()) return value;
      return std::nullopt;
    case ParamType::integer:
      // An integer is kept as it is, and an integral float such as 12.0 is turned into an integer.
      // A fraction, a string holding a fraction, or a boolean is refused.
      if (value.is_number_integer()) return value;
      if (value.is_number_float()) {
        if (auto i = integer_from_float(value.get<double>())) return Json(*i);
        return std::nullopt;
      }
      if (value.is_string()) {
        if (auto i = integer_from_text(value.get<std::string>())) return Json(*i);
      }
      return std::nullopt;
    case ParamType::number:
      // Every accepted number is stored as a double, so an integer 1 goes to the body as 1.0.
      if (value.is_number()) return Json(value.get<double>());
      if (value.is_string()) {
        if (auto d = number_from_text(value.get<std::string>())) return Json(*d);
      }
      return std::nullopt;
    case ParamType::boolean:
      if (value.is_boolean()) return value;
      // Only the exact strings "true" and "false" are taken. "True", "1" and 1 are refused.
      if (value == "true") return Json(true);
      if (value == "false") return Json(false);
      return std::nullopt;
  }
  return std::nullopt;
}

const char* expected_text(const Param& p) {
  switch (p.type) {
    case ParamType::string:
      return p.nullable ? "expected a string or null" : "expected a string";
    case ParamType::integer:
      return p.nullable ? "expected an integer or null" : "expected an integer";
    case ParamType::number:
      return p.nullable ? "expected a number or null" : "expected a number";
    case ParamType::boolean:
      return p.nullable ? "expected a boolean or null" : "expected a boolean";
  }
  return "unexpected value";
}

// nlohmann's errors start with "[json.exception.parse_error.101] ".
std::string parse_error_detail(const std::string& what) {
  // Everything up to and including the first "] " is dropped, so the model sees only the parser's
  // own text. A message without that marker passes through whole.
  const auto close = what.find("] ");
  return close == std::string::npos ? what : what.substr(close + 2);
}

}  // namespace

CheckedArguments check_arguments(const FunctionTool& tool, std::string_view arguments) {
  CheckedArguments out;
  Json parsed = Json::object();
  // Blank text stands for {}, so a tool without parameters can be called with empty arguments.
  if (!is_blank(arguments)) {
    // Whatever the parser refuses (syntax, a number out of range, depth) goes
    // back to the model as its own mistake, never as a failure of the turn.
    std::string why;
    std::optional<Json> doc = pyfmt::parse_json_bounded<Json>(arguments, &why);
    if (!doc) {
      out.error = "Invalid JSON input for tool " + tool.name + ": " + parse_error_detail(why);
      return out;
    }
    parsed = std::move(*doc);
  }
  // Valid JSON that is not an object, such as [1,2], is refused here with its own message.
  if (!parsed.is_object()) {
    out.error = "Invalid JSON input for tool " + tool.name + ": expected a JSON object";
    return out;
  }

  Json args = Json::object();
  std::string problems;
  auto problem = [&](const std::string& name, const char* text) {
    if (!problems.empty()) problems += "; ";
    problems += name + ": " + text;
  };
  for (const Param& p : tool.params) {
    const auto it = parsed.find(p.name);
    // A null for a non-nullable parameter that has a default counts as missing. For example,
    // {"hours":null} gives hours 48. A null for a nullable parameter goes on to coerce and stays
    // null.
    if (it == parsed.end() || (it->is_null() && !p.nullable && p.default_value)) {
      if (p.default_value) {
        args[p.name] = *p.default_value;
      } else {
        problem(p.name, "field required");
      }
      continue;
    }
    if (auto value = coerce(p, *it)) {
      args[p.name] = std::move(*value);
    } else {
      problem(p.name, expected_text(p));
    }
  }
  // All problems come back together, so the model can correct every field in one retry.
  if (!problems.empty()) {
    out.error = "Invalid arguments for tool " + tool.name + ": " + problems;
    return out;
  }
  out.args = std::move(args);
  return out;
}

}  // namespace selvarin::agents
