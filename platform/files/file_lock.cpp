#include "platform/files/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

namespace selvarin::files {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const char* what) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

// The process id the file holds: decimal digits of a positive pid_t and
// nothing after them but a line end. Anything else (a number past pid_t,
// zero, a sign, junk) names nobody rather than some other process.
std::optional<pid_t> written_pid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  if (end != text + n && !(*end == '\n' && end + 1 == text + n)) return std::nullopt;
  return pid;
}

// The id in the lock file at `path` while that file is locked; nullopt when it
// is missing, unlocked (a stray copy, not the holder's) or names nobody.
std::optional<pid_t> locked_files_pid(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> pid;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) pid = written_pid(fd);
  ::close(fd);
  return pid;
}

// File systems that lock files but not directories (NFS emulates flock with
// byte-range locks, which a read-only descriptor cannot take exclusively).
bool cannot_lock_directories(int error) {
  return error == EBADF || error == ENOLCK || error == EOPNOTSUPP || error == EINVAL;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dir_fd_(std::exchange(other.dir_fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
    fd_ = std::exchange(other.fd_, -1);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::optional<FileLock> try_lock_file(const std::filesystem::path& path,
                                      std::optional<pid_t>* holder) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail(path, "cannot open the lock file");
  FileLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) fail(path, "cannot lock");
    if (holder != nullptr) *holder = written_pid(fd);
    return std::nullopt;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    fail(path, "cannot write the lock file");
  return lock;
}

std::optional<FileLock> try_lock_directory(const std::filesystem::path& dir, std::string_view name,
                                           std::optional<pid_t>* holder) {
  const std::filesystem::path file = dir / name;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) fail(dir, "cannot open the directory");
  FileLock dir_lock(dir_fd);
  if (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      if (holder != nullptr) *holder = locked_files_pid(file);
      return std::nullopt;
    }
    if (!cannot_lock_directories(errno)) fail(dir, "cannot lock");
    dir_lock = FileLock(-1);
  }
  std::optional<FileLock> lock = try_lock_file(file, holder);
  if (lock) lock->dir_fd_ = std::exchange(dir_lock.fd_, -1);
  return lock;
}

}  // namespace selvarin::files
