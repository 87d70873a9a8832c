// The plain log channel and the engine's one writer to standard output.
//
// Platform components (the HTTP server and client, the agent runtime) cannot see
// the engine's structured logger, so their diagnostics go here: each record is its
// bare message and a line end, written to standard output and, when a file is
// configured, appended to it. The engine's own JSON events never pass through this
// channel; they share only `write_stdout_line`, so that both channels' lines reach
// standard output whole and in the order they were written.
//
// Before `configure_plain` runs, records go to standard output with the INFO
// threshold. Every function here is safe to call from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace selvarin::log {

// Severity, in rising order, spaced as the usual logging levels are, so a
// threshold of `notset` lets everything through.
enum class Level : int {
  notset = 0,
  debug = 10,
  info = 20,
  warning = 30,
  error = 40,
  critical = 50,
};

// Replaces the sinks of an earlier call (closing its file) with standard output
// plus, when `file` is given, that file opened for appending. The file is created
// at once, even if no record is ever written to it; its directory must exist.
// Throws std::system_error when the file cannot be opened; the earlier sinks are
// then kept.
void configure_plain(Level threshold, const std::optional<std::filesystem::path>& file);

// The current threshold; a record passes when its level is at or above it.
Level plain_threshold();
bool plain_enabled(Level level);

// Writes one record when its level passes. `detail` (for instance the text of a
// caught exception) follows the message on the lines after it.
void plain_log(Level level, std::string_view message, std::string_view detail = {});

// Writes `line` and a line end to standard output as one piece and flushes it.
// Invalid UTF-8 is replaced, so a stray byte from outside never breaks a line.
void write_stdout_line(std::string_view line);

// Test hook: while set, every line meant for standard output (without its line
// end) goes to `capture` instead. An empty function restores standard output.
using LineCapture = std::function<void(std::string_view line)>;
void set_stdout_capture(LineCapture capture);

}  // namespace selvarin::log
