// Bytes a local client sends on the event feed's WebSocket once the opening
// handshake has passed, through the engine's whole app (see app_world.hpp):
// the frame reader that answers pings and closes and discards data, beside the
// feed's own writer. Every input first gets the handshake's 101, and everything
// the server sends after it is whole server frames (unmasked, of the kinds it
// sends), apart from a last one cut short when the connection ended.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/app_world.hpp"

namespace {

constexpr std::string_view kHandshake =
    "GET /ws?token=fuzz-token HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

void check_server_frames(std::string_view bytes) {
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    const unsigned opcode = b0 & 0x0F;
    // Text, close, ping or pong; a server never masks.
    if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0) std::abort();
    if (opcode != 0x1 && opcode != 0x8 && opcode != 0x9 && opcode != 0xA) std::abort();
    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7F;
    if (length == 126 || length == 127) {
      const std::size_t n = length == 126 ? 2 : 8;
      if (at + 2 + n > bytes.size()) return;
      length = 0;
      for (std::size_t i = 0; i < n; ++i)
        length = (length << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
      header += n;
    }
    if (length > bytes.size() - at - header) return;
    at += header + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  selvarin::fuzzing::app_world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(kHandshake);
  input.append(reinterpret_cast<const char*>(data), size);
  const std::string answer = selvarin::fuzzing::app_world().serve(std::move(input));
  if (!answer.starts_with("HTTP/1.1 101 ")) std::abort();
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) std::abort();
  check_server_frames(std::string_view(answer).substr(head_end + 4));
  return 0;
}
