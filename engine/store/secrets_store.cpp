#include "engine/store/secrets_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/core/logging_setup.hpp"
#include "platform/files/private_file.hpp"
#include "platform/pyfmt/json_parse.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t kMac = 32;
constexpr std::int64_t kMaxClockSkew = 60;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::array<unsigned char, 32> hmac_sha256(const std::array<unsigned char, 16>& key,
                                          const unsigned char* data, std::size_t n) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, n, out.data(), &len) ||
      len != out.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

using files::read_file;
using files::sync_directory;
using files::write_new_private_file;

std::string strip(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Parses a secrets document. Failures name what was wrong but never quote the text:
// the parser's own messages show the bytes it stopped at, which would put a part
// of a secret into the log.
Json parse_secrets_document(const std::string& text) {
  if (pyfmt::sanitize_utf8(text) != text) throw std::runtime_error("secrets text is not UTF-8");
  std::optional<Json> parsed = pyfmt::parse_json_bounded<Json>(text);
  if (!parsed) throw std::runtime_error("secrets text is not valid JSON");
  Json doc = std::move(*parsed);
  if (!doc.is_object()) throw std::runtime_error("secrets document is not a JSON object");
  return doc;
}

// The text form of a member; missing, null and empty members give an empty text.
std::string member_text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_structured() && it->empty()) return {};
  return pyfmt::str(*it);
}

RuntimeSecrets secrets_from(const Json& doc) {
  RuntimeSecrets s;
  s.openai_api_key = member_text(doc, "openai_api_key");
  s.mt5_password = member_text(doc, "mt5_password");
  return s;
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// ---- Fernet ------------------------------------------------------------------------

Fernet::Fernet(std::string_view key) {
  std::optional<std::string> raw = pyfmt::b64url_decode(key, /*require_padding=*/true);
  if (!raw || raw->size() != 32) {
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.");
  }
  std::copy_n(reinterpret_cast<const unsigned char*>(raw->data()), 16, signing_key_.begin());
  std::copy_n(reinterpret_cast<const unsigned char*>(raw->data()) + 16, 16,
              encryption_key_.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
}

Fernet::~Fernet() {
  OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
  OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
}

std::string Fernet::generate_key() {
  std::string raw(32, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  std::string key = pyfmt::b64url_encode(raw, /*pad=*/true);
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

std::string Fernet::encrypt(std::string_view plaintext) const {
  Iv iv;
  random_bytes(iv.data(), iv.size());
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return encrypt_at_time(plaintext, now, iv);
}

std::string Fernet::encrypt_at_time(std::string_view plaintext, std::int64_t now,
                                    const Iv& iv) const {
  std::string data;
  data.reserve(kHeader + plaintext.size() + 16 + kMac);
  data.push_back(static_cast<char>(kVersion));
  auto ts = static_cast<std::uint64_t>(now);
  for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<char>(ts >> shift));
  data.append(reinterpret_cast<const char*>(iv.data()), iv.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(),
                                 iv.data()) != 1) {
    throw std::runtime_error("AES-128-CBC setup failed");
  }
  std::size_t start = data.size();
  data.resize(start + plaintext.size() + 16);
  auto* out = reinterpret_cast<unsigned char*>(data.data()) + start;
  int n1 = 0;
  int n2 = 0;
  if (EVP_EncryptUpdate(ctx.get(), out, &n1,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    throw std::runtime_error("AES-128-CBC encryption failed");
  }
  data.resize(start + static_cast<std::size_t>(n1 + n2));

  auto mac =
      hmac_sha256(signing_key_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  data.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return pyfmt::b64url_encode(data, /*pad=*/true);
}

std::string Fernet::decrypt(std::string_view token) const {
  return decrypt_impl(token, std::nullopt, 0);
}

std::string Fernet::decrypt_at_time(std::string_view token, std::int64_t ttl_seconds,
                                    std::int64_t now) const {
  return decrypt_impl(token, ttl_seconds, now);
}

std::string Fernet::decrypt_impl(std::string_view token, std::optional<std::int64_t> ttl,
                                 std::int64_t now) const {
  std::optional<std::string> decoded = pyfmt::b64url_decode(token, /*require_padding=*/true);
  if (!decoded) throw InvalidToken();
  const auto* d = reinterpret_cast<const unsigned char*>(decoded->data());
  const std::size_t n = decoded->size();
  if (n < 9 || d[0] != kVersion) throw InvalidToken();

  std::uint64_t ts = 0;
  for (int i = 1; i <= 8; ++i) ts = (ts << 8) | d[i];
  if (ttl) {
    // In 128 bits, since the stamp is unsigned 64-bit and may be anything.
    __int128 stamp = ts;
    if (stamp + *ttl < now) throw InvalidToken();
    if (static_cast<__int128>(now) + kMaxClockSkew < stamp) throw InvalidToken();
  }

  if (n < kHeader + kMac) throw InvalidToken();
  auto mac = hmac_sha256(signing_key_, d, n - kMac);
  if (CRYPTO_memcmp(mac.data(), d + n - kMac, kMac) != 0) throw InvalidToken();

  const unsigned char* iv = d + 9;
  const unsigned char* ct = d + kHeader;
  const std::size_t ct_len = n - kHeader - kMac;
  if (ct_len == 0 || ct_len % 16 != 0) throw InvalidToken();

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(), iv) != 1) {
    throw std::runtime_error("AES-128-CBC setup failed");
  }
  std::string plain(ct_len + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int n1 = 0;
  int n2 = 0;
  if (EVP_DecryptUpdate(ctx.get(), out, &n1, ct, static_cast<int>(ct_len)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw InvalidToken();  // bad padding
  }
  plain.resize(static_cast<std::size_t>(n1) + static_cast<std::size_t>(n2));
  return plain;
}

// ---- the secrets files -------------------------------------------------------------

fs::path secrets_path(const fs::path& data_dir) {
  return data_dir / "secrets.enc";
}

fs::path legacy_secrets_path(const fs::path& data_dir) {
  return data_dir / "secrets.json";
}

fs::path key_path(const fs::path& data_dir) {
  return data_dir / ".secrets.key";
}

Fernet fernet(const fs::path& data_dir) {
  fs::create_directories(data_dir);
  const fs::path key_file = key_path(data_dir);
  if (file_exists(key_file)) {
    if (files::restrict_to_owner(key_file)) {
      // Written by an older version or changed by hand: anyone who can read the
      // key can read the secrets.
      get_logger("secrets").warning("secrets_key_permissions_tightened",
                                    {{"path", key_file.string()}});
    }
    return Fernet(strip(read_file(key_file)));
  }

  std::string key = Fernet::generate_key();
  const fs::path tmp = data_dir / ".secrets.key.tmp";
  write_new_private_file(tmp, key);
  // A hard link puts the key in place only if no key is there yet, so a key that
  // appeared meanwhile is kept and ours is dropped: the key is made once.
  if (::link(tmp.c_str(), key_file.c_str()) == 0) {
    ::unlink(tmp.c_str());
  } else if (errno == EEXIST) {
    ::unlink(tmp.c_str());
    return Fernet(strip(read_file(key_file)));
  } else if (::rename(tmp.c_str(), key_file.c_str()) != 0) {
    // File systems without hard links take the rename.
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw_errno("cannot create", key_file);
  }
  sync_directory(data_dir);
  return Fernet(key);
}

namespace {

// A key file that holds no key can decrypt nothing, so whatever `secrets.enc`
// holds is already lost; keeping the file only makes every save fail. It is moved
// aside, not deleted, in case the user wants the bytes back.
Fernet fernet_for_saving(const fs::path& data_dir) {
  try {
    return fernet(data_dir);
  } catch (const std::invalid_argument& e) {
    const fs::path aside =
        files::set_aside(key_path(data_dir), "unusable", std::chrono::system_clock::now());
    get_logger("secrets").warning("secrets_key_set_aside",
                                  {{"error", e.what()}, {"path", aside.string()}});
    return fernet(data_dir);
  }
}

// A stored file that `read` cannot make sense of (a lost or replaced key, damaged
// bytes) still holds what the user stored: it is moved aside, never overwritten,
// and the copy is named in the log. Throws when it cannot be moved.
void keep_if_unreadable(const fs::path& file, const std::function<void(const std::string&)>& read) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  try {
    std::string bytes = read_file(file);
    read(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return;
  } catch (const std::exception&) {
  }
  const fs::path aside = files::set_aside(file, "unreadable", std::chrono::system_clock::now());
  get_logger("secrets").warning("secrets_unreadable_kept",
                                {{"path", file.string()}, {"kept_as", aside.string()}});
}

}  // namespace

RuntimeSecrets load_persisted_secrets(const fs::path& data_dir, bool* unreadable) {
  const Logger log = get_logger("secrets");
  if (unreadable != nullptr) *unreadable = false;
  const fs::path enc = secrets_path(data_dir);
  if (file_exists(enc)) {
    try {
      std::string token = read_file(enc);
      Fernet cipher = fernet(data_dir);
      std::string plain = cipher.decrypt(token);
      RuntimeSecrets s = secrets_from(parse_secrets_document(plain));
      OPENSSL_cleanse(plain.data(), plain.size());
      return s;
    } catch (const std::exception& e) {
      log.warning("secrets_decrypt_failed", {{"error", e.what()}, {"path", enc.string()}});
      if (unreadable != nullptr) *unreadable = true;
      return {};
    }
  }

  const fs::path legacy = legacy_secrets_path(data_dir);
  if (file_exists(legacy)) {
    try {
      std::string text = read_file(legacy);
      RuntimeSecrets s = secrets_from(parse_secrets_document(text));
      OPENSSL_cleanse(text.data(), text.size());
      save_persisted_secrets(data_dir, s);
      log.info("secrets_migrated_to_encrypted");
      return s;
    } catch (const std::exception& e) {
      log.warning("secrets_legacy_load_failed", {{"error", e.what()}, {"path", legacy.string()}});
      if (unreadable != nullptr) *unreadable = true;
      return {};
    }
  }
  return {};
}

void save_persisted_secrets(const fs::path& data_dir, const RuntimeSecrets& secrets) {
  fs::create_directories(data_dir);
  Json doc = Json::object();
  doc["openai_api_key"] = secrets.openai_api_key;
  doc["mt5_password"] = secrets.mt5_password;
  doc["v"] = 1;
  std::string plain = pyfmt::dumps(doc);
  Fernet cipher = fernet_for_saving(data_dir);
  std::string token = cipher.encrypt(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  keep_if_unreadable(secrets_path(data_dir), [&](const std::string& bytes) {
    std::string text = cipher.decrypt(bytes);
    parse_secrets_document(text);
    OPENSSL_cleanse(text.data(), text.size());
  });
  files::replace_file(secrets_path(data_dir), token, data_dir / "secrets.tmp");

  const fs::path legacy = legacy_secrets_path(data_dir);
  if (file_exists(legacy)) {
    // Only a plain file that was read may go: one that could not be read is all
    // that is left of what it held.
    bool may_delete = true;
    try {
      keep_if_unreadable(legacy, [](const std::string& bytes) { parse_secrets_document(bytes); });
    } catch (const std::exception& e) {
      may_delete = false;
      get_logger("secrets").warning("secrets_legacy_keep_failed",
                                    {{"error", e.what()}, {"path", legacy.string()}});
    }
    std::error_code ec;
    if (may_delete && file_exists(legacy)) fs::remove(legacy, ec);
    if (ec) {
      // The encrypted copy is in place, but the plain one is still on disk: say so.
      get_logger("secrets").warning("secrets_legacy_delete_failed",
                                    {{"error", ec.message()}, {"path", legacy.string()}});
    }
  }
}

SecretsFileUndo::SecretsFileUndo(const fs::path& data_dir)
    : file_(secrets_path(data_dir)), kept_(data_dir / "secrets.enc.undo") {
  // A name left by a change that was cut short holds nothing anyone relies on.
  if (::unlink(kept_.c_str()) != 0 && errno != ENOENT) throw_errno("cannot remove", kept_);
  if (::link(file_.c_str(), kept_.c_str()) == 0) {
    had_file_ = true;
  } else if (errno != ENOENT) {
    // A file system without hard links takes a copy.
    std::error_code ec;
    if (!fs::exists(file_, ec)) return;
    write_new_private_file(kept_, read_file(file_));
    had_file_ = true;
  }
}

SecretsFileUndo::~SecretsFileUndo() {
  if (had_file_) ::unlink(kept_.c_str());
}

void SecretsFileUndo::restore() {
  if (had_file_) {
    if (::rename(kept_.c_str(), file_.c_str()) != 0) throw_errno("cannot restore", file_);
    // When the file was never replaced the two names are links to one file, and
    // rename leaves both in place.
    if (::unlink(kept_.c_str()) != 0 && errno != ENOENT) throw_errno("cannot remove", kept_);
    had_file_ = false;
  } else if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    throw_errno("cannot remove", file_);
  }
  sync_directory(file_.parent_path());
}

void apply_openai_env(std::string_view openai_api_key) {
  if (openai_api_key.empty()) return;
  const std::string key(openai_api_key);
  for (const char* name : {"OPENAI_API_KEY", "SELVARIN_OPENAI_API_KEY"}) {
    if (::setenv(name, key.c_str(), 1) != 0) {
      throw std::system_error(errno, std::generic_category(), std::string("cannot set ") + name);
    }
  }
}

}  // namespace selvarin
