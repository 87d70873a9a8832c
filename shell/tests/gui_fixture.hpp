// Runs the shell's app in this process under the session harness: the real
// window, scheme, command channel and supervisor, with the fake engine on a
// port of the test's own and a credential store in memory.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/app.hpp"
#include "shell/src/lib/run.hpp"
#include "shell/tests/memory_store.hpp"
#include "shell/tests/sidecar_fixture.hpp"

namespace selvarin::shell::testing {

// The limit only ends a test that has already failed, so it is generous:
// a loaded machine or a sanitizer build must not turn slowness into a fault.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

class ShellApp {
 public:
  // An empty token is the program's own start: the launch takes it from
  // `store`.
  explicit ShellApp(std::uint16_t port, std::string token = "tok",
                    std::shared_ptr<MemoryStore> given_store = nullptr) {
    if (given_store) store = std::move(given_store);
    static bool initialised = gtk_init_check(nullptr, nullptr);
    if (!initialised) throw std::runtime_error("no display");
    // The engine the shell starts here dies with this process, even when a
    // crash skips the destructor.
    ::setenv("FAKE_SIDECAR_WATCH_PARENT", "1", 1);
    state = std::make_shared<SidecarState>(std::move(token), port);
    SupervisorEnv env;
    env.resolve_sidecar = [] {
      return std::variant<std::string, std::string>(std::in_place_index<0>, SELVARIN_FAKE_SIDECAR);
    };
    register_shell(builder, state, store, env);
  }
  ~ShellApp() {
    state->kill_child();
    if (desktop::Window* w = app().get_window("main")) gtk_widget_destroy(w->native());
  }

  void start() { builder.start(generate_context()); }
  desktop::App& app() { return builder.app(); }
  desktop::Window& window() { return *app().get_window("main"); }
  WebKitWebView* view() { return window().webview(); }

  // Runs an async function body in the page and gives its JSON result.
  std::string eval(const std::string& body) {
    struct Job {
      bool done = false;
      std::string result;
    } job;
    webkit_web_view_call_async_javascript_function(
        view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* job = static_cast<Job*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), res, &error);
          if (value) {
            char* json = jsc_value_to_json(value, 0);
            job->result = json ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          } else {
            job->result = std::string("error: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
          }
          job->done = true;
        },
        &job);
    if (!pump_until([&] { return job.done; })) return "timeout";
    return job.result;
  }

  std::shared_ptr<SidecarState> state;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  desktop::Builder builder;
};

}  // namespace selvarin::shell::testing
