/*
 * Finds the engine's log file and pulls a message for the user from its end. `engine_log_since`
 * reads what follows a saved size, capped at the last 64 KiB. `last_error_line` then walks that
 * text from its last line backwards. It returns the first plain line, or the first structured
 * record at level error or critical, cut to 300 bytes.
 */
#include "shell/src/lib/engine_log.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/pyfmt/json_parse.hpp"

namespace selvarin::shell {
namespace {

constexpr std::uintmax_t TAIL_BYTES = 64 * 1024;
constexpr std::size_t LINE_BYTES = 300;

// HOME is used whenever it is set; otherwise the home directory from the password database entry
// for the real uid, and the working directory as a last resort.
std::string home_directory() {
  if (const char* home = std::getenv("HOME")) return home;
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return ".";
}

// At most `limit` bytes, never ending inside a UTF-8 sequence.
std::string cut(std::string_view line, std::size_t limit) {
  if (line.size() <= limit) return std::string(line);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return std::string(line.substr(0, end)) + "\u2026";
}

std::optional<std::string> error_of_record(std::string_view line) {
  auto parsed = pyfmt::parse_json_bounded(line);
  // A line that starts with a brace but does not parse as an object with a string level counts as
  // a plain line and is returned whole.
  if (!parsed || !parsed->is_object()) return std::string(line);
  auto level = parsed->find("level");
  if (level == parsed->end() || !level->is_string()) return std::string(line);
  std::string name = level->get<std::string>();
  if (name != "error" && name != "critical") return std::nullopt;
  std::string text;
  if (auto event = parsed->find("event"); event != parsed->end() && event->is_string()) {
    text = event->get<std::string>();
  }
  if (auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
    // E.g. event "bind failed" and error "address in use" give "bind failed: address in use"; a
    // record with neither field falls back to the raw line.
    text += (text.empty() ? "" : ": ") + error->get<std::string>();
  }
  return text.empty() ? std::string(line) : text;
}

}  // namespace

std::string engine_log_path() {
  std::filesystem::path dir;
  if (const char* data = std::getenv("SELVARIN_DATA_DIR")) {
    dir = *data ? std::filesystem::path(data) : std::filesystem::path(".");
  } else {
    dir = std::filesystem::path(home_directory()) / ".selvarin";
  }
  return (dir / "logs" / "sidecar.log").string();
}

std::uintmax_t engine_log_size(const std::string& path) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

std::string engine_log_since(const std::string& path, std::uintmax_t offset) {
  std::uintmax_t size = engine_log_size(path);
  if (size < offset) offset = 0;  // a new file since
  // E.g. size 200000 and offset 10000: 190000 new bytes exceed 65536, so reading starts at 134464.
  if (size - offset > TAIL_BYTES) offset = size - TAIL_BYTES;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text(static_cast<std::size_t>(size - offset), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Shrinks to what was actually read, so a file that shrank between the size check and the read
  // leaves no NUL padding.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::optional<std::string> last_error_line(std::string_view text) {
  while (!text.empty()) {
    // Takes the text after the last newline; a trailing newline yields an empty line, which is
    // skipped.
    std::size_t start = text.rfind('\n', text.size() - 1);
    std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    text = start == std::string_view::npos ? std::string_view() : text.substr(0, start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) continue;
    if (line.front() == '{') {
      if (auto found = error_of_record(line)) return cut(*found, LINE_BYTES);
      continue;
    }
    return cut(line, LINE_BYTES);
  }
  return std::nullopt;
}

}  // namespace selvarin::shell
