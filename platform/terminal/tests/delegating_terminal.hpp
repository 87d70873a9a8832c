// For tests: a terminal that passes every call to another, so a test overrides
// only the calls it changes (a refused login, a death around order_send).
#pragma once

#include <memory>
#include <utility>

#include "platform/terminal/terminal_api.hpp"

namespace selvarin::terminal::testing {

// Every override passes its arguments unchanged to inner_ and returns inner_'s answer as it is. A
// test subclass overrides only the calls it changes and calls DelegatingTerminal's version for the
// ones it still lets through.
class DelegatingTerminal : public TerminalApi {
 public:
  // inner must not be null, because every forwarding call dereferences it without a check. The
  // pointer is shared, so a test can keep its own handle and inspect the wrapped terminal after
  // calls have gone through.
  explicit DelegatingTerminal(std::shared_ptr<TerminalApi> inner) : inner_(std::move(inner)) {}

  bool initialize(const InitializeArgs& a) override { return inner_->initialize(a); }
  bool login(std::int64_t l, const std::string& p, const std::string& s) override {
    return inner_->login(l, p, s);
  }
  void shutdown() override { inner_->shutdown(); }
  // last_error is always read from inner_. An override that answers a call itself, without
  // reaching inner_, leaves in place whatever error inner_ set last.
  LastError last_error() const override { return inner_->last_error(); }
  std::optional<AccountInfo> account_info() override { return inner_->account_info(); }
  std::optional<TerminalInfo> terminal_info() override { return inner_->terminal_info(); }
  std::optional<std::vector<SymbolInfo>> symbols_get(std::string_view g) override {
    return inner_->symbols_get(g);
  }
  bool symbol_select(std::string_view s, bool e) override { return inner_->symbol_select(s, e); }
  std::optional<SymbolInfo> symbol_info(std::string_view s) override {
    return inner_->symbol_info(s);
  }
  std::optional<Tick> symbol_info_tick(std::string_view s) override {
    return inner_->symbol_info_tick(s);
  }
  std::optional<std::vector<RateRow>> copy_rates_from_pos(std::string_view s, int tf, int at,
                                                          int n) override {
    return inner_->copy_rates_from_pos(s, tf, at, n);
  }
  std::optional<std::vector<TradePosition>> positions_get(const PositionsFilter& f) override {
    return inner_->positions_get(f);
  }
  std::optional<std::int64_t> positions_total() override { return inner_->positions_total(); }
  std::optional<OrderCheckResult> order_check(const Json& r) override {
    return inner_->order_check(r);
  }
  std::optional<OrderSendResult> order_send(const Json& r) override {
    return inner_->order_send(r);
  }

 private:
  // The wrapped terminal. Shared ownership keeps it alive at least as long as this wrapper.
  std::shared_ptr<TerminalApi> inner_;
};

}  // namespace selvarin::terminal::testing
