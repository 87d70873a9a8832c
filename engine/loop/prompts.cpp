#include "engine/loop/prompts.hpp"

#include <algorithm>
#include <cstddef>

#include "platform/pyfmt/pyfmt.hpp"
#include "platform/text/ascii.hpp"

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

namespace {

// The two patterns below are matched by hand, reading forward only, with no
// recursion and in time linear in the text: a model reply or a failure text can
// be any length, and a backtracking matcher that recursed per character would
// overflow the stack on a long run of blanks. Letters, digits and blanks are those of ASCII; any
// other byte (a UTF-8 sequence included) is neither a word character nor a
// blank, so a dash or a curly quote next to a word still ends it.

bool is_word(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

bool is_blank(char c) {
  return text::ascii_isspace(c);
}

// A forward-only reader over one candidate match.
class Scan {
 public:
  Scan(std::string_view text, std::size_t at) : text_(text), at_(at) {}

  std::size_t at() const { return at_; }

  // Takes `word` (lower case) ignoring case; stays put when it is not there.
  bool take(std::string_view word) {
    if (text_.size() - at_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (text::ascii_lower(text_[at_ + i]) != word[i]) return false;
    }
    at_ += word.size();
    return true;
  }

  // Takes the blanks that follow; how many.
  std::size_t skip_blanks() {
    const std::size_t from = at_;
    while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
    return at_ - from;
  }
  // Takes one or more blanks.
  bool take_blanks() { return skip_blanks() > 0; }

  std::size_t take_digits() {
    const std::size_t from = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ - from;
  }

  // A word ends here: the text ends or a non-word character follows.
  bool at_word_end() const { return at_ == text_.size() || !is_word(text_[at_]); }

 private:
  std::string_view text_;
  std::size_t at_;
};

// `take(first) blanks take(second)` ending a word.
bool two_words(Scan s, std::string_view first, std::string_view second) {
  return s.take(first) && s.take_blanks() && s.take(second) && s.at_word_end();
}

// Whether a claim begins at the word that starts at `at`.
bool claim_at(std::string_view text, std::size_t at) {
  if (Scan(text, at).take("hibernat")) return true;  // any word beginning so
  {
    Scan s(text, at);
    if (s.take("sleep") && s.at_word_end()) return true;  // "sleep" or "sleep for"
  }
  if (two_words(Scan(text, at), "stand", "aside")) return true;
  if (two_words(Scan(text, at), "reassess", "later")) return true;
  Scan s(text, at);
  if (!s.take("pause") || !s.take_blanks()) return false;
  if (two_words(Scan(text, s.at()), "the", "session")) return true;
  return s.take("session") && s.at_word_end();
}

}  // namespace

bool detect_hibernate_intent(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string_view trimmed = pyfmt::strip(*text);
  // Every alternative begins with a letter, so a claim begins at a word start.
  // Each check reads forward from its own start only over the word and the
  // blanks after it and the next word or two, so the scan stays linear.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const bool word_start = is_word(trimmed[i]) && (i == 0 || !is_word(trimmed[i - 1]));
    if (word_start && claim_at(trimmed, i)) return true;
  }
  return false;
}

std::int64_t rate_limit_wait_seconds(std::string_view message, std::int64_t interval_seconds) {
  const std::string lowered = text::ascii_lower(message);
  const bool limited = lowered.find("rate limit") != std::string::npos ||
                       lowered.find("tokens per min") != std::string::npos ||
                       lowered.find("tpm") != std::string::npos;
  if (!limited) return std::min<std::int64_t>(interval_seconds, 30);
  // "try again in", blanks, a number with an optional fraction, optional
  // blanks, "s": the first place where all of it follows.
  constexpr std::string_view lead = "try again in";
  for (std::size_t at = lowered.find(lead); at != std::string::npos;
       at = lowered.find(lead, at + 1)) {
    Scan s(lowered, at + lead.size());
    if (!s.take_blanks()) continue;
    const std::size_t whole_from = s.at();
    const std::size_t whole_digits = s.take_digits();
    if (whole_digits == 0) continue;
    {
      Scan fraction = s;
      if (fraction.take(".") && fraction.take_digits() > 0) s = fraction;
    }
    s.skip_blanks();
    if (!s.take("s")) continue;
    // The whole part; a long one saturates instead of overflowing.
    std::int64_t whole = 0;
    for (std::size_t i = whole_from; i < whole_from + whole_digits; ++i) {
      if (whole > 1'000'000'000) break;
      whole = whole * 10 + (lowered[i] - '0');
    }
    return std::max<std::int64_t>(interval_seconds, whole + 2);
  }
  return std::max<std::int64_t>(interval_seconds, 60);
}

}  // namespace selvarin::loop
