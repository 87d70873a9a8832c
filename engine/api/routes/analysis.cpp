#include "engine/api/routes/routes.hpp"

namespace selvarin::api {

void register_analysis_routes(http::Router& /*router*/) {}

}  // namespace selvarin::api
