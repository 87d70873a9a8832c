// The shell's window, page, command channel, tray actions and close
// behaviour, under the session harness.
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/src/lib/tray.hpp"
#include "shell/tests/gui_fixture.hpp"

namespace selvarin::shell {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;
using testing::ShellApp;

// Gives each test a fresh ShellApp on a free port, with the fake sidecar told through
// FAKE_SIDECAR_MODE to come up healthy. Tests that need another mode overwrite the variable after
// SetUp and before start().
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_SIDECAR_MODE", "healthy", 1);
    shell = std::make_unique<ShellApp>(port);
  }
  // The page counts as loaded once the recorded requests include its health check. If the wait
  // fails, the assertion prints everything that was recorded.
  void page_ready() {
    ASSERT_TRUE(pump_until([&] {
      return record.requests().find("GET /health?visits=") != std::string::npos;
    })) << record.requests();
  }

  // One port serves the shell's engine, the URLs the page tries to reach and the squatter in the
  // failed-start test.
  std::uint16_t port = testing::free_port();
  testing::Record record;
  std::unique_ptr<ShellApp> shell;
};

TEST_F(WindowTest, ShowsTheEmbeddedPageWhoseRequestsCarryTheOriginAndToken) {
  shell->start();
  page_ready();
  GtkWindow* window = GTK_WINDOW(shell->window().native());
  EXPECT_STREQ(gtk_window_get_title(window), "Selvarin");
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  // The window opens at 1280 by 800.
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 800);
  // A request for 400 by 300 must be held at no less than 960 by 640, which shows the window has a
  // minimum size.
  gtk_window_resize(window, 400, 300);
  pump_for(300ms);
  gtk_window_get_size(window, &w, &h);
  EXPECT_GE(w, 960);
  EXPECT_GE(h, 640);
  // The page is served from the app's selvarin scheme, not from the engine's HTTP port.
  EXPECT_STREQ(webkit_web_view_get_uri(shell->view()), "selvarin://localhost/index.html");
  GdkPixbuf* icon = shell->app().default_window_icon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  // A 32 by 32 icon with alpha has 4 bytes per pixel: 32 × 32 × 4 = 4096.
  EXPECT_EQ(gdk_pixbuf_get_byte_length(icon), 4096u);
  EXPECT_EQ(
      shell->app().facilities(),
      (std::vector<std::string>{"opener", "child-process", "key-value-store", "notifications"}));

  std::string requests = record.requests();
  auto get = requests.find("GET /health?visits=");
  // Cuts the record from the health request to the next "--", so the header checks below look at
  // that one request only.
  std::string page_request = requests.substr(get, requests.find("--", get) - get);
  EXPECT_NE(page_request.find("Origin: selvarin://localhost\r\n"), std::string::npos)
      << page_request;
  // 'tok' is the token these tests use with the fake engine throughout.
  EXPECT_NE(page_request.find("X-Selvarin-Token: tok\r\n"), std::string::npos) << page_request;
  EXPECT_NE(shell->eval("return document.getElementById('status').textContent;")
                .find("Trading engine ready"),
            std::string::npos);
}

TEST_F(WindowTest, ThePageReachesTheCommandsAndGetsTheirTextsAsRejections) {
  shell->start();
  page_ready();
  // The reply object as the page receives it. WebKit carries it between its
  // processes as a map, so its key order is WebKit's, not the shell's.
  std::string raw = shell->eval(
      "return await window.webkit.messageHandlers.selvarin.postMessage("
      "  {cmd: 'get_sidecar_info'});");
  // The expected value puts the test's port in both baseUrl and port.
  std::string info = R"({"authToken":"tok","baseUrl":"http://127.0.0.1:)" + std::to_string(port) +
                     R"(","environment":"production","lastError":null,"managed":true,"port":)" +
                     std::to_string(port) + R"(,"ready":true,"tray":false})";
  EXPECT_EQ(nlohmann::json::parse(raw),
            nlohmann::json::parse(R"({"ok":true,"value":)" + info + "}"))
      << raw;
  // Messages that are not one plain call object get an answer, never a hang.
  EXPECT_EQ(
      shell->eval("const post = (m) => window.webkit.messageHandlers.selvarin.postMessage(m);"
                  "const cyclic = {cmd: 'get_sidecar_info'}; cyclic.args = cyclic;"
                  "const out = [];"
                  "for (const m of [JSON.stringify({cmd: 'get_sidecar_info'}), [1], cyclic,"
                  "                 {cmd: 'get_sidecar_info', args: {pad: 'x'.repeat(1 << 20)}}])"
                  "  out.push((await post(m)).error);"
                  "return out;"),
      R"(["invalid IPC message","invalid IPC message","invalid IPC message",)"
      R"("IPC message too large"])");
  // invoke from core.js hands back the value alone, so its fields are read directly.
  EXPECT_EQ(shell->eval("const {invoke} = await import('/assets/core.js');"
                        "const i = await invoke('get_sidecar_info');"
                        "return [i.ready, i.port, i.lastError];"),
            "[true," + std::to_string(port) + ",null]");
  // Each call is pushed as 'resolved' or as its rejection; a rejection that is not a plain string
  // shows up as 'not a string'.
  std::string rejected = shell->eval(
      "const {invoke} = await import('/assets/core.js');"
      "const out = [];"
      "for (const [c, a] of [['nope', {}], ['read_secret', {key: 'sidecar_auth_token'}],"
      "                      ['has_secret', {}], ['plugin:shell|execute', {program: 'sh'}]]) {"
      "  try { await invoke(c, a); out.push('resolved'); }"
      "  catch (e) { out.push(typeof e === 'string' ? e : 'not a string'); } }"
      "return out;");
  // Unknown names, including a plugin-style one, are 'not found'. The one named secret key is
  // refused, and a missing argument is named in the text.
  EXPECT_EQ(rejected, R"(["Command nope not found","unsupported secret key",)"
                      R"("command has_secret missing required key key",)"
                      R"("Command plugin:shell|execute not found"])");
}

TEST_F(WindowTest, ThePageCannotLeaveTheAppOriginNorOpenWindows) {
  shell->start();
  page_ready();
  // A null from window.open means no new window was made.
  EXPECT_EQ(shell->eval("return window.open('selvarin://localhost/index.html') === null;"), "true");
  // Neither a file URL nor the engine's HTTP URL may replace the page; after each try the URI must
  // still be index.html.
  shell->eval("location.href = 'file:///etc/hostname'; return 1;");
  pump_for(500ms);
  EXPECT_STREQ(webkit_web_view_get_uri(shell->view()), "selvarin://localhost/index.html");
  shell->eval("location.href = 'http://127.0.0.1:" + std::to_string(port) + "/health'; return 1;");
  pump_for(500ms);
  EXPECT_STREQ(webkit_web_view_get_uri(shell->view()), "selvarin://localhost/index.html");
  // A foreign document cannot get in through a frame either.
  shell->eval(
      "const f = document.createElement('iframe');"
      "f.src = 'http://127.0.0.1:" +
      std::to_string(port) +
      "/frame';"
      "document.body.appendChild(f); return 1;");
  pump_for(500ms);
  // The frame's URL must never have been fetched: no GET /frame reached the recorder.
  EXPECT_EQ(record.requests().find("GET /frame"), std::string::npos);
}

TEST_F(WindowTest, CloseHidesWhileATrayHostIsThereAndShowBringsItBack) {
  // Stand in for the desktop's tray host.
  bool owned = false;
  // The name is owned before start, so the shell finds a tray host when it comes up.
  guint name = g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer d) { *static_cast<bool*>(d) = true; }, nullptr,
      &owned, nullptr);
  ASSERT_TRUE(pump_until([&] { return owned; }));
  shell->start();
  page_ready();
  ASSERT_TRUE(shell->app().state<TrayHolder>().tray) << "tray built";
  gtk_window_close(GTK_WINDOW(shell->window().native()));
  pump_for(200ms);
  EXPECT_FALSE(shell->window().visible());
  // No exit code means the app is still running after the close.
  EXPECT_EQ(shell->app().exit_code(), std::nullopt);
  EXPECT_TRUE(shell->state->has_child()) << "the engine keeps running";
  on_tray_menu_event(shell->app(), "show");
  pump_for(200ms);
  EXPECT_TRUE(shell->window().visible());
  // Only a left click, at its release, brings the window back.
  using E = desktop::TrayIconEvent;
  shell->window().hide();
  // A right click, a left press and a left double-click must each leave the window hidden, as must
  // an unknown menu item.
  for (E e : {E{E::Kind::click, E::Button::right, E::State::up},
              E{E::Kind::click, E::Button::left, E::State::down},
              E{E::Kind::double_click, E::Button::left, E::State::up}}) {
    on_tray_icon_event(shell->app(), e);
  }
  on_tray_menu_event(shell->app(), "other");
  EXPECT_FALSE(shell->window().visible());
  on_tray_icon_event(shell->app(), E{E::Kind::click, E::Button::left, E::State::up});
  EXPECT_TRUE(shell->window().visible());
  EXPECT_EQ(shell->app().exit_code(), std::nullopt);
  // Releasing the name leaves later tests without a tray host.
  g_bus_unown_name(name);
}

TEST_F(WindowTest, WithoutATrayHostCloseQuitsAndKillsTheHeldEngine) {
  shell->start();
  page_ready();
  // The pid is taken before the close so the test can check afterwards that the process is gone.
  pid_t child = static_cast<pid_t>(shell->state->child_pid());
  ASSERT_GT(child, 0);
  gtk_window_close(GTK_WINDOW(shell->window().native()));
  pump_for(100ms);
  // Without a tray host, a close ends the app with exit code 0.
  EXPECT_EQ(shell->app().exit_code(), 0);
  EXPECT_FALSE(shell->state->has_child());
  EXPECT_TRUE(testing::not_running(child));
}

TEST_F(WindowTest, QuitLeavesAnAdoptedEngineRunning) {
  // This engine is started outside the shell on the same port and token, so the shell finds it
  // running and holds no child.
  auto engine = testing::start_foreign_engine(port, "tok", "healthy", record.dir.string());
  ASSERT_TRUE(engine);
  shell->start();
  page_ready();
  EXPECT_FALSE(shell->state->has_child());
  on_tray_menu_event(shell->app(), "quit");
  EXPECT_EQ(shell->app().exit_code(), 0);
  // The engine still answers after the quit, so the shell did not stop it.
  EXPECT_TRUE(probe_sidecar_health(port, "tok"));
  engine->kill();
}

TEST_F(WindowTest, AFailedStartStillOpensTheWindowWithTheTextInLastError) {
  ::setenv("FAKE_SIDECAR_MODE", "exit", 1);
  shell->state->set_last_error(std::nullopt);
  // A script that serves plain HTTP on the engine's port, so that the engine cannot take the port.
  auto python = testing::fs::temp_directory_path() / ("squat-" + std::to_string(port));
  std::ofstream(python) << "#!/bin/sh\nexec python3 -m http.server --bind 127.0.0.1 " << port
                        << "\n";
  // owner_all makes the script executable for Command to run.
  testing::fs::permissions(python, testing::fs::perms::owner_all);
  auto squatter = desktop::Command(python).spawn();
  // Index 0 of the spawn result holds the child; any other index is a failure.
  ASSERT_EQ(squatter.index(), 0u);
  // Waits until the squatter really holds the port before the shell starts.
  ASSERT_TRUE(testing::eventually([&] { return is_port_in_use(port); }));
  shell->start();
  // The window is shown at once, even though the start is going to fail.
  EXPECT_TRUE(shell->window().visible());
  EXPECT_TRUE(pump_until([&] { return shell->state->last_error().has_value(); }));
  EXPECT_NE(shell->state->last_error().value_or("").find("is in use by another process"),
            std::string::npos);
  // The page must end up reporting the engine as unreachable.
  EXPECT_TRUE(pump_until([&] {
    return shell->eval("return document.getElementById('status').textContent;")
               .find("unreachable") != std::string::npos;
  }));
  // Kills the squatter and removes its script so later tests find the port and temp directory
  // clear.
  std::get<0>(squatter)->kill();
  testing::fs::remove(python);
}

TEST_F(WindowTest, TheWindowAnswersAndClosesAtOnceWhileTheEngineIsSlowToStart) {
  ::setenv("FAKE_SIDECAR_MODE", "never_ready", 1);
  shell->start();
  EXPECT_TRUE(shell->window().visible());
  // The page runs while the start waits: it learns where the engine is, asks
  // it (the engine is not ready yet), and the start has neither succeeded nor
  // failed.
  EXPECT_TRUE(pump_until([&] {
    // eval gives back JSON text, hence the quotes around the expected status.
    return shell->eval("return document.getElementById('status')?.textContent;") ==
           "\"Engine answered 503\"";
  }));
  EXPECT_EQ(shell->state->last_error(), std::nullopt);
  ASSERT_TRUE(pump_until([&] { return shell->state->has_child(); }));
  pid_t child = static_cast<pid_t>(shell->state->child_pid());
  // The child runs but is never ready, so the health probe fails.
  EXPECT_FALSE(probe_sidecar_health(port, "tok"));
  // Without a tray host the close quits, at once, and takes the engine along.
  gtk_window_close(GTK_WINDOW(shell->window().native()));
  pump_for(100ms);
  EXPECT_EQ(shell->app().exit_code(), 0);
  // The child may take a moment to exit, hence eventually rather than a single check.
  EXPECT_TRUE(testing::eventually([&] { return testing::not_running(child); }));
}

// A store whose first read waits, as a keyring that asks the user for a
// password does, until the test lets it answer.
struct AskingStore : MemoryStore {
  // mu guards answered and asking; read blocks on cv until answer sets answered.
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool asking = false;
  StoreRead read(std::string_view entry) override {
    std::unique_lock lock(mu);
    asking = true;
    // The wait releases mu while blocked, so answer() can take it and wake the reader.
    cv.wait(lock, [this] { return answered; });
    return MemoryStore::read(entry);
  }
  void answer() {
    std::lock_guard lock(mu);
    answered = true;
    cv.notify_all();
  }
};

TEST_F(WindowTest, TheWindowShowsWhileTheKeyringAsksForTheToken) {
  // The fixture's shell is dropped first, so only one shell uses the port.
  shell.reset();
  auto store = std::make_shared<AskingStore>();
  shell = std::make_unique<ShellApp>(port, "", store);
  shell->start();
  EXPECT_TRUE(shell->window().visible());
  EXPECT_TRUE(pump_until([&] {
    return shell->eval("return document.getElementById('status')?.textContent;") ==
           "\"Connecting to the trading engine\u2026\"";
  }));
  // The status above and this flag show that the window ran while the read was still blocked.
  EXPECT_TRUE(store->asking);
  EXPECT_FALSE(shell->state->has_child()) << "nothing starts before the token is there";
  store->answer();
  // The page asks as soon as it has the token, which can be before the engine
  // that the token lets start is listening, and the stand-in page does not ask
  // again as the front end does: once the engine answers, it is reloaded.
  ASSERT_TRUE(pump_until([&] { return probe_sidecar_health(port, shell->state->auth_token()); }));
  webkit_web_view_reload(shell->view());
  page_ready();
  // The token the shell uses must be the one written to the store and the one the page sent.
  std::string token = shell->state->auth_token();
  EXPECT_EQ(store->entries["sidecar_auth_token"], token);
  EXPECT_NE(record.requests().find("X-Selvarin-Token: " + token + "\r\n"), std::string::npos);
}

TEST_F(WindowTest, TerminationSignalsQuitAsTheTrayDoes) {
  // Each signal gets a fresh shell and engine, since the previous one has quit.
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    shell.reset();
    shell = std::make_unique<ShellApp>(port);
    shell->start();
    ASSERT_TRUE(pump_until([&] { return probe_sidecar_health(port, "tok"); }));
    pid_t child = static_cast<pid_t>(shell->state->child_pid());
    ASSERT_GT(child, 0);
    ::raise(sig);
    ASSERT_TRUE(pump_until([&] { return shell->app().exit_code().has_value(); }));
    EXPECT_EQ(shell->app().exit_code(), 0);
    EXPECT_FALSE(shell->state->has_child());
    EXPECT_TRUE(testing::not_running(child));
  }
}

}  // namespace
}  // namespace selvarin::shell
