#include "engine/desk/floor.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::desk {

namespace {

// One UTF-8 code point at `i`: its value and byte length. A byte that does not
// start a valid sequence is taken alone with a value that is no white space.
struct CodePoint {
  std::uint32_t value;
  std::size_t length;
};

CodePoint decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  std::uint32_t v = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    v = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    v = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    v = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (i + len > s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    v = (v << 6) | (b & 0x3F);
  }
  return {v, len};
}

// str.isspace() of Python: tool names come from the model and may carry a
// no-break space or an ideographic blank around them.
bool is_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view strip(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto cp = decode(s, begin);
    if (!is_space(cp.value)) break;
    begin += cp.length;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const auto cp = decode(s, i);
    i += cp.length;
    if (!is_space(cp.value)) end = i;
  }
  return s.substr(begin, end - begin);
}

// Python's truth of a JSON value: null, false, 0, "", [] and {} are false.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : pyfmt::str(v);
}

bool contains(const std::set<std::string, std::less<>>& set, std::string_view name) {
  return set.find(name) != set.end();
}

Json sorted_list(const std::set<std::string, std::less<>>& set) {
  // A std::set of UTF-8 texts is already in code-point order, as Python sorts.
  Json out = Json::array();
  for (const auto& name : set) out.push_back(name);
  return out;
}

}  // namespace

bool is_specialist_tool(std::string_view name) {
  return std::find(SPECIALIST_TOOLS.begin(), SPECIALIST_TOOLS.end(), name) !=
         SPECIALIST_TOOLS.end();
}

void TurnTrace::reset_turn() {
  tools_used.clear();
  specialists.clear();
  notes.clear();
}

void TurnTrace::mark(std::optional<std::string_view> tool, const Json& payload) {
  const std::string_view name = strip(tool.value_or(std::string_view{}));
  if (name.empty()) return;
  tools_used.emplace(name);
  if (is_specialist_tool(name)) specialists.emplace(name);
  if (name != "run_strategist" || !payload.is_object()) return;

  std::string note;
  for (const char* key : {"brief", "gameplan"}) {
    const auto it = payload.find(key);
    if (it != payload.end() && truthy(*it)) {
      note = std::string(strip(text_of(*it)));
      break;
    }
  }
  if (!note.empty()) notes.push_back(pyfmt::head(note, NOTE_MAX_CHARS));
}

bool TurnTrace::consulted_technical() const {
  return contains(specialists, "run_technical_analyst") ||
         contains(tools_used, "analyze_multi_timeframe") ||
         contains(tools_used, "analyze_symbol_technical");
}

bool TurnTrace::consulted_research() const {
  return contains(specialists, "run_research_analyst") ||
         contains(tools_used, "check_news_blackout") || contains(tools_used, "get_upcoming_events");
}

bool TurnTrace::consulted_strategist() const {
  return contains(specialists, "run_strategist");
}

std::vector<std::string> TurnTrace::missing_required_consultations() const {
  std::vector<std::string> missing;
  if (!consulted_strategist()) missing.emplace_back("consulted_strategist");
  if (!consulted_technical()) missing.emplace_back("consulted_technical");
  if (!consulted_research()) missing.emplace_back("consulted_research");
  return missing;
}

Json TurnTrace::snapshot() const {
  Json recent = Json::array();
  const std::size_t first = notes.size() > 3 ? notes.size() - 3 : 0;
  for (std::size_t i = first; i < notes.size(); ++i) recent.push_back(notes[i]);

  Json out = Json::object();
  out["tools_used"] = sorted_list(tools_used);
  out["specialists"] = sorted_list(specialists);
  out["notes"] = std::move(recent);
  out["consulted_technical"] = consulted_technical();
  out["consulted_research"] = consulted_research();
  out["consulted_strategist"] = consulted_strategist();
  out["missing_required"] = missing_required_consultations();
  return out;
}

}  // namespace selvarin::desk
