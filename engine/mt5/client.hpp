// The live terminal client over the terminal layer, and how the engine makes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/mt5/mt5_client.hpp"
#include "platform/async/clock.hpp"
#include "platform/terminal/terminal_api.hpp"

namespace selvarin {
struct AppState;
}

namespace selvarin::mt5 {

// The tag of the engine's own orders.
inline constexpr std::int64_t ENGINE_MAGIC = 260718;

// The refusal text when no terminal client interface is available.
inline constexpr const char* TERMINAL_UNAVAILABLE_MESSAGE =
    "MetaTrader 5 terminal interface unavailable. Install MetaTrader 5 and its client "
    "package on Windows.";

// Drives a terminal through TerminalApi. Keeps no cache: every operation asks the
// terminal again. The terminal is shared: clients come and go (the engine makes a
// new one on every connect), the terminal stays.
class LiveMT5Client final : public MT5Client {
 public:
  explicit LiveMT5Client(std::shared_ptr<terminal::TerminalApi> terminal);

  ConnectResult connect(std::optional<std::int64_t> login = std::nullopt,
                        const std::string& password = "", const std::string& server = "",
                        const std::string& path = "") override;
  void disconnect() override;
  std::optional<AccountSnapshot> account_info() override;
  Json terminal_info() override;
  std::vector<SymbolInfo> symbols(const std::string& group = "*") override;
  std::optional<SymbolInfo> ensure_symbol(const std::string& symbol) override;
  std::vector<RateBar> copy_rates(const std::string& symbol, const std::string& timeframe,
                                  int count = 200) override;
  std::vector<Position> positions(const std::optional<std::string>& symbol = std::nullopt) override;
  std::size_t positions_total() override;
  PositionsRead read_positions() override;
  Json order_check(const Json& request) override;
  OrderResult order_send(const Json& request) override;
  OrderResult place_market(const std::string& symbol, const std::string& side, double volume,
                           double sl = 0.0, double tp = 0.0, int deviation = 20,
                           const std::string& comment = "Selvarin",
                           std::int64_t magic = ENGINE_MAGIC) override;
  OrderResult close_position(std::int64_t ticket, int deviation = 20) override;
  OrderResult modify_sl_tp(std::int64_t ticket, double sl, double tp) override;

 private:
  int filling_type(const std::string& symbol);
  std::string last_error_text() const;

  std::shared_ptr<terminal::TerminalApi> terminal_;
};

// The terminal that new clients are bound to; null removes it.
void set_terminal(std::shared_ptr<terminal::TerminalApi> terminal);
std::shared_ptr<terminal::TerminalApi> current_terminal();

// A new client over the installed terminal. Refusal (TERMINAL_UNAVAILABLE_MESSAGE)
// when there is none.
std::shared_ptr<LiveMT5Client> create_mt5_client();

// The file under the data directory where the simulated terminal keeps its state.
inline constexpr const char* SIMULATED_TERMINAL_STATE_FILE = "simulated_terminal.json";

// Sets up the simulated terminal with its state under `data_dir`, installs it as
// the terminal, and makes `create_mt5_client` the factory of `state.mt5_factory`.
// Logs a warning when an unreadable state file had to be set aside.
void install_mt5_factory(AppState& state, const std::filesystem::path& data_dir,
                         async::Clock& clock = async::system_clock());

}  // namespace selvarin::mt5
