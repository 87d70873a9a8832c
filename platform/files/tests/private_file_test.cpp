/*
 * Exercises the private file functions with the umask at zero, so every mode observed comes from
 * the code under test. Each test works in its own mkdtemp directory, removed afterwards. The cases
 * cover links and leftovers at the temporary name, a failed rename, repeated set_aside at one
 * instant, and directory modes.
 */
#include "platform/files/private_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace selvarin::files {
namespace {

namespace fs = std::filesystem;

// lstat reports a link's own mode; masking with 07777 keeps the permission and special bits only.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Follows links and obeys the umask, so it serves only to plant files.
void write_plain(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/selvarin-files-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The widest umask: every mode below comes from the code, not the umask.
    old_umask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST_F(PrivateFileTest, ReplaceNeverWritesThroughWhatIsPlantedAtTheTemporaryName) {
  const fs::path target = dir_ / "state.json";
  const fs::path victim = dir_ / "victim";
  write_plain(victim, "keep me");
  // If replace_file followed this link, victim would read new instead of keep me.
  fs::create_symlink(victim, dir_ / "state.json.tmp");

  replace_file(target, "new");
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "state.json.tmp")));

  // A world-readable leftover at the temporary name is replaced, not reused.
  write_plain(dir_ / "custom.tmp", "leftover that is much longer than the new text");
  ::chmod((dir_ / "custom.tmp").c_str(), 0666);
  // The leftover is longer than the new text, so reusing it without truncating would leave its
  // tail after second and keep mode 0666.
  replace_file(target, "second", dir_ / "custom.tmp");
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(PrivateFileTest, AFailedReplaceLeavesTheTargetAndNoTemporary) {
  const fs::path target = dir_ / "state.json";
  write_plain(target, "old");
  // The rename cannot put a file over a directory that holds something.
  fs::create_directories(dir_ / "busy" / "inner");
  // The temporary is written first; the rename onto the non-empty directory then fails and the
  // temporary must be unlinked.
  EXPECT_THROW(replace_file(dir_ / "busy", "x", dir_ / "busy.tmp"), std::system_error);
  EXPECT_FALSE(fs::exists(dir_ / "busy.tmp"));
  EXPECT_EQ(read_file(target), "old");
}

TEST_F(PrivateFileTest, SetAsideKeepsEveryCopyEvenAtTheSameInstant) {
  const fs::path file = dir_ / "simulated_terminal.json";
  const auto now = std::chrono::system_clock::time_point{std::chrono::seconds{1'699'963'200}};
  write_plain(file, "first");
  const fs::path a = set_aside(file, "unreadable", now);
  write_plain(file, "second");
  // The same instant gives the same stamp, so the second copy takes the -2 suffix.
  const fs::path b = set_aside(file, "unreadable", now);
  EXPECT_EQ(a.filename(), "simulated_terminal.json.unreadable-20231114T120000Z");
  EXPECT_EQ(b.filename(), "simulated_terminal.json.unreadable-20231114T120000Z-2");
  EXPECT_EQ(read_file(a), "first");
  EXPECT_EQ(read_file(b), "second");
  EXPECT_FALSE(fs::exists(file));
  // With the file gone the rename fails with an error other than EEXIST, which is thrown.
  EXPECT_THROW(set_aside(file, "unreadable", now), std::system_error);
}

TEST_F(PrivateFileTest, DirectoriesAreOwnerOnlyWhateverTheUmask) {
  const fs::path nested = dir_ / "a" / "b";
  create_private_directory(nested);
  EXPECT_EQ(mode_of(nested), 0700u);
  ::chmod(nested.c_str(), 0755);
  create_private_directory(nested);  // an existing one is left as it is
  EXPECT_EQ(mode_of(nested), 0755u);

  EXPECT_TRUE(restrict_to_owner(nested));
  EXPECT_EQ(mode_of(nested), 0700u);
  // Already owner-only, so nothing changes and the call reports false.
  EXPECT_FALSE(restrict_to_owner(nested));
  write_plain(dir_ / "f", "x");
  ::chmod((dir_ / "f").c_str(), 0644);
  fs::create_symlink(dir_ / "f", dir_ / "link");
  EXPECT_FALSE(restrict_to_owner(dir_ / "link"));  // a link is never followed
  EXPECT_EQ(mode_of(dir_ / "f"), 0644u);
}

}  // namespace
}  // namespace selvarin::files
