/*
 * Turns the simulated terminal's kept state into a JSON document and back, and makes and checks
 * scrypt password verifiers. state_to_json writes the accounts, their verifiers and their
 * positions, and state_from_json reads the same shape back through small field helpers. Each
 * helper throws std::runtime_error naming the missing or mistyped key. state_from_json also
 * refuses a version, ticket counter or set of position instants that this code would not write.
 * check_state_times is a second, clock-dependent pass that the caller runs after parsing.
 */
#include "platform/terminal/sim_state.hpp"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/pyfmt/pyfmt.hpp"
#include "platform/terminal/price_path.hpp"

namespace selvarin::terminal {

namespace {

// scrypt's interactive-login parameters: 16 MiB and a few tens of milliseconds.
constexpr std::uint64_t kScryptN = 1 << 14;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Memory cap handed to EVP_PBE_scrypt, which then fails rather than allocate more. scrypt needs
// about 128·r·N bytes, so the parameters above need 16 MiB. A stored verifier asking for more, for
// example N = 2^20 with r = 8 (1 GiB), makes derive fail, and verify_password returns false.
constexpr std::uint64_t kScryptMaxMem = 64ull * 1024 * 1024;
// Written into every document; state_from_json accepts only this exact value.
constexpr int kStateVersion = 1;
// Every order takes two tickets; a counter this high could not be written by
// this code, and counting on from it would overflow.
constexpr std::int64_t kMaxNextTicket = std::int64_t(1) << 62;

// Fills a kHashBytes buffer with scrypt output. Returns nullopt when OpenSSL refuses the
// parameters (for example N not a power of two above 1, or memory beyond kScryptMaxMem) or the
// derivation fails.
std::optional<std::string> derive(std::string_view password, std::string_view salt, std::uint64_t n,
                                  std::uint64_t r, std::uint64_t p) {
  std::string out(kHashBytes, '\0');
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n, r, p,
                     kScryptMaxMem, reinterpret_cast<unsigned char*>(out.data()),
                     out.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

// Every load failure passes through here, so each message carries the same prefix.
[[noreturn]] void bad(const std::string& what) {
  throw std::runtime_error("simulated terminal state: " + what);
}

// Returns a reference into obj, valid only while obj lives; an absent key throws.
const Json& field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) bad(std::string("missing ") + key);
  return *it;
}

// Only integer JSON numbers pass, so a stored 3.0 is refused where 3 is accepted.
std::int64_t get_int(const Json& obj, const char* key) {
  const Json& v = field(obj, key);
  if (!v.is_number_integer()) bad(std::string(key) + " is not an integer");
  return v.get<std::int64_t>();
}

// Integers pass as well, so a balance written as 1000 reads back as 1000.0.
double get_double(const Json& obj, const char* key) {
  const Json& v = field(obj, key);
  if (!v.is_number()) bad(std::string(key) + " is not a number");
  return v.get<double>();
}

std::string get_string(const Json& obj, const char* key) {
  const Json& v = field(obj, key);
  if (!v.is_string()) bad(std::string(key) + " is not a text");
  return v.get<std::string>();
}

}  // namespace

// Draws a fresh 16-byte salt for each call and derives with the fixed interactive parameters. The
// parameters are stored in the verifier, so verify_password later uses whatever a verifier names.
// A random-source or scrypt failure throws instead of returning a verifier.
PasswordVerifier make_verifier(std::string_view password) {
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1) {
    throw std::runtime_error("no random bytes for a password salt");
  }
  auto hash = derive(password, salt, kScryptN, kScryptR, kScryptP);
  if (!hash) throw std::runtime_error("scrypt failed");
  return PasswordVerifier{pyfmt::b64url_encode(salt, true), pyfmt::b64url_encode(*hash, true),
                          kScryptN, kScryptR, kScryptP};
}

bool verify_password(const PasswordVerifier& verifier, std::string_view password) {
  const auto salt = pyfmt::b64url_decode(verifier.salt);
  const auto expected = pyfmt::b64url_decode(verifier.hash);
  // The hash must decode to exactly kHashBytes, because the comparison below reads that many bytes
  // from both buffers.
  if (!salt || !expected || expected->size() != kHashBytes) return false;
  // Parameters come from the file: refuse ones that would take unbounded time or memory.
  if (verifier.n < 2 || verifier.n > (1u << 20) || verifier.r == 0 || verifier.r > 32 ||
      verifier.p == 0 || verifier.p > 16) {
    return false;
  }
  const auto got = derive(password, *salt, verifier.n, verifier.r, verifier.p);
  // derive always sizes its output to kHashBytes, so both buffers hold 32 bytes. CRYPTO_memcmp
  // takes the same time wherever they differ.
  return got && CRYPTO_memcmp(got->data(), expected->data(), kHashBytes) == 0;
}

// Writes the shape state_from_json reads. The whole-second time fields are left out and rebuilt
// from the millisecond fields on load, and price_current and profit are not kept.
Json state_to_json(const SimState& state) {
  Json doc = Json::object();
  doc["version"] = kStateVersion;
  // A state with no current account writes null, which state_from_json also accepts.
  if (state.has_current) {
    doc["current"] = Json{{"login", state.current_login}, {"server", state.current_server}};
  } else {
    doc["current"] = nullptr;
  }
  doc["next_ticket"] = state.next_ticket;
  Json accounts = Json::array();
  for (const auto& a : state.accounts) {
    Json acc = Json::object();
    acc["login"] = a.login;
    acc["server"] = a.server;
    acc["password_verifier"] =
        Json{{"kdf", "scrypt"},   {"n", a.verifier.n},       {"r", a.verifier.r},
             {"p", a.verifier.p}, {"salt", a.verifier.salt}, {"hash", a.verifier.hash}};
    acc["balance"] = a.balance;
    Json positions = Json::array();
    for (const auto& sp : a.positions) {
      const TradePosition& p = sp.position;
      Json j = Json::object();
      j["ticket"] = p.ticket;
      j["time_msc"] = p.time_msc;
      j["time_update_msc"] = p.time_update_msc;
      j["type"] = p.type;
      j["magic"] = p.magic;
      j["identifier"] = p.identifier;
      j["reason"] = p.reason;
      j["volume"] = p.volume;
      j["price_open"] = p.price_open;
      j["sl"] = p.sl;
      j["tp"] = p.tp;
      j["symbol"] = p.symbol;
      j["comment"] = p.comment;
      j["margin"] = sp.margin;
      j["checked_ms"] = sp.checked_ms;
      positions.push_back(std::move(j));
    }
    acc["positions"] = std::move(positions);
    accounts.push_back(std::move(acc));
  }
  doc["accounts"] = std::move(accounts);
  return doc;
}

SimState state_from_json(const Json& doc) {
  if (!doc.is_object()) bad("not an object");
  // Checked before any other field, so a document of another version fails on this alone.
  if (get_int(doc, "version") != kStateVersion) bad("unknown version");
  SimState s;
  const Json& current = field(doc, "current");
  if (current.is_object()) {
    s.has_current = true;
    s.current_login = get_int(current, "login");
    s.current_server = get_string(current, "server");
  } else if (!current.is_null()) {
    bad("current is neither an object nor null");
  }
  s.next_ticket = get_int(doc, "next_ticket");
  // Must lie within 1..2^62. A fresh state starts higher than 1, and the upper bound leaves room
  // to keep adding two per order.
  if (s.next_ticket < 1 || s.next_ticket > kMaxNextTicket) bad("next_ticket out of range");
  const Json& accounts = field(doc, "accounts");
  if (!accounts.is_array()) bad("accounts is not a list");
  for (const Json& acc : accounts) {
    if (!acc.is_object()) bad("an account is not an object");
    StoredAccount a;
    a.login = get_int(acc, "login");
    a.server = get_string(acc, "server");
    const Json& v = field(acc, "password_verifier");
    // Any kdf other than "scrypt" is refused, since only scrypt verifiers can be checked.
    if (!v.is_object() || get_string(v, "kdf") != "scrypt") bad("unknown password verifier");
    // A negative value from the file turns into a huge unsigned number, which verify_password's
    // range check then refuses.
    a.verifier.n = std::uint64_t(get_int(v, "n"));
    a.verifier.r = std::uint64_t(get_int(v, "r"));
    a.verifier.p = std::uint64_t(get_int(v, "p"));
    a.verifier.salt = get_string(v, "salt");
    a.verifier.hash = get_string(v, "hash");
    a.balance = get_double(acc, "balance");
    const Json& positions = field(acc, "positions");
    if (!positions.is_array()) bad("positions is not a list");
    for (const Json& j : positions) {
      if (!j.is_object()) bad("a position is not an object");
      StoredPosition sp;
      TradePosition& p = sp.position;
      p.ticket = get_int(j, "ticket");
      p.time_msc = get_int(j, "time_msc");
      // Seconds are rebuilt by integer division: 1700000000123 ms gives 1700000000 s.
      p.time = p.time_msc / 1000;
      p.time_update_msc = get_int(j, "time_update_msc");
      p.time_update = p.time_update_msc / 1000;
      p.type = int(get_int(j, "type"));
      p.magic = get_int(j, "magic");
      p.identifier = get_int(j, "identifier");
      p.reason = int(get_int(j, "reason"));
      p.volume = get_double(j, "volume");
      p.price_open = get_double(j, "price_open");
      p.sl = get_double(j, "sl");
      p.tp = get_double(j, "tp");
      p.symbol = get_string(j, "symbol");
      p.comment = get_string(j, "comment");
      sp.margin = get_double(j, "margin");
      sp.checked_ms = get_int(j, "checked_ms");
      // Positions are opened and looked at on the price path, which begins at
      // HISTORY_START_MS, and never looked at before they were opened: a file
      // that says otherwise would have the next settle walk the path over an
      // unbounded stretch.
      if (p.time_msc < HISTORY_START_MS || p.time_update_msc < p.time_msc ||
          sp.checked_ms < p.time_msc) {
        bad("position times out of order");
      }
      a.positions.push_back(std::move(sp));
    }
    s.accounts.push_back(std::move(a));
  }
  return s;
}

// Kept apart from parsing because it needs the clock. With now_ms = 1,000,000, latest is 1,000,000
// + 86,400,000 = 87,400,000, so a checked_ms of 90,000,000 throws. Only checked_ms and
// time_update_msc are tested; time_msc is already bounded by them on load.
void check_state_times(const SimState& state, std::int64_t now_ms) {
  const std::int64_t latest = now_ms + STATE_FUTURE_SLACK_MS;
  for (const auto& a : state.accounts) {
    for (const auto& sp : a.positions) {
      if (sp.checked_ms > latest || sp.position.time_update_msc > latest) {
        bad("position times after now");
      }
    }
  }
}

}  // namespace selvarin::terminal
