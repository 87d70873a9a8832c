#include "engine/api/routes/routes.hpp"

namespace selvarin::api {

void register_health_routes(http::Router& /*router*/) {}

}  // namespace selvarin::api
