/*
 * Checks the event logging built on the platform log layer. configure_logging sets the level
 * threshold and an optional log directory. get_logger hands out loggers that write one JSON object
 * per event to standard output, and render_log_line produces that object's text. The LoggingTest
 * fixture routes every stdout line into lines_ through log::set_stdout_capture, so tests read
 * output with take(). Its TearDown restores the INFO setup without a file, so no state carries
 * into the next test. Plain records from log::plain_log go to stdout and, once a directory is
 * configured, to sidecar.log, while JSON events reach only stdout.
 */
#include "engine/core/logging_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace selvarin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

// Whether `text` has the shape of `pattern`, in which '#' stands for a digit.
bool has_shape(std::string_view text, std::string_view pattern) {
  // Lengths must match first, so an extra fractional digit or a missing 'Z' fails.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A '#' position needs an ASCII digit; every other position must equal the pattern character
    // exactly.
    if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

std::string read_file(const fs::path& p) {
  // Binary mode returns the bytes as written, so tests can compare exact newlines.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parsing into ordered_json keeps keys in the order they appear in the line, which lets tests
// assert the member order of a log line. Text that is not JSON throws from parse.
std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  const Json parsed = Json::parse(line);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Captures standard output and leaves the default configuration behind.
class LoggingTest : public ::testing::Test {
 protected:
  // The directory is only named here; it exists only if a test creates it, directly or through
  // configure_logging.
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("selvarin-logging-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    log::set_stdout_capture([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // Resetting before the capture is dropped stops writes to any configured sidecar.log before
    // its directory is removed below.
    configure_logging("INFO");
    log::set_stdout_capture({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Hands back the captured lines and leaves lines_ empty, so each check sees only what was
  // written since the previous take.
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

  fs::path dir_;
  std::vector<std::string> lines_;
};

// Named values come first in the order given, then event, level and timestamp. The level is
// written in lower case, and the timestamp is UTC with whole seconds or six fractional digits. The
// name passed to get_logger must appear nowhere in the line.
TEST_F(LoggingTest, StartupLineHasTheNamedValuesFirstThenEventLevelAndTimestamp) {
  configure_logging("INFO");
  get_logger("api").info("sidecar_started",
                         {{"host", "127.0.0.1"}, {"port", 8765}, {"environment", "development"}});
  const auto lines = take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(keys_of(lines[0]),
              ElementsAre("host", "port", "environment", "event", "level", "timestamp"));
  const Json j = Json::parse(lines[0]);
  EXPECT_EQ(j["event"], "sidecar_started");
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["port"], 8765);
  const std::string stamp = j["timestamp"];
  EXPECT_TRUE(has_shape(stamp, "####-##-##T##:##:##Z") ||
              has_shape(stamp, "####-##-##T##:##:##.######Z"))
      << stamp;
  EXPECT_EQ(lines[0].find("api"), std::string::npos) << "the logger's name is not written";
}

TEST(RenderLogLine, IsStandardJsonOfTheMembersInOrder) {
  using namespace std::chrono;
  const system_clock::time_point whole{seconds{1'704'164'645}};  // 2024-01-02T03:04:05Z
  struct Row {
    LogLevel level;
    Json named;
    system_clock::time_point at;
    std::string expected;
  };
  const Row rows[] = {
      {LogLevel::warning, Json{{"error", "bad caf\xc3\xa9"}}, whole,
       R"({"error": "bad caf\u00e9", "event": "e", "level": "warning", "timestamp": "2024-01-02T03:04:05Z"})"},
      {LogLevel::debug, Json::object(), whole + microseconds{120},
       R"({"event": "e", "level": "debug", "timestamp": "2024-01-02T03:04:05.000120Z"})"},
      // A named value called "level" or "event" keeps its place and takes the new value.
      {LogLevel::critical, Json{{"level", "mine"}, {"n", 1.0}, {"event", "x"}}, whole,
       R"({"level": "critical", "n": 1.0, "event": "e", "timestamp": "2024-01-02T03:04:05Z"})"},
      {LogLevel::error, Json{{"items", Json::array({1, nullptr, true})}}, whole,
       R"({"items": [1, null, true], "event": "e", "level": "error", "timestamp": "2024-01-02T03:04:05Z"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(render_log_line(row.level, "e", row.named, row.at), row.expected);
  }
  EXPECT_EQ(render_log_line(LogLevel::info, "e", Json::object(), whole, "S", "X"),
            R"({"event": "e", "level": "info", "timestamp": "2024-01-02T03:04:05Z", )"
            R"("stack": "S", "exception": "X"})");
}

// Names map to a threshold without case. 'warn' and 'warning' both mean warning, 'fatal' means
// critical, and unknown, empty or space-padded names fall back to info. server_log_level only
// lowercases, keeping unknown names and a leading space as given.
TEST(LevelNames, GiveTheThresholdAndTheServerLevel) {
  struct Row {
    const char* name;
    LogLevel threshold;
    const char* server;
  };
  const Row rows[] = {
      {"debug", LogLevel::debug, "debug"},    {"INFO", LogLevel::info, "info"},
      {"Warn", LogLevel::warning, "warn"},    {"warning", LogLevel::warning, "warning"},
      {"Error", LogLevel::error, "error"},    {"CRITICAL", LogLevel::critical, "critical"},
      {"fatal", LogLevel::critical, "fatal"}, {"NotSet", LogLevel::notset, "notset"},
      {"verbose", LogLevel::info, "verbose"}, {"", LogLevel::info, ""},
      {" debug", LogLevel::info, " debug"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(level_threshold(row.name), row.threshold);
    EXPECT_EQ(server_log_level(row.name), row.server);
  }
}

// After each configure_logging the five calls show exactly which levels pass. NOTSET lets all
// through, and an unknown name such as verbose acts as info. Each configuration replaces the
// previous threshold instead of combining with it.
TEST_F(LoggingTest, EventsBelowTheThresholdWriteNothing) {
  struct Row {
    const char* level;
    std::vector<std::string> written;
  };
  const Row rows[] = {
      {"WARNING", {"warning", "error", "critical"}},
      {"Warn", {"warning", "error", "critical"}},
      {"debug", {"debug", "info", "warning", "error", "critical"}},
      {"NOTSET", {"debug", "info", "warning", "error", "critical"}},
      {"verbose", {"info", "warning", "error", "critical"}},
      {"fatal", {"critical"}},
  };
  const Logger logger = get_logger();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    configure_logging(row.level);
    logger.debug("e");
    logger.info("e");
    logger.warning("e");
    logger.error("e");
    logger.critical("e");
    std::vector<std::string> levels;
    for (const auto& line : take()) levels.push_back(Json::parse(line)["level"]);
    EXPECT_EQ(levels, row.written);
  }
}

// A logger does not keep the threshold in force when it was obtained; each write uses the
// configuration current at that moment.
TEST_F(LoggingTest, ALoggerObtainedEarlyUsesTheConfigurationInForceWhenItWrites) {
  const Logger early = get_logger("worker");
  configure_logging("ERROR");
  early.warning("dropped");
  EXPECT_TRUE(take().empty());
  configure_logging("DEBUG");
  early.debug("kept");
  EXPECT_EQ(take().size(), 1u);
}

// configure_logging creates the file empty at once. The JSON event and the info record reach
// stdout and the debug record is filtered out. Only the plain record is appended to the file,
// followed by a newline.
TEST_F(LoggingTest, JsonEventsNeverReachTheFileWhilePlainRecordsDo) {
  configure_logging("INFO", dir_ / "logs");
  const fs::path file = dir_ / "logs" / "sidecar.log";
  ASSERT_TRUE(fs::exists(file)) << "created at once";
  EXPECT_EQ(fs::file_size(file), 0u);

  get_logger().info("json_event", {{"k", "v"}});
  log::plain_log(LogLevel::info, "plain record");
  log::plain_log(LogLevel::debug, "below threshold");

  const auto lines = take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[0])["event"], "json_event");
  EXPECT_EQ(lines[1], "plain record");
  EXPECT_EQ(read_file(file), "plain record\n");
}

// Reconfiguring with the same directory appends to sidecar.log instead of truncating it, and the
// new threshold governs the file as well.
TEST_F(LoggingTest, ASecondConfigurationReopensTheFileForAppending) {
  const fs::path logs = dir_ / "logs";
  configure_logging("INFO", logs);
  log::plain_log(LogLevel::info, "one");
  configure_logging("WARNING", logs);
  log::plain_log(LogLevel::info, "dropped by the new threshold");
  log::plain_log(LogLevel::warning, "two");
  EXPECT_EQ(read_file(logs / "sidecar.log"), "one\ntwo\n");

  // The old file is closed: after a rename, records go to a new sidecar.log only.
  fs::rename(logs / "sidecar.log", logs / "old.log");
  configure_logging("INFO", logs);
  EXPECT_TRUE(fs::exists(logs / "sidecar.log"));
  log::plain_log(LogLevel::info, "three");
  EXPECT_EQ(read_file(logs / "sidecar.log"), "three\n");
  EXPECT_EQ(read_file(logs / "old.log"), "one\ntwo\n");

  // Without a directory no file is written any more.
  configure_logging("INFO");
  log::plain_log(LogLevel::info, "four");
  EXPECT_EQ(read_file(logs / "sidecar.log"), "three\n");
}

// A file standing where the parent directory should be makes configure_logging throw
// filesystem_error.
TEST_F(LoggingTest, AnUncreatableLogDirectoryFails) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "file") << "x"; }
  EXPECT_THROW(configure_logging("INFO", dir_ / "file" / "logs"), fs::filesystem_error);
}

// logger.exception writes at error level and records the exception being handled as 'type:
// message'. stack=true adds a stack text after the timestamp, and exception=true with no exception
// in flight adds no member.
TEST_F(LoggingTest, ExceptionAndStackFollowTheTimestamp) {
  configure_logging("INFO");
  const Logger logger = get_logger();
  try {
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
    logger.exception("failed", {{"step", 3}});
  }
  logger.warning("where", {}, LogExtras{.stack = true});
  logger.error("no_handler", {}, LogExtras{.exception = true});

  const auto lines = take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(keys_of(lines[0]), ElementsAre("step", "event", "level", "timestamp", "exception"));
  const Json failed = Json::parse(lines[0]);
  EXPECT_EQ(failed["level"], "error");
  EXPECT_EQ(failed["exception"], "std::runtime_error: boom");

  EXPECT_THAT(keys_of(lines[1]), ElementsAre("event", "level", "timestamp", "stack"));
  EXPECT_THAT(Json::parse(lines[1])["stack"].get<std::string>(),
              ::testing::StartsWith("Stack (most recent call last):\n"));

  EXPECT_THAT(keys_of(lines[2]), ElementsAre("event", "level", "timestamp"));
}

}  // namespace
}  // namespace selvarin
