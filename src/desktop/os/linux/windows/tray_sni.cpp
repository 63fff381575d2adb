/*
 * Offers a tray icon and its menu over D-Bus and ties both to the running shell. init() builds a
 * Tray on an AppHost and hands its model to StatusNotifierItem::create, which exports the object
 * and the menu, claims a bus name and then watches for the tray host. Clicks travel back from the
 * bus through Impl's static callbacks into the handlers, on to the Tray, and from there through
 * AppHost to the shell. Tray and item are stored together in the shell's state, where the
 * window-event and exit hooks look them up. The exit hook has to run while the process can still
 * write to the bus.
 */
#include "desktop/os/linux/windows/tray_sni.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "base/log.h"

namespace lunso::os {

namespace {

// Serves as the bus name to watch and call, and also as the interface name of the registration
// call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// The raw string needs its own delimiter: the XML holds `)"`.
constexpr const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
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
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>
)XML";

// Parses the XML on the first call and keeps the result in a static. A failed parse is kept as
// well: later calls return null without another attempt, and create() then reports an error each
// time.
GDBusInterfaceInfo* item_interface() {
  static GDBusInterfaceInfo* info = [] {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    // Kept for the process: the interface info points into the node.
    return node ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
  }();
  return info;
}

// Consumes `error`: the text is copied out before the error is freed, so the caller must not use
// the pointer afterwards. Null is accepted and gives "unknown error".
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The element type has to be spelled out because an array without children has nothing to infer it
// from. The result is a new floating value, which the caller passes on to whatever takes it over.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

} // namespace

// Moves alpha from the end of each pixel to its front: the bytes 10, 20, 30, 255 become 255, 10,
// 20, 30. Bytes left over after the last whole pixel are dropped, so 10 input bytes give 8 output
// bytes, and empty input gives an empty result.
std::vector<std::uint8_t> argb_from_rgba(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> out(rgba.size() - rgba.size() % 4);
  // Testing i + 3 against the size keeps all four reads inside the input: with 10 bytes the loop
  // runs for 0 and 4 and stops at 8, which matches the length of `out`.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

// Holds what the bus callbacks work on. They receive a raw pointer to this object, so it must stay
// at one address from registration until the destructor has undone it; moving the unique_ptr that
// owns it does not move the object.
struct StatusNotifierItem::Impl {
  tray::IconModel model;
  Handlers handlers;
  std::vector<std::uint8_t> argb;  // the picture as the item carries it

  GDBusConnection* bus = nullptr;
  std::string bus_name;
  guint object_id = 0;
  guint watch_id = 0;
  GCancellable* cancel = nullptr;

  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  // Pairs each menu item with its id from the model. The pointers are borrowed: `root` holds the
  // references, so they are valid only while it does.
  std::vector<std::pair<DbusmenuMenuitem*, std::string>> items;

  // Tests each handle because create() can give up halfway and leave the later ones unset. The
  // sources of callbacks (pending call, name watch, exported object, menu signals) are cut off
  // before the objects are released.
  ~Impl() {
    if (cancel) {
      // A registration call still under way now ends with a cancelled error, which tells
      // on_registered that its data pointer is dead.
      g_cancellable_cancel(cancel);
      g_object_unref(cancel);
    }
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (bus && object_id) g_dbus_connection_unregister_object(bus, object_id);
    // Must come before `root` is released, since the items may be gone after that. If something
    // else still holds an item, it can no longer call into this object.
    for (auto& [item, id] : items) g_signal_handlers_disconnect_by_data(item, this);
    if (menu_server) g_object_unref(menu_server);
    if (root) g_object_unref(root);
    if (bus) g_object_unref(bus);
  }

  // Returns a list with one picture, or an empty list when the model has no icon or the icon has
  // no whole pixel.
  GVariant* pixmaps() const {
    if (!model.icon || argb.empty()) return empty_pixmaps();
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    // The "@ay" takes over the floating byte array, and the list below takes over the tuple in
    // turn, so nothing is unreferenced here.
    GVariant* one = g_variant_new("(ii@ay)", static_cast<gint32>(model.icon->width),
                                  static_cast<gint32>(model.icon->height), bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
  }

  // Answers the host's property reads; the type of each value must match the one declared in
  // kItemXml. The last line returns a string, so a new property of another type needs a branch of
  // its own above it.
  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(model.id.c_str());
    if (name == "Title") return g_variant_new_string(model.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "ToolTip") {
      // The fields are icon name, pictures, title and text; the tooltip goes in as the title and
      // the text stays empty.
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), model.tooltip.c_str(), "");
    }
    // Hosts open the menu themselves on a right click; a left click comes to us as Activate.
    if (name == "ItemIsMenu") return g_variant_new_boolean(model.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // The names, theme path and movie: none, the picture is carried as pixels.
    return g_variant_new_string("");
  }

  void icon_event(tray::IconEvent event) {
    if (handlers.on_icon) handlers.on_icon(event);
  }

  // Turns the host's calls into icon events. The arguments (position, scroll delta and
  // orientation) are not passed on, so a handler learns only the kind of event.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view name = method;
    // Answer first: a handler may end the process, and the host should not wait on that.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
      self->icon_event(tray::IconEvent::LeftClick);
    } else if (name == "SecondaryActivate") {
      self->icon_event(tray::IconEvent::MiddleClick);
    } else if (name == "ContextMenu") {
      self->icon_event(tray::IconEvent::RightClick);
    } else if (name == "Scroll") {
      self->icon_event(tray::IconEvent::Scroll);
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer data) {
    return static_cast<Impl*>(data)->property(name);
  }

  // Finds the id by comparing item pointers, not labels, so entries with the same text stay
  // distinct. An item that is not in the list is ignored.
  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (const auto& [candidate, id] : self->items) {
      if (candidate != item) continue;
      if (self->handlers.on_menu) self->handlers.on_menu(id);
      return;
    }
  }

  // Ends the registration call. Refusal is only logged: the item stays exported, and another
  // attempt follows when the watcher's name next appears on the bus.
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
      g_variant_unref(reply);
      base::log::info("[tray] the icon is registered with the tray host");
      return;
    }
    // A cancelled call means the item is gone: `data` must not be touched.
    (void)data;
    // Checked before the warning, because a cancelled call is ordinary teardown and not a refusal.
    // The error still has to be freed on this path; on the other one take_message does it.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;
    }
    base::log::warn("[tray] the tray host refused the icon: " + take_message(error));
  }

  // Runs whenever the watcher's name gains an owner, so a tray host that is restarted is told
  // about the icon again. It reads `bus_name` and `cancel`, which create() sets before it starts
  // the watch.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_dbus_connection_call(self->bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           self->cancel, &Impl::on_registered, self);
  }

  // Also runs when the watch starts and no host is there, not only when one goes away.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
    base::log::info("[tray] no tray host on the session bus; the icon shows once one starts");
  }

  // Builds a flat menu in the model's order, directly under `root`. It needs no bus, so create()
  // can call it before connecting.
  void build_menu() {
    root = dbusmenu_menuitem_new();
    for (const auto& entry : model.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled ? TRUE : FALSE);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Impl::on_item_activated), this);
      dbusmenu_menuitem_child_append(root, item);
      items.emplace_back(item, entry.id);
      g_object_unref(item);  // the root holds it
    }
  }

  // A well-known name of our own is what every host understands; the unique name is the
  // fallback when the bus will not give it.
  void claim_name() {
    // Shared by all items of the process, so a second one asks for a different name: with process
    // id 4321 the first asks for a name ending in "-4321-1", the next for one ending in "-4321-2".
    static std::atomic<int> counter{0};
    std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    GError* error = nullptr;
    // Blocks the calling thread for up to 5 seconds. The expected reply type is given, so a reply
    // of another shape comes back as an error and never reaches g_variant_get.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", wanted.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // Zero is none of the accepted answers, so a failed call takes the same fallback as a refused
    // name.
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    } else {
      base::log::warn("[tray] could not ask for the item's bus name: " + take_message(error));
    }
    // 1: the name is ours; 4: it was ours already.
    if (answer == 1 || answer == 4) {
      bus_name = wanted;
    } else {
      const char* unique = g_dbus_connection_get_unique_name(bus);
      bus_name = unique ? unique : "";
    }
  }
};

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
StatusNotifierItem::~StatusNotifierItem() = default;

const std::string& StatusNotifierItem::bus_name() const { return m_impl->bus_name; }

// Returns when the queue is written or when `limit` has passed, without telling the caller which.
// Without a session bus there is nothing to wait for.
void StatusNotifierItem::flush(std::chrono::milliseconds limit) const {
  if (!m_impl->bus) return;
  // On a thread of its own: a bus daemon that stops reading must not hold the exit for longer
  // than `limit`. The thread keeps its own reference and is simply left behind then.
  auto* bus = static_cast<GDBusConnection*>(g_object_ref(m_impl->bus));
  std::promise<void> written;
  auto done = written.get_future();
  // The promise moves into the thread, so its shared state outlives this call if the wait times
  // out. A future obtained from a promise does not block in its destructor, which a future from
  // std::async would do.
  std::thread([bus, written = std::move(written)]() mutable {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    written.set_value();
  }).detach();
  done.wait_for(limit);
}

// The order matters: object and menu are in place before the watch can lead to a registration, so
// a host that reacts to it finds both. On an early error return, Impl's destructor releases
// whatever was already set up.
std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(
    const tray::IconModel& model, Handlers handlers) {
  GDBusInterfaceInfo* info = item_interface();
  if (!info) return std::unexpected(std::string("the tray item's interface could not be built"));

  auto impl = std::make_unique<Impl>();
  impl->model = model;
  impl->handlers = std::move(handlers);
  if (model.icon) impl->argb = argb_from_rgba(model.icon->rgba);
  impl->build_menu();

  GError* error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl->bus) {
    // Without a session bus no desktop can show a tray icon; the application runs without one.
    base::log::warn("[tray] no session bus, the tray icon is not shown: " + take_message(error));
    // The item is returned with a null `bus` and an empty bus name; flush() and the destructor
    // both allow for that.
    return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
  }

  // There is no setter because each property in kItemXml is read-only.
  static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get_property, nullptr, {}};
  impl->object_id =
      g_dbus_connection_register_object(impl->bus, kItemPath, info, &vtable, impl.get(), nullptr, &error);
  // Zero is GDBus's failure value and never a valid id, which is also why the destructor can use
  // it to mean "not registered".
  if (impl->object_id == 0) {
    return std::unexpected("the tray icon could not be put on the session bus: " + take_message(error));
  }

  impl->menu_server = dbusmenu_server_new(kMenuPath);
  if (!impl->menu_server) return std::unexpected(std::string("the tray menu could not be built"));
  dbusmenu_server_set_root(impl->menu_server, impl->root);

  impl->claim_name();
  impl->cancel = g_cancellable_new();
  impl->watch_id = g_bus_watch_name_on_connection(impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &Impl::on_watcher_appeared, &Impl::on_watcher_vanished,
                                                  impl.get(), nullptr);
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

} // namespace lunso::os

namespace lunso::tray {

namespace {

// The tray's view of the running shell.
class AppHost final : public Host {
 public:
  explicit AppHost(shell::App& app) : m_app(app) {}

  bool has_window(std::string_view label) override { return m_app.window(label).has_value(); }

  // Looks the window up anew on each call, so one that has closed meanwhile gives an error and not
  // a stale handle.
  Status request(std::string_view label, WindowRequest request) override {
    auto window = m_app.window(label);
    if (!window) return std::unexpected("window not found: " + std::string(label));
    switch (request) {
      case WindowRequest::Unminimize:
        return window->unminimize();
      case WindowRequest::Show:
        return window->show();
      case WindowRequest::Focus:
        return window->set_focus();
      case WindowRequest::Hide:
        return window->hide();
    }
    // Reached only by a value outside the four cases, since each of them returns.
    return std::unexpected(std::string("unknown window request"));
  }

  Status emit_to(std::string_view label, std::string_view event) override {
    // The shell drops an event whose target is missing without a word; with no page to save
    // and answer, waiting ten seconds would help nobody.
    auto view = m_app.webview(label);
    if (!view || view->is_child()) return std::unexpected("no window to receive the event: " + std::string(label));
    // Success from here on means the event was handed to the shell, not that the page has handled
    // it.
    m_app.emit_to(label, event, shell::Json());
    return {};
  }

  void exit(int status) override { m_app.exit(status); }

 private:
  shell::App& m_app;
};

// Upper bound for the wait in before_exit: a stuck bus delays the exit by two seconds at most.
constexpr std::chrono::seconds kExitFlushWait{2};

// Kept in the shell's state for the life of the process.
struct Installed {
  // Members are destroyed in reverse order, so the item stops its callbacks before this reference
  // to the tray is dropped.
  std::shared_ptr<Tray> tray;
  std::unique_ptr<os::StatusNotifierItem> item;
};

} // namespace

// Checks for an existing tray before building anything, so a second call puts no second icon on
// the bus. The tray is stored only once the item exists; after an error the hooks below find none.
std::expected<void, std::string> init(shell::App& app, TrayDeps deps) {
  app.assert_main_thread("tray::init");
  if (app.state().has<Installed>()) {
    return std::unexpected("a tray icon with the id \"" + std::string(kIconId) + "\" exists already");
  }
  auto host = std::make_shared<AppHost>(app);
  // Showing a notice waits for the desktop's service; the window's close must not.
  Notifier notify;
  // An empty notifier stays empty and is not wrapped, so the Tray is not given one that would fail
  // only when called.
  if (deps.notify) {
    notify = [&app, inner = std::move(deps.notify)](const std::string& title, const std::string& body) -> Status {
      // Captures copies because the strings may be gone by the time the pool runs this. The caller
      // gets success at once; a failure shows up only in the log.
      app.spawn_blocking([inner, title, body] {
        auto shown = inner(title, body);
        if (!shown) base::log::warn("[tray] the notice could not be shown: " + shown.error());
      });
      return {};
    };
  }
  auto tray = std::make_shared<Tray>(
      host, Tray::Settings{std::move(deps.data_dir), std::move(notify), icon_from(deps.icon), kQuitWait});
  os::StatusNotifierItem::Handlers handlers;
  // Each handler holds its own reference to the tray, so the tray lives at least as long as the
  // item that calls it.
  handlers.on_menu = [tray](std::string_view id) { tray->on_menu(id); };
  handlers.on_icon = [tray](IconEvent event) { tray->on_icon(event); };
  auto item = os::StatusNotifierItem::create(tray->model(), std::move(handlers));
  if (!item) return std::unexpected(item.error());
  auto installed = std::make_shared<Installed>();
  installed->tray = tray;
  installed->item = std::move(*item);
  // Storing can fail although the check above passed. `installed` is then released on return,
  // which takes the item off the bus again.
  if (!app.state().manage(installed)) {
    return std::unexpected("a tray icon with the id \"" + std::string(kIconId) + "\" exists already");
  }
  return {};
}

// Without a stored tray, before init() or after it failed, the event goes straight to
// hide_on_close with a host that lives only for this call.
void on_window_event(shell::App& app, const shell::Window& window, shell::WindowEvent& event) {
  if (auto installed = app.state().get<Installed>()) {
    installed->tray->on_window_event(window.label(), event);
    return;
  }
  AppHost host(app);
  hide_on_close(host, window.label(), event);
}

void show(shell::App& app) {
  AppHost host(app);
  tray::show(host);
}

// The host is shared here, unlike the local one in show(), because the quit timer runs on after
// this function has returned.
void quit_after_saving(shell::App& app) { tray::quit_after_saving(std::make_shared<AppHost>(app)); }

// Does nothing when no tray was stored. It can block the caller for up to kExitFlushWait.
void before_exit(shell::App& app) {
  if (auto installed = app.state().get<Installed>()) installed->item->flush(kExitFlushWait);
}

} // namespace lunso::tray
