// URL handling for the outbound client: where to connect, what to send as the
// request target, and where a redirect leads. Pure functions, kept apart from the
// socket code so the rules can be checked without a server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace selvarin::http {

struct ClientTarget {
  bool tls = false;
  std::string host;       // for DNS, SNI and the certificate check: no brackets
  std::string authority;  // for the Host header and messages: host[:port]
  std::uint16_t port = 0;
  std::string target;  // path and query, never empty
  std::string url;     // the URL as parsed, fragment removed
};

// Parses an absolute http(s) URL. Throws ClientError (invalid_request) for
// anything else (a port above 65535 or a path that does not start with "/"
// included); the message never repeats the URL, which may carry a key.
ClientTarget parse_client_target(std::string_view url);

// The absolute URL a Location header points to, resolved against `base`.
// Throws ClientError (redirect) when it cannot be resolved.
std::string resolve_redirect(std::string_view base, std::string_view location);

// The method to use after a redirect answer: 303 turns anything but HEAD into
// GET, and 301/302 turn POST into GET, as browsers do; 307/308 keep it.
std::string redirect_method(int status, std::string_view method);

// Whether `status` is a redirect the client follows.
constexpr bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace selvarin::http
