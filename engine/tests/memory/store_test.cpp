// The memory store: rows, upserts, the BLOB layout, hybrid scoring with and
// without vectors, recency listing, failures; and the real embedding path
// through the fake OpenAI server.
#include "engine/memory/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/state/state.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/off_loop.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/log/log.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/fakes/openai/fake_openai.hpp"

namespace selvarin::memory {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

class MemoryStoreTest : public ::testing::Test {
 protected:
  MemoryStoreTest() {
    char tmpl[] = "/tmp/selvarin-memory-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log::set_stdout_capture([this](std::string_view line) { log_lines.emplace_back(line); });
  }
  ~MemoryStoreTest() override {
    log::set_stdout_capture({});
    store_.reset();
    fs::remove_all(dir_);
  }

  // A store whose embeddings come from `vectors` by exact text; other texts
  // fail like an unreachable API.
  MemoryStore& store() {
    if (!store_) {
      MemoryStoreOptions options;
      options.clock = &clock;
      options.embedder = [this](std::string text) -> asio::awaitable<std::vector<float>> {
        embedded.push_back(text);
        const auto it = vectors.find(text);
        if (it == vectors.end()) throw std::runtime_error("no route to host");
        co_return it->second;
      };
      store_ = std::make_unique<MemoryStore>(path(), options);
      store_->connect();
    }
    return *store_;
  }
  fs::path path() const { return dir_ / "sub" / "agent_memory.db"; }
  // The next store() opens the file anew, as a start-up does.
  void reopen() { store_.reset(); }
  // Fills the copy, as start-up does, unless it is filled.
  void wait_for_copy() {
    const auto busy = asio::make_work_guard(io);
    io.restart();
    while (!store().copy_filled()) {
      store().fill_in_background(io.get_executor());  // anew when the last one was let go
      io.run_one();
    }
  }

  Json remember(std::string content, std::string kind = "note",
                std::optional<std::string> id = std::nullopt,
                std::optional<Json> metadata = std::nullopt) {
    clock.advance(std::chrono::seconds(1));
    return async::run_until_done(io, store().remember(std::move(content), std::move(kind),
                                                      std::move(metadata), std::move(id)));
  }
  // A search once the copy is filled, as it is soon after start-up.
  Json search(std::string q, int top_k = 6, double min_score = 0.25) {
    wait_for_copy();
    return async::run_until_done(io, store().search(std::move(q), top_k, min_score));
  }
  Json forget(const std::string& id) { return store().forget(id); }
  static std::vector<std::string> field(const Json& items, const char* key) {
    std::vector<std::string> out;
    for (const Json& m : items)
      out.push_back(m[key].is_string() ? m[key].get<std::string>() : m[key].dump());
    return out;
  }

  asio::io_context io;
  async::ManualClock clock;
  std::map<std::string, std::vector<float>> vectors;
  std::vector<std::string> embedded;
  std::vector<std::string> log_lines;

 private:
  fs::path dir_;
  std::unique_ptr<MemoryStore> store_;
};

TEST_F(MemoryStoreTest, RememberTrimsAddsRowsAndUpdatesInPlaceKeepingCreatedAt) {
  EXPECT_EQ(remember("   \n ").dump(), R"({"ok":false,"error":"Empty memory content"})");
  EXPECT_TRUE(embedded.empty());

  const Json first = remember("  Prefers EURUSD  ", "preference", "m1",
                              Json::parse(R"({"source":"chat","note":"é"})"));
  EXPECT_EQ(first.dump(),
            R"({"ok":true,"id":"m1","kind":"preference","content":"Prefers EURUSD"})");
  EXPECT_EQ(embedded.back(), "preference: Prefers EURUSD");
  remember("Other");
  const Json a = remember("Same text");
  const Json b = remember("Same text");
  EXPECT_NE(a["id"], b["id"]);  // no de-duplication
  EXPECT_THAT(a["id"].get<std::string>(),
              ::testing::MatchesRegex(
                  "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  const Json before = store().list_recent(10, "preference")[0];
  remember("Prefers GBPUSD now", "lesson", "m1");
  const Json after = store().list_recent(1)[0];
  EXPECT_EQ(after["id"], "m1");
  EXPECT_EQ(after["kind"], "lesson");
  EXPECT_EQ(after["created_at"], before["created_at"]);
  EXPECT_NE(after["updated_at"], before["updated_at"]);
  EXPECT_EQ(after["metadata"], Json::object());
  EXPECT_EQ(before["metadata"].dump(), R"({"source":"chat","note":"é"})");

  // the updated row kept its place in the table's order
  const auto rows = store().conn().fetchall("SELECT id, metadata FROM memories");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["id"].as_text(), "m1");
  EXPECT_EQ(rows[0]["metadata"].as_text(), "{}");
  EXPECT_EQ(rows[1]["metadata"].as_text(), "{}");

  EXPECT_EQ(remember("x", "note", std::nullopt, Json::array({1}))["ok"], false);
  EXPECT_EQ(store().conn().fetchone("SELECT count(*) AS n FROM memories")->operator[]("n").as_int(),
            4);
}

// Every model call carries memories, so one is a note and never a document:
// the limit counts characters of the trimmed text, not bytes.
TEST_F(MemoryStoreTest, ContentPastTheLimitIsRefusedBeforeAnythingIsSentOrStored) {
  std::string at_limit;
  for (std::size_t i = 0; i < MEMORY_MAX_CHARS; ++i) at_limit += "\xc3\xa9";
  EXPECT_EQ(remember("  " + at_limit + "  ")["ok"], true);
  embedded.clear();
  const Json refused = remember(at_limit + "x");
  EXPECT_EQ(refused.dump(),
            R"({"ok":false,"error":"Memory content too long: at most 2000 characters; store a )"
            R"(short summary instead"})");
  EXPECT_EQ(remember(std::string(400'000, 'a'))["ok"], false);
  EXPECT_TRUE(embedded.empty());
  EXPECT_EQ(store().list_recent(10).size(), 1u);
}

TEST_F(MemoryStoreTest, VectorsAreLittleEndianFloatsAndFailuresStoreNull) {
  vectors["note: with vector"] = {1.0f, -2.5f, 0.25f};
  remember("with vector", "note", "v");
  remember("without vector", "note", "n");
  sqlite::Connection raw(path());
  const auto with =
      raw.fetchone("SELECT embedding, typeof(embedding) AS t FROM memories WHERE id='v'");
  EXPECT_EQ(with->operator[]("t").as_text(), "blob");
  EXPECT_EQ(with->operator[]("embedding").as_text(),
            std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0\x00\x00\x80\x3e", 12));
  const auto without = raw.fetchone("SELECT typeof(embedding) AS t FROM memories WHERE id='n'");
  EXPECT_EQ(without->operator[]("t").as_text(), "null");
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_THAT(log_lines[0], HasSubstr(R"("error": "no route to host")"));
  EXPECT_THAT(log_lines[0], HasSubstr(R"("event": "embedding_failed", "level": "warning")"));
  EXPECT_EQ(unpack_embedding(pack_embedding({0.5f, -1.0f})), (std::vector<float>{0.5f, -1.0f}));
}

TEST_F(MemoryStoreTest, WordsAndSubstringsScoreWithoutVectors) {
  remember("Avoid trading EURUSD during the London open", "lesson", "a");
  remember("User prefers small lots on gold", "preference", "b");
  remember("Zürich desk notes: ÉCART de prix", "note", "c");
  remember("fx eu", "note", "d");
  remember("Tokyo session gameplan for USDJPY", "gameplan", "e");

  struct Row {
    const char* query;
    std::vector<std::string> ids;
    std::vector<std::string> scores;
  };
  const Row rows[] = {
      {"london open", {"a"}, {"0.8"}},  // both tokens, and a substring
      {"eurusd", {"a"}, {"0.8"}},       // one of one token
      {"london gold tokyo", {"a", "b", "e"}, {"0.4", "0.4", "0.4"}},  // ties keep table order
      {"lesson", {"a"}, {"0.8"}},                                     // the kind's words count
      {"less", {"a"}, {"0.55"}},                                      // substring of the kind only
      {"fx eu", {"d"}, {"0.55"}},                                     // no tokens: substring only
      {"zürich écart", {"c"}, {"0.8"}},  // Unicode letters, lower-cased
      {"ZÜRICH", {"c"}, {"0.8"}},
      {"one two three four five six seven eight nine ten eleven twelve gold",
       {"b"},
       {"0.2462"}},  // 0.2 + 0.6 / 13
      // A query of many words looks them up: Unicode, case and repeats alike.
      {"ZÜRICH zürich écart alpha beta gamma delta epsilon zeta theta iota",
       {"c"},
       {"0.32"}},  // 0.2 + 0.6 * 2 / 10
      {"nothing here", {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.query);
    const Json hits = search(r.query, 6, 0.0);
    std::vector<std::string> ids, scores;
    for (const Json& h : hits)
      if (h["score"].get<double>() > 0) {
        ids.push_back(h["id"]);
        scores.push_back(h["score"].dump());
      }
    EXPECT_EQ(ids, r.ids);
    EXPECT_EQ(scores, r.scores);
  }
  // Only the head that is embedded is scored by its words: a word past it
  // counts for nothing, which keeps a huge query from costing words × rows.
  const std::string long_query = "gold " + std::string(EMBED_MAX_CHARS - 5, '.') + " tokyo";
  const Json long_hits = search(long_query, 6, 0.0);
  std::vector<std::string> long_ids;
  for (const Json& h : long_hits)
    if (h["score"].get<double>() > 0) long_ids.push_back(h["id"]);
  EXPECT_EQ(long_ids, (std::vector<std::string>{"b"}));
  EXPECT_EQ(long_hits[0]["score"].dump(), "0.8");
  // The default minimum 0.25 drops a single shared token of thirteen.
  EXPECT_TRUE(
      search("one two three four five six seven eight nine ten eleven twelve gold").empty());
  EXPECT_EQ(field(search("london gold tokyo", 2), "id"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(search("  ").empty());
  EXPECT_EQ(std::count(embedded.begin(), embedded.end(), std::string("  ")), 0);
  const Json hit = search("gold")[0];
  EXPECT_EQ(hit.dump(),
            R"({"id":"b","kind":"preference","content":"User prefers small lots on gold",)"
            R"("metadata":{},"created_at":)" +
                hit["created_at"].dump() + R"(,"updated_at":)" + hit["updated_at"].dump() +
                R"(,"score":0.8})");
}

TEST_F(MemoryStoreTest, CosineOfChosenAnglesAndOtherLengthsByWordsOnly) {
  const auto at = [](double degrees) {
    const double r = degrees * M_PI / 180.0;
    return std::vector<float>{static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)),
                              0.0f};
  };
  vectors["note: alpha"] = at(0);
  vectors["note: beta"] = at(60);
  vectors["note: gamma"] = at(90);
  vectors["note: delta"] = at(30);
  vectors["note: query words"] = {1.0f, 0.0f};  // another model's length
  vectors["note: zero"] = {0.0f, 0.0f, 0.0f};
  for (const char* c : {"alpha", "beta", "gamma", "delta", "query words", "zero"})
    remember(c, "note", c);
  vectors["query words"] = at(0);

  const Json hits = search("query words", 10, 0.0);
  EXPECT_EQ(field(hits, "id"),
            (std::vector<std::string>{"alpha", "delta", "query words", "beta", "gamma", "zero"}));
  EXPECT_EQ(field(hits, "score"),
            (std::vector<std::string>{"1.0", "0.866", "0.8", "0.5", "0.0", "0.0"}));
  EXPECT_EQ(field(search("query words", 6, 0.45), "id"),
            (std::vector<std::string>{"alpha", "delta", "query words", "beta"}));

  // Writes through another connection, and this store's own, are seen at once
  // (each waits while the copy's fill, which a search started, reads the file).
  store().conn().busy_timeout(10'000);
  {
    sqlite::Connection other(path());
    other.busy_timeout(10'000);
    other.execute("DELETE FROM memories WHERE id = 'delta'");
    other.execute("UPDATE memories SET embedding = NULL WHERE id = 'alpha'");
  }
  vectors["note: beta"] = at(0);
  remember("beta", "note", "beta");
  EXPECT_EQ(field(search("query words", 6, 0.45), "id"),
            (std::vector<std::string>{"beta", "query words"}));
  forget("beta");
  EXPECT_EQ(field(search("query words", 6, 0.45), "id"), (std::vector<std::string>{"query words"}));
  // A new row after a search, and a write on the store's own connection that
  // did not pass through the store.
  vectors["note: gamma again"] = at(0);
  remember("gamma again", "note", "gamma again");
  EXPECT_EQ(field(search("query words", 6, 0.45), "id"),
            (std::vector<std::string>{"gamma again", "query words"}));
  store().conn().execute("DELETE FROM memories WHERE id = 'query words'");
  EXPECT_EQ(field(search("query words", 6, 0.45), "id"), (std::vector<std::string>{"gamma again"}));
}

// The copy filled on its own thread after start-up must match the file
// whatever happens before the loop takes it: writes of the store, writes of
// another connection, the store closing.
TEST_F(MemoryStoreTest, TheCopyFilledInTheBackgroundFollowsWhatHappenedMeanwhile) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    Ids found;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, {"alpha", "beta", "gamma"}},
      {"another connection deletes",
       [this] {
         sqlite::Connection other(path());
         other.busy_timeout(10'000);  // the fill's reader holds a shared lock
         other.execute("DELETE FROM memories WHERE id = 'beta'");
       },
       {"alpha", "gamma"}},
      {"the store forgets", [this] { forget("gamma"); }, {"alpha", "beta"}},
      {"the store remembers",
       [this] { remember("delta query", "note", "delta"); },
       {"alpha", "beta", "gamma", "delta"}},
  };
  vectors["note: alpha query"] = {1.0f, 0.0f};
  vectors["query"] = {1.0f, 0.0f};
  for (const char* id : {"alpha", "beta", "gamma"})
    remember(std::string(id) + " query", "note", id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    store().fill_in_background(io.get_executor());
    c.meanwhile();
    EXPECT_EQ(field(search("query"), "id"), c.found);
    // Back to the three rows for the next case.
    for (const char* id : {"alpha", "beta", "gamma"})
      remember(std::string(id) + " query", "note", id);
    forget("delta");
  }

  // Closed before the copy was taken: nothing is left running or taken.
  reopen();
  store().fill_in_background(io.get_executor());
  store().close();
  io.restart();
  io.poll();
  store().connect();
  EXPECT_EQ(field(search("query"), "id"), (Ids{"alpha", "beta", "gamma"}));
}

// A store of a few hundred memories with every kind of text and vector the
// scoring meets (Unicode case rules, words of every length, vectors of another
// length or none, ties), spread among thousands that match nothing, and the
// answers it gave for a set of queries when each search read every row on the
// loop: the copy, filled on its own thread in several segments and scored on
// another, answers exactly these.
TEST_F(MemoryStoreTest, SearchAnswersArePinned) {
  // The same numbers on every machine and library: no standard distribution.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  const auto next = [&seed] {
    seed ^= seed >> 12;
    seed ^= seed << 25;
    seed ^= seed >> 27;
    return seed * 2685821657736338717ull;
  };
  const auto vector_of = [&](std::size_t dims) {
    std::vector<float> v(dims);
    for (float& x : v)
      x = static_cast<float>(static_cast<double>(next() >> 11) / 9007199254740992.0 - 0.5);
    return v;
  };
  const char* const words[] = {
      "EURUSD", "london", "Open",  "breakout",  "gold", "Tokyo", "lesson",  "fx",
      "eu",     "Zürich", "ÉCART", "straße",    "ΟΔΟΣ", "οδός",  "ΣΟΦΟΣ",   "İstanbul",
      "東京",   "½",      "2024",  "stop-loss", "NFP",  "cpi",   "ﬁx",      "Ǆungla",
      "risk",   "reward", "a",     "to",        "the",  "avoid", "prefers", "LOTS"};
  const char* const kinds[] = {"note",     "preference",   "lesson", "trade_note",
                               "gameplan", "market_hours", "Lesson", "ΣΟΦΟΣ"};
  {
    store();
    sqlite::Connection raw(path());
    raw.exec("BEGIN");
    for (int i = 0; i < 300; ++i) {
      std::string content;
      const int n = 1 + static_cast<int>(next() % 12);
      for (int w = 0; w < n; ++w) {
        if (w) content += next() % 5 == 0 ? ", " : " ";
        content += words[next() % std::size(words)];
      }
      // Most rows with a vector, some of another model's length, some none.
      const std::uint64_t shape = next() % 10;
      std::string embedding = "NULL";
      if (shape <= 7) {
        embedding = "X'";
        for (unsigned char b : pack_embedding(vector_of(shape < 7 ? 8 : 6))) {
          constexpr const char* hex = "0123456789abcdef";
          embedding += hex[b >> 4];
          embedding += hex[b & 15];
        }
        embedding += "'";
      }
      raw.execute(
          "INSERT INTO memories (id, kind, content, metadata, embedding, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, " +
              embedding + ", ?, ?)",
          {"m" + std::to_string(i), kinds[next() % std::size(kinds)], content,
           i % 7 == 0 ? R"({"n": )" + std::to_string(i) + "}" : std::string("{}"),
           "2026-03-03T12:00:00+00:00", "2026-03-03T12:00:0" + std::to_string(i % 10) + "+00:00"});
      for (int f = 0; f < 16; ++f)
        raw.execute(
            "INSERT INTO memories (id, kind, content, created_at, updated_at) "
            "VALUES (?, 'note', 'filler', '2026-03-03T12:00:00+00:00', "
            "'2026-03-03T12:00:00+00:00')",
            {"f" + std::to_string(i) + "-" + std::to_string(f)});
    }
    raw.exec("COMMIT");
  }
  vectors["london open"] = vector_of(8);
  vectors["gold"] = vector_of(8);
  vectors["ΟΔΟΣ risk"] = vector_of(8);
  vectors["six dims"] = vector_of(6);

  struct Query {
    const char* text;
    int top_k;
    double min_score;
    const char* answer;  // id and score of each hit, in order
  };
  const Query queries[] = {
      {"london open", 6, 0.25, "m263:0.8182 m16:0.8 m90:0.8 m105:0.8 m161:0.8 m184:0.8"},
      {"gold", 12, 0.0,
       "m279:0.8459 m17:0.8403 m156:0.8358 m199:0.8357 m98:0.8053 m8:0.8 m15:0.8 m21:0.8 m26:0.8 "
       "m31:0.8 m32:0.8 m38:0.8"},
      {"ΟΔΟΣ risk", 6, 0.25, "m54:0.8398 m21:0.8171 m28:0.8 m120:0.8 m132:0.8 m186:0.8"},
      {"six dims", 6, 0.0, "m85:0.8271 m72:0.7863 m269:0.6286 m19:0.5508 m214:0.4768 m93:0.3214"},
      {"οδος", 6, 0.25, "m18:0.55 m21:0.55 m28:0.55 m45:0.55 m66:0.55 m70:0.55"},
      {"οδός", 6, 0.25, "m3:0.8 m30:0.8 m35:0.8 m42:0.8 m44:0.8 m45:0.8"},
      {"σοφος", 6, 0.25, "m0:0.55 m6:0.55 m12:0.55 m13:0.55 m19:0.55 m35:0.55"},
      {"ΣΟΦΟΣ", 6, 0.25, "m0:0.8 m6:0.8 m12:0.8 m13:0.8 m19:0.8 m35:0.8"},
      {"İstanbul", 6, 0.25, "m6:0.8 m13:0.8 m18:0.8 m24:0.8 m31:0.8 m38:0.8"},
      {"istanbul", 6, 0.25, ""},
      {"STRASSE straße", 6, 0.25, "m4:0.5 m30:0.5 m33:0.5 m41:0.5 m42:0.5 m44:0.5"},
      {"zürich écart", 6, 0.25, "m29:0.8 m114:0.8 m123:0.8 m136:0.8 m207:0.8 m247:0.8"},
      {"東京 ½", 6, 0.25, ""},
      {"fix ǆungla", 6, 0.25, "m2:0.5 m5:0.5 m12:0.5 m19:0.5 m23:0.5 m27:0.5"},
      {"lesson", 6, 0.25, "m1:0.8 m3:0.8 m4:0.8 m6:0.8 m8:0.8 m9:0.8"},
      {"less", 8, 0.25, "m1:0.55 m3:0.55 m4:0.55 m6:0.55 m8:0.55 m9:0.55 m10:0.55 m15:0.55"},
      {"fx eu", 6, 0.25, "m63:0.55 m151:0.55 m196:0.55 m283:0.55 m285:0.55"},
      {"stop-loss", 6, 0.25, "m9:0.8 m11:0.8 m23:0.8 m24:0.8 m26:0.8 m53:0.8"},
      {"eurusd nfp cpi 2024", 10, 0.3,
       "m243:0.8 m55:0.65 m132:0.65 m141:0.65 m175:0.65 m186:0.65 m263:0.65 m276:0.65 m12:0.5 "
       "m23:0.5"},
      {"eurusd london open breakout gold tokyo lesson risk reward avoid prefers lots", 6, 0.25,
       "m169:0.55 m204:0.55 m94:0.5 m246:0.5 m16:0.45 m24:0.45"},
      {"nothing matches this", 6, 0.25, ""},
      {"gold", 0, 0.0, ""},
  };
  const auto answer_of = [](const Json& hits) {
    std::string out;
    for (const Json& h : hits) {
      if (!out.empty()) out += ' ';
      out += h["id"].get<std::string>() + ":" + h["score"].dump();
    }
    return out;
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.text);
    EXPECT_EQ(answer_of(search(q.text, q.top_k, q.min_score)), q.answer);
  }
  // A hit carries the row's other columns as they are stored.
  EXPECT_EQ(search("ΟΔΟΣ risk", 2, 0.25)[1].dump(),
            R"({"id":"m21","kind":"gameplan","content":"東京 gold fx Zürich eu ΟΔΟΣ ﬁx ﬁx",)"
            R"("metadata":{"n":21},"created_at":"2026-03-03T12:00:00+00:00",)"
            R"("updated_at":"2026-03-03T12:00:01+00:00","score":0.8171})");
}

// A search scores the copy on another thread while the loop goes on: what is
// written meanwhile (a row rewritten in place, a row added) is in none of its
// hits, and whole in a later search's. While the copy is being filled, a
// search scores the rows copied so far, and a write waits for the fill.
TEST_F(MemoryStoreTest, ASearchShowsTheCopyAsItWasWhenItBegan) {
  vectors["note: alpha query"] = {1.0f, 0.0f};
  vectors["lesson: alpha query, rewritten"] = {1.0f, 0.0f};
  vectors["query"] = {1.0f, 0.0f};
  const auto item = [](const Json& hit) {
    return hit["id"].get<std::string>() + " " + hit["kind"].get<std::string>() + " " +
           hit["content"].get<std::string>() + " " + hit["metadata"].dump() + " " +
           hit["updated_at"].get<std::string>() + " " + hit["score"].dump();
  };
  // Holds both threads of the off-loop pool until released, so that a
  // search's scoring waits in the pool's queue while the loop writes.
  struct HeldPool {
    HeldPool() {
      for (int i = 0; i < 2; ++i) asio::post(async::off_loop_pool(), [f = released] { f.wait(); });
    }
    ~HeldPool() { release.set_value(); }
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };

  for (const bool filled : {true, false}) {
    SCOPED_TRACE(filled ? "the copy filled" : "the copy being filled");
    reopen();
    fs::remove(path());
    remember("alpha query", "note", "a", Json{{"v", 1}});
    const Json first = search("query")[0];
    const std::string before = item(first);
    asio::io_context elsewhere;  // where the fill hands its segments over
    if (!filled) {
      reopen();
      store().fill_in_background(elsewhere.get_executor());
    }

    std::optional<Json> during;
    bool written = false;
    {
      const HeldPool held;
      asio::co_spawn(io, store().search("query"),
                     [&](std::exception_ptr, Json hits) { during = std::move(hits); });
      async::run_until_idle(io);
      clock.advance(std::chrono::seconds(1));
      asio::co_spawn(
          io,
          [this, &written, rewritten = Json{{"v", 2}}]() -> asio::awaitable<void> {
            co_await store().remember(std::string("alpha query, rewritten"), std::string("lesson"),
                                      rewritten, std::string("a"));
            co_await store().remember(std::string("beta query"), std::string("note"), std::nullopt,
                                      std::string("b"));
            written = true;
          },
          asio::detached);
      async::run_until_idle(io);
      // A write waits for the fill, never for a search.
      EXPECT_EQ(written, filled);
    }
    while (!during) io.run_one();
    if (!filled) {
      const auto busy = asio::make_work_guard(elsewhere);
      while (!store().copy_filled()) elsewhere.run_one();
    }
    while (!written) io.run_one();

    if (filled) {
      ASSERT_EQ(during->size(), 1u);
      EXPECT_EQ(item((*during)[0]), before);
    } else {
      EXPECT_EQ(*during, Json::array());  // nothing was copied yet when it began
    }
    const Json after = search("query");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(item(after[0]), "a lesson alpha query, rewritten {\"v\":2} " +
                                  after[0]["updated_at"].get<std::string>() + " 1.0");
    EXPECT_NE(after[0]["updated_at"], first["updated_at"]);
    EXPECT_EQ(after[1]["id"], "b");
  }
}

// While the fill runs, each segment it hands over joins what searches score;
// the rest is not waited for.
TEST_F(MemoryStoreTest, ASearchDuringTheFillScoresTheRowsCopiedSoFar) {
  {
    store();  // the schema first
    sqlite::Connection raw(path());
    raw.exec("BEGIN");
    for (int i = 0; i < 5000; ++i)
      raw.execute(
          "INSERT INTO memories (id, kind, content, created_at, updated_at) "
          "VALUES (?, 'note', 'tie', '2026-03-03T12:00:00+00:00', '2026-03-03T12:00:00+00:00')",
          {"t" + std::to_string(i)});
    raw.exec("COMMIT");
  }
  reopen();
  asio::io_context elsewhere;
  store().fill_in_background(elsewhere.get_executor());
  const auto found = [&] {
    const Json hits = async::run_until_done(io, store().search("tie", 10'000, 0.0));
    return std::pair(hits.size(),
                     hits.empty() ? std::string() : hits.back()["id"].get<std::string>());
  };
  EXPECT_EQ(found(), std::pair(std::size_t{0}, std::string()));
  std::vector<std::pair<std::size_t, std::string>> seen;
  const auto busy = asio::make_work_guard(elsewhere);
  while (!store().copy_filled()) {
    elsewhere.run_one();
    seen.push_back(found());
  }
  // Three segments in table order, then the fill's end.
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::string>>{
                      {2048, "t2047"}, {4096, "t4095"}, {5000, "t4999"}, {5000, "t4999"}}));
}

// Rows the store adds one by one join the copy, which keeps them in table
// order however they are grouped inside it.
TEST_F(MemoryStoreTest, RowsAddedOneByOneJoinTheCopyInTableOrder) {
  remember("first tie", "note", "r0");
  wait_for_copy();
  std::vector<std::string> ids{"r0"};
  for (int i = 1; i < 12; ++i) {
    ids.push_back("r" + std::to_string(i));
    remember("another tie", "note", ids.back());
    ASSERT_TRUE(store().copy_filled()) << i;
  }
  const Json hits = search("tie", 20, 0.0);
  EXPECT_EQ(field(hits, "id"), ids);
  for (const Json& h : hits) EXPECT_EQ(h["score"].dump(), "0.8");
}

// Rows read after the best ones are found can still pass them, by their
// vector or by their words alone; an equal score never does.
TEST_F(MemoryStoreTest, LaterRowsStillOvertakeAFullTop) {
  const auto cosine = [](double c) {
    return std::vector<float>{static_cast<float>(c), static_cast<float>(std::sqrt(1 - c * c))};
  };
  vectors["note: early one"] = cosine(0.79);
  vectors["note: early two"] = cosine(0.79);
  vectors["note: late vector"] = cosine(0.9);
  vectors["note: another late vector"] = cosine(0.7);
  for (const char* c : {"early one", "early two", "query words", "late vector",
                        "another late vector", "more query words"})
    remember(c, "note", c);
  vectors["query words"] = {1.0f, 0.0f};

  EXPECT_EQ(field(search("query words", 2, 0.25), "id"),
            (std::vector<std::string>{"late vector", "query words"}));
  EXPECT_EQ(field(search("query words", 3, 0.75), "id"),
            (std::vector<std::string>{"late vector", "query words", "more query words"}));
  EXPECT_EQ(field(search("query words", 4, 0.25), "score"),
            (std::vector<std::string>{"0.9", "0.8", "0.8", "0.79"}));
  EXPECT_EQ(field(search("query words", 5, 0.85), "id"), (std::vector<std::string>{"late vector"}));
}

TEST_F(MemoryStoreTest, ListRecentForgetAndClosedStore) {
  for (int i = 0; i < 7; ++i)
    remember("memory " + std::to_string(i), i % 2 ? "lesson" : "note", "id" + std::to_string(i));
  remember("memory 1 again", "lesson", "id1");  // rewritten last
  EXPECT_EQ(field(store().list_recent(5), "id"),
            (std::vector<std::string>{"id1", "id6", "id5", "id4", "id3"}));
  EXPECT_EQ(field(store().list_recent(20, "lesson"), "id"),
            (std::vector<std::string>{"id1", "id5", "id3"}));
  EXPECT_EQ(store().list_recent(20, "Lesson").size(), 0u);
  EXPECT_EQ(store().list_recent(0).size(), 0u);
  EXPECT_EQ(store().list_recent(-1).size(), 0u);
  EXPECT_EQ(store().list_recent().size(), 7u);

  EXPECT_EQ(forget("id0").dump(), R"({"ok":true,"id":"id0"})");
  EXPECT_EQ(forget("id0").dump(), R"({"ok":false,"id":"id0"})");
  EXPECT_EQ(forget("x' OR '1'='1").dump(), R"({"ok":false,"id":"x' OR '1'='1"})");
  EXPECT_EQ(store().list_recent().size(), 6u);

  store().close();
  EXPECT_FALSE(store().connected());
  EXPECT_THROW(
      {
        try {
          store().list_recent();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Memory store not connected");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(forget("id1"), std::runtime_error);
  EXPECT_THROW(async::run_until_done(io, store().search("memory")), std::runtime_error);
  EXPECT_TRUE(async::run_until_done(io, store().search(" ")).empty());
  const std::size_t requests = embedded.size();
  EXPECT_THROW(async::run_until_done(io, store().remember("x")), std::runtime_error);
  EXPECT_EQ(embedded.size(), requests);  // refused before any request
  store().connect();
  EXPECT_EQ(store().list_recent().size(), 6u);  // nothing lost
}

TEST_F(MemoryStoreTest, CorruptedFileIsRefusedAndLeftAlone) {
  fs::create_directories(path().parent_path());
  const std::string garbage(8192, 'G');
  std::ofstream(path(), std::ios::binary) << garbage;
  MemoryStore corrupt(path());
  // Start-up ends on this message: it must say which file.
  try {
    corrupt.connect();
    ADD_FAILURE() << "connected to garbage";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), path().string() + ": file is not a database");
  }
  EXPECT_FALSE(corrupt.connected());
  EXPECT_THROW(ensure_memory_store(path()), std::exception);
  std::ifstream in(path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

// The real embedding path: the runtime's client against the fake server.
class OpenAIEmbeddings : public ::testing::Test {
 protected:
  OpenAIEmbeddings() {
    char tmpl[] = "/tmp/selvarin-memory-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fake.start();
    ::setenv("OPENAI_BASE_URL", fake.base_url().c_str(), 1);
    state.secrets.openai_api_key = "sk-test";
    log::set_stdout_capture([this](std::string_view line) { log_lines.emplace_back(line); });
    store = ensure_memory_store(dir_ / "agent_memory.db");
  }
  ~OpenAIEmbeddings() override {
    log::set_stdout_capture({});
    ::unsetenv("OPENAI_BASE_URL");
    state.secrets.openai_api_key.clear();
    store.reset();
    fs::remove_all(dir_);
  }
  Json remember(std::string content, std::string kind = "note") {
    return async::run_until_done(io, store->remember(std::move(content), std::move(kind)));
  }
  // A search once the copy is filled, as it is soon after start-up.
  Json search(std::string q) {
    const auto busy = asio::make_work_guard(io);
    io.restart();
    while (!store->copy_filled()) {
      store->fill_in_background(io.get_executor());
      io.run_one();
    }
    return async::run_until_done(io, store->search(std::move(q)));
  }
  std::string embedding_type(const std::string& id) {
    return store->conn()
        .fetchone(
            "SELECT typeof(embedding) || ':' || coalesce(length(embedding), 0) AS t "
            "FROM memories WHERE id = ?",
            {id})
        ->
        operator[]("t")
        .as_text();
  }

  asio::io_context io;
  fakes::openai::FakeOpenAI fake{io.get_executor()};
  std::vector<std::string> log_lines;
  std::shared_ptr<MemoryStore> store;

 private:
  fs::path dir_;
};

TEST_F(OpenAIEmbeddings, RememberAndSearchEachAskOnceWithTheCutText) {
  const std::string id = remember("gold breaks out", "lesson")["id"];
  EXPECT_EQ(embedding_type(id), "blob:6144");
  auto requests = fake.requests_to("/v1/embeddings");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json["model"], "text-embedding-3-small");
  EXPECT_EQ(requests[0].json["input"], "lesson: gold breaks out");
  // Only a query can be longer than what is sent: a memory cannot.
  search("gold " + std::string(9000, 'z'));
  requests = fake.requests_to("/v1/embeddings");
  ASSERT_EQ(requests.size(), 2u);
  const std::string sent = requests[1].json["input"];
  EXPECT_EQ(sent.size(), 8000u);
  EXPECT_TRUE(sent.starts_with("gold zzz"));

  remember("EURUSD breakout lesson", "lesson");
  const Json hits = search("EURUSD breakout");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["content"], "EURUSD breakout lesson");
  EXPECT_EQ(fake.requests_to("/v1/embeddings").size(), 4u);
  EXPECT_TRUE(log_lines.empty());
}

TEST_F(OpenAIEmbeddings, NoKeyErrorsAndGarbageStoreWithoutVectorAndStillFindByWords) {
  state.secrets.openai_api_key.clear();
  const std::string no_key = remember("Prefers trading gold in London")["id"];
  EXPECT_EQ(embedding_type(no_key), "null:0");
  state.secrets.openai_api_key = "sk-test";
  // The client tries each request three times (two retries) before it gives up.
  const auto fail_every_attempt = [&](const std::string& http) {
    for (int attempt = 0; attempt < 3; ++attempt)
      fake.fail_next("/v1/embeddings", Json::parse(http));
  };
  fail_every_attempt(R"({"status":500,"headers":{"retry-after-ms":"1"}})");
  const std::string failed = remember("Server error memory")["id"];
  fail_every_attempt(R"({"status":429,"headers":{"retry-after-ms":"1"},)"
                     R"("error":{"message":"Rate limit reached","code":"rate_limit_exceeded"}})");
  const std::string limited = remember("Rate limited memory")["id"];
  fake.fail_next("/v1/embeddings", Json::parse(R"({"status":200})"));  // no data in the answer
  const std::string garbage = remember("Garbage answer memory")["id"];
  for (const std::string& id : {failed, limited, garbage}) EXPECT_EQ(embedding_type(id), "null:0");
  ASSERT_EQ(log_lines.size(), 4u);
  for (const std::string& line : log_lines)
    EXPECT_THAT(line, HasSubstr(R"("event": "embedding_failed", "level": "warning")"));
  EXPECT_THAT(log_lines[2], HasSubstr("Rate limit reached"));
  EXPECT_THAT(log_lines[0], ::testing::Not(HasSubstr("sk-")));

  state.secrets.openai_api_key.clear();
  const Json hits = search("gold");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], no_key);
  EXPECT_EQ(store->list_recent().size(), 4u);
}

}  // namespace
}  // namespace selvarin::memory
