/*
 * Simulates a trading terminal behind the SimulatedTerminal facade. Each public call records
 * itself, checks the connection, and answers from Impl. Impl holds the symbol specs, one PricePath
 * per symbol, and the SimState loaded from and saved to the state file. Prices are read from the
 * paths at the clock's current millisecond and cached per symbol. Before answering about positions
 * or trades, settle closes positions whose stop or target the path has crossed. Trade requests go
 * through judge (parse, settle, evaluate) and, for order_send, execute. Every kept change goes
 * through commit, which saves the file and rolls the change back when saving fails.
 */
#include "platform/terminal/simulated_terminal.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/files/private_file.hpp"
#include "platform/pyfmt/json_parse.hpp"
#include "platform/terminal/constants.hpp"
#include "platform/terminal/price_path.hpp"
#include "platform/terminal/sim_state.hpp"
#include "platform/terminal/symbol_group.hpp"

namespace selvarin::terminal {

namespace {

// The values last_error reports; each call sets one of them.
const LastError kOk{RES_S_OK, "Success"};
const LastError kNoIpc{RES_E_INTERNAL_FAIL_CONNECT, "No IPC connection"};
const LastError kAuthFailed{RES_E_AUTH_FAILED, "Terminal: Authorization failed"};
const LastError kCallFailed{RES_E_FAIL, "Terminal: Call failed"};
const LastError kInvalidParams{RES_E_INVALID_PARAMS, "Terminal: Invalid params"};

// One seed shared by every symbol's PricePath.
constexpr std::uint64_t kPriceSeed = 0x5E1FA41D0C0FFEEull;
// Ticket counter of a fresh state; a successfully loaded state brings its own.
constexpr std::int64_t kFirstTicket = 5'000'001;
// Caps the rows copy_rates_from_pos returns and is reported as maxbars.
constexpr int kMaxBars = 100'000;
// Recorded in place of any password, so call records never hold one.
constexpr const char* kHiddenPassword = "***";

// Reply comment for a retcode; any code not listed gets the generic rejection text.
std::string retcode_comment(int code) {
  switch (code) {
    case TRADE_RETCODE_CHECK_OK:
      return "Done";
    case TRADE_RETCODE_DONE:
      return "Request executed";
    case TRADE_RETCODE_INVALID:
      return "Invalid request";
    case TRADE_RETCODE_INVALID_VOLUME:
      return "Invalid volume";
    case TRADE_RETCODE_INVALID_STOPS:
      return "Invalid stops";
    case TRADE_RETCODE_TRADE_DISABLED:
      return "Trade disabled";
    case TRADE_RETCODE_MARKET_CLOSED:
      return "Market closed";
    case TRADE_RETCODE_NO_MONEY:
      return "No money";
    case TRADE_RETCODE_PRICE_OFF:
      return "No prices";
    case TRADE_RETCODE_NO_CHANGES:
      return "No changes";
    case TRADE_RETCODE_CLIENT_DISABLES_AT:
      return "AutoTrading disabled by client";
    case TRADE_RETCODE_INVALID_FILL:
      return "Unsupported filling mode";
    default:
      return "Request rejected";
  }
}

// Rounds to two decimals with std::round, so halves go away from zero: -0.125 gives -12.5 cents,
// then -13, so -0.13.
double round2(double x) {
  return std::round(x * 100.0) / 100.0;
}

// FOK and IOC each need their own bit in the symbol's filling_mode, and RETURN is accepted only
// when neither bit is set. With bits = SYMBOL_FILLING_FOK, a FOK request passes and IOC and RETURN
// are refused.
bool filling_allowed(int type_filling, int bits) {
  switch (type_filling) {
    case ORDER_FILLING_FOK:
      return (bits & SYMBOL_FILLING_FOK) != 0;
    case ORDER_FILLING_IOC:
      return (bits & SYMBOL_FILLING_IOC) != 0;
    case ORDER_FILLING_RETURN:
      return (bits & (SYMBOL_FILLING_FOK | SYMBOL_FILLING_IOC)) == 0;
    default:
      return false;
  }
}

// Stops and targets trigger on the bid for a buy and on the ask for a sell, so
// they must lie on the far side of that price.
bool stops_valid(int position_type, double sl, double tp, double bid, double ask) {
  // Zero means no level, and negative or non-finite levels are refused. For a buy with bid 1.1000,
  // a stop at 1.0950 passes, while a stop or a target at exactly 1.1000 fails.
  if (!std::isfinite(sl) || !std::isfinite(tp) || sl < 0.0 || tp < 0.0) return false;
  if (position_type == POSITION_TYPE_BUY) {
    return !(sl > 0.0 && sl >= bid) && !(tp > 0.0 && tp <= bid);
  }
  return !(sl > 0.0 && sl <= ask) && !(tp > 0.0 && tp >= ask);
}

template <typename V>
V with_code(V v, int code) {
  v.retcode = code;
  return v;
}

// A step of zero or less accepts any volume. Otherwise the volume must lie within a millionth of a
// step from a whole multiple. With step 0.01, volume 0.30 passes despite binary error. Volume
// 0.015 rounds to k = 2, misses by 0.005 and fails.
bool on_step(double volume, double step) {
  if (step <= 0.0) return true;
  const double k = std::round(volume / step);
  return std::fabs(k * step - volume) <= step * 1e-6;
}

// Reads a request map into the terminal's request record; false when it is not a
// map of known fields with the right kinds.
bool parse_request(const Json& j, TradeRequest& r) {
  // An unknown key or a value of the wrong kind fails the whole request. Keys that are absent keep
  // TradeRequest's defaults.
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    auto as_int64 = [&](std::int64_t& out) {
      if (!v.is_number_integer()) return false;
      // An unsigned value above INT64_MAX is refused here, before conversion.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return false;
      out = v.get<std::int64_t>();
      return true;
    };
    auto as_int = [&](int& out) {
      std::int64_t x = 0;
      // int fields also require the value to fit in 32 bits.
      if (!as_int64(x) || x < INT32_MIN || x > INT32_MAX) return false;
      out = int(x);
      return true;
    };
    auto as_double = [&](double& out) {
      if (!v.is_number()) return false;
      out = v.get<double>();
      return true;
    };
    auto as_string = [&](std::string& out) {
      if (!v.is_string()) return false;
      out = v.get<std::string>();
      return true;
    };
    bool ok = false;
    if (key == "action")
      ok = as_int(r.action);
    else if (key == "magic")
      ok = as_int64(r.magic);
    else if (key == "order")
      ok = as_int64(r.order);
    else if (key == "symbol")
      ok = as_string(r.symbol);
    else if (key == "volume")
      ok = as_double(r.volume);
    else if (key == "price")
      ok = as_double(r.price);
    else if (key == "stoplimit")
      ok = as_double(r.stoplimit);
    else if (key == "sl")
      ok = as_double(r.sl);
    else if (key == "tp")
      ok = as_double(r.tp);
    else if (key == "deviation")
      ok = as_int64(r.deviation);
    else if (key == "type")
      ok = as_int(r.type);
    else if (key == "type_filling")
      ok = as_int(r.type_filling);
    else if (key == "type_time")
      ok = as_int(r.type_time);
    else if (key == "expiration")
      ok = as_int64(r.expiration);
    else if (key == "comment")
      ok = as_string(r.comment);
    else if (key == "position")
      ok = as_int64(r.position);
    else if (key == "position_by")
      ok = as_int64(r.position_by);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// All terminal state lives here. Index i in paths, names, selected, quote_ms and quote_bid, and
// each by_name entry, refers to opts.symbols[i].
struct SimulatedTerminal::Impl {
  // What evaluating a request found: its code and, when it passes, what to do.
  struct Verdict {
    // Defaults to INVALID, so each early return that sets no code rejects the request as invalid.
    int retcode = TRADE_RETCODE_INVALID;
    // Meaningful only once find_symbol has succeeded.
    std::size_t symbol = 0;
    // Points into the current account's positions, and stays valid only until that vector changes.
    StoredPosition* position = nullptr;  // the position closed or changed
    double price = 0.0;                  // fill price of a deal
    double bid = 0.0;
    double ask = 0.0;
    double margin = 0.0;  // margin a new position takes
    // Volume a close takes off; never more than the position holds.
    double close_volume = 0.0;
  };

  struct Figures {
    double profit = 0.0;
    double equity = 0.0;
    double margin = 0.0;
    double margin_free = 0.0;
    double margin_level = 0.0;
  };

  Impl(async::Clock& c, SimulatedTerminalOptions o) : clock(c), opts(std::move(o)) {
    for (std::size_t i = 0; i < opts.symbols.size(); ++i) {
      by_name.emplace(opts.symbols[i].name, i);
      names.push_back(opts.symbols[i].name);
      paths.emplace_back(opts.symbols[i], kPriceSeed);
    }
    selected.assign(opts.symbols.size(), false);
    // The smallest Millis value, so the first query at any later instant fills the cache.
    quote_ms.assign(opts.symbols.size(), std::numeric_limits<Millis>::min());
    quote_bid.assign(opts.symbols.size(), 0.0);
    // Set before load, which replaces the whole state on success and restores this counter when it
    // throws the file away.
    state.next_ticket = kFirstTicket;
    load();
  }

  async::Clock& clock;
  SimulatedTerminalOptions opts;
  std::vector<PricePath> paths;
  std::vector<std::string> names;
  std::unordered_map<std::string, std::size_t> by_name;
  // Only feeds the select and visible flags of symbol records; quotes and trading do not consult
  // it.
  std::vector<bool> selected;
  // The bid of each symbol at the instant it was last asked for: a call asks for
  // the same instant many times (every position, the account figures).
  std::vector<Millis> quote_ms;
  std::vector<double> quote_bid;
  bool initialized = false;
  bool auto_trading = true;
  // Set when load set aside an unreadable file and started afresh; reported by state_was_reset.
  bool state_reset = false;
  std::optional<std::filesystem::path> kept_as;
  LastError error = kOk;
  SimState state;
  // Not part of SimState, so it restarts at 1 with each object.
  std::int64_t next_request_id = 1;
  std::vector<TerminalCall> calls;
  // Counts scrypt derivations, both verifications and new verifiers; reported by
  // password_derivations.
  std::size_t derivations = 0;

  // The account this connection was let into, with a quick digest of the
  // password it gave: a login right after `initialize` with the same
  // credentials then costs no second scrypt derivation. Forgotten at shutdown
  // and at any refusal; a different password never matches the digest.
  struct Admitted {
    std::int64_t login = 0;
    std::string server;
    std::string digest;
  };
  std::optional<Admitted> admitted;

  // --- plumbing ---

  void record(const char* function, Json args) {
    if (opts.record_calls) calls.push_back({function, std::move(args)});
  }

  // Floors the clock to whole milliseconds since the clock's epoch.
  Millis now() const {
    return std::chrono::floor<std::chrono::milliseconds>(clock.now()).time_since_epoch().count();
  }

  bool connected() {
    // Sets kNoIpc only on failure. On success the error is left as it was, and each caller sets
    // kOk when it finishes.
    if (!initialized) error = kNoIpc;
    return initialized;
  }

  std::optional<std::size_t> find_symbol(std::string_view name) const {
    auto it = by_name.find(std::string(name));
    if (it == by_name.end()) return std::nullopt;
    return it->second;
  }

  const SymbolSpec& spec(std::size_t i) const { return opts.symbols[i]; }

  // With three positions on one symbol, account_info asks for the bid four times at the same t,
  // and the path is consulted once.
  double bid(std::size_t i, Millis t) {
    if (quote_ms[i] != t) {
      quote_bid[i] = paths[i].bid(t);
      quote_ms[i] = t;
    }
    return quote_bid[i];
  }
  double ask(std::size_t i, Millis t) {
    // Bid plus the spread in points, rounded by the path; only the bid underneath is cached.
    return paths[i].round_price(bid(i, t) + spec(i).spread * spec(i).point());
  }

  // Login and server together identify an account; linear search.
  StoredAccount* find_account(std::int64_t login, const std::string& server) {
    for (auto& a : state.accounts) {
      if (a.login == login && a.server == server) return &a;
    }
    return nullptr;
  }

  StoredAccount* current_account() {
    // Null when there is no current account or the current pair names no stored account.
    return state.has_current ? find_account(state.current_login, state.current_server) : nullptr;
  }

  void load() {
    // No file name, or no file yet, leaves the fresh state in place.
    if (opts.state_file.empty()) return;
    std::error_code ec;
    if (!std::filesystem::exists(opts.state_file, ec)) return;
    try {
      std::ifstream in(opts.state_file, std::ios::binary);
      if (!in) throw std::runtime_error("cannot open");
      std::stringstream buf;
      buf << in.rdbuf();
      // nullopt when the text is not JSON the bounded parser accepts.
      const std::optional<Json> doc = pyfmt::parse_json_bounded<Json>(buf.str());
      if (!doc) throw std::runtime_error("not JSON");
      SimState loaded = state_from_json(*doc);
      // Runs before the loaded state is taken, so a refused file leaves the fresh state untouched.
      check_state_times(loaded, now());
      state = std::move(loaded);
    } catch (const std::exception&) {
      // Keep the unreadable file for the user to inspect and start afresh, rather
      // than refuse to start or overwrite it. Each kept copy has its own name, so
      // a second bad file never replaces the first.
      try {
        kept_as = files::set_aside(opts.state_file, "unreadable", clock.now());
      } catch (const std::exception&) {
        // A file that cannot be moved aside must not be overwritten either:
        // keep nothing this run.
        opts.state_file.clear();
      }
      // Same fresh state the constructor starts with.
      state = SimState{};
      state.next_ticket = kFirstTicket;
      state_reset = true;
    }
  }

  void save() {
    if (opts.state_file.empty()) return;
    const std::string text =
        state_to_json(state).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    files::replace_file(opts.state_file, text);
  }

  // Applies a change and keeps it; when it cannot be kept, the change is undone
  // and the failure passes on, so nothing happens that a restart would forget.
  template <typename Change>
  void commit(Change&& change) {
    // Without a file there is nothing to roll back to, so no copy is taken.
    if (opts.state_file.empty()) {
      change();
      return;
    }
    // A full copy of the state for each change, so its cost grows with the number of accounts and
    // positions.
    SimState before = state;
    change();
    try {
      save();
    } catch (...) {
      // Restore, then rethrow: the caller sees the failure, and memory again matches the file.
      state = std::move(before);
      throw;
    }
  }

  // --- positions and the account ---

  double position_price(const StoredPosition& sp, std::size_t sym, Millis t) {
    // The price the position would close at: a buy sells at the bid, a sell buys at the ask.
    return sp.position.type == POSITION_TYPE_BUY ? bid(sym, t) : ask(sym, t);
  }

  double deal_profit(const StoredPosition& sp, std::size_t sym, double close_price,
                     double volume) const {
    const double direction = sp.position.type == POSITION_TYPE_BUY ? 1.0 : -1.0;
    // A buy opened at 1.1000 and closed at 1.1050, volume 2, with value_per_price_unit 100000,
    // gives 0.005 × 1 × 100000 × 2 = 1000.00. A sell gives the negative.
    return round2((close_price - sp.position.price_open) * direction *
                  spec(sym).value_per_price_unit() * volume);
  }

  // price_current and profit are not stored, so they are worked out here. A position whose symbol
  // is no longer configured shows its open price and zero profit.
  TradePosition view(const StoredPosition& sp, Millis t) {
    TradePosition p = sp.position;
    if (auto sym = find_symbol(p.symbol)) {
      p.price_current = position_price(sp, *sym, t);
      p.profit = deal_profit(sp, *sym, p.price_current, p.volume);
    } else {
      p.price_current = p.price_open;
      p.profit = 0.0;
    }
    return p;
  }

  // With balance 1000, profit -50 and margin 200, equity is 950, margin_free 750 and margin_level
  // 475.
  Figures figures(const StoredAccount& a, Millis t) {
    Figures f;
    for (const auto& sp : a.positions) {
      f.profit += view(sp, t).profit;
      f.margin += sp.margin;
    }
    f.profit = round2(f.profit);
    f.margin = round2(f.margin);
    f.equity = round2(a.balance + f.profit);
    f.margin_free = round2(f.equity - f.margin);
    f.margin_level = f.margin > 0.0 ? f.equity / f.margin * 100.0 : 0.0;
    return f;
  }

  // Closes every position whose stop loss or take profit the price path has
  // crossed since it was last looked at, at that level. Outcomes depend only on
  // the path, so a restart that looks again from an older instant finds the same.
  void settle(Millis t) {
    for (auto& a : state.accounts) {
      for (std::size_t i = 0; i < a.positions.size();) {
        StoredPosition& sp = a.positions[i];
        const auto sym = find_symbol(sp.position.symbol);
        // Nothing before the opening can close a position.
        const Millis from = std::max(sp.checked_ms, sp.position.time_msc);
        // Skips positions on unknown symbols and those already looked at up to t.
        if (!sym || from >= t) {
          ++i;
          continue;
        }
        const TradePosition& p = sp.position;
        const bool buy = p.type == POSITION_TYPE_BUY;
        // Changes made here are not saved by themselves; a later commit writes them. A restart
        // before that repeats the same walk from the saved checked_ms.
        const double inf = std::numeric_limits<double>::infinity();
        // A buy's stop is below, a sell's above; both in the price they close at.
        const double sl = p.sl > 0.0 ? p.sl : (buy ? -inf : inf);
        const double tp = p.tp > 0.0 ? p.tp : (buy ? inf : -inf);
        // A sell closes at the ask, so its walk uses the bid shifted up by the spread; a buy uses
        // the bid as it is.
        const double offset = buy ? 0.0 : spec(*sym).spread * spec(*sym).point();
        // The lower level goes first: a buy's stop or a sell's target. The upper level goes
        // second: a buy's target or a sell's stop.
        const auto hit = paths[*sym].first_crossing(from, t, offset, buy ? sl : tp, buy ? tp : sl);
        if (!hit) {
          // No crossing, so the next settle starts from t instead of walking this stretch again.
          sp.checked_ms = t;
          ++i;
          continue;
        }
        // Hitting the lower level is a stop for a buy and a target for a sell.
        const bool stop = buy ? hit->low : !hit->low;
        // The position closes at the level itself, not at the path's price at the crossing.
        a.balance = round2(a.balance + deal_profit(sp, *sym, stop ? p.sl : p.tp, p.volume));
        // i is not advanced, because the next position moves into slot i.
        a.positions.erase(a.positions.begin() + std::ptrdiff_t(i));
      }
    }
  }

  StoredPosition* find_position(StoredAccount& a, std::int64_t ticket) {
    for (auto& sp : a.positions) {
      if (sp.position.ticket == ticket) return &sp;
    }
    return nullptr;
  }

  // --- trade requests ---

  // What a check and a send share: the call recorded, the request read, the
  // market brought up to `t`, and the request judged against it. nullopt (with
  // the terminal's error set) when there is no connection or the request is malformed.
  struct Judged {
    TradeRequest request;
    Millis at;
    Verdict verdict;
  };
  // Records first, so even refused calls appear in the record. Settles before evaluating, so a
  // request never acts on a position that a stop has already closed.
  std::optional<Judged> judge(const char* function, const Json& request) {
    record(function, Json{{"request", request}});
    if (!connected()) return std::nullopt;
    Judged j;
    if (!parse_request(request, j.request)) {
      error = kInvalidParams;
      return std::nullopt;
    }
    j.at = now();
    settle(j.at);
    j.verdict = evaluate(j.request, j.at);
    return j;
  }

  // The order of the checks decides which code a faulty request gets. For example, a request with
  // auto-trading off and a bad volume reports CLIENT_DISABLES_AT.
  Verdict evaluate(const TradeRequest& r, Millis t) {
    Verdict v;
    StoredAccount* account = current_account();
    // Only market deals and stop or target changes are handled; any other action is INVALID.
    if (r.action != TRADE_ACTION_DEAL && r.action != TRADE_ACTION_SLTP) return v;
    const auto sym = find_symbol(r.symbol);
    // An unknown symbol or a missing current account is INVALID, ahead of the auto-trading check.
    if (!sym || !account) return v;
    v.symbol = *sym;
    const SymbolSpec& s = spec(*sym);
    if (!auto_trading) return with_code(v, TRADE_RETCODE_CLIENT_DISABLES_AT);
    if (s.trade_mode == SYMBOL_TRADE_MODE_DISABLED)
      return with_code(v, TRADE_RETCODE_TRADE_DISABLED);
    if (!s.quoted) return with_code(v, TRADE_RETCODE_PRICE_OFF);
    if (!paths[*sym].is_open(t)) return with_code(v, TRADE_RETCODE_MARKET_CLOSED);
    v.bid = bid(*sym, t);
    v.ask = ask(*sym, t);
    v.retcode = TRADE_RETCODE_INVALID;

    if (r.action == TRADE_ACTION_SLTP) {
      // Position 0 means none was named, which is INVALID.
      StoredPosition* sp = r.position ? find_position(*account, r.position) : nullptr;
      if (!sp || sp->position.symbol != r.symbol) return v;
      v.position = sp;
      // Exact comparison with the stored levels, made before the validity check, so resending the
      // same levels reports NO_CHANGES.
      if (r.sl == sp->position.sl && r.tp == sp->position.tp) {
        return with_code(v, TRADE_RETCODE_NO_CHANGES);
      }
      if (!stops_valid(sp->position.type, r.sl, r.tp, v.bid, v.ask)) {
        return with_code(v, TRADE_RETCODE_INVALID_STOPS);
      }
      return with_code(v, TRADE_RETCODE_CHECK_OK);
    }

    if (r.type != ORDER_TYPE_BUY && r.type != ORDER_TYPE_SELL) return v;
    // A close-by request is INVALID.
    if (r.position_by != 0) return v;
    v.price = r.type == ORDER_TYPE_BUY ? v.ask : v.bid;
    const bool volume_ok =
        std::isfinite(r.volume) && r.volume > 0.0 && on_step(r.volume, s.volume_step);
    // A non-zero position makes this a close. It must have the opposite direction and may not
    // exceed the open volume by more than 1e-9. Closes skip the volume limits and the long-only
    // and short-only rules, so CLOSEONLY still lets them through.
    if (r.position != 0) {
      StoredPosition* sp = find_position(*account, r.position);
      if (!sp || sp->position.symbol != r.symbol) return v;
      const int closing_type =
          sp->position.type == POSITION_TYPE_BUY ? ORDER_TYPE_SELL : ORDER_TYPE_BUY;
      if (r.type != closing_type) return v;
      v.position = sp;
      if (!volume_ok || r.volume > sp->position.volume + 1e-9) {
        return with_code(v, TRADE_RETCODE_INVALID_VOLUME);
      }
      if (!filling_allowed(r.type_filling, s.filling_mode)) {
        return with_code(v, TRADE_RETCODE_INVALID_FILL);
      }
      // min removes the 1e-9 allowance, so a close never takes more than the position holds.
      v.close_volume = std::min(r.volume, sp->position.volume);
      return with_code(v, TRADE_RETCODE_CHECK_OK);
    }

    if (s.trade_mode == SYMBOL_TRADE_MODE_CLOSEONLY ||
        (s.trade_mode == SYMBOL_TRADE_MODE_LONGONLY && r.type == ORDER_TYPE_SELL) ||
        (s.trade_mode == SYMBOL_TRADE_MODE_SHORTONLY && r.type == ORDER_TYPE_BUY)) {
      return with_code(v, TRADE_RETCODE_TRADE_DISABLED);
    }
    if (!volume_ok || r.volume < s.volume_min - 1e-9 || r.volume > s.volume_max + 1e-9) {
      return with_code(v, TRADE_RETCODE_INVALID_VOLUME);
    }
    if (!filling_allowed(r.type_filling, s.filling_mode)) {
      return with_code(v, TRADE_RETCODE_INVALID_FILL);
    }
    const int position_type = r.type == ORDER_TYPE_BUY ? POSITION_TYPE_BUY : POSITION_TYPE_SELL;
    if (!stops_valid(position_type, r.sl, r.tp, v.bid, v.ask)) {
      return with_code(v, TRADE_RETCODE_INVALID_STOPS);
    }
    // Volume 1 at price 1.1 with value_per_price_unit 100000 and leverage 100 takes 1100.00.
    v.margin = round2(r.volume * v.price * s.value_per_price_unit() / double(opts.leverage));
    // Free margin is measured before this position, at the same t.
    if (v.margin > figures(*account, t).margin_free) return with_code(v, TRADE_RETCODE_NO_MONEY);
    return with_code(v, TRADE_RETCODE_CHECK_OK);
  }

  // Carries out a request that passed; fills `reply` with the deal.
  void execute(const TradeRequest& r, const Verdict& v, Millis t, OrderSendResult& reply) {
    StoredAccount& account = *current_account();
    reply.bid = v.bid;
    reply.ask = v.ask;
    if (r.action == TRADE_ACTION_SLTP) {
      // The ticket is captured so the position is found again inside the change.
      const std::int64_t ticket = v.position->position.ticket;
      commit([&] {
        TradePosition& p = find_position(account, ticket)->position;
        p.sl = r.sl;
        p.tp = r.tp;
        p.time_update_msc = t;
        p.time_update = t / 1000;
      });
      return;
    }
    if (v.position) {
      const std::int64_t ticket = v.position->position.ticket;
      commit([&] {
        // Every deal consumes two tickets, an order and a deal, closes included.
        reply.order = state.next_ticket++;
        reply.deal = state.next_ticket++;
        auto it =
            std::find_if(account.positions.begin(), account.positions.end(),
                         [&](const StoredPosition& sp) { return sp.position.ticket == ticket; });
        StoredPosition& sp = *it;
        account.balance =
            round2(account.balance + deal_profit(sp, v.symbol, v.price, v.close_volume));
        const double step = spec(v.symbol).volume_step;
        const double rest = sp.position.volume - v.close_volume;
        // A remainder under half a step closes the position fully. Otherwise the volume snaps to
        // the step grid and the margin shrinks in proportion. Volume 1.00 with margin 1100, closed
        // by 0.30 at step 0.01, keeps 0.70 and 770.00.
        if (rest < step / 2) {
          account.positions.erase(it);
        } else {
          const double kept = std::round(rest / step) * step;
          sp.margin = round2(sp.margin * kept / sp.position.volume);
          sp.position.volume = kept;
          sp.position.time_update_msc = t;
          sp.position.time_update = t / 1000;
        }
      });
      reply.volume = v.close_volume;
      reply.price = v.price;
      return;
    }
    // The new position's identifier equals its ticket, and checked_ms = t, so settle starts
    // watching at the opening.
    commit([&] {
      StoredPosition sp;
      TradePosition& p = sp.position;
      p.ticket = state.next_ticket++;
      reply.order = p.ticket;
      reply.deal = state.next_ticket++;
      p.time_msc = p.time_update_msc = t;
      p.time = p.time_update = t / 1000;
      p.type = r.type == ORDER_TYPE_BUY ? POSITION_TYPE_BUY : POSITION_TYPE_SELL;
      p.magic = r.magic;
      p.identifier = p.ticket;
      p.reason = POSITION_REASON_EXPERT;
      p.volume = r.volume;
      p.price_open = v.price;
      p.sl = r.sl;
      p.tp = r.tp;
      p.symbol = r.symbol;
      p.comment = r.comment;
      sp.margin = v.margin;
      sp.checked_ms = t;
      account.positions.push_back(std::move(sp));
    });
    reply.volume = r.volume;
    reply.price = v.price;
  }

  // --- records ---

  SymbolInfo symbol_record(std::size_t i, Millis t) {
    // Bid, ask and time are filled only for quoted symbols; time is the path's last quote instant
    // for t, in seconds.
    const SymbolSpec& s = spec(i);
    SymbolInfo r;
    r.select = r.visible = selected[i];
    r.digits = s.digits;
    r.spread = s.spread;
    r.trade_calc_mode = s.trade_calc_mode;
    r.trade_mode = s.trade_mode;
    r.trade_exemode = SYMBOL_TRADE_EXECUTION_MARKET;
    r.filling_mode = s.filling_mode;
    if (s.quoted) {
      r.time = paths[i].last_quote_time(t) / 1000;
      r.bid = bid(i, t);
      r.ask = ask(i, t);
    }
    r.point = s.point();
    r.trade_tick_value = s.tick_value;
    r.trade_tick_size = s.tick_size;
    r.trade_contract_size = s.contract_size;
    r.volume_min = s.volume_min;
    r.volume_max = s.volume_max;
    r.volume_step = s.volume_step;
    r.currency_base = s.currency_base;
    r.currency_profit = s.currency_profit;
    r.currency_margin = s.currency_margin;
    r.description = s.description;
    r.name = s.name;
    r.path = s.path;
    return r;
  }

  // SHA-256 over the salt, a NUL byte and the password. A new verifier brings a new salt, so an
  // old digest no longer matches it. An empty result on failure never matches.
  static std::string digest_of(const PasswordVerifier& verifier, const std::string& password) {
    const std::string input = verifier.salt + '\0' + password;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(input.data(), input.size(), md, &size, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(md), size);
  }

  // Login, server and digest must all match; the digests are compared in constant time.
  bool admitted_with(std::int64_t login, const std::string& srv, const StoredAccount& a,
                     const std::string& password) const {
    if (!admitted || admitted->login != login || admitted->server != srv) return false;
    const std::string digest = digest_of(a.verifier, password);
    return !digest.empty() && digest.size() == admitted->digest.size() &&
           CRYPTO_memcmp(digest.data(), admitted->digest.data(), digest.size()) == 0;
  }

  void admit(std::int64_t login, const std::string& srv, const StoredAccount& a,
             const std::string& password) {
    admitted = Admitted{login, srv, digest_of(a.verifier, password)};
  }

  // Opens (the first time) or enters an account; see the class comment.
  bool authorize(std::int64_t login, const std::optional<std::string>& password,
                 const std::optional<std::string>& server) {
    // Server choice: a non-empty argument first, then the current account's server, then the
    // default server.
    const std::string srv = server && !server->empty()
                                ? *server
                                : (state.has_current ? state.current_server : opts.default_server);
    if (login <= 0) return false;
    if (StoredAccount* a = find_account(login, srv)) {
      // A password is checked against the cached digest, or else by one scrypt verification.
      // Without a password, the only account that can be entered is the current one.
      if (password) {
        if (!admitted_with(login, srv, *a, *password)) {
          ++derivations;
          if (!verify_password(a->verifier, *password)) {
            // A refusal forgets the cached admission, so the next attempt verifies again.
            admitted.reset();
            return false;
          }
          admit(login, srv, *a, *password);
        }
      } else if (!(state.has_current && state.current_login == login &&
                   state.current_server == srv)) {
        return false;
      }
      // If saving fails, the exception leaves authorize, and the current account stays as it was.
      commit([&] {
        state.has_current = true;
        state.current_login = login;
        state.current_server = srv;
      });
      return true;
    }
    // An unknown account is opened here, which needs a non-empty password, and starts with the
    // configured balance.
    if (!password || password->empty()) return false;
    ++derivations;
    // The slow derivation runs before the change, so a failure throws with the state untouched.
    PasswordVerifier verifier = make_verifier(*password);
    commit([&] {
      StoredAccount a;
      a.login = login;
      a.server = srv;
      a.verifier = std::move(verifier);
      a.balance = opts.initial_balance;
      state.accounts.push_back(std::move(a));
      state.has_current = true;
      state.current_login = login;
      state.current_server = srv;
    });
    // Admitted after the commit, so a login right after this reuses the digest.
    admit(login, srv, state.accounts.back(), *password);
    return true;
  }
};

// The state file is loaded here, and an unreadable one is set aside during construction.
SimulatedTerminal::SimulatedTerminal(async::Clock& clock, SimulatedTerminalOptions options)
    : impl_(std::make_unique<Impl>(clock, std::move(options))) {}

SimulatedTerminal::~SimulatedTerminal() = default;

// Without a login this only connects. With one, authorization must pass, and a refusal leaves
// initialized as it was before the call.
bool SimulatedTerminal::initialize(const InitializeArgs& args) {
  Json recorded = Json::object();
  if (args.path) recorded["path"] = *args.path;
  if (args.login) recorded["login"] = *args.login;
  if (args.password) recorded["password"] = kHiddenPassword;
  if (args.server) recorded["server"] = *args.server;
  impl_->record("initialize", std::move(recorded));
  // The path names where the terminal is installed; this one is installed
  // everywhere, so it is not looked at.
  if (args.login && !impl_->authorize(*args.login, args.password, args.server)) {
    impl_->admitted.reset();
    impl_->error = kAuthFailed;
    return false;
  }
  impl_->initialized = true;
  impl_->error = kOk;
  return true;
}

// Needs a prior initialize. The password is always given, so an unknown login opens an account
// whenever the password is non-empty.
bool SimulatedTerminal::login(std::int64_t login, const std::string& password,
                              const std::string& server) {
  impl_->record("login", Json{{"login", login}, {"password", kHiddenPassword}, {"server", server}});
  if (!impl_->connected()) return false;
  if (!impl_->authorize(login, password, server)) {
    impl_->admitted.reset();
    impl_->error = kAuthFailed;
    return false;
  }
  impl_->error = kOk;
  return true;
}

// Disconnects and forgets the admission; the state and its positions stay as they are.
void SimulatedTerminal::shutdown() {
  impl_->record("shutdown", Json::object());
  impl_->initialized = false;
  impl_->admitted.reset();
  impl_->error = kOk;
}

LastError SimulatedTerminal::last_error() const {
  return impl_->error;
}

std::optional<AccountInfo> SimulatedTerminal::account_info() {
  impl_->record("account_info", Json::object());
  if (!impl_->connected()) return std::nullopt;
  const Millis t = impl_->now();
  // Settled first, so the balance includes any stop or target reached since the last call.
  impl_->settle(t);
  StoredAccount* a = impl_->current_account();
  if (!a) {
    impl_->error = kCallFailed;
    return std::nullopt;
  }
  const auto f = impl_->figures(*a, t);
  AccountInfo r;
  r.login = a->login;
  // Everything except balance, the figures, login, server, leverage and currency is fixed here and
  // not taken from state.
  r.trade_mode = ACCOUNT_TRADE_MODE_DEMO;
  r.leverage = impl_->opts.leverage;
  r.limit_orders = 200;
  r.margin_so_mode = ACCOUNT_STOPOUT_MODE_PERCENT;
  r.trade_allowed = true;
  r.trade_expert = true;
  r.margin_mode = ACCOUNT_MARGIN_MODE_RETAIL_HEDGING;
  r.currency_digits = 2;
  r.balance = a->balance;
  r.profit = f.profit;
  r.equity = f.equity;
  r.margin = f.margin;
  r.margin_free = f.margin_free;
  r.margin_level = f.margin_level;
  r.margin_so_call = 50.0;
  r.margin_so_so = 30.0;
  r.name = "Selvarin Demo";
  r.server = a->server;
  r.currency = impl_->opts.currency;
  r.company = "Selvarin Simulated Broker";
  impl_->error = kOk;
  return r;
}

std::optional<TerminalInfo> SimulatedTerminal::terminal_info() {
  impl_->record("terminal_info", Json::object());
  if (!impl_->connected()) return std::nullopt;
  TerminalInfo r;
  r.connected = true;
  // Reflects set_auto_trading.
  r.trade_allowed = impl_->auto_trading;
  r.build = 1;
  r.maxbars = kMaxBars;
  r.company = "Selvarin";
  r.name = "Selvarin Simulated Terminal";
  r.language = "English";
  // The state file's directory; empty when no file is kept.
  r.data_path = impl_->opts.state_file.parent_path().string();
  impl_->error = kOk;
  return r;
}

std::optional<std::vector<SymbolInfo>> SimulatedTerminal::symbols_get(std::string_view group) {
  impl_->record("symbols_get", Json{{"group", std::string(group)}});
  if (!impl_->connected()) return std::nullopt;
  const Millis t = impl_->now();
  std::vector<SymbolInfo> out;
  // Symbols are picked by select_group from the names; the selected flags play no part.
  for (std::size_t i : select_group(group, impl_->names)) out.push_back(impl_->symbol_record(i, t));
  impl_->error = kOk;
  return out;
}

bool SimulatedTerminal::symbol_select(std::string_view symbol, bool enable) {
  impl_->record("symbol_select", Json{{"symbol", std::string(symbol)}, {"enable", enable}});
  if (!impl_->connected()) return false;
  const auto i = impl_->find_symbol(symbol);
  if (!i) {
    impl_->error = kCallFailed;
    return false;
  }
  // Only the flag changes; quotes and trading work for unselected symbols too.
  impl_->selected[*i] = enable;
  impl_->error = kOk;
  return true;
}

std::optional<SymbolInfo> SimulatedTerminal::symbol_info(std::string_view symbol) {
  impl_->record("symbol_info", Json{{"symbol", std::string(symbol)}});
  if (!impl_->connected()) return std::nullopt;
  const auto i = impl_->find_symbol(symbol);
  if (!i) {
    impl_->error = kCallFailed;
    return std::nullopt;
  }
  impl_->error = kOk;
  return impl_->symbol_record(*i, impl_->now());
}

std::optional<Tick> SimulatedTerminal::symbol_info_tick(std::string_view symbol) {
  impl_->record("symbol_info_tick", Json{{"symbol", std::string(symbol)}});
  if (!impl_->connected()) return std::nullopt;
  const auto i = impl_->find_symbol(symbol);
  // A symbol that is not quoted has no tick and fails the call.
  if (!i || !impl_->spec(*i).quoted) {
    impl_->error = kCallFailed;
    return std::nullopt;
  }
  const Millis t = impl_->now();
  const Millis at = impl_->paths[*i].last_quote_time(t);
  Tick tick;
  tick.time = at / 1000;
  tick.time_msc = at;
  tick.bid = impl_->bid(*i, t);
  tick.ask = impl_->ask(*i, t);
  tick.flags = 6;  // bid and ask changed
  impl_->error = kOk;
  return tick;
}

std::optional<std::vector<RateRow>> SimulatedTerminal::copy_rates_from_pos(std::string_view symbol,
                                                                           int timeframe,
                                                                           int start_pos,
                                                                           int count) {
  impl_->record("copy_rates_from_pos", Json{{"symbol", std::string(symbol)},
                                            {"timeframe", timeframe},
                                            {"start_pos", start_pos},
                                            {"count", count}});
  if (!impl_->connected()) return std::nullopt;
  // A negative start or a count of zero or less is refused before the symbol is looked up.
  if (start_pos < 0 || count <= 0) {
    impl_->error = kInvalidParams;
    return std::nullopt;
  }
  const auto i = impl_->find_symbol(symbol);
  if (!i || !impl_->spec(*i).quoted) {
    impl_->error = kCallFailed;
    return std::nullopt;
  }
  // count is capped at kMaxBars. nullopt from the path counts as invalid params; an empty result
  // counts as a failed call.
  auto rows = impl_->paths[*i].bars(timeframe, impl_->now(), start_pos, std::min(count, kMaxBars));
  if (!rows) {
    impl_->error = kInvalidParams;
    return std::nullopt;
  }
  if (rows->empty()) {
    impl_->error = kCallFailed;
    return std::nullopt;
  }
  impl_->error = kOk;
  return rows;
}

std::optional<std::vector<TradePosition>> SimulatedTerminal::positions_get(
    const PositionsFilter& filter) {
  Json recorded = Json::object();
  if (filter.symbol) recorded["symbol"] = *filter.symbol;
  if (filter.ticket) recorded["ticket"] = *filter.ticket;
  impl_->record("positions_get", std::move(recorded));
  if (!impl_->connected()) return std::nullopt;
  const Millis t = impl_->now();
  // Settled first, so positions closed by a stop or target are not listed.
  impl_->settle(t);
  std::vector<TradePosition> out;
  if (StoredAccount* a = impl_->current_account()) {
    for (const auto& sp : a->positions) {
      if (filter.symbol && sp.position.symbol != *filter.symbol) continue;
      if (filter.ticket && sp.position.ticket != *filter.ticket) continue;
      out.push_back(impl_->view(sp, t));
    }
  }
  impl_->error = kOk;
  return out;
}

std::optional<std::int64_t> SimulatedTerminal::positions_total() {
  impl_->record("positions_total", Json::object());
  if (!impl_->connected()) return std::nullopt;
  // Settled first, as positions_get is: a stop hit since the last call has
  // closed its position, and the count must agree with the list.
  impl_->settle(impl_->now());
  std::int64_t count = 0;
  if (StoredAccount* a = impl_->current_account())
    count = static_cast<std::int64_t>(a->positions.size());
  impl_->error = kOk;
  return count;
}

// Judges the request as order_send would but never executes it; only the settle inside judge
// changes state.
std::optional<OrderCheckResult> SimulatedTerminal::order_check(const Json& request) {
  const auto judged = impl_->judge("order_check", request);
  if (!judged) return std::nullopt;
  const auto& [r, t, v] = *judged;
  OrderCheckResult reply;
  reply.retcode = v.retcode;
  reply.comment = retcode_comment(v.retcode);
  reply.request = r;
  if (StoredAccount* a = impl_->current_account()) {
    const auto f = impl_->figures(*a, t);
    reply.balance = a->balance;
    reply.equity = f.equity;
    reply.profit = f.profit;
    reply.margin = f.margin;
    if (v.retcode == TRADE_RETCODE_CHECK_OK) {
      // The margin as it would be once the request is carried out.
      if (v.position && r.action == TRADE_ACTION_DEAL) {
        // A close frees its share of the margin: 1100 × 0.30 / 1.00 = 330. A stop or target change
        // has v.margin 0, so the branch below leaves the margin unchanged.
        reply.margin -= v.position->margin * v.close_volume / v.position->position.volume;
      } else {
        reply.margin += v.margin;
      }
      reply.margin = round2(reply.margin);
    }
    reply.margin_free = round2(reply.equity - reply.margin);
    reply.margin_level = reply.margin > 0.0 ? reply.equity / reply.margin * 100.0 : 0.0;
  }
  impl_->error = kOk;
  return reply;
}

std::optional<OrderSendResult> SimulatedTerminal::order_send(const Json& request) {
  const auto judged = impl_->judge("order_send", request);
  if (!judged) return std::nullopt;
  const auto& [r, t, v] = *judged;
  OrderSendResult reply;
  reply.request = r;
  // Consumed by every judged request, whether refused or carried out.
  reply.request_id = impl_->next_request_id++;
  if (v.retcode == TRADE_RETCODE_CHECK_OK) {
    // A failed save rethrows from commit and leaves order_send through the exception, with the
    // change undone.
    impl_->execute(r, v, t, reply);
    reply.retcode = TRADE_RETCODE_DONE;
  } else {
    reply.retcode = v.retcode;
  }
  reply.comment = retcode_comment(reply.retcode);
  impl_->error = kOk;
  return reply;
}

void SimulatedTerminal::set_auto_trading(bool allowed) {
  // Needs no connection and is not recorded; evaluate reads it on the next trade request.
  impl_->auto_trading = allowed;
}

std::size_t SimulatedTerminal::password_derivations() const {
  return impl_->derivations;
}

const std::vector<TerminalCall>& SimulatedTerminal::calls() const {
  return impl_->calls;
}

void SimulatedTerminal::clear_calls() {
  impl_->calls.clear();
}

bool SimulatedTerminal::state_was_reset() const {
  return impl_->state_reset;
}

const std::optional<std::filesystem::path>& SimulatedTerminal::state_kept_as() const {
  return impl_->kept_as;
}

}  // namespace selvarin::terminal
