/*
 * Adapts the state's memory store search into a MemorySearch callback, forwarding query, top_k and
 * min_score and awaiting the hits.
 */
#include "engine/tools/memory_search.hpp"

#include <utility>

#include "engine/memory/store.hpp"

namespace selvarin::tools {

MemorySearch memory_store_search() {
  return [](AppState& st, std::string query, int top_k, double min_score) -> asio::awaitable<Json> {
    Json hits = co_await st.memory->search(std::move(query), top_k, min_score);
    co_return hits;
  };
}

}  // namespace selvarin::tools
