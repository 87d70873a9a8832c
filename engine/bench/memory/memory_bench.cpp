// Memory search over 10,000 stored memories with 1536-float vectors, and the
// context pack for a full state over 1,000 memories; the embedding request is
// excluded (the embedder answers at once with a fixed vector).
//
// With MEMORY_BENCH_DIR set, the 10,000-memory database and the query
// (query.txt, query.f32) are written there so that bench/memory_search.sh can
// run the same search in Python on the same file.
#include <benchmark/benchmark.h>

#include <chrono>

#include <cstring>

#include <sqlite3.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/analysis/calendar.hpp"
#include "engine/memory/context.hpp"
#include "engine/memory/store.hpp"
#include "engine/memory/tokens.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/risk/gate.hpp"
#include "engine/state/state.hpp"
#include "platform/alloc/large_pages.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/fakes/calendar/fake_feed_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace selvarin;
using Json = nlohmann::ordered_json;

constexpr std::size_t kDims = 1536;
const char* const kQuery = "EURUSD london breakout lesson";

const char* const kWords[] = {
    "eurusd",  "gbpusd",   "usdjpy",    "xauusd",  "btcusd",     "london", "tokyo", "newyork",
    "session", "breakout", "pullback",  "trend",   "range",      "fade",   "spike", "news",
    "cpi",     "nfp",      "fomc",      "lesson",  "prefers",    "small",  "lots",  "stop",
    "loss",    "take",     "profit",    "risk",    "reward",     "avoid",  "entry", "exit",
    "open",    "close",    "asian",     "overlap", "volatility", "spread", "gold",  "crypto",
    "weekend", "hours",    "monday",    "friday",  "scalp",      "swing",  "atr",   "rsi",
    "macd",    "ema",      "bollinger", "support", "resistance", "user",   "wants", "never",
    "always"};
const char* const kKinds[] = {"note",       "preference", "lesson",
                              "trade_note", "gameplan",   "market_hours"};

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(kDims);
  double sq = 0;
  for (float& x : v) {
    x = n(rng);
    sq += double(x) * x;
  }
  const float norm = static_cast<float>(std::sqrt(sq));
  for (float& x : v) x /= norm;
  return v;
}

// Fills the store with `count` memories of about twenty words each, in one
// transaction.
void fill(memory::MemoryStore& store, std::size_t count, std::mt19937& rng) {
  sqlite3* db = store.conn().handle();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO memories (id, kind, content, metadata, embedding, created_at, "
                     "updated_at) VALUES (?, ?, ?, '{}', ?, ?, ?)",
                     -1, &st, nullptr);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  for (std::size_t i = 0; i < count; ++i) {
    std::string content;
    for (int w = 0; w < 20; ++w) {
      if (w) content += ' ';
      content += kWords[word(rng)];
    }
    content[0] = static_cast<char>(std::toupper(content[0]));
    const std::string id = "mem-" + std::to_string(i);
    const std::string kind = kKinds[i % std::size(kKinds)];
    const std::string blob = memory::pack_embedding(random_unit(rng));
    const std::string ts = pyfmt::isoformat(async::TimePoint{std::chrono::seconds{1741003200 + i}});
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 4, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

memory::MemoryStoreOptions instant(const std::shared_ptr<std::vector<float>>& vector) {
  memory::MemoryStoreOptions options;
  options.embedder = [vector](std::string) -> asio::awaitable<std::vector<float>> {
    co_return *vector;
  };
  return options;
}

// 10,000 memories in a database file of a folder of their own (MEMORY_BENCH_DIR
// when set, kept afterwards for bench/memory_search.sh), and the vector every
// embedding answers with.
struct TenThousandMemories {
  TenThousandMemories() {
    if (const char* given = std::getenv("MEMORY_BENCH_DIR")) {
      dir = given;
      keep = true;
    } else {
      char tmpl[] = "/tmp/selvarin-memory-bench-XXXXXX";
      dir = ::mkdtemp(tmpl);
    }
    fs::remove(file());
    std::mt19937 rng(20260718);
    query = std::make_shared<std::vector<float>>(random_unit(rng));
    memory::MemoryStore store(file(), instant(query));
    store.connect();
    fill(store, 10'000, rng);
  }
  ~TenThousandMemories() {
    if (!keep) fs::remove_all(dir);
  }
  fs::path file() const { return dir / "agent_memory.db"; }

  fs::path dir;
  bool keep = false;
  std::shared_ptr<std::vector<float>> query;
};

// Runs `io`, the loop the store runs on, until the copy is filled.
void wait_for_copy(asio::io_context& io, memory::MemoryStore& store) {
  const auto busy = asio::make_work_guard(io);
  io.restart();
  while (!store.copy_filled()) {
    store.fill_in_background(io.get_executor());
    io.run_one();
  }
}

// Searches once the in-memory copy is filled. `io` is the loop the store runs
// on; it outlives the store.
void steady_searches(benchmark::State& st, asio::io_context& io, memory::MemoryStore& store,
                     const std::string& text) {
  wait_for_copy(io, store);
  std::size_t hits = 0;
  for (auto _ : st) {
    const auto found = async::run_until_done(io, store.search(text));
    hits = found.size();
    benchmark::DoNotOptimize(found);
  }
  st.counters["hits"] = static_cast<double>(hits);
}

void BM_Search10k(benchmark::State& st) {
  const TenThousandMemories memories;
  asio::io_context io;
  memory::MemoryStore store(memories.file(), instant(memories.query));
  store.connect();
  steady_searches(st, io, store, kQuery);
  if (memories.keep) {
    std::ofstream(memories.dir / "query.txt") << kQuery;
    std::ofstream out(memories.dir / "query.f32", std::ios::binary);
    const std::string bytes = memory::pack_embedding(*memories.query);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto found = async::run_until_done(io, store.search(kQuery));
    std::ofstream ids(memories.dir / "cpp_result.txt");
    for (const auto& m : found)
      ids << m["id"].get<std::string>() << ' ' << pyfmt::float_repr(m["score"].get<double>())
          << '\n';
  }
}
BENCHMARK(BM_Search10k)->Unit(benchmark::kMillisecond);

// A query as long as the part of it that is scored, every word another: each
// word of every row is looked up among the query's thousand words.
void BM_SearchLongQuery10k(benchmark::State& st) {
  const TenThousandMemories memories;
  std::string text;
  for (int i = 0; text.size() + 8 < memory::EMBED_MAX_CHARS; ++i) {
    if (!text.empty()) text += ' ';
    text += "w" + std::to_string(i * 7919 % 1000003);
  }
  asio::io_context io;
  memory::MemoryStore store(memories.file(), instant(memories.query));
  store.connect();
  steady_searches(st, io, store, text);
  st.counters["query_words"] = static_cast<double>(memory::distinct_tokens(text).size());
}
BENCHMARK(BM_SearchLongQuery10k)->Unit(benchmark::kMillisecond);

// The first search after the store is opened, as a turn sent at start-up
// makes it: it starts the fill of the in-memory copy and scores the rows
// copied so far, without waiting for the rest (the fill's own time is
// BM_FirstSearchAfterBackgroundFill10k's fill_ms).
void BM_FirstSearch10k(benchmark::State& st) {
  const TenThousandMemories memories;
  asio::io_context io;
  for (auto _ : st) {
    st.PauseTiming();
    memory::MemoryStore store(memories.file(), instant(memories.query));
    store.connect();
    st.ResumeTiming();
    const auto found = async::run_until_done(io, store.search(kQuery));
    benchmark::DoNotOptimize(found);
    st.PauseTiming();
    store.close();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_FirstSearch10k)->Unit(benchmark::kMillisecond);

// The first search of a turn that comes after start-up has filled the copy
// in the background (the fill's own time, on its thread, is not counted;
// fill_ms is the mean from opening the store to the copy being filled).
void BM_FirstSearchAfterBackgroundFill10k(benchmark::State& st) {
  const TenThousandMemories memories;
  asio::io_context io;
  double fill_ms = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const auto opened = std::chrono::steady_clock::now();
    memory::MemoryStore store(memories.file(), instant(memories.query));
    store.connect();
    wait_for_copy(io, store);
    fill_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened)
                   .count();
    st.ResumeTiming();
    const auto found = async::run_until_done(io, store.search(kQuery));
    benchmark::DoNotOptimize(found);
  }
  st.counters["fill_ms"] = fill_ms / static_cast<double>(st.iterations());
}
BENCHMARK(BM_FirstSearchAfterBackgroundFill10k)->Unit(benchmark::kMillisecond);

// A chat message of many distinct words, which becomes a search query: the
// words of a text are made distinct in one pass.
void BM_DistinctTokensOfDistinctWords(benchmark::State& st) {
  std::string text;
  for (std::int64_t i = 0; i < st.range(0); ++i) text += "w" + std::to_string(100000 + i) + ' ';
  for (auto _ : st) benchmark::DoNotOptimize(memory::distinct_tokens(text));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_DistinctTokensOfDistinctWords)
    ->Arg(10'000)
    ->Arg(80'000)
    ->Unit(benchmark::kMillisecond);

// The floor a search of BM_Search10k's store cannot beat: reading its 10,000
// vectors of 1536 floats once from memory, summed in independent vector lanes
// so the adds keep up with the loads.
void BM_ReadFloor10k(benchmark::State& st) {
  std::mt19937 rng(20260718);
  // In memory of the same kind as the store's copy.
  std::vector<float, alloc::LargePages<float>> all;
  all.reserve(10'000 * kDims);
  for (int i = 0; i < 10'000; ++i) {
    const std::vector<float> v = random_unit(rng);
    all.insert(all.end(), v.begin(), v.end());
  }
  typedef float vec __attribute__((vector_size(16)));
  for (auto _ : st) {
    vec sum[6] = {};
    for (std::size_t i = 0; i + 24 <= all.size(); i += 24) {
      for (std::size_t j = 0; j < 6; ++j) {
        vec x;
        std::memcpy(&x, all.data() + i + 4 * j, sizeof x);
        sum[j] += x;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  st.counters["bytes"] = static_cast<double>(all.size() * sizeof(float));
}
BENCHMARK(BM_ReadFloor10k)->Unit(benchmark::kMillisecond);

class BenchTerminal : public mt5::MT5Client {
 public:
  mt5::ConnectResult connect(std::optional<std::int64_t>, const std::string&, const std::string&,
                             const std::string&) override {
    return {};
  }
  void disconnect() override {}
  std::optional<mt5::AccountSnapshot> account_info() override {
    mt5::AccountSnapshot a;
    a.login = 5001234;
    a.equity = 10234.5;
    a.balance = 10000;
    a.free_margin = 9900;
    a.leverage = 100;
    return a;
  }
  Json terminal_info() override { return {}; }
  std::vector<mt5::SymbolInfo> symbols(const std::string&) override { return {}; }
  std::optional<mt5::SymbolInfo> ensure_symbol(const std::string&) override { return {}; }
  std::vector<mt5::RateBar> copy_rates(const std::string&, const std::string&, int) override {
    return {};
  }
  std::vector<mt5::Position> positions(const std::optional<std::string>&) override {
    return std::vector<mt5::Position>(3);
  }
  Json order_check(const Json&) override { return {}; }
  mt5::OrderResult order_send(const Json&) override { return {}; }
  mt5::OrderResult place_market(const std::string&, const std::string&, double, double, double, int,
                                const std::string&, std::int64_t) override {
    return {};
  }
  mt5::OrderResult close_position(std::int64_t, int) override { return {}; }
  mt5::OrderResult modify_sl_tp(std::int64_t, double, double) override { return {}; }
};

void BM_ContextPackFullState(benchmark::State& st) {
  const async::TimePoint now{std::chrono::seconds{1741003200}};  // a Monday, 12:00 UTC
  asio::io_context io;
  async::ManualClock clock(now);
  risk::RiskGate gate(clock);
  testing::FakeCalendarFeed feed(io);
  Json week = Json::array();
  for (int i = 1; i <= 12; ++i) {
    std::string date = pyfmt::isoformat(now + std::chrono::hours(2 * i - 5));
    date.replace(date.size() - 6, 6, "-05:00");
    week.push_back({{"title", "Event " + std::to_string(i)},
                    {"country", i % 2 ? "USD" : "EUR"},
                    {"date", date},
                    {"impact", i % 3 ? "High" : "Medium"}});
  }
  feed.set_week(testing::FeedReply{200, {}, week.dump()});
  char tmpl[] = "/tmp/selvarin-context-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  analysis::FundamentalCalendar::Options options;
  options.clock = &clock;
  options.feed_origin = feed.origin();
  options.cache_path = dir / "calendar_cache.json";
  analysis::FundamentalCalendar calendar(options);

  std::mt19937 rng(7);
  auto query = std::make_shared<std::vector<float>>(random_unit(rng));
  AppState state;
  state.settings.allowed_symbols = {"EURUSD", "GBPUSD", "XAUUSD", "BTCUSD", "US500"};
  state.settings.active_strategy_id = "trend_following";
  state.risk = &gate;
  auto terminal = std::make_shared<BenchTerminal>();
  terminal->connected = true;
  state.mt5 = terminal;
  state.memory = std::make_shared<memory::MemoryStore>(dir / "agent_memory.db", instant(query));
  state.memory->connect();
  fill(*state.memory, 1'000, rng);

  memory::ContextPackSources sources;
  sources.calendar = &calendar;
  sources.now = now;
  // The first build fetches the week; later ones use the cached calendar
  // and the filled copy.
  async::run_until_done(io, memory::build_context_pack(state, kQuery, sources));
  wait_for_copy(io, *state.memory);
  for (auto _ : st)
    benchmark::DoNotOptimize(
        async::run_until_done(io, memory::build_context_pack(state, kQuery, sources)));
  state.memory->close();
  fs::remove_all(dir);
}
BENCHMARK(BM_ContextPackFullState)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
