// The lock on a data directory: one holder at a time, the holder named, the lock
// gone with its holder, and never inherited by a child program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/files/file_lock.hpp"

namespace selvarin::files {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("selvarin-lock-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(FileLockTest, OneHolderAtATimeNamedToTheNextAndFreedWithIt) {
  const fs::path file = dir / "selvarin.lock";
  std::optional<FileLock> first = try_lock_file(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Each open of the file is a holder of its own, in this process too.
  std::optional<pid_t> holder;
  EXPECT_FALSE(try_lock_file(file, &holder));
  EXPECT_EQ(holder, ::getpid());

  first.reset();
  std::optional<FileLock> second = try_lock_file(file, &holder);
  EXPECT_TRUE(second);
}

// A lock file holds whatever was written into it last; only a positive pid_t
// in plain decimal names a holder, so a stray text never names some other
// process (4294967297 would be pid 1 once cut to pid_t).
TEST_F(FileLockTest, OnlyAValidProcessIdNamesTheHolder) {
  const fs::path file = dir / "selvarin.lock";
  std::optional<FileLock> held = try_lock_file(file);
  ASSERT_TRUE(held);
  struct Case {
    const char* text;
    std::optional<pid_t> named;
  };
  const Case cases[] = {
      {"4242\n", 4242},
      {"4242", 4242},
      {"2147483647\n", 2147483647},
      {"4294967297\n", std::nullopt},
      {"2147483648\n", std::nullopt},
      {"99999999999999999999999\n", std::nullopt},
      {"-12\n", std::nullopt},
      {"0\n", std::nullopt},
      {"+12\n", std::nullopt},
      {" 12\n", std::nullopt},
      {"12abc\n", std::nullopt},
      {"12\n13\n", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Rewritten in place: the same file, still locked by `held`.
    std::ofstream(file, std::ios::trunc) << c.text;
    std::optional<pid_t> holder = -1;
    EXPECT_FALSE(try_lock_file(file, &holder));
    EXPECT_EQ(holder, c.named);
  }
}

// Deleting or replacing the lock file while it is held must not let a second
// holder in: the directory's own lock still stands, and only the file that is
// locked names the holder.
TEST_F(FileLockTest, TheDirectoryStaysLockedWhateverBecomesOfItsLockFile) {
  const fs::path file = dir / "selvarin.lock";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<pid_t> named;
  };
  const Case cases[] = {
      {"kept", [] {}, ::getpid()},
      {"deleted", [&] { fs::remove(file); }, std::nullopt},
      {"replaced",
       [&] {
         std::ofstream(dir / "other") << "1\n";
         fs::rename(dir / "other", file);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FileLock> first = try_lock_directory(dir, "selvarin.lock");
    ASSERT_TRUE(first);
    c.change();
    std::optional<pid_t> holder = -1;
    EXPECT_FALSE(try_lock_directory(dir, "selvarin.lock", &holder));
    EXPECT_EQ(holder, c.named);
    first.reset();
    EXPECT_TRUE(try_lock_directory(dir, "selvarin.lock")) << "the lock outlived its holder";
  }
}

TEST_F(FileLockTest, AChildProgramDoesNotKeepItsParentsLock) {
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The holder starts a long-lived program and is then killed.
    std::optional<FileLock> lock = try_lock_directory(dir, "selvarin.lock");
    if (!lock) _exit(3);
    // The write end closes at the child's exec, so the read below ends once the
    // child has become the other program.
    int exec_seen[2];
    if (pipe2(exec_seen, O_CLOEXEC) != 0) _exit(4);
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(exec_seen[1]);
    char byte = 0;
    while (::read(exec_seen[0], &byte, 1) > 0) {
    }
    std::ofstream(dir / "child") << child;
    ::raise(SIGKILL);
  }
  int status = 0;
  waitpid(parent, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  pid_t sleeper = 0;
  std::ifstream(dir / "child") >> sleeper;
  EXPECT_TRUE(try_lock_directory(dir, "selvarin.lock")) << "the child program held the lock";
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
}

TEST_F(FileLockTest, ALinkIsNeverFollowedAndAFailureNamesTheFile) {
  fs::create_symlink(dir / "elsewhere", dir / "selvarin.lock");
  try {
    try_lock_file(dir / "selvarin.lock");
    ADD_FAILURE() << "a link was followed";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("selvarin.lock"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace selvarin::files
