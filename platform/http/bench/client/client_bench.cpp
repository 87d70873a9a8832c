// Cost of one request on loopback (connect included, since there is no pool),
// over plain TCP and over TLS, and the rate at which streamed lines are handed
// over.
#include <benchmark/benchmark.h>

#include "platform/http/client.hpp"
#include "platform/http/tests/client/loopback_server.hpp"
#include "tests/fakes/tls/test_certs.hpp"

namespace selvarin::http {
namespace {

using loopback::LoopbackServer;
using loopback::run;
using loopback::ServerSide;

// The handler writes the same canned bytes to every connection, whatever was asked; raw is
// captured by copy so it outlives the argument.
loopback::Handler answer(const std::string& raw) {
  return [raw](ServerSide& side) -> asio::awaitable<void> { co_await side.write(raw); };
}

// Content-Length 2 matches the body exactly, so the client ends the read at the body's end.
const std::string kSmall =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";

void BM_PlainGet(benchmark::State& state) {
  asio::io_context ioc;
  LoopbackServer server(ioc, answer(kSmall));
  Client client(ioc.get_executor());
  ClientRequest req;
  req.url = server.url("/ff_calendar_thisweek.json");
  req.headers = {{"User-Agent", "Selvarin/0.1"}, {"Accept", "application/json"}};
  // Server and client are built outside the timed loop; each iteration runs one request to
  // completion on ioc.
  for (auto _ : state) benchmark::DoNotOptimize(run(ioc, client.request(req)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainGet)->Unit(benchmark::kMicrosecond);

void BM_TlsGet(benchmark::State& state) {
  asio::io_context ioc;
  selvarin::testing::TestCertificateAuthority ca("Bench CA");
  const auto leaf = ca.issue({"localhost"}, {"127.0.0.1"});
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain(asio::buffer(leaf.cert_pem));
  tls.use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
  LoopbackServer server(ioc, answer(kSmall), &tls);
  ClientOptions options;
  options.extra_ca_pem = ca.cert_pem();
  Client client(ioc.get_executor(), options);
  ClientRequest req;
  req.url = server.url("/", "127.0.0.1");
  for (auto _ : state) benchmark::DoNotOptimize(run(ioc, client.request(req)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsGet)->Unit(benchmark::kMicrosecond);

void BM_StreamedLines(benchmark::State& state) {
  const int lines = 10'000;
  const std::string line =
      "data: " + std::string(94, 'x') + "\n";  // 101 bytes, like a small SSE delta
  std::string body;
  for (int i = 0; i < lines; ++i) {
    char size[16];
    // Each chunk is the hex size, CRLF, the line and CRLF: 101 bytes are framed as 65, and the
    // zero-size chunk below ends the body.
    std::snprintf(size, sizeof size, "%zx\r\n", line.size());
    body += size + line + "\r\n";
  }
  body += "0\r\n\r\n";
  asio::io_context ioc;
  LoopbackServer server(ioc,
                        answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body));
  Client client(ioc.get_executor());
  ClientRequest req;
  req.url = server.url("/v1/responses");
  for (auto _ : state) {
    run(ioc, [&]() -> asio::awaitable<void> {
      StreamedResponse stream = co_await client.open(req);
      int n = 0;
      for (;;) {
        auto l = co_await stream.next_line();
        if (!l) break;
        ++n;
      }
      // A lost line fails the run instead of showing up as a higher rate.
      if (n != lines) throw std::runtime_error("lines lost");
    }());
  }
  state.SetItemsProcessed(state.iterations() * lines);
  // Bytes count the 101-byte lines only, not the chunk framing.
  state.SetBytesProcessed(state.iterations() * lines * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_StreamedLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace selvarin::http

// Provides main, which runs every registered benchmark.
BENCHMARK_MAIN();
