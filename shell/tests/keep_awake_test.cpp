// Against a stand-in systemd-logind on the session's bus (see
// session_harness.sh), reached as the system bus.
#include "shell/src/lib/keep_awake.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace selvarin::shell {
namespace {

// Answers Inhibit with the write end of a pipe and keeps the read end, which
// reads EOF once the caller lets its inhibitor go.
class FakeLogind {
 public:
  // Runs serve on its own thread and spins until it has registered the object and asked for the
  // name, so a KeepAwake built afterwards finds login1 answered here, and loop_ is set before the
  // destructor can quit it.
  FakeLogind() {
    thread_ = std::thread([this] { serve(); });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Quitting lets serve tear down its connection before join returns; the read ends are closed
  // only here, after the last released check.
  ~FakeLogind() {
    g_main_loop_quit(loop_);
    thread_.join();
    for (int fd : read_ends) ::close(fd);
  }

  // Guards calls and read_ends, which on_call appends to on the service thread while the test
  // reads them from its own.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<int> read_ends;

  // True only if the i-th read end reports EOF within 2000 ms, which needs every copy of that
  // call's write end, including KeepAwake's, to be closed; a timeout or a byte read gives false.
  bool released(std::size_t i) {
    std::lock_guard lock(mu);
    pollfd p{read_ends.at(i), POLLIN, 0};
    char c;
    return ::poll(&p, 1, 2000) == 1 && ::read(read_ends[i], &c, 1) == 0;
  }

 private:
  // Records the call as "method what|who|why|mode", keeps the pipe's read end at the call's index,
  // and replies with the write end as the inhibitor.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    if (::pipe(ends) != 0) return;
    {
      std::lock_guard lock(self->mu);
      self->calls.push_back(std::string(method) + " " + what + "|" + who + "|" + why + "|" + mode);
      self->read_ends.push_back(ends[0]);
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    // The 0 is the handle's index into the fd list, not a descriptor number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                            fds);
    g_object_unref(fds);
  }

  // A private context pushed as this thread's default makes the connection and the exported object
  // dispatch on this loop, not the test thread's.
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='h' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    ready_ = true;
    g_main_loop_run(loop_);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  std::atomic<bool> ready_{false};
  GMainLoop* loop_ = nullptr;
};

// Two set(true) make one Inhibit call, a second set(false) releases nothing more, and a later
// set(true) takes a fresh inhibitor at index 1.
TEST(KeepAwake, HoldsOneSleepAndIdleInhibitorAtATime) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"), 1);
  FakeLogind logind;
  KeepAwake keep;
  keep.set(true);
  keep.set(true);
  EXPECT_TRUE(keep.held());
  {
    std::lock_guard lock(logind.mu);
    ASSERT_EQ(logind.calls, std::vector<std::string>{
                                "Inhibit sleep:idle|Selvarin|Trading session running|block"});
  }
  keep.set(false);
  EXPECT_FALSE(keep.held());
  EXPECT_TRUE(logind.released(0));
  keep.set(false);
  keep.set(true);
  EXPECT_EQ(logind.calls.size(), 2u);
  keep.set(false);
  EXPECT_TRUE(logind.released(1));
}

// Reruns this binary, found through argv[0], limited to the KeepAwakeNoLogind suite with an
// unreachable system bus; status zero means that suite passed.
TEST(KeepAwake, WithoutLogindNothingHappensAndNothingFails) {
  // In a fresh process, whose system bus is not yet connected.
  std::string cmd = "env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus " +
                    std::string(::testing::internal::GetArgvs()[0]) +
                    " --gtest_filter=KeepAwakeNoLogind.*";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Runs only inside that child process, where set(true) must leave held false.
TEST(KeepAwakeNoLogind, StaysUnheld) {
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!bus || std::string(bus) != "unix:path=/nonexistent/bus")
    GTEST_SKIP() << "run by the test above";
  KeepAwake keep;
  keep.set(true);
  EXPECT_FALSE(keep.held());
  keep.set(false);
}

}  // namespace
}  // namespace selvarin::shell
