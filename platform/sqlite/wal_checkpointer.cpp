#include "platform/sqlite/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <utility>

namespace selvarin::sqlite {

WalCheckpointer::WalCheckpointer(std::string path, int pages, std::chrono::milliseconds spacing)
    : path_(std::move(path)), pages_(pages > 0 ? pages : kDefaultPages), spacing_(spacing) {
  thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WalCheckpointer::attach(sqlite3* db) {
  sqlite3_wal_hook(
      db,
      [](void* self, sqlite3*, const char*, int pages_in_log) {
        auto* checkpointer = static_cast<WalCheckpointer*>(self);
        if (pages_in_log >= checkpointer->pages_) checkpointer->request();
        return SQLITE_OK;
      },
      this);
}

void WalCheckpointer::request() {
  {
    const std::lock_guard lock(mutex_);
    requested_ = true;
  }
  changed_.notify_all();
}

std::uint64_t WalCheckpointer::completed() const {
  const std::lock_guard lock(mutex_);
  return completed_;
}

void WalCheckpointer::wait_for(std::uint64_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return completed_ >= count; });
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return requested_ || stopping_; });
    if (stopping_) break;
    requested_ = false;
    lock.unlock();
    checkpoint();
    lock.lock();
    ++completed_;
    changed_.notify_all();
    // While commits keep coming, every one of them finds the log long and
    // asks again; one checkpoint per spacing is enough, and each waits for
    // the disk twice.
    changed_.wait_for(lock, spacing_, [&] { return stopping_; });
  }
  lock.unlock();
  if (own_ != nullptr) sqlite3_close(own_);
}

bool WalCheckpointer::checkpoint() {
  if (own_ == nullptr) {
    // Never creates the file: it is the attached connection's to make.
    // A connection learns that the file is in WAL mode from its first read;
    // until then it would checkpoint nothing.
    if (sqlite3_open_v2(path_.c_str(), &own_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(own_, "PRAGMA journal_mode", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close(own_);
      own_ = nullptr;
      return false;
    }
  }
  return sqlite3_wal_checkpoint_v2(own_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) ==
         SQLITE_OK;
}

}  // namespace selvarin::sqlite
