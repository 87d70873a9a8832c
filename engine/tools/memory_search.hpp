// The memory store's search as the tools call it.
#pragma once

#include "engine/tools/frame.hpp"

namespace selvarin::tools {

// Searches `memory` of the state; empty while the engine has no memory store
// to search.
MemorySearch memory_store_search();

}  // namespace selvarin::tools
