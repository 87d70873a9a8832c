#include "shell/src/lib/sidecar_service.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>

#include "shell/src/lib/commands.hpp"
#include "shell/src/lib/engine_log.hpp"
#include "shell/src/lib/token.hpp"

namespace selvarin::shell {

// What outlives the service for callbacks already queued on the window's
// thread: they run only while it is alive. Touched on that thread alone.
struct SidecarService::Shared {
  bool alive = true;
};

namespace {

// Runs `fn` once on the default main context.
void on_main_thread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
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
  // The engine is told to end with the thread that spawned it, so that thread
  // lives as long as the service.
  worker_ = std::thread([this] { run_worker(); });
}

SidecarService::~SidecarService() {
  shared_->alive = false;
  supervisor_.abandon();
  if (watch_source_) g_source_remove(watch_source_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SidecarService::run_worker() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void SidecarService::post(std::function<void()> job, std::function<void()> done) {
  auto shared = shared_;
  auto wrapped = [this, shared, job = std::move(job), done = std::move(done)] {
    job();
    on_main_thread([this, shared, done] {
      if (!shared->alive) return;
      after_call();
      if (done) done();
    });
  };
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(wrapped));
  }
  wake_.notify_one();
}

void SidecarService::answer(std::function<desktop::InvokeResult()> job, desktop::Reply reply) {
  auto result = std::make_shared<desktop::InvokeResult>();
  post([job = std::move(job), result] { *result = job(); },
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
  auto result = std::make_shared<desktop::InvokeResult>();
  post(
      [this, result] {
        if (state_.auth_token().empty()) state_.set_auth_token(bootstrap_token(store_));
        *result = start(false);
      },
      [this, result] {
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
  int fd = state_.dup_child_pidfd();
  if (fd < 0) return;
  if (watch_source_) g_source_remove(watch_source_);
  watched_serial_ = serial;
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
  if (restarts_left_ <= 0) {
    diagnostic_(text);
    state_.set_last_error(text);
    return;
  }
  --restarts_left_;
  diagnostic_(text + "; starting it again");
  auto result = std::make_shared<desktop::InvokeResult>();
  post([this, result] { *result = start(false); },
       [this, result] {
         if (result->ok) {
           diagnostic_("selvarin sidecar ready on port " + std::to_string(state_.port));
         } else {
           diagnostic_("sidecar restart failed: " + result->error);
         }
       });
}

}  // namespace selvarin::shell
