// What the simulated terminal keeps across restarts, and how it keeps it.
//
// The accounts with their balances and open positions, the current account and
// the ticket counter, as one JSON document. A password is kept only as a salted
// scrypt verifier.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/records.hpp"

namespace selvarin::terminal {

struct PasswordVerifier {
  std::string salt;  // URL-safe Base64
  std::string hash;  // URL-safe Base64
  std::uint64_t n = 0;
  std::uint64_t r = 0;
  std::uint64_t p = 0;
};

// A new verifier with a random salt.
PasswordVerifier make_verifier(std::string_view password);
// Constant-time comparison; false for a verifier that cannot be used.
bool verify_password(const PasswordVerifier& verifier, std::string_view password);

struct StoredPosition {
  TradePosition position;  // price_current and profit are not kept
  double margin = 0.0;
  // Stops and targets have been looked at up to this instant (ms since 1970).
  std::int64_t checked_ms = 0;
};

struct StoredAccount {
  std::int64_t login = 0;
  std::string server;
  PasswordVerifier verifier;
  double balance = 0.0;
  std::vector<StoredPosition> positions;
};

struct SimState {
  bool has_current = false;
  std::int64_t current_login = 0;
  std::string current_server;
  std::int64_t next_ticket = 0;
  std::vector<StoredAccount> accounts;
};

Json state_to_json(const SimState& state);
// Throws std::runtime_error on a document that is not a state this code wrote:
// missing or mistyped fields, a ticket counter near the top of its range, or
// position instants before the price history or out of order.
SimState state_from_json(const Json& doc);

// The latest instant a state kept at `now` may name; later ones are refused on
// load (a clock set back by more than this, or a file made up).
inline constexpr std::int64_t STATE_FUTURE_SLACK_MS = 24ll * 3'600'000;
// Throws std::runtime_error when a position of `state` names an instant later
// than `now_ms` + STATE_FUTURE_SLACK_MS.
void check_state_times(const SimState& state, std::int64_t now_ms);

}  // namespace selvarin::terminal
