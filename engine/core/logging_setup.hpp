// The engine's two log channels.
//
// Structured channel: every event of the engine's own code is one line of JSON on
// standard output, its members the event's named values in the order given, then
// "event", "level" and "timestamp" (UTC, suffix Z), then "stack" and "exception"
// when asked for. The logger's name is not written. These lines never reach the
// log file.
//
// Plain channel (platform/log): the bare messages of the platform components, to
// standard output and appended to <log_dir>/sidecar.log.
//
// One threshold governs both. Loggers may be obtained at any time, also before
// `configure_logging` runs; each write uses the configuration in force at that
// moment (until the first configuration: INFO, standard output only).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"

namespace selvarin {

using LogLevel = log::Level;

// The threshold for a level name, compared in capitals: DEBUG, INFO, WARNING (or
// WARN), ERROR, CRITICAL (or FATAL), NOTSET. Anything else gives INFO; an unknown
// name is no failure.
LogLevel level_threshold(std::string_view name);

// The level handed to the HTTP server: the configured text in lower case, also
// when it names no level ("Warn" gives "warn", "verbose" stays "verbose").
std::string server_log_level(std::string_view level);

// Sets up both channels, replacing an earlier configuration: the threshold from
// `level`; with `log_dir`, the directory is created with its parents and
// sidecar.log in it is (re)opened for appending. Throws std::system_error /
// std::filesystem::filesystem_error when the directory or the file cannot be made.
void configure_logging(std::string_view level = "INFO",
                       std::optional<std::filesystem::path> log_dir = {});

// What an event carries besides its named values.
struct LogExtras {
  // Add the text of the exception being handled (std::current_exception) under
  // "exception". Outside a handler nothing is added.
  bool exception = false;
  // Add the call stack of the logging call under "stack".
  bool stack = false;
};

// A structured logger. Cheap to copy; holds only its name, which is not written.
// Named values that are called "event", "level" or "timestamp" keep their
// position and take the logger's value.
class Logger {
 public:
  using Json = nlohmann::ordered_json;

  explicit Logger(std::string name = "selvarin") : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void debug(std::string_view event, Json named = Json::object(), LogExtras extras = {}) const {
    log(LogLevel::debug, event, std::move(named), extras);
  }
  void info(std::string_view event, Json named = Json::object(), LogExtras extras = {}) const {
    log(LogLevel::info, event, std::move(named), extras);
  }
  void warning(std::string_view event, Json named = Json::object(), LogExtras extras = {}) const {
    log(LogLevel::warning, event, std::move(named), extras);
  }
  void error(std::string_view event, Json named = Json::object(), LogExtras extras = {}) const {
    log(LogLevel::error, event, std::move(named), extras);
  }
  void critical(std::string_view event, Json named = Json::object(), LogExtras extras = {}) const {
    log(LogLevel::critical, event, std::move(named), extras);
  }
  // An error event with the text of the exception being handled; call it inside a
  // catch block.
  void exception(std::string_view event, Json named = Json::object()) const {
    log(LogLevel::error, event, std::move(named), LogExtras{.exception = true});
  }

  // Whether an event at `level` would be written now; lets a caller skip building
  // costly named values.
  static bool enabled(LogLevel level);

  // `level` must be one of debug..critical; its lower-case name becomes "level".
  void log(LogLevel level, std::string_view event, Json named, LogExtras extras = {}) const;

 private:
  std::string name_;
};

// The logger of a module: "selvarin" by default; the others are "agent", "api",
// "worker", "memory" and "secrets".
Logger get_logger(std::string_view name = "selvarin");

// The structured line for one event as it would be written at `now`, without the
// threshold check. Exposed for tests and for callers that must know the exact text.
std::string render_log_line(LogLevel level, std::string_view event, nlohmann::ordered_json named,
                            std::chrono::system_clock::time_point now,
                            const std::optional<std::string>& stack = {},
                            const std::optional<std::string>& exception = {});

}  // namespace selvarin
