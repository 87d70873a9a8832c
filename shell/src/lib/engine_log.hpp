// The engine's log file as the shell reads it after the engine ended: the
// line that tells the user why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace selvarin::shell {

// Where the engine started by this shell writes its log: `logs/sidecar.log`
// under SELVARIN_DATA_DIR (the working directory when it is empty), otherwise
// under `.selvarin` in the home directory, the same rule the engine follows.
std::string engine_log_path();

// The file's size now; 0 when it cannot be read.
std::uintmax_t engine_log_size(const std::string& path);

// What was appended after `offset` (all of the file if it is shorter now),
// at most the last 64 KiB of it.
std::string engine_log_since(const std::string& path, std::uintmax_t offset);

// The last line in `text` that tells of a failure: a plain line (the engine
// writes start-up and bind failures that way), or a structured record at
// level error or critical, given as its event and error. Lines of lower
// levels are passed over. At most 300 bytes, cut at a character boundary.
std::optional<std::string> last_error_line(std::string_view text);

}  // namespace selvarin::shell
