// The risk gate across an engine restart: its state goes into the runtime-state
// record and a new gate restored from there judges as the old one would have.
#include "engine/risk/runtime_state.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/logging_setup.hpp"
#include "platform/async/clock.hpp"
#include "platform/log/log.hpp"

namespace selvarin::risk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// 2023-11-14 12:00:00 UTC.
const async::TimePoint kNoon{std::chrono::seconds{1'699'963'200}};

OrderInputs order_at_equity(double equity) {
  return OrderInputs{
      .symbol = "EURUSD",
      .volume = 0.1,
      .side = "buy",
      .sl = 99.0,
      .tp = 102.0,
      .account = {{"equity", equity}, {"trade_mode", 0}},
      .news_safe = true,
      .price = 100.0,
      .tick_value = 1.0,
      .tick_size = 0.5,
  };
}

class RiskRestart : public ::testing::Test {
 protected:
  RiskRestart() {
    char tmpl[] = "/tmp/selvarin-risk-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place and returns that same buffer, so the path is
    // copied into dir_ before tmpl goes out of scope.
    dir_ = ::mkdtemp(tmpl);
    settings_.allowed_symbols = {"EURUSD"};
    open();
  }
  ~RiskRestart() override {
    // The database handle is released first, so its connection is gone before the directory
    // holding its file is removed.
    db_.reset();
    fs::remove_all(dir_);
  }

  // A new engine: a new database connection on the same file and a new gate.
  void restart() {
    // The old connection is released before a new one opens the same file. The gate is replaced
    // too, so only what was saved to the file can reach the new gate.
    db_.reset();
    open();
  }
  void open() {
    db_ = std::make_unique<Database>(dir_ / "selvarin.db", clock_);
    db_->connect();
    gate_ = std::make_unique<RiskGate>(clock_);
  }

  // The capture lambda holds lines by reference, so the capture is cleared before returning.
  // Otherwise later log output would be appended to a vector that no longer exists.
  std::vector<std::string> load_and_capture_log() {
    std::vector<std::string> lines;
    log::set_stdout_capture([&](std::string_view line) { lines.emplace_back(line); });
    load_risk_state(*gate_, *db_);
    log::set_stdout_capture({});
    return lines;
  }

  fs::path dir_;
  async::ManualClock clock_{kNoon};
  std::unique_ptr<Database> db_;
  std::unique_ptr<RiskGate> gate_;
  AppSettings settings_;
};

TEST_F(RiskRestart, KillSwitchSurvivesARestartAndStillBlocks) {
  db_->merge_runtime_state({{"hibernate_until", "2023-11-14T13:00:00+00:00"}});
  gate_->engage_kill_switch("manual");
  // save_risk_state merges the gate's keys into the stored record and returns the whole merged
  // record, which the next lines check.
  const RuntimeStateRecord merged = save_risk_state(*gate_, *db_);
  // The gate's keys sit beside the worker's, which the merge keeps.
  EXPECT_EQ(merged["hibernate_until"], "2023-11-14T13:00:00+00:00");
  EXPECT_EQ(merged["kill_switch"], true);

  restart();
  // The new gate starts with the switch off, so the engaged state seen below can only come from
  // the load.
  ASSERT_FALSE(gate_->kill_switch_engaged());
  // A record that parses loads without writing any log line.
  EXPECT_THAT(load_and_capture_log(), IsEmpty());
  EXPECT_TRUE(gate_->kill_switch_engaged());
  EXPECT_EQ(gate_->last_reason(), "manual");
  EXPECT_THAT(gate_->evaluate_order(settings_, order_at_equity(10000.0)).reasons,
              ElementsAre("Kill switch engaged"));

  // A reset, persisted, survives the next restart just the same.
  gate_->reset_kill_switch();
  save_risk_state(*gate_, *db_);
  restart();
  load_risk_state(*gate_, *db_);
  EXPECT_FALSE(gate_->kill_switch_engaged());
  EXPECT_TRUE(gate_->evaluate_order(settings_, order_at_equity(10000.0)).allowed);
}

TEST_F(RiskRestart, DayStartEquitySurvivesSoTheLossCountsFromTheMorning) {
  EXPECT_TRUE(gate_->evaluate_order(settings_, order_at_equity(10000.0)).allowed);
  save_risk_state(*gate_, *db_);

  restart();
  load_risk_state(*gate_, *db_);
  // The loss counts from the restored day-start equity of 10000: at 9700 the loss is 300, which is
  // 3.00%, and that meets the 3.0% limit.
  clock_.advance(std::chrono::hours{3});
  EXPECT_THAT(gate_->evaluate_order(settings_, order_at_equity(9700.0)).reasons,
              ElementsAre("Daily loss 3.00% hit limit 3.0%"));
  save_risk_state(*gate_, *db_);

  restart();
  load_risk_state(*gate_, *db_);
  // Hitting the daily loss engaged the kill switch with reason daily_loss, and the save carried
  // that through a second restart.
  EXPECT_TRUE(gate_->kill_switch_engaged());
  EXPECT_EQ(gate_->last_reason(), "daily_loss");
}

TEST_F(RiskRestart, FreshDatabaseLeavesTheInitialStateSilently) {
  EXPECT_THAT(load_and_capture_log(), IsEmpty());
  // With no stored record, the loaded gate's snapshot equals that of a gate built with no
  // arguments.
  EXPECT_EQ(gate_->snapshot(), RiskGate().snapshot());
}

TEST_F(RiskRestart, UnreadableRecordEngagesTheKillSwitchUntilAReset) {
  // One text that is not JSON at all, and one that is JSON but an array rather than an object;
  // both must count as unreadable.
  for (const char* stored : {"not json", "[1, 2]"}) {
    SCOPED_TRACE(stored);
    // The raw text is written straight into the row, with no merge_runtime_state, so the loader
    // meets it exactly as stored.
    db_->execute("INSERT OR REPLACE INTO runtime_state (id, payload) VALUES (1, ?)",
                 {std::string(stored)});
    // A fresh gate on each pass, so the engaged switch checked below comes from this pass's load
    // and not the last one.
    gate_ = std::make_unique<RiskGate>(clock_);
    const auto lines = load_and_capture_log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(R"("event": "runtime_state_unreadable")"));
    EXPECT_THAT(lines[0], HasSubstr(R"("level": "warning")"));
    EXPECT_TRUE(gate_->kill_switch_engaged());
    EXPECT_EQ(gate_->last_reason(),
              "Runtime state unreadable \u2014 reset the kill switch after checking the account");
    EXPECT_THAT(gate_->evaluate_order(settings_, order_at_equity(10000.0)).reasons,
                ElementsAre("Kill switch engaged"));
  }
  // The reset, once saved, replaces the unreadable text with a whole record, so
  // the next start begins with the switch off.
  gate_->reset_kill_switch();
  save_risk_state(*gate_, *db_);
  // value() throws when nothing readable is stored, so this line also shows that the save replaced
  // the bad text with a parseable record.
  EXPECT_EQ(db_->load_runtime_state().value()["kill_switch"], false);
  restart();
  EXPECT_THAT(load_and_capture_log(), IsEmpty());
  EXPECT_FALSE(gate_->kill_switch_engaged());
}

}  // namespace
}  // namespace selvarin::risk
