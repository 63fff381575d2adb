/*
 * Sends notifications to the desktop service over D-Bus and answers the page's notification
 * commands. NotificationCommands::handle answers permission questions and list queries at once
 * with fixed values. For "notify", "show" and "batch" it first collects title and body pairs, then
 * hands them to a blocking job that calls Notifier::show for one pair after another. The job
 * shares ownership of the Notifier, so it does not depend on the command object staying alive.
 */
#include "plugins/notification.h"

#include <gio/gio.h>

#include <array>
#include <memory>

#include "base/text.h"

namespace lunso::shell::plugins {

std::expected<std::uint32_t, std::string> Notifier::show(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  // This returns a reference to the shared session connection; the unref below gives back that
  // reference.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error && error->message ? error->message : "no session bus";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  // D-Bus strings must be valid UTF-8 without NUL.
  auto clean = [](const std::string& s) {
    std::string out = base::lossy_utf8(s);
    // NUL is itself valid UTF-8, so it needs a step of its own. Left in, it would cut the text
    // short at c_str().
    std::erase(out, '\0');
    return out;
  };
  std::string app = clean(m_app_name), summary = clean(title), text = clean(body);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The 0 replaces no earlier notification, the empty string names no icon, and -1 leaves the
  // display time to the service. g_variant_new uses up both empty builders, so they need no
  // clearing. The "(u)" reply type turns a reply of another shape into an error, which is why the
  // id can be read below without a check.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", summary.c_str(), text.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(m_limit.count()), nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string message = error && error->message ? error->message : "the notification was not shown";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

namespace {

// This list decides which commands are handled. A new command needs an entry here as well as its
// branch in handle, or it is turned away before the branch is reached.
constexpr std::array<std::string_view, 17> kNotificationCommands = {
    "batch",         "cancel",        "check_permissions", "create_channel",     "delete_channel",
    "get_active",    "get_pending",   "is_permission_granted", "list_channels",  "notify",
    "permission_state", "register_action_types", "register_listener", "remove_active", "remove_listener",
    "request_permission", "show"};

// A notification's title and body: from "options" when given, else from the arguments themselves.
std::pair<std::string, std::string> title_and_body(const Json& object) {
  const Json* o = &object;
  // The two sources are not mixed: {"title":"B","options":{"title":"A"}} gives "A" and an empty
  // body. A missing or non-string value becomes an empty string, not an error.
  if (object.is_object() && object.contains("options") && object["options"].is_object()) o = &object["options"];
  auto text = [o](const char* key) {
    if (!o->is_object() || !o->contains(key) || !(*o)[key].is_string()) return std::string();
    return (*o)[key].get<std::string>();
  };
  return {text("title"), text("body")};
}

} // namespace

bool NotificationCommands::handle(AppHandle& app, std::string_view command, Invoke&& call, Responder responder) {
  bool known = false;
  for (auto c : kNotificationCommands) known = known || c == command;
  // False tells the caller that the command is not one of these and that no reply was sent.
  if (!known) return false;

  if (command == "is_permission_granted") {
    responder.resolve(Json(true));
  } else if (command == "request_permission" || command == "permission_state" || command == "check_permissions") {
    responder.resolve(Json("granted"));
  } else if (command == "get_active" || command == "get_pending" || command == "list_channels") {
    responder.resolve(Json::array());
  } else if (command == "notify" || command == "show" || command == "batch") {
    CallArgs args(command, call);
    std::vector<std::pair<std::string, std::string>> items;
    if (command == "batch") {
      const Json* list = args.find("notifications");
      if (!list) {
        responder.reject(args.missing("notifications"));
        return true;
      }
      if (!list->is_array()) {
        responder.reject(args.wrong_type("notifications", *list, "a sequence"));
        return true;
      }
      // An element that is not an object is not refused; it becomes a pair of empty strings.
      for (const Json& n : *list) items.push_back(title_and_body(n));
    } else {
      // A body that is not JSON counts as null and so gives an empty title and body.
      const Json* body = std::get_if<Json>(&call.body);
      items.push_back(title_and_body(body ? *body : Json(nullptr)));
    }
    std::shared_ptr<Notifier> notifier = m_notifier;
    answer_blocking(app, std::move(responder), [notifier, items = std::move(items)]() -> Reply {
      // The first failure ends the job. If the second of three fails, the first has already been
      // sent, the third is not tried, and the call is rejected with the second's error.
      for (const auto& [title, body] : items) {
        if (auto r = notifier->show(title, body); !r) return reject(r.error());
      }
      return Reply(Json(nullptr));
    });
  } else {
    // cancel, channels, action types and listeners: nothing is kept natively.
    responder.resolve(Json(nullptr));
  }
  return true;
}

} // namespace lunso::shell::plugins
