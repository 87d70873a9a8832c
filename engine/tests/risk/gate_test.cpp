#include "engine/risk/gate.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"

namespace selvarin::risk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string kLiveAck =
    "Live MT5 account blocked \u2014 complete live-trading acknowledgement during onboarding or "
    "Settings";
const std::string kLiveAllow =
    "Live MT5 account blocked \u2014 enable allow_live_trading in Settings after acknowledging "
    "risk";
const std::string kNoTickValue =
    "Unable to estimate monetary risk \u2014 symbol tick value unavailable";

// 2023-11-14 12:00:00 UTC, a Tuesday.
const async::TimePoint kNoon{std::chrono::seconds{1'699'963'200}};

AppSettings base_settings() {
  AppSettings s;
  s.allowed_symbols = {"EURUSD", "XAUUSD"};
  return s;
}

Json account(double equity, int trade_mode = 0) {
  return {{"login", 1001}, {"balance", equity}, {"equity", equity}, {"trade_mode", trade_mode}};
}

// An order that passes every default limit on a 1000.0 account: 1 point of
// stop at 5.0 per 0.5 is 10.0 at risk (1.0 %), a reward of 2 points (ratio 2.0).
OrderInputs passing_order() {
  return OrderInputs{
      .symbol = "EURUSD",
      .volume = 1.0,
      .side = "buy",
      .sl = 99.0,
      .tp = 102.0,
      .account = account(1000.0),
      .open_position_count = 0,
      .news_safe = true,
      .price = 100.0,
      .tick_value = 5.0,
      .tick_size = 0.5,
      .point = std::nullopt,
      .spread = 10,
  };
}

struct Case {
  const char* name;
  std::function<void(AppSettings&, OrderInputs&)> change;
  std::vector<std::string> reasons;
};

// Each rule just inside and just outside its limit, with the exact reason text.
TEST(RiskGateRules, EachRuleAtItsBoundary) {
  const std::vector<Case> cases{
      {"passes_when_every_limit_holds", [](auto&, auto&) {}, {}},
      // allowed markets
      {"blocks_when_symbol_not_allowed",
       [](auto&, auto& o) { o.symbol = "GBPUSD"; },
       {"GBPUSD is not in allowed markets"}},
      {"blocks_when_symbol_differs_in_case",
       [](auto&, auto& o) { o.symbol = "eurusd"; },
       {"eurusd is not in allowed markets"}},
      {"blocks_when_allowed_list_empty",
       [](auto& s, auto&) { s.allowed_symbols.clear(); },
       {"EURUSD is not in allowed markets"}},
      // lot limit (no account, so the per-trade rule stays out of the way)
      {"passes_when_volume_at_lot_limit",
       [](auto&, auto& o) {
         o.account = nullptr;
         o.volume = 1.0;
       },
       {}},
      {"blocks_when_volume_above_lot_limit",
       [](auto&, auto& o) {
         o.account = nullptr;
         o.volume = 2;
       },
       {"Volume 2.0 exceeds max lot 1.0"}},
      {"blocks_when_volume_above_symbol_override",
       [](auto& s, auto& o) {
         o.account = nullptr;
         s.symbol_overrides["EURUSD"].max_lot = 0.5;
         o.volume = 0.6;
       },
       {"Volume 0.6 exceeds max lot 0.5"}},
      {"passes_when_symbol_override_raises_limit",
       [](auto& s, auto& o) {
         o.account = nullptr;
         s.symbol_overrides["EURUSD"].max_lot = 5.0;
         o.volume = 2.0;
       },
       {}},
      {"blocks_when_override_has_no_max_lot",
       [](auto& s, auto& o) {
         o.account = nullptr;
         s.symbol_overrides["EURUSD"].max_lot = std::nullopt;
         o.volume = 1.5;
       },
       {"Volume 1.5 exceeds max lot 1.0"}},
      {"blocks_when_override_is_for_other_spelling",
       [](auto& s, auto& o) {
         o.account = nullptr;
         s.symbol_overrides["eurusd"].max_lot = 5.0;
         o.volume = 1.5;
       },
       {"Volume 1.5 exceeds max lot 1.0"}},
      {"blocks_when_volume_zero_without_account",
       [](auto&, auto& o) {
         o.account = nullptr;
         o.volume = 0.0;
       },
       {"Volume must be positive"}},
      {"blocks_when_volume_is_nan",
       [](auto&, auto& o) {
         o.account = nullptr;
         o.volume = std::nan("");
       },
       {"Volume must be positive"}},
      // open positions
      {"passes_when_positions_below_max", [&](auto&, auto& o) { o.open_position_count = 4; }, {}},
      {"blocks_when_positions_at_max",
       [&](auto&, auto& o) { o.open_position_count = 5; },
       {"Open positions 5 at max 5"}},
      {"blocks_when_max_positions_zero",
       [](auto& s, auto&) { s.risk.max_open_positions = 0; },
       {"Open positions 0 at max 0"}},
      // stop loss
      {"blocks_when_stop_loss_missing",
       [](auto&, auto& o) { o.sl = std::nullopt; },
       {"Stop loss required"}},
      {"blocks_when_stop_loss_zero", [](auto&, auto& o) { o.sl = 0.0; }, {"Stop loss required"}},
      {"passes_when_stop_loss_not_required",
       [](auto& s, auto& o) {
         s.risk.require_stop_loss = false;
         o.sl = 0.0;
       },
       {}},
      // news
      {"blocks_when_news_not_safe",
       [](auto&, auto& o) { o.news_safe = false; },
       {"High-impact news blackout active"}},
      // side
      {"passes_when_side_in_other_case",
       [](auto&, auto& o) {
         o.side = "SELL";
         o.sl = 101.0;
         o.tp = 98.0;
       },
       {}},
      {"passes_when_side_long", [](auto&, auto& o) { o.side = "Long"; }, {}},
      {"blocks_when_side_unknown", [](auto&, auto& o) { o.side = "Hold"; }, {"Invalid side: Hold"}},
      {"blocks_when_side_padded", [](auto&, auto& o) { o.side = "buy "; }, {"Invalid side: buy "}},
      // live account
      {"blocks_when_live_account_unacknowledged",
       [](auto& s, auto& o) {
         s.allow_live_trading = true;
         o.account = account(1000.0, 2);
       },
       {kLiveAck}},
      {"blocks_when_live_account_not_allowed",
       [](auto& s, auto& o) {
         s.live_trading_acknowledged = true;
         o.account = account(1000.0, 2);
       },
       {kLiveAllow}},
      {"passes_when_live_account_acknowledged_and_allowed",
       [](auto& s, auto& o) {
         s.live_trading_acknowledged = true;
         s.allow_live_trading = true;
         o.account = account(1000.0, 2);
       },
       {}},
      {"passes_when_contest_account", [](auto&, auto& o) { o.account = account(1000.0, 1); }, {}},
      {"passes_when_no_account_even_with_large_risk",
       [](auto&, auto& o) {
         o.account = nullptr;
         o.volume = 1.0;
         o.tick_value = 5000.0;  // would be 1000 % at risk
       },
       {}},
      {"passes_when_account_map_empty",
       [](auto&, auto& o) {
         o.account = Json::object();
         o.tick_value = 5000.0;
       },
       {}},
      // per-trade risk: 10.0 of 1000.0 is exactly 1.0 %
      {"blocks_when_risk_just_above_max",
       [](auto&, auto& o) { o.tick_value = 5.05; },
       {"Estimated risk 1.01% exceeds max 1.0% per trade"}},
      {"passes_when_risk_per_point_at_max",
       [](auto&, auto& o) {
         o.tick_size = std::nullopt;
         o.point = 0.5;
       },
       {}},
      {"blocks_when_tick_value_missing",
       [](auto&, auto& o) { o.tick_value = std::nullopt; },
       {kNoTickValue}},
      {"blocks_when_tick_value_negative",
       [](auto&, auto& o) { o.tick_value = -5.0; },
       {kNoTickValue}},
      {"blocks_when_no_tick_size_or_point",
       [](auto&, auto& o) { o.tick_size = 0.0; },
       {kNoTickValue}},
      {"blocks_when_volume_zero_with_account",
       [](auto&, auto& o) { o.volume = 0.0; },
       {"Volume must be positive", kNoTickValue}},
      {"passes_when_no_price_even_with_large_risk",
       [](auto&, auto& o) {
         o.price = std::nullopt;
         o.tick_value = 5000.0;
         o.tp = 99.5;
       },
       {}},
      {"passes_when_account_has_no_equity",
       [](auto&, auto& o) {
         o.account = {{"trade_mode", 0}};
         o.tick_value = std::nullopt;
       },
       {}},
      // risk/reward: a stop of 2 points
      {"passes_when_risk_reward_at_minimum",
       [](auto&, auto& o) {
         o.sl = 98.0;
         o.tp = 103.0;
         o.tick_value = 2.5;
       },
       {}},
      {"blocks_when_risk_reward_just_below",
       [](auto&, auto& o) {
         o.sl = 98.0;
         o.tp = 102.9;
         o.tick_value = 2.5;
       },
       {"Risk/reward 1.45 below minimum 1.5"}},
      {"passes_when_no_take_profit", [](auto&, auto& o) { o.tp = 0.0; }, {}},
      {"passes_when_min_risk_reward_zero",
       [](auto& s, auto& o) {
         s.risk.min_risk_reward = 0.0;
         o.tp = 100.5;
       },
       {}},
      // spread
      {"passes_when_spread_at_max", [](auto& s, auto&) { s.risk.max_spread_points = 10; }, {}},
      {"blocks_when_spread_above_max",
       [](auto& s, auto&) { s.risk.max_spread_points = 9; },
       {"Spread 10 exceeds max 9 points"}},
      {"passes_when_spread_unknown",
       [](auto& s, auto& o) {
         s.risk.max_spread_points = 0;
         o.spread = std::nullopt;
       },
       {}},
      {"passes_when_no_spread_limit", [](auto&, auto& o) { o.spread = 100000; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::ManualClock clock(kNoon);
    RiskGate gate(clock);
    AppSettings settings = base_settings();
    OrderInputs order = passing_order();
    c.change(settings, order);
    const RiskDecision d = gate.evaluate_order(settings, order);
    EXPECT_EQ(d.reasons, c.reasons);
    EXPECT_EQ(d.allowed, c.reasons.empty());
    EXPECT_THAT(d.warnings, IsEmpty());
  }
}

TEST(RiskGateRules, SeveralFailuresGiveEveryReasonInRuleOrder) {
  async::ManualClock clock(kNoon);
  RiskGate gate(clock);
  gate.engage_kill_switch();
  AppSettings settings = base_settings();
  settings.risk.max_spread_points = 5;

  // Without a stop loss the per-trade and risk/reward rules have nothing to judge.
  OrderInputs order = passing_order();
  order.symbol = "BTCUSD";
  order.volume = 3;
  order.side = "hold";
  order.sl = std::nullopt;
  order.news_safe = false;
  order.open_position_count = 5;
  order.account = account(1000.0, 2);
  EXPECT_THAT(gate.evaluate_order(settings, order).reasons,
              ElementsAre("Kill switch engaged", "BTCUSD is not in allowed markets",
                          "Volume 3.0 exceeds max lot 1.0", "Open positions 5 at max 5",
                          "Stop loss required", "High-impact news blackout active",
                          "Invalid side: hold", kLiveAck, "Spread 10 exceeds max 5 points"));

  // With one, the money rules join in after the account rules.
  order = passing_order();
  order.tick_value = 50.0;
  order.tp = 100.5;
  EXPECT_THAT(gate.evaluate_order(settings, order).reasons,
              ElementsAre("Kill switch engaged", "Estimated risk 10.00% exceeds max 1.0% per trade",
                          "Risk/reward 0.50 below minimum 1.5", "Spread 10 exceeds max 5 points"));
}

TEST(RiskGateRules, OutsideMarketWithoutVolumeOrStopLossListsThreeReasons) {
  RiskGate gate;
  OrderInputs order{.symbol = "USDJPY", .volume = 0.0, .side = "buy", .news_safe = true};
  EXPECT_THAT(gate.evaluate_order(base_settings(), order).reasons,
              ElementsAre("USDJPY is not in allowed markets", "Volume must be positive",
                          "Stop loss required"));
}

TEST(RiskGateRules, ManualBlockAloneStillBlocks) {
  RiskGate gate;
  // A record that holds only the manual-reset block.
  gate.restore(Json{{"blocked_until_manual_reset", true}});
  EXPECT_THAT(gate.evaluate_order(base_settings(), passing_order()).reasons,
              ElementsAre("Kill switch engaged"));
}

TEST(RiskGateRules, AccountFieldsThatAreNotNumbersAreRefused) {
  RiskGate gate;
  OrderInputs order = passing_order();
  order.account["equity"] = "lots";
  EXPECT_THROW(gate.evaluate_order(base_settings(), order), std::invalid_argument);
  order.account = account(1000.0);
  order.account["trade_mode"] = Json::array({2});
  EXPECT_THROW(gate.evaluate_order(base_settings(), order), std::invalid_argument);
  // Numeric texts are read as numbers, as the account map's producer may give them.
  order.account = {{"equity", "1000.0"}, {"trade_mode", " 2 "}};
  EXPECT_THAT(gate.evaluate_order(base_settings(), order).reasons, ElementsAre(kLiveAck));
}

// ---- daily loss and the trading day -----------------------------------------------

class DailyLoss : public ::testing::Test {
 protected:
  async::ManualClock clock{kNoon};
  RiskGate gate{clock};
  AppSettings settings = base_settings();

  RiskDecision at_equity(double equity) {
    OrderInputs order = passing_order();
    order.account = account(equity);
    order.tick_value = 0.5;  // keep the per-trade rule quiet on small equities
    return gate.evaluate_order(settings, order);
  }
};

TEST_F(DailyLoss, FirstEvaluationOfTheDayRecordsEquity) {
  EXPECT_TRUE(at_equity(10000.0).allowed);
  EXPECT_EQ(gate.day_start_equity, 10000.0);
  EXPECT_EQ(gate.day_key, "2023-11-14");
  // A later, lower equity that same day does not move the start.
  EXPECT_TRUE(at_equity(9800.0).allowed);
  EXPECT_EQ(gate.day_start_equity, 10000.0);
}

TEST_F(DailyLoss, PassesWhenLossJustBelowLimit) {
  at_equity(10000.0);
  EXPECT_TRUE(at_equity(9701.0).allowed);  // 2.99 %
  EXPECT_FALSE(gate.kill_switch_engaged());
}

TEST_F(DailyLoss, BlocksWhenLossAtLimitAndEngagesKillSwitchAtOnce) {
  at_equity(10000.0);
  const RiskDecision hit = at_equity(9700.0);  // exactly 3.0 %
  EXPECT_THAT(hit.reasons, ElementsAre("Daily loss 3.00% hit limit 3.0%"));
  EXPECT_TRUE(gate.kill_switch_engaged());
  EXPECT_EQ(gate.last_reason(), "daily_loss");

  // It stays engaged for every later order, even after the equity recovers.
  EXPECT_THAT(at_equity(10000.0).reasons, ElementsAre("Kill switch engaged"));
  EXPECT_THAT(at_equity(9600.0).reasons,
              ElementsAre("Kill switch engaged", "Daily loss 4.00% hit limit 3.0%"));
}

TEST_F(DailyLoss, NoEquityAtFirstEvaluationLeavesTheRuleOffForTheDay) {
  OrderInputs order = passing_order();
  order.account = {{"trade_mode", 0}, {"equity", nullptr}};
  gate.evaluate_order(settings, order);
  EXPECT_EQ(gate.day_start_equity, 0.0);
  for (const auto& reason : at_equity(1.0).reasons) EXPECT_THAT(reason, Not(StartsWith("Daily")));
  EXPECT_FALSE(gate.kill_switch_engaged());
}

TEST_F(DailyLoss, NoAccountKeepsTheDayRecordUntouched) {
  OrderInputs order = passing_order();
  order.account = nullptr;
  gate.evaluate_order(settings, order);
  EXPECT_EQ(gate.day_key, std::nullopt);
  EXPECT_EQ(gate.day_start_equity, std::nullopt);
}

TEST_F(DailyLoss, RolloverAtMidnightUtcResetsTheDayButNotTheKillSwitch) {
  clock.set(kNoon + 11h + 59min + 59s);
  at_equity(10000.0);
  EXPECT_EQ(gate.day_key, "2023-11-14");
  EXPECT_TRUE(at_equity(9800.0).allowed);
  gate.engage_kill_switch("manual");

  clock.advance(1s);  // 00:00:00 UTC
  const RiskDecision next_day = at_equity(9800.0);
  EXPECT_EQ(gate.day_key, "2023-11-15");
  EXPECT_EQ(gate.day_start_equity, 9800.0);
  EXPECT_THAT(next_day.reasons, ElementsAre("Kill switch engaged"));
  EXPECT_EQ(gate.last_reason(), "manual");

  gate.reset_kill_switch();
  EXPECT_TRUE(at_equity(9600.0).allowed);  // 2.04 % of the new day's start
}

// ---- money at risk ----------------------------------------------------------------

TEST(EstimateOrderRiskMoney, FromTickSizeThenPointElseNull) {
  struct Row {
    const char* name;
    double volume, price, sl;
    std::optional<double> tick_value, tick_size, point, expected;
  };
  const std::vector<Row> rows{
      // Python: abs(1.08765 - 1.08412) / 0.00001 * 1.0 * 0.37
      {"tick size", 0.37, 1.08765, 1.08412, 1.0, 0.00001, std::nullopt, 130.6100000000012},
      {"stop above price", 1.0, 100.0, 101.0, 5.0, 0.5, std::nullopt, 10.0},
      {"point when no tick size", 1.0, 100.0, 99.0, 5.0, std::nullopt, 0.25, 20.0},
      {"point when tick size zero", 1.0, 100.0, 99.0, 5.0, 0.0, 0.25, 20.0},
      {"no distance", 1.0, 100.0, 100.0, 5.0, 0.5, 0.5, std::nullopt},
      {"no volume", 0.0, 100.0, 99.0, 5.0, 0.5, 0.5, std::nullopt},
      {"negative volume", -1.0, 100.0, 99.0, 5.0, 0.5, 0.5, std::nullopt},
      {"no tick value", 1.0, 100.0, 99.0, std::nullopt, 0.5, 0.5, std::nullopt},
      {"zero tick value", 1.0, 100.0, 99.0, 0.0, 0.5, 0.5, std::nullopt},
      {"negative tick value", 1.0, 100.0, 99.0, -5.0, 0.5, 0.5, std::nullopt},
      {"negative tick size and no point", 1.0, 100.0, 99.0, 5.0, -0.5, std::nullopt, std::nullopt},
      {"nothing", 1.0, 100.0, 99.0, 5.0, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(RiskGate::estimate_order_risk_money(r.volume, r.price, r.sl, r.tick_value,
                                                  r.tick_size, r.point),
              r.expected);
  }
}

// ---- kill switch, snapshot and restore ----------------------------------------------

TEST(RiskGateState, KillSwitchEngageReplaceAndReset) {
  RiskGate gate;
  gate.day_key = "2023-11-14";
  gate.day_start_equity = 5000.0;
  gate.engage_kill_switch();
  EXPECT_EQ(gate.snapshot().dump(),
            R"({"kill_switch":true,"blocked_until_manual_reset":true,"day_start_equity":5000.0,)"
            R"("day_key":"2023-11-14","last_reason":"manual"})");
  gate.engage_kill_switch("daily_loss");
  EXPECT_EQ(gate.last_reason(), "daily_loss");
  gate.reset_kill_switch();
  EXPECT_EQ(gate.snapshot().dump(),
            R"({"kill_switch":false,"blocked_until_manual_reset":false,"day_start_equity":5000.0,)"
            R"("day_key":"2023-11-14","last_reason":""})");
}

TEST(RiskGateState, RestoreReadsStoredValuesAsPythonWould) {
  struct Row {
    const char* name;
    Json payload;
    const char* snapshot;
  };
  const char* initial =
      R"({"kill_switch":false,"blocked_until_manual_reset":false,"day_start_equity":null,)"
      R"("day_key":null,"last_reason":""})";
  const std::vector<Row> rows{
      {"null payload (fresh database)", Json(), initial},
      {"empty object", Json::object(), initial},
      {"not an object", Json::array({1}), initial},
      {"full record",
       {{"kill_switch", true},
        {"blocked_until_manual_reset", true},
        {"day_start_equity", 9876.5},
        {"day_key", "2023-11-13"},
        {"last_reason", "daily_loss"},
        {"hibernate_until", nullptr}},
       R"({"kill_switch":true,"blocked_until_manual_reset":true,"day_start_equity":9876.5,)"
       R"("day_key":"2023-11-13","last_reason":"daily_loss"})"},
      {"truthy values and an integer equity",
       {{"kill_switch", 1},
        {"blocked_until_manual_reset", "yes"},
        {"day_start_equity", 10000},
        {"last_reason", 5}},
       R"({"kill_switch":true,"blocked_until_manual_reset":true,"day_start_equity":10000.0,)"
       R"("day_key":null,"last_reason":"5"})"},
      {"falsy values and nulls",
       {{"kill_switch", 0},
        {"blocked_until_manual_reset", ""},
        {"day_start_equity", nullptr},
        {"day_key", nullptr},
        {"last_reason", nullptr}},
       initial},
      {"only other keys", {{"hibernate_reason", "x"}}, initial},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RiskGate gate;
    gate.restore(r.payload);
    EXPECT_EQ(gate.snapshot().dump(), r.snapshot);
  }
}

TEST(RiskGateState, RestoreOfNothingKeepsAnEngagedSwitch) {
  RiskGate gate;
  gate.engage_kill_switch();
  gate.restore(std::optional<Json>{});
  gate.restore(Json::object());
  EXPECT_TRUE(gate.kill_switch_engaged());
}

// ---- wrap_execution ------------------------------------------------------------------

TEST(WrapExecution, BlockedDecisionNeverCallsExecute) {
  RiskGate gate;
  RiskDecision refused{.allowed = false, .reasons = {"Stop loss required"}};
  int calls = 0;
  const ExecutionOutcome out = gate.wrap_execution(refused, [&] {
    ++calls;
    return mt5::OrderResult{};
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out.to_dict().dump(), R"({"ok":false,"blocked":true,"risk":{"allowed":false,)"
                                  R"("reasons":["Stop loss required"],"warnings":[]}})");
}

// A decision can be older than the kill switch: its evaluation waited (for the
// calendar) while the user engaged it. The switch is read again right before
// the terminal, so such an order is refused as if judged now.
TEST(WrapExecution, AnAllowedDecisionMadeBeforeTheKillSwitchWasEngagedIsBlocked) {
  struct Case {
    const char* name;
    Json stored;
  };
  const Case cases[] = {
      {"kill switch", Json{{"kill_switch", true}}},
      {"manual-reset block alone", Json{{"blocked_until_manual_reset", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RiskGate gate;
    const RiskDecision allowed{};
    gate.restore(c.stored);
    int calls = 0;
    const ExecutionOutcome out = gate.wrap_execution(allowed, [&] {
      ++calls;
      return mt5::OrderResult{};
    });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(out.to_dict().dump(), R"({"ok":false,"blocked":true,"risk":{"allowed":false,)"
                                    R"("reasons":["Kill switch engaged"],"warnings":[]}})");
  }
}

TEST(WrapExecution, AllowedDecisionCallsExecuteOnceAndCarriesTheResult) {
  RiskGate gate;
  int calls = 0;
  const ExecutionOutcome out = gate.wrap_execution(RiskDecision{}, [&] {
    ++calls;
    mt5::OrderResult result;
    result.retcode = 10019;
    result.comment = "No money";
    return result;
  });
  EXPECT_EQ(calls, 1);
  const Json dict = out.to_dict();
  EXPECT_EQ(dict["ok"], false);  // the broker's answer, not the decision's
  EXPECT_EQ(dict["blocked"], false);
  EXPECT_EQ(dict["result"]["retcode"], 10019);
  EXPECT_EQ(dict["result"]["comment"], "No money");
  std::vector<std::string> keys;
  for (const auto& [k, v] : dict.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("ok", "blocked", "risk", "result"));
}

TEST(WrapExecution, ErrorsOfExecutePassUnchanged) {
  RiskGate gate;
  EXPECT_THROW(gate.wrap_execution(RiskDecision{},
                                   []() -> mt5::OrderResult { throw std::runtime_error("down"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace selvarin::risk
