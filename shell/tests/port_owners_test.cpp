/*
 * Checks the port-owner lookups against a throwaway /proc tree passed as each call's root.
 * FakeProc seeds net/tcp and net/tcp6 with just the header, appends socket rows in the kernel's
 * hex layout, and gives each pid a status Uid line, a stat naming its parent, an exe link and fd
 * links of the form socket:[inode]. The first test mixes listeners, near misses and foreign owners
 * on 8765; the second checks that empty tables find and stop nothing.
 */
#include "shell/src/lib/port_owners.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace selvarin::shell {
namespace {

namespace fs = std::filesystem;

// A small /proc: sockets in tcp and tcp6, and processes with their owner,
// executable, parent and socket descriptors.
class FakeProc {
 public:
  FakeProc() {
    fs::create_directories(root_ / "net");
    std::ofstream(root_ / "net/tcp") << kHeader;
    std::ofstream(root_ / "net/tcp6") << kHeader;
  }
  ~FakeProc() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }

  // Fields are hex local and remote address:port, the hex state ("0A" listening, "01" established)
  // and the inode in the kernel's column.
  void socket(const char* table, const std::string& local, const std::string& remote,
              const char* state, int inode) {
    std::ofstream(root_ / "net" / table, std::ios::app)
        << "   0: " << local << " " << remote << " " << state
        << " 00000000:00000000 00:00000000 00000000     0        0 " << inode
        << " 1 0000000000000000 100 0 0 10 0\n";
  }
  // Socket inodes become descriptors from fd 3 upward; fd 0 points at /dev/null, a descriptor that
  // is not a socket.
  void process(pid_t pid, pid_t parent, uid_t uid, const std::string& exe,
               std::initializer_list<int> socket_inodes) {
    fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir / "fd");
    std::ofstream(dir / "status") << "Name:\tx\nUid:\t" << uid << "\t" << uid << "\t" << uid << "\t"
                                  << uid << "\n";
    // The command name contains ") ", so the parent must be read after the last ')'.
    std::ofstream(dir / "stat") << pid << " (odd) name) S " << parent << " 1 1 0\n";
    fs::create_symlink(exe, dir / "exe");
    int fd = 3;
    for (int inode : socket_inodes) {
      fs::create_symlink("socket:[" + std::to_string(inode) + "]",
                         dir / "fd" / std::to_string(fd++));
    }
    fs::create_symlink("/dev/null", dir / "fd/0");
  }

 private:
  static constexpr const char* kHeader =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  fs::path root_ = fs::temp_directory_path() / ("fake-proc-" + std::to_string(::getpid()));
};

// Only 1001, 1003 and 1006 listen on 8765: 1002 has it as the remote port, 1004 listens on 8766,
// 1005 is established. Of owners 10, 20 and 50 only 10 is stopped: 20 runs python3.11, 50 belongs
// to another user, and 10 counts despite its other directory and " (deleted)".
TEST(PortOwners, FreesOnlyOurOwnEnginesListeningOnExactlyThatPort) {
  const uid_t me = ::getuid();
  const uid_t other = me + 1000;
  FakeProc proc;
  // 8765 is 0x223D.
  proc.socket("tcp", "0100007F:223D", "00000000:0000", "0A", 1001);  // our stale engine
  proc.socket("tcp", "0100007F:0016", "0100007F:223D", "01", 1002);  // 8765 as the remote end
  proc.socket("tcp6", "00000000000000000000000000000000:223D",
              "00000000000000000000000000000000:0000", "0A", 1003);  // a foreign server
  proc.socket("tcp", "0100007F:223E", "00000000:0000", "0A", 1004);  // our engine, next port
  proc.socket("tcp", "0100007F:223D", "0100007F:9C40", "01", 1005);  // a connection, not a listener
  proc.socket("tcp6", "00000000000000000000000000000000:223D",
              "00000000000000000000000000000000:0000", "0A", 1006);  // an engine of another user
  proc.process(10, 1, me, "/opt/old/selvarin-sidecar (deleted)", {1001});
  proc.process(11, 10, me, "/usr/bin/chromium", {});
  proc.process(12, 11, me, "/usr/bin/chromium", {});
  proc.process(20, 1, me, "/usr/bin/python3.11", {1003, 1002});
  proc.process(21, 20, me, "/usr/bin/python3.11", {});
  proc.process(30, 1, me, "/opt/selvarin-sidecar", {1004});
  proc.process(40, 1, me, "/opt/selvarin-sidecar", {1005});
  proc.process(50, 1, other, "/opt/selvarin-sidecar", {1006});

  EXPECT_EQ(port_listeners(8765, proc.root()), (std::vector<pid_t>{10, 20, 50}));
  EXPECT_EQ(descendants(10, proc.root()), (std::vector<pid_t>{11, 12}));

  std::vector<std::pair<pid_t, std::vector<pid_t>>> stopped;
  // The callback records each stopped pid with its tree instead of signalling.
  auto engines = free_port_from_own_sidecars(
      8765, me, [&](pid_t p, const std::vector<pid_t>& tree) { stopped.emplace_back(p, tree); },
      proc.root());
  EXPECT_EQ(engines, (std::vector<pid_t>{10}));
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].first, 10);
  EXPECT_EQ(stopped[0].second, (std::vector<pid_t>{11, 12}));
}

TEST(PortOwners, NothingListeningKillsNothing) {
  FakeProc proc;
  proc.process(10, 1, ::getuid(), "/opt/selvarin-sidecar", {});
  EXPECT_TRUE(port_listeners(8765, proc.root()).empty());
  EXPECT_TRUE(free_port_from_own_sidecars(
                  8765, ::getuid(), [](pid_t, const std::vector<pid_t>&) { FAIL(); }, proc.root())
                  .empty());
}

}  // namespace
}  // namespace selvarin::shell
