#include <cstdint>

#include "engine/api/routes/route_support.hpp"
#include "engine/api/routes/routes.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"

namespace selvarin::api {

void register_trades_routes(http::Router& router) {
  // The limit goes to the database as given: 0 lists nothing, a negative one
  // lists every entry.
  router.get("")
      .query("limit", http::ParamType::integer, 100)
      .handle([](http::Request& req) -> asio::awaitable<http::Response> {
        http::Json entries = http::Json::array();
        if (state.db) {
          for (const JournalEntry& e :
               state.db->list_journal(req.query("limit").get<std::int64_t>()))
            entries.push_back(to_json(e));
        }
        http::Json body = http::Json::object();
        body["ok"] = true;
        body["entries"] = std::move(entries);
        co_return http::Response::json(body);
      });
}

}  // namespace selvarin::api
