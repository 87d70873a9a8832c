/*
 * Drives Supervisor::start_or_attach_sidecar and stop_sidecar against the fake engine, whose
 * behaviour each test picks through FAKE_SIDECAR_MODE and which writes what it saw into a Record
 * directory. The fixture wires a SidecarState holding token-1 and a fresh port, a MemoryStore for
 * secrets and a SupervisorEnv whose hooks resolve the engine path, collect diagnostics and, when
 * swapped, read and advance a fake clock. Tests check the returned error, the same text in
 * last_error() and whether state holds a child; TearDown kills any child left.
 */
#include "shell/src/lib/supervisor.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "shell/src/lib/probe.hpp"
#include "shell/tests/memory_store.hpp"
#include "shell/tests/sidecar_fixture.hpp"

namespace selvarin::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::free_port;
using testing::not_running;
using testing::Record;

// Another program's web server on our port, opened by the test itself: bound
// and listening before the constructor returns, it answers every request with
// a 404 and knows nothing of tokens.
class ForeignListener {
 public:
  // listening_ is true only when socket, bind and listen all succeed, and only then does the
  // thread start, hence the joinable check in the destructor.
  explicit ForeignListener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(fd_, 16) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~ForeignListener() {
    // Wakes the accept, which then fails and ends the thread.
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool listening() const { return listening_; }
  int answered() const { return answered_; }

 private:
  // One recv per connection, bounded by a one-second timeout so a silent client cannot stall the
  // loop; answered_ is atomic because the test thread reads it.
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      timeval tv{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char request[2048];
      (void)::recv(client, request, sizeof request, 0);
      const std::string_view answer =
          "HTTP/1.0 404 File not found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
      ++answered_;
    }
  }

  int fd_;
  bool listening_ = false;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // Clears variables an outer environment could leak into the child, so the record holds only what
  // the supervisor sets; resolve_sidecar's index 0 is a path to run, index 1 an error text.
  void SetUp() override {
    for (const char* v :
         {"SELVARIN_HOST", "SELVARIN_PORT", "SELVARIN_AUTH_TOKEN", "SELVARIN_REQUIRE_AUTH",
          "SELVARIN_OPENAI_API_KEY", "OPENAI_API_KEY", "SELVARIN_MT5_PASSWORD"}) {
      ::unsetenv(v);
    }
    ::setenv("FAKE_SIDECAR_MODE", "healthy", 1);
    env.resolve_sidecar = [] {
      return std::variant<std::string, std::string>(std::in_place_index<0>, SELVARIN_FAKE_SIDECAR);
    };
    env.diagnostic = [this](const std::string& line) { diagnostics += line + "\n"; };
  }
  void TearDown() override { state.kill_child(); }

  // Time that only moves when the supervisor sleeps.
  void use_fake_clock() {
    // Each pause advances fake_now by the request and yields 1 ms of real time so the engine still
    // runs.
    env.now = [this] { return fake_now; };
    env.sleep = [this](std::chrono::milliseconds d) {
      fake_now += d;
      std::this_thread::sleep_for(1ms);
    };
  }

  std::uint16_t port = free_port();
  SidecarState state{"token-1", port};
  MemoryStore store;
  SupervisorEnv env;
  std::string diagnostics;
  std::chrono::steady_clock::time_point fake_now{};
};

// An engine already answering token-1 is adopted: no child recorded, the old error cleared, and
// stop_sidecar leaves it running.
TEST_F(SupervisorTest, AdoptsOurRunningEngineAndNeverStopsIt) {
  auto engine = testing::start_foreign_engine(port, "token-1", "healthy");
  ASSERT_TRUE(engine);
  state.set_last_error("old failure");
  Supervisor supervisor(state, store, env);
  EXPECT_EQ(supervisor.start_or_attach_sidecar(), std::nullopt);
  EXPECT_FALSE(state.has_child());
  EXPECT_EQ(state.last_error(), std::nullopt);
  supervisor.stop_sidecar();
  EXPECT_TRUE(probe_sidecar_health(port, "token-1")) << "an adopted engine keeps running";
  engine->kill();
}

// An empty or absent key adds nothing; a key goes out under two names before the password, and the
// engine's PID line ends the record. stop_sidecar must reap the child and free the port.
TEST_F(SupervisorTest, StartsTheEngineWithItsEnvironmentInOrderAndOnlyNonEmptySecrets) {
  struct Row {
    std::optional<std::string> key, password;
    std::string expected_secrets;
  } rows[] = {
      {"sk-1", "pw",
       "SELVARIN_OPENAI_API_KEY=sk-1\nOPENAI_API_KEY=sk-1\nSELVARIN_MT5_PASSWORD=pw\n"},
      {"", std::nullopt, ""},
      {std::nullopt, "pw", "SELVARIN_MT5_PASSWORD=pw\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected_secrets);
    // A fresh Record per row exports its own directory to the child, so each env.txt holds one
    // start.
    Record record;
    store.entries.clear();
    if (r.key) store.entries["openai_api_key"] = *r.key;
    if (r.password) store.entries["mt5_password"] = *r.password;
    Supervisor supervisor(state, store, env);
    ASSERT_EQ(supervisor.start_or_attach_sidecar(), std::nullopt);
    ASSERT_TRUE(state.has_child());
    std::string expected = "SELVARIN_HOST=127.0.0.1\nSELVARIN_PORT=" + std::to_string(port) +
                           "\nSELVARIN_AUTH_TOKEN=token-1\nSELVARIN_REQUIRE_AUTH=1\n" +
                           r.expected_secrets + "PID=" + std::to_string(state.child_pid()) + "\n";
    EXPECT_EQ(record.env(), expected);
    pid_t pid = static_cast<pid_t>(state.child_pid());
    supervisor.stop_sidecar();
    EXPECT_FALSE(state.has_child());
    EXPECT_TRUE(not_running(pid));
    EXPECT_TRUE(eventually([&] { return !is_port_in_use(port); }));
  }
}

TEST_F(SupervisorTest, WaitsForAnEngineThatTakesItsTime) {
  ::setenv("FAKE_SIDECAR_MODE", "delay:700", 1);
  Supervisor supervisor(state, store, env);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(supervisor.start_or_attach_sidecar(), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
  EXPECT_TRUE(state.has_child());
}

TEST_F(SupervisorTest, AnEngineThatNeverAnswersOrDiesIsKilledAfterTheDeadline) {
  // An engine that holds the probe unanswered costs each probe its real read
  // time-out, so that row lets the clock take longer steps.
  struct Row {
    const char* mode;
    std::chrono::milliseconds step;
  } rows[] = {{"never_ready", 300ms}, {"listen_only", 15000ms}};
  for (const auto& [mode, step] : rows) {
    SCOPED_TRACE(mode);
    ::setenv("FAKE_SIDECAR_MODE", mode, 1);
    Record record;
    fake_now = {};
    env.now = [this] { return fake_now; };
    pid_t pid = -1;
    // `step = step`: clang before 16 (clang-tidy's parser) cannot capture a structured binding.
    env.sleep = [this, step = step, &pid](std::chrono::milliseconds) {
      fake_now += step;
      // Read during the wait, since state holds no child once start fails.
      pid = static_cast<pid_t>(state.child_pid());
    };
    Supervisor supervisor(state, store, env);
    auto error = supervisor.start_or_attach_sidecar();
    std::string expected =
        "Trading engine on port " + std::to_string(port) + " did not become ready within 60s";
    EXPECT_EQ(error, expected);
    EXPECT_EQ(state.last_error(), expected);
    EXPECT_FALSE(state.has_child());
    EXPECT_GE(fake_now.time_since_epoch(), 60s);
    // Start gives up at the first check past 60 s, not a step later.
    EXPECT_LT(fake_now.time_since_epoch(), 60s + step);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(not_running(pid));
  }
}

// An early exit fails at once with the status and any line logged after the start; the older line
// must not appear, and the exit row, which logs nothing, has no suffix.
TEST_F(SupervisorTest, AnEngineThatEndsBeforeItAnswersFailsAtOnceWithItsStatusAndLogLine) {
  // The log's rule is the engine's: under SELVARIN_DATA_DIR. Lines from
  // before the start never count.
  struct Row {
    const char* mode;
    std::string expected;
  } rows[] = {
      {"fail_start",
       " exited with status 1 before it became ready: "
       "/data/selvarin.db: file is not a database"},
      {"exit", " exited with status 3 before it became ready"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    Record record;
    ::setenv("SELVARIN_DATA_DIR", record.dir.c_str(), 1);
    testing::fs::create_directories(record.dir / "logs");
    std::ofstream(record.dir / "logs" / "sidecar.log") << "an old failure\n";
    ::setenv("FAKE_SIDECAR_MODE", r.mode, 1);
    // Real time: the text itself tells the engine's end from the deadline.
    Supervisor supervisor(state, store, env);
    std::string expected = "Trading engine on port " + std::to_string(port) + r.expected;
    EXPECT_EQ(supervisor.start_or_attach_sidecar(), expected);
    EXPECT_EQ(state.last_error(), expected);
    EXPECT_FALSE(state.has_child());
    ::unsetenv("SELVARIN_DATA_DIR");
  }
}

#ifdef SELVARIN_ENGINE
// The real engine, started on a data directory that another engine holds (one
// left running from an earlier run, or started by hand on another port): the
// shell's failure text says who holds it, from the line the refused engine
// appends to its log, instead of a bare exit status.
TEST_F(SupervisorTest, AnEngineRefusedItsDataDirectoryNamesTheEngineThatHoldsIt) {
  // The holder is ready once selvarin.lock holds its pid and a newline; an engine started on the
  // same directory must then fail with the line it logs.
  Record record;
  const testing::fs::path data = record.dir / "data";
  auto holder = desktop::Command(SELVARIN_ENGINE)
                    .env("SELVARIN_PORT", "0")
                    .env("SELVARIN_AUTH_TOKEN", "token-0")
                    .env("SELVARIN_DATA_DIR", data.string())
                    .spawn();
  ASSERT_EQ(holder.index(), 0u) << std::get<1>(holder);
  const pid_t holder_pid = std::get<0>(holder)->pid();
  ASSERT_TRUE(eventually(
      [&] { return testing::slurp(data / "selvarin.lock") == std::to_string(holder_pid) + "\n"; },
      10000ms));

  ::setenv("SELVARIN_DATA_DIR", data.c_str(), 1);
  env.resolve_sidecar = [] {
    return std::variant<std::string, std::string>(std::in_place_index<0>, SELVARIN_ENGINE);
  };
  Supervisor supervisor(state, store, env);
  const std::string expected =
      "Trading engine on port " + std::to_string(port) +
      " exited with status 1 before it became ready: Another engine (pid " +
      std::to_string(holder_pid) + ") holds the data directory " + data.string() +
      ". Stop it, then retry.";
  EXPECT_EQ(supervisor.start_or_attach_sidecar(), expected);
  EXPECT_EQ(state.last_error(), expected);
  ::unsetenv("SELVARIN_DATA_DIR");
  std::get<0>(holder)->kill();
}
#endif

// Nothing here stops or kills the child; after the launching thread ends, the engine must still
// get SIGTERM and exit.
TEST_F(SupervisorTest, TheEngineEndsWithTheThreadThatStartedIt) {
  Record record;
  pid_t pid = -1;
  std::thread launcher([&] {
    Supervisor supervisor(state, store, env);
    // An ASSERT failure only leaves the lambda; pid staying -1 reports it.
    ASSERT_EQ(supervisor.start_or_attach_sidecar(), std::nullopt);
    pid = static_cast<pid_t>(state.child_pid());
  });
  launcher.join();
  ASSERT_GT(pid, 0);
  // Told with SIGTERM, so its own shutdown runs.
  EXPECT_TRUE(
      eventually([&] { return testing::slurp(record.dir / "signals.txt") == "SIGTERM\n"; }));
  EXPECT_TRUE(eventually([&] { return not_running(pid); }));
}

// 199 pauses of 300 ms make 59.7 s; at the last, the child is swapped for a healthy engine, the
// next probe passes, and no 200th pause comes.
TEST_F(SupervisorTest, AnEngineFirstHealthyJustBeforeTheDeadlineIsAccepted) {
  // Ready after 59.7 s of fake time: the probe after the 199th pause.
  ::setenv("FAKE_SIDECAR_MODE", "never_ready", 1);
  use_fake_clock();
  int pauses = 0;
  env.sleep = [&](std::chrono::milliseconds d) {
    fake_now += d;
    if (++pauses == 199) {
      state.kill_child();
      ::setenv("FAKE_SIDECAR_MODE", "healthy", 1);
      // Handed to state, so TearDown kills it.
      state.put_child(testing::start_foreign_engine(port, "token-1", "healthy"));
    }
  };
  Supervisor supervisor(state, store, env);
  EXPECT_EQ(supervisor.start_or_attach_sidecar(), std::nullopt);
  EXPECT_EQ(pauses, 199);
}

// Each failure reads "bundled sidecar: " plus its cause; SetUp reruns per row to restore
// resolve_sidecar, and read_error is reset by hand because SetUp leaves the store alone.
TEST_F(SupervisorTest, StartFailuresAreTheBundledSidecarText) {
  Record record;
  auto plain = record.dir / "plain-file";
  std::ofstream(plain) << "not a program";
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  } rows[] = {
      {"missing binary",
       [&] {
         env.resolve_sidecar = [] {
           return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                         "failed to resolve sidecar");
         };
       },
       "bundled sidecar: failed to resolve sidecar"},
      {"not executable",
       [&] {
         env.resolve_sidecar = [plain = plain.string()] {
           return std::variant<std::string, std::string>(std::in_place_index<0>, plain);
         };
       },
       "bundled sidecar: failed to spawn " + plain.string() + ": Permission denied"},
      {"locked store",
       [&] {
         // With false this read error ends the start; the next test's error carries true and
         // counts as absent secrets.
         store.read_error = StoreError{"Cannot unlock", false};
       },
       "bundled sidecar: Cannot unlock"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    store.read_error.reset();
    r.arrange();
    Supervisor supervisor(state, store, env);
    EXPECT_EQ(supervisor.start_or_attach_sidecar(), r.expected);
    EXPECT_EQ(state.last_error(), r.expected);
    EXPECT_FALSE(state.has_child());
  }
}

TEST_F(SupervisorTest, NoSecretServiceCountsAsMissingSecrets) {
  store.read_error = StoreError{"The name org.freedesktop.secrets was not provided", true};
  Record record;
  Supervisor supervisor(state, store, env);
  EXPECT_EQ(supervisor.start_or_attach_sidecar(), std::nullopt);
  EXPECT_EQ(record.env().find("OPENAI"), std::string::npos);
}

// A listener that fails the token probe and is not our engine is left running; the start fails
// after one diagnostic, and answered() shows it was probed.
TEST_F(SupervisorTest, AForeignListenerSurvivesAndTheStartFails) {
  ForeignListener foreign(port);
  ASSERT_TRUE(foreign.listening());

  Supervisor supervisor(state, store, env);
  std::string expected = "Port " + std::to_string(port) +
                         " is in use by another process that does not accept this app's auth "
                         "token. Stop it, then retry.";
  EXPECT_EQ(supervisor.start_or_attach_sidecar(), expected);
  EXPECT_EQ(state.last_error(), expected);
  EXPECT_EQ(diagnostics, "port " + std::to_string(port) +
                             " busy with unmatched sidecar \u2014 freeing for auto-start\n");
  // Left alone: still listening, and it was asked before the start was given up.
  EXPECT_TRUE(is_port_in_use(port));
  EXPECT_GT(foreign.answered(), 0);
}

// Our engine on the port with another token gets SIGTERM; stubborn_wrong_token outlasts the 5 s
// grace and gets SIGKILL; then a new child starts.
TEST_F(SupervisorTest, OurStaleEngineWithAnotherTokenIsAskedToStopThenKilled) {
  struct Row {
    const char* mode;
    std::string said;
  } rows[] = {
      {"wrong_token", "stopped\n"},
      {"stubborn_wrong_token", "did not stop within 5s; killing it (SIGKILL)\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    Record record;
    auto stale = testing::start_foreign_engine(port, "token-1", r.mode, record.dir.string());
    ASSERT_TRUE(stale);
    EXPECT_FALSE(probe_sidecar_health(port, "token-1"));
    diagnostics.clear();
    // The one that stops has its grace in real time; the one that does not
    // sits it out on the fake clock.
    if (std::string(r.mode) == "stubborn_wrong_token") {
      use_fake_clock();
      env.sleep = [this](std::chrono::milliseconds d) {
        fake_now += d;
        // Only the port-free pause sleeps for real, so the port can be released while the grace
        // passes on the fake clock.
        std::this_thread::sleep_for(d == PORT_FREE_PAUSE ? d : 1ms);
      };
    }
    Supervisor supervisor(state, store, env);
    EXPECT_EQ(supervisor.start_or_attach_sidecar(), std::nullopt);
    EXPECT_TRUE(eventually([&] { return stale->poll_exit().has_value(); }));
    EXPECT_EQ(testing::slurp(record.dir / "signals.txt"), "SIGTERM\n");
    std::string name =
        "engine " + std::to_string(stale->pid()) + " on port " + std::to_string(port);
    EXPECT_EQ(diagnostics, "port " + std::to_string(port) +
                               " busy with unmatched sidecar \u2014 freeing for auto-start\n" +
                               name +
                               " does not accept this run's token; asking it to stop (SIGTERM)\n" +
                               name + " " + r.said);
    // State now holds a new child, not the stale engine.
    EXPECT_TRUE(state.has_child());
    EXPECT_NE(state.child_pid(), stale->pid());
    state.kill_child();
    stale->kill();
  }
}

}  // namespace
}  // namespace selvarin::shell
