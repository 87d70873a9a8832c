// What a browser writes on the DevTools pipe, as any bytes: the NUL framing,
// messages cut across reads, answers, events and the size limit, through
// DevToolsPipe over a pipe with no browser behind it. The first byte picks how
// the pipe is driven (by calls, or by waiting for an event), whether the size
// limit is small, and how the rest is cut into writes.
//
// The events handed on are, in order, the NUL-ended messages of the input that
// are objects without an "id", up to the first message that cannot be read; all
// of them when the pipe is only waited on and no limit is in the way.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/browser/devtools_pipe.hpp"
#include "platform/pyfmt/json_parse.hpp"

namespace {

namespace asio = boost::asio;
using selvarin::browser::DevToolsError;
using selvarin::browser::DevToolsPipe;
using selvarin::browser::Json;

// The events a browser's bytes hold, read independently of the pipe.
std::vector<Json> expected_events(std::string_view bytes) {
  std::vector<Json> out;
  for (std::size_t end; (end = bytes.find('\0')) != std::string_view::npos;) {
    const auto doc = selvarin::pyfmt::parse_json_bounded<Json>(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    if (!doc || !doc->is_object()) break;
    if (!doc->contains("id")) out.push_back(*doc);
  }
  return out;
}

asio::awaitable<void> feed(asio::posix::stream_descriptor to, std::string bytes, std::size_t cut) {
  boost::system::error_code ec;
  for (std::size_t at = 0; at < bytes.size() && !ec; at += cut) {
    co_await asio::async_write(to,
                               asio::buffer(bytes.data() + at, std::min(cut, bytes.size() - at)),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> record(std::vector<Json>& events, const Json& event) {
  events.push_back(event);
  co_return;
}

// Calls or waits until the pipe fails, as it does at the end of the input.
asio::awaitable<void> drive(std::unique_ptr<DevToolsPipe>& pipe, bool by_calls, bool& ended) {
  try {
    if (by_calls) {
      for (;;) co_await pipe->call("Fuzz.call");
    } else {
      co_await pipe->wait_event({});
    }
  } catch (const DevToolsError&) {
  }
  ended = true;
  // The writer may still wait on a full pipe: closing the read end ends it.
  pipe.reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool by_calls = (mode & 1) != 0;
  const bool small_limit = (mode & 2) != 0;
  const std::size_t cut = 1 + (mode >> 2) * 97;

  asio::io_context io;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0) std::abort();
  auto pipe =
      DevToolsPipe::attach(io.get_executor(), sink, fds[0], small_limit ? 256 : 64 * 1024 * 1024);
  std::vector<Json> events;
  pipe->set_event_handler([&events](const Json& event) { return record(events, event); });
  asio::co_spawn(io, feed(asio::posix::stream_descriptor(io, fds[1]), bytes, cut), asio::detached);
  bool ended = false;
  asio::co_spawn(io, drive(pipe, by_calls, ended), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  if (!ended) std::abort();

  const std::vector<Json> expected = expected_events(bytes);
  if (events.size() > expected.size()) std::abort();
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i] != expected[i]) std::abort();
  if (!by_calls && !small_limit && events.size() != expected.size()) std::abort();
  return 0;
}
