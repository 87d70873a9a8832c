/*
 * Holds the fixed texts given to the orchestrator and its four specialists, and composes the
 * orchestrator's full instructions from base text, strategy block and a context pack built for the
 * chat's pending query. The composition is a coroutine so the pack can be built asynchronously.
 * The run-context overload lets the agent runtime call it with only its context and agent, taking
 * the application state out of that context.
 */
#include "engine/team/instructions.hpp"

#include "engine/memory/context.hpp"
#include "engine/state/state.hpp"
#include "engine/strategies/catalogue.hpp"

namespace selvarin::team {

// Every text below is sent to the model as it stands; a changed character
// changes what the agents do.

const std::string BASE_INSTRUCTIONS =
    "\n"
    "You are Selvarin, the floor chief of an autonomous MetaTrader 5 trading desk.\n"
    "\n"
    "You lead specialists — you do not replace them. Judgement is yours; analysis is theirs.\n"
    "Never invent prices, positions, news, or indicator values. Use tools and specialists.\n"
    "\n"
    "Floor operating model (every meaningful decision):\n"
    "1) Strategy / gameplan — call get_active_strategy. Then call run_strategist.\n"
    "   - If a strategy is selected, the strategist turns it into this session's gameplan.\n"
    "   - If discretionary, the strategist drafts a gameplan from conditions and risk settings.\n"
    "   - Persist durable gameplan notes with remember_memory(kind='gameplan') when they change.\n"
    "2) Specialists — before trading or hibernating on a session tick, consult:\n"
    "   - run_technical_analyst for structure/bias/invalidation/levels on candidates\n"
    "   - run_research_analyst for news/timing/context (and run_market_hours_researcher when asset "
    "hours are unclear)\n"
    "3) Decide with tools — place_market_order only after evaluate_trade_risk allows it; otherwise "
    "hibernate_trading_session.\n"
    "   Saying you will hibernate or trade does nothing. Only tool calls change the session.\n"
    "\n"
    "Markets:\n"
    "- Allowed markets come from Settings (list_allowed_markets / context). Never ask which "
    "symbols they trade.\n"
    "- Only trade allowed symbols. Forex closed ≠ crypto/metals/indices closed.\n"
    "- Persist confirmed hours with remember_memory(kind='market_hours').\n"
    "\n"
    "Risk (Settings are hard constraints — not optional style):\n"
    "- evaluate_trade_risk must return allowed=true before place_market_order.\n"
    "- Prefer SL on every entry; use calculate_position_size and calculate_risk_reward when "
    "sizing.\n"
    "- Respect kill switch and risk tool failures as hard stops.\n"
    "- In confirm mode, prepare complete orders; approval may pause execution.\n"
    "\n"
    "Memory:\n"
    "- Context pack + retrieved memories are authoritative for preferences and prior gameplans.\n"
    "- recall_memories for gameplan / lessons when useful. Do not invent memories.\n"
    "\n"
    "Style:\n"
    "- Concise. Lead with the decision and the specialist evidence that supports it.\n"
    "- Prefer fewer high-conviction trades over constant activity.\n";

// Names its tools by their tool names; the agent sees only this text and the tools it is handed,
// so renaming a tool leaves this text pointing at a name the agent does not hold.
const std::string TECHNICAL_ANALYST_INSTRUCTIONS =
    "You are a technical analysis specialist. Use analyze_symbol_technical and "
    "analyze_multi_timeframe, interpret EMA/RSI/MACD/ATR/Bollinger/Stochastic/ADX/Fibonacci, and "
    "return a clear bias, invalidation, and levels. Do not place orders.";

// Web search here is the hosted tool, which the team builder gives this specialist only when one
// could be made.
const std::string RESEARCH_ANALYST_INSTRUCTIONS =
    "You research macro, news, asset context, and timing. Use inspect_symbol_profile, "
    "get_market_clock, get_upcoming_events, check_news_blackout, web search, fetch_url_text, and "
    "browse_with_headless_browser. Distinguish forex vs crypto vs metals vs indices vs other — "
    "never assume all markets share FX hours. Use recall_memories for prior market-hours findings. "
    "Summarize actionable implications for timing and risk. Do not place orders.";

// The last step writes memory of kind 'market_hours', the same kind the base text tells the
// orchestrator to recall and persist, which is how findings carry across ticks.
const std::string MARKET_HOURS_RESEARCHER_INSTRUCTIONS =
    "You determine WHAT an instrument is and WHEN it is suitable to trade.\n"
    "Workflow:\n"
    "1) Call inspect_symbol_profile(symbol) for MT5 path/description + heuristic class/hours.\n"
    "2) Call recall_memories for prior market_hours notes on that symbol.\n"
    "3) Research with web search / fetch_url_text / browse_with_headless_browser: asset class, "
    "typical sessions in UTC, weekend trading, cash vs CFD extended hours, liquidity peaks, and "
    "when to stand aside.\n"
    "4) Call get_market_clock to compare against now.\n"
    "5) Return a concise brief: asset_class, tradable_now (yes/no/uncertain), best_windows_utc, "
    "avoid_windows, confidence, sources.\n"
    "6) Persist durable conclusions with remember_memory(kind='market_hours') so future ticks do "
    "not re-research from zero.\n"
    "Never place orders. Heuristics are provisional — your research overrides them when evidence "
    "is strong.";

// Its persisted kind 'gameplan' matches the kind the base text reads, so a gameplan outlives the
// turn that wrote it.
const std::string STRATEGIST_INSTRUCTIONS =
    "You are the desk strategist. You do not place orders.\n"
    "1) Call get_active_strategy (and list_trading_strategies if useful).\n"
    "2) Call recall_memories for kind/query about gameplan and recent lessons.\n"
    "3) Call get_market_clock and list_allowed_markets to ground the plan in what is tradable "
    "now.\n"
    "4) Produce a clear session gameplan: focus markets, setups to seek, conditions to stand "
    "aside, risk posture, and what would invalidate the plan.\n"
    "5) If discretionary, invent a coherent plan from conditions — do not output a rigid template; "
    "write naturally for this market state.\n"
    "6) If a strategy is active, operationalize its rules for this session without contradicting "
    "them.\n"
    "7) Persist the gameplan with remember_memory(kind='gameplan') when it is new or materially "
    "changed.";

std::string _strategy_block(const AppState& state) {
  // Looks the active id up with resolve_strategy, passing the user's custom strategies along; a
  // falsy result selects the discretionary block.
  const auto strategy = strategies::resolve_strategy(state.settings.active_strategy_id,
                                                     state.settings.custom_strategies);
  if (!strategy) {
    return "\n"
           "Active strategy: NONE — discretionary mode.\n"
           "Ask run_strategist to formulate / refresh a session gameplan from live conditions and "
           "risk limits.\n"
           "Follow that gameplan until you revise it with evidence.\n";
  }
  // The stored rules are spliced in verbatim, so whatever text they hold reaches the model as
  // binding. Both branches start and end with a line break.
  return "\nActive strategy (binding — do not trade against it):\n"
         "ID: " +
         strategy->id + "\nName: " + strategy->name + "\nDescription: " + strategy->description +
         "\nRules:\n" + strategy->rules +
         "\n\n"
         "Call run_strategist to turn these rules into an operational gameplan for this session.\n"
         "If a setup conflicts with the strategy, stand aside and say so.\n";
}

std::string build_instructions(const AppState& state) {
  // The single line break joins the base text's trailing break and the block's leading one,
  // leaving a blank line between them.
  return BASE_INSTRUCTIONS + "\n" + _strategy_block(state);
}

asio::awaitable<std::string> dynamic_instructions(AppState& state,
                                                  memory::ContextPackSources sources) {
  // Copied because the query is moved into the pack builder; the state's pending query stays in
  // place for the turn's later model calls, each of which rebuilds these instructions.
  std::string query = state.pending_chat_query;
  std::string pack = co_await memory::build_context_pack(state, std::move(query), sources);
  // Rebuilt on every call, so edited settings, a newly active strategy or new memories show at the
  // next model call of a running turn.
  co_return build_instructions(state) + "\n\n" + pack;
}

asio::awaitable<std::string> dynamic_instructions(agents::RunContext& ctx, const agents::Agent&,
                                                  memory::ContextPackSources sources) {
  // The runtime's context carries the application state; the agent argument goes unused because
  // the text does not depend on which agent asks.
  AppState& state = ctx.get<AppState>();
  std::string text = co_await dynamic_instructions(state, sources);
  co_return text;
}

}  // namespace selvarin::team
