// The user's two secrets (the OpenAI API key and the trading account's password),
// kept across restarts in `secrets.enc`: one Fernet token under the key in
// `.secrets.key`, both in the data directory and owner-only (0600) from their first
// byte. The token is the published Fernet format, so any conforming implementation
// reads it. An older plain `secrets.json` is moved into it once and deleted.
//
// Every operation is synchronous: it runs on the engine's event loop without
// yielding, so two saves never interleave and a load never sees half a file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/core/settings.hpp"

namespace selvarin {

// A token that is malformed, was made under another key, was tampered with, or (when
// an age limit is asked for) is too old or from too far in the future.
class InvalidToken : public std::runtime_error {
 public:
  InvalidToken() : std::runtime_error("invalid Fernet token") {}
};

// Fernet: AES-128-CBC with PKCS7 padding, authenticated by HMAC-SHA256 over version
// byte 0x80, the big-endian 64-bit time stamp, the IV and the ciphertext; the whole
// token in URL-safe Base64 with padding. The MAC is checked, in constant time,
// before anything is decrypted.
class Fernet {
 public:
  using Iv = std::array<unsigned char, 16>;

  // `key`: 32 bytes in URL-safe Base64. Throws std::invalid_argument otherwise.
  explicit Fernet(std::string_view key);
  ~Fernet();
  Fernet(const Fernet&) = default;
  Fernet& operator=(const Fernet&) = default;

  // 32 bytes from the system's secure random source, URL-safe Base64 (44 characters).
  static std::string generate_key();

  // A new token stamped with the current time under a fresh random IV.
  std::string encrypt(std::string_view plaintext) const;
  // The same with the time stamp (seconds since 1970) and IV given; for fixed vectors.
  std::string encrypt_at_time(std::string_view plaintext, std::int64_t now, const Iv& iv) const;

  // The plaintext of a token, whatever its age. Throws InvalidToken.
  std::string decrypt(std::string_view token) const;
  // With an age limit: refused when older than `ttl_seconds` at `now`, or stamped
  // more than 60 seconds after `now`.
  std::string decrypt_at_time(std::string_view token, std::int64_t ttl_seconds,
                              std::int64_t now) const;

 private:
  std::string decrypt_impl(std::string_view token, std::optional<std::int64_t> ttl,
                           std::int64_t now) const;

  std::array<unsigned char, 16> signing_key_{};
  std::array<unsigned char, 16> encryption_key_{};
};

// The files, all directly in the data directory.
std::filesystem::path secrets_path(const std::filesystem::path& data_dir);         // secrets.enc
std::filesystem::path legacy_secrets_path(const std::filesystem::path& data_dir);  // secrets.json
std::filesystem::path key_path(const std::filesystem::path& data_dir);             // .secrets.key

// The cipher over `.secrets.key`, creating the directory and, when missing, the key
// (owner-only from the start). Throws when the key file cannot be read or made, or
// holds no valid key.
Fernet fernet(const std::filesystem::path& data_dir);

// The two secrets (the token left empty). Never fails: a file that cannot be read or
// decrypted gives empty secrets and a warning event ("secrets_decrypt_failed",
// "secrets_legacy_load_failed") naming it, and sets `*unreadable` when given; the file
// stays as it is. Without `secrets.enc`, a legacy `secrets.json` is moved into it
// ("secrets_migrated_to_encrypted"). Without either, nothing is created.
RuntimeSecrets load_persisted_secrets(const std::filesystem::path& data_dir,
                                      bool* unreadable = nullptr);

// Replaces `secrets.enc` whole with both secrets (an empty one replaces a stored one)
// by writing `secrets.tmp`, syncing it and renaming it into place, then deletes a
// legacy `secrets.json`. A `.secrets.key` that holds no valid key is moved aside to
// `.secrets.key.unusable-<UTC time stamp>` and a new key made, with the warning
// "secrets_key_set_aside". A `secrets.enc` the key cannot open, or a `secrets.json`
// that is not a secrets document, is never replaced or deleted: it is moved to
// "<file>.unreadable-<UTC time stamp>" first, with the warning
// "secrets_unreadable_kept". Throws std::system_error when the directory, the key or
// the temporary file cannot be read or written or a rename fails; `secrets.enc` is
// then unchanged.
void save_persisted_secrets(const std::filesystem::path& data_dir, const RuntimeSecrets& secrets);

// Keeps `secrets.enc` as it is now under a second name, so that a change that
// writes both the secrets file and the database can be taken back whole when the
// second write fails. Throws std::system_error when the file cannot be kept.
class SecretsFileUndo {
 public:
  explicit SecretsFileUndo(const std::filesystem::path& data_dir);
  ~SecretsFileUndo();
  SecretsFileUndo(const SecretsFileUndo&) = delete;
  SecretsFileUndo& operator=(const SecretsFileUndo&) = delete;

  // Puts back the file as it was (removes it when there was none). Throws
  // std::system_error when it cannot.
  void restore();

 private:
  std::filesystem::path file_;
  std::filesystem::path kept_;
  bool had_file_ = false;
};

// The one place the OpenAI key reaches the process environment, once at start-up
// with the key in effect (the environment's, else the stored one). Sets
// OPENAI_API_KEY and SELVARIN_OPENAI_API_KEY to a non-empty key, over any value
// already there, so that the environment names the key the engine uses; an
// empty key leaves the environment as it is. Throws std::system_error when the
// environment cannot be written.
void apply_openai_env(std::string_view openai_api_key);

}  // namespace selvarin
