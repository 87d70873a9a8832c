// For the crash tests: linked into a build of the engine program that dies
// (SIGKILL, as a power cut or the out-of-memory killer would end it) at the
// point named by SELVARIN_CRASH_AT, found by watching what the engine writes to
// its database rather than by any hook in the engine itself:
//
//   intent_close     inside the transaction that journals an outcome and closes
//                    its intent (after the terminal answered)
//   risk_state_save  at the first write of the runtime-state record after an
//                    intent was closed (the risk gate's snapshot, in the same
//                    transaction as the outcome's journal row)
//
// Every SQLite connection the process opens is watched; only the tables named
// matter, so the other stores are left alone.
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

enum class Point { none, intent_close, risk_state_save };

Point point = Point::none;
bool intent_closed = false;

void watch(void*, int op, const char*, const char* table, sqlite3_int64) {
  const std::string_view t(table);
  if (t == "order_intents" && op == SQLITE_UPDATE) {
    if (point == Point::intent_close) std::raise(SIGKILL);
    intent_closed = true;
  }
  if (t == "runtime_state" && point == Point::risk_state_save && intent_closed) std::raise(SIGKILL);
}

int on_open(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_update_hook(db, watch, nullptr);
  return SQLITE_OK;
}

// Installed before main runs, so that the first connection is already watched.
const bool installed = [] {
  const char* at = std::getenv("SELVARIN_CRASH_AT");
  if (at == nullptr) return false;
  if (std::strcmp(at, "intent_close") == 0) point = Point::intent_close;
  if (std::strcmp(at, "risk_state_save") == 0) point = Point::risk_state_save;
  if (point == Point::none) return false;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): SQLite's own signature for it
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(on_open));
  return true;
}();

}  // namespace
