#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/api/routes/route_support.hpp"
#include "engine/api/routes/routes.hpp"
#include "engine/state/state.hpp"
#include "engine/store/db.hpp"
#include "engine/store/reader.hpp"
#include "platform/async/off_loop.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace selvarin::api {

void register_trades_routes(http::Router& router) {
  // The limit goes to the database as given: 0 lists nothing, a negative one
  // lists every entry. A whole journal is a long read and a long answer: both
  // are made off the loop, on a read-only connection of their own.
  router.get("")
      .query("limit", http::ParamType::integer, 100)
      .handle([](http::Request& req) -> asio::awaitable<http::Response> {
        if (!state.db) {
          co_return http::Response::json(
              http::Json{{"ok", true}, {"entries", http::Json::array()}});
        }
        state.db->conn();  // "Database not connected" while it is closed
        const std::filesystem::path file = state.db->path();
        const std::int64_t limit = req.query("limit").get<std::int64_t>();
        auto read = [file, limit] {
          const std::unique_ptr<sqlite::Connection> conn = open_reader(file);
          http::Json entries = http::Json::array();
          for (const JournalEntry& e : read_journal(*conn, limit)) entries.push_back(to_json(e));
          http::Json answer = http::Json::object();
          answer["ok"] = true;
          answer["entries"] = std::move(entries);
          return http::dump_compact(answer);
        };
        std::optional<std::string> body = co_await async::off_loop(std::move(read));
        http::Response response;
        response.body = std::move(*body);
        co_return response;
      });
}

}  // namespace selvarin::api
