// The cross-origin policy: which web origins may call the application from a
// page, and the answer to their preflight requests.
//
// This is not access control (the token is); it only decides which pages the
// browser lets read the answers. Every method and every request header is
// allowed, and credentials are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server_types.hpp"

namespace selvarin::http {

struct CorsPolicy {
  // Allowed exactly as written ("selvarin://localhost", "http://localhost:1420").
  std::vector<std::string> origins;
  // Hosts allowed with the scheme http or https and an optional decimal port,
  // the origin taken as a whole ("http://localhost:3000", "https://127.0.0.1").
  std::vector<std::string> pattern_hosts;
  bool allow_credentials = true;

  bool allows(std::string_view origin) const;

  // The answer to a preflight request (OPTIONS with Origin and
  // Access-Control-Request-Method): 200 "OK" with the grant for an allowed origin,
  // 400 "Disallowed CORS origin" otherwise. `request_headers` is the
  // Access-Control-Request-Headers value, granted as asked.
  Response preflight(std::string_view origin, std::string_view request_headers) const;
};

}  // namespace selvarin::http
