// The values a route handler deals in: the error it throws to refuse a request,
// the response it returns, and the kinds of typed parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace selvarin::http {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// Compact JSON with invalid UTF-8 replaced: an answer must never fail because a
// terminal comment or a feed carried a stray byte.
std::string dump_compact(const Json& value);

// Thrown by a handler or a dependency to refuse a request: answered with `status`
// and {"detail": detail}. `detail` is usually the message text.
class HttpError : public std::runtime_error {
 public:
  HttpError(unsigned status, Json detail);
  unsigned status() const { return status_; }
  const Json& detail() const { return detail_; }

 private:
  unsigned status_;
  Json detail_;
};

class SseStream;

// Writes the events of a server-sent-event stream. It runs after the 200 and its
// headers have gone out; it is cancelled at its next wait when the client leaves.
using SseProducer = std::function<asio::awaitable<void>(SseStream&)>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a handler answers. A response with `stream` set is a server-sent-event
// stream; `body` and `content_type` are then ignored.
struct Response {
  unsigned status = 200;
  std::string body;
  // Empty means "application/json".
  std::string content_type;
  HeaderList headers;
  SseProducer stream;

  static Response json(const Json& value, unsigned status = 200);
  static Response text(std::string body, unsigned status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  // {"detail": detail} with `status`: the shape of every refusal.
  static Response error(unsigned status, const Json& detail);
  static Response sse(SseProducer producer);
};

// The types a path or query parameter is converted to before the handler runs.
// `clamped_integer` takes a whole number of any size, one beyond int64 as the
// int64 bound on its side: for a value that its route clamps anyway, where a
// larger number is no error.
enum class ParamType : std::uint8_t { text, integer, number, boolean, clamped_integer };

}  // namespace selvarin::http
