// The token check of the protected routers and the feed.
#pragma once

#include <string_view>

#include "platform/http/server_app.hpp"

namespace selvarin::api {

// Equality of two texts in time that does not depend on where they differ.
bool tokens_equal(std::string_view presented, std::string_view expected);

// The rule itself, with the values as received (an absent header is empty):
// no expected token -> 503 "Auth token not configured"; the presented token is
// X-Selvarin-Token, or, only when that is empty, everything after the first blank
// of an Authorization value that begins with "bearer " in any case; anything but
// the expected token -> 401 "Unauthorized". Throws http::HttpError.
void check_token(std::string_view expected, std::string_view x_selvarin_token,
                 std::string_view authorization);

// The dependency of the six protected routers: the rule against the token held
// in `state.secrets`, read anew on every request.
void verify_token(const http::Request& req);

}  // namespace selvarin::api
