/*
 * Routes the plain log channel and every standard-output line through one process-wide Sinks
 * record. configure_plain opens the optional file first, then swaps it and the threshold in under
 * the mutex. plain_log checks the atomic threshold without the lock, joins message and detail, and
 * makes the text valid UTF-8 outside the lock. It then writes to standard output (or the capture
 * hook) and to the file under that lock, so records from different threads never interleave.
 * write_stdout_line shares only the standard-output half of that path.
 */
#include "platform/log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/pyfmt/pyfmt.hpp"

namespace selvarin::log {
namespace {

// The mutex guards file and capture; threshold is atomic so plain_enabled can test a level without
// locking.
struct Sinks {
  std::mutex mutex;
  std::FILE* file = nullptr;
  LineCapture capture;
  std::atomic<int> threshold{static_cast<int>(Level::info)};
};

Sinks& sinks() {
  // Never destroyed, so that a record written during static destruction still
  // finds its sinks.
  static Sinks* s = new Sinks;
  return *s;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The text as valid UTF-8; ASCII, the common case, is passed through untouched.
std::string_view clean(std::string_view s, std::string& storage) {
  // ASCII bytes can never form an invalid sequence, so the scan spares a copy; otherwise the
  // returned view points into storage, which must outlive it.
  if (is_ascii(s)) return s;
  storage = pyfmt::sanitize_utf8(s);
  return storage;
}

// Caller holds s.mutex. The line end is appended before a single fwrite so the line reaches
// standard output in one piece; the hook gets the line without it, and while a hook is set nothing
// reaches standard output.
void write_line_locked(Sinks& s, std::string_view line) {
  if (s.capture) {
    s.capture(line);
    return;
  }
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void configure_plain(Level threshold, const std::optional<std::filesystem::path>& file) {
  std::FILE* opened = nullptr;
  if (file) {
    // Owner-only whatever the umask: log lines can name the user's markets,
    // positions and errors.
    const int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // On success fdopen owns fd; if it fails, fd is closed here, and errno from open or fdopen
    // goes into the exception before the sinks are touched.
    opened = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (opened == nullptr) {
      if (fd >= 0) ::close(fd);
      throw std::system_error(errno, std::generic_category(),
                              "cannot open log file " + file->string());
    }
  }
  Sinks& s = sinks();
  std::FILE* old = nullptr;
  {
    std::lock_guard lock(s.mutex);
    old = s.file;
    s.file = opened;
    s.threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
  }
  // Closed after the lock is released: writers only reach the file through s.file under the lock,
  // and that pointer has already been replaced.
  if (old != nullptr) std::fclose(old);
}

Level plain_threshold() {
  return static_cast<Level>(sinks().threshold.load(std::memory_order_relaxed));
}

bool plain_enabled(Level level) {
  return static_cast<int>(level) >= sinks().threshold.load(std::memory_order_relaxed);
}

void plain_log(Level level, std::string_view message, std::string_view detail) {
  if (!plain_enabled(level)) return;
  std::string text(message);
  // Trailing line ends of the detail are dropped, so a detail such as "x\n" leaves no empty line
  // before the record's own line end.
  if (!detail.empty()) {
    text.push_back('\n');
    text.append(detail);
    while (!text.empty() && text.back() == '\n') text.pop_back();
  }
  // Cleaning happens before the lock, so the UTF-8 scan does not hold up other writers.
  std::string storage;
  const std::string_view record = clean(text, storage);
  Sinks& s = sinks();
  std::lock_guard lock(s.mutex);
  write_line_locked(s, record);
  if (s.file != nullptr) {
    std::fwrite(record.data(), 1, record.size(), s.file);
    std::fputc('\n', s.file);
    std::fflush(s.file);
  }
}

void write_stdout_line(std::string_view line) {
  std::string storage;
  const std::string_view clean_line = clean(line, storage);
  Sinks& s = sinks();
  std::lock_guard lock(s.mutex);
  write_line_locked(s, clean_line);
}

void set_stdout_capture(LineCapture capture) {
  Sinks& s = sinks();
  std::lock_guard lock(s.mutex);
  s.capture = std::move(capture);
}

}  // namespace selvarin::log
