// Checkpoints of a database in WAL mode, run on a thread of their own.
//
// SQLite checkpoints inside the commit that finds the log long enough: that
// commit copies the log into the database file and waits for the disk, some
// milliseconds on a quiet disk and far longer on a busy one, and the engine's
// one event loop with it. `attach` hands that work to this object's thread
// instead: the connection's commits only tell the thread that the log has
// grown past `pages`, and the thread runs a passive checkpoint (one that never
// waits for a reader or a writer) on a connection of its own. While commits
// keep coming the log may grow past `pages`, as it does beside a long read:
// SQLite starts it again from its beginning at the first write after a
// checkpoint that found nothing left to copy.
//
//   WalCheckpointer checkpoints(path);
//   checkpoints.attach(db);  // db: a connection to `path` in WAL mode
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace selvarin::sqlite {

class WalCheckpointer {
 public:
  // The log length, in pages, past which a commit asks for a checkpoint;
  // SQLite's own default.
  static constexpr int kDefaultPages = 1000;

  // At most one checkpoint per `spacing`.
  static constexpr std::chrono::milliseconds kDefaultSpacing{200};

  explicit WalCheckpointer(std::string path, int pages = kDefaultPages,
                           std::chrono::milliseconds spacing = kDefaultSpacing);
  // Finishes a checkpoint under way, then stops the thread.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Replaces `db`'s own checkpointing. Close `db` before this object goes:
  // its commits call back into it.
  void attach(sqlite3* db);

  // Asks for a checkpoint now.
  void request();
  // Checkpoints run so far (a failed one counts too; the next request tries
  // again).
  std::uint64_t completed() const;
  // Waits until `completed()` reaches `count`; for tests.
  void wait_for(std::uint64_t count) const;

 private:
  void run();
  bool checkpoint();

  const std::string path_;
  const int pages_;
  const std::chrono::milliseconds spacing_;
  sqlite3* own_ = nullptr;  // opened by the thread on first use
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool requested_ = false;
  bool stopping_ = false;
  std::uint64_t completed_ = 0;
  std::thread thread_;
};

}  // namespace selvarin::sqlite
