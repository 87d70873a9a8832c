// The direct OpenAI calls: model list, embeddings, time-outs, retries, kept
// connections, answer forms, and where the base URL and key come from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/agents/errors.hpp"
#include "platform/agents/tests/support.hpp"
#include "tests/fakes/openai/script.hpp"

namespace selvarin::agents {
namespace {

using std::chrono::milliseconds;
using testing::AgentsTest;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::Le;
using ::testing::Not;

using OpenAIClientCalls = AgentsTest;

// The smallest request body for a model response; the streaming tests send it unchanged, and the
// fake's queued turn alone decides what comes back.
const Json kAsk = Json{{"model", "gpt-4.1"}, {"input", "Hi"}};

TEST_F(OpenAIClientCalls, ListsModelIdsAndOwners) {
  // The third model has no owned_by, to show the fake's default owner.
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
  // The embedding is asked for in base64 and compared with the 1536 values the fake computes for
  // the same model and text.
  const auto vector = run(client->create_embedding("text-embedding-3-small", "gameplan: buy dips"));
  EXPECT_EQ(vector,
            fakes::openai::embedding_for("text-embedding-3-small", "gameplan: buy dips", 1536));
  const Json& body = fake.requests()[0].json;
  EXPECT_EQ(body["model"], "text-embedding-3-small");
  EXPECT_EQ(body["encoding_format"], "base64");
}

TEST_F(OpenAIClientCalls, FailuresAndTimeOutsNameTheProblemButNeverTheKey) {
  // The server's own message carries only a masked key; the checks ask that the thrown error keep
  // the status and code but never the real key.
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
  // Three slow answers are queued, one per attempt, each 400 ms against a 50 ms time-out, so every
  // try times out and the call ends in ConnectionError.
  for (int i = 0; i < 3; ++i)
    fake.fail_next("/v1/embeddings", turn(R"({"status":200,"delay_ms":400})"));
  try {
    run(client->create_embedding("text-embedding-3-small", "slow", milliseconds(50)));
    FAIL();
  } catch (const ConnectionError& e) {
    EXPECT_THAT(e.what(), HasSubstr("OpenAI request failed"));
    EXPECT_THAT(e.what(), Not(HasSubstr("sk-test")));
  }
}

// Before the first event a failed request is retried; once stream data was read the failure is
// final, as the broken-off case shows.
TEST_F(OpenAIClientCalls, RetriesAsTheOfficialClientsBeforeTheFirstEvent) {
  const char* ok = R"({"items":[{"message":"at last"}]})";
  struct Case {
    const char* name;
    std::vector<const char*> turns;
    std::size_t requests;
    // Each pair bounds one recorded wait; jitter takes at most a quarter off the back-off, so 500
    // ms becomes 375 to 500 and 1000 ms becomes 750 to 1000.
    std::vector<std::pair<int, int>> waits;  // ms, lowest and highest
    bool succeeds;
  };
  // The cases: a retry-after-ms hint is waited exactly; 408, 409 and 5xx retry with back-off;
  // three requests at most; a hint above 60 s gives way to the back-off; 400 is final unless
  // x-should-retry says true, and x-should-retry false stops a 500.
  const std::vector<Case> cases = {
      {"429 asks 250 ms",
       {R"({"http":{"status":429,"headers":{"retry-after-ms":"250"}}})", ok},
       2,
       {{250, 250}},
       true},
      {"503 twice: back-off with jitter",
       {R"({"http":{"status":503}})", R"({"http":{"status":503}})", ok},
       3,
       {{375, 500}, {750, 1000}},
       true},
      {"408 and 409",
       {R"({"http":{"status":408}})", R"({"http":{"status":409}})", ok},
       3,
       {{375, 500}, {750, 1000}},
       true},
      {"a wait above 60 s is not taken",
       {R"({"http":{"status":429,"headers":{"retry-after":"120"}}})", ok},
       2,
       {{375, 500}},
       true},
      {"retries spent",
       {R"({"http":{"status":500}})", R"({"http":{"status":500}})", R"({"http":{"status":500}})"},
       3,
       {{375, 500}, {750, 1000}},
       false},
      {"400 is final", {R"({"http":{"status":400}})"}, 1, {}, false},
      {"the server says no",
       {R"({"http":{"status":500,"headers":{"x-should-retry":"false"}}})"},
       1,
       {},
       false},
      {"the server says yes",
       {R"({"http":{"status":400,"headers":{"x-should-retry":"true"}}})", ok},
       2,
       {{375, 500}},
       true},
      {"a stream that broke off is final",
       {R"({"items":[{"message":"partial answer"}],"chunk":2,"truncate_after":4})"},
       1,
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty fake and an empty wait record, so requests and waits count
    // per case.
    fake.reset();
    clock.slept.clear();
    for (const char* t : c.turns) fake.push_turn(turn(t));
    bool succeeded = false;
    try {
      // Any AgentsError counts as failure; success means the first output reads "at last".
      succeeded = message_text(run(client->stream_response(kAsk)).output[0]) == "at last";
    } catch (const AgentsError&) {
    }
    EXPECT_EQ(succeeded, c.succeeds);
    EXPECT_EQ(response_requests().size(), c.requests);
    // One wait is recorded between each two requests, none after the last.
    ASSERT_EQ(clock.slept.size(), c.waits.size());
    for (std::size_t i = 0; i < c.waits.size(); ++i)
      EXPECT_THAT(clock.slept[i].count(), AllOf(Ge(c.waits[i].first), Le(c.waits[i].second)));
  }
  fake.reset();
}

TEST_F(OpenAIClientCalls, SpentRetriesKeepOpenAIsMessageAndHeaders) {
  const char* limited =
      R"({"http":{"status":429,"headers":{"retry-after":"20","x-ratelimit-remaining-requests":"0"},
          "error":{"message":"Rate limit reached for gpt-4.1. Please try again in 20s.","type":"requests","code":"rate_limit_exceeded"}}})";
  // Three 429 answers use up all three attempts; each wait takes the retry-after of 20 s, two
  // waits between three requests.
  for (int i = 0; i < 3; ++i) fake.push_turn(turn(limited));
  try {
    run(client->stream_response(kAsk));
    FAIL() << "no failure";
  } catch (const ApiError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Please try again in 20s."));
    EXPECT_EQ(e.code(), "rate_limit_exceeded");
    EXPECT_EQ(e.header("retry-after"), "20");
    EXPECT_EQ(e.header("x-ratelimit-remaining-requests"), "0");
  }
  EXPECT_THAT(clock.slept, ElementsAre(milliseconds(20'000), milliseconds(20'000)));

  // The plain calls retry too, and a server that is not there is retried as well.
  fake.fail_next("/v1/embeddings", turn(R"({"status":502})"));
  EXPECT_EQ(run(client->create_embedding("text-embedding-3-small", "x")).size(), 1536u);
  // Binding port 0 gets a free port from the system; closing it leaves that port with no listener,
  // so every connect is refused.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = probe.local_endpoint().port();
  probe.close();
  clock.slept.clear();
  OpenAIConfig config;
  config.base_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1";
  config.api_key = "sk-test";
  config.clock = &clock;
  OpenAIClient nowhere(io.get_executor(), config);
  EXPECT_THROW(run(nowhere.list_models()), ConnectionError);
  // Three refused attempts give two waits, as HTTP failures do.
  EXPECT_EQ(clock.slept.size(), 2u);
}

TEST(RetryAfter, ReadsMillisecondsSecondsAndDates) {
  const auto now = std::chrono::system_clock::from_time_t(1'445'412'470);  // 07:27:50 GMT
  // retry-after-ms wins over retry-after and its fraction is dropped, 10.4 giving 10 ms; seconds
  // may be fractional, 1.5 giving 1500 ms; a date counts from now; text that is none of these
  // gives no value.
  EXPECT_EQ(retry_after({{"Retry-After-Ms", "10.4"}, {"retry-after", "3"}}, now), milliseconds(10));
  EXPECT_EQ(retry_after({{"retry-after", "1.5"}}, now), milliseconds(1500));
  EXPECT_EQ(retry_after({{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, now),
            milliseconds(10'000));
  EXPECT_EQ(retry_after({{"retry-after", "soon"}}, now), std::nullopt);
  // A 60 s hint is taken as is; a 0 ms hint falls back to the 500 ms base; attempt 5 without a
  // hint would double to 16000 ms and is capped at 8000; jitter 1.0 on attempt 1 takes the whole
  // quarter off 1000, leaving 750.
  EXPECT_EQ(retry_delay(0, milliseconds(60'000), 0.0), milliseconds(60'000));
  EXPECT_EQ(retry_delay(0, milliseconds(0), 0.0), milliseconds(500));
  EXPECT_EQ(retry_delay(5, std::nullopt, 0.0), milliseconds(8000));  // capped
  EXPECT_EQ(retry_delay(1, std::nullopt, 1.0), milliseconds(750));   // a quarter off at most
}

TEST_F(OpenAIClientCalls, TheKeyComesFromItsHolderAtEveryRequestAndNeverFromTheEnvironment) {
  ::setenv("OPENAI_BASE_URL", (fake.base_url() + "/").c_str(), 1);
  ::setenv("OPENAI_API_KEY", "sk-from-start", 1);
  // Reads the environment once, here: the trailing slash of the base URL is dropped and the key in
  // force now is the one sent later, whatever the environment then holds.
  OpenAIClient from_env(io.get_executor());
  ::setenv("OPENAI_API_KEY", "sk-written-later", 1);
  ::unsetenv("OPENAI_BASE_URL");
  EXPECT_EQ(from_env.base_url(), fake.base_url());
  run(from_env.list_models());
  EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer sk-from-start");

  std::string held = "sk-held-1";
  // With a key source set, the key is asked for at every request, so a changed held value shows on
  // the next call.
  set_default_api_key_source([&held] { return held; });
  OpenAIConfig config;
  config.base_url = fake.base_url();
  OpenAIClient engine_client(io.get_executor(), config);
  run(engine_client.list_models());
  held = "sk-held-2";
  run(engine_client.list_models());
  EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer sk-held-2");
  // One request from the first client and two from this one.
  EXPECT_EQ(fake.requests().size(), 3u);
  held.clear();
  // An empty key fails before anything is sent.
  EXPECT_THROW(run(engine_client.list_models()), MissingApiKey);
  EXPECT_EQ(fake.requests().size(), 3u);  // no request without a key
  // Restores the global key source and environment so later tests see the defaults.
  set_default_api_key_source({});
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(OpenAIClient(io.get_executor()).base_url(), "https://api.openai.com/v1");
}

TEST_F(OpenAIClientCalls, ModelCallsCompactionsAndEmbeddingsShareKeptConnections) {
  // The fallback turn answers every model request, so the calls below need no queued turns.
  fake.set_fallback_turn(turn(R"({"items":[{"message":"ok"}]})"));
  run(client->stream_response(kAsk));
  run(client->create_embedding("text-embedding-3-small", "x"));
  run(client->compact(Json{{"model", "gpt-4.1"}, {"input", "Hi"}}));
  run(client->stream_response(kAsk));
  run(client->list_models());
  // Five requests over responses, embeddings, compaction and models all went over one connection.
  EXPECT_EQ(fake.connections_accepted(), 1u);

  // A kept connection the server let go is replaced without a failure.
  fake.close_idle_connections();
  run(client->stream_response(kAsk));
  EXPECT_EQ(fake.connections_accepted(), 2u);

  // An error answer leaves the connection fit for the next request.
  fake.fail_next("/v1/models", turn(R"({"status":404})"));
  EXPECT_THROW(run(client->list_models()), ApiError);
  run(client->list_models());
  EXPECT_EQ(fake.connections_accepted(), 2u);

  // Unused for longer than the idle time, a connection is closed.
  OpenAIConfig config;
  config.base_url = fake.base_url();
  config.api_key = "sk-test";
  // With 20 ms idle time and an 80 ms wait, the first call opens the third connection and the
  // second call finds it closed and opens a fourth.
  config.http.keep_alive_idle = milliseconds(20);
  OpenAIClient brief(io.get_executor(), config);
  run(brief.list_models());
  asio::steady_timer wait(io, milliseconds(80));
  run([&]() -> asio::awaitable<void> { co_await wait.async_wait(asio::use_awaitable); }());
  run(brief.list_models());
  EXPECT_EQ(fake.connections_accepted(), 4u);
  fake.set_fallback_turn(std::nullopt);
}

// A server that drips its answer, or holds the body open after the final
// event, must not hold the turn: the first fails at the response's deadline,
// the second ends at its final event.
TEST_F(OpenAIClientCalls, AModelResponseEndsAtItsDeadlineOrItsFinalEvent) {
  OpenAIConfig config;
  config.base_url = fake.base_url();
  config.api_key = "sk-test";
  config.clock = &clock;
  // Far above what the fake needs for a whole answer; without the bounds
  // below the cases end only at this silence, as a failure.
  config.stream_idle_timeout = milliseconds(5'000);
  // A 300 ms total and a 50 ms grace after the final event are the bounds under test.
  config.stream_total_timeout = milliseconds(300);
  config.stream_end_grace = milliseconds(50);
  OpenAIClient bounded(io.get_executor(), config);

  // One character every 20 ms, 400 of them: never silent, never done in time.
  fake.push_turn(turn(R"({"items":[{"message":")" + std::string(400, 'x') +
                      R"("}],"chunk":1,"delay_ms":20})"));
  try {
    run(bounded.stream_response(kAsk));
    FAIL() << "a dripping answer passed its deadline";
  } catch (const ResponseError& e) {
    EXPECT_THAT(e.what(), HasSubstr("total time-out"));
  }
  EXPECT_EQ(response_requests().size(), 1u);  // a stream once read is not retried

  // The answer is whole at response.completed; the body never ends.
  fake.push_turn(turn(R"({"items":[{"message":"fine"}],"hold_open":true})"));
  // The call ends within the grace period after the final event, though the body stays open.
  EXPECT_EQ(message_text(run(bounded.stream_response(kAsk)).output.at(0)), "fine");
  const std::size_t connections = fake.connections_accepted();
  // That connection was given up, not kept; one whose body ended is kept.
  fake.push_turn(turn(R"({"items":[{"message":"next"}]})"));
  fake.push_turn(turn(R"({"items":[{"message":"again"}]})"));
  EXPECT_EQ(message_text(run(bounded.stream_response(kAsk)).output.at(0)), "next");
  EXPECT_EQ(message_text(run(bounded.stream_response(kAsk)).output.at(0)), "again");
  // The held-open connection is dropped, so "next" opens one new connection and "again" reuses it.
  EXPECT_EQ(fake.connections_accepted(), connections + 1);

  // The deadline spans the retries: a 503 whose retry would wait past it is
  // the answer.
  fake.push_turn(turn(R"({"http":{"status":503,"headers":{"retry-after":"1"}}})"));
  fake.push_turn(turn(R"({"items":[{"message":"too late"}]})"));
  clock.slept.clear();
  EXPECT_THROW(run(bounded.stream_response(kAsk)), ApiError);
  EXPECT_TRUE(clock.slept.empty());
  fake.reset();
}

// CR or CR LF line ends and plain JSON bodies must give the same answer, and the same failure
// text, as the stream.
TEST_F(OpenAIClientCalls, AnswersInOtherFormsFollowTheStreamsRules) {
  struct Case {
    const char* name;
    const char* turn;
    const char* failure;  // empty: the answer is "fine"
  };
  const std::vector<Case> cases = {
      {"lines ended by CR", R"({"items":[{"message":"fine"}],"chunk":2,"line_end":"\r"})", ""},
      {"lines ended by CR LF", R"({"items":[{"message":"fine"}],"line_end":"\r\n"})", ""},
      {"plain JSON", R"({"items":[{"message":"fine"}],"plain":true})", ""},
      {"plain, failed", R"({"failed":{"code":"server_error","message":"It broke."},"plain":true})",
       "OpenAI response failed (server_error): It broke."},
      {"plain, incomplete",
       R"({"items":[{"message":"fi"}],"incomplete":"max_output_tokens","plain":true})",
       "OpenAI response incomplete: max_output_tokens"},
      {"200 holding an error",
       R"({"answer_json":{"error":{"message":"Overloaded.","type":"server_error","code":"overloaded"}}})",
       "OpenAI stream error (overloaded): Overloaded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failure;
    fake.push_turn(turn(c.turn));
    try {
      const ModelResponse r = run(client->stream_response(kAsk));
      EXPECT_EQ(message_text(r.output.at(0)), "fine");
    } catch (const ResponseError& e) {
      failure = e.what();
    }
    // An empty failure text means the call succeeded and read "fine".
    EXPECT_EQ(failure, c.failure);
  }
}

}  // namespace
}  // namespace selvarin::agents
