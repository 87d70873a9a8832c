// The auth token the shell and the engine share.
#pragma once

#include <string>

#include "shell/src/lib/credential_store.hpp"

namespace selvarin::shell {

inline constexpr std::string_view AUTH_TOKEN_ENTRY = "sidecar_auth_token";

// A random version-4 UUID from the system's random source, as 36 lower-case
// characters 8-4-4-4-12.
std::string new_uuid_v4();

// The stored token; a new one stored when the entry is missing or empty; a
// token for this run only when the store refuses the write or fails to read.
std::string bootstrap_token(CredentialStore& store);

}  // namespace selvarin::shell
