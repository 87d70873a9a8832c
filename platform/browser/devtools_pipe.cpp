/*
 * Starts or attaches a headless Chromium and speaks the DevTools pipe protocol with it. launch
 * makes two close-on-exec pipes, spawns the browser in its own process group with the pipes on fd
 * 3 and 4, stdio on /dev/null and a filtered environment, and keeps the parent's ends as stream
 * descriptors. write_command numbers and writes each command synchronously; read_message splits
 * the incoming stream at NUL bytes into JSON objects. call and wait_event loop over read_message,
 * routing answers by id and events to the handler. close asks the browser to exit and polls for a
 * grace period, then kill_now ends the group and reaps the browser, as the destructor also does.
 */
#include "platform/browser/devtools_pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "platform/pyfmt/json_parse.hpp"

// The process's own environment, passed through browser_environment before the spawn.
extern char** environ;

namespace selvarin::browser {
namespace {

// Owns one descriptor until release(), so a throw anywhere between making the pipes and the spawn
// closes every descriptor opened so far.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // O_CLOEXEC keeps these descriptors out of the browser except through the dup2 actions onto 3
  // and 4.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw DevToolsError(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

// Exact names from the list, or any name starting with "LC_" such as "LC_ALL".
bool passes_to_browser(std::string_view name) {
  static constexpr std::string_view kept[] = {
      "PATH", "HOME", "TMPDIR", "TZ", "LANG", "LANGUAGE", "FONTCONFIG_FILE", "FONTCONFIG_PATH"};
  for (std::string_view k : kept) {
    if (name == k) return true;
  }
  return name.starts_with("LC_");
}

}  // namespace

std::vector<std::string> browser_environment(const char* const* env) {
  std::vector<std::string> out;
  bool has_path = false;
  for (; env != nullptr && *env != nullptr; ++env) {
    const std::string_view entry(*env);
    const auto eq = entry.find('=');
    // Entries with no '=' or an empty name, such as "=x", are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    if (!passes_to_browser(name)) continue;
    has_path = has_path || name == "PATH";
    out.emplace_back(entry);
  }
  // Added only when no PATH entry passed the filter.
  if (!has_path) out.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
  return out;
}

std::unique_ptr<DevToolsPipe> DevToolsPipe::launch(asio::any_io_executor executor,
                                                   const LaunchOptions& options) {
  // A browser that dies while a command is on its way must fail the write,
  // not end the engine: the pipe's end would otherwise raise SIGPIPE.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  // The browser reads to_read and writes from_write; the parent keeps to_write and from_read, and
  // its copies of the other two close when these Fds go out of scope after the spawn.
  Fd to_read, to_write, from_read, from_write;
  make_pipe(to_read, to_write);
  make_pipe(from_read, from_write);

  std::vector<std::string> args = {
      options.executable,        "--headless",
      "--remote-debugging-pipe", "--user-data-dir=" + options.profile_dir.string(),
      "--no-first-run",          "--no-default-browser-check",
  };
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  args.push_back("about:blank");
  std::vector<char*> argv;
  // The char pointers stay valid because args outlives the posix_spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser reads commands on fd 3 and writes answers on fd 4; dup2 clears
  // close-on-exec on the copies, the originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, to_read.fd, 3);
  posix_spawn_file_actions_adddup2(&actions, from_write.fd, 4);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that closing ends the renderers and helpers too.
  posix_spawnattr_setpgroup(&attr, 0);
  // Group 0 with POSIX_SPAWN_SETPGROUP makes the group id equal the browser's pid, which
  // kill(-pid_) in kill_now relies on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> env = browser_environment(environ);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, options.executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw DevToolsError("cannot start " + options.executable + ": " + std::strerror(rc));
  }
  // release() hands both descriptors to the pipe so the Fd destructors no longer close them.
  return std::unique_ptr<DevToolsPipe>(new DevToolsPipe(std::move(executor), to_write.release(),
                                                        from_read.release(), pid,
                                                        options.max_message_bytes));
}

std::unique_ptr<DevToolsPipe> DevToolsPipe::attach(asio::any_io_executor executor, int to_browser,
                                                   int from_browser,
                                                   std::size_t max_message_bytes) {
  // A pid of 0 makes kill_now only close the descriptors and send no signals.
  return std::unique_ptr<DevToolsPipe>(
      new DevToolsPipe(std::move(executor), to_browser, from_browser, 0, max_message_bytes));
}

DevToolsPipe::DevToolsPipe(asio::any_io_executor executor, int to_browser, int from_browser,
                           pid_t pid, std::size_t max_message_bytes)
    : out_(executor, to_browser),
      in_(executor, from_browser),
      pid_(pid),
      max_message_bytes_(max_message_bytes) {}

DevToolsPipe::~DevToolsPipe() {
  kill_now();
}

void DevToolsPipe::kill_now() noexcept {
  boost::system::error_code ignored;
  out_.close(ignored);
  in_.close(ignored);
  // Descriptors are closed on every call; the signals and reaping happen at most once, and never
  // for an attached pipe.
  if (reaped_ || pid_ <= 0) return;
  // The group first (renderers and helpers), while the unreaped browser still
  // holds the group's id.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Retried only on EINTR; reaping frees the pid and the group id, which is why reaped_ then bars
  // any further kill.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

asio::awaitable<int> DevToolsPipe::write_command(const std::string& method, Json params,
                                                 const std::string& session_id) {
  // Ids start at 1 and rise by one per command, so call can match its answer by id.
  const int id = next_id_++;
  Json msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_id.empty()) msg["sessionId"] = session_id;
  // Invalid UTF-8 in strings is replaced rather than making dump throw.
  std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The NUL byte ends the message on the pipe; read_message splits on it.
  text.push_back('\0');
  // Written whole and at once: a command cut short by a cancelled wait would
  // garble every later one. Commands are small, so the pipe takes them without
  // waiting for the browser.
  boost::system::error_code ec;
  // With SIGPIPE ignored, a dead browser shows up here as an error code rather than a signal.
  asio::write(out_, asio::buffer(text), ec);
  if (ec) throw DevToolsError("the browser closed its pipe");
  co_return id;
}

asio::awaitable<Json> DevToolsPipe::read_message() {
  std::array<char, 65536> chunk;
  for (;;) {
    // Whole messages already buffered are returned before any new read, since one read may bring
    // several.
    const std::size_t end = buffer_.find('\0');
    if (end != std::string::npos) {
      const std::string text = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      auto parsed = pyfmt::parse_json_bounded<Json>(text);
      // A parse failure and a valid JSON value that is not an object both end in DevToolsError.
      if (!parsed || !parsed->is_object())
        throw DevToolsError("unreadable message from the browser");
      co_return std::move(*parsed);
    }
    // Checked only while no NUL is buffered, so the buffer can exceed the limit by up to one
    // 65536-byte chunk before this throws.
    if (buffer_.size() > max_message_bytes_)
      throw DevToolsError("message from the browser too large");
    std::size_t n = 0;
    try {
      n = co_await in_.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      // Cancellation passes through unchanged; end of file and every other read error become "went
      // away".
      if (e.code() == asio::error::operation_aborted) throw;
      throw DevToolsError("the browser went away");
    }
    buffer_.append(chunk.data(), n);
  }
}

asio::awaitable<void> DevToolsPipe::send(std::string method, Json params, std::string session_id) {
  co_await write_command(method, std::move(params), session_id);
}

asio::awaitable<Json> DevToolsPipe::call(std::string method, Json params, std::string session_id) {
  const int id = co_await write_command(method, std::move(params), session_id);
  for (;;) {
    Json msg = co_await read_message();
    const auto it = msg.find("id");
    if (it != msg.end()) {
      // Answers with another id, such as those to earlier send() commands, are skipped and never
      // reach the handler.
      if (!it->is_number_integer() || it->get<int>() != id) continue;
      if (auto err = msg.find("error"); err != msg.end()) {
        const std::string text =
            err->is_object() && err->contains("message") && (*err)["message"].is_string()
                ? (*err)["message"].get<std::string>()
                : std::string("error");
        // An error answer becomes e.g. "Page.navigate: <message>", or "<method>: error" when it
        // has no string message.
        throw DevToolsError(method + ": " + text);
      }
      auto result = msg.find("result");
      co_return result != msg.end() ? std::move(*result) : Json::object();
    }
    // Messages without an id are events; the handler may await its own send() while call is still
    // waiting.
    if (handler_) co_await handler_(msg);
  }
}

asio::awaitable<Json> DevToolsPipe::wait_event(std::function<bool(const Json&)> done) {
  for (;;) {
    Json msg = co_await read_message();
    // Answers are dropped during a wait, so an answer to send() arriving here is discarded.
    if (msg.contains("id")) continue;
    if (handler_) co_await handler_(msg);
    if (done && done(msg)) co_return msg;
  }
}

asio::awaitable<void> DevToolsPipe::close(std::chrono::milliseconds grace) {
  // Once reaped, a second close returns at once.
  if (reaped_) co_return;
  try {
    co_await write_command("Browser.close", Json::object(), {});
  } catch (const DevToolsError&) {
    // Already gone: reaped below.
  }
  asio::steady_timer timer(out_.get_executor());
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // With the default 2000 ms grace and 20 ms pauses, about a hundred checks at most before the
  // kill.
  while (std::chrono::steady_clock::now() < deadline) {
    // Looked at without reaping: while the exited browser is not reaped its
    // process group id cannot be reused, so ending the group stays safe.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
    // info starts zeroed and WNOHANG leaves si_pid zero while the browser still runs, so a
    // matching pid means it has exited.
    if (info.si_pid == pid_) break;
    timer.expires_after(std::chrono::milliseconds{20});
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Runs whether or not the browser exited in time: the group is killed and the browser reaped.
  kill_now();
}

}  // namespace selvarin::browser
