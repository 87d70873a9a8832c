/*
 * Runs the supervisor's work on two SerialQueue threads: calls_ for starts and queries_ for short
 * questions. Each result is passed back through an idle source on the default main context. Those
 * callbacks hold the Shared flag and do nothing once the service is gone. After every call,
 * watch_child puts a pidfd watch on the child now in the slot. When that child ends by itself,
 * on_child_ended reports it and may queue one more start.
 */
#include "shell/src/lib/sidecar_service.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "shell/src/lib/commands.hpp"
#include "shell/src/lib/engine_log.hpp"
#include "shell/src/lib/token.hpp"

namespace selvarin::shell {

// What outlives the service for callbacks already queued on the window's
// thread: they run only while it is alive. Touched on that thread alone.
struct SidecarService::Shared {
  // The destructor sets this to false. Main-thread callbacks hold this object, not the service,
  // and check it before touching the service.
  bool alive = true;
};

namespace {

// Runs `fn` once on the thread that runs the default main context, always
// from a later turn of its loop (g_main_context_invoke could run it here, on
// the calling thread, while the loop is between turns).
void on_main_thread(std::function<void()> fn) {
  // Idle sources default to a lower priority. G_PRIORITY_DEFAULT lets replies run among ordinary
  // events. The destroy notify frees the heap std::function whether or not the callback runs.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace

SidecarService::SidecarService(std::shared_ptr<SidecarState> state,
                               std::shared_ptr<Supervisor> supervisor,
                               std::shared_ptr<CredentialStore> store, Diagnostic diagnostic)
    : state_ptr_(std::move(state)),
      supervisor_ptr_(std::move(supervisor)),
      store_ptr_(std::move(store)),
      state_(*state_ptr_),
      supervisor_(*supervisor_ptr_),
      store_(*store_ptr_),
      diagnostic_(std::move(diagnostic)),
      shared_(std::make_shared<Shared>()) {
  if (!diagnostic_) {
    diagnostic_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  }
  calls_ = std::make_unique<SerialQueue>();
  queries_ = std::make_unique<SerialQueue>();
}

SidecarService::~SidecarService() {
  // The order matters. Queued replies are disarmed first. abandon makes a start in
  // wait_until_ready give up at its next check, so the calls' thread can be joined. Removing the
  // watch closes its pidfd. queries_ goes before calls_, because dropping a pending token job
  // destroys its promise, and that lets the launch's has_token.wait() return.
  shared_->alive = false;
  supervisor_.abandon();
  if (watch_source_) g_source_remove(watch_source_);
  queries_.reset();
  calls_.reset();
}

SidecarService::SerialQueue::SerialQueue() {
  thread_ = std::thread([this] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The job runs outside the lock, so push never waits behind a running job.
      job();
    }
  });
}

SidecarService::SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SidecarService::SerialQueue::push(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SidecarService::post(SerialQueue& queue, std::function<void()> job,
                          std::function<void()> done) {
  auto shared = shared_;
  // done is scheduled only after job returns, so the two never touch the shared result at the same
  // time.
  queue.push([this, shared, job = std::move(job), done = std::move(done)] {
    job();
    on_main_thread([this, shared, done] {
      if (!shared->alive) return;
      // after_call runs before done, so a child the job put in the slot is watched before the page
      // hears the answer.
      after_call();
      if (done) done();
    });
  });
}

void SidecarService::answer(std::function<desktop::InvokeResult()> job, desktop::Reply reply) {
  auto result = std::make_shared<desktop::InvokeResult>();
  post(
      *calls_, [job = std::move(job), result] { *result = job(); },
      [reply = std::move(reply), result] { reply(std::move(*result)); });
}

void SidecarService::query(std::function<desktop::InvokeResult()> job, desktop::Reply reply) {
  auto result = std::make_shared<desktop::InvokeResult>();
  post(
      *queries_, [job = std::move(job), result] { *result = job(); },
      [reply = std::move(reply), result] { reply(std::move(*result)); });
}

desktop::InvokeResult SidecarService::start(bool pause_first) {
  if (pause_first) {
    supervisor_.stop_sidecar();
    std::this_thread::sleep_for(RESTART_PAUSE);
  }
  if (auto error = supervisor_.start_or_attach_sidecar())
    return desktop::InvokeResult::failure(*error);
  return desktop::InvokeResult::success(sidecar_info(state_));
}

void SidecarService::launch() {
  // The token first, on the queries' thread, so that every question the
  // page asks comes after it; the start waits for it on the calls' thread.
  auto token = std::make_shared<std::promise<void>>();
  std::shared_future<void> has_token = token->get_future().share();
  queries_->push([this, token] {
    // A token already in the state is kept. Otherwise bootstrap_token may ask the user, which
    // blocks only the queries' thread.
    if (state_.auth_token().empty()) state_.set_auth_token(bootstrap_token(store_));
    token->set_value();
  });
  auto result = std::make_shared<desktop::InvokeResult>();
  post(
      *calls_,
      [this, result, has_token] {
        has_token.wait();
        *result = start(false);
      },
      [this, result] {
        // The launch's outcome goes only to the diagnostic. A failed start has also been left in
        // last_error by the supervisor.
        if (result->ok) {
          diagnostic_("selvarin sidecar ready on port " + std::to_string(state_.port));
        } else {
          diagnostic_("sidecar auto-start failed: " + result->error);
        }
      });
}

void SidecarService::ensure(desktop::Reply reply) {
  answer([this] { return start(false); },
         [this, reply = std::move(reply)](desktop::InvokeResult result) {
           if (result.ok) restarts_left_ = 1;
           reply(std::move(result));
         });
}

void SidecarService::restart(desktop::Reply reply) {
  answer([this] { return start(true); },
         [this, reply = std::move(reply)](desktop::InvokeResult result) {
           if (result.ok) restarts_left_ = 1;
           reply(std::move(result));
         });
}

void SidecarService::quit() {
  // quit acts directly instead of queueing, so it does not wait behind a start. The emptied slot
  // reports serial 0, so the watch finds no self-ended child to restart.
  supervisor_.abandon();
  state_.kill_child();
}

void SidecarService::after_call() {
  watch_child();
}

// One watch for the child the slot holds now; a child put there later gets
// its own once the call that started it has answered.
void SidecarService::watch_child() {
  std::uint64_t serial = state_.child_serial();
  if (serial == 0 || serial == watched_serial_) return;
  // The duplicate belongs to the watch, and its destroy notify closes it. Removing the old source
  // closes the old duplicate.
  int fd = state_.dup_child_pidfd();
  if (fd < 0) return;
  if (watch_source_) g_source_remove(watch_source_);
  watched_serial_ = serial;
  // The offset is taken now, so the error line reported later comes only from log output written
  // after this watch began.
  watched_log_offset_ = engine_log_size(supervisor_.log_path());
  struct Watch {
    SidecarService* service;
    std::shared_ptr<Shared> shared;
    std::uint64_t serial;
    int fd;
  };
  auto* watch = new Watch{this, shared_, serial, fd};
  watch_source_ = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        if (w->shared->alive) {
          // This is cleared before the call, because returning G_SOURCE_REMOVE destroys the
          // source, and a later watch_child must not remove that id again.
          w->service->watch_source_ = 0;
          w->service->on_child_ended(w->serial);
        }
        return G_SOURCE_REMOVE;
      },
      watch,
      [](gpointer data) {
        auto* w = static_cast<Watch*>(data);
        ::close(w->fd);
        delete w;
      });
}

void SidecarService::on_child_ended(std::uint64_t serial) {
  // A child we stopped has left the slot; only one that ended by itself is
  // still there.
  if (state_.child_serial() != serial) return;
  auto status = state_.child_exit();
  if (!status) return;
  std::string text =
      "Trading engine on port " + std::to_string(state_.port) + " exited with " + status->text();
  if (auto line = last_error_line(engine_log_since(supervisor_.log_path(), watched_log_offset_))) {
    text += ": " + *line;
  }
  // For example, restarts_left_ starts at 1. A first self-ended engine takes it to 0 and is
  // started again. A second end is only reported and kept in last_error, unless a successful
  // ensure or restart has set it back to 1.
  if (restarts_left_ <= 0) {
    diagnostic_(text);
    state_.set_last_error(text);
    return;
  }
  --restarts_left_;
  diagnostic_(text + "; starting it again");
  auto result = std::make_shared<desktop::InvokeResult>();
  post(
      *calls_, [this, result] { *result = start(false); },
      [this, result] {
        if (result->ok) {
          diagnostic_("selvarin sidecar ready on port " + std::to_string(state_.port));
        } else {
          diagnostic_("sidecar restart failed: " + result->error);
        }
      });
}

}  // namespace selvarin::shell
