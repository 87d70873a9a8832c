// Position size, risk-reward and the calculator as the model calls them.
#include <gmock/gmock.h>

#include "engine/tests/tools/tool_fixture.hpp"
#include "engine/tools/calculator.hpp"
#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::tools::testing {
namespace {

// A symbol of the terminal's catalogue with the given trading data.
// `digits` sets the point; 400 digits make it 0.
terminal::SymbolSpec spec(const std::string& name, std::optional<double> tick_size,
                          std::optional<double> tick_value, int digits, double step, double vmin,
                          double vmax) {
  // Starting from the first catalogue entry keeps every field not set here at that entry's values,
  // so each test symbol differs only in its name, tick data, digits and volume bounds.
  terminal::SymbolSpec s = terminal::default_catalogue().front();
  s.name = name;
  s.tick_size = tick_size;
  s.tick_value = tick_value;
  s.digits = digits;
  s.volume_step = step;
  s.volume_min = vmin;
  s.volume_max = vmax;
  return s;
}

// Reassigns the fixture's terminal and client to a terminal holding five symbols, each lacking a
// different piece of trading data, and points the app state's mt5 at the new client.
class PositionSize : public ToolWorld {
 protected:
  PositionSize() {
    terminal::SimulatedTerminalOptions o;
    // PLAIN has every value; BIGMIN needs at least 2.0 lots; NOTICKVAL has no tick value;
    // POINTONLY has no tick size and 3 digits; NOTICKS has neither tick value, 400 digits and a
    // volume step of 0.
    o.symbols = {spec("PLAIN", 0.00001, 1.0, 5, 0.01, 0.01, 100.0),
                 spec("BIGMIN", 0.00001, 1.0, 5, 0.01, 2.0, 100.0),
                 spec("NOTICKVAL", 0.0001, std::nullopt, 5, 0.01, 0.01, 100.0),
                 spec("POINTONLY", std::nullopt, 1.0, 3, 0.01, 0.01, 100.0),
                 spec("NOTICKS", std::nullopt, std::nullopt, 400, 0.0, 0.01, 100.0)};
    sim = std::make_shared<terminal::SimulatedTerminal>(clock, o);
    client = std::make_shared<mt5::LiveMT5Client>(sim);
    // The connect must succeed here, or every sizing call would come back with the not-connected
    // refusal that RefusesInTheirOrder expects only after a disconnect.
    EXPECT_EQ(client->connect(1001, "demo-pass", "Selvarin-Demo")["ok"], true);
    st.mt5 = client;
  }
  // risk_pct is left out of the arguments unless given, so the tool's own default applies; the
  // first test shows it reported as 1.0.
  Json size(const std::string& symbol, double entry, double stop, std::optional<double> pct = {}) {
    Json args{{"symbol", symbol}, {"entry", entry}, {"stop_loss", stop}};
    if (pct) args["risk_pct"] = *pct;
    return call("calculate_position_size", args.dump());
  }
};

TEST_F(PositionSize, RoundsDownWithoutToleranceAndReportsWhatItUsed) {
  // At 1 % the risk is 100, so equity is 10000. The stop distance of 1.1 - 1.095 comes out
  // slightly above 0.005 in doubles, so the raw size is 100 / (distance / 0.00001 * 1.0), just
  // under 0.2. Cutting it down to the 0.01 step gives 0.19, not 0.2.
  const Json out = size("PLAIN", 1.1, 1.095);
  ASSERT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["risk_amount"], 100.0);
  EXPECT_GT(out["stop_distance"].get<double>(), 0.005);
  EXPECT_EQ(out["suggested_lots"], 0.19);
  EXPECT_EQ(out["risk_pct"], 1.0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  // The reply's keys must come in exactly this order, so reordering the tool's output fails here.
  EXPECT_THAT(keys, ::testing::ElementsAre("ok", "symbol", "equity", "risk_pct", "risk_amount",
                                           "stop_distance", "suggested_lots", "tick_value",
                                           "tick_size", "volume_min", "volume_max", "volume_step"));
}

TEST_F(PositionSize, FallbacksAndBoundsOfTheTable) {
  // The minimum volume wins over max_lot.
  EXPECT_EQ(size("BIGMIN", 1.1, 1.095)["suggested_lots"], 2.0);
  // A risk of 0 % counts: the raw size is 0, reported as the minimum volume.
  EXPECT_EQ(size("PLAIN", 1.1, 1.095, 0.0)["suggested_lots"], 0.01);
  // With no tick value the tool reports tick size times 100000: 0.0001 * 100000 = 10.
  const Json no_value = size("NOTICKVAL", 1.1, 1.095);
  EXPECT_EQ(no_value["tick_value"], 0.0001 * 100000.0);
  // With no tick size the point of a 3-digit symbol, 0.001, is reported instead.
  EXPECT_EQ(size("POINTONLY", 1.1, 1.095)["tick_size"], 0.001);
  const Json no_ticks = size("NOTICKS", 1.1, 1.095);
  // With no tick size and a point of 0, the tick size falls back to 0.0001, while the step of 0 is
  // reported as it stands.
  EXPECT_EQ(no_ticks["tick_size"], 0.0001);
  EXPECT_EQ(no_ticks["volume_step"], 0.0);
}

TEST_F(PositionSize, RefusesInTheirOrder) {
  // The connection is checked before the symbol, and the symbol before the stop: after the
  // disconnect, the unknown symbol gets the connection error.
  EXPECT_EQ(size("NOSUCH", 1.1, 1.1)["error"], "Account or symbol unavailable");
  EXPECT_EQ(size("PLAIN", 1.1, 1.1)["error"], "Stop distance must be positive");
  client->disconnect();
  EXPECT_EQ(size("NOSUCH", 1.1, 1.1)["error"], "MT5 not connected");
}

TEST_F(ToolWorld, RiskRewardThresholdsUseTheUnroundedRatio) {
  EXPECT_EQ(
      call_text("calculate_risk_reward", R"({"entry": 1.0, "stop_loss": 1.0, "take_profit": 2})"),
      R"({"ok": false, "error": "Risk distance must be positive"})");
  // Risk 10 - 8 = 2 and reward 13 - 10 = 3 give a ratio of 1.5, which meets the 1.5 mark but not
  // 2. Comparing the dumps checks the key order as well as the values.
  const Json out =
      call("calculate_risk_reward", R"({"entry": 10, "stop_loss": 8, "take_profit": 13})");
  EXPECT_EQ(out.dump(), Json({{"ok", true},
                              {"risk", 2.0},
                              {"reward", 3.0},
                              {"risk_reward", 1.5},
                              {"meets_1_5r", true},
                              {"meets_2r", false}})
                            .dump());
}

TEST_F(ToolWorld, TheCalculatorToolWritesWholeNumbersAsIntegers) {
  EXPECT_EQ(call_text("run_math_calculation", R"({"expression": "2 + 5"})"),
            R"({"ok": true, "expression": "2 + 5", "result": 7})");
  EXPECT_EQ(call_text("run_math_calculation", R"({"expression": "7 / 2"})"),
            R"({"ok": true, "expression": "7 / 2", "result": 3.5})");
  EXPECT_EQ(call_text("run_math_calculation", R"({"expression": "x + 1"})"),
            R"({"ok": false, "error": "Name not allowed: x"})");
}

struct Case {
  const char* expression;
  const char* expected;  // the JSON of the value, or "!" and the error
};

// Flattens a result to one string: errors get a "!" prefix, integers print through to_string, and
// doubles print through float_repr, so 1e5 shows as "100000.0".
std::string answer(const std::string& expression) {
  const CalcResult r = calculate(expression);
  if (!r.ok) return "!" + r.error;
  if (std::holds_alternative<std::int64_t>(r.value))
    return std::to_string(std::get<std::int64_t>(r.value));
  return selvarin::pyfmt::float_repr(std::get<double>(r.value));
}

// Python's rules hold throughout: power binds tighter than unary minus and groups to the right (2
// ** 9 = 512), round ties go to even, the remainder takes the divisor's sign, / always yields a
// float, and pow(3, -1, 7) is the inverse 5 because 3 * 5 = 15 leaves 1 mod 7.
TEST(Calculator, AnswersAsPythonDoes) {
  const Case cases[] = {
      {"-2 ** 2", "-4"},
      {"2 ** -1", "0.5"},
      {"2 ** 3 ** 2", "512"},
      {"round(2.5)", "2"},
      {"round(3.5)", "4"},
      {"round(2.675, 2)", "2.67"},
      {"round(1250, -2)", "1200"},
      {"-7 % 4", "1"},
      {"7 % -4", "-1"},
      {"-7.5 % 2", "0.5"},
      {"1e5", "100000.0"},
      {"1E-3 * 2", "0.002"},
      {".5 + 1.", "1.5"},
      {"(1 + 2) * 3 - 4 / 2", "7.0"},
      {"abs(-3) + min(4, 2.5, 9) + max(1, 2)", "7.5"},
      {"pow(2, 10)", "1024"},
      {"pow(3, 200, 7)", "2"},
      {"pow(3, -1, 7)", "5"},
      {"pow(-2, 3, -5)", "-3"},
      {"sqrt(16)", "4.0"},
      {"log(e)", "1.0"},
      {"log(8, 2)", "3.0"},
      {"ceil(1.2) + floor(-1.2)", "0"},
      {"pi", "3.141592653589793"},
      {"+-+3", "-3"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.expression), c.expected) << c.expression;
}

TEST(Calculator, RefusesNamesFirstThenSyntaxThenBadValues) {
  // A quoted string or an attribute is reported as a disallowed name before any syntax error.
  // Integers past the 64-bit range are refused rather than widened, and inf - inf is reported as
  // not a number.
  const Case cases[] = {
      {"x + 1", "!Name not allowed: x"},
      {"pi.imag", "!Name not allowed: imag"},
      {"1 + __import__('os')", "!Name not allowed: __import__"},
      {"'abc'", "!Name not allowed: abc"},
      {"1 < 2", "!Invalid syntax: unexpected character '<'"},
      {"(1, 2)[0]", "!Invalid syntax: unexpected character '['"},
      {"1 +", "!Invalid syntax"},
      {"abs", "!Invalid syntax: abs must be called"},
      {"min(1)", "!min() got the wrong number of arguments"},
      {"1 / 0", "!division by zero"},
      {"5 % 0", "!integer modulo by zero"},
      {"sqrt(-1)", "!math domain error"},
      {"log(0)", "!math domain error"},
      {"(-8) ** 0.5", "!Result is not a real number"},
      {"9 ** 9 ** 9", "!Result too large"},
      {"9223372036854775807 + 1", "!Result too large"},
      {"99999999999999999999", "!Result too large"},
      {"10.0 ** 400", "!Result too large"},
      {"1e308 * 10", "!Result too large"},
      {"1e308 * 10 - 1e308 * 10", "!Result is not a number"},
      {"pow(2, 3, 0)", "!pow() 3rd argument cannot be 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.expression), c.expected) << c.expression;
}

TEST(Calculator, DeepNestingIsRefusedNotACrash) {
  // 100000 opening brackets or unary minuses must run into the nesting limit and come back as an
  // error rather than crashing the process.
  const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_EQ(answer(deep), "!Expression nested too deeply");
  EXPECT_EQ(answer(std::string(100000, '-') + "1"), "!Expression nested too deeply");
}

}  // namespace
}  // namespace selvarin::tools::testing
