// A paper-trading terminal behind TerminalApi, the default on platforms without
// the real one.
//
// Prices follow a seeded path that depends only on the symbol and the time, so
// bars agree across calls and restarts; market orders fill in full (never in
// part) at the ask for a buy and the bid for a sell; positions carry stop loss
// and take profit, which close them when the price path crosses them; balance,
// equity, margin and free margin follow the positions through tick value, tick
// size and leverage. Forex, metals and indices close at the weekend (Friday
// 21:00 to Sunday 21:00 UTC); crypto trades always.
//
// Accounts: the first login of a login number on a server opens a demo account
// there (any positive login, any non-empty password, any server name; no server
// means the current one, else "Selvarin-Demo"). Later logins to that account must
// give the same password, or fail with (-6, "Terminal: Authorization failed").
// A login that repeats the credentials this connection was let in with is not
// checked again until `shutdown` or a refusal.
// `initialize` without credentials attaches to the account last logged in.
//
// State: with a state file, the accounts (balance, positions), the current
// account and the ticket counter survive a restart. The file holds a salted
// scrypt verifier of each password, never the password, and is replaced by
// write-temp, fsync, rename with owner-only permissions. A file that cannot be
// read, or that names what this code never writes (a ticket counter near the
// top of its range, position instants before the price history, out of order
// or more than a day ahead of the clock), is kept aside as
// "<file>.unreadable-<UTC time stamp>" and the terminal
// starts afresh (when it cannot even be moved, it is left alone and nothing is
// kept this run).
//
// Not thread-safe: one call at a time. A call may come from another thread than
// the last one only when the two are ordered (one hands over to the next).
// Every call reads the clock once, first settling stops and targets up to that
// instant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/terminal/catalogue.hpp"
#include "platform/terminal/terminal_api.hpp"

namespace selvarin::terminal {

struct SimulatedTerminalOptions {
  // Where the accounts are kept; empty keeps nothing.
  std::filesystem::path state_file;
  std::vector<SymbolSpec> symbols = default_catalogue();
  double initial_balance = 10000.0;
  std::int64_t leverage = 100;
  std::string currency = "USD";
  std::string default_server = "Selvarin-Demo";
  // Keep a log of the calls made (tests read it); off, nothing is kept.
  bool record_calls = false;
};

// One call as the terminal received it. A password is never recorded: its
// presence shows as "***".
struct TerminalCall {
  std::string function;
  Json args;
};

class SimulatedTerminal final : public TerminalApi {
 public:
  explicit SimulatedTerminal(async::Clock& clock, SimulatedTerminalOptions options = {});
  ~SimulatedTerminal() override;
  SimulatedTerminal(const SimulatedTerminal&) = delete;
  SimulatedTerminal& operator=(const SimulatedTerminal&) = delete;

  bool initialize(const InitializeArgs& args) override;
  bool login(std::int64_t login, const std::string& password, const std::string& server) override;
  void shutdown() override;
  LastError last_error() const override;
  std::optional<AccountInfo> account_info() override;
  std::optional<TerminalInfo> terminal_info() override;
  std::optional<std::vector<SymbolInfo>> symbols_get(std::string_view group) override;
  bool symbol_select(std::string_view symbol, bool enable) override;
  std::optional<SymbolInfo> symbol_info(std::string_view symbol) override;
  std::optional<Tick> symbol_info_tick(std::string_view symbol) override;
  std::optional<std::vector<RateRow>> copy_rates_from_pos(std::string_view symbol, int timeframe,
                                                          int start_pos, int count) override;
  std::optional<std::vector<TradePosition>> positions_get(const PositionsFilter& filter) override;
  std::optional<std::int64_t> positions_total() override;
  std::optional<OrderCheckResult> order_check(const Json& request) override;
  std::optional<OrderSendResult> order_send(const Json& request) override;

  // The terminal's "Algo Trading" button; off, every trade request answers
  // 10027. Not kept across restarts.
  void set_auto_trading(bool allowed);

  // How many scrypt derivations the passwords given so far cost: the price of
  // a connect, for the tests and benchmarks that count it.
  std::size_t password_derivations() const;

  // The calls received so far (with `record_calls`), oldest first.
  const std::vector<TerminalCall>& calls() const;
  void clear_calls();

  // The unreadable state file was set aside at construction.
  bool state_was_reset() const;
  // Where the unreadable file was kept; empty when none was, or it could not be moved.
  const std::optional<std::filesystem::path>& state_kept_as() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace selvarin::terminal
