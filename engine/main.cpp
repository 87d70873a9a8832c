// The engine program: no arguments, everything from the environment.
#include <sys/stat.h>

#include <exception>
#include <iostream>

#include <boost/asio/io_context.hpp>

#include "engine/api/app.hpp"
#include "engine/core/config.hpp"
#include "engine/core/logging_setup.hpp"
#include "platform/http/server.hpp"

int main() {
  // Everything the engine writes (the database, the log, the secrets, the
  // terminal's state) is the user's alone.
  ::umask(077);
  try {
    const selvarin::EnvConfig env = selvarin::load_env();
    selvarin::configure_logging(env.log_level, env.data_dir / "logs");
    selvarin::apply_openai_key_env(env);

    boost::asio::io_context io(1);
    // Binds before the start-up half runs, so a second engine on a taken port
    // ends with 1 before it touches the database or a running session.
    return selvarin::http::serve(io, selvarin::api::app(), env.host, env.port);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
