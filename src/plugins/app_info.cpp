/*
 * Answers the application plug-in's commands from fixed values and the stored `AppInfo`; `handle`
 * wraps `invoke` and sends what it returns.
 */
#include "plugins/app_info.h"

namespace lunso::shell::plugins {

// Expects the bare command, without the plug-in prefix. Nothing means an unknown command, whereas
// an unknown bundle type is still an answer, JSON null.
std::optional<Reply> AppCommands::invoke(std::string_view command) const {
  if (command == "name") return Reply(Json(m_info.name));
  if (command == "version") return Reply(Json(m_info.version));
  if (command == "identifier") return Reply(Json(m_info.identifier));
  if (command == "shell_version") return Reply(Json(std::string(kShellVersion)));
  if (command == "bundle_type") return Reply(m_info.bundle_type ? Json(*m_info.bundle_type) : Json(nullptr));
  if (command == "supports_multiple_windows") return Reply(Json(true));
  // The page keeps its own listeners; nothing is registered natively.
  if (command == "register_listener" || command == "remove_listener") return Reply(Json(nullptr));
  return std::nullopt;
}

// On false the responder has not been used, so the caller still owes the page an answer.
bool AppCommands::handle(AppHandle&, std::string_view command, Invoke&&, Responder responder) const {
  auto reply = invoke(command);
  if (!reply) return false;
  responder.respond(std::move(*reply));
  return true;
}

} // namespace lunso::shell::plugins
