/*
 * Answers the granted commands of namespaces that the shell does not provide. A handler looks up
 * its own namespace in fixed tables; a listed command is rejected with a text naming both, and any
 * other is left unclaimed by returning false, with the responder unused.
 */
#include "plugins/unsupported.h"

#include <array>

namespace lunso::shell::plugins {

namespace {

// The size is written out: a name too many does not compile, while a name too few leaves an empty
// entry that an empty command would match.
constexpr std::array<std::string_view, 22> kMenu = {
    "append",          "create_default",           "get",        "insert",      "is_checked",
    "is_enabled",      "items",                    "new",        "popup",       "prepend",
    "remove",          "remove_at",                "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
    "set_enabled",     "set_icon",                 "set_text",   "text"};

constexpr std::array<std::string_view, 16> kTray = {
    "get_by_id",   "new",        "remove_by_id",     "set_icon",   "set_icon_as_template",
    "set_icon_templated", "set_icon_with_as_template", "set_menu", "set_native_icon",
    "set_show_menu_on_left_click", "set_show_menu_on_right_click", "set_temp_dir_path", "set_title",
    "set_tooltip", "set_visible", "show_menu"};

constexpr std::array<std::string_view, 5> kImage = {"from_bytes", "from_path", "new", "rgba", "size"};

} // namespace

std::string not_offered_text(std::string_view name_space, std::string_view command) {
  std::string out = "the shell does not offer ";
  out += name_space;
  out += " commands (";
  out += command;
  out += ")";
  return out;
}

// The spans point into static tables, so callers may keep them. An unknown name gives an empty
// span, and `handle` then claims nothing.
std::span<const std::string_view> granted_commands(std::string_view name_space) {
  if (name_space == "menu") return kMenu;
  if (name_space == "tray") return kTray;
  if (name_space == "image") return kImage;
  return {};
}

bool UnsupportedCommands::handle(AppHandle&, std::string_view command, Invoke&&, Responder responder) const {
  for (auto c : granted_commands(m_namespace)) {
    if (c == command) {
      responder.reject(not_offered_text(m_namespace, command));
      return true;
    }
  }
  return false;
}

} // namespace lunso::shell::plugins
