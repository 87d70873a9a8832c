// The OpenAI API as the runtime and the engine call it: streamed Responses
// calls, history compaction, the model list and embeddings.
//
// Base URL and key are read when a request is made, from the configuration or
// else from OPENAI_BASE_URL (default https://api.openai.com/v1) and
// OPENAI_API_KEY, as the official clients read them; the engine may write the
// key between turns. The key goes only into the Authorization header: no
// failure text or log line carries it.
//
// Failures: an error status is an ApiError with OpenAI's message; a request
// that got no answer (connect, TLS, time-out) a ConnectionError; no key a
// UserError, before anything is sent. No retries: a caller that knows what a
// rate limit means to it (the trading loop) decides when to try again.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/agents/wire.hpp"
#include "platform/http/client.hpp"

namespace selvarin::agents {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";

struct OpenAIConfig {
  std::optional<std::string> base_url;  // unset: OPENAI_BASE_URL, else kDefaultBaseUrl
  std::optional<std::string> api_key;   // unset: OPENAI_API_KEY at each request
  std::chrono::milliseconds connect_timeout{15'000};
  // The longest silence inside a streamed answer; reasoning models think long.
  std::chrono::milliseconds stream_idle_timeout{300'000};
  // Whole-request bound of the non-streamed calls without a time-out of their own.
  std::chrono::milliseconds request_timeout{120'000};
  http::ClientOptions http;  // extra CAs for tests, body caps
};

struct ModelInfo {
  std::string id;
  std::string owned_by;
};

class OpenAIClient {
 public:
  explicit OpenAIClient(asio::any_io_executor executor, OpenAIConfig config = {});
  ~OpenAIClient();
  OpenAIClient(const OpenAIClient&) = delete;
  OpenAIClient& operator=(const OpenAIClient&) = delete;

  // POST /responses with the body as given plus "stream": true; reads the
  // events to the completed response.
  asio::awaitable<ModelResponse> stream_response(Json body);

  // POST /responses/compact; the answer as sent.
  asio::awaitable<Json> compact(const Json& body);

  // GET /models: each model's id and owner ("openai" when the answer names none).
  asio::awaitable<std::vector<ModelInfo>> list_models(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // POST /embeddings for one text: its vector.
  asio::awaitable<std::vector<float>> create_embedding(
      std::string model, std::string input,
      std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // The base URL requests go to now, without a trailing "/".
  std::string base_url() const;

 private:
  http::ClientRequest make_request(std::string method, std::string_view path,
                                   std::string body) const;
  asio::awaitable<Json> json_call(http::ClientRequest req);

  OpenAIConfig config_;
  std::unique_ptr<http::Client> http_;
};

}  // namespace selvarin::agents
