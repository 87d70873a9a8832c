// The list routes over a year's history: 10,000 chats (one of 5,000
// messages), 5,000 pending approvals and 100,000 journal rows. Each benchmark
// times one route over real sockets and, beside it, a client that asks
// /health again and again: `health_wait_ms` is the longest any of those
// probes waited while the route ran (the engine serves on one thread, so
// that is how long the route kept it from everything else), `body_kb` the
// size of the route's answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "engine/agent/chat_history.hpp"
#include "engine/api/app.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "platform/agents/sqlite_session.hpp"
#include "platform/http/tests/server/server_test_support.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace selvarin::api {
namespace {

namespace fs = std::filesystem;
using namespace http::testing;
using Json = nlohmann::ordered_json;

constexpr int CHATS = 10'000;
constexpr int LONG_CHAT_MESSAGES = 5'000;
constexpr int APPROVALS = 5'000;
constexpr int JOURNAL_ROWS = 100'000;

// Builds the agent session store in `file`. The SqliteSession is a temporary, so it is gone before
// the separate Connection below opens the same file.
void seed_store(const fs::path& file) {
  agents::SqliteSession("seed", file.string()).clear();  // the store's tables
  sqlite::Connection conn(file);
  // One transaction around every insert, so that 5,000 + 9,999 × 4 = 44,996 message rows and
  // 10,000 session rows commit once instead of once per statement.
  conn.exec("BEGIN");
  int id = 0;
  // Message ids run 1, 2, 3 … across all chats in insertion order. Each item is stored as its
  // `pyfmt::dumps` text.
  const auto add = [&](const std::string& chat, const Json& item) {
    conn.execute("INSERT INTO agent_messages (id, session_id, message_data) VALUES (?, ?, ?)",
                 {++id, chat, pyfmt::dumps(item)});
  };
  for (int c = 0; c < CHATS; ++c) {
    // Chat 0 is "main". The others get a 12-digit suffix, for example c = 1 gives
    // "chat_100000000001", the same names `seed_database` gives their stats rows.
    const std::string chat = c == 0 ? "main" : "chat_" + std::to_string(100000000000 + c);
    conn.execute("INSERT INTO agent_sessions (session_id) VALUES (?)", {chat});
    // Only "main" is long. Every other chat holds two user and two assistant messages.
    const int messages = c == 0 ? LONG_CHAT_MESSAGES : 4;
    for (int m = 0; m < messages; ++m) {
      // Even m is a user message and odd m an assistant reply. Both end in m, so no two messages
      // of a chat have the same text.
      const bool user = m % 2 == 0;
      add(chat, Json{{"role", user ? "user" : "assistant"},
                     {"content", (user ? "<context_pack>equity 1000</context_pack> User message: "
                                         "How does EURUSD look on H1 today, message "
                                       : "EURUSD holds above the 200 EMA; RSI 55, reply ") +
                                     std::to_string(m)}});
    }
  }
  conn.exec("COMMIT");
}

// Fills the engine database through its own connection: stats for chats 1 to 9,999, pending
// approvals and journal rows, all in one transaction. "main" gets no stats row because the loop
// starts at 1.
void seed_database(Database& db) {
  sqlite::Connection& conn = db.conn();
  conn.exec("BEGIN");
  for (int c = 1; c < CHATS; ++c) {
    conn.execute(
        "INSERT INTO chat_session_stats (session_id, writable, cost_usd, input_tokens, "
        "output_tokens, total_tokens, requests, model, updated_at) "
        "VALUES (?, 0, 0.01, 1000, 100, 1100, 2, 'gpt-4.1', '2025-01-01T00:00:00+00:00')",
        {"chat_" + std::to_string(100000000000 + c)});
  }
  // Each id keeps the shape of a UUID with a 12-digit last group, for example a = 0 gives
  // "00000000-0000-4000-8000-100000000000". All 5,000 rows are 'pending'.
  for (int a = 0; a < APPROVALS; ++a) {
    conn.execute(
        "INSERT INTO pending_approvals (id, created_at, tool_name, arguments, status, run_state) "
        "VALUES (?, '2025-01-01T00:00:00+00:00', 'place_market_order', "
        "'{\"symbol\": \"EURUSD\", \"side\": \"buy\", \"volume\": 0.1, \"sl\": 1.05, \"tp\": "
        "1.1}', 'pending', NULL)",
        {"00000000-0000-4000-8000-" + std::to_string(100000000000 + a)});
  }
  // 100,000 identical journal rows. The statement binds nothing, so only the row count varies the
  // work.
  for (int j = 0; j < JOURNAL_ROWS; ++j) {
    conn.execute(
        "INSERT INTO journal (ts, kind, symbol, payload) VALUES ('2025-01-01T00:00:00+00:00', "
        "'order', 'EURUSD', '{\"ok\": true, \"retcode\": 10009, \"volume\": 0.1, \"price\": "
        "1.08123}')");
  }
  conn.exec("COMMIT");
}

// A function-local static, so the seeding and the server start happen once per process, on the
// first `get`. `route` calls that before its timed loop, and every benchmark shares the same
// history.
class History {
 public:
  static History& get() {
    static History h;
    return h;
  }
  ServerThread& server() { return *server_; }

 private:
  History() {
    std::random_device rd;
    // A random number in the folder name keeps separate runs from sharing or clobbering one
    // another's files.
    dir_ = fs::temp_directory_path() / ("selvarin-lists-bench-" + std::to_string(rd()));
    fs::create_directories(dir_);
    // The session store is written before `create_app`, so it is complete when the app is built.
    seed_store(dir_ / agent::AGENT_SESSIONS_FILE);
    app_ = create_app();
    server_ = std::make_unique<ServerThread>(*app_);
    server_->on_io([this] {
      // Must equal the X-Selvarin-Token value that `route` sends. The database is created,
      // connected and seeded through `on_io` rather than on this thread.
      state.secrets.auth_token = "bench";
      state.db = std::make_shared<Database>(dir_ / "selvarin.db");
      state.db->connect();
      seed_database(*state.db);
    });
  }
  fs::path dir_;
  std::unique_ptr<http::App> app_;
  std::unique_ptr<ServerThread> server_;
};

// Probes /health without pause until stopped; keeps the longest wait.
class HealthProbe {
 public:
  explicit HealthProbe(std::uint16_t port)
      : thread_([this, port] {
          // One client per probe thread, reused for every /health request until stopped.
          Client client(port);
          while (!stop_.load()) {
            const auto start = std::chrono::steady_clock::now();
            client.get("/health");
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            // Only this thread writes `longest_` while the loop runs, so load-then-store keeps the
            // maximum.
            longest_ = std::max(longest_.load(), ms);
            probes_.fetch_add(1);
          }
        }) {
    while (probes_.load() == 0) std::this_thread::yield();
    // Waiting for one finished probe means the thread is running and connected. That first probe,
    // which also paid for connecting, is then dropped from the maximum.
    longest_ = 0;
  }
  // Sets the flag, then joins, which waits out any probe still in flight. It returns the longest
  // wait seen since the constructor reset it.
  double stop() {
    stop_ = true;
    thread_.join();
    return longest_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_{0};
  std::atomic<long> probes_{0};
  // Declared last so that the flag and the counters are built before the thread that uses them
  // starts.
  std::thread thread_;
};

// Only the request is timed (manual time). The probe's start and stop fall outside `took`.
// `longest` is the maximum over all iterations, while `bytes` holds the last reply's size.
void route(benchmark::State& st, bhttp::verb method, const std::string& target) {
  ServerThread& server = History::get().server();
  Client client(server.port());
  double longest = 0;
  std::size_t bytes = 0;
  for (auto _ : st) {
    HealthProbe probe(server.port());
    const auto start = std::chrono::steady_clock::now();
    // The body is empty. The token header matches the `auth_token` set in History.
    const Reply r = client.request(method, target, {}, {{"X-Selvarin-Token", "bench"}});
    const auto took = std::chrono::steady_clock::now() - start;
    longest = std::max(longest, probe.stop());
    if (r.status != 200) st.SkipWithError(("status " + std::to_string(r.status)).c_str());
    bytes = r.body.size();
    st.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  st.counters["health_wait_ms"] = longest;
  // For example, a 51,200-byte reply gives 50.0.
  st.counters["body_kb"] = static_cast<double>(bytes) / 1024.0;
}

// Five iterations each, timed by hand, reported in ms. The shared history is never reseeded, so
// rows a POST route adds stay for the benchmarks registered after it.
#define LIST_ROUTE(name, method, target) \
  void name(benchmark::State& st) {      \
    route(st, method, target);           \
  }                                      \
  BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)

LIST_ROUTE(BM_ChatSessions, bhttp::verb::get, "/chat/sessions");
LIST_ROUTE(BM_ChatSessionsPage50, bhttp::verb::get, "/chat/sessions?limit=50");
LIST_ROUTE(BM_NewChat, bhttp::verb::post, "/chat/sessions/new");
LIST_ROUTE(BM_ChatApprovals, bhttp::verb::get, "/chat/approvals");
LIST_ROUTE(BM_ChatHistoryLong, bhttp::verb::get, "/chat/history?session_id=main");
// Same route as below, with limit=-1 passed instead of leaving the route's default.
LIST_ROUTE(BM_JournalAll, bhttp::verb::get, "/journal?limit=-1");
LIST_ROUTE(BM_Journal100, bhttp::verb::get, "/journal");

}  // namespace
}  // namespace selvarin::api

BENCHMARK_MAIN();
