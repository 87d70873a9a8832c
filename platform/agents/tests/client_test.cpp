// The direct OpenAI calls: model list, embeddings, time-outs, and where the base
// URL and key come from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/agents/errors.hpp"
#include "platform/agents/tests/support.hpp"
#include "tests/fakes/openai/script.hpp"

namespace selvarin::agents {
namespace {

using testing::AgentsTest;
using ::testing::HasSubstr;
using ::testing::Not;

using OpenAIClientCalls = AgentsTest;

TEST_F(OpenAIClientCalls, ListsModelIdsAndOwners) {
  fake.set_models(turn(
      R"([{"id":"gpt-4.1","owned_by":"openai"},{"id":"ft:gpt-4.1:acme","owned_by":"org-acme"},{"id":"o3"}])"));
  const auto models = run(client->list_models());
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[1].id, "ft:gpt-4.1:acme");
  EXPECT_EQ(models[1].owned_by, "org-acme");
  EXPECT_EQ(models[2].owned_by, "openai");  // the fake's default owner when none is set
  EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer sk-test");
}

TEST_F(OpenAIClientCalls, EmbeddingIsDecodedFromBase64AsTheServerComputedIt) {
  const auto vector = run(client->create_embedding("text-embedding-3-small", "gameplan: buy dips"));
  EXPECT_EQ(vector,
            fakes::openai::embedding_for("text-embedding-3-small", "gameplan: buy dips", 1536));
  const Json& body = fake.requests()[0].json;
  EXPECT_EQ(body["model"], "text-embedding-3-small");
  EXPECT_EQ(body["encoding_format"], "base64");
}

TEST_F(OpenAIClientCalls, FailuresAndTimeOutsNameTheProblemButNeverTheKey) {
  fake.fail_next(
      "/v1/models",
      turn(
          R"({"status":401,"error":{"message":"Incorrect API key provided: sk-te***st.","type":"invalid_request_error","code":"invalid_api_key"}})"));
  try {
    run(client->list_models());
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.code(), "invalid_api_key");
    EXPECT_THAT(e.what(), Not(HasSubstr("sk-test")));
  }
  fake.fail_next("/v1/embeddings", turn(R"({"status":200,"delay_ms":400})"));
  try {
    run(client->create_embedding("text-embedding-3-small", "slow", std::chrono::milliseconds(50)));
    FAIL();
  } catch (const ConnectionError& e) {
    EXPECT_THAT(e.what(), HasSubstr("OpenAI request failed"));
    EXPECT_THAT(e.what(), Not(HasSubstr("sk-test")));
  }
}

TEST_F(OpenAIClientCalls, BaseUrlAndKeyComeFromTheEnvironmentAtRequestTime) {
  ::setenv("OPENAI_BASE_URL", (fake.base_url() + "/").c_str(), 1);
  ::unsetenv("OPENAI_API_KEY");
  OpenAIClient from_env(io.get_executor());
  EXPECT_EQ(from_env.base_url(), fake.base_url());
  EXPECT_THROW(run(from_env.list_models()), UserError);
  EXPECT_TRUE(fake.requests().empty());  // no request without a key
  ::setenv("OPENAI_API_KEY", "sk-from-env", 1);
  run(from_env.list_models());
  EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer sk-from-env");
  ::unsetenv("OPENAI_BASE_URL");
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(OpenAIClient(io.get_executor()).base_url(), "https://api.openai.com/v1");
}

}  // namespace
}  // namespace selvarin::agents
