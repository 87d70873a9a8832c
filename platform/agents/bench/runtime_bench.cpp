// The runtime's own cost per model call, with a server that answers at once.
//
// BM_ParseAndDispatch200Events: a recorded 200-event response fed through the
//   SSE framing and the accumulator, in memory (goal: well under 1 ms).
// BM_ModelCall200Events: one streamed model call of 200 events against the
//   in-process fake over loopback, request to final output, the fake flushing
//   each event on its own (its writes are on this thread too).
// BM_ModelCall200EventsBurst: the same with the fake writing all events at
//   once: the runtime's and the HTTP client's share of a model call.
// BM_ToolRoundTrip: one run of a function-call response, the tool body, the
//   next request and a one-message answer; minus BM_OneMessageRun it is the
//   round trip (goal: under 2 ms).
// BM_OneMessageRun/0 and /1: a one-message run on a new connection per
//   request, and on kept connections; the difference is a loopback TCP
//   connect and accept (TLS to the API host adds its handshake on top).
// BM_TurnWithEmbedding/0 and /1: an embedding, then a tool round trip (two
//   model calls), as a chat turn with its context pack makes them.
// BM_TlsModelList/0 and /1: GET /models over TLS to a loopback server, on a
//   new connection (handshake included) and on a kept one.
// BM_ConcurrentRuns: bursts of 20 one-message runs started together, as 20
//   concurrent turns make their model calls; time per burst, counters
//   runs_per_second and connections_per_burst (the connections opened per
//   burst after an untimed first one: against the API each is a handshake;
//   goal: at most 4).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <thread>

#include "platform/agents/runner.hpp"
#include "platform/agents/wire.hpp"
#include "platform/async/run_until_done.hpp"
#include "platform/http/tests/client/loopback_server.hpp"
#include "tests/fakes/openai/fake_openai.hpp"
#include "tests/fakes/openai/script.hpp"
#include "tests/fakes/tls/test_certs.hpp"

namespace {

using namespace selvarin::agents;
using selvarin::fakes::openai::FakeOpenAI;

// 8 framing events around 192 text deltas of 4 characters.
Json message_turn_of_200_events() {
  return Json{{"items", Json::array({Json{{"message", std::string(192 * 4, 'x')}}})}, {"chunk", 4}};
}

std::vector<std::string> recorded_lines() {
  const Json request = Json{{"model", "gpt-4.1"}, {"input", "Hi"}};
  const auto played =
      selvarin::fakes::openai::play_turn(message_turn_of_200_events(), request, 1, 0);
  std::vector<std::string> lines;
  for (const Json& e : played.events) {
    lines.push_back("event: " + e["type"].get<std::string>());
    lines.push_back("data: " + e.dump());
    lines.push_back("");
  }
  return lines;
}

void BM_ParseAndDispatch200Events(benchmark::State& state) {
  const std::vector<std::string> lines = recorded_lines();
  for (auto _ : state) {
    SseParser parser;
    ResponseAccumulator acc;
    for (const std::string& line : lines)
      if (auto ev = parser.feed(line)) acc.add(*ev);
    ModelResponse r = acc.take();
    benchmark::DoNotOptimize(r);
  }
  const std::size_t events = lines.size() / 3;
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_ParseAndDispatch200Events)->Unit(benchmark::kMicrosecond);

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  return selvarin::async::run_until_done(io, std::move(work));
}

// The fake runs on its own thread and io_context, so the CPU time reported is
// the runtime's (and its HTTP client's) alone; wall time includes the fake.
struct Loopback {
  explicit Loopback(std::vector<Json> turns, std::optional<Json> fallback = std::nullopt,
                    bool keep_alive = true) {
    for (Json& t : turns) fake.push_turn(std::move(t));
    fake.set_fallback_turn(std::move(fallback));
    fake.start();
    server = std::thread([this] { fake_io.run(); });
    OpenAIConfig config;
    config.base_url = fake.base_url();
    config.api_key = "sk-bench";
    if (!keep_alive) config.http.keep_alive_idle.reset();
    client = std::make_shared<OpenAIClient>(io.get_executor(), config);
  }
  ~Loopback() {
    boost::asio::post(fake_io, [this] {
      fake.stop();
      fake_io.stop();
    });
    server.join();
  }
  // Connections the fake has accepted, asked on its own thread.
  std::size_t accepted() {
    std::promise<std::size_t> count;
    boost::asio::post(fake_io, [&] { count.set_value(fake.connections_accepted()); });
    return count.get_future().get();
  }
  boost::asio::io_context io;
  boost::asio::io_context fake_io;
  FakeOpenAI fake{fake_io.get_executor()};
  std::thread server;
  std::shared_ptr<OpenAIClient> client;
};

AgentPtr bench_agent() {
  return make_agent(
      {.name = "Bench",
       .model = "gpt-4.1",
       .instructions = std::string("Be quick."),
       .tools = {function_tool("get_time", "Time.", {},
                               [](RunContext&, const Json&) -> boost::asio::awaitable<std::string> {
                                 co_return "12:00";
                               })}});
}

void BM_ModelCall200Events(benchmark::State& state) {
  Loopback lb({}, message_turn_of_200_events());
  Runner runner(lb.client);
  const AgentPtr agent = bench_agent();
  for (auto _ : state) {
    RunResult r = run_on(lb.io, runner.run(agent, "Hi", RunContext{}));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ModelCall200Events)->Unit(benchmark::kMicrosecond);

void BM_ModelCall200EventsBurst(benchmark::State& state) {
  Json turn = message_turn_of_200_events();
  turn["burst"] = true;
  Loopback lb({}, turn);
  Runner runner(lb.client);
  const AgentPtr agent = bench_agent();
  for (auto _ : state) {
    RunResult r = run_on(lb.io, runner.run(agent, "Hi", RunContext{}));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ModelCall200EventsBurst)->Unit(benchmark::kMicrosecond);

void BM_OneMessageRun(benchmark::State& state) {
  Loopback lb({}, Json::parse(R"({"items":[{"message":"12:00"}]})"), state.range(0) != 0);
  Runner runner(lb.client);
  const AgentPtr agent = bench_agent();
  for (auto _ : state) {
    RunResult r = run_on(lb.io, runner.run(agent, "Time?", RunContext{}));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OneMessageRun)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TurnWithEmbedding(benchmark::State& state) {
  const Json call =
      Json::parse(R"({"items":[{"function_call":{"name":"get_time","arguments":"{}"}}]})");
  const Json answer = Json::parse(R"({"items":[{"message":"12:00"}]})");
  std::vector<Json> turns;
  for (int i = 0; i < 2000; ++i) {
    turns.push_back(call);
    turns.push_back(answer);
  }
  Loopback lb(std::move(turns), std::nullopt, state.range(0) != 0);
  Runner runner(lb.client);
  const AgentPtr agent = bench_agent();
  for (auto _ : state) {
    auto embedding =
        run_on(lb.io, lb.client->create_embedding("text-embedding-3-small", "context pack query"));
    RunResult r = run_on(lb.io, runner.run(agent, "Time?", RunContext{}));
    benchmark::DoNotOptimize(embedding);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TurnWithEmbedding)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(1000);

void BM_TlsModelList(benchmark::State& state) {
  namespace loopback = selvarin::http::loopback;
  // Made once: a key pair costs far more than the requests measured.
  static const selvarin::testing::TestCertificateAuthority ca("Bench CA");
  static const auto leaf = ca.issue({"localhost"}, {});
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
  tls.use_certificate_chain(boost::asio::buffer(leaf.cert_pem));
  tls.use_private_key(boost::asio::buffer(leaf.key_pem), boost::asio::ssl::context::pem);
  boost::asio::io_context server_io;
  const std::string body = R"({"object":"list","data":[{"id":"gpt-4.1","object":"model"}]})";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  auto server = std::make_unique<loopback::LoopbackServer>(
      server_io,
      [&answer](loopback::ServerSide& side) -> boost::asio::awaitable<void> {
        for (;;) {
          co_await side.write(answer);
          co_await side.read_next_request();  // ends when the client closes
        }
      },
      &tls);
  auto guard = boost::asio::make_work_guard(server_io);
  std::thread thread([&] { server_io.run(); });

  boost::asio::io_context io;
  OpenAIConfig config;
  config.base_url = server->url("/v1", "localhost");
  config.api_key = "sk-bench";
  config.http.extra_ca_pem = ca.cert_pem();
  if (state.range(0) == 0) config.http.keep_alive_idle.reset();
  {
    OpenAIClient client(io.get_executor(), config);
    for (auto _ : state) {
      auto models = run_on(io, client.list_models());
      benchmark::DoNotOptimize(models);
    }
  }
  boost::asio::post(server_io, [&] {
    server.reset();
    guard.reset();
    server_io.stop();
  });
  thread.join();
}
BENCHMARK(BM_TlsModelList)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_ConcurrentRuns(benchmark::State& state) {
  constexpr int kBurst = 20;
  Loopback lb({}, Json::parse(R"({"items":[{"message":"12:00"}]})"));
  Runner runner(lb.client);
  const AgentPtr agent = bench_agent();
  const auto burst = [&] {
    int ended = 0;
    for (int i = 0; i < kBurst; ++i) {
      boost::asio::co_spawn(
          lb.io,
          [&]() -> boost::asio::awaitable<void> {
            RunResult r = co_await runner.run(agent, "Time?", RunContext{});
            benchmark::DoNotOptimize(r);
          },
          [&](std::exception_ptr e) {
            ++ended;
            if (e) state.SkipWithError("a run failed");
          });
    }
    lb.io.restart();
    while (ended < kBurst && lb.io.run_one() > 0) {
    }
  };
  burst();
  const auto opened_before = lb.accepted();
  std::int64_t bursts = 0;
  for (auto _ : state) {
    burst();
    ++bursts;
  }
  state.counters["runs_per_second"] =
      benchmark::Counter(static_cast<double>(bursts * kBurst), benchmark::Counter::kIsRate);
  state.counters["connections_per_burst"] = static_cast<double>(lb.accepted() - opened_before) /
                                            static_cast<double>(std::max<std::int64_t>(1, bursts));
}
BENCHMARK(BM_ConcurrentRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kRoundTrips = 2000;

void BM_ToolRoundTrip(benchmark::State& state) {
  const Json call =
      Json::parse(R"({"items":[{"function_call":{"name":"get_time","arguments":"{}"}}]})");
  const Json answer = Json::parse(R"({"items":[{"message":"12:00"}]})");
  std::vector<Json> turns;
  for (int i = 0; i < kRoundTrips; ++i) {
    turns.push_back(call);
    turns.push_back(answer);
  }
  Loopback lb(std::move(turns));
  Runner runner(lb.client);
  const AgentPtr agent = bench_agent();
  for (auto _ : state) {
    RunResult r = run_on(lb.io, runner.run(agent, "Time?", RunContext{}));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ToolRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(kRoundTrips);

}  // namespace

BENCHMARK_MAIN();
