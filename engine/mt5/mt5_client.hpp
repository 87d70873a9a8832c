// The broker-client interface through which every subsystem talks to the
// terminal. `LiveMT5Client` (engine/mt5/client.hpp) is its one implementation;
// the engine holds one in `mt5` of AppState, made by `ensure_mt5`.
//
// No operation tests `connected`; callers do, before every read or trade. Reads
// that find nothing answer null or an empty list; order operations answer an
// OrderResult; `copy_rates` throws ClientError. Failures of the terminal layer
// itself pass through unchanged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/mt5/records.hpp"

namespace selvarin::mt5 {

// A failure the client raises instead of answering: unknown timeframe, a symbol
// that cannot be selected, no bars.
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open position and when the terminal opened it (seconds since 1970 on the
// terminal's clock).
struct OpenPosition {
  Position position;
  std::int64_t opened_at = 0;
};

// Every open position, or why they could not be read: no answer from the
// terminal is no evidence that nothing is open, so whoever settles orders by
// what is open must tell the two apart.
struct PositionsRead {
  bool ok = false;
  std::vector<OpenPosition> positions;
  std::string error;  // the terminal's last error, when not ok
};

// The answer of `connect`: {ok: true, mode: "live", login, server, message} or
// {ok: false, error: [code, text], message}.
using ConnectResult = Json;

class MT5Client {
 public:
  virtual ~MT5Client() = default;

  // True between a successful `connect` and the next `disconnect`.
  // Atomic: a connect may run on a worker thread while the loop reads this.
  // It turns true only after the connect's last terminal call, so a caller that
  // sees it true never overlaps that connect.
  std::atomic<bool> connected = false;

  virtual ConnectResult connect(std::optional<std::int64_t> login = std::nullopt,
                                const std::string& password = "", const std::string& server = "",
                                const std::string& path = "") = 0;
  virtual void disconnect() = 0;
  virtual std::optional<AccountSnapshot> account_info() = 0;
  // The terminal's status record as a map (callers read `trade_allowed`); when the
  // terminal gives none, {"connected": false}.
  virtual Json terminal_info() = 0;
  virtual std::vector<SymbolInfo> symbols(const std::string& group = "*") = 0;
  // The symbol made visible in the terminal, or null.
  virtual std::optional<SymbolInfo> ensure_symbol(const std::string& symbol) = 0;
  // Oldest first, the newest (still forming) bar last. The timeframe is one of
  // TIMEFRAMES in any letter case.
  virtual std::vector<RateBar> copy_rates(const std::string& symbol, const std::string& timeframe,
                                          int count = 200) = 0;
  // Null or empty: all symbols.
  virtual std::vector<Position> positions(
      const std::optional<std::string>& symbol = std::nullopt) = 0;
  // The number of open positions of every symbol, as `positions` of all would
  // count them (0 when the terminal gives none), without building the list.
  virtual std::size_t positions_total() { return positions(std::nullopt).size(); }
  // All open positions with their opening times, or the failure; a client that
  // cannot tell a failed read from an empty one answers a failure.
  virtual PositionsRead read_positions() {
    return PositionsRead{.ok = false, .positions = {}, .error = "positions cannot be read whole"};
  }
  virtual Json order_check(const Json& request) = 0;
  virtual OrderResult order_send(const Json& request) = 0;
  // A market order, checked with the terminal before it is sent. `side` "buy" or
  // "long" (any case) buys; anything else sells.
  virtual OrderResult place_market(const std::string& symbol, const std::string& side,
                                   double volume, double sl = 0.0, double tp = 0.0,
                                   int deviation = 20, const std::string& comment = "Selvarin",
                                   std::int64_t magic = 260718) = 0;
  virtual OrderResult close_position(std::int64_t ticket, int deviation = 20) = 0;
  virtual OrderResult modify_sl_tp(std::int64_t ticket, double sl, double tp) = 0;
};

}  // namespace selvarin::mt5
