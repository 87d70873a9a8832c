/*
 * Turns the agent runtime's stream events into activity records for the user interface. An agent
 * change or a reasoning, message or handoff event becomes a status record; a tool call or tool
 * output becomes a tool record. Tool records read the tool name, arguments and output from the
 * item's raw wire form first, falling back to the run item's own fields. Each record carries a
 * one-line `detail`, cut to SUMMARY_LIMIT with spaces collapsed, and a longer `body`, indented
 * where it is JSON and cut to BODY_LIMIT.
 */
#include "engine/agent/activity.hpp"

#include <algorithm>
#include <cctype>
#include <variant>

#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::agent {

namespace {

// The keys that make a call's detail, in the order they are shown.
constexpr std::array<std::string_view, 8> kDetailKeys{"symbol", "timeframe", "side", "volume",
                                                      "ticket", "query",     "url",  "kind"};

// Only an object with a non-null `raw_item` gives that member. Any other value, including a
// non-object, is returned unchanged.
const Json& raw_of(const Json& item) {
  if (item.is_object()) {
    const auto it = item.find("raw_item");
    if (it != item.end() && !it->is_null()) return *it;
  }
  return item;
}

// Python's `text[:limit - 1] + "…"` for a text longer than `limit`.
std::string cut(std::string text, std::size_t limit) {
  // No text has more code points than bytes.
  if (text.size() <= limit || pyfmt::codepoint_count(text) <= limit) return text;
  // Keeps `limit - 1` code points so that adding the ellipsis gives exactly `limit`. For example,
  // a 200-code-point text with limit 180 becomes 179 code points plus "…".
  std::string out = pyfmt::head(text, limit > 0 ? limit - 1 : 0);
  out += "…";
  return out;
}

// A key is skipped when it is missing or `pyfmt::truthy` rejects it, so an empty `name` falls
// through to `tool_name`. A non-text value is rendered with `pyfmt::str`. A non-object gives "".
std::string name_from_raw(const Json& raw) {
  if (!raw.is_object()) return {};
  for (const char* key : {"name", "tool_name"}) {
    const auto it = raw.find(key);
    if (it == raw.end() || !pyfmt::truthy(*it)) continue;
    return it->is_string() ? it->get<std::string>() : pyfmt::str(*it);
  }
  return {};
}

// With `indented`, arguments that came as a text also get their indented form
// there, read in the same pass; it stays empty otherwise.
Json args_from_raw(const Json& raw, std::string* indented = nullptr) {
  // Cases are checked in order: a non-object or a missing key gives {}; an object is returned as
  // is; a text is parsed; any other JSON type gives {}. A text that does not parse to an object
  // gives {"raw": text}.
  if (!raw.is_object()) return Json::object();
  const auto it = raw.find("arguments");
  if (it == raw.end()) return Json::object();
  if (it->is_object()) return *it;
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    auto parsed =
        indented ? pyfmt::parse_json_indented(text, *indented) : pyfmt::parse_json_bounded(text);
    if (parsed && parsed->is_object()) return std::move(*parsed);
    // Clearing it makes `tool_call_record` build the body from {"raw": text} rather than from a
    // reindented value that was not an object.
    if (indented) indented->clear();
    return Json{{"raw", text}};
  }
  return Json::object();
}

// Only null is skipped, so an `output` of false, 0 or "" is still returned ahead of `result`. Null
// is returned when no key qualifies.
Json output_from_raw(const Json& raw) {
  if (!raw.is_object()) return nullptr;
  for (const char* key : {"output", "result", "content"}) {
    const auto it = raw.find(key);
    if (it != raw.end() && !it->is_null()) return *it;
  }
  return nullptr;
}

// The output summary and body of a text.
std::string summarize_text(std::string_view text, std::size_t limit) {
  // Plain ASCII has nothing to replace.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return cut(pyfmt::collapse_spaces(text), limit);
  return cut(pyfmt::collapse_spaces(pyfmt::sanitize_utf8(text)), limit);
}

// A text that reindents as JSON is shown in that indented form. Any other text keeps its own line
// breaks, since only the summary collapses white space.
std::string body_of_text(std::string_view text, std::size_t limit) {
  if (auto indented = pyfmt::reindent_json_text(text)) return cut(std::move(*indented), limit);
  return cut(pyfmt::sanitize_utf8(text), limit);
}

// Null, arrays and objects are left out of the fallback detail in `summarize_args`.
bool is_scalar(const Json& v) {
  return v.is_string() || v.is_number() || v.is_boolean();
}

// An empty record with room for every key it can get, so that adding them
// never moves the ones already there.
ActivityRecord new_record() {
  ActivityRecord r = Json::object();
  // Eight matches the eight keys an ActivityRecord can hold. `ordered_json` keeps its members in a
  // vector, which is why it can reserve.
  r.get_ref<Json::object_t&>().reserve(8);
  return r;
}

ActivityRecord status_record(std::string_view kind, std::string_view label) {
  ActivityRecord r = new_record();
  r["type"] = "status";
  r["kind"] = kind;
  r["label"] = label;
  return r;
}

// Members are added in a fixed order, and `ordered_json` keeps that order when the record is
// serialized.
ActivityRecord tool_call_record(const agents::RunItem& item) {
  std::string tool = tool_name_from_item(item);
  std::string indented;
  Json args = args_from_raw(item.raw_item, &indented);
  ActivityRecord r = new_record();
  r["type"] = "tool_call";
  r["kind"] = "tool";
  // The label is taken before `tool` is moved into the record.
  std::string label = tool_label(tool);
  r["tool"] = std::move(tool);
  r["label"] = std::move(label);
  r["detail"] = summarize_args(args);
  // Empty arguments give a null body. Text arguments use the indented form made while parsing
  // them. Arguments that came as an object are dumped indented, for example {"symbol":"EURUSD"}
  // shown over three lines.
  if (args.empty())
    r["body"] = nullptr;
  else if (!indented.empty())
    r["body"] = cut(std::move(indented), BODY_LIMIT);
  else
    r["body"] = format_output_body(args);
  // Moved in last because `summarize_args` and the body step still read `args`.
  r["arguments"] = std::move(args);
  r["status"] = "running";
  return r;
}

ActivityRecord tool_result_record(const agents::RunItem& item) {
  std::string tool = tool_name_from_item(item);
  std::string detail, body;
  // A function-call output item holds its text directly. That text is summarized from the string
  // itself rather than wrapped in a JSON value first.
  if (item.type == agents::RunItemType::tool_call_output) {
    // The text we sent back, read where it lies.
    detail = summarize_text(item.output, SUMMARY_LIMIT);
    body = body_of_text(item.output, BODY_LIMIT);
  } else {
    const Json output = tool_output_from_item(item);
    detail = summarize_output(output);
    body = format_output_body(output);
  }
  // Body falls back to the detail when the body is empty, and is null only when both are empty.
  Json body_value = nullptr;
  if (!body.empty())
    body_value = std::move(body);
  else if (!detail.empty())
    body_value = detail;
  ActivityRecord r = new_record();
  r["type"] = "tool_result";
  r["kind"] = "tool";
  std::string label = tool_label(tool);
  r["tool"] = std::move(tool);
  r["label"] = std::move(label);
  r["detail"] = std::move(detail);
  r["body"] = std::move(body_value);
  r["status"] = "done";
  return r;
}

}  // namespace

// Tried first against the table, by exact name. Otherwise "_get_ACCOUNT_" becomes " get ACCOUNT ",
// is trimmed to "get ACCOUNT" and cased to "Get account". Bytes of 0x80 and above keep their case;
// a name of only underscores or blanks gives "Tool".
std::string tool_label(std::string_view tool) {
  for (const auto& [name, label] : TOOL_LABELS)
    if (name == tool) return std::string(label);
  std::string words(tool);
  std::replace(words.begin(), words.end(), '_', ' ');
  std::string out(pyfmt::strip(words));
  if (out.empty()) return "Tool";
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 0x80) continue;
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

std::string tool_name_from_item(const Json& item) {
  // An empty name, including the case where the raw item has none, becomes "tool".
  std::string name = name_from_raw(raw_of(item));
  return name.empty() ? "tool" : name;
}

Json tool_args_from_item(const Json& item) {
  return args_from_raw(raw_of(item));
}

// A non-object item reaches `output_from_raw` unchanged through `raw_of`, which then gives null.
Json tool_output_from_item(const Json& item) {
  if (item.is_object()) {
    const auto it = item.find("output");
    if (it != item.end() && !it->is_null()) return *it;
  }
  return output_from_raw(raw_of(item));
}

std::string tool_name_from_item(const agents::RunItem& item) {
  // The run item's own `tool_name` stands in only when the raw item yields nothing.
  std::string name = name_from_raw(item.raw_item);
  if (name.empty()) name = item.tool_name;
  return name.empty() ? "tool" : name;
}

Json tool_args_from_item(const agents::RunItem& item) {
  return args_from_raw(item.raw_item);
}

Json tool_output_from_item(const agents::RunItem& item) {
  // The text we sent back is the item's own output; other items have none.
  if (item.type == agents::RunItemType::tool_call_output) return item.output;
  return output_from_raw(item.raw_item);
}

// Known keys come first, in `kDetailKeys` order rather than argument order. Text values appear
// without quotes. For example, {"volume":0.1,"symbol":"EURUSD","side":"buy"} gives "symbol=EURUSD,
// side=buy, volume=0.1".
std::string summarize_args(const Json& arguments) {
  if (!arguments.is_object() || arguments.empty()) return {};
  std::string out;
  out.reserve(64);
  const auto add = [&](std::string_view key, const Json& value) {
    if (!out.empty()) out += ", ";
    out += key;
    out += '=';
    if (value.is_string())
      out += value.get_ref<const std::string&>();
    else
      out += pyfmt::str(value);
  };
  for (std::string_view key : kDetailKeys) {
    const auto it = arguments.find(key);
    if (it == arguments.end() || it->is_null()) continue;
    // An empty text counts as absent, just like null.
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    add(key, *it);
  }
  if (!out.empty()) return out;
  // The fallback looks at the first three entries only, and a non-scalar entry still uses up a
  // place. For example, {"a":[1],"b":2,"c":"x","d":3} gives "b=2, c=x".
  std::size_t taken = 0;
  for (auto it = arguments.begin(); it != arguments.end() && taken < 3; ++it, ++taken)
    if (is_scalar(*it)) add(it.key(), *it);
  return out;
}

std::string summarize_output(const Json& value, std::size_t limit) {
  if (value.is_null()) return {};
  // A text is shown without JSON quotes. Other scalars go through `pyfmt::str`, and containers are
  // dumped on one line before spaces are collapsed.
  if (value.is_string()) return summarize_text(value.get_ref<const std::string&>(), limit);
  std::string text;
  if (value.is_object() || value.is_array())
    text = pyfmt::dumps(value);
  else
    text = pyfmt::str(value);
  return cut(pyfmt::collapse_spaces(text), limit);
}

std::string format_output_body(const Json& value, std::size_t limit) {
  if (value.is_null()) return {};
  std::string text;
  if (value.is_string()) {
    // A JSON text is reindented, while any other text is cut as it is.
    return body_of_text(value.get_ref<const std::string&>(), limit);
  } else if (value.is_object() || value.is_array()) {
    text = pyfmt::dumps_indented(value);
  } else {
    text = pyfmt::str(value);
  }
  return cut(std::move(text), limit);
}

// Any event that is not an agent change is read as a run item event and dispatched on its name.
std::optional<ActivityRecord> map_stream_event(const agents::StreamEvent& event) {
  if (const auto* changed = std::get_if<agents::AgentUpdatedEvent>(&event)) {
    // An unnamed agent is shown as "Using Agent", and the detail carries the same name.
    const std::string name = changed->agent_name.empty() ? "Agent" : changed->agent_name;
    ActivityRecord r = status_record("agent", "Using " + name);
    r["detail"] = name;
    return r;
  }
  const auto& run_item = std::get<agents::RunItemEvent>(event);
  const std::string& name = run_item.name;
  if (name == "tool_called") return tool_call_record(run_item.item);
  if (name == "tool_output") return tool_result_record(run_item.item);
  if (name == "reasoning_item_created") {
    ActivityRecord r = status_record("reasoning", "Reasoning");
    r["detail"] = "Working through the next step…";
    r["status"] = "running";
    return r;
  }
  if (name == "message_output_created") {
    ActivityRecord r = status_record("message", "Writing response");
    r["status"] = "running";
    return r;
  }
  // The framework spells the second one "handoff_occured"; both are accepted.
  if (name == "handoff_requested" || name == "handoff_occured" || name == "handoff_occurred") {
    ActivityRecord r = status_record("handoff", "Handing off to specialist");
    r["status"] = "running";
    return r;
  }
  // Any other run item name is not shown, so no record is made for it.
  return std::nullopt;
}

}  // namespace selvarin::agent
