/*
 * Makes random version-4 UUIDs from the system's random source and keeps one of them in the
 * credential store as the auth token. bootstrap_token reuses a stored non-empty token, stores a
 * new one when there is none, and falls back to a token for this run only when the store cannot be
 * read or written.
 */
#include "shell/src/lib/token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace selvarin::shell {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // getrandom may fill fewer bytes than asked, so the loop asks again for the rest at offset
    // `got` until all 16 are filled.
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      // A call interrupted by a signal is retried; any other failure aborts the process rather
      // than returning a weak token.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "the system's random source failed\n");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  // The high nibble of byte 6 becomes 4, the version digit that starts the third group.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become binary 10, the RFC 4122 variant.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 splits the 32 hex digits into groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

std::string bootstrap_token(CredentialStore& store) {
  StoreRead read = store.read(AUTH_TOKEN_ENTRY);
  // On a read error nothing is written, so an existing entry the store failed to read is never
  // overwritten.
  if (read.error) return new_uuid_v4();
  if (read.value && !read.value->empty()) return *read.value;
  std::string token = new_uuid_v4();
  // write returns the error text, so an empty optional means the token was stored and can be
  // returned.
  if (!store.write(AUTH_TOKEN_ENTRY, token)) return token;
  // The write failed, so a fresh UUID is returned instead of the one that was tried.
  return new_uuid_v4();
}

}  // namespace selvarin::shell
