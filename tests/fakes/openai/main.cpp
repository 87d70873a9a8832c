// The fake OpenAI server as a program, for checks written outside C++ (the npm
// conformance suite): listens on 127.0.0.1, prints its port on the first line
// of standard output, and serves until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "tests/fakes/openai/fake_openai.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  if (argc > 1) port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  boost::asio::io_context io;
  selvarin::fakes::openai::FakeOpenAI fake(io.get_executor());
  try {
    port = fake.start("127.0.0.1", port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "openai fake: cannot listen: %s\n", e.what());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    fake.stop();
    io.stop();
  });
  io.run();
  return 0;
}
