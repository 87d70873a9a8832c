// The memory store's search as the tools call it.
#pragma once

#include "engine/tools/frame.hpp"

namespace selvarin::tools {

// Searches `memory` of the state, which the caller has found present.
MemorySearch memory_store_search();

}  // namespace selvarin::tools
