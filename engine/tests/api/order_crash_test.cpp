// A conversation whose trade call was cut short by a crash hears what the call
// did before it says anything else: the engine program (a child process, the
// build that dies where SELVARIN_CRASH_AT says) is killed while a session's tick
// or a chat turn places an order, at the intent's close (the terminal has
// filled it, nothing is journalled) and at the risk state's save (journalled,
// the turn's steps never stored). Started again on the same data directory, the
// next tick or chat turn is told of the order and its outcome, and the model
// behind the fake OpenAI server, which orders whenever it has not been told,
// places nothing: one position, one order in the journal, the note told once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/risk/reconcile.hpp"
#include "engine/store/db.hpp"
#include "engine/tests/api/route_harness.hpp"
#include "platform/http/tests/server/server_test_support.hpp"
#include "selvarin_test_paths.hpp"
#include "tests/fakes/calendar/fake_feed_server.hpp"
#include "tests/fakes/openai/fake_openai.hpp"

extern char** environ;

namespace selvarin::api {
namespace {

using namespace http::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

fs::path crash_engine() {
  return fs::path(SELVARIN_BINARY_DIR) / "engine" / "selvarin-sidecar-crashpoints";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json call_item(const std::string& name, const std::string& call_id, const Json& args) {
  return Json{
      {"function_call", {{"name", name}, {"call_id", call_id}, {"arguments", args.dump()}}}};
}

Json message_turn(const std::string& text) {
  return Json{{"items", {{{"message", text}}}}};
}

std::string text_of(const Json& item) {
  const Json& content = item.value("content", Json());
  if (content.is_string()) return content.get<std::string>();
  return content.dump();
}

// The text of the newest user message of a request.
std::string last_user_text(const Json& request) {
  const Json& input = request.value("input", Json::array());
  for (auto it = input.rbegin(); it != input.rend(); ++it) {
    if (it->value("role", "") == "user") return text_of(*it);
  }
  return {};
}

bool offers(const Json& request, std::string_view tool) {
  for (const Json& t : request.value("tools", Json::array())) {
    if (t.value("name", "") == tool) return true;
  }
  return false;
}

// The model: the orchestrator of a tick asks its three specialists, then buys;
// in a chat it buys at once; told of an earlier call's outcome it holds.
std::optional<Json> model(const Json& request) {
  if (last_user_text(request).find(risk::CONVERSATION_NOTES_HEADING) != std::string::npos)
    return message_turn("Holding: that order is already open.");
  if (!offers(request, "place_market_order")) return message_turn("Long bias; no events ahead.");
  const Json& last = request["input"].back();
  const Json order = Json{{"symbol", "BTCUSD"}, {"side", "buy"}, {"volume", 0.01},
                          {"sl", 0.0},          {"tp", 0.0},     {"comment", "Selvarin"}};
  if (last.value("type", "") == "function_call_output") {
    if (last.value("call_id", "") == "call_O") return message_turn("Bought 0.01 BTCUSD.");
    return Json{{"items", {call_item("place_market_order", "call_O", order)}}};
  }
  if (last_user_text(request).starts_with("Continuous trading session tick")) {
    return Json{{"items",
                 {call_item("run_strategist", "call_S", {{"input", "Gameplan?"}}),
                  call_item("run_technical_analyst", "call_T", {{"input", "BTCUSD on H1?"}}),
                  call_item("run_research_analyst", "call_R", {{"input", "News for BTCUSD?"}})}}};
  }
  return Json{{"items", {call_item("place_market_order", "call_O", order)}}};
}

// The fake OpenAI server and a calendar feed with nothing in it, on a thread of
// their own; what the model was asked is read once they have stopped.
class Outside {
 public:
  Outside() : openai_(io_.get_executor()), feed_(io_) {
    openai_.start();
    openai_.set_turn_picker(model);
    feed_.set_week({200, {{"Content-Type", "application/json"}}, testing::quiet_week()});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Outside() { stop(); }

  std::string openai_url() const { return openai_.base_url(); }
  std::string feed_origin() const { return feed_.origin(); }

  // Stops the servers; their records may be read from then on.
  void stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      openai_.stop();
      io_.stop();
    });
    thread_.join();
  }
  std::vector<std::string> user_texts() const {
    std::vector<std::string> out;
    for (const auto& r : openai_.requests_to("/v1/responses"))
      out.push_back(last_user_text(r.json));
    return out;
  }
  const std::vector<std::string>& failures() const { return openai_.failures(); }

 private:
  asio::io_context io_;
  fakes::openai::FakeOpenAI openai_;
  selvarin::testing::FakeCalendarFeed feed_;
  std::thread thread_;
};

// The engine program on `data`, its output in `out`.
class ChildEngine {
 public:
  ChildEngine(const fs::path& data, const fs::path& out, const Outside& outside,
              const std::string& crash_at) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("SELVARIN_") || v.starts_with("OPENAI_")) continue;
      env.emplace_back(v);
    }
    env.push_back("SELVARIN_PORT=0");
    env.push_back("SELVARIN_DATA_DIR=" + data.string());
    env.push_back("SELVARIN_AUTH_TOKEN=tok");
    env.push_back("SELVARIN_MT5_PASSWORD=demo-pass");
    env.push_back("SELVARIN_OPENAI_API_KEY=sk-test");
    env.push_back("OPENAI_BASE_URL=" + outside.openai_url());
    env.push_back("SELVARIN_CALENDAR_FEED_ORIGIN=" + outside.feed_origin());
    if (!crash_at.empty()) env.push_back("SELVARIN_CRASH_AT=" + crash_at);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string binary = crash_engine().string();
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      execve(binary.c_str(), argv, envp.data());
      _exit(127);
    }
    const std::string key = R"("host": "127.0.0.1", "port": )";
    eventually(
        [&] {
          const std::string text = read_file(out);
          const auto line = text.find("sidecar_started");
          const auto at = text.rfind(key, line);
          if (line == std::string::npos || at == std::string::npos) return false;
          port_ = static_cast<std::uint16_t>(std::atoi(text.c_str() + at + key.size()));
          return true;
        },
        60s);
  }
  ~ChildEngine() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::uint16_t port() const { return port_; }

  // The signal that ended the program, or -1 when it had not ended in time.
  int wait_for_end(std::chrono::seconds limit) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  Reply call(bhttp::verb method, const std::string& target, const std::string& body = {}) {
    Client client(port_);
    bhttp::request<bhttp::string_body> req(method, target, 11);
    req.set("X-Selvarin-Token", "tok");
    if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
    req.body() = body;
    return client.send(std::move(req));
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// An onboarded engine's settings: autonomous, BTCUSD only (it trades every day),
// no stop loss required, the simulated terminal's demo account.
void store_settings(const fs::path& data) {
  fs::create_directories(data);
  Database db(data / "selvarin.db");
  db.connect();
  AppSettings s;
  s.onboarded = true;
  s.approval_mode = ApprovalMode::autonomous;
  s.allowed_symbols = {"BTCUSD"};
  s.mt5_login = 1001;
  s.mt5_server = "Selvarin-Demo";
  s.loop_interval_seconds = 15;
  s.risk.require_stop_loss = false;
  db.save_settings(s);
  db.close();
}

struct Stored {
  std::vector<JournalEntry> orders;
  std::vector<ConversationNote> undelivered;
  std::size_t notes = 0;
};

Stored stored(const fs::path& data, const std::string& conversation) {
  Database db(data / "selvarin.db");
  db.connect();
  Stored out;
  for (JournalEntry& e : db.list_journal(-1))
    if (e.kind == "order") out.orders.push_back(std::move(e));
  out.undelivered = db.undelivered_notes(conversation);
  out.notes = static_cast<std::size_t>((*db.fetchone(
      "SELECT COUNT(*) FROM conversation_notes WHERE conversation = ?", {conversation}))[0]
                                           .as_int());
  db.close();
  return out;
}

class OrderCrash : public ::testing::TestWithParam<const char*> {
 protected:
  OrderCrash() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("selvarin-crash-" + std::to_string(rd()));
    store_settings(data());
  }
  ~OrderCrash() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path data() const { return dir_ / "data"; }
  fs::path out(const char* name) const { return dir_ / name; }

  // Whether the text a request carried tells of the order and what it did.
  static bool tells_of_the_order(const std::string& text) {
    return text.find(risk::CONVERSATION_NOTES_HEADING) != std::string::npos &&
           text.find("place_market_order") != std::string::npos &&
           text.find("filled") != std::string::npos && text.find("BTCUSD") != std::string::npos;
  }

  fs::path dir_;
};

TEST_P(OrderCrash, ARestartedSessionIsToldOfItsOrderAndOrdersNothingAgain) {
  Outside outside;
  std::string session_id;
  {
    ChildEngine first(data(), out("first.out"), outside, GetParam());
    ASSERT_NE(first.port(), 0) << read_file(out("first.out"));
    const Reply started = first.call(bhttp::verb::post, "/session/start",
                                     R"({"instruction": "Trade BTCUSD on momentum"})");
    ASSERT_EQ(started.status, 200u) << started.body;
    session_id = started.json()["status"]["session_id"];
    ASSERT_EQ(first.wait_for_end(60s), SIGKILL) << read_file(out("first.out"));
  }

  ChildEngine again(data(), out("again.out"), outside, "");
  ASSERT_NE(again.port(), 0) << read_file(out("again.out"));
  // The resumed session's first tick has run when its journal entry is there.
  const bool ticked = eventually(
      [&] {
        const Reply j = again.call(bhttp::verb::get, "/journal?limit=50");
        return j.body.find("session_tick") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(ticked) << read_file(out("again.out"));
  const Json positions = again.call(bhttp::verb::get, "/mt5/positions").json()["positions"];
  again.call(bhttp::verb::post, "/session/stop");
  outside.stop();

  EXPECT_EQ(positions.size(), 1u) << positions.dump();
  const std::vector<std::string> asked = outside.user_texts();
  std::size_t told = 0;
  for (const std::string& text : asked) told += tells_of_the_order(text) ? 1 : 0;
  EXPECT_EQ(told, 1u);
  const Stored s = stored(data(), "loop-" + session_id);
  ASSERT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.orders[0].payload["ok"], true);
  // The risk state is written in the transaction that journals the outcome, so
  // at either point that row was rolled back and comes from the settlement.
  EXPECT_TRUE(s.orders[0].payload.contains("reconciled"));
  EXPECT_EQ(s.notes, 1u);
  EXPECT_TRUE(s.undelivered.empty());
  for (const std::string& f : outside.failures()) ADD_FAILURE() << f;
}

TEST_P(OrderCrash, AnInterruptedChatTurnsNextTurnIsToldOfItsOrder) {
  Outside outside;
  {
    ChildEngine first(data(), out("first.out"), outside, GetParam());
    ASSERT_NE(first.port(), 0) << read_file(out("first.out"));
    // The turn dies with the engine, and with it the request.
    EXPECT_THROW(first.call(bhttp::verb::post, "/chat", R"({"message": "Buy 0.01 BTCUSD"})"),
                 std::exception);
    ASSERT_EQ(first.wait_for_end(60s), SIGKILL) << read_file(out("first.out"));
  }

  ChildEngine again(data(), out("again.out"), outside, "");
  ASSERT_NE(again.port(), 0) << read_file(out("again.out"));
  const Reply next = again.call(bhttp::verb::post, "/chat", R"({"message": "And now?"})");
  ASSERT_EQ(next.status, 200u) << next.body;
  EXPECT_EQ(next.json()["output"], "Holding: that order is already open.");
  const Json positions = again.call(bhttp::verb::get, "/mt5/positions").json()["positions"];
  outside.stop();

  EXPECT_EQ(positions.size(), 1u) << positions.dump();
  const std::vector<std::string> asked = outside.user_texts();
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(tells_of_the_order(asked.back())) << asked.back();
  // The chat shows the user's message alone.
  const Json history = again.call(bhttp::verb::get, "/chat/history?session_id=main").json();
  EXPECT_EQ(history.dump().find(risk::CONVERSATION_NOTES_HEADING), std::string::npos)
      << history.dump();
  const Stored s = stored(data(), "main");
  ASSERT_EQ(s.orders.size(), 1u);
  EXPECT_TRUE(s.undelivered.empty());
  for (const std::string& f : outside.failures()) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(KilledAt, OrderCrash,
                         ::testing::Values("intent_close", "risk_state_save"));

}  // namespace
}  // namespace selvarin::api
