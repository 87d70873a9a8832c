// What the agents are told: the fixed texts byte for byte, the strategy block
// for each kind of active strategy, and the orchestrator's instructions as
// composed for the state of the moment.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/memory/context.hpp"
#include "engine/memory/store.hpp"
#include "engine/state/state.hpp"
#include "engine/team/instructions.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/run_until_done.hpp"

namespace selvarin::team {
namespace {

namespace fs = std::filesystem;

// Hashes the text with OpenSSL's one-shot EVP_Digest. len receives the digest length (32 bytes for
// SHA-256), which is written as 64 lowercase hex characters.
std::string sha256(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char b[3];
    // Each byte becomes two hex digits; the third char holds the terminator that snprintf writes.
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

TEST(Instructions, FixedTextsStandByteForByte) {
  // text binds by reference to the global constant, so the check reads the real text rather than a
  // copy taken at some other time.
  struct Case {
    const char* name;
    const std::string& text;
    std::size_t bytes;
    const char* digest;
  };
  const Case cases[] = {
      {"base", BASE_INSTRUCTIONS, 2093,
       "f556c4731cda8b531c381ee0f2532437f5f0ed8d9a58a8226957815903e21c1c"},
      {"technical", TECHNICAL_ANALYST_INSTRUCTIONS, 233,
       "0c4b79828db02cc6cc0a91f954456146744bcc9a15824810017cf6777a7512c6"},
      {"research", RESEARCH_ANALYST_INSTRUCTIONS, 434,
       "98fe0ea2e80f5c350096268675787c7eeaf2012ad03df9e5f0d8df5d1efaa437"},
      {"market hours", MARKET_HOURS_RESEARCHER_INSTRUCTIONS, 839,
       "de3d9493917d8f0795fa2737f4059412636e6d6f3df711792c163589f05bc1a9"},
      {"strategist", STRATEGIST_INSTRUCTIONS, 768,
       "9f3c76e8c7fe38b56b0dd8eb4a1e7e661d676f3b4cc190217d6e73292618af8c"},
  };
  // Size and digest together: a size mismatch shows a length change at a glance, and the digest
  // catches any changed byte when the length is unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(c.text.size(), c.bytes) << c.name;
    EXPECT_EQ(sha256(c.text), c.digest) << c.name;
  }

  // The base text opens and closes with a line break; its indented lines take
  // three spaces; the specialists' texts end without one.
  EXPECT_EQ(BASE_INSTRUCTIONS.substr(0, 80),
            "\nYou are Selvarin, the floor chief of an autonomous MetaTrader 5 trading desk.\n\n");
  EXPECT_NE(BASE_INSTRUCTIONS.find(
                "\n3) Decide with tools — place_market_order only after evaluate_trade_risk allows "
                "it; otherwise hibernate_trading_session.\n   Saying you will hibernate or trade "
                "does nothing. Only tool calls change the session.\n\nMarkets:\n"),
            std::string::npos);
  EXPECT_NE(BASE_INSTRUCTIONS.find(
                "\n- Only trade allowed symbols. Forex closed ≠ crypto/metals/indices closed.\n"),
            std::string::npos);
  EXPECT_TRUE(BASE_INSTRUCTIONS.ends_with(
      "\nStyle:\n- Concise. Lead with the decision and the specialist evidence that supports "
      "it.\n- Prefer fewer high-conviction trades over constant activity.\n"));
  EXPECT_TRUE(STRATEGIST_INSTRUCTIONS.starts_with(
      "You are the desk strategist. You do not place orders.\n1) Call get_active_strategy"));
  EXPECT_TRUE(MARKET_HOURS_RESEARCHER_INSTRUCTIONS.ends_with(
      "\nNever place orders. Heuristics are provisional — your research overrides them when "
      "evidence is strong."));
}

// Each test gets its own temporary directory for the memory database. The clock is pinned to a
// fixed instant, so time-dependent context lines come out the same on every run.
class Composed : public ::testing::Test {
 protected:
  Composed() {
    char tmpl[] = "/tmp/selvarin-instructions-XXXXXX";
    dir = ::mkdtemp(tmpl);
    sources.calendar = nullptr;  // the pack's own fallback line
    sources.now = async::TimePoint{std::chrono::seconds{1'699'963'200}};
  }
  ~Composed() override {
    // The store is closed before its directory is removed, because the database file lives inside
    // that directory.
    if (state.memory) state.memory->close();
    fs::remove_all(dir);
  }

  // Runs the coroutine to completion on this fixture's io_context and returns the composed text.
  std::string compose() { return async::run_until_done(io, dynamic_instructions(state, sources)); }
  // Builds the context pack on its own, so a test can check that composition equals instructions
  // plus pack.
  std::string pack(std::string query) {
    return async::run_until_done(io, memory::build_context_pack(state, std::move(query), sources));
  }

  asio::io_context io;
  fs::path dir;
  memory::ContextPackSources sources;
  AppState state;
};

TEST_F(Composed, DiscretionaryWhenNoStrategyResolves) {
  const std::string discretionary =
      "\nActive strategy: NONE — discretionary mode.\n"
      "Ask run_strategist to formulate / refresh a session gameplan from live conditions and risk "
      "limits.\n"
      "Follow that gameplan until you revise it with evidence.\n";
  // Unset, empty and a dangling id are three distinct ways of having no resolvable strategy, and
  // each one yields the same discretionary block.
  for (const auto& id : {std::optional<std::string>{}, std::optional<std::string>{""},
                         std::optional<std::string>{"deleted-one"}}) {
    state.settings.active_strategy_id = id;
    EXPECT_EQ(_strategy_block(state), discretionary);
    // Full instructions are the base text, a line break, then the block. The base text already
    // ends with "\n" and the block starts with one, so a blank line falls between them.
    EXPECT_EQ(build_instructions(state), BASE_INSTRUCTIONS + "\n" + discretionary);
  }
}

TEST_F(Composed, ACustomStrategyBindsWithItsRulesAsStored) {
  // Both records share the id "mine"; the first one binds and the second ("Shadowed") never shows.
  state.settings.custom_strategies = {
      {"mine", "My plan", "Fade the Asian range.", "Only EURUSD.\n  Never on Fridays.", false},
      {"mine", "Shadowed", "second of the id", "ignored", false}};
  state.settings.active_strategy_id = "mine";
  // Custom rules are inserted verbatim, keeping their inner line break and two-space indent. They
  // are then followed by a break and one empty line before the closing guidance.
  EXPECT_EQ(_strategy_block(state),
            "\nActive strategy (binding — do not trade against it):\n"
            "ID: mine\n"
            "Name: My plan\n"
            "Description: Fade the Asian range.\n"
            "Rules:\n"
            "Only EURUSD.\n  Never on Fridays.\n"
            "\n"
            "Call run_strategist to turn these rules into an operational gameplan for this "
            "session.\n"
            "If a setup conflicts with the strategy, stand aside and say so.\n");
  // A built-in one brings its own line breaks around its rules.
  state.settings.active_strategy_id = "breakout";
  // Built-in rules begin with their own "\n", so an empty line follows "Rules:".
  EXPECT_NE(_strategy_block(state).find("\nRules:\n\nFollow breakout rules strictly:\n"),
            std::string::npos);
}

TEST_F(Composed, InstructionsAreRecomposedFromTheStateOfTheMoment) {
  memory::MemoryStoreOptions options;
  // The embedder always throws, so no network is needed. The later checks show that storing and
  // recalling memories still work without vectors.
  options.embedder = [](std::string) -> asio::awaitable<std::vector<float>> {
    throw std::runtime_error("offline");
    co_return std::vector<float>{};
  };
  state.memory = std::make_shared<memory::MemoryStore>(dir / "agent_memory.db", options);
  state.memory->connect();
  async::run_until_done(io,
                        state.memory->remember("Avoid EURUSD during the London open", "lesson"));
  state.settings.allowed_symbols = {"EURUSD"};
  state.settings.custom_strategies = {{"mine", "My plan", "d", "r1\nr2", false}};
  state.settings.active_strategy_id = "mine";
  state.pending_chat_query = "eurusd london";

  const std::string text = compose();
  // The composed text is the instructions, two line breaks, then the context pack for the pending
  // chat query.
  EXPECT_EQ(text, build_instructions(state) + "\n\n" + pack("eurusd london"));
  // Three line breaks in a row: the base text ends "activity.\n", the join adds "\n", and the
  // strategy block opens with "\n".
  EXPECT_NE(text.find("activity.\n\n\nActive strategy (binding — do not trade against it):\nID: "
                      "mine\n"),
            std::string::npos);
  // Likewise the block ends "say so.\n", the join adds "\n\n", and the pack opens with its
  // heading, giving three breaks.
  EXPECT_NE(text.find("say so.\n\n\n## Runtime context (authoritative — prefer over guesses)\n"),
            std::string::npos);
  // The turn's query steers the memories retrieved.
  EXPECT_NE(text.find("- [lesson] (score="), std::string::npos);

  // The next ask sees what changed in between: the query, the strategy, the settings.
  state.pending_chat_query.clear();
  // These changes are made directly on the state after the first composition; the next compose
  // reads them afresh.
  state.settings.active_strategy_id.reset();
  state.settings.allowed_symbols = {"BTCUSD"};
  const std::string later = compose();
  // With no query, the memory appears in its plain "[lesson] text" form, without a score.
  EXPECT_NE(later.find("\n- [lesson] Avoid EURUSD during the London open\n"), std::string::npos);
  EXPECT_NE(later.find("\nActive strategy: NONE — discretionary mode.\n"), std::string::npos);
  EXPECT_NE(later.find("\n- Allowed symbols: BTCUSD\n"), std::string::npos);

  // Through a run context, as the runtime asks.
  agents::RunContext ctx = agents::RunContext::of(state);
  agents::Agent agent;
  EXPECT_EQ(async::run_until_done(io, dynamic_instructions(ctx, agent, sources)), later);
  int other = 0;
  // A run context wrapping something other than the app state makes the overload throw
  // std::logic_error.
  agents::RunContext wrong = agents::RunContext::of(other);
  EXPECT_THROW(async::run_until_done(io, dynamic_instructions(wrong, agent, sources)),
               std::logic_error);
}

}  // namespace
}  // namespace selvarin::team
