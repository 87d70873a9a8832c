// The engine's process settings, read from the environment.
//
// The engine takes no arguments and reads no file: the desktop shell hands it
// everything through SELVARIN_* variables. `load_env` is called twice in a normal
// start (the entry, then the start-up sequence); each call reads the environment
// afresh and draws its own token when it needs one, so nothing here is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace selvarin {

// The engine's version, as GET /health reports it.
inline constexpr std::string_view version = "0.1.0";

// Each field comes from SELVARIN_<FIELD>; names match without regard to case.
struct EnvConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;
  std::string auth_token;
  bool require_auth = true;
  // `.selvarin` under the home directory unless SELVARIN_DATA_DIR is set (empty
  // means the current directory).
  std::filesystem::path data_dir;
  std::string openai_api_key;
  std::string mt5_password;
  std::string log_level = "INFO";
  std::string environment = "development";
  // Scheme, host and port of the economic-calendar feed; empty means the public
  // feed. Tests and offline set-ups point it at a local server.
  std::string calendar_feed_origin;
};

// A value that cannot be converted to its field's type, or the missing token in
// production. The message names the field and never carries the value.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Environment variables as (name, value) pairs, in the order the process holds them.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The process environment as pairs.
EnvVars process_environment();

// Builds the record only: defaults, then the variables in order (a later name that
// differs only in case wins). The home directory comes from HOME in `vars`, else
// from the user's passwd entry. Throws ConfigError for a value of the wrong type.
EnvConfig read_env_config(const EnvVars& vars);

// The record, the auth-token rule and the data directory: without a token and
// with auth required, "production" (exactly) fails with "SELVARIN_AUTH_TOKEN is
// required in production" before any directory is made; any other environment
// gets a fresh random token (43 URL-safe Base64 characters) that is never logged.
// Then `ensure_data_dir`. Throws ConfigError, or std::filesystem::filesystem_error
// when a directory cannot be made.
EnvConfig load_env();
EnvConfig load_env(const EnvVars& vars);

// 32 bytes from the system's secure random source, URL-safe Base64 without padding.
std::string generate_auth_token();

// The lock file in the data directory that one engine at a time holds.
inline constexpr std::string_view DATA_DIR_LOCK_FILE = "selvarin.lock";

// What a second engine on `dir` tells the user: the engine that holds it, by its
// process id when that is known, and what to do.
std::string data_dir_in_use_text(const std::filesystem::path& dir, std::optional<long> holder);

// Creates `dir` with its parents and its subdirectories `logs` and `run_states`,
// each owner-only (0700) whatever the umask; existing ones are no failure. When
// `dir` already holds the engine's files (`selvarin.db`, `.secrets.key`) and
// belongs to the user, the group and other bits of all three are taken away.
// Returns `dir`.
std::filesystem::path ensure_data_dir(const std::filesystem::path& dir);

}  // namespace selvarin
