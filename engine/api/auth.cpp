/*
 * Compares tokens without early exit and applies the header rule; verify_token feeds it the
 * configured secret and the request's two headers.
 */
#include "engine/api/auth.hpp"

#include <openssl/crypto.h>

#include "engine/state/state.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin::api {

namespace {

bool starts_with_bearer(std::string_view value) {
  constexpr std::string_view prefix = "bearer ";
  return value.size() >= prefix.size() && text::iequals(value.substr(0, prefix.size()), prefix);
}

}  // namespace

bool tokens_equal(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  // Two empty texts are equal; check_token answers 503 before an empty expected token reaches
  // here.
  if (expected.empty()) return true;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

void check_token(std::string_view expected, std::string_view x_selvarin_token,
                 std::string_view authorization) {
  if (expected.empty()) throw http::HttpError(503, "Auth token not configured");
  std::string_view presented = x_selvarin_token;
  bool have = !presented.empty();
  if (!have && starts_with_bearer(authorization)) {
    // The prefix ends in a blank, so the first blank sits at index 6: "Bearer abc" presents "abc",
    // and any further leading blanks stay in the token.
    presented = authorization.substr(authorization.find(' ') + 1);
    have = true;
  }
  if (!have || !tokens_equal(presented, expected)) throw http::HttpError(401, "Unauthorized");
}

void verify_token(const http::Request& req) {
  check_token(state.secrets.auth_token, req.header("X-Selvarin-Token"),
              req.header("Authorization"));
}

}  // namespace selvarin::api
