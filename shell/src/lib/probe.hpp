// Raw loopback probes of the engine: its health route, and whether anything
// listens on the port.
#pragma once

#include <cstdint>
#include <string>

namespace selvarin::shell {

// The engine answers GET /health with 200 and "ok": true. It is asked with our
// token, and one started with another token answers 401, so only our own
// engine passes.
bool probe_sidecar_health(std::uint16_t port, const std::string& token);

// Something accepts TCP connections on 127.0.0.1 at the port.
bool is_port_in_use(std::uint16_t port);

// The verdict on a raw answer.
bool health_answer_ok(const std::string& text);

}  // namespace selvarin::shell
