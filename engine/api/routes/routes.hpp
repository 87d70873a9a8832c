// Each router's routes live in their own file and are added by its register
// function, which create_app calls once with the router it has made (prefix and
// token check already in place). A route path of "" is served at the prefix.
#pragma once

#include "platform/http/server_app.hpp"

namespace selvarin::api {

void register_health_routes(http::Router& router);    // no prefix, no token
void register_settings_routes(http::Router& router);  // /settings
void register_mt5_routes(http::Router& router);       // /mt5
void register_analysis_routes(http::Router& router);  // /analysis
void register_chat_routes(http::Router& router);      // /chat
void register_session_routes(http::Router& router);   // /session
void register_trades_routes(http::Router& router);    // /journal

}  // namespace selvarin::api
