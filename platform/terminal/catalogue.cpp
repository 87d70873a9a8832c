/*
 * Builds the simulated broker's default symbol list. The `forex` helper derives a pair's
 * currencies, digits and tick values from its six-letter name and a conversion factor, while `cfd`
 * copies the explicit fields of a `Cfd` record and uses the profit currency as the margin
 * currency. In both, tick size equals the point and tick value is contract size × point × USD per
 * profit-currency unit, so `value_per_price_unit` comes back to contract size × that factor.
 * `default_catalogue` appends the forex pairs first, then metals, indices and crypto, in a fixed
 * order.
 */
#include "platform/terminal/catalogue.hpp"

#include <cmath>

namespace selvarin::terminal {

double SymbolSpec::point() const {
  // Literals, so that a point compares equal to the price step written in code.
  static constexpr double kPoints[] = {1.0, 0.1, 0.01, 0.001, 0.0001, 0.00001, 0.000001, 0.0000001};
  // Digits 0 to 7 index the table (5 gives 0.00001); any other count falls through to pow, so
  // digits 8 gives 1e-8 and digits -1 gives 10.
  if (digits >= 0 && digits < 8) return kPoints[digits];
  return std::pow(10.0, -digits);
}

double SymbolSpec::value_per_price_unit() const {
  // Both values must be present and the size positive; otherwise the contract size stands in,
  // which also avoids dividing by zero. For EURUSD, 1.0 / 0.00001 gives 100000.
  if (tick_value && tick_size && *tick_size > 0.0) return *tick_value / *tick_size;
  return contract_size;
}

namespace {

// Tick values of pairs quoted in another currency are converted at these rates,
// once: the simulated broker does not re-price them as the rate moves.
constexpr double kUsdJpy = 150.0;
constexpr double kUsdChf = 0.88;
constexpr double kUsdCad = 1.355;
constexpr double kGbpUsd = 1.265;
constexpr double kAudUsd = 0.66;
constexpr double kEurUsd = 1.085;

// `usd_per_quote_unit` converts one unit of the profit (quote) currency into USD; a name shorter
// than three characters makes `substr` throw std::out_of_range.
SymbolSpec forex(std::string name, std::string description, const std::string& group, double anchor,
                 int spread, double daily_volatility, double usd_per_quote_unit) {
  SymbolSpec s;
  s.currency_base = name.substr(0, 3);
  s.currency_profit = name.substr(3, 3);
  s.currency_margin = s.currency_base;
  // The path and both currencies read `name`, so they must be built before it is moved into the
  // spec.
  s.path = "Forex\\" + group + "\\" + name;
  s.name = std::move(name);
  s.description = std::move(description);
  // Digits must be set before `point()` is called below, because the point is derived from them.
  s.digits = s.currency_profit == "JPY" ? 3 : 5;
  s.spread = spread;
  s.trade_calc_mode = SYMBOL_CALC_MODE_FOREX;
  s.filling_mode = SYMBOL_FILLING_FOK | SYMBOL_FILLING_IOC;
  s.contract_size = 100000.0;
  s.tick_size = s.point();
  // For USDJPY: 100000 × 0.001 × (1/150) ≈ 0.667 USD per tick per lot.
  s.tick_value = s.contract_size * s.point() * usd_per_quote_unit;
  s.volume_min = 0.01;
  s.volume_max = 100.0;
  s.volume_step = 0.01;
  s.hours = MarketHours::weekdays;
  s.anchor = anchor;
  s.daily_volatility = daily_volatility;
  return s;
}

// `default_catalogue` fills this by position in a braced list, so reordering or inserting fields
// silently shifts every entry's values.
struct Cfd {
  std::string name;
  std::string description;
  std::string path;
  std::string base;
  std::string profit;
  int digits;
  int spread;
  double contract_size;
  double usd_per_profit_unit;
  double volume_min;
  double volume_max;
  double volume_step;
  int filling_mode;
  MarketHours hours;
  double anchor;
  double daily_volatility;
};

// Unlike `forex`, margin is held in the profit currency, and digits must come from the record
// before the point is derived.
SymbolSpec cfd(Cfd c) {
  SymbolSpec s;
  s.name = std::move(c.name);
  s.description = std::move(c.description);
  s.path = std::move(c.path);
  s.currency_base = std::move(c.base);
  s.currency_profit = std::move(c.profit);
  s.currency_margin = s.currency_profit;
  s.digits = c.digits;
  s.spread = c.spread;
  s.trade_calc_mode = SYMBOL_CALC_MODE_CFD;
  s.filling_mode = c.filling_mode;
  s.contract_size = c.contract_size;
  s.tick_size = s.point();
  // For XAUUSD: 100 × 0.01 × 1.0 = 1.0 USD per tick; for GER40: 1 × 0.1 × 1.085 = 0.1085.
  s.tick_value = c.contract_size * s.point() * c.usd_per_profit_unit;
  s.volume_min = c.volume_min;
  s.volume_max = c.volume_max;
  s.volume_step = c.volume_step;
  s.hours = c.hours;
  s.anchor = c.anchor;
  s.daily_volatility = c.daily_volatility;
  return s;
}

}  // namespace

std::vector<SymbolSpec> default_catalogue() {
  constexpr int kFokIoc = SYMBOL_FILLING_FOK | SYMBOL_FILLING_IOC;
  constexpr auto kWeekdays = MarketHours::weekdays;
  constexpr auto kAlways = MarketHours::always;
  std::vector<SymbolSpec> c;
  c.push_back(forex("EURUSD", "Euro vs US Dollar", "Majors", 1.085, 10, 0.005, 1.0));
  c.push_back(forex("GBPUSD", "Great Britain Pound vs US Dollar", "Majors", 1.265, 14, 0.006, 1.0));
  // The last argument is 1.0 when USD is the quote currency, 1 / the USD rate when USD is the base
  // currency (JPY, CHF, CAD quotes), and the pair's own rate when the quote currency is GBP or
  // AUD.
  c.push_back(
      forex("USDJPY", "US Dollar vs Japanese Yen", "Majors", 150.0, 14, 0.006, 1 / kUsdJpy));
  c.push_back(forex("USDCHF", "US Dollar vs Swiss Franc", "Majors", 0.88, 15, 0.005, 1 / kUsdChf));
  c.push_back(forex("AUDUSD", "Australian Dollar vs US Dollar", "Majors", 0.66, 12, 0.007, 1.0));
  c.push_back(
      forex("USDCAD", "US Dollar vs Canadian Dollar", "Majors", 1.355, 16, 0.005, 1 / kUsdCad));
  c.push_back(forex("NZDUSD", "New Zealand Dollar vs US Dollar", "Majors", 0.61, 18, 0.007, 1.0));
  c.push_back(forex("EURGBP", "Euro vs Great Britain Pound", "Crosses", 0.858, 15, 0.004, kGbpUsd));
  c.push_back(forex("EURJPY", "Euro vs Japanese Yen", "Crosses", 162.5, 20, 0.006, 1 / kUsdJpy));
  c.push_back(forex("GBPJPY", "Great Britain Pound vs Japanese Yen", "Crosses", 190.0, 28, 0.008,
                    1 / kUsdJpy));
  c.push_back(forex("AUDJPY", "Australian Dollar vs Japanese Yen", "Crosses", 99.0, 22, 0.008,
                    1 / kUsdJpy));
  c.push_back(forex("EURCHF", "Euro vs Swiss Franc", "Crosses", 0.955, 20, 0.004, 1 / kUsdChf));
  c.push_back(forex("EURAUD", "Euro vs Australian Dollar", "Crosses", 1.645, 25, 0.006, kAudUsd));
  c.push_back(forex("GBPCHF", "Great Britain Pound vs Swiss Franc", "Crosses", 1.115, 28, 0.006,
                    1 / kUsdChf));
  c.push_back(cfd({"XAUUSD", "Gold vs US Dollar", "Metals\\XAUUSD", "XAU", "USD", 2, 25, 100.0, 1.0,
                   0.01, 50.0, 0.01, kFokIoc, kWeekdays, 2000.0, 0.01}));
  c.push_back(cfd({"XAGUSD", "Silver vs US Dollar", "Metals\\XAGUSD", "XAG", "USD", 3, 30, 5000.0,
                   1.0, 0.01, 50.0, 0.01, kFokIoc, kWeekdays, 23.0, 0.015}));
  c.push_back(cfd({"US30", "Wall Street 30", "Indices\\US30", "USD", "USD", 1, 20, 1.0, 1.0, 0.1,
                   50.0, 0.1, SYMBOL_FILLING_IOC, kWeekdays, 38000.0, 0.008}));
  c.push_back(cfd({"US500", "US 500", "Indices\\US500", "USD", "USD", 2, 50, 1.0, 1.0, 0.1, 50.0,
                   0.1, SYMBOL_FILLING_IOC, kWeekdays, 5000.0, 0.008}));
  c.push_back(cfd({"NAS100", "US Tech 100", "Indices\\NAS100", "USD", "USD", 1, 15, 1.0, 1.0, 0.1,
                   50.0, 0.1, SYMBOL_FILLING_IOC, kWeekdays, 17500.0, 0.01}));
  c.push_back(cfd({"GER40", "Germany 40", "Indices\\GER40", "EUR", "EUR", 1, 12, 1.0, kEurUsd, 0.1,
                   50.0, 0.1, SYMBOL_FILLING_IOC, kWeekdays, 17000.0, 0.009}));
  c.push_back(cfd({"UK100", "UK 100", "Indices\\UK100", "GBP", "GBP", 1, 15, 1.0, kGbpUsd, 0.1,
                   50.0, 0.1, SYMBOL_FILLING_IOC, kWeekdays, 7700.0, 0.008}));
  // With 0 digits the point is 1.0, so one tick is worth 1 × 1 × (1/150) USD per lot.
  c.push_back(cfd({"JP225", "Japan 225", "Indices\\JP225", "JPY", "JPY", 0, 10, 1.0, 1 / kUsdJpy,
                   1.0, 100.0, 1.0, SYMBOL_FILLING_IOC, kWeekdays, 38000.0, 0.01}));
  // Crypto trades around the clock with fill-or-kill only; the other CFDs here use
  // immediate-or-cancel, apart from the metals, which allow both.
  c.push_back(cfd({"BTCUSD", "Bitcoin vs US Dollar", "Crypto\\BTCUSD", "BTC", "USD", 2, 2500, 1.0,
                   1.0, 0.01, 10.0, 0.01, SYMBOL_FILLING_FOK, kAlways, 60000.0, 0.03}));
  c.push_back(cfd({"ETHUSD", "Ethereum vs US Dollar", "Crypto\\ETHUSD", "ETH", "USD", 2, 200, 1.0,
                   1.0, 0.01, 100.0, 0.01, SYMBOL_FILLING_FOK, kAlways, 3000.0, 0.035}));
  c.push_back(cfd({"LTCUSD", "Litecoin vs US Dollar", "Crypto\\LTCUSD", "LTC", "USD", 2, 20, 1.0,
                   1.0, 0.1, 1000.0, 0.1, SYMBOL_FILLING_FOK, kAlways, 80.0, 0.04}));
  c.push_back(cfd({"XRPUSD", "Ripple vs US Dollar", "Crypto\\XRPUSD", "XRP", "USD", 5, 200, 1.0,
                   1.0, 100.0, 1000000.0, 100.0, SYMBOL_FILLING_FOK, kAlways, 0.55, 0.045}));
  c.push_back(cfd({"SOLUSD", "Solana vs US Dollar", "Crypto\\SOLUSD", "SOL", "USD", 2, 40, 1.0, 1.0,
                   0.1, 1000.0, 0.1, SYMBOL_FILLING_FOK, kAlways, 140.0, 0.05}));
  return c;
}

}  // namespace selvarin::terminal
