// Checkpoints handed from the committing connection to the checkpointer's
// thread, on a real database file in a temp directory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "platform/sqlite/wal_checkpointer.hpp"

namespace selvarin::sqlite {
namespace {

namespace fs = std::filesystem;

class WalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("selvarin-wal-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    ASSERT_EQ(sqlite3_open((dir_ / "data.db").c_str(), &db_), SQLITE_OK);
    exec("PRAGMA journal_mode=WAL");
    exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, text TEXT)");
  }
  void TearDown() override {
    sqlite3_close(db_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  // One commit of `n` rows of a page each.
  void commit_rows(int n) {
    exec("BEGIN");
    for (int i = 0; i < n; ++i) exec("INSERT INTO rows (text) VALUES (printf('%.4000c', 'x'))");
    exec("COMMIT");
  }
  long long wal_bytes() const {
    std::error_code ec;
    const auto size = fs::file_size(dir_ / "data.db-wal", ec);
    return ec ? -1 : static_cast<long long>(size);
  }
  int count_rows() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM rows", -1, &st, nullptr);
    sqlite3_step(st);
    const int n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  }

  fs::path dir_;
  sqlite3* db_ = nullptr;
};

TEST_F(WalFile, CommitsPastTheLimitAskTheThreadAndTheLogIsReusedAfterItsCheckpoints) {
  WalCheckpointer checkpoints((dir_ / "data.db").string(), 20, std::chrono::milliseconds(0));
  checkpoints.attach(db_);
  commit_rows(5);  // below the limit: nothing asked
  commit_rows(5);
  EXPECT_EQ(checkpoints.completed(), 0u);

  // Bursts of commits with a checkpoint between them: each burst writes the
  // log from its start again instead of making it longer.
  long long longest = 0;
  for (std::uint64_t burst = 1; burst <= 8; ++burst) {
    commit_rows(30);
    checkpoints.wait_for(burst);
    if (burst == 1) longest = wal_bytes();
    EXPECT_LE(wal_bytes(), longest) << "burst " << burst;
  }
  EXPECT_EQ(count_rows(), 250);
}

TEST_F(WalFile, WithoutTheCheckpointerTheCommitsOwnCheckpointIsGone) {
  // A commit that crosses the limit no longer checkpoints by itself: the log
  // keeps every page until the thread has run.
  WalCheckpointer checkpoints((dir_ / "data.db").string(), 1'000'000, std::chrono::milliseconds(0));
  checkpoints.attach(db_);
  commit_rows(1200);  // past SQLite's own 1000-page limit
  const long long before = wal_bytes();
  commit_rows(10);
  EXPECT_GT(wal_bytes(), before);
  checkpoints.request();
  checkpoints.wait_for(1);
  EXPECT_EQ(count_rows(), 1210);
}

TEST(WalCheckpointer, AFileThatIsNotThereIsLeftUnmadeAndStoppingWaitsForNothing) {
  const fs::path missing = fs::temp_directory_path() /
                           ("selvarin-wal-missing-" + std::to_string(std::random_device{}()));
  {
    WalCheckpointer checkpoints((missing / "none.db").string());
    checkpoints.request();
    checkpoints.wait_for(1);
  }
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace selvarin::sqlite
