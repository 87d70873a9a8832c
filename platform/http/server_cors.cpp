/*
 * Decides whether a browser Origin may read the server's responses, and builds the preflight
 * answer. `allows` tries the exact `origins` list first. It then falls back to `matches_pattern`,
 * which accepts http or https, a listed host and an optional all-digit port. `preflight` checks
 * the origin through `allows` and echoes it back with fixed method and cache headers.
 */
#include "platform/http/server_cors.hpp"

#include <algorithm>

namespace selvarin::http {

namespace {

bool matches_pattern(std::string_view origin, const std::vector<std::string>& hosts) {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  for (const auto& host : hosts) {
    if (!rest.starts_with(host)) continue;
    const std::string_view tail = rest.substr(host.size());
    if (tail.empty()) return true;
    if (tail.front() != ':' || tail.size() < 2) continue;
    if (std::all_of(tail.begin() + 1, tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

}  // namespace

bool CorsPolicy::allows(std::string_view origin) const {
  if (origin.empty()) return false;
  for (const auto& o : origins) {
    if (o == origin) return true;
  }
  return matches_pattern(origin, pattern_hosts);
}

Response CorsPolicy::preflight(std::string_view origin, std::string_view request_headers) const {
  if (!allows(origin)) return Response::text("Disallowed CORS origin", 400);
  Response r = Response::text("OK", 200);
  // The origin is echoed rather than "*", since browsers refuse a wildcard origin together with
  // credentials.
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  if (allow_credentials) r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  r.headers.emplace_back("Access-Control-Allow-Methods",
                         "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  if (!request_headers.empty())
    r.headers.emplace_back("Access-Control-Allow-Headers", std::string(request_headers));
  r.headers.emplace_back("Access-Control-Max-Age", "600");
  r.headers.emplace_back("Vary", "Origin");
  return r;
}

}  // namespace selvarin::http
