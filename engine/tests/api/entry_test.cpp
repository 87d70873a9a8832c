// The built engine program: its start, the shell's raw probe, a second engine on
// the same port, and a stop by signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/store/db.hpp"
#include "engine/store/secrets_store.hpp"
#include "platform/http/tests/server/server_test_support.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "selvarin_test_paths.hpp"

extern char** environ;

namespace selvarin::api {
namespace {

using namespace http::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// How the child process is started.
struct Launch {
  // The umask the engine inherits.
  mode_t umask = 022;
  // Run as the unprivileged "nobody" when the tests run as root, since root may
  // write whatever the permission bits say.
  bool unprivileged = false;
  // More SELVARIN_ variables, "NAME=value".
  std::vector<std::string> env = {};
  // The program to run; the build's own when empty.
  fs::path binary = {};
};

constexpr uid_t kNobody = 65534;

fs::path built_engine() {
  return fs::path(SELVARIN_BINARY_DIR) / "engine" / "selvarin-sidecar";
}

// Whether `nobody` may run `program`: every directory above it must let others
// through, which a checkout in root's home (mode 0700) does not.
bool nobody_can_run(const fs::path& program) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    _exit(::access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The engine where `nobody` can run it, wherever the checkout lies: the
// build's own when it is reachable, else a copy in `dir` (made 0755); empty
// when neither is.
fs::path engine_for_nobody(const fs::path& dir) {
  if (nobody_can_run(built_engine())) return built_engine();
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  const fs::path copy = dir / "selvarin-sidecar";
  fs::copy_file(built_engine(), copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms(0755));
  return nobody_can_run(copy) ? copy : fs::path();
}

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
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string binary =
        launch.binary.empty() ? built_engine().string() : launch.binary.string();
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
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The port the engine bound, from its own start-up line, or 0 when it has not
// told within `limit`. Given port 0, the engine picks a free one itself, so no
// other test's process can be holding the port it is then probed on.
std::uint16_t bound_port(const fs::path& out,
                         std::chrono::seconds limit = std::chrono::seconds(10)) {
  const std::string key = R"("host": "127.0.0.1", "port": )";
  int port = 0;
  eventually(
      [&] {
        const std::string text = read_file(out);
        const auto line = text.find("sidecar_started");
        const auto at = text.rfind(key, line);
        if (line == std::string::npos || at == std::string::npos) return false;
        port = std::atoi(text.c_str() + at + key.size());
        return true;
      },
      limit);
  return static_cast<std::uint16_t>(port);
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
  Engine first(dir / "data", 0, dir / "first.out");
  const std::uint16_t port = bound_port(dir / "first.out");
  ASSERT_NE(port, 0) << read_file(dir / "first.out");
  ASSERT_TRUE(answers_ready(port));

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
  fs::path dir = fs::temp_directory_path() / ("selvarin-" + tag + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(EngineEntry, EverythingItMakesIsOwnerOnlyWhateverTheUmask) {
  const fs::path dir = fresh_dir("modes");
  Engine engine(dir / "data", 0, dir / "out", {.umask = 0});
  ASSERT_NE(bound_port(dir / "out"), 0) << read_file(dir / "out");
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
    // What agent_memory.db holds, when the case writes one.
    const char* memory_file = nullptr;
    // Run on selvarin.db after it was made, when given.
    const char* db_sql = nullptr;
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
      // The data directory's lock is the first thing the engine takes there.
      {"read-only data directory", nullptr, 0600, 0500, "selvarin.lock: Permission denied"},
      {"memory store not a database", nullptr, 0600, 0700,
       "agent_memory.db: file is not a database", "sk-PRIVATE-BYTES, not SQLite at all......"},
      {"database of a newer version", nullptr, 0600, 0700,
       "selvarin.db: the database is of schema version 99, newer than this engine's 2", nullptr,
       "PRAGMA user_version = 99"},
  };
  // Root may write whatever the permission bits say, so the engine runs as
  // `nobody`, from a place that `nobody` can reach.
  const fs::path bin_dir = fresh_dir("startfail-bin");
  fs::path program = built_engine();
  if (geteuid() == 0) {
    program = engine_for_nobody(bin_dir);
    if (program.empty()) {
      fs::remove_all(bin_dir);
      GTEST_SKIP() << "neither the build folder nor " << bin_dir
                   << " lets the user nobody run the engine";
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_dir("startfail");
    const fs::path data = dir / "data";
    for (const char* d : {"", "logs", "run_states"}) fs::create_directories(data / d);
    {
      Database db(data / "selvarin.db");
      db.connect();
      if (c.settings != nullptr) db.execute("UPDATE settings SET payload = ?", {c.settings});
      if (c.db_sql != nullptr) db.conn().exec(c.db_sql);
      db.close();
    }
    if (c.memory_file != nullptr) {
      std::ofstream(data / "agent_memory.db", std::ios::binary)
          << std::string(c.memory_file) + std::string(4096, 'G');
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

    Engine engine(data, 0, dir / "out", {.unprivileged = true, .binary = program});
    EXPECT_EQ(engine.wait_exit(), 1);
    const std::string out = read_file(dir / "out");
    EXPECT_NE(out.find((data / "").string() + c.expected), std::string::npos) << out;
    EXPECT_EQ(out.find("PRIVATE"), std::string::npos) << out;
    EXPECT_EQ(out.find("sidecar_started"), std::string::npos) << out;
    fs::permissions(data, fs::perms(0700));
    fs::remove_all(dir);
  }
  fs::remove_all(bin_dir);
}

// Damaged files that are no reason to stop trading: the engine starts, names
// each in its log, and /health tells that the stored secrets could not be read.
TEST(EngineEntry, UnreadableChatsAndSecretsAreToldAtStartUp) {
  const fs::path dir = fresh_dir("damaged");
  const fs::path data = dir / "data";
  fs::create_directories(data);
  std::ofstream(data / "agent_sessions.db", std::ios::binary) << std::string(4096, 'G');
  std::ofstream(data / "secrets.enc", std::ios::binary) << "not a token";
  Engine engine(data, 0, dir / "out");
  const std::uint16_t port = bound_port(dir / "out");
  ASSERT_NE(port, 0) << read_file(dir / "out");
  const std::string out = read_file(dir / "out");
  EXPECT_NE(out.find("\"event\": \"conversation_store_unreadable\""), std::string::npos) << out;
  EXPECT_NE(out.find((data / "agent_sessions.db").string()), std::string::npos) << out;
  EXPECT_NE(out.find("\"event\": \"secrets_decrypt_failed\""), std::string::npos) << out;
  Client client(port);
  const auto health = nlohmann::json::parse(client.get("/health").body);
  EXPECT_EQ(health["secrets_unreadable"], true);
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(), 0);
  EXPECT_EQ(read_file(data / "secrets.enc"), "not a token");
  fs::remove_all(dir);
}

TEST(EngineEntry, PortZeroLogsThePortBound) {
  const fs::path dir =
      fs::temp_directory_path() / ("selvarin-entry-any-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  Engine engine(dir / "data", 0, dir / "out");
  const std::uint16_t port = bound_port(dir / "out");
  ASSERT_NE(port, 0) << read_file(dir / "out");
  EXPECT_TRUE(answers_ready(port));
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(), 0);
  fs::remove_all(dir);
}

TEST(EngineEntry, ASessionLeftRunningIsResumedAndStoppedAtShutdown) {
  const fs::path dir = fresh_dir("resume");
  {
    Database db(dir / "data" / "selvarin.db");
    fs::create_directories(dir / "data");
    db.connect();
    db.upsert_session("s-left", "running", "");
    db.close();
  }
  Engine engine(dir / "data", 0, dir / "engine.out");
  const std::uint16_t port = bound_port(dir / "engine.out");
  ASSERT_NE(port, 0) << read_file(dir / "engine.out");
  Client client(port);
  const auto status = client.get("/session", {{"X-Selvarin-Token", "tok"}}).json();
  EXPECT_EQ(status["worker"]["running"], true);
  EXPECT_EQ(status["worker"]["session_id"], "s-left");
  EXPECT_EQ(status["worker"]["instruction"],
            "Resume monitoring allowed markets within risk limits.");
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(), 0);
  Database db(dir / "data" / "selvarin.db");
  db.connect();
  const auto row = db.get_trading_session("s-left");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "stopped");
  EXPECT_EQ(row->meta, (DbJson{{"reason", "shutdown"}}));
  db.close();
  fs::remove_all(dir);
}

// The structured log lines of a run, in order.
std::vector<DbJson> log_lines(const std::string& out) {
  std::vector<DbJson> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("{")) continue;
    lines.push_back(DbJson::parse(line, nullptr, /*allow_exceptions=*/false));
  }
  return lines;
}

std::vector<std::string> events_of(const std::vector<DbJson>& lines) {
  std::vector<std::string> events;
  for (const auto& l : lines) events.push_back(l.value("event", ""));
  return events;
}

const DbJson* find_event(const std::vector<DbJson>& lines, std::string_view event) {
  for (const auto& l : lines) {
    if (l.value("event", "") == event) return &l;
  }
  return nullptr;
}

// Starts the engine on `data`, waits for it to serve, runs `while_up`, stops it
// by signal and returns its output.
template <typename F>
std::string run_engine(const fs::path& data, const fs::path& out, Launch launch, F while_up) {
  Engine engine(data, 0, out, std::move(launch));
  const std::uint16_t port = bound_port(out);
  EXPECT_NE(port, 0) << read_file(out);
  if (port != 0) while_up(port);
  engine.signal(SIGTERM);
  EXPECT_EQ(engine.wait_exit(), 0);
  return read_file(out);
}

// A paused call lives only in the memory of the engine that paused it: the
// approvals a stopped engine left pending can never run, and the next one says
// so before it serves anything, so no session waits on them and no screen
// offers them. Decided rows stay as they were.
TEST(EngineEntry, ApprovalsLeftPendingAreExpiredBeforeTheEngineServes) {
  const fs::path dir = fresh_dir("expire");
  const fs::path data = dir / "data";
  const std::string left = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string also_left = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string rejected = "16fd2706-8baf-433b-82eb-8c7fada847da";
  {
    fs::create_directories(data);
    Database db(data / "selvarin.db");
    db.connect();
    for (const std::string& id : {left, also_left, rejected})
      db.save_pending_approval(id, "place_market_order", DbJson{{"symbol", "EURUSD"}}, id);
    db.resolve_approval(rejected, "rejected");
    db.close();
  }
  DbJson listed, read, decided;
  // A key, so that a decision gets as far as the row; no model is ever asked.
  const Launch launch{
      .env = {"SELVARIN_OPENAI_API_KEY=sk-test", "OPENAI_BASE_URL=http://127.0.0.1:9/v1"}};
  const std::string out = run_engine(data, dir / "out", launch, [&](std::uint16_t port) {
    Client client(port);
    listed = client.get("/chat/approvals", {{"X-Selvarin-Token", "tok"}}).json();
    read = client.get("/chat/approvals/" + left, {{"X-Selvarin-Token", "tok"}}).json();
    decided = client
                  .request(bhttp::verb::post, "/chat/approvals",
                           DbJson{{"approval_id", left}, {"approve", true}}.dump(),
                           {{"X-Selvarin-Token", "tok"}, {"Content-Type", "application/json"}})
                  .json();
  });
  EXPECT_EQ(listed["approvals"], DbJson::array());
  EXPECT_EQ(read["approval"]["status"], "expired") << read.dump();
  EXPECT_EQ(decided, (DbJson{{"ok", false}, {"error", "Approval not found"}}));

  const auto lines = log_lines(out);
  const std::vector<std::string> events = events_of(lines);
  const auto expired = std::find(events.begin(), events.end(), "pending_approvals_expired");
  ASSERT_NE(expired, events.end()) << out;
  EXPECT_LT(expired - events.begin(),
            std::find(events.begin(), events.end(), "sidecar_started") - events.begin());
  EXPECT_EQ((*find_event(lines, "pending_approvals_expired"))["count"], 2);

  Database db(data / "selvarin.db");
  db.connect();
  for (const auto& [id, status] : {std::pair{left, "expired"}, std::pair{also_left, "expired"},
                                   std::pair{rejected, "rejected"}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(db.fetchone("SELECT status FROM pending_approvals WHERE id = ?", {id})
                  ->
                  operator[]("status")
                  .as_text(),
              status);
  }
  db.close();
  fs::remove_all(dir);
}

void store_settings(const fs::path& data, bool onboarded, std::optional<std::int64_t> login,
                    const std::string& server) {
  fs::create_directories(data);
  Database db(data / "selvarin.db");
  db.connect();
  AppSettings settings;
  settings.onboarded = onboarded;
  settings.mt5_login = login;
  settings.mt5_server = server;
  db.save_settings(settings);
  db.close();
}

TEST(EngineEntry, TheTerminalIsReconnectedOnlyWhenOnboardedWithLoginServerAndPassword) {
  struct Case {
    const char* name;
    bool onboarded;
    std::optional<std::int64_t> login;
    const char* server;
    const char* password;  // in the secrets file
    bool connects;
  };
  const Case cases[] = {
      {"everything known", true, 5001, "Sim-Demo", "pw", true},
      {"not onboarded", false, 5001, "Sim-Demo", "pw", false},
      {"no login", true, std::nullopt, "Sim-Demo", "pw", false},
      {"login 0", true, 0, "Sim-Demo", "pw", false},
      {"no server", true, 5001, "", "pw", false},
      {"no password", true, 5001, "Sim-Demo", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_dir("autoconnect");
    const fs::path data = dir / "data";
    store_settings(data, c.onboarded, c.login, c.server);
    RuntimeSecrets stored;
    stored.mt5_password = c.password;
    save_persisted_secrets(data, stored);
    bool connected = false;
    const auto lines = log_lines(run_engine(data, dir / "out", {}, [&](std::uint16_t port) {
      Client client(port);
      connected = client.get("/health").json()["mt5_connected"] == true;
    }));
    const DbJson* line = find_event(lines, "mt5_auto_reconnect");
    EXPECT_EQ(line != nullptr, c.connects);
    EXPECT_EQ(connected, c.connects);
    if (line != nullptr) {
      EXPECT_EQ((*line)["ok"], true);
    }
    EXPECT_EQ(find_event(lines, "mt5_auto_reconnect_failed"), nullptr);
    for (const auto& l : lines) EXPECT_EQ(l.dump().find("\"pw\""), std::string::npos) << l.dump();
    fs::remove_all(dir);
  }
}

// The simulated terminal keeps the first password an account logs in with, so a
// second start shows which of the two stored passwords the first one used.
TEST(EngineEntry, TheEnvironmentsSecretsWinAndTheFileFillsWhatItLacks) {
  const fs::path dir = fresh_dir("precedence");
  const fs::path data = dir / "data";
  store_settings(data, true, 5001, "Sim-Demo");
  RuntimeSecrets stored;
  stored.openai_api_key = "sk-from-file";
  stored.mt5_password = "file-pw";
  save_persisted_secrets(data, stored);

  const auto first = log_lines(
      run_engine(data, dir / "first.out", {.env = {"SELVARIN_MT5_PASSWORD=env-pw"}}, [](auto) {}));
  const DbJson* connected = find_event(first, "mt5_auto_reconnect");
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ((*connected)["ok"], true);

  // Without the environment's password the file's is held: not the account's.
  bool has_key = false;
  const auto second = log_lines(run_engine(data, dir / "second.out", {}, [&](std::uint16_t port) {
    Client client(port);
    has_key =
        client.get("/settings", {{"X-Selvarin-Token", "tok"}}).json()["has_openai_key"] == true;
  }));
  connected = find_event(second, "mt5_auto_reconnect");
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ((*connected)["ok"], false);
  EXPECT_TRUE(has_key);

  const auto third = log_lines(
      run_engine(data, dir / "third.out", {.env = {"SELVARIN_MT5_PASSWORD=env-pw"}}, [](auto) {}));
  connected = find_event(third, "mt5_auto_reconnect");
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ((*connected)["ok"], true);
  fs::remove_all(dir);
}

TEST(EngineEntry, StartUpAndShutdownRunInTheirOrder) {
  const fs::path dir = fresh_dir("order");
  const fs::path data = dir / "data";
  store_settings(data, true, 5001, "Sim-Demo");
  {
    Database db(data / "selvarin.db");
    db.connect();
    db.upsert_session("s-run", "running", "Trade EURUSD only");
    db.close();
  }
  bool running = false;
  const auto lines = log_lines(
      run_engine(data, dir / "out", {.env = {"SELVARIN_MT5_PASSWORD=pw"}}, [&](std::uint16_t port) {
        Client client(port);
        const auto health = client.get("/health").json();
        running = health["session"]["running"] == true && health["mt5_connected"] == true;
      }));
  EXPECT_TRUE(running);
  std::vector<std::string> steps;
  for (const auto& e : events_of(lines)) {
    if (e == "mt5_auto_reconnect" || e == "trading_session_resumed" || e == "sidecar_started" ||
        e == "sidecar_stopped")
      steps.push_back(e);
  }
  EXPECT_THAT(steps, ::testing::ElementsAre("mt5_auto_reconnect", "trading_session_resumed",
                                            "sidecar_started", "sidecar_stopped"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("event", ""), "sidecar_stopped");
  const DbJson* resumed = find_event(lines, "trading_session_resumed");
  ASSERT_NE(resumed, nullptr);
  EXPECT_EQ((*resumed)["ok"], true);
  EXPECT_EQ((*resumed)["session_id"], "s-run");

  Database db(data / "selvarin.db");
  db.connect();
  const auto row = db.get_trading_session("s-run");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "stopped");
  EXPECT_EQ(row->meta, (DbJson{{"reason", "shutdown"}}));
  db.close();
  fs::remove_all(dir);
}

// A terminal state file that names an instant no run could have written
// (checked long before the price history) would have the first account read
// walk the price path for days; it is kept aside like an unreadable one, and
// /health says so.
TEST(EngineEntry, AnUnreadableTerminalStateIsKeptAsideAndShownInHealth) {
  const fs::path dir = fresh_dir("terminal-state");
  const fs::path data = dir / "data";
  fs::create_directories(data);
  const std::string text =
      R"({"version": 1, "current": {"login": 5001, "server": "Sim-Demo"}, "next_ticket": 5000003,)"
      R"( "accounts": [{"login": 5001, "server": "Sim-Demo", "password_verifier": {"kdf": "scrypt",)"
      R"( "n": 16384, "r": 8, "p": 1, "salt": "AAAA", "hash": "AAAA"}, "balance": 10000.0,)"
      R"( "positions": [{"ticket": 5000001, "time_msc": -100000000000000,)"
      R"( "time_update_msc": -100000000000000, "type": 0, "magic": 260718,)"
      R"( "identifier": 5000001, "reason": 3, "volume": 0.1, "price_open": 1.08, "sl": 0.5,)"
      R"( "tp": 2.0, "symbol": "EURUSD", "comment": "", "margin": 10.0,)"
      R"( "checked_ms": -100000000000000}]}]})";
  std::ofstream(data / "simulated_terminal.json") << text;
  DbJson health, connect, account;
  const auto lines = log_lines(run_engine(data, dir / "out", {}, [&](std::uint16_t port) {
    Client client(port);
    health = client.get("/health").json();
    const std::initializer_list<std::pair<std::string, std::string>> headers = {
        {"X-Selvarin-Token", "tok"}, {"Content-Type", "application/json"}};
    connect = client
                  .request(bhttp::verb::post, "/mt5/connect",
                           R"({"login": 5001, "password": "pw", "server": "Sim-Demo"})", headers)
                  .json();
    account = client.get("/mt5/account", headers).json();
  }));
  EXPECT_EQ(health["terminal_state_unreadable"], true);
  EXPECT_EQ(connect["ok"], true);
  EXPECT_EQ(account["account"]["balance"], 10000.0);
  const DbJson* reset = find_event(lines, "simulated_terminal_state_reset");
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ((*reset)["level"], "warning");
  ASSERT_TRUE((*reset)["kept_as"].is_string());
  EXPECT_EQ(read_file((*reset)["kept_as"].get<std::string>()), text);

  // The next start reads the file the terminal wrote since, and says nothing.
  DbJson again;
  run_engine(data, dir / "again.out", {},
             [&](std::uint16_t port) { again = Client(port).get("/health").json(); });
  EXPECT_EQ(again["terminal_state_unreadable"], false);
  fs::remove_all(dir);
}

// An engaged kill switch, stored or assumed because the record cannot be read,
// keeps a session left running from resuming; the row waits for a later start.
TEST(EngineEntry, WithTheKillSwitchOnARunningSessionIsNotResumed) {
  struct Case {
    const char* name;
    const char* record;
    bool unreadable;
  };
  const Case cases[] = {
      {"stored kill switch",
       R"({"kill_switch": true, "blocked_until_manual_reset": true, "last_reason": "manual"})",
       false},
      {"unreadable record", "{not json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_dir("killed");
    const fs::path data = dir / "data";
    fs::create_directories(data);
    {
      Database db(data / "selvarin.db");
      db.connect();
      db.upsert_session("s-held", "running", "");
      db.execute("INSERT OR REPLACE INTO runtime_state (id, payload) VALUES (1, ?)",
                 {std::string(c.record)});
      db.close();
    }
    DbJson health;
    const auto lines = log_lines(run_engine(data, dir / "out", {}, [&](std::uint16_t port) {
      Client client(port);
      health = client.get("/health").json();
    }));
    EXPECT_EQ(health["kill_switch"], true);
    EXPECT_EQ(health["session"]["running"], false);
    EXPECT_EQ(find_event(lines, "trading_session_resumed"), nullptr);
    EXPECT_EQ(find_event(lines, "trading_session_resume_failed"), nullptr);
    const DbJson* unreadable = find_event(lines, "runtime_state_unreadable");
    EXPECT_EQ(unreadable != nullptr, c.unreadable);
    if (unreadable != nullptr) {
      EXPECT_EQ((*unreadable)["level"], "warning");
      EXPECT_EQ((*unreadable)["reason"],
                "Runtime state unreadable \u2014 reset the kill switch after checking the account");
    }
    Database db(data / "selvarin.db");
    db.connect();
    const auto row = db.get_trading_session("s-held");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "running");
    db.close();
    fs::remove_all(dir);
  }
}

// Two engines on one data directory would hand out the same tickets and both
// resume one session: the second ends with 1 before it reads or writes anything
// there, naming the directory and the engine that has it, also when the lock
// file was deleted or replaced meanwhile (it then names no pid); the log file,
// which the desktop shell reads, says so too. Once the first is gone (killed,
// even), the next starts.
TEST(EngineEntry, OneEnginePerDataDirectory) {
  const fs::path dir = fresh_dir("one-per-dir");
  const fs::path data = dir / "data";
  auto first = std::make_unique<Engine>(data, 0, dir / "first.out");
  const std::uint16_t port = bound_port(dir / "first.out");
  ASSERT_NE(port, 0) << read_file(dir / "first.out");
  const fs::path lock_file = data / "selvarin.lock";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool named;
  };
  const Case cases[] = {
      {"lock file kept", [] {}, true},
      {"lock file replaced",
       [&] {
         std::ofstream(dir / "stray") << "1\n";
         fs::rename(dir / "stray", lock_file);
       },
       false},
      {"lock file deleted", [&] { fs::remove(lock_file); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const std::string log_before = read_file(data / "logs" / "sidecar.log");
    Engine second(data, 0, dir / "second.out");
    EXPECT_EQ(second.wait_exit(), 1);
    const auto lines = log_lines(read_file(dir / "second.out"));
    const DbJson* refused = find_event(lines, "data_dir_in_use");
    ASSERT_NE(refused, nullptr) << read_file(dir / "second.out");
    EXPECT_EQ((*refused)["data_dir"], data.string());
    EXPECT_EQ(refused->contains("pid"), c.named);
    if (c.named) {
      EXPECT_EQ((*refused)["pid"], first->pid());
    }
    EXPECT_EQ((*refused)["level"], "error");
    // Its one event: it did nothing else.
    EXPECT_EQ(events_of(lines), std::vector<std::string>{"data_dir_in_use"});
    const std::string holder = c.named ? " (pid " + std::to_string(first->pid()) + ")" : "";
    EXPECT_EQ(read_file(data / "logs" / "sidecar.log"),
              log_before + "Another engine" + holder + " holds the data directory " +
                  data.string() + ". Stop it, then retry.\n");
    EXPECT_TRUE(answers_ready(port));
  }

  first->signal(SIGKILL);
  first->wait_exit();
  first.reset();
  Engine third(data, 0, dir / "third.out");
  EXPECT_NE(bound_port(dir / "third.out"), 0) << read_file(dir / "third.out");
  fs::remove_all(dir);
}

// The data directory on a small filesystem that fills while the engine runs:
// each write is answered as it was stored, which is what a restart finds, and
// the kill switch stops the running session whether or not it could be stored.
TEST(EngineEntry, OnAFullDiskEachWriteIsAnsweredAsItWasStored) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem takes root";
  const fs::path dir = fresh_dir("full");
  const fs::path data = dir / "data";
  fs::create_directories(data);
  if (::mount("selvarin-test", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32m,mode=0700") !=
      0)
    GTEST_SKIP() << "no small filesystem here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() {
      ::umount2(at.c_str(), MNT_DETACH);
      fs::remove_all(at.parent_path());
    }
  } unmount{data};
  {
    Database db(data / "selvarin.db");
    db.connect();
    db.upsert_session("s-full", "running", "");
    db.close();
  }

  struct Write {
    bhttp::verb method;
    const char* target;
    const char* body;
    std::function<bool(const DbJson& settings)> shows;
  };
  const Write writes[] = {
      {bhttp::verb::put, "/settings", R"({"risk":{"max_lot":0.5}})",
       [](const DbJson& s) { return s["settings"]["risk"]["max_lot"] == 0.5; }},
      {bhttp::verb::post, "/settings/strategies",
       R"({"id":"full","name":"Full","description":"d","rules":"r"})",
       [](const DbJson& s) {
         for (const auto& strategy : s["settings"]["custom_strategies"])
           if (strategy["id"] == "full") return true;
         return false;
       }},
      {bhttp::verb::put, "/settings/secrets", R"({"openai_api_key":"sk-full"})",
       [](const DbJson& s) { return s["has_openai_key"] == true; }},
  };
  std::vector<bool> stored;
  bool kill_persisted = true;
  {
    Engine engine(data, 0, dir / "first.out");
    const std::uint16_t port = bound_port(dir / "first.out");
    ASSERT_NE(port, 0) << read_file(dir / "first.out");
    Client client(port);
    ASSERT_EQ(client.get("/health").json()["session"]["running"], true);

    // Every page of the filesystem taken, down to the last byte.
    {
      const int fd = ::open((data / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      static const std::string chunk(1 << 16, 'x');
      for (std::size_t size = chunk.size(); size > 0; size /= 2) {
        while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
        }
      }
      EXPECT_EQ(errno, ENOSPC);
      ::close(fd);
    }

    for (const Write& w : writes) {
      SCOPED_TRACE(w.target);
      const Reply answer =
          client.request(w.method, w.target, w.body, {{"X-Selvarin-Token", "tok"}});
      ASSERT_TRUE(answer.status == 200 || answer.status == 500) << answer.status << answer.body;
      const DbJson now = client.get("/settings", {{"X-Selvarin-Token", "tok"}}).json();
      // Held exactly when it was answered as done.
      EXPECT_EQ(w.shows(now), answer.status == 200) << answer.body << now.dump();
      stored.push_back(answer.status == 200);
    }

    const Reply kill = client.request(bhttp::verb::post, "/session/kill-switch", {},
                                      {{"X-Selvarin-Token", "tok"}});
    ASSERT_EQ(kill.status, 200u) << kill.body;
    kill_persisted = kill.json().value("persisted", true);
    const DbJson health = client.get("/health").json();
    EXPECT_EQ(health["kill_switch"], true);
    EXPECT_EQ(health["session"]["running"], false);
    engine.signal(SIGKILL);
    engine.wait_exit();
  }
  // The secrets file needs a page of its own: at least that write failed.
  EXPECT_FALSE(stored.back());

  fs::remove(data / "filler");
  DbJson settings;
  DbJson health;
  run_engine(data, dir / "second.out", {}, [&](std::uint16_t port) {
    Client client(port);
    settings = client.get("/settings", {{"X-Selvarin-Token", "tok"}}).json();
    health = client.get("/health").json();
  });
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    SCOPED_TRACE(writes[i].target);
    EXPECT_EQ(writes[i].shows(settings), stored[i]) << settings.dump();
  }
  // A kill switch answered as stored is on again, and the session stays stopped.
  if (kill_persisted) {
    EXPECT_EQ(health["kill_switch"], true);
    EXPECT_EQ(health["session"]["running"], false);
  }
}

}  // namespace
}  // namespace selvarin::api
