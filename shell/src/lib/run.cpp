/*
 * Starts the shell process. It registers plugins, managed state and hooks on a desktop Builder,
 * and hands a relaunch over to the instance already running. It then builds the application
 * context on a thread with an 8 MiB stack, opens GTK and runs the event loop. The setup hook
 * starts the engine through SidecarService and builds the tray once the app exists.
 */
#include "shell/src/lib/run.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/desktop/single_instance.hpp"
#include "shell/src/lib/commands.hpp"
#include "shell/src/lib/credential_store.hpp"
#include "shell/src/lib/keep_awake.hpp"
#include "shell/src/lib/sidecar_service.hpp"
#include "shell/src/lib/supervisor.hpp"
#include "shell/src/lib/tray.hpp"

const selvarin::desktop::AssetTable& selvarin_frontend_files();
const selvarin::desktop::AssetTable& selvarin_icon_files();

namespace selvarin::shell {
namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

// Carries the context out of the build thread. It stays empty when the 32x32 icon is missing, and
// run treats that as a failed build.
struct ContextJob {
  std::optional<desktop::Context> context;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  desktop::Context context = generate_context();
  if (!context.icon_png.empty()) job->context = context;
  return nullptr;
}

}  // namespace

desktop::Context generate_context() {
  desktop::Context context;
  context.assets = selvarin_frontend_files();
  if (const auto* icon = selvarin_icon_files().lookup("/32x32.png")) context.icon_png = icon->bytes;
#ifdef SELVARIN_DEV_URL
  context.use_dev_url = true;
#endif
  return context;
}

void setup_app(desktop::App& app) {
  // The engine starts on the service's thread; its outcome is written when it
  // is known, while the window paints and answers.
  app.state<SidecarService>().launch();
  // A tray that cannot be built is only reported, and tray_built is left as it was.
  if (auto error = build_tray(app)) {
    std::fprintf(stderr, "tray setup failed: %s\n", error->c_str());
  } else {
    app.state<SidecarState>().set_tray_built(true);
  }
  watch_quit_signals(app);
}

void register_shell(desktop::Builder& builder, const std::shared_ptr<SidecarState>& state,
                    const std::shared_ptr<CredentialStore>& store, const SupervisorEnv& env) {
  // The supervisor and the service hold the same state and store that are managed below. Commands,
  // the supervisor and the service therefore see one child slot and one token.
  auto supervisor = std::make_shared<Supervisor>(*state, *store, env);
  auto service = std::make_shared<SidecarService>(state, supervisor, store, env.diagnostic);
  builder.plugin("opener")
      .plugin("child-process")
      .plugin("key-value-store")
      .plugin("notifications");
  builder.manage(state)
      .manage<CredentialStore>(store)
      .manage(supervisor)
      .manage(service)
      .manage(std::make_shared<KeepAwake>())
      .manage(std::make_shared<TrayHolder>())
      .manage(std::make_shared<QuitSignals>());
  builder.setup(&setup_app).invoke_handler(&invoke_handler);
  // The lambda captures builder by reference, so the builder must outlive the event loop, as the
  // local in run does.
  builder.on_window_event([&builder](desktop::Window& w, desktop::WindowEvent& e) {
    on_window_event(builder.app(), w, e);
  });
}

int run() {
  auto store = std::make_shared<AskOnceStore>(std::make_unique<SecretServiceStore>());
  desktop::Builder builder;
  // The token comes from the credential store once the window shows (the
  // store may ask the user first).
  register_shell(builder, std::make_shared<SidecarState>(std::string()), store);
  // A second launch would adopt the engine, and the first one's Quit would
  // stop it under the second: show the first one's window instead.
  auto instance = desktop::SingleInstance::claim(std::string(desktop::IDENTIFIER),
                                                 [&builder] { show_main_window(builder.app()); });
  // In a second launch this process exits with status 0 before building a context or opening GTK.
  if (instance->role() == desktop::SingleInstance::Role::second) {
    std::fprintf(stderr, "selvarin is already running; its window was brought to the front\n");
    return 0;
  }

  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
  pthread_t thread;
  // The thread only provides a larger stack for generate_context. It is joined at once, so the
  // build still runs in sequence.
  if (pthread_create(&thread, &attr, &build_context, &job) != 0) {
    std::fprintf(stderr, "failed to create the thread that builds the application context\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // With no icon there is no context, and the process exits with status 101.
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::exit(101);
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running the application: cannot open the display\n");
    std::abort();
  }
  // An exception that escapes the event loop is printed and aborts the process instead of
  // returning a status.
  try {
    return builder.run(*job.context);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running the application: %s\n", e.what());
    std::abort();
  }
}

}  // namespace selvarin::shell
