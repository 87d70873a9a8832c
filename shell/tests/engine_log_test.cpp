#include "shell/src/lib/engine_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace selvarin::shell {
namespace {

TEST(EngineLog, TheLastLineThatTellsOfAFailure) {
  struct Row {
    std::string text;
    std::optional<std::string> line;
  } rows[] = {
      {"", std::nullopt},
      {"\n\n", std::nullopt},
      {"Application startup failed. Exiting.\n/d/selvarin.db: file is not a database\n",
       "/d/selvarin.db: file is not a database"},
      {"error while attempting to bind on address ('127.0.0.1', 8765): address already in use\r\n",
       "error while attempting to bind on address ('127.0.0.1', 8765): address already in use"},
      // Records below error level are passed over; an error record is its
      // event and error.
      {"plain failure\n{\"event\": \"sidecar_started\", \"level\": \"info\"}\n", "plain failure"},
      {"{\"error\": \"boom\", \"event\": \"trading_session_stop_failed\", \"level\": \"error\"}\n"
       "{\"event\": \"sidecar_stopped\", \"level\": \"info\"}",
       "trading_session_stop_failed: boom"},
      {"{\"event\": \"sidecar_started\", \"level\": \"info\"}\n", std::nullopt},
      // A line that only looks like a record is a plain line.
      {"{not json\n", "{not json"},
      {std::string(400, 'x'), std::string(300, 'x') + "\u2026"},
      // The cut never splits a character.
      {std::string(299, 'x') + "\u00e9\u00e9", std::string(299, 'x') + "\u2026"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 60));
    EXPECT_EQ(last_error_line(r.text), r.line);
  }
}

TEST(EngineLog, ThePathFollowsTheEnginesRuleAndOnlyNewLinesAreRead) {
  ::setenv("SELVARIN_DATA_DIR", "/srv/data", 1);
  EXPECT_EQ(engine_log_path(), "/srv/data/logs/sidecar.log");
  ::setenv("SELVARIN_DATA_DIR", "", 1);
  EXPECT_EQ(engine_log_path(), "./logs/sidecar.log");
  ::unsetenv("SELVARIN_DATA_DIR");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(engine_log_path(), "/home/u/.selvarin/logs/sidecar.log");

  auto path = std::filesystem::temp_directory_path() / ("engine-log-" + std::to_string(::getpid()));
  std::ofstream(path) << "old\n";
  auto offset = engine_log_size(path.string());
  std::ofstream(path, std::ios::app) << "new\n";
  EXPECT_EQ(engine_log_since(path.string(), offset), "new\n");
  // A file shorter than the offset is a new one, read whole.
  std::ofstream(path) << "x\n";
  EXPECT_EQ(engine_log_since(path.string(), offset), "x\n");
  EXPECT_EQ(engine_log_since("/nonexistent/sidecar.log", 0), "");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace selvarin::shell
