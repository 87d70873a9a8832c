// The simulated terminal's state file as whatever bytes a disk, another program
// or an older version left under the data directory. A document the reader
// takes writes out to one it reads back the same; the terminal built on the
// file (kept aside when unreadable) then answers the account, the positions, an
// order and a close without failing.
//
// The clock stands a week after the price history begins, so a file the reader
// takes has the terminal settle no more than that week per position.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/scratch_dir.hpp"
#include "platform/async/clock.hpp"
#include "platform/pyfmt/json_parse.hpp"
#include "platform/terminal/constants.hpp"
#include "platform/terminal/price_path.hpp"
#include "platform/terminal/sim_state.hpp"
#include "platform/terminal/simulated_terminal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace selvarin;
using namespace selvarin::terminal;

constexpr std::int64_t kNowMs = HISTORY_START_MS + 7 * 86'400'000 + 12 * 3'600'000;

void round_trip(std::string_view text) {
  const auto doc = pyfmt::parse_json_bounded<Json>(text);
  if (!doc) return;
  SimState state;
  try {
    state = state_from_json(*doc);
  } catch (const std::runtime_error&) {
    return;
  }
  const Json written = state_to_json(state);
  if (state_to_json(state_from_json(written)) != written) std::abort();
}

Json market(const std::string& symbol, int type, double volume, double price) {
  return Json{{"action", TRADE_ACTION_DEAL},
              {"symbol", symbol},
              {"volume", volume},
              {"type", type},
              {"price", price},
              {"deviation", 20},
              {"magic", 260718},
              {"comment", "fuzz"},
              {"type_time", ORDER_TIME_GTC},
              {"type_filling", ORDER_FILLING_IOC}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text);

  const fs::path& dir = fuzzing::scratch_dir();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  const fs::path file = dir / "simulated_terminal.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));

  async::ManualClock clock{async::TimePoint{std::chrono::milliseconds{kNowMs}}};
  SimulatedTerminalOptions options;
  options.state_file = file;
  SimulatedTerminal terminal(clock, options);
  if (terminal.state_was_reset() && !terminal.state_kept_as()) std::abort();
  // Onto the account last used; a fresh one would cost a password derivation per input.
  terminal.initialize({});
  terminal.account_info();
  clock.advance(std::chrono::minutes{5});
  const auto positions = terminal.positions_get({});
  if (const auto tick = terminal.symbol_info_tick("BTCUSD")) {
    terminal.order_send(market("BTCUSD", ORDER_TYPE_BUY, 0.01, tick->ask));
  }
  if (positions && !positions->empty()) {
    const TradePosition& p = positions->front();
    if (const auto tick = terminal.symbol_info_tick(p.symbol)) {
      Json close = market(p.symbol, p.type == POSITION_TYPE_BUY ? ORDER_TYPE_SELL : ORDER_TYPE_BUY,
                          p.volume, tick->bid);
      close["position"] = p.ticket;
      terminal.order_send(close);
    }
  }
  clock.advance(std::chrono::hours{30});
  terminal.account_info();
  return 0;
}
