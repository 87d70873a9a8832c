// What the runtime's tests share: an io_context with the fake OpenAI server on
// it, a client pointed at the fake, and ways to drive coroutines to the end.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/agents/agent.hpp"
#include "platform/agents/openai_client.hpp"
#include "platform/agents/runner.hpp"
#include "platform/async/run_until_done.hpp"
#include "tests/fakes/openai/fake_openai.hpp"

namespace selvarin::agents::testing {

using fakes::openai::FakeOpenAI;
using fakes::openai::RecordedRequest;

// Runs `work` on `io` until it has finished; rethrows its failure.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
  return async::run_until_done(io, std::move(work));
}

inline void run_on(asio::io_context& io, asio::awaitable<void> work) {
  async::run_until_done(io, std::move(work));
}

// A clock whose sleeps end at once; it notes each, so retries cost no time.
class InstantClock final : public async::Clock {
 public:
  async::TimePoint now() const override { return now_; }
  asio::awaitable<void> sleep_for(async::Duration d) override {
    slept.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    now_ += d;
    co_return;
  }
  std::vector<std::chrono::milliseconds> slept;

 private:
  async::TimePoint now_{std::chrono::seconds{1'700'000'000}};
};

// Streamed events in a readable form: "agent:<name>" or "<event>:<tool or type>".
inline std::string describe(const StreamEvent& event) {
  if (const auto* a = std::get_if<AgentUpdatedEvent>(&event)) return "agent:" + a->agent_name;
  const auto& r = std::get<RunItemEvent>(event);
  if (!r.item.tool_name.empty()) return r.name + ":" + r.item.tool_name;
  return r.name + ":" + r.item.raw_item.value("type", std::string("?"));
}

class AgentsTest : public ::testing::Test {
 protected:
  ~AgentsTest() override { EXPECT_TRUE(fake.failures().empty()) << fake.failures().front(); }

  template <class T>
  T run(asio::awaitable<T> work) {
    return run_on(io, std::move(work));
  }
  void run(asio::awaitable<void> work) { run_on(io, std::move(work)); }

  // Pulls every event of `stream`; the failure, if any, is rethrown.
  std::vector<std::string> drain(RunStream& stream) { return run(drain_events(stream)); }

  static asio::awaitable<std::vector<std::string>> drain_events(RunStream& stream) {
    std::vector<std::string> out;
    while (auto event = co_await stream.next()) out.push_back(describe(*event));
    co_return out;
  }

  std::vector<RecordedRequest> response_requests() const {
    return fake.requests_to("/v1/responses");
  }

  static Json turn(const std::string& json) { return Json::parse(json); }

  asio::io_context io;
  FakeOpenAI fake{io.get_executor()};
  InstantClock clock;
  std::shared_ptr<OpenAIClient> client = start_fake();
  Runner runner{client};

 private:
  std::shared_ptr<OpenAIClient> start_fake() {
    fake.start();
    OpenAIConfig config;
    config.base_url = fake.base_url();
    config.api_key = "sk-test";
    config.clock = &clock;
    return std::make_shared<OpenAIClient>(io.get_executor(), config);
  }
};

}  // namespace selvarin::agents::testing
