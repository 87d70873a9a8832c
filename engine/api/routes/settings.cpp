#include "engine/api/routes/routes.hpp"

namespace selvarin::api {

void register_settings_routes(http::Router& /*router*/) {}

}  // namespace selvarin::api
