/*
 * Keeps one process per user over the session bus. Each launch first exports an object that
 * answers Activate, then asks the bus for the name without queueing. Getting the name makes this
 * process first. Losing it makes it second, and it then calls Activate on the owner with a
 * five-second limit and ignores the answer. With no bus, or when the name request itself fails,
 * the role stays alone.
 */
#include "platform/desktop/single_instance.hpp"

#include <gio/gio.h>

namespace selvarin::desktop {
namespace {

constexpr const char* INTERFACE_XML =
    "<node><interface name='com.selvarin.app.Instance'>"
    "<method name='Activate'/>"
    "</interface></node>";
constexpr const char* INTERFACE = "com.selvarin.app.Instance";
// The RequestName flag that makes the call fail at once instead of waiting in line for the name.
constexpr guint32 DO_NOT_QUEUE = 4;
constexpr guint32 PRIMARY_OWNER = 1;
constexpr gint ACTIVATE_TIMEOUT_MS = 5000;

// "com.selvarin.app" becomes "/com/selvarin/app".
std::string object_path(const std::string& bus_name) {
  std::string path = "/" + bus_name;
  for (auto& c : path) {
    if (c == '.') c = '/';
  }
  return path;
}

}  // namespace

// Owns the connection, the parsed interface and the registration, and releases them in reverse
// order. Its address is the method callback's data, and the unique_ptr keeps it in place while the
// object is registered.
struct SingleInstance::Impl {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::function<void()> activate;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Any other method still gets an empty reply, so a caller never waits out its timeout.
    if (g_strcmp0(method, "Activate") == 0 && impl->activate) impl->activate();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  ~Impl() {
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }
};

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& bus_name,
                                                      std::function<void()> activate) {
  std::unique_ptr<SingleInstance> out(new SingleInstance());
  out->impl_ = std::make_unique<Impl>();
  Impl& impl = *out->impl_;
  impl.activate = std::move(activate);
  impl.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!impl.bus) return out;
  std::string path = object_path(bus_name);

  // The object is there before the name is, so a launch that finds the name
  // always finds someone to answer it.
  static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
  impl.node = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
  impl.registration = g_dbus_connection_register_object(
      impl.bus, path.c_str(), impl.node->interfaces[0], &vtable, &impl, nullptr, nullptr);

  GVariant* reply = g_dbus_connection_call_sync(
      impl.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", bus_name.c_str(), DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return out;  // the bus refuses: go on alone
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // Any other answer, such as the name already having an owner, counts as second.
  if (result == PRIMARY_OWNER) {
    out->role_ = Role::first;
    return out;
  }
  out->role_ = Role::second;
  GVariant* activated = g_dbus_connection_call_sync(
      impl.bus, bus_name.c_str(), path.c_str(), INTERFACE, "Activate", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, ACTIVATE_TIMEOUT_MS, nullptr, nullptr);
  // The Activate reply carries nothing; a timeout or an error is not reported, and the role stays
  // second.
  if (activated) g_variant_unref(activated);
  return out;
}

SingleInstance::~SingleInstance() = default;

}  // namespace selvarin::desktop
