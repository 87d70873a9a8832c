/*
 * Tests sidecar lookup and spawning against real files in a per-process temporary directory. A
 * shell script records what its process sees into a file that the test polls for, then lingers so
 * the test can kill it.
 */
#include "platform/desktop/child_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace selvarin::desktop {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  // The pid in the name keeps parallel test processes from sharing a directory.
  fs::path path = fs::temp_directory_path() / ("desktop-child-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls up to 200 times at 10 ms, about two seconds, for a file that exists and is not empty.
bool wait_for(const fs::path& p) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(p) && fs::file_size(p) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ChildProcess, ResolvesBesideTheGivenExecutable) {
  TempDir dir;
  std::ofstream(dir.path / "selvarin-sidecar") << "";
  auto found = resolve_sidecar("selvarin-sidecar", (dir.path / "selvarin").string());
  ASSERT_EQ(found.index(), 0u);
  EXPECT_EQ(std::get<0>(found), (dir.path / "selvarin-sidecar").string());
  auto missing = resolve_sidecar("nope", (dir.path / "selvarin").string());
  ASSERT_EQ(missing.index(), 1u);
  EXPECT_NE(std::get<1>(missing).find("nope"), std::string::npos);
}

TEST(ChildProcess, GivesTheEnvironmentInOrderAndNoDescriptorsOfOurs) {
  TempDir dir;
  fs::path script = dir.path / "child.sh";
  fs::path out = dir.path / "out";
  // The script writes to a temporary file and renames it, so once the output exists it is
  // complete. The trailing sleep keeps the child alive until it is killed.
  std::ofstream(script)
      << "#!/bin/sh\n"
         "{ echo \"A=$A B=$B KEEP=$KEEP\"; ls /proc/self/fd | sort -n | tr '\\n' ' '; }"
         " > "
      << out.string() << ".tmp\nmv " << out.string() << ".tmp " << out.string() << "\nsleep 30\n";
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("KEEP", "inherited", 1);
  ::setenv("A", "overridden", 1);
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  // A is set three ways: inherited, then 1, then 3. The last env call wins over the earlier one
  // and over the parent's value.
  auto spawned = Command(script.string()).env("A", "1").env("B", "2").env("A", "3").spawn();
  ::close(leaked);
  ASSERT_EQ(spawned.index(), 0u) << std::get<1>(spawned);
  auto& child = std::get<0>(spawned);
  ASSERT_TRUE(wait_for(out));
  std::string text = slurp(out);
  EXPECT_NE(text.find("A=3 B=2 KEEP=inherited"), std::string::npos) << text;
  // Only 0, 1, 2 and the descriptor ls itself opens.
  EXPECT_EQ(text.substr(text.find('\n') + 1), "0 1 2 3 ") << text;

  pid_t pid = child->pid();
  child->kill();
  // Signal 0 only probes. A child that was killed but left unreaped would still answer, so a
  // failure here shows it was also reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
}

TEST(ChildProcess, ANonExecutableFileFailsWithAText) {
  TempDir dir;
  std::ofstream(dir.path / "plain") << "not a program";
  auto spawned = Command((dir.path / "plain").string()).spawn();
  ASSERT_EQ(spawned.index(), 1u);
  // The exec failure text carries the system message for a file that lacks execute permission.
  EXPECT_NE(std::get<1>(spawned).find("Permission denied"), std::string::npos);
}

}  // namespace
}  // namespace selvarin::desktop
