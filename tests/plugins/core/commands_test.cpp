// The small granted namespaces through the access check: events, application facts,
// notifications without a notification service, the namespaces the shell does not offer, and
// the calls the access tables refuse.
#include <cstdlib>

#include "acl/tables.h"
#include "plugins/app_info.h"
#include "plugins/event.h"
#include "plugins/notification.h"
#include "plugins/plugin_set.h"
#include "plugins/unsupported.h"
#include "plugins/core/plugin_harness.h"

using namespace lunso::shell;
using namespace lunso::shell::plugins;
using namespace lunso::shell::plugins::testing;

namespace {

// The returned route holds a shared pointer to the command object, which therefore lives as long
// as the route. Call and responder are moved through, so each is handed on exactly once.
template <typename T>
CommandRoute route_of(std::shared_ptr<T> commands) {
  return [commands](AppHandle& app, std::string_view c, Invoke&& call, Responder r) {
    return commands->handle(app, c, std::move(call), std::move(r));
  };
}

// GoogleTest builds a new fixture for each test, so every test starts with its own harness and an
// empty list of events.
class CommandsTest : public ::testing::Test {
 protected:
  // The address is set before the Notifier is created, so it cannot pick up the real session bus
  // of the machine. The final 1 replaces a value that is already set.
  void SetUp() override {
    // No session bus: the notification service cannot be reached.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lunso-test-bus", 1);
    h.add("event", route_of(std::make_shared<EventCommands>()));
    h.add("app", route_of(std::make_shared<AppCommands>(AppInfo{"Lunso", "0.1.31", "io.lunso.desk", std::nullopt})));
    h.add("notification", route_of(std::make_shared<NotificationCommands>(std::make_shared<Notifier>("Lunso"))));
    // Each namespace gets an object of its own, because the name passed in becomes part of the
    // refusal text.
    for (const char* ns : {"menu", "tray", "image"}) h.add(ns, route_of(std::make_shared<UnsupportedCommands>(ns)));
  }
  PluginHarness h;
};

TEST_F(CommandsTest, EventsGoToAppWindowsByName) {
  EXPECT_EQ(json(h.call("plugin:event|emit", Json{{"event", "note-saved"}, {"payload", {{"id", 3}}}})), Json(nullptr));
  EXPECT_EQ(json(h.call("plugin:event|emit_to", Json{{"target", "win-2"}, {"event", "a:b/c_d-e"}, {"payload", 1}})),
            Json(nullptr));
  // The target may be a bare label or an object holding one. No payload is sent either, and it
  // must reach the listener as null.
  EXPECT_EQ(json(h.call("plugin:event|emit_to", Json{{"target", {{"label", "main"}}}, {"event", "x"}})), Json(nullptr));
  auto events = h.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "note-saved");
  EXPECT_FALSE(events[0].target);
  EXPECT_EQ(events[0].payload, Json({{"id", 3}}));
  EXPECT_EQ(events[1].target, "win-2");
  EXPECT_EQ(events[2].target, "main");
  EXPECT_EQ(events[2].payload, Json(nullptr));

  auto first = json(h.call("plugin:event|listen", Json{{"event", "x"}}));
  auto second = json(h.call("plugin:event|listen", Json{{"event", "x"}}));
  // Both ids must be present before they are dereferenced; json gives an empty result when the
  // reply is not JSON.
  ASSERT_TRUE(first && second);
  // Listening twice to the same event gives two ids, so that unlisten can end one registration
  // without the other.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(json(h.call("plugin:event|unlisten", Json{{"event", "x"}, {"eventId", *first}})), Json(nullptr));

  // One case each for an empty name, a blank, a quote and a line break. The name "a:b/c_d-e" sent
  // earlier covers the punctuation that is allowed.
  for (const char* bad : {"", "has space", "quote\"", "new\nline"}) {
    EXPECT_EQ(rejection(h.call("plugin:event|emit", Json{{"event", bad}})),
              "invalid args `event` for command `emit`: event names may only hold letters, digits, `-`, `/`, `:` and `_`")
        << bad;
  }
  EXPECT_EQ(rejection(h.call("plugin:event|emit_to", Json{{"event", "x"}, {"target", 4}})),
            "invalid args `target` for command `emit_to`: invalid type: integer `4`, expected a label or an object with a label");
  // Still the three events from the start: the refused emits were stopped before anything was
  // sent.
  EXPECT_EQ(h.events().size(), 3u);
}

TEST_F(CommandsTest, ApplicationFacts) {
  EXPECT_EQ(json(h.call("plugin:app|name")), Json("Lunso"));
  EXPECT_EQ(json(h.call("plugin:app|version")), Json("0.1.31"));
  EXPECT_EQ(json(h.call("plugin:app|identifier")), Json("io.lunso.desk"));
  EXPECT_EQ(json(h.call(lunso::acl::kShellVersionCommand)), Json(std::string(kShellVersion)));
  EXPECT_EQ(json(h.call("plugin:app|bundle_type")), Json(nullptr));
  EXPECT_EQ(json(h.call("plugin:app|supports_multiple_windows")), Json(true));
  EXPECT_EQ(json(h.call("plugin:app|register_listener", Json{{"event", "x"}})), Json(nullptr));
}

TEST_F(CommandsTest, NotificationsAnswerWithoutAService) {
  // Permission is answered as granted even though no service can be reached; only an actual notify
  // runs into the missing bus.
  EXPECT_EQ(json(h.call("plugin:notification|is_permission_granted")), Json(true));
  EXPECT_EQ(json(h.call("plugin:notification|request_permission")), Json("granted"));
  EXPECT_EQ(json(h.call("plugin:notification|permission_state")), Json("granted"));
  for (const char* list : {"get_active", "get_pending", "list_channels"}) {
    EXPECT_EQ(json(h.call(std::string("plugin:notification|") + list)), Json::array()) << list;
  }
  EXPECT_EQ(json(h.call("plugin:notification|cancel", Json{{"notifications", {1}}})), Json(nullptr));
  // The desktop's service is not there: its error comes back, nothing crashes.
  auto r = h.call("plugin:notification|notify", Json{{"options", {{"title", "T"}, {"body", "B"}}}});
  ASSERT_TRUE(rejection(r));
  // The wording comes from outside the program's own texts, so the test asks only that there is
  // some.
  EXPECT_FALSE(rejection(r)->empty());
  EXPECT_EQ(rejection(h.call("plugin:notification|batch", Json{{"notifications", "x"}})),
            "invalid args `notifications` for command `batch`: invalid type: string \"x\", expected a sequence");
}

TEST_F(CommandsTest, NamespacesTheShellDoesNotOffer) {
  // The first element spells out std::pair because the list's type is deduced from it; the bare
  // braces after it then convert to the same type.
  for (const auto& [ns, command] : {std::pair{"menu", "new"}, {"menu", "popup"}, {"tray", "set_icon"}, {"image", "rgba"}}) {
    // These calls pass the access check and are turned down by the namespace's own handler, so the
    // text differs from the ACL refusal. An ungranted name in the same namespace,
    // plugin:tray|unknown, gets the ACL text in the next test.
    EXPECT_EQ(rejection(h.call(std::string("plugin:") + ns + "|" + command)), not_offered_text(ns, command));
  }
  // Fixes the size of each grant list, so a command added to or dropped from one shows up here.
  EXPECT_EQ(granted_commands("menu").size(), 22u);
  EXPECT_EQ(granted_commands("tray").size(), 16u);
  EXPECT_EQ(granted_commands("image").size(), 5u);
}

TEST_F(CommandsTest, CallsTheTablesDoNotGrantAreRefused) {
  // The names include both namespaces with a route in this fixture, such as app, and ones without,
  // such as opener. The answer is the same because the check comes before the route is looked up.
  for (const char* name : {"plugin:window|set_size", "plugin:opener|open_path", "plugin:dialog|message",
                           "plugin:dialog|open", "plugin:updater|check", "plugin:log|log", "plugin:tray|unknown",
                           "plugin:app|exit", "plugin:webview|create_webview"}) {
    EXPECT_EQ(rejection(h.call(name)), std::string("Command ") + name + " not allowed by ACL");
  }
  // A granted command from a window outside the grant, and from a remote page in "main".
  Caller other{"settings", "settings", "lunso://localhost"};
  EXPECT_EQ(rejection(h.call("plugin:event|listen", Json{{"event", "x"}}, {}, other)),
            "Command plugin:event|listen not allowed by ACL");
  Caller tab{"web-3", "main", "https://example.com"};
  // The command is one the default caller may use, and the window is "main", so it is the page's
  // label and remote origin that lead to the refusal.
  EXPECT_EQ(rejection(h.call("plugin:event|listen", Json{{"event", "x"}}, {}, tab)),
            "Command plugin:event|listen not allowed by ACL");
  Caller second{"win-7", "win-7", "lunso://localhost"};
  // The positive counterpart: a second app window with the app's own origin is inside the grant,
  // so the refusals above are not simply aimed at every window but the main one.
  EXPECT_EQ(json(h.call("plugin:app|name", Json::object(), {}, second)), Json("Lunso"));
}

} // namespace
