#include "engine/api/routes/routes.hpp"

namespace selvarin::api {

void register_session_routes(http::Router& /*router*/) {}

}  // namespace selvarin::api
