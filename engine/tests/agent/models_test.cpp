// The price table and cost estimate, and the model catalogue against the fake
// OpenAI server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/agent/models.hpp"
#include "engine/agent/pricing.hpp"
#include "engine/state/state.hpp"
#include "platform/async/run_until_done.hpp"
#include "tests/fakes/openai/fake_openai.hpp"

namespace selvarin::agent {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// Names are lowercased and underscores become hyphens. Date suffixes and the "ft:" wrapper are
// removed to reach the base model. A name without a price entry, the empty name included, becomes
// "gpt-4.1".
TEST(NormalizeModel, ResolvesSnapshotsFineTunesAndUnknownNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"gpt-4.1", "gpt-4.1"},
      {"GPT_4o_Mini", "gpt-4o-mini"},
      {"gpt-4o-mini-2024-07-18", "gpt-4o-mini"},
      {"gpt-4o-2024-08-06", "gpt-4o"},
      {"ft:gpt-4o-mini-2024-07-18:acme:run:abc", "gpt-4o-mini"},
      {"o3-mini", "o3-mini"},
      {"gpt-5-nano", "gpt-4.1"},
      {"", "gpt-4.1"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_model(in), out);
  }
  EXPECT_EQ(price_for_model("o4-mini").cached_input_per_mtok, 0.275);
}

TEST(EstimateCost, PricesBillableCachedAndOutputTokens) {
  struct Row {
    const char* model;
    std::int64_t in, out, cached;
    double usd;
  };
  const Row rows[] = {
      {"gpt-4.1", 10'000, 2'000, 4'000, 0.03},
      {"gpt-4o-mini", 1'234, 567, 0, 0.000525},
      // cached above the input: billable input 0, the cached tokens still cost
      {"gpt-4.1", 1'000, 0, 3'000, 0.0015},
      {"gpt-4.1", -5, -1, -2, 0.0},
      {"ft:gpt-4o-mini-2024-07-18:acme::x", 1'000'000, 0, 0, 0.15},
      {"unknown-model", 1'000'000, 1'000'000, 0, 10.0},
      {"gpt-5-mini", 3, 7, 1, 0.000015},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model);
    // The costs are compared with EXPECT_EQ, not a tolerance, so each computation must produce
    // exactly these doubles.
    EXPECT_EQ(estimate_cost_usd(r.model, r.in, r.out, r.cached), r.usd);
  }
}

TEST(RunUsageRecord, ReadsTheRuntimeTotalsInOrder) {
  agents::RunResult result;
  // A default RunResult gives a RunUsage equal to a default one, with every count at zero.
  EXPECT_EQ(usage_from_run_result(result), RunUsage{});
  result.usage.requests = 2;
  result.usage.input_tokens = 100;
  result.usage.output_tokens = 20;
  result.usage.total_tokens = 120;
  result.usage.cached_input_tokens = 64;
  // Json here is ordered_json, so the dump shows to_json's key order: input, output, total,
  // requests, cached.
  EXPECT_EQ(usage_from_run_result(result).to_json().dump(),
            R"({"input_tokens":100,"output_tokens":20,"total_tokens":120,"requests":2,)"
            R"("cached_input_tokens":64})");
}

// Ids are trimmed and case-folded, and "ft:" ids are judged by their base model. Chat families
// (gpt, chatgpt, o-series) pass, while realtime, instruct, embedding, image and older base models
// fail. The "search" test matches inside words, which is why a "deep-research" id fails.
TEST(SupportsAgentTools, ChatFamiliesYesEverythingElseNo) {
  const std::pair<const char*, bool> cases[] = {
      {"gpt-4.1", true},
      {" GPT-4o-2024-08-06 ", true},
      {"gpt-5-nano", true},
      {"chatgpt-4o-latest", true},
      {"o1", true},
      {"o4-mini-deep-research", false},  // "search" inside "research"
      {"gpt-4o-realtime-preview", false},
      {"gpt-3.5-turbo-instruct", false},
      {"gpt-4-instruct", false},
      {"text-embedding-3-small", false},
      {"gpt-image-1", false},
      {"ft:gpt-4.1-mini:acme::x", true},
      {"ft:davinci-002:acme::x", false},
      {"babbage-002", false},
      {"", false},
  };
  for (const auto& [id, ok] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(supports_agent_tools(id), ok);
  }
}

// The fixture points the catalogue at the fake server through OPENAI_BASE_URL. It clears the
// shared state's key both before and after each test, so no key carries over from one test to the
// next.
class ToolModels : public ::testing::Test {
 protected:
  ToolModels() {
    fake.start();
    ::setenv("OPENAI_BASE_URL", fake.base_url().c_str(), 1);
    state.secrets.openai_api_key.clear();
  }
  ~ToolModels() override {
    ::unsetenv("OPENAI_BASE_URL");
    state.secrets.openai_api_key.clear();
  }

  // list_tool_models is awaited on this fixture's io_context, which also serves the fake server.
  Json list(std::optional<std::string> key) {
    return async::run_until_done(io, list_tool_models(std::move(key)));
  }
  static std::vector<std::string> ids(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& m : answer["models"]) out.push_back(m["id"]);
    return out;
  }
  static std::vector<std::string> recommended(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& m : answer["models"])
      if (m["recommended"]) out.push_back(m["id"]);
    return out;
  }

  // io must be declared before fake, because fake is built from io's executor and members are
  // constructed in declaration order.
  asio::io_context io;
  fakes::openai::FakeOpenAI fake{io.get_executor()};
};

// From this list, the TTS, codex, deep-research, image and "zeta-chat" ids are dropped, and the
// repeated "gpt-4.1" is kept once. The default comes first and the fine-tune last. Only the
// default and its dated snapshot are recommended. The id with no owned_by still appears.
TEST_F(ToolModels, AccountModelsAreFilteredDeduplicatedAndSorted) {
  fake.set_models(Json::parse(R"([
    {"id":"gpt-4o-mini-tts","owned_by":"system"},
    {"id":"zeta-chat","owned_by":"system"},
    {"id":"o1-pro","owned_by":"system"},
    {"id":"gpt-4.1-2025-04-14","owned_by":"system"},
    {"id":"gpt-4o-mini","owned_by":"system"},
    {"id":"o4-mini-deep-research","owned_by":"system"},
    {"id":"gpt-5","owned_by":"system"},
    {"id":"ft:gpt-4.1-mini:acme::x1","owned_by":"org-acme"},
    {"id":"gpt-4.1","owned_by":"system"},
    {"id":"gpt-4.1","owned_by":"system"},
    {"id":"gpt-5-codex","owned_by":"system"},
    {"id":"gpt-5-chat-latest","owned_by":"system"},
    {"id":"dall-e-3","owned_by":"system"},
    {"id":"gpt-4o-2024-08-06"}
  ])"));
  const Json answer = list("sk-given");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["source"], "openai");
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_EQ(answer["default"], "gpt-4.1");
  EXPECT_EQ(ids(answer),
            (std::vector<std::string>{"gpt-4.1", "gpt-4o-mini", "gpt-5", "gpt-5-chat-latest",
                                      "gpt-4.1-2025-04-14", "gpt-4o-2024-08-06", "o1-pro",
                                      "ft:gpt-4.1-mini:acme::x1"}));
  EXPECT_EQ(recommended(answer), (std::vector<std::string>{"gpt-4.1", "gpt-4.1-2025-04-14"}));
  EXPECT_EQ(
      answer["models"][0].dump(),
      R"({"id":"gpt-4.1","label":"gpt-4.1","owned_by":"system","tools":true,"recommended":true})");
  EXPECT_EQ(answer["models"][7]["owned_by"], "org-acme");
  // The given key is sent to /v1/models as a Bearer authorization header.
  EXPECT_EQ(fake.requests_to("/v1/models")[0].header("authorization"), "Bearer sk-given");
}

TEST_F(ToolModels, FallbacksForNoKeyNoToolModelsAndFailures) {
  const std::vector<std::string> known(FALLBACK_TOOL_MODELS.begin(), FALLBACK_TOOL_MODELS.end());

  // Without a key, no request is made: the fixed fallback list comes back with NO_KEY_ERROR, and
  // only "gpt-4.1" is recommended.
  Json answer = list(std::nullopt);
  EXPECT_EQ(answer["source"], "fallback");
  EXPECT_EQ(answer["error"], NO_KEY_ERROR);
  EXPECT_EQ(ids(answer), known);
  EXPECT_EQ(recommended(answer), std::vector<std::string>{"gpt-4.1"});
  EXPECT_EQ(answer["models"][3]["owned_by"], "openai");
  // A key made only of spaces counts as no key.
  EXPECT_EQ(list("   ")["error"], NO_KEY_ERROR);
  EXPECT_TRUE(fake.requests().empty());

  fake.set_models(Json::parse(R"([{"id":"whisper-1"},{"id":"text-embedding-3-large"}])"));
  // With no key given, the state's key is used after trimming, as the "Bearer sk-env" header
  // shows. An account with no tool-capable models gets the fallback list with three recommended
  // ids.
  state.secrets.openai_api_key = " sk-env ";  // the engine's key when none is given
  answer = list(std::nullopt);
  EXPECT_EQ(answer["source"], "fallback");
  EXPECT_EQ(answer["error"], NO_TOOL_MODELS_ERROR);
  EXPECT_EQ(ids(answer), known);
  EXPECT_EQ(recommended(answer),
            (std::vector<std::string>{"gpt-4.1", "gpt-4.1-mini", "gpt-4.1-nano"}));
  EXPECT_EQ(fake.requests_to("/v1/models").back().header("authorization"), "Bearer sk-env");
  state.secrets.openai_api_key.clear();

  // A 401 still answers ok:true with the fallback list, and the server's message is passed through
  // in "error".
  fake.fail_next(
      "/v1/models",
      Json::parse(
          R"({"status":401,"error":{"message":"Incorrect API key provided: sk-bad.","code":"invalid_api_key"}})"));
  answer = list("sk-bad");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["source"], "fallback");
  EXPECT_NE(answer["error"].get<std::string>().find("Incorrect API key provided"),
            std::string::npos);
  EXPECT_EQ(recommended(answer), std::vector<std::string>{"gpt-4.1"});

  // With the server stopped the request cannot connect, yet the answer is still the fallback list
  // with a non-empty error.
  fake.stop();  // nobody listening any more
  answer = list("sk-x");
  EXPECT_EQ(answer["source"], "fallback");
  EXPECT_FALSE(answer["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace selvarin::agent
