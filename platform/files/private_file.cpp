/*
 * Keeps files owner-only and whole on disk. create_exclusive takes a fresh name with O_EXCL and
 * O_NOFOLLOW, and write_new_private_file fills and fsyncs it. replace_file then renames that
 * temporary over the target and syncs the parent directory. The other functions read files back,
 * set owner-only modes, and move a file to a time-stamped name. Errors go through throw_errno,
 * whose message is the action followed by the path.
 */
#include "platform/files/private_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace selvarin::files {

namespace fs = std::filesystem;

namespace {

// Callers copy errno before any close or unlink, since those calls may overwrite it before it
// reaches here.
[[noreturn]] void throw_errno(int err, const std::string& what, const fs::path& p) {
  throw std::system_error(err, std::generic_category(), what + " " + p.string());
}

int create_exclusive(const fs::path& path) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left by an interrupted earlier write, or planted: unlink removes the name
    // itself (a link, not what it points to), and O_EXCL refuses whatever
    // appears there again before our open.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno(errno, "cannot remove", path);
    // The retry keeps O_EXCL: if a name appears again in between, this open fails and the error is
    // thrown, with no further retry.
    fd = ::open(path.c_str(), flags, 0600);
  }
  if (fd < 0) throw_errno(errno, "cannot create", path);
  return fd;
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

void write_new_private_file(const fs::path& path, std::string_view bytes) {
  const int fd = create_exclusive(path);
  // Copies errno first, then closes and unlinks the half-written file, so a failure leaves nothing
  // at path.
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw_errno(err, what, path);
  };
  // The umask may only take bits away; this makes the mode exactly 0600.
  if (::fchmod(fd, 0600) != 0) fail("cannot set the mode of");
  std::size_t done = 0;
  // write may take fewer bytes than asked; the loop resumes at the offset, retrying on EINTR.
  // Empty bytes skip the loop and leave an empty synced file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  // Syncing before close and before any rename puts the data on disk before a name points to it.
  if (::fsync(fd) != 0) fail("cannot sync");
  // The descriptor is gone at this point, so this failure path unlinks directly instead of going
  // through fail, which would close again.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw_errno(err, "cannot close", path);
  }
}

void replace_file(const fs::path& target, std::string_view bytes, const fs::path& tmp) {
  fs::path temp = tmp;
  if (temp.empty()) {
    temp = target;
    // For example, a target state.json uses state.json.tmp; rename only replaces atomically within
    // one file system.
    temp += ".tmp";
  }
  write_new_private_file(temp, bytes);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw_errno(err, "cannot rename onto", target);
  }
  sync_directory(target.parent_path());
}

std::string read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "cannot open", path);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw_errno(err, "cannot read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void create_private_directory(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  const fs::path parent = dir.parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // EEXIST with a directory in place means another caller made it meanwhile; a file at the name
    // still throws.
    if (err == EEXIST && fs::is_directory(dir, ec)) return;
    throw fs::filesystem_error("cannot create directory", dir,
                               std::error_code(err, std::generic_category()));
  }
  // mkdir's mode passes through the umask; a umask that takes the owner's bits
  // too would leave a directory we cannot use.
  if (::chmod(dir.c_str(), 0700) != 0) throw_errno(errno, "cannot set the mode of", dir);
}

bool restrict_to_owner(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  if ((st.st_mode & 077) == 0) return false;
  // The 07700 mask keeps the special bits and the owner's: 0755 becomes 0700, 02775 becomes 02700.
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) {
    throw_errno(errno, "cannot set the mode of", path);
  }
  return true;
}

fs::path set_aside(const fs::path& file, std::string_view label,
                   std::chrono::system_clock::time_point now) {
  const std::string base = file.string() + "." + std::string(label) + "-" + utc_stamp(now);
  for (int n = 1;; ++n) {
    fs::path aside = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    // RENAME_NOREPLACE: a copy kept by an earlier start is never replaced.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      sync_directory(file.parent_path());
      return aside;
    }
    // EEXIST means this suffix is taken, so the next n is tried; the loop ends only on success or
    // another error, such as ENOENT for a missing file.
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
      if (::link(file.c_str(), aside.c_str()) == 0) {
        ::unlink(file.c_str());
        sync_directory(file.parent_path());
        return aside;
      }
      if (errno == EEXIST) continue;
    }
    throw_errno(errno, "cannot move aside", file);
  }
}

}  // namespace selvarin::files
