#include "platform/agents/wire.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/agents/errors.hpp"
#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::agents {
namespace {

// The event types whose payload the runner reads; every other event (text and
// argument deltas, progress of hosted tools) is passed over without parsing,
// which is most of a stream.
bool needs_parse(std::string_view type) {
  static constexpr std::array<std::string_view, 7> kRead = {
      "response.created", "response.output_item.done", "response.completed",
      "response.failed",  "response.incomplete",       "error",
      "response.queued"};
  for (std::string_view t : kRead)
    if (t == type) return true;
  return false;
}

// `response.created` and `response.completed` echo the whole request
// (instructions and every tool's schema) inside their response object; these
// are the only fields of it the accumulator reads, so the rest is dropped as it
// is parsed instead of being built into a tree nobody reads.
bool read_from_response(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kKept = {
      "id", "status", "output", "usage", "error", "incomplete_details"};
  for (std::string_view k : kKept)
    if (k == key) return true;
  return false;
}

// The place an `output_item.done` event names, when it is a whole number a
// response's output could reach; an event naming anything else is passed over
// like one without an item.
std::optional<std::size_t> output_index(const Json& data) {
  constexpr std::uint64_t kMaxIndex = 100000;
  const auto it = data.find("output_index");
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > kMaxIndex) return std::nullopt;
    return static_cast<std::size_t>(v);
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0 || static_cast<std::uint64_t>(v) > kMaxIndex) return std::nullopt;
  return static_cast<std::size_t>(v);
}

bool echoes_request(std::string_view type) {
  return type == "response.created" || type == "response.completed";
}

// A strict scanner over JSON text that builds nothing. It accepts no more than
// nlohmann's parser does (JSON grammar, no control characters in strings,
// well-formed UTF-8, paired surrogate escapes); what it refuses goes to that
// parser, which has the last word.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::size_t at() const { return i_; }
  bool done() const { return i_ == s_.size(); }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool take(char c) {
    ws();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool peek(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  // A string; `escaped` tells whether it held a backslash.
  bool string(bool& escaped) {
    escaped = false;
    if (!take('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c >= 0x80) {
        if (!utf8()) return false;
      } else {
        ++i_;
      }
    }
    return false;
  }
  bool value() {
    ws();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    bool escaped = false;
    if (c == '"') return string(escaped);
    if (c == '{') {
      ++i_;
      if (take('}')) return true;
      do {
        if (!string(escaped) || !take(':') || !value()) return false;
      } while (take(','));
      return take('}');
    }
    if (c == '[') {
      ++i_;
      if (take(']')) return true;
      do {
        if (!value()) return false;
      } while (take(','));
      return take(']');
    }
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    return number();
  }

 private:
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool digits() {
    const std::size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }
  bool number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  bool hex4(unsigned& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      out <<= 4;
      if (h >= '0' && h <= '9') {
        out |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        out |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        out |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  bool escape() {
    ++i_;  // the backslash
    if (i_ >= s_.size()) return false;
    const char e = s_[i_++];
    if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) return true;
    if (e != 'u') return false;
    unsigned unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    unsigned low = 0;
    if (!word("\\u") || !hex4(low)) return false;
    return low >= 0xDC00 && low <= 0xDFFF;
  }
  // One well-formed UTF-8 sequence (the Unicode table of well-formed bytes).
  bool utf8() {
    const auto byte = [&](std::size_t k) {
      return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0u;
    };
    const unsigned b0 = byte(0);
    const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    std::size_t n = 0;
    if (in(b0, 0xC2, 0xDF)) {
      n = in(byte(1), 0x80, 0xBF) ? 2 : 0;
    } else if (b0 == 0xE0) {
      n = in(byte(1), 0xA0, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
      n = in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    } else if (b0 == 0xED) {
      n = in(byte(1), 0x80, 0x9F) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    } else if (b0 == 0xF0) {
      n = in(byte(1), 0x90, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    } else if (in(b0, 0xF1, 0xF3)) {
      n = in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    } else if (b0 == 0xF4) {
      n = in(byte(1), 0x80, 0x8F) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    i_ += n;
    return n > 0;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The `response` object at the scanner's position with the members that the
// accumulator never reads cut out, each checked to be valid JSON first; nullopt
// when it is not laid out as the scanner expects.
std::optional<std::string> cut_response(Scanner& scan, std::string_view data) {
  std::string inner = "{";
  bool inner_first = true;
  scan.take('{');
  if (!scan.peek('}')) {
    do {
      scan.ws();
      const std::size_t member_at = scan.at();
      bool member_escaped = false;
      if (!scan.string(member_escaped)) return std::nullopt;
      const std::size_t name_end = scan.at();
      if (!scan.take(':') || !scan.value()) return std::nullopt;
      const std::string_view name = data.substr(member_at + 1, name_end - member_at - 2);
      if (member_escaped || read_from_response(name)) {
        if (!inner_first) inner += ',';
        inner.append(data.substr(member_at, scan.at() - member_at));
        inner_first = false;
      }
    } while (scan.take(','));
  }
  if (!scan.take('}')) return std::nullopt;
  inner += '}';
  return inner;
}

// The event's text with the members of its `response` object that the
// accumulator never reads cut out, each checked to be valid JSON first; nullopt
// when the text is not laid out as the scanner expects.
std::optional<std::string> cut_echo(std::string_view data) {
  Scanner scan(data);
  std::string out = "{";
  bool first = true;
  const auto add = [&](std::string_view part) {
    if (!first) out += ',';
    out += part;
    first = false;
  };
  if (!scan.take('{')) return std::nullopt;
  if (!scan.peek('}')) {
    do {
      scan.ws();
      const std::size_t key_at = scan.at();
      bool escaped = false;
      if (!scan.string(escaped)) return std::nullopt;
      const std::string_view key = data.substr(key_at, scan.at() - key_at);
      if (!scan.take(':')) return std::nullopt;
      if (key == "\"response\"" && scan.peek('{')) {
        const std::optional<std::string> inner = cut_response(scan, data);
        if (!inner) return std::nullopt;
        add(std::string(key) + ":" + *inner);
      } else {
        scan.ws();
        const std::size_t value_at = scan.at();
        if (!scan.value()) return std::nullopt;
        add(std::string(key) + ":" + std::string(data.substr(value_at, scan.at() - value_at)));
      }
    } while (scan.take(','));
  }
  if (!scan.take('}')) return std::nullopt;
  scan.ws();
  if (!scan.done()) return std::nullopt;
  out += '}';
  return out;
}

std::optional<Json> parse_without_echo(std::string_view data) {
  // The fast way for what OpenAI sends; the parser below for anything else.
  if (pyfmt::json_nesting_within(data)) {
    if (const std::optional<std::string> cut = cut_echo(data)) {
      std::optional<Json> parsed = pyfmt::parse_json_bounded(*cut);
      if (parsed) return parsed;
    }
  }
  bool in_response = false;
  return pyfmt::parse_json_bounded(
      data, pyfmt::JsonKeyFilter([&in_response](int depth, const std::string& key) {
        if (depth == 1) {
          in_response = key == "response";
          return true;
        }
        return depth != 2 || !in_response || read_from_response(key);
      }));
}

// Whether an event's text has an `error` key whose value is not null, without
// parsing it. Every response object carries `"error":null`, so the echoes of
// the request in `response.in_progress` would otherwise all be parsed for
// nothing.
bool may_carry_error_key(std::string_view data) {
  constexpr std::string_view key = "\"error\"";
  // Quotes are everywhere in JSON, so a search that starts from the first
  // character of the key would stop at each of them.
  const std::boyer_moore_horspool_searcher search(key.begin(), key.end());
  const auto find = [&](std::size_t from) -> std::size_t {
    const auto hit =
        std::search(data.begin() + static_cast<std::ptrdiff_t>(from), data.end(), search);
    return hit == data.end() ? std::string_view::npos
                             : static_cast<std::size_t>(hit - data.begin());
  };
  for (auto at = find(0); at != std::string_view::npos; at = find(at + 1)) {
    std::size_t i = at + key.size();
    while (i < data.size() &&
           (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r'))
      ++i;
    if (i >= data.size() || data[i] != ':') continue;  // a value, not a key
    ++i;
    while (i < data.size() &&
           (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r'))
      ++i;
    if (data.substr(i, 4) != "null") return true;
  }
  return false;
}

// The `type` of event JSON that starts with it, as OpenAI writes events, without
// parsing; empty (so the event is parsed) when it is written any other way.
std::string_view sniff_type(std::string_view data) {
  constexpr std::string_view key = "{\"type\":\"";
  if (!data.starts_with(key)) return {};
  const auto end = data.find('"', key.size());
  if (end == std::string_view::npos) return {};
  return data.substr(key.size(), end - key.size());
}

std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string with_code(const std::string& what, const std::string& code, const std::string& msg) {
  std::string text = what;
  if (!code.empty()) text += " (" + code + ")";
  text += ": ";
  text += msg.empty() ? std::string("no message") : msg;
  return text;
}

}  // namespace

std::optional<SseEvent> SseParser::feed(std::string_view line) {
  if (line.empty()) {
    if (!has_data_) {
      pending_ = SseEvent{};
      return std::nullopt;
    }
    SseEvent out = std::move(pending_);
    pending_ = SseEvent{};
    has_data_ = false;
    return out;
  }
  if (line.front() == ':') return std::nullopt;
  std::string_view field = line;
  std::string_view value;
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (pending_.data.size() + (has_data_ ? 1 : 0) + value.size() > max_event_bytes_)
      throw ResponseError("OpenAI stream sent an event that is too large", "invalid_event");
    if (has_data_) pending_.data.push_back('\n');
    pending_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    pending_.event.assign(value);
  }
  return std::nullopt;
}

std::optional<SseEvent> SseParser::finish() {
  return feed("");
}

bool ResponseAccumulator::add(const SseEvent& event) {
  ++events_;
  if (event.data.starts_with("[DONE]")) {
    ended_ = true;
    return complete_;
  }
  const std::string_view type = event.event.empty() ? sniff_type(event.data) : event.event;
  const bool may_carry_error = may_carry_error_key(event.data);
  if (!type.empty() && !needs_parse(type) && !may_carry_error) return complete_;
  if (type == "response.created" && !may_carry_error) {
    // Nearly all of it is the echo of the request, and the completed event
    // names the response again.
    created_ = event.data;
    return complete_;
  }

  const std::optional<Json> data =
      echoes_request(type) ? parse_without_echo(event.data) : pyfmt::parse_json_bounded(event.data);
  if (!data) throw ResponseError("OpenAI stream sent an event that is not JSON", "invalid_event");
  add_parsed(*data);
  return complete_;
}

void ResponseAccumulator::add_parsed(const Json& data) {
  if (!data.is_object()) return;
  const std::string type = text_at(data, "type");
  if (auto it = data.find("error"); it != data.end() && pyfmt::truthy(*it)) {
    const Json& error = *it;
    throw ResponseError(with_code("OpenAI stream error", text_at(error, "code"),
                                  error.is_object() ? text_at(error, "message") : error.dump()),
                        text_at(error, "code"));
  }
  if (type == "response.created") {
    if (auto r = data.find("response"); r != data.end()) response_.id = text_at(*r, "id");
  } else if (type == "response.output_item.done") {
    const std::optional<std::size_t> index = output_index(data);
    if (!index || !data.contains("item")) return;
    while (done_items_.size() <= *index) done_items_.push_back(nullptr);
    done_items_[*index] = data["item"];
  } else if (type == "response.completed") {
    const Json& r = data.contains("response") ? data["response"] : Json::object();
    // A response that says it did not complete is a failure whatever the
    // event's name.
    if (const std::string status = text_at(r, "status");
        status == "failed" || status == "incomplete")
      return add_parsed(Json{{"type", "response." + status}, {"response", r}});
    if (const std::string id = text_at(r, "id"); !id.empty()) {
      response_.id = id;
    } else if (!created_.empty()) {
      const std::optional<Json> created = parse_without_echo(created_);
      if (!created)
        throw ResponseError("OpenAI stream sent an event that is not JSON", "invalid_event");
      if (auto it = created->find("response"); it != created->end())
        response_.id = text_at(*it, "id");
    }
    Json output = r.contains("output") && r["output"].is_array() ? r["output"] : Json::array();
    if (output.empty()) {
      for (const Json& item : done_items_)
        if (!item.is_null()) output.push_back(item);
    }
    response_.output = std::move(output);
    response_.usage = r.contains("usage") ? r["usage"] : Json(nullptr);
    complete_ = true;
  } else if (type == "response.failed") {
    const Json& r = data.contains("response") ? data["response"] : Json::object();
    const Json& error = r.contains("error") ? r["error"] : Json::object();
    throw ResponseError(
        with_code("OpenAI response failed", text_at(error, "code"), text_at(error, "message")),
        text_at(error, "code"));
  } else if (type == "response.incomplete") {
    const Json& r = data.contains("response") ? data["response"] : Json::object();
    const Json& details =
        r.contains("incomplete_details") ? r["incomplete_details"] : Json::object();
    const std::string reason = text_at(details, "reason");
    throw ResponseError("OpenAI response incomplete: " + (reason.empty() ? "unknown" : reason),
                        reason);
  } else if (type == "error") {
    throw ResponseError(
        with_code("OpenAI stream error", text_at(data, "code"), text_at(data, "message")),
        text_at(data, "code"));
  }
}

ModelResponse response_from_object(const Json& response) {
  if (!response.is_object())
    throw ResponseError("OpenAI sent an answer that is not a response", "invalid_response");
  ResponseAccumulator acc;
  if (auto it = response.find("error");
      it != response.end() && pyfmt::truthy(*it) && text_at(response, "status") != "failed") {
    // An error answer with status 200: raised as both official clients raise
    // an event that carries one.
    acc.add_parsed(Json{{"type", "error"}, {"error", *it}});
  }
  acc.add_parsed(Json{{"type", "response.completed"}, {"response", response}});
  return acc.take();
}

ModelResponse ResponseAccumulator::take() {
  if (!complete_)
    throw ResponseError("OpenAI stream ended before the response was complete", "stream_ended");
  return std::move(response_);
}

std::string cut_tool_output(std::string output, std::size_t limit) {
  if (output.size() <= limit) return output;
  // The notice's length depends on the count, which depends on the cut: the
  // longest count there can be fixes the room.
  const std::string widest = "\n[" + std::to_string(output.size()) + " characters cut]";
  std::size_t keep = limit > widest.size() ? limit - widest.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(output[keep]) & 0xC0) == 0x80) --keep;
  const std::size_t cut = pyfmt::codepoint_count(std::string_view(output).substr(keep));
  output.resize(keep);
  output += "\n[" + std::to_string(cut) + " characters cut]";
  return output;
}

Json user_input_item(std::string text) {
  return Json{{"content", std::move(text)}, {"role", "user"}};
}

Json function_call_output_item(const std::string& call_id, const std::string& output) {
  return Json{{"call_id", call_id}, {"output", output}, {"type", "function_call_output"}};
}

Json replay_item(const Json& output_item) {
  Json item = output_item;
  if (auto it = item.find("status"); it != item.end() && it->is_null()) item.erase(it);
  return item;
}

std::string message_text(const Json& message) {
  std::string text;
  std::string refusal;
  bool any_text = false;
  const auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return text;
  for (const Json& part : *content) {
    const std::string type = text_at(part, "type");
    if (type == "output_text") {
      text += text_at(part, "text");
      any_text = true;
    } else if (type == "refusal") {
      refusal += text_at(part, "refusal");
    }
  }
  return any_text ? text : refusal;
}

}  // namespace selvarin::agents
