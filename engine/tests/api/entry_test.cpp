// The built engine program: its start, the shell's raw probe, a second engine on
// the same port, and a stop by signal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/db.hpp"
#include "engine/sqlite.hpp"
#include "platform/http/tests/server/server_test_support.hpp"
#include "selvarin_test_paths.hpp"

extern char** environ;

namespace selvarin::api {
namespace {

using namespace http::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// How the child process is started.
struct Launch {
  // The umask the engine inherits.
  mode_t umask = 022;
  // Run as the unprivileged "nobody" when the tests run as root, since root may
  // write whatever the permission bits say.
  bool unprivileged = false;
};

constexpr uid_t kNobody = 65534;

// The engine as a child process, its standard output and error in a file.
class Engine {
 public:
  Engine(const fs::path& data_dir, std::uint16_t port, const fs::path& output, Launch launch = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("SELVARIN_")) continue;
      env.emplace_back(*e);
    }
    env.push_back("SELVARIN_PORT=" + std::to_string(port));
    env.push_back("SELVARIN_DATA_DIR=" + data_dir.string());
    env.push_back("SELVARIN_AUTH_TOKEN=tok");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string binary = std::string(SELVARIN_BINARY_DIR) + "/engine/selvarin-sidecar";
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      ::umask(launch.umask);
      if (launch.unprivileged && geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
      }
      char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      execve(binary.c_str(), argv, envp.data());
      _exit(127);
    }
  }
  ~Engine() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the program has ended, or -1 after `limit`.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(10)) {
    int status = 0;
    const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool answers_ready(std::uint16_t port) {
  try {
    Client client(port);
    return client.get("/ready").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(EngineEntry, ServesProbesRefusesASecondEngineAndStopsOnSignal) {
  const fs::path dir = fs::temp_directory_path() / ("selvarin-entry-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::uint16_t port = free_port();

  Engine first(dir / "data", port, dir / "first.out");
  ASSERT_TRUE(eventually([&] { return answers_ready(port); }, std::chrono::seconds(10)))
      << read_file(dir / "first.out");

  // The shell's probe reads until the engine closes the connection.
  const std::string probe =
      raw_exchange(port,
                   "GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Selvarin-Token: tok\r\nConnection: "
                   "close\r\n\r\n");
  EXPECT_TRUE(probe.starts_with("HTTP/1.1 200 OK\r\n")) << probe;
  EXPECT_TRUE(
      probe.ends_with(R"({"ok":true,"mt5_connected":false,"db":true,"auth_configured":true})"))
      << probe;
  EXPECT_EQ(probe.find("Server:"), std::string::npos);

  // A second engine on the taken port ends with 1 before its start-up runs.
  Engine second(dir / "data2", port, dir / "second.out");
  EXPECT_EQ(second.wait_exit(), 1);
  const std::string second_out = read_file(dir / "second.out");
  EXPECT_NE(second_out.find("address already in use"), std::string::npos) << second_out;
  EXPECT_EQ(second_out.find("sidecar_started"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "data2" / "logs" / "sidecar.log") &&
               read_file(dir / "data2" / "logs" / "sidecar.log").find("sidecar_started") !=
                   std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "data2" / "selvarin.db"));
  EXPECT_TRUE(answers_ready(port));

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
  const std::string out = read_file(dir / "first.out");
  const auto started = out.find(R"("host": "127.0.0.1", "port": )" + std::to_string(port) +
                                R"(, "environment": "development", "event": "sidecar_started")");
  const auto stopped = out.find(R"("event": "sidecar_stopped")");
  EXPECT_NE(started, std::string::npos) << out;
  EXPECT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(started, stopped);
  EXPECT_TRUE(fs::exists(dir / "data" / "selvarin.db"));
  // Start-up opened the memory store, which made its table.
  sqlite::Connection memories(dir / "data" / "agent_memory.db");
  EXPECT_TRUE(memories.fetchone("SELECT name FROM sqlite_master WHERE name = 'memories'"));
  fs::remove_all(dir);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

fs::path fresh_dir(const std::string& tag) {
  const fs::path dir =
      fs::temp_directory_path() / ("selvarin-" + tag + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(EngineEntry, EverythingItMakesIsOwnerOnlyWhateverTheUmask) {
  const fs::path dir = fresh_dir("modes");
  const std::uint16_t port = free_port();
  Engine engine(dir / "data", port, dir / "out", {.umask = 0});
  ASSERT_TRUE(eventually([&] { return answers_ready(port); }, std::chrono::seconds(10)))
      << read_file(dir / "out");
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(), 0);
  for (const char* d : {"", "logs", "run_states"}) EXPECT_EQ(mode_of(dir / "data" / d), 0700u) << d;
  for (const char* f : {"logs/sidecar.log", "selvarin.db"}) {
    EXPECT_EQ(mode_of(dir / "data" / f), 0600u) << f;
  }
  fs::remove_all(dir);
}

// A start that cannot go on ends with 1 and says which file is at fault, in
// words of its own: never a part of what the file holds.
TEST(EngineEntry, StartUpFailuresNameTheFileAndNeverQuoteStoredBytes) {
  struct Case {
    const char* name;
    const char* settings;  // the stored settings row, or null to keep the defaults
    mode_t db_mode = 0600;
    mode_t dir_mode = 0700;
    std::string expected;
  };
  const Case cases[] = {
      {"settings not JSON", R"({"openai_model": "sk-PRIVATE-BYTES)", 0600, 0700,
       "selvarin.db: the stored settings are not valid JSON"},
      {"settings invalid", R"({"risk": {"max_lot": 0}, "mt5_server": "sk-PRIVATE-BYTES"})", 0600,
       0700,
       "selvarin.db: the stored settings are not valid: risk.max_lot: Value error, must be "
       "positive"},
      {"read-only database", nullptr, 0400, 0700,
       "selvarin.db: the database file or its directory is read-only"},
      {"read-only data directory", nullptr, 0600, 0500,
       "selvarin.db: the database file or its directory is read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_dir("startfail");
    const fs::path data = dir / "data";
    for (const char* d : {"", "logs", "run_states"}) fs::create_directories(data / d);
    {
      Database db(data / "selvarin.db");
      db.connect();
      if (c.settings != nullptr) db.execute("UPDATE settings SET payload = ?", {c.settings});
      db.close();
    }
    if (geteuid() == 0) {
      fs::permissions(dir, fs::perms(0755));
      for (const auto& entry : fs::recursive_directory_iterator(data)) {
        ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
      }
      ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
    }
    fs::permissions(data / "selvarin.db", fs::perms(c.db_mode));
    fs::permissions(data, fs::perms(c.dir_mode));

    Engine engine(data, free_port(), dir / "out", {.unprivileged = true});
    EXPECT_EQ(engine.wait_exit(), 1);
    const std::string out = read_file(dir / "out");
    EXPECT_NE(out.find((data / "").string() + c.expected), std::string::npos) << out;
    EXPECT_EQ(out.find("PRIVATE"), std::string::npos) << out;
    EXPECT_EQ(out.find("sidecar_started"), std::string::npos) << out;
    fs::permissions(data, fs::perms(0700));
    fs::remove_all(dir);
  }
}

TEST(EngineEntry, PortZeroLogsThePortBound) {
  const fs::path dir =
      fs::temp_directory_path() / ("selvarin-entry-any-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  Engine engine(dir / "data", 0, dir / "out");
  const std::string key = R"("host": "127.0.0.1", "port": )";
  std::string out;
  ASSERT_TRUE(eventually(
      [&] {
        out = read_file(dir / "out");
        return out.find("sidecar_started") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << out;
  const auto at = out.find(key);
  ASSERT_NE(at, std::string::npos) << out;
  const int port = std::atoi(out.c_str() + at + key.size());
  EXPECT_GT(port, 0) << out;
  EXPECT_TRUE(answers_ready(static_cast<std::uint16_t>(port)));
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace selvarin::api
