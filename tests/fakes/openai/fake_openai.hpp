// A local stand-in for the OpenAI API that tests start on an ephemeral loopback
// port: it plays scripted Responses streams, answers /models, /embeddings and
// /responses/compact, checks what a real server would refuse, and records every
// request so a test can assert what the client sent.
//
//   FakeOpenAI fake(io.get_executor());
//   fake.start();                                  // 127.0.0.1, port 0
//   fake.push_turn(Json::parse(R"({"items":[{"message":"Hi"}]})"));
//   setenv("OPENAI_BASE_URL", fake.base_url().c_str(), 1);   // http://127.0.0.1:<port>/v1
//
// Endpoints: POST /v1/responses (streamed when the body says "stream": true,
// otherwise the completed response as JSON), POST /v1/responses/compact,
// GET /v1/models, GET /v1/models/{id}, POST /v1/embeddings (float or base64),
// and OpenAI's JSON 404 for anything else under /v1. Every /v1 request needs a
// bearer key. Control endpoints for tools outside the process (the npm
// conformance check): POST /_fake/turns, POST /_fake/fail, POST /_fake/reset,
// GET /_fake/requests, GET /_fake/failures.
//
// Checks made before answering (a failed check answers 400 with an OpenAI error
// body and is recorded in `failures()`): the body is JSON with a `model`; every
// function_call in the input has a function_call_output and every output a
// call (with an earlier stored response for previous_response_id, which must be
// known and stored); strict function tools have additionalProperties false and
// a complete `required` on every object; the turn's `expect` conditions hold.
//
// Single-threaded: use it from the thread that runs its executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace selvarin::fakes::openai {

using Json = nlohmann::ordered_json;

struct RecordedRequest {
  std::string method;
  std::string path;                                          // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  Json json;  // the parsed body, or null
  // When the request had been read in full, and when the fake had done with its
  // answer (written, cut or failed; unset until then): the fake's own time,
  // which a benchmark takes off a turn's.
  std::chrono::steady_clock::time_point received_at{};
  std::optional<std::chrono::steady_clock::time_point> answered_at;

  std::optional<std::string> header(std::string_view name) const;
};

class FakeOpenAI {
 public:
  explicit FakeOpenAI(boost::asio::any_io_executor executor);
  ~FakeOpenAI();
  FakeOpenAI(const FakeOpenAI&) = delete;
  FakeOpenAI& operator=(const FakeOpenAI&) = delete;

  // Binds, listens and starts accepting; gives the port. Throws on failure.
  std::uint16_t start(const std::string& host = "127.0.0.1", std::uint16_t port = 0);
  // Stops accepting and closes every open connection.
  void stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const;

  // Turns are consumed one per POST /v1/responses, in order. With none left the
  // fallback turn answers, or, without one, a 500 that is also a failure.
  void push_turn(Json turn);
  void set_fallback_turn(std::optional<Json> turn);
  std::size_t turns_left() const;
  // Asked first for every POST /v1/responses, with the parsed request body:
  // a turn answers that request, nullopt leaves it to the queue. Lets turns that
  // run at the same time each get the answer meant for them, whatever order
  // their requests come in.
  using TurnPicker = std::function<std::optional<Json>(const Json& request)>;
  void set_turn_picker(TurnPicker picker);

  // The next request to `path` (e.g. "/v1/models") is answered with this
  // instead: {"status": 503, "headers": {...}, "error": {...}, "delay_ms": 0}.
  void fail_next(std::string path, Json http);

  // The list GET /v1/models answers: [{"id":..., "owned_by":...}, ...].
  void set_models(Json models);

  const std::vector<RecordedRequest>& requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  const std::vector<std::string>& failures() const;
  // Connections accepted since start.
  std::size_t connections_accepted() const;
  // Ends every open connection from this side, as a server that lets idle
  // keep-alive connections go does.
  void close_idle_connections();
  // Forgets turns, the picker, stored responses, requests and failures.
  void reset();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace selvarin::fakes::openai
