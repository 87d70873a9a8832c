/*
 * Checks how snapshot_dict turns the engine's record types into JSON and how the timeframe table
 * maps names to the terminal's codes. Each record is built by aggregate initialisation in field
 * order, converted by snapshot_dict, and dumped by pyfmt::dumps. The dump is compared as exact
 * text, so both key order and number formatting are pinned down. OrderResult's optional terminal
 * fields become null when unset. A plain Json value passes through snapshot_dict unchanged.
 */
#include "engine/mt5/records.hpp"

#include <gtest/gtest.h>

#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::mt5 {
namespace {

// The JSON text is what the HTTP API, the agent and the journal carry: keys in
// field order, floats as floats even when whole, absent values as null.
TEST(SnapshotDict, EachRecordInFieldOrder) {
  // Positional fields in declaration order, so the expected JSON keys below follow the same order.
  AccountSnapshot account{51234567, 10000.0, 10012.5, 108.5,           9904.0,  100,
                          "USD",    0,       "Demo",  "Selvarin-Demo", "Broker"};
  SymbolInfo symbol{"EURUSD",
                    "Euro vs US Dollar",
                    "Forex\\Majors\\EURUSD",
                    5,
                    0.00001,
                    0.01,
                    100.0,
                    0.01,
                    4,
                    10,
                    3,
                    1.0,
                    0.00001};
  RateBar bar{1709728440, 1.0851, 1.0853, 1.085, 1.0852, 57, 10, 0};
  Position position{5000001, "EURUSD", 0, 0.1, 1.0851, 0, 1.09, 1.0852, 1.0, 260718, "Selvarin"};
  struct Case {
    const char* name;
    Json dict;
    const char* text;
  };
  // Whole floats keep ".0", as in 10000.0, and tiny ones print in exponent form, as in 1e-05. This
  // matches Python's float repr.
  const Case cases[] = {
      {"account", snapshot_dict(account),
       R"({"login": 51234567, "balance": 10000.0, "equity": 10012.5, "margin": 108.5, )"
       R"("free_margin": 9904.0, "leverage": 100, "currency": "USD", "trade_mode": 0, )"
       R"("name": "Demo", "server": "Selvarin-Demo", "company": "Broker"})"},
      {"symbol", snapshot_dict(symbol),
       R"({"name": "EURUSD", "description": "Euro vs US Dollar", "path": "Forex\\Majors\\EURUSD", )"
       R"("digits": 5, "point": 1e-05, "volume_min": 0.01, "volume_max": 100.0, )"
       R"("volume_step": 0.01, "trade_mode": 4, "spread": 10, "filling_mode": 3, )"
       R"("trade_tick_value": 1.0, "trade_tick_size": 1e-05})"},
      {"bar", snapshot_dict(bar),
       R"({"time": 1709728440, "open": 1.0851, "high": 1.0853, "low": 1.085, "close": 1.0852, )"
       R"("tick_volume": 57, "spread": 10, "real_volume": 0})"},
      {"position", snapshot_dict(position),
       R"({"ticket": 5000001, "symbol": "EURUSD", "type": 0, "volume": 0.1, "price_open": 1.0851, )"
       R"("sl": 0.0, "tp": 1.09, "price_current": 1.0852, "profit": 1.0, "magic": 260718, )"
       R"("comment": "Selvarin"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pyfmt::dumps(c.dict), c.text);
  }
}

TEST(SnapshotDict, OwnFailureLeavesTheTerminalFieldsNull) {
  // Only ok, retcode and comment are set, so every terminal field dumps as null.
  OrderResult own{false, 10013, "Invalid symbol"};
  EXPECT_EQ(pyfmt::dumps(snapshot_dict(own)),
            R"({"ok": false, "retcode": 10013, "comment": "Invalid symbol", "order": null, )"
            R"("deal": null, "volume": null, "price": null, "request_id": null, "raw": null})");

  // With every field set, raw is nested as the map itself rather than as a string.
  OrderResult sent{true,   10009, "Request executed",      5000003, 5000004, 0.1,
                   1.0852, 7,     Json{{"retcode", 10009}}};
  EXPECT_EQ(pyfmt::dumps(snapshot_dict(sent)),
            R"({"ok": true, "retcode": 10009, "comment": "Request executed", "order": 5000003, )"
            R"("deal": 5000004, "volume": 0.1, "price": 1.0852, "request_id": 7, )"
            R"("raw": {"retcode": 10009}})");
}

TEST(SnapshotDict, TickValueAndSizeDefaultToZeroNotNull) {
  // A default SymbolInfo dumps its tick value and size as 0.0, not null, so readers always find a
  // number.
  const Json dict = snapshot_dict(SymbolInfo{});
  EXPECT_EQ(pyfmt::dumps(dict["trade_tick_value"]), "0.0");
  EXPECT_EQ(pyfmt::dumps(dict["trade_tick_size"]), "0.0");
}

TEST(SnapshotDict, AnyOtherValueIsCopied) {
  const Json map{{"connected", false}, {"nested", {1, 2.0}}};
  EXPECT_EQ(snapshot_dict(map), map);
}

// The names are case-sensitive: "h4" finds nothing here, and the client upper-cases names before
// looking them up.
TEST(Timeframes, NineNamesWithTheTerminalsCodes) {
  ASSERT_EQ(TIMEFRAMES.size(), 9u);
  EXPECT_EQ(timeframe_code("H4"), 16388);
  EXPECT_EQ(timeframe_code("MN1"), 49153);
  EXPECT_EQ(timeframe_code("h4"), std::nullopt);  // the client upper-cases first
  EXPECT_EQ(timeframe_code("H2"), std::nullopt);
}

}  // namespace
}  // namespace selvarin::mt5
