#include "engine/tools/memory_search.hpp"

namespace selvarin::tools {

MemorySearch memory_store_search() {
  return {};
}

}  // namespace selvarin::tools
