// Connections of the engine's that only read: the listings that run off the
// engine's loop (journal, approvals, chats and their usage) open one each, on
// the application database or on the agent runtime's conversation store.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/sqlite/sqlite.hpp"

namespace selvarin {

// How long any connection of the engine's waits for another's lock on a file.
// Long enough for the agent runtime's writes to its own store to finish, short
// enough that a stuck peer surfaces as "database is locked" instead of a hang.
inline constexpr int kBusyTimeoutMs = 5000;

// Opens an existing file for reading only, with the busy time-out above. It
// never takes the writer's lock, and in WAL mode reads a consistent state of
// the file beside its writer. A missing file is an sqlite::Error, never a new
// file.
std::unique_ptr<sqlite::Connection> open_reader(const std::filesystem::path& file);

}  // namespace selvarin
