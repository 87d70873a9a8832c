// The engine program: no arguments, everything from the environment.
#include <sys/stat.h>

#include <exception>
#include <iostream>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "engine/api/app.hpp"
#include "engine/core/config.hpp"
#include "engine/core/logging_setup.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"

namespace {

// The desktop shell names a failed start by the last error line of the log
// file, since the engine's standard output goes nowhere there: the refusal is
// appended to it as the plain line a start-up failure is. Only appending, and
// a log that cannot be opened costs nothing but that line.
void tell_the_log_file(const selvarin::EnvConfig& env, std::optional<pid_t> holder) {
  try {
    selvarin::configure_logging(env.log_level, env.data_dir / "logs");
  } catch (const std::exception&) {
    return;
  }
  const std::optional<long> pid = holder ? std::optional<long>(*holder) : std::nullopt;
  selvarin::log::plain_log(selvarin::log::Level::error,
                           selvarin::data_dir_in_use_text(env.data_dir, pid));
}

}  // namespace

int main() {
  // Everything the engine writes (the database, the log, the secrets, the
  // terminal's state) is the user's alone.
  ::umask(077);
  try {
    const selvarin::EnvConfig env = selvarin::load_env();
    // One engine per data directory, taken before anything in it is read or
    // written: two would hand out the same tickets, overwrite each other's
    // settings and both resume the same trading session.
    std::optional<pid_t> holder;
    const std::optional<selvarin::files::FileLock> lock =
        selvarin::files::try_lock_directory(env.data_dir, selvarin::DATA_DIR_LOCK_FILE, &holder);
    if (!lock) {
      selvarin::Logger::Json named = selvarin::Logger::Json::object();
      named["data_dir"] = env.data_dir.string();
      if (holder) named["pid"] = *holder;
      selvarin::get_logger("main").error("data_dir_in_use", std::move(named));
      tell_the_log_file(env, holder);
      return 1;
    }
    selvarin::configure_logging(env.log_level, env.data_dir / "logs");

    boost::asio::io_context io(1);
    // Binds before the start-up half runs, so a second engine on a taken port
    // ends with 1 before it touches the database or a running session.
    return selvarin::http::serve(io, selvarin::api::app(), env.host, env.port);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
