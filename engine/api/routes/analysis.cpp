/*
 * Registers the analysis routes: indicators from a symbol's bars, a multi-timeframe summary, the
 * calendar's upcoming events and blackout verdicts, and a market clock. The bar routes get their
 * client through bar_client, which uses the shared state's terminal client and answers 400 while
 * it is not connected. Counts and hours are narrowed to int by clamp_to_int before they reach the
 * terminal or the calendar. An empty calendar filter text is passed on as no filter.
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/analysis/calendar.hpp"
#include "engine/analysis/indicators.hpp"
#include "engine/analysis/market_clock.hpp"
#include "engine/api/routes/route_support.hpp"
#include "engine/api/routes/routes.hpp"
#include "engine/mt5/mt5_client.hpp"
#include "engine/state/state.hpp"

namespace selvarin::api {

namespace {

// Body of POST /technical: only symbol is required; timeframe defaults to H1 and count to 200.
struct TechRequest {
  std::string symbol;
  std::string timeframe = "H1";
  std::int64_t count = 200;

  static const validate::Schema<TechRequest>& schema() {
    static const auto s = validate::Schema<TechRequest>()
                              .field("symbol", &TechRequest::symbol, {.required = true})
                              .field("timeframe", &TechRequest::timeframe)
                              .field("count", &TechRequest::count);
    return s;
  }
};

// Saturates instead of wrapping: a count of 5000000000 becomes INT_MAX (2147483647), and anything
// below INT_MIN becomes INT_MIN.
int clamp_to_int(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

// The bar routes' own rule: a client that cannot be made is a plain failure
// (500) here, unlike the terminal routes; only a missing connection is a 400.
std::shared_ptr<mt5::MT5Client> bar_client() {
  auto client = state.ensure_mt5();
  if (!client->connected) throw http::HttpError(400, "MT5 not connected");
  return client;
}

http::Json technical(const std::string& symbol, const std::string& timeframe, std::int64_t count) {
  auto client = bar_client();
  const auto bars = client->copy_rates(symbol, timeframe, clamp_to_int(count));
  return analysis::analyze_rates(bars, symbol, timeframe);
}

// An empty filter text is no filter: an empty currency would match no event.
std::optional<std::string> filter_text(const http::Json& value) {
  if (value.is_null() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

void register_analysis_routes(http::Router& router) {
  router.post("/technical")
      .body<TechRequest>(read_model<TechRequest>)
      .handle([](http::Request& req) -> asio::awaitable<http::Response> {
        const auto& body = req.body<TechRequest>();
        co_return http::Response::json(technical(body.symbol, body.timeframe, body.count));
      });

  // The GET form fixes the count at 200 and reads the timeframe from the query, which defaults to
  // H1.
  router.get("/technical/{symbol}")
      .query("timeframe", http::ParamType::text, "H1")
      .handle([](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::Response::json(technical(req.path_param("symbol").get<std::string>(),
                                                 req.query("timeframe").get<std::string>(), 200));
      });

  router.get("/mtf/{symbol}").handle([](http::Request& req) -> asio::awaitable<http::Response> {
    auto client = bar_client();
    // The summary gets its bars through this callback, which reuses the client checked above. It
    // captures by reference, so it must not outlive this handler.
    auto fetch = [&client](const std::string& s, const std::string& tf, int count) {
      return client->copy_rates(s, tf, count);
    };
    co_return http::Response::json(analysis::multi_timeframe_summary(
        fetch, req.path_param("symbol").get<std::string>(), std::nullopt));
  });

  router
      .get("/news/upcoming")
      // Any whole number: the calendar clamps the hours.
      .query("hours", http::ParamType::clamped_integer, 48)
      .query("impact", http::ParamType::text, "high")
      .query("currency", http::ParamType::text)
      .query("symbol", http::ParamType::text)
      .handle([](http::Request& req) -> asio::awaitable<http::Response> {
        http::Json events = co_await analysis::calendar.upcoming(
            clamp_to_int(req.query("hours").get<std::int64_t>()),
            req.query("impact").get<std::string>(), filter_text(req.query("currency")),
            filter_text(req.query("symbol")));
        http::Json body = http::Json::object();
        body["ok"] = true;
        // The count is 0 when the calendar answers with anything but an array. It is taken before
        // events is moved into the body, because a moved-from json no longer holds the list.
        const std::size_t count = events.is_array() ? events.size() : 0;
        body["events"] = std::move(events);
        body["count"] = count;
        co_return http::Response::json(body);
      });

  router.get("/news/blackout/{symbol}")
      .handle([](http::Request& req) -> asio::awaitable<http::Response> {
        // The blackout window is read from the current risk settings on each request, so a
        // settings change applies from the next check on.
        const std::int64_t minutes = state.settings.risk.news_blackout_minutes;
        http::Json verdict = co_await analysis::calendar.check_blackout(
            req.path_param("symbol").get<std::string>(), minutes);
        co_return http::Response::json(verdict);
      });

  router.get("/clock").handle([](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json(analysis::build_market_clock());
  });
}

}  // namespace selvarin::api
