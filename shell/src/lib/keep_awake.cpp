#include "shell/src/lib/keep_awake.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace selvarin::shell {
namespace {

// The inhibitor's descriptor; logind keeps the lock while it is open.
int take_inhibitor() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus) return -1;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Selvarin", "Trading session running", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &fds, nullptr, nullptr);
  g_object_unref(bus);
  int fd = -1;
  if (reply && fds) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    fd = g_unix_fd_list_get(fds, index, nullptr);   // a duplicate of our own
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // never inherited by the engine
  }
  if (reply) g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  return fd;
}

}  // namespace

void KeepAwake::set(bool enabled) {
  if (enabled && fd_ < 0) {
    fd_ = take_inhibitor();
  } else if (!enabled && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace selvarin::shell
