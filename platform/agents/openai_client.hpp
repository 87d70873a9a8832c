// The OpenAI API as the runtime and the engine call it: streamed Responses
// calls, history compaction, the model list and embeddings.
//
// The base URL is the configuration's, else OPENAI_BASE_URL as it was when the
// client was made (default https://api.openai.com/v1). The key is asked for at
// every request: the configuration's fixed key, else its key source, else the
// process's key source (the engine points it at the key it holds, which the
// settings change), else OPENAI_API_KEY as it was when the client was made. A
// request never reads the process environment, which other threads (Asio's
// resolver) may be reading while it is written. The key goes only into the
// Authorization header: no failure text or log line carries it.
//
// Retries, as the official clients make them: at most `max_retries` (2) more
// attempts after a connection failure or an answer of 408, 409, 429 or 5xx
// (an `x-should-retry` header of "true" or "false" decides instead), waiting
// what `retry-after-ms` or `retry-after` ask when that is more than 0 and at
// most 60 s, else 0.5 s doubling per retry up to 8 s, less up to a quarter of
// jitter. A streamed answer is retried only on its status: once its events
// are being read, a failure is final. Waits run on the configured clock. A
// call's time-out bounds all of its attempts together; a retry that would
// wait past it is not made.
//
// A streamed answer is over at its final event: what the body still carries
// is read for `stream_end_grace` at most, so the connection can carry the
// next request, and else the connection is closed.
//
// Failures, once retries are spent: an error status is an ApiError with
// OpenAI's message and the answer's headers; a request that got no answer
// (connect, TLS, time-out) a ConnectionError; no key a MissingApiKey, before
// anything is sent.
//
// Connections to the API host are kept open between requests (as many as
// were recently in use at once, each closed after `http.keep_alive_idle`
// without use), so the model calls, compactions and embeddings of concurrent
// turns share them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/agents/wire.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/client.hpp"

namespace selvarin::agents {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";

// Longest a model response may take in all: generous for a reasoning model
// that thinks for minutes, yet a turn on a stalled server ends.
inline constexpr std::chrono::milliseconds kModelResponseDeadline{600'000};

// Gives the key to send now; empty when none is held.
using ApiKeySource = std::function<std::string()>;

// The key source of every client configured with neither a key nor a source
// of its own. Set it on start-up, on the thread that makes the requests; an
// empty function removes it.
void set_default_api_key_source(ApiKeySource source);

// The HTTP options the OpenAI client starts from: keep-alive connections.
http::ClientOptions default_openai_http_options();

struct OpenAIConfig {
  std::optional<std::string> base_url;  // unset: OPENAI_BASE_URL, else kDefaultBaseUrl
  std::optional<std::string> api_key;   // a fixed key; unset: the key source
  ApiKeySource api_key_source;          // unset: the process's, else OPENAI_API_KEY
  std::chrono::milliseconds connect_timeout{15'000};
  // The longest silence inside a streamed answer; reasoning models think long.
  std::chrono::milliseconds stream_idle_timeout{300'000};
  // The longest a model response may take as a whole, from the first attempt
  // to its final event, retries and their waits included: a server that
  // drips a byte now and then never trips the idle time-out.
  std::chrono::milliseconds stream_total_timeout{kModelResponseDeadline};
  // How long the body may go on after the final event before the connection
  // is closed instead of kept: a server that holds it open after the answer
  // is complete must not hold the answer.
  std::chrono::milliseconds stream_end_grace{1'000};
  // Whole-request bound of the non-streamed calls without a time-out of their own.
  std::chrono::milliseconds request_timeout{120'000};
  int max_retries = 2;
  // Where waits between attempts pass; null: the system clock.
  async::Clock* clock = nullptr;
  http::ClientOptions http = default_openai_http_options();  // extra CAs, body caps, pool
};

struct ModelInfo {
  std::string id;
  std::string owned_by;
};

// How long to wait before retry number `retry` (0 for the first), given what
// the answer asked for (retry-after-ms / retry-after, already read) and a
// uniform random number in [0, 1).
std::chrono::milliseconds retry_delay(int retry, std::optional<std::chrono::milliseconds> asked,
                                      double random01);

// What the answer's headers ask to wait, when they ask something: retry-after-ms,
// else retry-after in seconds or as an HTTP date (against `now`).
std::optional<std::chrono::milliseconds> retry_after(const http::HeaderFields& headers,
                                                     std::chrono::system_clock::time_point now);

// JSON text as the requests carry it.
std::string request_text(const Json& value);

class OpenAIClient {
 public:
  explicit OpenAIClient(asio::any_io_executor executor, OpenAIConfig config = {});
  ~OpenAIClient();
  OpenAIClient(const OpenAIClient&) = delete;
  OpenAIClient& operator=(const OpenAIClient&) = delete;

  // POST /responses with the body as given plus "stream": true; reads the
  // events to the completed response.
  asio::awaitable<ModelResponse> stream_response(Json body);
  // The same with the request's `tools` already written by `request_text`,
  // sent after the body's own fields: an agent's tools stay the same from
  // call to call, so they need not be built and written anew for each.
  asio::awaitable<ModelResponse> stream_response(Json body, const std::string& tools_text);

  // POST /responses/compact; the answer as sent.
  asio::awaitable<Json> compact(const Json& body);

  // GET /models: each model's id and owner ("openai" when the answer names none).
  asio::awaitable<std::vector<ModelInfo>> list_models(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // POST /embeddings for one text: its vector.
  asio::awaitable<std::vector<float>> create_embedding(
      std::string model, std::string input,
      std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // The base URL requests go to, without a trailing "/".
  std::string base_url() const { return base_url_; }

 private:
  struct Answer;
  http::ClientRequest make_request(const std::string& method, std::string_view path,
                                   const std::string& body) const;
  std::string current_key() const;
  // The answer with a success status, its body read when `read_body`; retries
  // as the header says.
  asio::awaitable<Answer> send(std::string method, std::string_view path, std::string body,
                               bool read_body, std::optional<std::chrono::milliseconds> total,
                               std::optional<std::chrono::milliseconds> read);
  // POST /responses with the body's text as it stands, read as a stream.
  asio::awaitable<ModelResponse> stream(std::string body);
  asio::awaitable<Json> json_call(std::string method, std::string_view path, std::string body,
                                  std::chrono::milliseconds timeout);

  OpenAIConfig config_;
  std::string base_url_;
  std::string env_key_;  // OPENAI_API_KEY when the client was made
  std::unique_ptr<http::Client> http_;
};

}  // namespace selvarin::agents
