/*
 * Tests the plain log channel through its public functions only. The fixture's capture hook
 * collects standard-output lines into lines_, and each test gets a fresh temporary directory for
 * its log file. TearDown puts back the INFO threshold with no file and removes the hook. Each test
 * therefore starts from the state that StartsAtInfoOnStandardOutput checks, whatever ran before
 * it.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace selvarin::log {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PlainChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two random numbers in the name keep concurrent runs from sharing a directory.
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("selvarin-log-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    set_stdout_capture([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // Closes any file a test opened before the directory is removed; the error_code overload keeps
    // a failed removal from failing the test.
    configure_plain(Level::info, std::nullopt);
    set_stdout_capture({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::vector<std::string> lines_;
};

TEST_F(PlainChannel, StartsAtInfoOnStandardOutput) {
  // Nothing configured yet in this process.
  EXPECT_EQ(plain_threshold(), Level::info);
  plain_log(Level::debug, "hidden");
  plain_log(Level::info, "shown");
  EXPECT_EQ(lines_, std::vector<std::string>{"shown"});
}

TEST_F(PlainChannel, WritesTheBareMessageWithItsDetailToBothSinks) {
  // The umask is cleared around the call, so the 0600 check below shows the mode comes from open's
  // argument and not from a restrictive umask.
  const mode_t old_umask = ::umask(0);
  configure_plain(Level::debug, dir_ / "sidecar.log");
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "sidecar.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // owner-only whatever the umask
  plain_log(Level::debug, "request failed", "Traceback line 1\nValueError: x\n");
  plain_log(Level::error, "second");
  // One capture call per record, with the detail's trailing newline stripped; the file holds the
  // same text with a line end after each record.
  EXPECT_EQ(lines_, (std::vector<std::string>{"request failed\nTraceback line 1\nValueError: x",
                                              "second"}));
  EXPECT_EQ(read_file(dir_ / "sidecar.log"),
            "request failed\nTraceback line 1\nValueError: x\nsecond\n");
}

TEST_F(PlainChannel, InvalidUtf8IsReplacedAndValidTextKept) {
  configure_plain(Level::info, dir_ / "sidecar.log");
  plain_log(Level::info, "caf\xc3\xa9 \xff end");
  write_stdout_line("bad \xc3");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "caf\xc3\xa9 \xef\xbf\xbd end");
  EXPECT_EQ(lines_[1], "bad \xef\xbf\xbd");
  EXPECT_EQ(read_file(dir_ / "sidecar.log"), "caf\xc3\xa9 \xef\xbf\xbd end\n");
}

TEST_F(PlainChannel, AFileThatCannotBeOpenedFailsAndKeepsTheEarlierSinks) {
  configure_plain(Level::info, dir_ / "sidecar.log");
  // The parent directory does not exist, so open fails; the threshold stays INFO and the first
  // file keeps receiving records.
  EXPECT_THROW(configure_plain(Level::debug, dir_ / "missing" / "sidecar.log"), std::system_error);
  EXPECT_EQ(plain_threshold(), Level::info);
  plain_log(Level::info, "still here");
  EXPECT_EQ(read_file(dir_ / "sidecar.log"), "still here\n");
}

}  // namespace
}  // namespace selvarin::log
