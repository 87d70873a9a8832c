// The memory tools through the runtime's tool interface, over a store without
// embeddings so that it finds memories by their words.
#include <gmock/gmock.h>

#include "engine/memory/store.hpp"
#include "engine/tests/tools/tool_fixture.hpp"

namespace selvarin::tools::testing {
namespace {

using ::testing::Each;
using ::testing::IsEmpty;

// Same world as the market tests, plus a store that scores by words because its embedder always
// throws.
class MemoryTools : public ToolWorld {
 protected:
  void give_memory() {
    memory::MemoryStoreOptions o;
    // The co_return makes this a coroutine, so the throw surfaces when the embedding is awaited.
    o.embedder = [](std::string) -> asio::awaitable<std::vector<float>> {
      throw std::runtime_error("no embeddings in this test");
      co_return std::vector<float>{};
    };
    o.clock = &clock;
    auto store = std::make_shared<memory::MemoryStore>(dir / "agent_memory.db", std::move(o));
    store->connect();
    st.memory = store;
  }
  // Each lesson is stored to completion before the next one. Contents differ by index, so n
  // distinct lesson memories result.
  void store_lessons(int n) {
    for (int i = 0; i < n; ++i) {
      async::run_until_done(
          ioc, st.memory->remember("EURUSD lesson " + std::to_string(i) + ": wait for London",
                                   "lesson"));
    }
  }
};

TEST_F(MemoryTools, WithoutAStoreEveryToolRefuses) {
  // Each of the three tools returns this same refusal when no store is set.
  const Json refusal{{"ok", false}, {"error", "Memory store unavailable"}};
  EXPECT_EQ(call("remember_memory", R"({"content": "User prefers small lots"})"), refusal);
  EXPECT_EQ(call("recall_memories", R"({"query": "lots"})"), refusal);
  EXPECT_EQ(call("list_recent_memories"), refusal);
}

TEST_F(MemoryTools, RememberNormalisesTheKind) {
  give_memory();
  const std::string fifty(50, 'k');
  // Kinds are trimmed and lower-cased, a blank kind becomes "note", 50 characters are cut to 40,
  // and underscores are kept.
  const std::vector<std::pair<Json, std::string>> cases = {{" Lesson ", "lesson"},
                                                           {"   ", "note"},
                                                           {"", "note"},
                                                           {fifty, std::string(40, 'k')},
                                                           {"Trade_Note", "trade_note"}};
  for (const auto& [kind, stored] : cases) {
    const Json out =
        call("remember_memory", Json{{"content", " Keep lots small "}, {"kind", kind}}.dump());
    EXPECT_EQ(out["ok"], true) << kind;
    EXPECT_EQ(out["kind"], stored) << kind;
    EXPECT_EQ(out["content"], "Keep lots small");
    // Listing by the stored kind finds what was just saved, and count always equals the number of
    // memories returned.
    const Json listed = call("list_recent_memories", Json{{"kind", stored}}.dump());
    EXPECT_EQ(listed["count"], listed["memories"].size());
    EXPECT_GE(listed["count"].get<int>(), 1) << stored;
  }
  // Content that trims to nothing is refused rather than stored.
  EXPECT_EQ(call("remember_memory", R"({"content": "   "})"),
            Json({{"ok", false}, {"error", "Empty memory content"}}));
}

TEST_F(MemoryTools, ListingComparesTheKindExactlyAndClampsTheLimit) {
  give_memory();
  store_lessons(55);
  // The kind filter is not normalised, so "Lesson" matches none of the 55 lessons.
  EXPECT_EQ(call("list_recent_memories", R"({"kind": "Lesson"})")["memories"], Json::array());
  // The default limit gives 10.
  EXPECT_EQ(call("list_recent_memories", R"({"kind": "lesson"})")["count"], 10);
  // A limit of 0 falls back to 10.
  EXPECT_EQ(call("list_recent_memories", R"({"limit": 0})")["count"], 10);
  // Limits above 50 are capped at 50.
  EXPECT_EQ(call("list_recent_memories", R"({"limit": 500})")["count"], 50);
  // Negative limits rise to 1, and an empty kind does not filter.
  EXPECT_EQ(call("list_recent_memories", R"({"limit": -3, "kind": ""})")["count"], 1);
  const Json items = call("list_recent_memories", R"({"limit": 1})")["memories"];
  // Listed memories carry no score. Only recall scores them.
  EXPECT_FALSE(items[0].contains("score"));
}

TEST_F(MemoryTools, RecallClampsTheHitsAndScoresThem) {
  give_memory();
  store_lessons(15);
  // Pairs of asked top_k and expected hits: 50 is capped at 12, 0 gives 6, 3 stays 3, and −1 rises
  // to 1. With 15 lessons stored, the cap and not the store's size limits the first case.
  const std::vector<std::pair<int, int>> cases = {{50, 12}, {0, 6}, {3, 3}, {-1, 1}};
  for (const auto& [top_k, hits] : cases) {
    const Json out =
        call("recall_memories", Json{{"query", "EURUSD lesson London"}, {"top_k", top_k}}.dump());
    EXPECT_EQ(out["ok"], true);
    EXPECT_EQ(out["count"], hits) << top_k;
    EXPECT_EQ(out["memories"].size(), static_cast<std::size_t>(hits));
    // Each hit meets the store's minimum score of 0.25.
    for (const auto& m : out["memories"]) EXPECT_GE(m["score"].get<double>(), 0.25);
  }
  // Words absent from every lesson find nothing.
  EXPECT_THAT(call("recall_memories", R"({"query": "gold crypto"})")["memories"], IsEmpty());
}

}  // namespace
}  // namespace selvarin::tools::testing
