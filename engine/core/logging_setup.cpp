/*
 * Implements both log channels. configure_logging turns a level name into a threshold, hands it
 * with the optional sidecar.log path to the plain channel, and stores it for the structured
 * channel. Each Logger call checks that stored threshold, reads the clock, and, when asked,
 * collects the call stack and the text of the exception being handled. It then passes the named
 * values to render_log_line, which appends event, level and timestamp and writes the object as one
 * line to standard output. The threshold is an atomic read and written with relaxed order, so a
 * write racing a reconfiguration sees either the old or the new threshold.
 */
#include "engine/core/logging_setup.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "platform/pyfmt/pyfmt.hpp"
#include "platform/text/ascii.hpp"

namespace selvarin {
namespace {

using text::ascii_upper;

// Starts at INFO, so loggers used before the first configure_logging already filter. It is kept as
// an int because Logger::enabled compares numerically, which relies on LogLevel values rising with
// severity.
std::atomic<int> structured_threshold{static_cast<int>(LogLevel::info)};

// notset is only ever a threshold, never an event's level, so it falls through to the fallback
// name, as would any value outside the enumerators.
std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
    case LogLevel::critical:
      return "critical";
    case LogLevel::notset:
      break;
  }
  return "notset";
}

std::string demangle(const char* name) {
  if (name == nullptr) return "unknown exception";
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. A nonzero
  // status, such as for a name that cannot be demangled, returns the raw name instead.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "<type>: <message>" of the exception being handled, or nothing outside a handler.
std::optional<std::string> current_exception_text() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return std::nullopt;
  // The type comes from the ABI rather than from the rethrow below, so an exception not derived
  // from std::exception is still named.
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string text = demangle(type != nullptr ? type->name() : nullptr);
  try {
    // Rethrowing is how what() is reached; the exception caught here is handled entirely within
    // this function.
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
    // Not derived from std::exception: its type is all there is to say.
  }
  return text;
}

// noinline keeps the frame count stable: if this function were inlined, skipping two frames below
// would drop a caller's frame instead.
[[gnu::noinline]] std::string stack_text() {
  void* frames[64];
  // At most 64 frames are captured, filled from the innermost, so a deeper stack loses its
  // outermost frames.
  const int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block; if it fails, every frame is printed as "?".
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string text = "Stack (most recent call last):";
  // Outermost first, like an exception's traceback; the two innermost frames are this
  // function and the logger itself.
  for (int i = n - 1; i >= 2; --i) {
    text += "\n  ";
    text += symbols ? symbols.get()[i] : "?";
  }
  return text;
}

}  // namespace

// Matching uses an ASCII upper-case copy, so "Debug" gives debug and "warn" gives warning, while
// "verbose" falls back to INFO.
LogLevel level_threshold(std::string_view name) {
  const std::string up = ascii_upper(name);
  if (up == "DEBUG") return LogLevel::debug;
  if (up == "INFO") return LogLevel::info;
  if (up == "WARNING" || up == "WARN") return LogLevel::warning;
  if (up == "ERROR") return LogLevel::error;
  if (up == "CRITICAL" || up == "FATAL") return LogLevel::critical;
  if (up == "NOTSET") return LogLevel::notset;
  return LogLevel::info;
}

std::string server_log_level(std::string_view level) {
  return text::ascii_lower(level);
}

void configure_logging(std::string_view level, std::optional<std::filesystem::path> log_dir) {
  const LogLevel threshold = level_threshold(level);
  std::optional<std::filesystem::path> file;
  if (log_dir) {
    // A failure here throws before configure_plain and the store, so the earlier configuration
    // stays fully in force.
    std::filesystem::create_directories(*log_dir);
    file = *log_dir / "sidecar.log";
  }
  log::configure_plain(threshold, file);
  // Logger::enabled reads this on every call, so every existing Logger uses the new threshold from
  // its next event on.
  structured_threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
}

bool Logger::enabled(LogLevel level) {
  return static_cast<int>(level) >= structured_threshold.load(std::memory_order_relaxed);
}

std::string render_log_line(LogLevel level, std::string_view event, nlohmann::ordered_json named,
                            std::chrono::system_clock::time_point now,
                            const std::optional<std::string>& stack,
                            const std::optional<std::string>& exception) {
  // A null payload becomes an empty object. Any other non-object is wrapped, so 42 gives
  // {"value":42,"event":...}.
  if (named.is_null()) named = nlohmann::ordered_json::object();
  if (!named.is_object()) named = nlohmann::ordered_json{{"value", std::move(named)}};
  // operator[] keeps the position of a key that is already there.
  named["event"] = std::string(event);
  named["level"] = std::string(level_name(level));
  named["timestamp"] = pyfmt::isoformat_z(now);
  if (stack) named["stack"] = *stack;
  if (exception) named["exception"] = *exception;
  return pyfmt::dumps(named);
}

[[gnu::noinline]] void Logger::log(LogLevel level, std::string_view event, Json named,
                                   LogExtras extras) const {
  // Checked before the clock, stack and exception work, so a filtered event costs only one atomic
  // load.
  if (!enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  std::optional<std::string> stack;
  if (extras.stack) stack = stack_text();
  std::optional<std::string> exception;
  // Outside a catch block this yields nullopt, and no "exception" member appears.
  if (extras.exception) exception = current_exception_text();
  log::write_stdout_line(render_log_line(level, event, std::move(named), now, stack, exception));
}

// The name is kept but never written, so loggers with different names produce identical lines.
Logger get_logger(std::string_view name) {
  return Logger(std::string(name));
}

}  // namespace selvarin
