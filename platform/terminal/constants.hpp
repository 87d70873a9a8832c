// The terminal's published constants, with the values its public documentation
// gives. Callers use them by name; nobody else in the system writes the numbers.
#pragma once

#include <cstdint>

namespace selvarin::terminal {

// Trade request actions.
inline constexpr int TRADE_ACTION_DEAL = 1;
inline constexpr int TRADE_ACTION_PENDING = 5;
inline constexpr int TRADE_ACTION_SLTP = 6;
inline constexpr int TRADE_ACTION_MODIFY = 7;
inline constexpr int TRADE_ACTION_REMOVE = 8;
inline constexpr int TRADE_ACTION_CLOSE_BY = 10;

// Order types.
inline constexpr int ORDER_TYPE_BUY = 0;
inline constexpr int ORDER_TYPE_SELL = 1;

// Position types.
inline constexpr int POSITION_TYPE_BUY = 0;
inline constexpr int POSITION_TYPE_SELL = 1;

// Why a position was opened.
inline constexpr int POSITION_REASON_CLIENT = 0;
inline constexpr int POSITION_REASON_EXPERT = 3;

// Order lifetime.
inline constexpr int ORDER_TIME_GTC = 0;

// Order filling policies (the values a request carries in `type_filling`).
inline constexpr int ORDER_FILLING_FOK = 0;
inline constexpr int ORDER_FILLING_IOC = 1;
inline constexpr int ORDER_FILLING_RETURN = 2;

// Bits of a symbol's `filling_mode`: which filling policies it allows. Neither
// bit set means only ORDER_FILLING_RETURN.
inline constexpr int SYMBOL_FILLING_FOK = 1;
inline constexpr int SYMBOL_FILLING_IOC = 2;

// Symbol trade modes.
inline constexpr int SYMBOL_TRADE_MODE_DISABLED = 0;
inline constexpr int SYMBOL_TRADE_MODE_LONGONLY = 1;
inline constexpr int SYMBOL_TRADE_MODE_SHORTONLY = 2;
inline constexpr int SYMBOL_TRADE_MODE_CLOSEONLY = 3;
inline constexpr int SYMBOL_TRADE_MODE_FULL = 4;

// Symbol execution mode and profit calculation mode (carried, not acted on).
inline constexpr int SYMBOL_TRADE_EXECUTION_MARKET = 2;
inline constexpr int SYMBOL_CALC_MODE_FOREX = 0;
inline constexpr int SYMBOL_CALC_MODE_CFD = 2;

// Account kinds.
inline constexpr int ACCOUNT_TRADE_MODE_DEMO = 0;
inline constexpr int ACCOUNT_TRADE_MODE_CONTEST = 1;
inline constexpr int ACCOUNT_TRADE_MODE_REAL = 2;

// Account margin modes and stop-out modes.
inline constexpr int ACCOUNT_MARGIN_MODE_RETAIL_HEDGING = 2;
inline constexpr int ACCOUNT_STOPOUT_MODE_PERCENT = 0;

// Timeframe codes of copy_rates_from_pos.
inline constexpr int TIMEFRAME_M1 = 1;
inline constexpr int TIMEFRAME_M5 = 5;
inline constexpr int TIMEFRAME_M15 = 15;
inline constexpr int TIMEFRAME_M30 = 30;
inline constexpr int TIMEFRAME_H1 = 1 | 0x4000;
inline constexpr int TIMEFRAME_H4 = 4 | 0x4000;
inline constexpr int TIMEFRAME_D1 = 24 | 0x4000;
inline constexpr int TIMEFRAME_W1 = 1 | 0x8000;
inline constexpr int TIMEFRAME_MN1 = 1 | 0xC000;

// Trade server return codes. The order check answers 0 when the request would pass.
inline constexpr int TRADE_RETCODE_CHECK_OK = 0;
inline constexpr int TRADE_RETCODE_REQUOTE = 10004;
inline constexpr int TRADE_RETCODE_DONE = 10009;
inline constexpr int TRADE_RETCODE_DONE_PARTIAL = 10010;
inline constexpr int TRADE_RETCODE_ERROR = 10011;
inline constexpr int TRADE_RETCODE_INVALID = 10013;
inline constexpr int TRADE_RETCODE_INVALID_VOLUME = 10014;
inline constexpr int TRADE_RETCODE_INVALID_PRICE = 10015;
inline constexpr int TRADE_RETCODE_INVALID_STOPS = 10016;
inline constexpr int TRADE_RETCODE_TRADE_DISABLED = 10017;
inline constexpr int TRADE_RETCODE_MARKET_CLOSED = 10018;
inline constexpr int TRADE_RETCODE_NO_MONEY = 10019;
inline constexpr int TRADE_RETCODE_PRICE_OFF = 10021;
inline constexpr int TRADE_RETCODE_NO_CHANGES = 10025;
inline constexpr int TRADE_RETCODE_SERVER_DISABLES_AT = 10026;
inline constexpr int TRADE_RETCODE_CLIENT_DISABLES_AT = 10027;
inline constexpr int TRADE_RETCODE_INVALID_FILL = 10030;

// Result codes of last_error.
inline constexpr int RES_S_OK = 1;
inline constexpr int RES_E_FAIL = -1;
inline constexpr int RES_E_INVALID_PARAMS = -2;
inline constexpr int RES_E_NO_MEMORY = -3;
inline constexpr int RES_E_NOT_FOUND = -4;
inline constexpr int RES_E_INVALID_VERSION = -5;
inline constexpr int RES_E_AUTH_FAILED = -6;
inline constexpr int RES_E_UNSUPPORTED = -7;
inline constexpr int RES_E_AUTO_TRADING_DISABLED = -8;
inline constexpr int RES_E_INTERNAL_FAIL = -10000;
inline constexpr int RES_E_INTERNAL_FAIL_SEND = -10001;
inline constexpr int RES_E_INTERNAL_FAIL_RECEIVE = -10002;
inline constexpr int RES_E_INTERNAL_FAIL_INIT = -10003;
inline constexpr int RES_E_INTERNAL_FAIL_CONNECT = -10004;
inline constexpr int RES_E_INTERNAL_FAIL_TIMEOUT = -10005;

}  // namespace selvarin::terminal
