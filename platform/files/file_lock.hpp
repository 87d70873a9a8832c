// One process at a time on a set of files: an advisory lock (flock) on a lock
// file, held for as long as its `FileLock` lives.
//
// The lock belongs to the open file, so it ends with the process however the
// process ends (kill -9 included) and no stale lock is ever left behind. The
// descriptor is close-on-exec: a child program (the headless browser) never
// inherits it and cannot keep the lock alive after its parent has gone. The
// holder writes its process id into the file, so the next one to try can name
// it.
#pragma once

#include <filesystem>
#include <optional>

#include <sys/types.h>

namespace selvarin::files {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend std::optional<FileLock> try_lock_file(const std::filesystem::path&, std::optional<pid_t>*);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock on `path`, creating the file owner-only (0600, never through a
// link) when missing, and writes this process's id into it. Without waiting:
// nullopt when another holds it, with `holder` (when given) set to the id that
// holder wrote, if it could be read. Other failures are std::system_error
// naming the file.
std::optional<FileLock> try_lock_file(const std::filesystem::path& path,
                                      std::optional<pid_t>* holder = nullptr);

}  // namespace selvarin::files
