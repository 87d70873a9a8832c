// One process at a time on a set of files: an advisory lock (flock) on a lock
// file, and on the directory that holds the files, held for as long as its
// `FileLock` lives.
//
// The lock belongs to the open file, so it ends with the process however the
// process ends (kill -9 included) and no stale lock is ever left behind. The
// descriptor is close-on-exec: a child program (the headless browser) never
// inherits it and cannot keep the lock alive after its parent has gone. The
// holder writes its process id into the file, so the next one to try can name
// it. A lock file can be deleted or replaced while its lock is held, and the
// next one to try would then lock a new file; the directory cannot be swapped
// from under its open descriptor, so `try_lock_directory` holds that too.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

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
  friend std::optional<FileLock> try_lock_directory(const std::filesystem::path&, std::string_view,
                                                    std::optional<pid_t>*);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
  // The locked directory's descriptor, when the lock covers one.
  int dir_fd_ = -1;
};

// Takes the lock on `path`, creating the file owner-only (0600, never through a
// link) when missing, and writes this process's id into it. Without waiting:
// nullopt when another holds it, with `holder` (when given) set to the id that
// holder wrote, if it could be read as a process id. Other failures are
// std::system_error naming the file.
std::optional<FileLock> try_lock_file(const std::filesystem::path& path,
                                      std::optional<pid_t>* holder = nullptr);

// Takes the lock on the directory `dir` itself and then on its lock file `name`
// as `try_lock_file` does; nullopt when another holds either. `holder` is then
// the id in the lock file only while that file is locked too: a file deleted or
// replaced since names nobody. A file system that cannot lock a directory
// leaves the lock file alone to guard it.
std::optional<FileLock> try_lock_directory(const std::filesystem::path& dir, std::string_view name,
                                           std::optional<pid_t>* holder = nullptr);

}  // namespace selvarin::files
