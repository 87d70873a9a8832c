// An order is sent once and never forgotten: the engine is killed (SIGKILL, in a
// child process) at each point of an approved order, and the next start finds
// the order journalled once with its approval decided, or settles it from what
// the terminal shows; never pending again, never sent twice.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>

#include "engine/mt5/client.hpp"
#include "engine/risk/order_lane.hpp"
#include "engine/store/db.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/terminal/simulated_terminal.hpp"
#include "platform/terminal/tests/delegating_terminal.hpp"

namespace selvarin::risk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace t = terminal;

// 2023-11-14 12:00:00 UTC, a Tuesday: forex is open.
const async::TimePoint kNoon{std::chrono::seconds{1'699'963'200}};

enum class Death { none, before_send, after_fill, after_journal };

// The simulated terminal, which dies (as the whole engine would) around its order_send.
class DyingTerminal final : public t::testing::DelegatingTerminal {
 public:
  DyingTerminal(std::shared_ptr<t::SimulatedTerminal> inner, Death death)
      : DelegatingTerminal(std::move(inner)), death_(death) {}
  std::optional<t::OrderSendResult> order_send(const Json& r) override {
    if (death_ == Death::before_send) ::raise(SIGKILL);
    auto sent = DelegatingTerminal::order_send(r);
    if (death_ == Death::after_fill) ::raise(SIGKILL);
    return sent;
  }

 private:
  Death death_;
};

class OrderIntentTest : public ::testing::Test {
 protected:
  OrderIntentTest() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("selvarin-intent-" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  ~OrderIntentTest() override { fs::remove_all(dir); }

  // One engine's worth of state over the data directory.
  struct Engine {
    async::ManualClock clock{kNoon};
    std::shared_ptr<t::SimulatedTerminal> terminal;
    RiskGate gate{clock};
    AppState st;

    Engine(const fs::path& dir, Death death) {
      t::SimulatedTerminalOptions options;
      options.state_file = dir / "simulated_terminal.json";
      terminal = std::make_shared<t::SimulatedTerminal>(clock, options);
      auto client =
          std::make_shared<mt5::LiveMT5Client>(std::make_shared<DyingTerminal>(terminal, death));
      EXPECT_EQ(client->connect(1001, "demo-pass", "Selvarin-Demo")["ok"], true);
      st.mt5 = client;
      st.risk = &gate;
      st.settings.allowed_symbols = {"EURUSD"};
      st.db = std::make_shared<Database>(dir / "selvarin.db", clock);
      st.db->connect();
    }

    Json place(const std::optional<std::string>& approval_id) {
      const double price = st.mt5->copy_rates("EURUSD", "M1", 2).back().close;
      BlackoutCheck calm = [](std::string, int) -> asio::awaitable<Json> {
        co_return Json{{"safe_to_trade", true}};
      };
      OrderPlacement placement{.order = {.risk = gate,
                                         .settings = st.settings,
                                         .client = st.mt5,
                                         .symbol = "EURUSD",
                                         .side = "buy",
                                         .volume = 0.1,
                                         .sl = price - 0.0020,
                                         .tp = price + 0.0040,
                                         .news = calm},
                               .approval_id = approval_id};
      asio::io_context ioc;
      return async::run_until_done(ioc, place_order(st, std::move(placement)));
    }

    std::string approval_status(const std::string& id) {
      return (*st.db->fetchone("SELECT status FROM pending_approvals WHERE id = ?", {id}))["status"]
          .as_text();
    }
  };

  fs::path dir;
};

TEST_F(OrderIntentTest, KilledAtAnyPointTheOrderIsJournalledOnceAndItsApprovalDecided) {
  struct Case {
    const char* name;
    Death death;
    std::size_t positions;
    bool ok;
    bool reconciled;
  };
  const Case cases[] = {
      {"before the terminal is called", Death::before_send, 0, false, true},
      {"after the fill, before the journal", Death::after_fill, 1, true, true},
      {"after the journal", Death::after_journal, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string approval = "5b0c3f0e-6a55-4a3b-9d1c-2f1d8c0e7a11";
    {
      Engine setup(dir, Death::none);
      setup.st.db->save_pending_approval(approval, "place_market_order", Json::object(), approval);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Engine engine(dir, c.death);
      engine.place(approval);
      ::raise(SIGKILL);  // after the journal
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    Engine restarted(dir, Death::none);
    EXPECT_EQ(reconcile_order_intents(restarted.st), c.reconciled ? 1u : 0u);
    EXPECT_EQ(restarted.terminal->positions_get({})->size(), c.positions);
    const auto journal = restarted.st.db->list_journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].kind, "order");
    EXPECT_EQ(journal[0].payload["ok"], c.ok);
    EXPECT_EQ(journal[0].payload["request"]["volume"], 0.1);
    EXPECT_EQ(journal[0].payload.contains("reconciled"), c.reconciled);
    if (c.reconciled && !c.ok) {
      EXPECT_EQ(journal[0].payload["error"], "interrupted before the terminal answered");
    }
    if (c.reconciled && c.ok) {
      EXPECT_EQ(journal[0].payload["position"]["volume"], 0.1);
    }
    EXPECT_EQ(restarted.approval_status(approval), c.ok ? "approved" : "failed");
    EXPECT_TRUE(restarted.st.db->get_pending_approvals().empty());
    EXPECT_TRUE(restarted.st.db->open_order_intents().empty());
    // A second start finds nothing more to settle.
    EXPECT_EQ(reconcile_order_intents(restarted.st), 0u);
  }
}

// The journal cannot be written after the fill (a full disk, a table of another
// shape): the fill is the answer, flagged as not stored, and the order is
// journalled once the next start sees it in the terminal.
TEST_F(OrderIntentTest, AJournalThatFailsAfterTheFillLeavesTheFillAsTheAnswer) {
  Engine engine(dir, Death::none);
  engine.st.db->execute(
      "CREATE TRIGGER full BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const Json answer = engine.place(std::nullopt);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["blocked"], false);
  EXPECT_EQ(answer["persisted"], false);
  EXPECT_EQ(engine.terminal->positions_get({})->size(), 1u);
  const std::string comment = engine.terminal->positions_get({})->front().comment;
  EXPECT_TRUE(comment.starts_with("#") && comment.ends_with(" Selvarin")) << comment;

  engine.st.db->execute("DROP TRIGGER full");
  EXPECT_EQ(reconcile_order_intents(engine.st), 1u);
  const auto journal = engine.st.db->list_journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].payload["ok"], true);
  EXPECT_EQ(journal[0].payload["position"]["comment"], comment);

  // A refusal sends nothing, so a journal that fails then is the answer.
  engine.st.settings.allowed_symbols = {"GBPUSD"};
  engine.st.db->execute(
      "CREATE TRIGGER full BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(engine.place(std::nullopt), std::exception);
  EXPECT_TRUE(engine.st.db->open_order_intents().empty());
}

}  // namespace
}  // namespace selvarin::risk
