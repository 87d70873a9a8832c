// The terminal's client interface: its own functions under their own names.
//
// This is the one seam between the engine and a trading terminal. Answers follow
// the terminal: a function that fails gives nothing (false, nullopt) and leaves
// the reason in `last_error`; a successful call sets it to (1, "Success"). Before
// `initialize` and after `shutdown` every call fails with
// (-10004, "No IPC connection").
//
// Trade requests are maps keyed by the terminal's request field names (`action`,
// `symbol`, `volume`, `type`, `price`, `sl`, `tp`, `deviation`, `magic`,
// `comment`, `type_time`, `type_filling`, `position`, ...). A request that is not
// such a map, or whose fields have the wrong kinds, gives nothing with
// (-2, "Terminal: Invalid params"); a well-formed request always gets a reply,
// whose `retcode` says whether it passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/records.hpp"

namespace selvarin::terminal {

// The named arguments of `initialize`; only the ones that are set are passed.
struct InitializeArgs {
  std::optional<std::string> path = std::nullopt;
  std::optional<std::int64_t> login = std::nullopt;
  std::optional<std::string> password = std::nullopt;
  std::optional<std::string> server = std::nullopt;
};

// Which positions `positions_get` answers: all (nothing set), those of one symbol
// (exact name), or the one with a ticket.
struct PositionsFilter {
  std::optional<std::string> symbol = std::nullopt;
  std::optional<std::int64_t> ticket = std::nullopt;
};

class TerminalApi {
 public:
  virtual ~TerminalApi() = default;

  // Attaches to the terminal; with credentials, also authorises that account.
  virtual bool initialize(const InitializeArgs& args) = 0;
  // Switches to (and authorises) another account.
  virtual bool login(std::int64_t login, const std::string& password,
                     const std::string& server) = 0;
  virtual void shutdown() = 0;
  virtual LastError last_error() const = 0;

  virtual std::optional<AccountInfo> account_info() = 0;
  virtual std::optional<TerminalInfo> terminal_info() = 0;

  // The symbols whose names match `group`: comma-separated masks with `*` as
  // wildcard, each `!`-prefixed mask removing what it matches, applied in order
  // ("*,!*JPY*" is everything but the yen crosses). Case does not matter.
  virtual std::optional<std::vector<SymbolInfo>> symbols_get(std::string_view group) = 0;
  // Shows (`enable` true) or hides the symbol in Market Watch; false for a symbol
  // the terminal does not know.
  virtual bool symbol_select(std::string_view symbol, bool enable) = 0;
  virtual std::optional<SymbolInfo> symbol_info(std::string_view symbol) = 0;
  virtual std::optional<Tick> symbol_info_tick(std::string_view symbol) = 0;

  // `count` bars of `timeframe` (a TIMEFRAME_* code) counted back from
  // `start_pos` (0 is the current, still forming bar), oldest first. Fewer when
  // the history is shorter.
  virtual std::optional<std::vector<RateRow>> copy_rates_from_pos(std::string_view symbol,
                                                                  int timeframe, int start_pos,
                                                                  int count) = 0;

  virtual std::optional<std::vector<TradePosition>> positions_get(
      const PositionsFilter& filter) = 0;
  // How many positions are open: the length of `positions_get` of all, for a
  // caller that needs only the number and not every position built and copied.
  // A terminal that can count them where they are overrides this.
  virtual std::optional<std::int64_t> positions_total() {
    const auto all = positions_get({});
    if (!all) return std::nullopt;
    return static_cast<std::int64_t>(all->size());
  }

  // Would the request pass? retcode 0 when it would, with the account as it would
  // be afterwards; otherwise the code that sending it would get.
  virtual std::optional<OrderCheckResult> order_check(const Json& request) = 0;
  virtual std::optional<OrderSendResult> order_send(const Json& request) = 0;
};

}  // namespace selvarin::terminal
