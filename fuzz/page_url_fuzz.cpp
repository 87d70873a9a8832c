// The page readers' URL rule and the HTTP client's URL parser on any text. A URL
// the rule accepts comes out the same when given again, and the client reads it
// as a host to connect to and a request target that starts with "/"; so does
// every URL the client accepts as given.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/research/page_url.hpp"
#include "platform/http/client.hpp"
#include "platform/http/client_url.hpp"

namespace {

using namespace selvarin;

std::optional<http::ClientTarget> client_target(std::string_view url) {
  try {
    http::ClientTarget t = http::parse_client_target(url);
    if (t.host.empty() || !t.target.starts_with('/') || t.port == 0) std::abort();
    return t;
  } catch (const http::ClientError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  client_target(text);
  const std::optional<std::string> url = research::page_request_url(text);
  if (!url) return 0;
  if (research::page_request_url(*url) != url) std::abort();
  const std::optional<http::ClientTarget> target = client_target(*url);
  if (!target) std::abort();
  // The rule leaves no backslash before the query for the client to read
  // otherwise than a browser does.
  const std::string_view before_query = std::string_view(*url).substr(0, url->find('?'));
  if (before_query.find('\\') != std::string_view::npos) std::abort();
  return 0;
}
