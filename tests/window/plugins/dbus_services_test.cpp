// The desktop services on the session bus: the file manager's ShowItems for a reveal and the
// notification service for a notice, each played by a small fake on the test's own bus.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "support/loop_thread.h"

#include "plugins/notification.h"
#include "plugins/opener.h"
#include "window/plugins/plugin_page.h"

using namespace lunso::shell;
using namespace lunso::shell::plugins;

namespace {

// One bus name with one object, served on a thread of its own; records each call's arguments.
class FakeService {
 public:
  // `answer` builds the reply for a method name, or null for a method without results; as a plain
  // function pointer it accepts only lambdas that capture nothing. The loop thread is started
  // last, once the members it uses are set.
  FakeService(std::string name, std::string path, std::string xml, GVariant* (*answer)(const char* method))
      : m_name(std::move(name)), m_path(std::move(path)), m_xml(std::move(xml)), m_answer(answer) {
    m_loop.emplace([this] { connect(); },
                   [this] {
                     g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
                     g_object_unref(m_bus);
                   });
  }

  // Returns a copy taken under the lock, because `on_call` appends from the loop thread. Entries
  // stand in order of arrival.
  std::vector<std::string> calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

 private:
  void connect() {
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A private connection, not the process's shared one, so it can be closed on teardown without
    // touching other users of the bus. The message bus flag makes GDBus introduce it to the bus
    // daemon.
    m_bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(m_xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeService::on_call, nullptr, nullptr, {}};
    // The object is exported before the name is requested, so whoever finds the name also finds
    // the object. `this` comes back as `data` in `on_call`.
    g_dbus_connection_register_object(m_bus, m_path.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* r = g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", m_name.c_str(), 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }

  // Records the call before replying, so a client that waited for its reply finds the entry in
  // `calls()`.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeService*>(data);
    // FALSE leaves out type annotations: an empty string array prints as [] rather than @as [],
    // and the tests compare this exact text.
    char* text = g_variant_print(params, FALSE);
    {
      std::lock_guard lock(self->m_mutex);
      self->m_calls.push_back(std::string(method) + " " + text);
    }
    g_free(text);
    // A null value sends an empty reply, which fits ShowItems. The invocation is consumed here,
    // and so is a floating tuple.
    g_dbus_method_invocation_return_value(invocation, self->m_answer(method));
  }

  std::string m_name, m_path, m_xml;
  GVariant* (*m_answer)(const char*);
  GDBusConnection* m_bus = nullptr;
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::optional<lunso::test_support::LoopThread> m_loop;  // last: it serves from the members above
};

TEST(DesktopServices, RevealAsksTheFileManagerToShowTheItem) {
  FakeService fm("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                 "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
                 "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
                 [](const char*) -> GVariant* { return nullptr; });
  auto launcher = std::make_shared<DesktopLauncher>();
  // An address that is already encoded must arrive unchanged, while `reveal` below gets a plain
  // path and has to encode it: the space in "a b.md" becomes %20.
  EXPECT_TRUE(launcher->show_items({"file:///home/u/Lunso%20Archive/copy"}));
  Opener opener(lunso::acl::OpenerScope({}), launcher);
  EXPECT_TRUE(opener.reveal("/home/u/notes/a b.md"));
  EXPECT_EQ(fm.calls(), (std::vector<std::string>{"ShowItems (['file:///home/u/Lunso%20Archive/copy'], '')",
                                                  "ShowItems (['file:///home/u/notes/a%20b.md'], '')"}));
}

TEST(DesktopServices, NotificationsReachTheNotificationService) {
  FakeService service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                      "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
                      "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
                      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
                      "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
                      "<arg type='u' direction='out'/></method></interface></node>",
                      [](const char*) -> GVariant* { return g_variant_new("(u)", 7u); });
  Notifier notifier("Lunso");
  auto id = notifier.show("Lunso", "Lunso is still running in the tray.");
  ASSERT_TRUE(id) << id.error();
  // The id is the one the fake put in its reply, which shows that the reply was unpacked.
  EXPECT_EQ(*id, 7u);
  // Text that D-Bus would refuse (invalid UTF-8, NUL) is cleaned, not sent broken.
  EXPECT_TRUE(notifier.show(std::string("a\0b", 3), "\xff"));
  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "Notify ('Lunso', 0, '', 'Lunso', 'Lunso is still running in the tray.', [], {}, -1)");
  // The NUL is dropped, leaving ab, and the lone byte ff becomes U+FFFD, which is ef bf bd in
  // UTF-8.
  EXPECT_EQ(calls[1], "Notify ('Lunso', 0, '', 'ab', '\xef\xbf\xbd', [], {}, -1)");
}

TEST(DesktopServices, WithoutAFileManagerTheRevealReportsTheOpenersError) {
  // Nobody owns the file manager's name, and no handler opens folders here.
  setenv("XDG_DATA_DIRS", "/nonexistent", 1);
  // GIO looks for desktop entries and default handlers under these directories, so a path that
  // does not exist hides the installed ones.
  setenv("XDG_DATA_HOME", "/nonexistent", 1);
  setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
  Opener opener(lunso::acl::OpenerScope({}), std::make_shared<DesktopLauncher>());
  auto r = opener.reveal("/tmp");
  if (r) GTEST_SKIP() << "this machine opens folders without any handler";
  // Only the presence of an error text is checked, not its wording.
  EXPECT_FALSE(r.error().empty());
}

} // namespace
