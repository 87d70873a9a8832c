// Where the supervisor's calls run: on a thread of their own, one at a time,
// each result handed back on the window's thread, so the window never waits
// on the engine. It also watches the engine child this shell holds: one that
// ends by itself is started again once, and only a failure of that start is
// left for the page to show.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/desktop/ipc.hpp"
#include "shell/src/lib/credential_store.hpp"
#include "shell/src/lib/sidecar_state.hpp"
#include "shell/src/lib/supervisor.hpp"

namespace selvarin::shell {

class SidecarService {
 public:
  using Diagnostic = std::function<void(const std::string&)>;
  SidecarService(std::shared_ptr<SidecarState> state, std::shared_ptr<Supervisor> supervisor,
                 std::shared_ptr<CredentialStore> store, Diagnostic diagnostic = {});
  // Gives up a start under way, lets the call in progress finish and ends the
  // thread. Must run on the window's thread.
  ~SidecarService();

  // Runs `job` on the service's thread after the calls before it, then
  // `reply` with its result on the window's thread.
  void answer(std::function<desktop::InvokeResult()> job, desktop::Reply reply);
  // The same on a second thread for short questions (a probe at most), which
  // must not wait behind an engine start: they run once the launch has the
  // token.
  void query(std::function<desktop::InvokeResult()> job, desktop::Reply reply);

  // The launch: the auth token when the state has none yet (the credential
  // store may ask the user, which must not hold the window), then the start
  // or adoption of the engine. Writes the outcome on standard error.
  void launch();
  // start_or_attach_sidecar, answered as the command `ensure_sidecar` is.
  void ensure(desktop::Reply reply);
  // stop_sidecar, a short pause, then as `ensure`.
  void restart(desktop::Reply reply);
  // Quit: gives up any start under way and kills the engine child at once.
  void quit();

  // Automatic restarts left before an engine that ends by itself is left
  // ended; a start the user asked for that succeeds gives it back.
  int restarts_left() const { return restarts_left_; }

 private:
  struct Shared;
  // One thread running jobs in the order given.
  class SerialQueue {
   public:
    SerialQueue();
    ~SerialQueue();  // drops the jobs not started, finishes the one running
    void push(std::function<void()> job);

   private:
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
  };
  void post(SerialQueue& queue, std::function<void()> job, std::function<void()> done);
  void after_call();
  void watch_child();
  void on_child_ended(std::uint64_t serial);
  desktop::InvokeResult start(bool pause_first);

  // Shared, since managed state is released in no particular order.
  std::shared_ptr<SidecarState> state_ptr_;
  std::shared_ptr<Supervisor> supervisor_ptr_;
  std::shared_ptr<CredentialStore> store_ptr_;
  SidecarState& state_;
  Supervisor& supervisor_;
  CredentialStore& store_;
  Diagnostic diagnostic_;
  int restarts_left_ = 1;
  std::uint64_t watched_serial_ = 0;
  std::uintmax_t watched_log_offset_ = 0;
  unsigned watch_source_ = 0;

  std::shared_ptr<Shared> shared_;
  // The engine is told to end with the thread that spawned it, so the calls'
  // thread lives as long as the service.
  std::unique_ptr<SerialQueue> calls_;
  std::unique_ptr<SerialQueue> queries_;
};

}  // namespace selvarin::shell
