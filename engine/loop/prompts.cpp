#include "engine/loop/prompts.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::loop {

std::string build_tick_prompt(std::int64_t interval_seconds, std::string_view instruction,
                              std::string_view notes,
                              const std::vector<std::string>& allowed_symbols,
                              std::string_view approval_mode) {
  std::string symbols;
  for (const auto& s : allowed_symbols) {
    if (!symbols.empty()) symbols += ", ";
    symbols += s;
  }
  std::string p;
  p += "Continuous trading session tick (loop every " + std::to_string(interval_seconds) +
       "s \u2014 not a chart timeframe).\n";
  p += "User standing instruction: ";
  p += instruction;
  p += "\n";
  p += notes;
  p += "Allowed markets: " + symbols + "\n";
  p += "Approval mode: ";
  p += approval_mode;
  p += "\n";
  p += "Operate as floor chief this tick:\n";
  p += "1) get_active_strategy then run_strategist (refresh or confirm the session gameplan)\n";
  p += "2) run_technical_analyst on tradable candidates\n";
  p += "3) run_research_analyst for timing/news (run_market_hours_researcher if hours unclear)\n";
  p += "4) Decide with tools: evaluate_trade_risk + place_market_order, or "
       "hibernate_trading_session\n";
  p += "Narration alone does not hibernate or trade \u2014 tool calls do.\n";
  p += "Keep the final user-facing reply short.";
  return p;
}

std::string notes_block(const std::vector<std::string>& notes) {
  if (notes.empty()) return {};
  std::string out = "\nHuman-in-the-loop notes (follow these for this tick):\n";
  for (const auto& n : notes) out += "- " + n + "\n";
  return out;
}

bool detect_hibernate_intent(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string_view trimmed = pyfmt::strip(*text);
  if (trimmed.empty()) return false;
  static const std::regex pattern(
      R"(\b(hibernat\w*|pause(?:\s+the)?\s+session|sleep(?:\s+for)?|stand\s+aside|reassess\s+later)\b)",
      std::regex::ECMAScript | std::regex::icase);
  return std::regex_search(trimmed.begin(), trimmed.end(), pattern);
}

std::int64_t rate_limit_wait_seconds(std::string_view message, std::int64_t interval_seconds) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool limited = lower.find("rate limit") != std::string::npos ||
                       lower.find("tokens per min") != std::string::npos ||
                       lower.find("tpm") != std::string::npos;
  if (!limited) return std::min<std::int64_t>(interval_seconds, 30);
  static const std::regex wait(R"(try again in\s+([0-9]+(?:\.[0-9]+)?)\s*s)",
                               std::regex::ECMAScript | std::regex::icase);
  std::smatch m;
  if (std::regex_search(lower, m, wait)) {
    // The whole part of the number; digits only, so a long one saturates instead
    // of failing.
    const std::string digits = m[1].str().substr(0, m[1].str().find('.'));
    std::int64_t whole = 0;
    for (char c : digits) {
      if (whole > 1'000'000'000) break;
      whole = whole * 10 + (c - '0');
    }
    return std::max<std::int64_t>(interval_seconds, whole + 2);
  }
  return std::max<std::int64_t>(interval_seconds, 60);
}

}  // namespace selvarin::loop
