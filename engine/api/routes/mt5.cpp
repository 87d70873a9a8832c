#include "engine/api/routes/routes.hpp"

namespace selvarin::api {

void register_mt5_routes(http::Router& /*router*/) {}

}  // namespace selvarin::api
