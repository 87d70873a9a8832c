// `fetch_url_text`: a public page's text over plain HTTP(S).
//
// One GET with the research User-Agent; redirects are followed here, at most
// ten, each hop tested again for scheme and for a public host before it is
// requested. Each host is resolved once, and the connection goes to exactly
// the addresses that passed (through the HTTP client's connect-address hook),
// so a name cannot answer a public address to the check and a local one to
// the connect. The whole exchange, redirects included, is bounded by one time-out;
// the body is read up to a cap, decoded with the charset the answer declares and cleaned
// to plain text. Every failure is a result ({"ok": false, "error"}), never an
// exception, apart from cancellation of the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/research/address_policy.hpp"
#include "platform/http/client.hpp"

namespace selvarin::research {

inline constexpr const char* RESEARCH_USER_AGENT = "SelvarinResearch/0.1";
inline constexpr const char* NOT_HTTP_ERROR = "Only http/https URLs are allowed";

struct PageFetcherOptions {
  AddressPolicy allow = is_public_address;
  AddressResolver resolve = system_resolve;
  // Extra trust for tests; the body cap below replaces its max_body_bytes.
  http::ClientOptions client = {};
  std::chrono::milliseconds timeout{20'000};
  int max_redirects = 10;
  std::size_t max_body_bytes = 5 * 1024 * 1024;
};

class PageFetcher {
 public:
  PageFetcher() = default;
  explicit PageFetcher(PageFetcherOptions options) : options_(std::move(options)) {}

  // {"ok": true, "url": as requested, "text": the first `max_chars` characters
  // of the cleaned text} or {"ok": false, "error"}.
  boost::asio::awaitable<nlohmann::ordered_json> fetch_url_text(std::string url,
                                                                std::int64_t max_chars = 8000);

 private:
  boost::asio::awaitable<nlohmann::ordered_json> fetch(const std::string& url,
                                                       const std::string& request_url,
                                                       std::int64_t max_chars);
  boost::asio::awaitable<http::StreamedResponse> request(http::Client& client,
                                                         const std::string& url);
  boost::asio::awaitable<std::string> read_capped(http::StreamedResponse& resp);
  PageFetcherOptions options_;
};

}  // namespace selvarin::research
