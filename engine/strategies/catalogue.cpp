/*
 * Builds the six built-in strategy definitions once as a constant array, indexes them by id in a
 * map made on first use, and answers two questions over them together with the user's custom list:
 * which strategy an active id names, and what the whole catalogue looks like. resolve_strategy
 * looks at the custom list before the built-in map, so a custom id shadows a built-in one, and
 * list_strategies starts from the array's order and lays custom entries over it by id. Both
 * functions return copies and leave the custom vector they are given untouched.
 */
#include "engine/strategies/catalogue.hpp"

#include <algorithm>

namespace selvarin::strategies {

namespace {

// Each entry made here gets `true` as its last field. The four strings are moved into the
// aggregate in order, so StrategyDefinition's members must run id, name, description, rules, then
// the flag.
StrategyDefinition builtin(std::string id, std::string name, std::string description,
                           std::string rules) {
  return StrategyDefinition{std::move(id), std::move(name), std::move(description),
                            std::move(rules), true};
}

}  // namespace

// The size 6 must match the number of builtin(...) calls: one more call fails to compile, and one
// fewer leaves a value-initialised entry with an empty id. Each rules string reaches the model
// word for word, so an edit changes the model's instructions directly.
const std::array<StrategyDefinition, 6> BUILTIN_STRATEGIES{
    builtin("trend_following", "Trend following (EMA stack)",
            "Ride established trends when EMA20 > EMA50 > EMA200 (or the inverse for shorts). "
            "Enter on pullbacks to EMA20 with ATR-based stops.",
            "\n"
            "Follow trend-following rules strictly:\n"
            "1. Bias long only when EMA20 > EMA50 > EMA200; bias short only when EMA20 < EMA50 < "
            "EMA200. Otherwise stand aside.\n"
            "2. Prefer entries on pullbacks toward EMA20 in the trend direction, not chase "
            "extended candles.\n"
            "3. Require MTF consensus (M15/H1/H4) not opposing the trade bias.\n"
            "4. Stop loss beyond recent swing using ~1–1.5× ATR14; take profit at least 1.5R.\n"
            "5. Skip if RSI is extreme against the entry (e.g. long when RSI > 75) unless MTF "
            "strongly aligned.\n"
            "6. One directional idea per symbol; do not pyramid without clear new structure.\n"),
    builtin("mean_reversion", "Mean reversion (RSI + Bollinger)",
            "Fade stretched moves back toward the mean when RSI and Bollinger bands show "
            "exhaustion in a range.",
            "\n"
            "Follow mean-reversion rules strictly:\n"
            "1. Only trade when higher-timeframe trend is mixed/ranging (not a strong EMA stack "
            "trend).\n"
            "2. Long setups: price at/below lower Bollinger band AND RSI14 < 30, with a bullish "
            "rejection candle.\n"
            "3. Short setups: price at/above upper Bollinger band AND RSI14 > 70, with a bearish "
            "rejection candle.\n"
            "4. Target the middle Bollinger band or EMA20; stop beyond the extreme wick + buffer.\n"
            "5. Abort if H4 is strongly trending against the fade.\n"
            "6. Do not average losers; one attempt per stretch.\n"),
    builtin("breakout", "Breakout / range expansion",
            "Trade breaks of session or swing ranges with ATR expansion confirmation.",
            "\n"
            "Follow breakout rules strictly:\n"
            "1. Identify clear session_high / session_low or recent swing range from TA tools.\n"
            "2. Enter only after a close beyond the level (not a wick-only pierce), in breakout "
            "direction.\n"
            "3. Prefer breakouts when ATR is expanding vs prior bars and MTF trend agrees.\n"
            "4. Stop back inside the broken range; target = range height projected (1R minimum).\n"
            "5. Avoid breakouts inside news blackout windows.\n"
            "6. If price re-enters the range quickly, treat as failed breakout and exit.\n"),
    builtin("mtf_momentum", "Multi-timeframe momentum",
            "Align M15/H1/H4 trends and MACD momentum before entering with the consensus.",
            "\n"
            "Follow multi-timeframe momentum rules strictly:\n"
            "1. Require analyze_multi_timeframe aligned=true before new entries.\n"
            "2. Confirm MACD histogram on H1 agrees with consensus trend.\n"
            "3. Enter in consensus direction on M15 pullback or momentum continuation.\n"
            "4. Stop beyond H1 swing; TP at 2R or next H4 structure level.\n"
            "5. Flat if alignment breaks on a later tick.\n"
            "6. No counter-trend scalps while this strategy is active.\n"),
    builtin("pullback_continuation", "Pullback continuation",
            "In a trend, buy/sell retracements to value (EMA50/structure) rather than breakouts.",
            "\n"
            "Follow pullback-continuation rules strictly:\n"
            "1. Establish trend with EMA stack or H1/H4 structure.\n"
            "2. Wait for a pullback into EMA50 or prior structure demand/supply.\n"
            "3. Enter on resumption candle in trend direction (engulfing/rejection).\n"
            "4. Stop beyond pullback extreme; TP toward prior swing high/low (min 1.5R).\n"
            "5. Skip if pullback becomes a full structure break against the trend.\n"
            "6. Prefer fewer high-quality pulls over frequent entries.\n"),
    builtin("news_fade", "Post-news fade (cautious)",
            "After high-impact news spikes settle, fade extreme wicks back toward pre-spike value "
            "— only outside blackout.",
            "\n"
            "Follow post-news fade rules strictly:\n"
            "1. Never trade during news blackout; wait until check_news_blackout says safe.\n"
            "2. Look for spike away from value then rejection back toward pre-event mid.\n"
            "3. Use tight risk (smaller lot within risk limits); stop beyond spike extreme.\n"
            "4. Target partial mean reversion only (not full trend ride).\n"
            "5. One fade attempt per event per symbol.\n"
            "6. If momentum continues strongly with MTF alignment, do not fade — stand aside.\n"),
};

// The function-local static is built on the first call, with initialisation that C++ makes
// thread-safe, and every later call returns the same map. std::less<> lets find take a string_view
// or similar key without first building a std::string.
const std::map<std::string, StrategyDefinition, std::less<>>& builtin_by_id() {
  static const auto by_id = [] {
    std::map<std::string, StrategyDefinition, std::less<>> m;
    // emplace keeps the first entry for an id and ignores any later one. The six built-in ids are
    // distinct, so all six land in the map.
    for (const StrategyDefinition& s : BUILTIN_STRATEGIES) m.emplace(s.id, s);
    return m;
  }();
  return by_id;
}

std::optional<StrategyDefinition> resolve_strategy(const std::optional<std::string>& active_id,
                                                   const std::vector<StrategyDefinition>& custom) {
  // No id and an empty id both mean discretionary trading, so neither is looked up.
  if (!active_id || active_id->empty()) return std::nullopt;
  // Linear scan with the first match winning, returned exactly as stored; unlike list_strategies,
  // its `builtin` flag is not touched. For example, "breakout" with a custom entry of that id
  // gives the custom entry.
  for (const StrategyDefinition& s : custom)
    if (s.id == *active_id) return s;
  const auto& builtins = builtin_by_id();
  // Only reached when no custom entry matched. The result is a copy of the map's entry.
  if (const auto it = builtins.find(*active_id); it != builtins.end()) return it->second;
  return std::nullopt;
}

std::vector<StrategyDefinition> list_strategies(const std::vector<StrategyDefinition>& custom) {
  // Starts from copies of all six built-ins in array order, which fixes the listing order of every
  // shadowed id.
  std::vector<StrategyDefinition> out(BUILTIN_STRATEGIES.begin(), BUILTIN_STRATEGIES.end());
  for (const StrategyDefinition& s : custom) {
    StrategyDefinition copy = s;
    // The flag is forced false, so a custom entry stored with `builtin` true is still listed as
    // custom.
    copy.builtin = false;
    // The search also covers custom entries appended earlier in this loop, which is how a repeated
    // custom id overwrites its first occurrence. For customs [x:A, trend_following:B, x:C], the
    // result is the six built-ins with B in trend_following's slot, then x holding C at index 6.
    const auto it = std::find_if(out.begin(), out.end(),
                                 [&](const StrategyDefinition& e) { return e.id == copy.id; });
    if (it != out.end())
      *it = std::move(copy);
    else
      out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace selvarin::strategies
