/*
 * Turns environment variables into an EnvConfig and prepares the data directory.
 * process_environment splits environ into name and value pairs, and read_env_config keeps the last
 * value of each SELVARIN_ field, matched without regard to case. It then parses port and
 * require_auth strictly, and falls back to .selvarin under the home directory when no data
 * directory is given. load_env fills a missing auth token when authentication is required and
 * calls ensure_data_dir. That creates the directory with logs and run_states, and tightens their
 * modes only when the directory already looks like the engine's own. Bad values throw ConfigError.
 */
#include "engine/core/config.hpp"

#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/files/private_file.hpp"
#include "platform/pyfmt/pyfmt.hpp"
#include "platform/text/ascii.hpp"

extern char** environ;

namespace selvarin {
namespace {

using text::ascii_lower;

constexpr std::string_view prefix = "selvarin_";

// Case-insensitive, so 'TRUE' and 'Yes' count; anything off both lists, the empty text included,
// gives nullopt.
std::optional<bool> parse_bool(std::string_view text) {
  const std::string t = ascii_lower(text);
  for (std::string_view yes : {"1", "true", "yes", "on", "t", "y"}) {
    if (t == yes) return true;
  }
  for (std::string_view no : {"0", "false", "no", "off", "f", "n"}) {
    if (t == no) return false;
  }
  return std::nullopt;
}

// Digits only after one optional '+': '+8080' gives 8080, while '-1', ' 80' and '' give nullopt.
// Values past 65535 also give nullopt, such as 65536 or an overlong run that from_chars reports
// out of range.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

[[noreturn]] void bad_value(std::string_view field, std::string_view variable,
                            std::string_view expected) {
  throw ConfigError("invalid value for " + std::string(field) + " (" + std::string(variable) +
                    "): expected " + std::string(expected));
}

std::filesystem::path home_directory(const EnvVars& vars) {
  // HOME when set (even empty), otherwise the user's passwd entry.
  std::optional<std::string> home;
  for (const auto& [name, value] : vars) {
    if (name == "HOME") home = value;
  }
  if (home) return *home;
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  // A failed lookup, a missing entry or a null pw_dir all fall through to the throw.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  throw ConfigError("cannot determine the home directory for data_dir (SELVARIN_DATA_DIR)");
}

// Holds the engine's own files, belongs to us and is no shared sticky directory
// such as /tmp.
bool made_by_engine(const std::filesystem::path& dir) {
  // lstat, not stat, so a symlink is never taken for the directory it points to.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0) return false;
  std::error_code ec;
  // An error from exists counts as absent.
  return std::filesystem::exists(dir / "selvarin.db", ec) ||
         std::filesystem::exists(dir / ".secrets.key", ec);
}

}  // namespace

EnvVars process_environment() {
  EnvVars vars;
  // Entries without '=' are skipped; the value is all after the first '=', so 'A=b=c' gives A and
  // b=c.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return vars;
}

EnvConfig read_env_config(const EnvVars& vars) {
  // Later duplicates win, whatever their case, so collect the last text of each
  // field first and convert afterwards.
  std::optional<std::string> host, port, auth_token, require_auth, data_dir, openai_api_key,
      mt5_password, log_level, environment, calendar_feed_origin;
  const std::pair<std::string_view, std::optional<std::string>*> fields[] = {
      {"host", &host},
      {"port", &port},
      {"auth_token", &auth_token},
      {"require_auth", &require_auth},
      {"data_dir", &data_dir},
      {"openai_api_key", &openai_api_key},
      {"mt5_password", &mt5_password},
      {"log_level", &log_level},
      {"environment", &environment},
      {"calendar_feed_origin", &calendar_feed_origin},
  };
  // SELVARIN_PORT and selvarin_port fill the same slot, the later winning; SELVARIN_PORTX matches
  // no field and is ignored.
  for (const auto& [name, value] : vars) {
    const std::string lower = ascii_lower(name);
    if (!lower.starts_with(prefix)) continue;
    const std::string_view field = std::string_view(lower).substr(prefix.size());
    for (const auto& [fname, slot] : fields) {
      if (field == fname) *slot = value;
    }
  }

  EnvConfig config;
  if (host) config.host = *host;
  if (port) {
    const auto p = parse_port(*port);
    if (!p) bad_value("port", "SELVARIN_PORT", "an integer from 0 to 65535");
    config.port = *p;
  }
  if (auth_token) config.auth_token = *auth_token;
  if (require_auth) {
    const auto b = parse_bool(*require_auth);
    if (!b)
      bad_value("require_auth", "SELVARIN_REQUIRE_AUTH",
                "a boolean (1, true, yes, on, t, y or 0, false, no, off, f, n)");
    config.require_auth = *b;
  }
  if (data_dir) {
    // An empty text names the current directory.
    config.data_dir =
        data_dir->empty() ? std::filesystem::path(".") : std::filesystem::path(*data_dir);
  } else {
    // Only this fallback consults the home directory, and so only it can throw for a missing home.
    config.data_dir = home_directory(vars) / ".selvarin";
  }
  if (openai_api_key) config.openai_api_key = *openai_api_key;
  if (mt5_password) config.mt5_password = *mt5_password;
  if (log_level) config.log_level = *log_level;
  if (environment) config.environment = *environment;
  if (calendar_feed_origin) config.calendar_feed_origin = *calendar_feed_origin;
  return config;
}

// With holder 42 the text begins 'Another engine (pid 42) holds'; without a holder the parenthesis
// is left out.
std::string data_dir_in_use_text(const std::filesystem::path& dir, std::optional<long> holder) {
  std::string text = "Another engine";
  if (holder) text += " (pid " + std::to_string(*holder) + ")";
  return text + " holds the data directory " + dir.string() + ". Stop it, then retry.";
}

// 32 bytes from OpenSSL's generator; if it fails no token is made and the error propagates.
std::string generate_auth_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  return pyfmt::b64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
}

EnvConfig load_env(const EnvVars& vars) {
  EnvConfig config = read_env_config(vars);
  // Only an empty token with require_auth set is replaced: in production load_env throws,
  // elsewhere a new random token is made for this run.
  if (config.auth_token.empty() && config.require_auth) {
    if (config.environment == "production") {
      throw ConfigError("SELVARIN_AUTH_TOKEN is required in production");
    }
    config.auth_token = generate_auth_token();
  }
  ensure_data_dir(config.data_dir);
  return config;
}

EnvConfig load_env() {
  return load_env(process_environment());
}

std::filesystem::path ensure_data_dir(const std::filesystem::path& dir) {
  // The parent comes first, so it exists before logs and run_states are created inside it.
  const std::filesystem::path subdirs[] = {dir, dir / "logs", dir / "run_states"};
  for (const auto& d : subdirs) files::create_private_directory(d);
  // A tree an earlier version made under a wider umask is tightened too, but only
  // one that is recognisably ours: a directory the user merely named (the
  // current one, a shared one) keeps its mode until the engine has used it.
  if (made_by_engine(dir)) {
    for (const auto& d : subdirs) files::restrict_to_owner(d);
  }
  return dir;
}

}  // namespace selvarin
