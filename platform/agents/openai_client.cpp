#include "platform/agents/openai_client.hpp"

#include <cstdlib>
#include <cstring>

#include <boost/system/system_error.hpp>

#include "platform/agents/errors.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::agents {
namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_success(int status) {
  return status >= 200 && status < 300;
}

// OpenAI's error body, or the start of whatever else came back.
[[noreturn]] void throw_api_error(int status, const std::string& reason, const std::string& body,
                                  std::optional<std::string> request_id) {
  const Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
    const Json& error = parsed["error"];
    throw ApiError(status, text_at(error, "message"), text_at(error, "type"),
                   text_at(error, "code"), std::move(request_id));
  }
  std::string message = pyfmt::head(pyfmt::sanitize_utf8(trimmed(body)), 300);
  if (message.empty()) message = reason;
  throw ApiError(status, message, "", "", std::move(request_id));
}

[[noreturn]] void throw_connection_error(const http::ClientError& e) {
  throw ConnectionError(std::string("OpenAI request failed: ") + e.what());
}

std::vector<float> decode_embedding(const Json& embedding) {
  std::vector<float> out;
  if (embedding.is_array()) {
    out.reserve(embedding.size());
    for (const Json& v : embedding)
      if (v.is_number()) out.push_back(static_cast<float>(v.get<double>()));
    return out;
  }
  if (embedding.is_string()) {
    // Little-endian float32 values, as both official clients decode them.
    const auto bytes = pyfmt::b64url_decode(embedding.get<std::string>());
    if (!bytes || bytes->size() % 4 != 0) throw AgentsError("OpenAI sent an undecodable embedding");
    out.resize(bytes->size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint32_t bits = 0;
      for (int b = 3; b >= 0; --b)
        bits =
            (bits << 8) | static_cast<unsigned char>((*bytes)[i * 4 + static_cast<std::size_t>(b)]);
      std::memcpy(&out[i], &bits, 4);
    }
  }
  return out;
}

}  // namespace

OpenAIClient::OpenAIClient(asio::any_io_executor executor, OpenAIConfig config)
    : config_(std::move(config)), http_(std::make_unique<http::Client>(executor, config_.http)) {}

OpenAIClient::~OpenAIClient() = default;

std::string OpenAIClient::base_url() const {
  std::string url =
      config_.base_url ? *config_.base_url : env_or("OPENAI_BASE_URL", kDefaultBaseUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

http::ClientRequest OpenAIClient::make_request(std::string method, std::string_view path,
                                               std::string body) const {
  const std::string key =
      trimmed(config_.api_key ? *config_.api_key : env_or("OPENAI_API_KEY", ""));
  if (key.empty()) throw UserError("OPENAI_API_KEY is not set");
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = base_url() + std::string(path);
  req.headers = {{"Authorization", "Bearer " + key},
                 {"Accept", "application/json"},
                 {"User-Agent", "selvarin-agents/0.1"}};
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  req.connect_timeout = config_.connect_timeout;
  req.follow_redirects = false;
  return req;
}

asio::awaitable<Json> OpenAIClient::json_call(http::ClientRequest req) {
  http::ClientResponse res;
  try {
    res = co_await http_->request(std::move(req));
  } catch (const http::ClientError& e) {
    throw_connection_error(e);
  }
  if (!is_success(res.status))
    throw_api_error(res.status, res.reason, res.body, res.header("x-request-id"));
  Json parsed = Json::parse(res.body, nullptr, false);
  if (parsed.is_discarded()) throw AgentsError("OpenAI sent an answer that is not JSON");
  co_return parsed;
}

namespace {

asio::awaitable<ModelResponse> read_events(http::StreamedResponse& res) {
  ResponseAccumulator acc;
  SseParser parser;
  while (!acc.complete() && !acc.ended()) {
    std::optional<std::string> line = co_await res.next_line();
    std::optional<SseEvent> event = line ? parser.feed(*line) : parser.finish();
    if (event) acc.add(*event);
    if (!line) break;
  }
  res.close();
  co_return acc.take();
}

// A server that ignored "stream" answers with the response itself.
asio::awaitable<ModelResponse> read_plain(http::StreamedResponse& res) {
  const Json r = Json::parse(co_await res.read_all(), nullptr, false);
  if (!r.is_object()) throw AgentsError("OpenAI sent an answer that is not JSON");
  ResponseAccumulator acc;
  acc.add(
      SseEvent{"response.completed", dump(Json{{"type", "response.completed"}, {"response", r}})});
  co_return acc.take();
}

asio::awaitable<std::string> read_error_body(http::StreamedResponse& res) {
  try {
    co_return co_await res.read_all();
  } catch (const http::ClientError&) {
    // The status says enough; a body that broke off adds nothing.
  }
  co_return std::string();
}

}  // namespace

asio::awaitable<ModelResponse> OpenAIClient::stream_response(Json body) {
  body["stream"] = true;
  http::ClientRequest req = make_request("POST", "/responses", dump(body));
  req.read_timeout = config_.stream_idle_timeout;
  std::unique_ptr<http::StreamedResponse> res;
  try {
    res = std::make_unique<http::StreamedResponse>(co_await http_->open(std::move(req)));
  } catch (const http::ClientError& e) {
    throw_connection_error(e);
  }
  if (!is_success(res->status())) {
    const std::string text = co_await read_error_body(*res);
    throw_api_error(res->status(), res->reason(), text, res->header("x-request-id"));
  }
  const bool is_stream =
      res->header("content-type").value_or("").find("text/event-stream") != std::string::npos;
  try {
    // (An if, not ?:, around co_await: g++ 12 evaluates both arms of a ?: there.)
    if (is_stream) co_return co_await read_events(*res);
    co_return co_await read_plain(*res);
  } catch (const http::ClientError& e) {
    throw ResponseError(std::string("OpenAI stream broke off: ") + e.what(), "stream_ended");
  }
}

asio::awaitable<Json> OpenAIClient::compact(const Json& body) {
  http::ClientRequest req = make_request("POST", "/responses/compact", dump(body));
  req.total_timeout = config_.request_timeout;
  co_return co_await json_call(std::move(req));
}

asio::awaitable<std::vector<ModelInfo>> OpenAIClient::list_models(
    std::chrono::milliseconds timeout) {
  http::ClientRequest req = make_request("GET", "/models", "");
  req.total_timeout = timeout;
  const Json answer = co_await json_call(std::move(req));
  std::vector<ModelInfo> out;
  if (answer.contains("data") && answer["data"].is_array()) {
    for (const Json& m : answer["data"]) {
      const std::string id = text_at(m, "id");
      if (id.empty()) continue;
      const std::string owner = text_at(m, "owned_by");
      out.push_back(ModelInfo{id, owner.empty() ? "openai" : owner});
    }
  }
  co_return out;
}

asio::awaitable<std::vector<float>> OpenAIClient::create_embedding(
    std::string model, std::string input, std::chrono::milliseconds timeout) {
  const Json body =
      Json{{"model", std::move(model)}, {"input", std::move(input)}, {"encoding_format", "base64"}};
  http::ClientRequest req = make_request("POST", "/embeddings", dump(body));
  req.total_timeout = timeout;
  const Json answer = co_await json_call(std::move(req));
  if (!answer.contains("data") || !answer["data"].is_array() || answer["data"].empty() ||
      !answer["data"][0].is_object())
    throw AgentsError("OpenAI sent no embedding");
  co_return decode_embedding(answer["data"][0].value("embedding", Json()));
}

}  // namespace selvarin::agents
