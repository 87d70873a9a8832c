/*
 * Talks to the OpenAI HTTP API: it builds authenticated requests, sends them through `send` with
 * retries and backoff inside an optional overall deadline, and turns failed answers into ApiError
 * or ConnectionError. `json_call` reads and parses a whole JSON answer for compaction, model lists
 * and embeddings. `stream` posts to /responses and reads server-sent events into a ModelResponse,
 * or parses a plain JSON answer when the server did not stream. The key is looked up again for
 * every attempt: the config's key, the config's source, the process-wide default source, then the
 * environment captured at construction.
 */
#include "platform/agents/openai_client.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include <boost/system/system_error.hpp>

#include "platform/agents/errors.hpp"
#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::agents {
namespace {

using std::chrono::milliseconds;

// A variable that is set but empty counts as unset, so the fallback is used.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

std::string trimmed(const std::string& s) {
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

// One source per process, empty until set_default_api_key_source fills it; every client without a
// key or source of its own reads it.
ApiKeySource& default_key_source() {
  static ApiKeySource source;
  return source;
}

// OpenAI's error body, or the start of whatever else came back.
[[noreturn]] void throw_api_error(int status, const std::string& reason, const std::string& body,
                                  const http::HeaderFields& headers) {
  // The request id is kept even when the body is not OpenAI's error object.
  std::optional<std::string> request_id = http::find_header(headers, "x-request-id");
  const std::optional<Json> parsed = pyfmt::parse_json_bounded(body);
  if (parsed && parsed->is_object() && parsed->contains("error") &&
      (*parsed)["error"].is_object()) {
    const Json& error = (*parsed)["error"];
    throw ApiError(status, text_at(error, "message"), text_at(error, "type"),
                   text_at(error, "code"), std::move(request_id), headers);
  }
  // Not OpenAI's error shape: the trimmed body, made valid UTF-8 and cut to its first 300, stands
  // as the message; an empty body falls back to the status line's reason.
  std::string message = pyfmt::head(pyfmt::sanitize_utf8(trimmed(body)), 300);
  if (message.empty()) message = reason;
  throw ApiError(status, message, "", "", std::move(request_id), headers);
}

[[noreturn]] void throw_connection_error(const http::ClientError& e) {
  throw ConnectionError(std::string("OpenAI request failed: ") + e.what());
}

// A failure to get an answer that another attempt may not meet. A TLS peer
// that failed verification fails again, and a refused request is ours.
bool is_retryable(http::ClientErrorKind kind) {
  // Any other kind fails on the first attempt, without retries.
  return kind == http::ClientErrorKind::connect || kind == http::ClientErrorKind::timeout ||
         kind == http::ClientErrorKind::protocol;
}

bool should_retry(int status, const http::HeaderFields& headers) {
  // An explicit hint wins over the status, but only the exact values "true" and "false"; anything
  // else falls through to the status rule.
  if (const auto hint = http::find_header(headers, "x-should-retry")) {
    if (*hint == "true") return true;
    if (*hint == "false") return false;
  }
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

// The whole trimmed text must be one finite number, so "12s", "inf" and an empty header all give
// nullopt.
std::optional<double> number(const std::string& text) {
  const std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double random01() {
  // Seeded once per thread, so concurrent clients never share an engine.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::vector<float> decode_embedding(const Json& embedding) {
  std::vector<float> out;
  if (embedding.is_array()) {
    out.reserve(embedding.size());
    for (const Json& v : embedding)
      if (v.is_number()) out.push_back(static_cast<float>(v.get<double>()));
    return out;
  }
  // A string is base64 text of 4-byte values; its byte count must be a multiple of 4, else
  // AgentsError.
  if (embedding.is_string()) {
    // Little-endian float32 values, as both official clients decode them.
    const auto bytes = pyfmt::b64url_decode(embedding.get<std::string>());
    if (!bytes || bytes->size() % 4 != 0) throw AgentsError("OpenAI sent an undecodable embedding");
    out.resize(bytes->size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint32_t bits = 0;
      // Byte 3 is shifted in first and so ends most significant: bytes 01 02 03 04 give the bits
      // 0x04030201.
      for (int b = 3; b >= 0; --b)
        bits =
            (bits << 8) | static_cast<unsigned char>((*bytes)[i * 4 + static_cast<std::size_t>(b)]);
      std::memcpy(&out[i], &bits, 4);
    }
  }
  // An embedding that is neither an array nor a string yields an empty vector; non-number array
  // entries are skipped.
  return out;
}

}  // namespace

void set_default_api_key_source(ApiKeySource source) {
  default_key_source() = std::move(source);
}

http::ClientOptions default_openai_http_options() {
  http::ClientOptions options;
  // Idle pooled connections are kept for 20 seconds.
  options.keep_alive_idle = std::chrono::seconds(20);
  return options;
}

std::chrono::milliseconds retry_delay(int retry, std::optional<milliseconds> asked,
                                      double random01) {
  // A server's wait is honoured only when positive and at most 60 s; otherwise backoff is 0.5 s
  // doubled per retry, capped at 8 s, then shortened by up to 25 %. Retry 2 with random 0.4:
  // min(2, 8) × 0.9 = 1.8 s, so 1800 ms.
  if (asked && asked->count() > 0 && *asked <= std::chrono::seconds(60)) return *asked;
  const double seconds = std::min(0.5 * std::pow(2.0, retry), 8.0) * (1.0 - 0.25 * random01);
  return milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

std::optional<milliseconds> retry_after(const http::HeaderFields& headers,
                                        std::chrono::system_clock::time_point now) {
  // retry-after-ms is tried first; when missing or not a number, retry-after is read as seconds
  // ("1.5" gives 1500 ms), then as a date.
  if (const auto ms = http::find_header(headers, "retry-after-ms")) {
    if (const auto v = number(*ms))
      return milliseconds(static_cast<std::int64_t>(std::llround(std::min(*v, 1e12))));
  }
  const auto text = http::find_header(headers, "retry-after");
  if (!text) return std::nullopt;
  if (const auto v = number(*text))
    return milliseconds(static_cast<std::int64_t>(std::llround(std::min(*v, 1e9) * 1000.0)));
  // An HTTP date: "Wed, 21 Oct 2015 07:28:00 GMT".
  std::tm tm{};
  // Only the end pointer's null is checked, so the trailing " GMT" is ignored; timegm reads the
  // fields as UTC. A date already past gives a negative wait, which retry_delay then ignores.
  const char* end = ::strptime(text->c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  const auto when = std::chrono::system_clock::from_time_t(::timegm(&tm));
  return std::chrono::duration_cast<milliseconds>(when - now);
}

// Keeps the opened response alive for the caller; `body` is filled only when `send` was asked to
// read it.
struct OpenAIClient::Answer {
  std::unique_ptr<http::StreamedResponse> stream;
  std::string body;
};

OpenAIClient::OpenAIClient(asio::any_io_executor executor, OpenAIConfig config)
    : config_(std::move(config)), http_(std::make_unique<http::Client>(executor, config_.http)) {
  base_url_ = config_.base_url ? *config_.base_url : env_or("OPENAI_BASE_URL", kDefaultBaseUrl);
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // The environment key is read once, here, and only when the config gives neither a key nor a
  // source.
  if (!config_.api_key && !config_.api_key_source) env_key_ = env_or("OPENAI_API_KEY", "");
}

OpenAIClient::~OpenAIClient() = default;

std::string OpenAIClient::current_key() const {
  if (config_.api_key) return trimmed(*config_.api_key);
  if (config_.api_key_source) return trimmed(config_.api_key_source());
  if (const ApiKeySource& source = default_key_source()) return trimmed(source());
  return trimmed(env_key_);
}

http::ClientRequest OpenAIClient::make_request(const std::string& method, std::string_view path,
                                               const std::string& body) const {
  const std::string key = current_key();
  // Thrown outside any http::ClientError, so `send` does not retry it and nothing is sent.
  if (key.empty()) throw MissingApiKey(std::string(MISSING_API_KEY_MESSAGE));
  http::ClientRequest req;
  req.method = method;
  req.url = base_url_ + std::string(path);
  req.headers = {{"Authorization", "Bearer " + key},
                 {"Accept", "application/json"},
                 {"User-Agent", "selvarin-agents/0.1"}};
  // A GET such as /models has no body and so no Content-Type.
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  req.body = body;
  req.connect_timeout = config_.connect_timeout;
  req.follow_redirects = false;
  return req;
}

asio::awaitable<OpenAIClient::Answer> OpenAIClient::send(std::string method, std::string_view path,
                                                         std::string body, bool read_body,
                                                         std::optional<milliseconds> total,
                                                         std::optional<milliseconds> read) {
  async::Clock& clock = config_.clock != nullptr ? *config_.clock : async::system_clock();
  // The HTTP client's deadlines run on the steady clock; so does this one.
  using Steady = std::chrono::steady_clock;
  std::optional<Steady::time_point> deadline;
  if (total) deadline = Steady::now() + *total;
  // Whether a wait before the next attempt would end past the deadline.
  const auto out_of_time = [&](milliseconds wait) {
    return deadline && Steady::now() + wait >= *deadline;
  };
  // With max_retries N there are at most N + 1 attempts; the last one throws instead of waiting.
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt >= config_.max_retries;
    milliseconds wait{0};
    try {
      http::ClientRequest req = make_request(method, path, body);
      if (deadline) {
        // Each attempt gets only the time left before the overall deadline, never less than 1 ms.
        req.total_timeout =
            std::max(milliseconds(1), std::chrono::ceil<milliseconds>(*deadline - Steady::now()));
      }
      req.read_timeout = read;
      Answer answer;
      answer.stream =
          std::make_unique<http::StreamedResponse>(co_await http_->open(std::move(req)));
      http::StreamedResponse& res = *answer.stream;
      if (is_success(res.status())) {
        // Without read_body the body stays unread on `answer.stream`, for `stream` to consume.
        if (read_body) answer.body = co_await res.read_all();
        co_return answer;
      }
      std::string text;
      // Only the error body is read here; a failure while reading it still leaves the status to
      // report.
      try {
        text = co_await res.read_all();
      } catch (const http::ClientError&) {
        // The status says enough; a body that broke off adds nothing.
      }
      if (!should_retry(res.status(), res.headers()) || last)
        throw_api_error(res.status(), res.reason(), text, res.headers());
      wait = retry_delay(attempt, retry_after(res.headers(), clock.now()), random01());
      // When the wait would end past the deadline, the failure is thrown now rather than slept on.
      if (out_of_time(wait)) throw_api_error(res.status(), res.reason(), text, res.headers());
    } catch (const http::ClientError& e) {
      if (!is_retryable(e.kind()) || last) throw_connection_error(e);
      wait = retry_delay(attempt, std::nullopt, random01());
      if (out_of_time(wait)) throw_connection_error(e);
    }
    // Waits run on the configured clock, while the deadline is measured on the steady clock.
    co_await clock.sleep_for(wait);
  }
}

asio::awaitable<Json> OpenAIClient::json_call(std::string method, std::string_view path,
                                              std::string body, milliseconds timeout) {
  Answer answer =
      co_await send(std::move(method), path, std::move(body), true, timeout, std::nullopt);
  std::optional<Json> parsed = pyfmt::parse_json_bounded(answer.body);
  // An empty or unparsable body, even with a success status, ends here.
  if (!parsed) throw AgentsError("OpenAI sent an answer that is not JSON");
  co_return std::move(*parsed);
}

namespace {

// Reads the events to the final one. What the body carries after it is read
// for `grace` at most, as the official clients read it to its end, so the
// connection can carry the next request; a server that holds the body open
// loses the connection instead of holding the answer.
asio::awaitable<ModelResponse> read_events(http::StreamedResponse& res, milliseconds grace) {
  ResponseAccumulator acc;
  SseParser parser;
  for (;;) {
    // Stops at the response's final event, then drains what follows for at most `grace`.
    if (acc.complete() || acc.ended()) {
      co_await res.discard_rest(grace);
      break;
    }
    std::optional<std::string> line = co_await res.next_line();
    // A null line means the body ended; `finish` hands over any event left half-fed to the parser.
    std::optional<SseEvent> event = line ? parser.feed(*line) : parser.finish();
    if (event) acc.add(*event);
    if (!line) break;
  }
  co_return acc.take();
}

}  // namespace

std::string request_text(const Json& value) {
  return dump(value);
}

asio::awaitable<ModelResponse> OpenAIClient::stream_response(Json body) {
  // Overrides any "stream" value already in the body.
  body["stream"] = true;
  ModelResponse response = co_await stream(dump(body));
  co_return response;
}

asio::awaitable<ModelResponse> OpenAIClient::stream_response(Json body,
                                                             const std::string& tools_text) {
  // The body must be a non-empty object without "tools" or "stream", since the tools text is
  // spliced in after its last member: {"model":"m"} becomes {"model":"m","tools":…,"stream":true};
  // `tools_text` goes in unchanged and must already be JSON.
  if (!body.is_object() || body.empty() || body.contains("tools") || body.contains("stream"))
    throw std::invalid_argument("stream_response: tools given twice or no body");
  std::string text = dump(body);
  text.pop_back();  // the closing brace
  text += ",\"tools\":";
  text += tools_text;
  text += ",\"stream\":true}";
  ModelResponse response = co_await stream(std::move(text));
  co_return response;
}

asio::awaitable<ModelResponse> OpenAIClient::stream(std::string body) {
  Answer answer = co_await send("POST", "/responses", std::move(body), false,
                                config_.stream_total_timeout, config_.stream_idle_timeout);
  http::StreamedResponse& res = *answer.stream;
  const bool is_stream =
      res.header("content-type").value_or("").find("text/event-stream") != std::string::npos;
  try {
    if (is_stream) co_return co_await read_events(res, config_.stream_end_grace);
    // A server that ignored "stream" answers with the response itself.
    const std::string text = co_await res.read_all();
    const std::optional<Json> r = pyfmt::parse_json_bounded(text);
    if (!r) throw AgentsError("OpenAI sent an answer that is not JSON");
    co_return response_from_object(*r);
  } catch (const http::ClientError& e) {
    // A break while reading the events or the plain answer becomes ResponseError "stream_ended"; a
    // failure before the answer opened is already a ConnectionError from `send`.
    throw ResponseError(std::string("OpenAI stream broke off: ") + e.what(), "stream_ended");
  }
}

asio::awaitable<Json> OpenAIClient::compact(const Json& body) {
  // Sent as given, under the ordinary request timeout with retries.
  co_return co_await json_call("POST", "/responses/compact", dump(body), config_.request_timeout);
}

asio::awaitable<std::vector<ModelInfo>> OpenAIClient::list_models(milliseconds timeout) {
  const Json answer = co_await json_call("GET", "/models", "", timeout);
  std::vector<ModelInfo> out;
  // An answer without a "data" array gives an empty list; entries without an id are skipped, and a
  // missing owner reads "openai".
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

asio::awaitable<std::vector<float>> OpenAIClient::create_embedding(std::string model,
                                                                   std::string input,
                                                                   milliseconds timeout) {
  const Json body =
      Json{{"model", std::move(model)}, {"input", std::move(input)}, {"encoding_format", "base64"}};
  const Json answer = co_await json_call("POST", "/embeddings", dump(body), timeout);
  if (!answer.contains("data") || !answer["data"].is_array() || answer["data"].empty() ||
      !answer["data"][0].is_object())
    throw AgentsError("OpenAI sent no embedding");
  co_return decode_embedding(answer["data"][0].value("embedding", Json()));
}

}  // namespace selvarin::agents
