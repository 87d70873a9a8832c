// A conversation store: the items of one chat, oldest first, as Responses input
// items. A run on a store sends the stored items ahead of its new input, and
// stores its own items one complete step at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/agents/usage.hpp"

namespace selvarin::agents {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// The stored items with a mark of the store as it was when they were read.
struct StoredItems {
  std::vector<Json> items;
  std::string mark;  // empty: the store cannot replace its items at once
};

class Session {
 public:
  virtual ~Session() = default;

  virtual const std::string& session_id() const = 0;
  // All items, or the latest `limit` of them, oldest first.
  virtual asio::awaitable<std::vector<Json>> get_items(
      std::optional<std::size_t> limit = std::nullopt) = 0;
  virtual asio::awaitable<void> add_items(std::vector<Json> items) = 0;
  // Removes and gives the newest item.
  virtual asio::awaitable<std::optional<Json>> pop_item() = 0;
  virtual asio::awaitable<void> clear_session() = 0;

  // All items, and a mark for `replace_items`.
  virtual asio::awaitable<StoredItems> read_for_replace() {
    co_return StoredItems{co_await get_items(), std::string()};
  }
  // Replaces every item by `items` in one step when nothing was added or
  // removed since the read that gave `mark`; false, with nothing changed,
  // otherwise (and always for a store that cannot do it at once).
  virtual asio::awaitable<bool> replace_items(std::vector<Json> items, std::string mark) {
    (void)items;
    (void)mark;
    co_return false;
  }

  // Called by the runner after it stored a complete step; a store that
  // compacts its history does it here and answers the usage of that work.
  virtual asio::awaitable<Usage> after_step(bool step_had_tool_outputs) {
    (void)step_had_tool_outputs;
    co_return Usage{};
  }
};

}  // namespace selvarin::agents
