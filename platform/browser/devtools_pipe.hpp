// A headless Chromium driven over the DevTools protocol on a pipe.
//
// `launch` starts Chromium with `--remote-debugging-pipe`: commands go to the
// browser as NUL-terminated JSON on its fd 3, answers and events come back on
// its fd 4. No debugging port is opened, so nothing else on the machine can
// drive the browser. The browser runs in a process group of its own; closing
// (or destroying) the pipe ends that group and reaps the browser, on every path.
//
// One coroutine at a time drives a pipe. Messages are read only while a call or
// a wait is in progress; every event read meanwhile goes to the event handler,
// which may send commands of its own (`send`, whose answers are dropped).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

namespace selvarin::browser {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// The browser could not be started, answered an error, or went away.
class DevToolsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LaunchOptions {
  std::string executable = "/usr/bin/chromium";
  // A fresh, empty directory that the browser may use as its profile.
  std::filesystem::path profile_dir;
  // Added after the pipe, profile and headless switches.
  std::vector<std::string> extra_args;
  // The largest message accepted from the browser.
  std::size_t max_message_bytes = 64 * 1024 * 1024;
};

// The environment the browser is started with: from `env` (NAME=value
// entries, null-terminated) only what it needs to run and to render text in
// the user's language: PATH, HOME, TMPDIR, TZ, LANG, LANGUAGE, LC_* and the
// fontconfig paths. Nothing else passes, so no key, token or setting of the
// engine reaches a process that runs the pages' scripts. PATH defaults to
// the system's when missing.
std::vector<std::string> browser_environment(const char* const* env);

class DevToolsPipe {
 public:
  // An event: {"method", "params", "sessionId"?}. It may send commands.
  using EventHandler = std::function<asio::awaitable<void>(const Json& event)>;

  // Starts the browser with `browser_environment` of the engine's environment.
  // Throws DevToolsError when it cannot be spawned.
  static std::unique_ptr<DevToolsPipe> launch(asio::any_io_executor executor,
                                              const LaunchOptions& options);

  // The protocol over descriptors already open (commands written to
  // `to_browser`, messages read from `from_browser`), with no browser process
  // behind them: for exercising the framing without a browser. Takes both.
  static std::unique_ptr<DevToolsPipe> attach(asio::any_io_executor executor, int to_browser,
                                              int from_browser,
                                              std::size_t max_message_bytes = 64 * 1024 * 1024);

  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  void set_event_handler(EventHandler handler) { handler_ = std::move(handler); }

  // Sends a command and waits for its answer's `result`. An error answer, a
  // closed pipe or an unreadable message is a DevToolsError.
  asio::awaitable<Json> call(std::string method, Json params = Json::object(),
                             std::string session_id = {});
  // Sends a command without waiting; its answer is dropped when it arrives.
  asio::awaitable<void> send(std::string method, Json params = Json::object(),
                             std::string session_id = {});
  // Reads and hands on events until `done` answers true for one (checked after
  // the handler ran), or forever when `done` is empty.
  asio::awaitable<Json> wait_event(std::function<bool(const Json&)> done);

  // Asks the browser to close, gives it `grace` to exit, then ends its process
  // group. Safe to call more than once.
  asio::awaitable<void> close(std::chrono::milliseconds grace = std::chrono::milliseconds{2000});

  pid_t pid() const { return pid_; }

 private:
  DevToolsPipe(asio::any_io_executor executor, int to_browser, int from_browser, pid_t pid,
               std::size_t max_message_bytes);
  asio::awaitable<int> write_command(const std::string& method, Json params,
                                     const std::string& session_id);
  asio::awaitable<Json> read_message();
  void kill_now() noexcept;

  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor in_;
  pid_t pid_;
  bool reaped_ = false;
  std::size_t max_message_bytes_;
  std::string buffer_;
  int next_id_ = 1;
  EventHandler handler_;
};

}  // namespace selvarin::browser
