/*
 * Builds a SQLite database under a temporary sibling name with syncing off and fsyncs the finished
 * file once. It then publishes the file with a rename that refuses to replace anything and syncs
 * the directory. create_new_database returns false when the path is already taken or is taken
 * before the rename. On an exception it removes the temporary file and its journal, WAL and shm
 * companions, then rethrows.
 */
#include "platform/sqlite/new_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "platform/sqlite/sqlite.hpp"

namespace selvarin::sqlite {

namespace {

[[noreturn]] void fail(const std::string& what, int err) {
  throw Error(SQLITE_CANTOPEN, what + ": " + std::strerror(err));
}

// Opens the path only in order to fsync it. O_DIRECTORY selects a directory, whose sync makes a
// completed rename durable. errno is saved before close, because close may overwrite it.
void sync_path(const std::filesystem::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + p.string(), errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) fail("cannot sync " + p.string(), err);
}

// Errors are ignored, because a companion file may never have been created.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    std::filesystem::remove(p.string() + suffix, ignored);
}

}  // namespace

bool create_new_database(const std::filesystem::path& path, const std::string& setup) {
  return create_new_database(path, [&setup](Connection& conn) { conn.exec(setup.c_str()); });
}

bool create_new_database(const std::filesystem::path& path,
                         const std::function<void(Connection&)>& setup) {
  std::error_code ec;
  // symlink_status also counts a dangling symlink as taken. Any result other than not_found,
  // including a failed lookup, returns false.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
    return false;
  std::random_device random;
  // The pid plus a random number keeps concurrent creators from colliding on the same temporary
  // name.
  const std::filesystem::path temp =
      path.string() + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  try {
    {
      Connection conn(temp);
      // Nothing is waited for until the file is whole; it is synced below.
      conn.exec("PRAGMA synchronous=OFF;");
      setup(conn);
    }  // closing the last connection folds a write-ahead log into the file
    sync_path(temp, O_RDONLY);
    // Never over a file that another process made meanwhile.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      if (err != EEXIST) fail("cannot move the new database to " + path.string(), err);
      remove_quietly(temp);
      return false;
    }
  } catch (...) {
    remove_quietly(temp);
    throw;
  }
  // A bare file name has no parent path, so the current directory is synced instead.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  sync_path(dir, O_RDONLY | O_DIRECTORY);
  return true;
}

}  // namespace selvarin::sqlite
