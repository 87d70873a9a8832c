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

// What a run would send of the store, with a mark of the store as it was
// when they were read.
struct StoredItems {
  std::vector<Json> items;
  std::string mark;  // empty: the store cannot compact
};

class Session {
 public:
  virtual ~Session() = default;

  virtual const std::string& session_id() const = 0;
  // Every stored item, or the latest `limit` of them, oldest first: the chat as
  // the user sees it. Compaction never removes any.
  virtual asio::awaitable<std::vector<Json>> get_items(
      std::optional<std::size_t> limit = std::nullopt) = 0;
  virtual asio::awaitable<void> add_items(std::vector<Json> items) = 0;
  // Removes and gives the newest item.
  virtual asio::awaitable<std::optional<Json>> pop_item() = 0;
  virtual asio::awaitable<void> clear_session() = 0;

  // What a run sends ahead of its new input: the stored items, those that a
  // compaction stands for replaced by its items.
  virtual asio::awaitable<std::vector<Json>> model_items() { co_return co_await get_items(); }

  // `model_items` and a mark for `compact_items`.
  virtual asio::awaitable<StoredItems> read_for_compaction() {
    co_return StoredItems{co_await model_items(), std::string()};
  }
  // From now on `items` stand, in what a run sends, for everything the read
  // that gave `mark` saw; the stored items stay as they are. False, with
  // nothing changed, when items were added or removed since that read (and
  // always for a store that cannot do it).
  virtual asio::awaitable<bool> compact_items(std::vector<Json> items, std::string mark) {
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
