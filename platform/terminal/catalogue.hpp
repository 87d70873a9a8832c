// The simulated broker's symbol catalogue.
//
// Forex majors and crosses, metals, indices and crypto, with the terminal's paths
// ("Forex\Majors\EURUSD"), digits, volume limits and steps, tick values and sizes
// in the account currency (USD), filling modes, and the price each one's path
// moves around. Tick values are fixed at the anchor price, so a position's profit
// is exactly move ÷ tick size × tick value × volume.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/terminal/constants.hpp"

namespace selvarin::terminal {

// When a symbol trades: forex, metals and indices close from Friday 21:00 to
// Sunday 21:00 UTC (the market clock's weekend rule); crypto never closes.
enum class MarketHours { weekdays, always };

struct SymbolSpec {
  std::string name;
  std::string description;
  std::string path;
  std::string currency_base;
  std::string currency_profit;
  std::string currency_margin;
  int digits = 5;
  int spread = 10;  // points, fixed
  int trade_calc_mode = SYMBOL_CALC_MODE_FOREX;
  int trade_mode = SYMBOL_TRADE_MODE_FULL;
  int filling_mode = SYMBOL_FILLING_FOK | SYMBOL_FILLING_IOC;
  // Money value of one tick for one lot and the tick's price size; a symbol may
  // leave them out, and then its value per price unit is the contract size.
  std::optional<double> tick_value = 1.0;
  std::optional<double> tick_size = 0.00001;
  double contract_size = 100000.0;
  double volume_min = 0.01;
  double volume_max = 100.0;
  double volume_step = 0.01;
  MarketHours hours = MarketHours::weekdays;
  double anchor = 1.0;              // the price the path moves around
  double daily_volatility = 0.005;  // typical daily move as a fraction of the price
  // A symbol the broker lists but does not quote: no tick, no bars.
  bool quoted = true;

  double point() const;
  // Money value of a price move of 1.0 for one lot.
  double value_per_price_unit() const;
};

std::vector<SymbolSpec> default_catalogue();

}  // namespace selvarin::terminal
