#include "engine/api/routes/routes.hpp"

namespace selvarin::api {

void register_chat_routes(http::Router& /*router*/) {}

}  // namespace selvarin::api
