#include "engine/tools/memory_search.hpp"

#include <utility>

#if __has_include("engine/memory/store.hpp")
#include "engine/memory/store.hpp"
#define SELVARIN_TOOLS_HAVE_MEMORY_STORE 1
#endif

namespace selvarin::tools {

MemorySearch memory_store_search() {
#ifdef SELVARIN_TOOLS_HAVE_MEMORY_STORE
  return [](AppState& st, std::string query, int top_k, double min_score) -> asio::awaitable<Json> {
    Json hits = co_await st.memory->search(std::move(query), top_k, min_score);
    co_return hits;
  };
#else
  return {};
#endif
}

}  // namespace selvarin::tools
