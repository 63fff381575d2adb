/*
 * Gives the tray tests both ends of the D-Bus traffic in one process. FakeObject exports an
 * interface on a BusThread's connection and passes calls to FakeWatcher or FakeNotifications,
 * which store what they get under a mutex for the test to read. In the other direction read_menu,
 * click_menu and poke_item call the application through BusThread::call, on the thread of whoever
 * calls them. run_with_tray keeps the calling thread in the application's loop while the scenario
 * runs on a second thread, joined before it returns. A BusThread must outlive the fakes built on
 * it.
 */
#pragma once
// A small desktop on the test's private session bus: a StatusNotifierWatcher that also plays the
// tray host (it reads the item and its menu and clicks them), and a notification server that
// records what it is asked to show. Both serve on a thread and a connection of their own, so the
// application under test talks to them as to other processes. Plus a runner that starts the
// application with the tray set up as the program's setup step does.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/os/linux/windows/tray_sni.h"
#include "window/shell_harness.h"

namespace lunso::tray::testing {

using namespace std::chrono_literals;

// Takes ownership of the error and frees it, so the caller must not use it afterwards. Null is
// accepted and gives "unknown error".
inline std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A bus connection of its own, served by a main loop on its own thread.
class BusThread {
 public:
  // Connection and loop are created on the new thread, and the constructor waits on up until that
  // is done, so no other method sees a half-built object. Without a session bus m_bus stays null
  // and a test failure is recorded, but the loop still runs, so run() and the destructor work.
  BusThread() {
    std::promise<void> up;
    m_thread = std::thread([this, &up] {
      m_context = g_main_context_new();
      // Must come before any object is registered: GDBus delivers calls to an exported object in
      // the context that is the thread's default at registration.
      g_main_context_push_thread_default(m_context);
      GError* error = nullptr;
      // A new connection is opened from the address, because g_bus_get_sync would return the one
      // shared by the whole process, and fake and application could then have the same unique
      // name.
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (address) {
        m_bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
      }
      if (!m_bus) ADD_FAILURE() << "no session bus for the fake desktop: " << take_message(error);
      m_loop = g_main_loop_new(m_context, FALSE);
      up.set_value();
      g_main_loop_run(m_loop);
      if (m_bus) {
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
      }
      g_main_loop_unref(m_loop);
      g_main_context_pop_thread_default(m_context);
      g_main_context_unref(m_context);
    });
    up.get_future().wait();
  }
  // The quit is queued for the loop's own thread, so it works even if g_main_loop_run has not
  // started yet; a direct quit at that moment would be lost. The thread then closes the connection
  // itself before the join returns.
  ~BusThread() {
    run([this] { g_main_loop_quit(m_loop); });
    m_thread.join();
  }

  GDBusConnection* bus() const { return m_bus; }

  // Runs `fn` on the bus thread and waits for it.
  void run(std::function<void()> fn) {
    // done and task live on this stack frame, and a plain pointer to task is enough because the
    // function waits until done is set. Called on the bus thread itself, GLib runs the task at
    // once, so the wait does not block.
    std::promise<void> done;
    auto task = [&] {
      fn();
      done.set_value();
    };
    g_main_context_invoke(
        m_context,
        [](gpointer data) {
          (*static_cast<decltype(task)*>(data))();
          return G_SOURCE_REMOVE;
        },
        &task);
    done.get_future().wait();
  }

  // Flag 4 is DO_NOT_QUEUE: if another connection holds the name, the request is refused at once
  // instead of waiting in line. Answer 1 means this connection is now the primary owner; other
  // answers give false without recording a failure.
  bool own(const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << "RequestName " << name << ": " << take_message(error);
      return false;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer == 1;
  }

  // A call from the host's side; the reply or the error text.
  std::expected<GVariant*, std::string> call(const std::string& dest, const char* path, const char* iface,
                                             const char* method, GVariant* args) {
    GError* error = nullptr;
    // Blocks the calling thread for at most 5000 ms and needs no turn of the bus loop. A floating
    // args is consumed. On success the caller owns the reply and must unref it. With NO_AUTO_START
    // a missing service gives an error instead of being launched by the bus.
    GVariant* reply = g_dbus_connection_call_sync(m_bus, dest.c_str(), path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    if (!reply) return std::unexpected(take_message(error));
    return reply;
  }

 private:
  std::thread m_thread;
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  GDBusConnection* m_bus = nullptr;
};

// Calls until `condition` holds or the limit passes.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 5s) {
  // The condition is tried once more after the limit, so it is asked at least once even with a
  // limit of zero, and a change during the last 20 ms sleep still counts. A slow condition can
  // overrun the limit, since time is compared only between tries.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Registers a D-Bus object on the bus thread; every method call goes to `on_call`, which
// answers the reply (or null for none).
class FakeObject {
 public:
  using OnCall = std::function<GVariant*(const std::string& sender, const std::string& method, GVariant* args)>;

  FakeObject(BusThread& thread, const char* xml, const char* path, OnCall on_call)
      : m_thread(thread), m_on_call(std::move(on_call)) {
    // Registered on the bus thread so that GDBus runs the callbacks there. m_on_call is already
    // set, since a call may come in as soon as the object is exported. On failure m_id stays 0 and
    // the destructor skips that step.
    m_thread.run([&] {
      GError* error = nullptr;
      m_node = g_dbus_node_info_new_for_xml(xml, &error);
      if (!m_node) {
        ADD_FAILURE() << take_message(error);
        return;
      }
      static const GDBusInterfaceVTable vtable = {&FakeObject::method, &FakeObject::property, nullptr, {}};
      m_id = g_dbus_connection_register_object(m_thread.bus(), path, m_node->interfaces[0], &vtable, this, nullptr,
                                               &error);
      if (!m_id) ADD_FAILURE() << take_message(error);
    });
  }
  ~FakeObject() {
    m_thread.run([&] {
      if (m_id) g_dbus_connection_unregister_object(m_thread.bus(), m_id);
      if (m_node) g_dbus_node_info_unref(m_node);
    });
  }

  std::function<GVariant*(const std::string& name)> properties;

 private:
  // GDBus compares the arguments with the XML before calling this, so on_call can unpack them
  // without checking their types.
  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeObject*>(data);
    GVariant* reply = self->m_on_call(sender ? sender : "", name, args);
    // Completes the invocation and gives it up, so it must happen once per call. Null sends an
    // empty reply, which suits methods without an out argument such as RegisterStatusNotifierItem.
    g_dbus_method_invocation_return_value(invocation, reply);
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
    auto* self = static_cast<FakeObject*>(data);
    return self->properties ? self->properties(name) : nullptr;
  }

  BusThread& m_thread;
  OnCall m_on_call;
  GDBusNodeInfo* m_node = nullptr;
  guint m_id = 0;
};

// org.kde.StatusNotifierWatcher, which the tray host runs.
class FakeWatcher {
 public:
  // Calls arrive on the bus thread while items() is read from the scenario's thread, so m_mutex
  // guards m_items. The name is claimed last, once the object and its properties are ready to
  // answer.
  explicit FakeWatcher(BusThread& thread)
      : m_thread(thread),
        m_object(thread, kXml, "/StatusNotifierWatcher",
                 [this](const std::string& sender, const std::string& method, GVariant* args) -> GVariant* {
                   if (method == "RegisterStatusNotifierItem") {
                     const gchar* service = nullptr;
                     g_variant_get(args, "(&s)", &service);
                     std::lock_guard lock(m_mutex);
                     m_items.emplace_back(sender, service);
                   }
                   return nullptr;
                 }) {
    m_object.properties = [this](const std::string& name) -> GVariant* {
      if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
      if (name == "ProtocolVersion") return g_variant_new_int32(0);
      // The name left over is RegisteredStatusNotifierItems, the third property in the XML. The
      // strings are copied into the variant while the lock is held.
      std::lock_guard lock(m_mutex);
      std::vector<const gchar*> names;
      for (const auto& item : m_items) names.push_back(item.second.c_str());
      return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
    };
    EXPECT_TRUE(m_thread.own("org.kde.StatusNotifierWatcher"));
  }

  // The services registered so far, with the unique name of the one who registered each.
  std::vector<std::pair<std::string, std::string>> items() {
    std::lock_guard lock(m_mutex);
    return m_items;
  }

  // Gives the service name of the first registration, or nullopt if none arrives within the limit.
  // Entries are not removed, so the first one stays the answer.
  std::optional<std::string> wait_for_item(std::chrono::milliseconds limit = 5s) {
    std::optional<std::string> found;
    eventually(
        [&] {
          auto all = items();
          if (!all.empty()) found = all.front().second;
          return found.has_value();
        },
        limit);
    return found;
  }

 private:
  static constexpr const char* kXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

  BusThread& m_thread;
  std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_items;
  // Declared last and so destroyed first: the object is off the bus before m_items and m_mutex,
  // which its callbacks use, go away.
  FakeObject m_object;
};

// org.freedesktop.Notifications: records each notice.
class FakeNotifications {
 public:
  struct Notice {
    std::string app;
    std::string summary;
    std::string body;
  };

  explicit FakeNotifications(BusThread& thread)
      : m_object(thread, kXml, "/org/freedesktop/Notifications",
                 [this](const std::string&, const std::string& method, GVariant* args) -> GVariant* {
                   if (method == "Notify") {
                     const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
                     guint32 replaces = 0;
                     // The order is application name, id to replace, icon, summary, body; actions,
                     // hints and timeout are not read. The strings are borrowed from args and
                     // copied into the Notice.
                     g_variant_get_child(args, 0, "&s", &app);
                     g_variant_get_child(args, 1, "u", &replaces);
                     g_variant_get_child(args, 2, "&s", &icon);
                     g_variant_get_child(args, 3, "&s", &summary);
                     g_variant_get_child(args, 4, "&s", &body);
                     std::lock_guard lock(m_mutex);
                     m_notices.push_back({app, summary, body});
                     // The id is the count after adding, so the first notice gets 1; the
                     // notification standard does not allow 0.
                     return g_variant_new("(u)", static_cast<guint32>(m_notices.size()));
                   }
                   if (method == "GetCapabilities") {
                     const gchar* caps[] = {"body"};
                     return g_variant_new("(@as)", g_variant_new_strv(caps, 1));
                   }
                   if (method == "GetServerInformation") {
                     return g_variant_new("(ssss)", "fake", "lunso-tests", "1", "1.2");
                   }
                   return nullptr;
                 }) {
    EXPECT_TRUE(thread.own("org.freedesktop.Notifications"));
  }

  std::vector<Notice> notices() {
    std::lock_guard lock(m_mutex);
    return m_notices;
  }

 private:
  static constexpr const char* kXml = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)XML";

  std::mutex m_mutex;
  std::vector<Notice> m_notices;
  // Last for the same reason as in FakeWatcher: its callback uses the mutex and the list above.
  FakeObject m_object;
};

// What the notification plug-in does with a notice: one Notify call on the session bus.
inline Notifier bus_notifier() {
  return [](const std::string& title, const std::string& body) -> Status {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return std::unexpected(take_message(error));
    // Replace id 0 asks for a new notice, and timeout -1 leaves the time on screen to the server.
    // title becomes the summary; icon, actions and hints are sent empty.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susss@as@a{sv}i)", "Lunso", 0u, "", title.c_str(), body.c_str(), g_variant_new_strv(nullptr, 0),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return std::unexpected(take_message(error));
    g_variant_unref(reply);
    return {};
  };
}

// One menu entry as the host reads it from the menu's layout.
struct HostMenuItem {
  int id = 0;
  std::string label;
  // Starts as true because dbusmenu lets a menu leave out properties that have their default
  // value.
  bool enabled = true;
  bool has_shortcut = false;
};

// The host's reading of the menu: com.canonical.dbusmenu.GetLayout of the root's children.
inline std::expected<std::vector<HostMenuItem>, std::string> read_menu(BusThread& host, const std::string& service,
                                                                       const std::string& path) {
  // Parent 0 is the root, depth -1 asks for all levels, and the empty list asks for all
  // properties.
  auto reply = host.call(service, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return std::unexpected(reply.error());
  std::vector<HostMenuItem> out;
  // Child 0 of the reply is the layout's revision, child 1 the root entry. Only the root's direct
  // children are read below, not submenus.
  GVariant* layout = g_variant_get_child_value(*reply, 1);  // (ia{sv}av)
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is boxed in a variant, so one step takes the box out of the array and the next
    // the entry inside. Both return references of their own, released at the end of the turn.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    HostMenuItem item;
    g_variant_get_child(child, 0, "i", &item.id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled;
    GVariant* shortcut = g_variant_lookup_value(props, "shortcut", nullptr);
    item.has_shortcut = shortcut != nullptr;
    if (shortcut) g_variant_unref(shortcut);
    out.push_back(item);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(*reply);
  return out;
}

// A click on a menu entry, as a host sends it.
inline std::expected<void, std::string> click_menu(BusThread& host, const std::string& service,
                                                   const std::string& path, int id) {
  // Event takes the entry's id, the event name, a data value and a timestamp; both of the last are
  // sent as 0. A reply does not show that the action is done, so the tests wait for its effect.
  auto reply = host.call(service, path.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(is@vu)", id, "clicked", g_variant_new_variant(g_variant_new_int32(0)), 0u));
  if (!reply) return std::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

// A call on the item itself ("Activate", "SecondaryActivate", "ContextMenu").
inline std::expected<void, std::string> poke_item(BusThread& host, const std::string& service, const char* method) {
  auto reply = host.call(service, os::StatusNotifierItem::kItemPath, "org.kde.StatusNotifierItem", method,
                         g_variant_new("(ii)", 10, 10));
  if (!reply) return std::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

// Starts the application with the tray built in its setup step and hooked first into the
// window events, runs `scenario` on its own thread and answers the exit status. The scenario
// ends the run itself (or lets the tray do it); a watchdog ends a run that hangs.
inline int run_with_tray(shell::Builder builder, TrayDeps deps, std::function<void(shell::App&)> scenario,
                         std::chrono::seconds limit = 40s) {
  std::thread driver;
  builder.on_window_event([](shell::App& app, const shell::Window& window, shell::WindowEvent& event) {
    on_window_event(app, window, event);
  });
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    // deps is moved out here, so the setup step can run only once. If init fails, its error is
    // passed on and no scenario starts.
    auto built = init(app, std::move(deps));
    if (!built) return built;
    // The scenario needs its own thread because it blocks while waiting for work that the
    // application's loop must do. The captured references stay valid, since the thread is joined
    // before run_with_tray returns.
    driver = std::thread([&app, &scenario] { scenario(app); });
    return {};
  });
  auto made = builder.build();
  if (!made) {
    ADD_FAILURE() << "the shell was not built: " << made.error();
    return -1;
  }
  shell::App& app = **made;
  struct Watch {
    shell::App* app;
    bool fired = false;
  } watch{&app};
  guint watchdog = g_timeout_add_seconds(
      static_cast<guint>(limit.count()),
      [](gpointer data) {
        auto* w = static_cast<Watch*>(data);
        w->fired = true;
        ADD_FAILURE() << "the scenario did not finish in time";
        w->app->exit(99);
        return G_SOURCE_REMOVE;
      },
      &watch);
  int status = app.run();
  // A timer that fired has already removed itself by returning G_SOURCE_REMOVE, and removing it
  // again would make GLib complain. One that has not fired must go now, because it points to watch
  // on this stack.
  if (!watch.fired) g_source_remove(watchdog);
  // The scenario may still be finishing after app.exit, and destroying a joinable std::thread
  // would terminate the process. After a failed setup there is nothing to join.
  if (driver.joinable()) driver.join();
  return status;
}

// A page that records the "app-quit" events it receives.
inline constexpr const char* kListeningPage =
    "<!doctype html><html><body><script>"
    "window.quits = [];"
    "window.__lunso.listen('app-quit', function (e) { window.quits.push(e.payload); });"
    "</script></body></html>";

// A missing window and a failed query both count as not visible, so a caller that needs the
// difference must check app.window as well.
inline bool visible(shell::App& app, const char* label) {
  auto w = app.window(label);
  return w && w->is_visible().value_or(false);
}

} // namespace lunso::tray::testing
