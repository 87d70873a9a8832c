// The engine's start-up and shutdown halves, run by the server around serving:
// start-up after the port is bound and before the first request is accepted,
// shutdown after the last connection has ended. Log lines go to the "api" logger.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace selvarin::api {

// Reads the environment again, configures logging again and fills the shared
// state; a failure ends the engine before it serves.
boost::asio::awaitable<void> startup();

boost::asio::awaitable<void> shutdown();

}  // namespace selvarin::api
