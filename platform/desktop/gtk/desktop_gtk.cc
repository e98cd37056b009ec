#include "platform/desktop/gtk/desktop_gtk.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace platform::desktop {

namespace {

namespace win = platform::window;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";
constexpr int kBusCallTimeoutMs = 5000;
constexpr guint32 kRequestNameDoNotQueue = 4;
constexpr guint32 kRequestNamePrimaryOwner = 1;

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* itemInterfaceInfo() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node != nullptr ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
}

using Key = std::pair<win::HWND, std::uint32_t>;

// One exported item: its own connection (so that its name leaves the bus
// with it) and the record it shows.
struct Item {
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  std::string bus_name;
  std::string watcher_owner;  // the watcher it was registered with
  NotifyIconData data;
};

// The pixmap list of an image: (width, height, ARGB32 big-endian bytes).
GVariant* pixmapVariant(const std::shared_ptr<const win::Icon>& icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon && icon->width > 0 && icon->height > 0 &&
      icon->rgba.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
    std::vector<std::uint8_t> argb(icon->rgba.size());
    for (std::size_t i = 0; i < icon->rgba.size(); i += 4) {
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", icon->width, icon->height, bytes);
  }
  return g_variant_builder_end(&list);
}

std::string programName() {
  const char* name = g_get_prgname();
  return name != nullptr && *name != '\0' ? name : "veloxa";
}

}  // namespace

struct GtkDesktop::State {
  std::string address;
  GDBusConnection* control = nullptr;  // watches the watcher
  guint watch = 0;
  std::mutex lock;
  std::map<Key, Item> items;

  ~State() {
    if (watch != 0) g_bus_unwatch_name(watch);
    for (auto& [key, item] : items) closeItem(item);
    if (control != nullptr) {
      g_dbus_connection_close_sync(control, nullptr, nullptr);
      g_object_unref(control);
    }
  }

  static void closeItem(Item& item) {
    if (item.connection == nullptr) return;
    if (item.registration != 0) g_dbus_connection_unregister_object(item.connection, item.registration);
    g_dbus_connection_close_sync(item.connection, nullptr, nullptr);
    g_object_unref(item.connection);
    item.connection = nullptr;
  }

  // Registers the item with the watcher owned by `owner`; the answer is
  // not waited for (the watcher reads the item's properties meanwhile).
  static void registerWithWatcher(Item& item, const std::string& owner) {
    item.watcher_owner = owner;
    g_dbus_connection_call(item.connection, kWatcherName, kWatcherPath, kWatcherInterface,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", item.bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, registered, nullptr);
  }

  static void registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) {
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
        std::fprintf(stderr, "veloxa: tray icon not registered: %s\n", error->message);
      }
      g_error_free(error);
    }
  }
};

namespace {

// What the item's object callbacks get: which item, of which state.
struct ItemRef {
  std::weak_ptr<GtkDesktop::State> state;
  Key key;
};

std::optional<NotifyIconData> dataOf(const ItemRef& ref) {
  const auto state = ref.state.lock();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->lock);
  const auto found = state->items.find(ref.key);
  if (found == state->items.end()) return std::nullopt;
  return found->second.data;
}

void itemMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
  const auto& ref = *static_cast<const ItemRef*>(user_data);
  const std::string name = method;
  gint32 x = 0;
  gint32 y = 0;
  if (name != "Scroll") g_variant_get(parameters, "(ii)", &x, &y);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The page's answer may remove the icon: the click works on a copy.
  const std::optional<NotifyIconData> data = dataOf(ref);
  if (!data) return;
  if (name == "Activate") sendTrayClick(*data, win::WM_LBUTTONUP, x, y);
  if (name == "ContextMenu") sendTrayClick(*data, win::WM_RBUTTONUP, x, y);
}

GVariant* itemGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer user_data) {
  const auto& ref = *static_cast<const ItemRef*>(user_data);
  const std::optional<NotifyIconData> data = dataOf(ref);
  if (!data) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the tray icon is gone");
    return nullptr;
  }
  const std::string name = property;
  const std::string tip = tipText(*data);
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string((programName() + "-" + std::to_string(data->id)).c_str());
  if (name == "Title") return g_variant_new_string(programName().c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return pixmapVariant(data->icon);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmapVariant(nullptr);
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmapVariant(nullptr), tip.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path("/");
  // IconName, OverlayIconName, AttentionIconName, AttentionMovieName.
  return g_variant_new_string("");
}

const GDBusInterfaceVTable kItemVTable = {itemMethodCall, itemGetProperty, nullptr, {}};

// One call to the bus itself; the reply or null (with the reason in *error).
GVariant* busCall(GDBusConnection* connection, const char* method, GVariant* arguments, const char* reply_type,
                  std::string* error) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kBusName, kBusPath, kBusInterface, method, arguments,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs,
                                                nullptr, &failure);
  if (failure != nullptr) {
    if (error != nullptr) *error = failure->message;
    g_error_free(failure);
  }
  return reply;
}

GDBusConnection* connectTo(const std::string& address, std::string* error) {
  GError* failure = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (failure != nullptr) {
    if (error != nullptr) *error = failure->message;
    g_error_free(failure);
  }
  if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

// The unique name owning the watcher's name; empty when none does.
std::string watcherOwner(GDBusConnection* connection) {
  GVariant* reply = busCall(connection, "GetNameOwner", g_variant_new("(s)", kWatcherName), "(s)", nullptr);
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string result = owner != nullptr ? owner : "";
  g_variant_unref(reply);
  return result;
}

void watcherAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer user_data) {
  auto* state = static_cast<GtkDesktop::State*>(user_data);
  std::lock_guard lock(state->lock);
  for (auto& [key, item] : state->items) {
    if (item.connection != nullptr && item.watcher_owner != owner) GtkDesktop::State::registerWithWatcher(item, owner);
  }
}

void watcherVanished(GDBusConnection*, const gchar*, gpointer user_data) {
  auto* state = static_cast<GtkDesktop::State*>(user_data);
  std::lock_guard lock(state->lock);
  for (auto& [key, item] : state->items) item.watcher_owner.clear();
}

bool addItem(const std::shared_ptr<GtkDesktop::State>& state, const NotifyIconData& data) {
  const Key key{data.window, data.id};
  {
    std::lock_guard lock(state->lock);
    if (state->items.contains(key)) return false;
  }
  // No watcher, no tray: the desktop refuses the icon.
  const std::string owner = watcherOwner(state->control);
  if (owner.empty()) return false;

  Item item;
  item.data = data;
  item.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(data.id);
  std::string error;
  item.connection = connectTo(state->address, &error);
  if (item.connection == nullptr) {
    std::fprintf(stderr, "veloxa: tray icon: no bus connection: %s\n", error.c_str());
    return false;
  }
  GVariant* reply = busCall(item.connection, "RequestName",
                            g_variant_new("(su)", item.bus_name.c_str(), kRequestNameDoNotQueue), "(u)", &error);
  guint32 answer = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  if (answer != kRequestNamePrimaryOwner) {
    GtkDesktop::State::closeItem(item);
    return false;
  }
  auto* ref = new ItemRef{state, key};
  item.registration = g_dbus_connection_register_object(
      item.connection, kItemPath, itemInterfaceInfo(), &kItemVTable, ref,
      [](gpointer p) { delete static_cast<ItemRef*>(p); }, nullptr);
  if (item.registration == 0) {
    GtkDesktop::State::closeItem(item);
    return false;
  }
  std::lock_guard lock(state->lock);
  Item& stored = state->items.emplace(key, std::move(item)).first->second;
  GtkDesktop::State::registerWithWatcher(stored, owner);
  return true;
}

bool modifyItem(const std::shared_ptr<GtkDesktop::State>& state, const NotifyIconData& data) {
  std::lock_guard lock(state->lock);
  const auto found = state->items.find({data.window, data.id});
  if (found == state->items.end()) return false;
  Item& item = found->second;
  if ((data.flags & NIF_ICON) != 0) item.data.icon = data.icon;
  if ((data.flags & NIF_TIP) != 0) item.data.tip = data.tip;
  if ((data.flags & NIF_MESSAGE) != 0) item.data.callback_message = data.callback_message;
  for (const char* signal : {"NewIcon", "NewToolTip", "NewTitle"}) {
    g_dbus_connection_emit_signal(item.connection, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
  }
  return true;
}

bool deleteItem(const std::shared_ptr<GtkDesktop::State>& state, const NotifyIconData& data) {
  Item item;
  {
    std::lock_guard lock(state->lock);
    const auto found = state->items.find({data.window, data.id});
    if (found == state->items.end()) return false;
    item = std::move(found->second);
    state->items.erase(found);
  }
  GtkDesktop::State::closeItem(item);
  return true;
}

}  // namespace

std::shared_ptr<GtkDesktop> GtkDesktop::create(std::string* error) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    if (error != nullptr) *error = "no session bus (DBUS_SESSION_BUS_ADDRESS)";
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->address = address;
  state->control = connectTo(state->address, error);
  if (state->control == nullptr) return nullptr;
  // Unwatched first thing when the state ends: no call after that.
  state->watch = g_bus_watch_name_on_connection(state->control, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                watcherAppeared, watcherVanished, state.get(), nullptr);
  return std::shared_ptr<GtkDesktop>(new GtkDesktop(std::move(state)));
}

GtkDesktop::~GtkDesktop() = default;

bool GtkDesktop::notifyIcon(TrayOperation operation, const NotifyIconData& data) {
  switch (operation) {
    case TrayOperation::kAdd: return addItem(state_, data);
    case TrayOperation::kModify: return modifyItem(state_, data);
    case TrayOperation::kDelete: return deleteItem(state_, data);
  }
  return false;
}

bool useDesktopBackend() {
  if (gdk_display_get_default() == nullptr) return false;
  std::string error;
  auto backend = GtkDesktop::create(&error);
  if (!backend) {
    std::fprintf(stderr, "veloxa: no desktop services: %s\n", error.c_str());
    return false;
  }
  setDesktopBackend(std::move(backend));
  return true;
}

}  // namespace platform::desktop
