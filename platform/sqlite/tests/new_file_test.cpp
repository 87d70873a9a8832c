// Making a database file in one step: the file appears whole or not at all,
// and a file already there is never touched.
#include "platform/sqlite/new_file.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sqlite/sqlite.hpp"

namespace selvarin::sqlite {
namespace {

namespace fs = std::filesystem;

class NewDatabase : public ::testing::Test {
 protected:
  NewDatabase() {
    char tmpl[] = "/tmp/selvarin-newdb-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~NewDatabase() override { fs::remove_all(dir_); }
  // What the folder holds besides `keep`: leftovers of a temporary file.
  std::vector<std::string> others(const std::string& keep) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir_;
};

TEST_F(NewDatabase, AppearsWholeOrNotAtAllAndNeverReplacesAFile) {
  const fs::path db = dir_ / "app.db";
  ASSERT_TRUE(create_new_database(
      db,
      "PRAGMA page_size = 8192; PRAGMA journal_mode=WAL; BEGIN; CREATE TABLE t (x); "
      "INSERT INTO t VALUES (7); COMMIT;"));
  {
    Connection conn(db);
    EXPECT_EQ(conn.fetchone("SELECT x FROM t")->operator[](0).as_int(), 7);
    EXPECT_EQ(conn.fetchone("PRAGMA page_size")->operator[](0).as_int(), 8192);
    EXPECT_EQ(conn.fetchone("PRAGMA journal_mode")->operator[](0).as_text(), "wal");
  }
  EXPECT_EQ(others("app.db"), std::vector<std::string>{});

  // A file already there, database or not, is left as it was.
  const fs::path other = dir_ / "other.db";
  std::ofstream(other) << "not a database";
  EXPECT_FALSE(create_new_database(other, "CREATE TABLE t (x);"));
  EXPECT_EQ(fs::file_size(other), 14u);

  // A set-up that fails leaves nothing behind.
  fs::remove(other);
  const fs::path broken = dir_ / "broken.db";
  EXPECT_THROW(create_new_database(broken, "CREATE TABLE t (x); CREATE TABLE t (y);"), Error);
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_EQ(others("app.db"), std::vector<std::string>{});
}

}  // namespace
}  // namespace selvarin::sqlite
