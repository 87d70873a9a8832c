/*
 * Makes random ids from OpenSSL's RAND_bytes. uuid4 sets the version and variant bits of sixteen
 * random bytes, is_uuid4 accepts only that lower-case form, and new_chat_id cuts a shorter id from
 * a fresh UUID.
 */
#include "engine/agent/ids.hpp"

#include <stdexcept>

#include <openssl/rand.h>

namespace selvarin::agent {

namespace {

constexpr char HEX[] = "0123456789abcdef";

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string uuid4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a UUID");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX[b[i] >> 4]);
    out.push_back(HEX[b[i] & 15]);
  }
  return out;
}

bool is_uuid4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  // Position 14 carries byte 6's high nibble, which uuid4 fixes at 4. Position 19 carries byte
  // 8's, which the 0x3f then 0x80 mask keeps between 8 and b.
  if (text[14] != '4') return false;
  const char variant = text[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

std::string new_chat_id() {
  std::string hex;
  for (char c : uuid4())
    if (c != '-') hex.push_back(c);
  // Without dashes, the first 12 digits are bytes 0 to 5, all of them random.
  return "chat_" + hex.substr(0, 12);
}

}  // namespace selvarin::agent
