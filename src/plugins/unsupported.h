#pragma once
// Core namespaces the interface is granted but that this shell does not offer: the page-built
// menus ("menu"), the page's own tray icons ("tray") and images ("image"). Their granted
// commands are recognised and answered with one clear rejection; the program builds its tray
// and menu natively. "resources" closes the resources that the file-system plug-in hands out.
#include <span>
#include <string>
#include <string_view>

#include "plugins/plugin_args.h"

namespace lunso::shell::plugins {

// "the shell does not offer {namespace} commands ({command})"
std::string not_offered_text(std::string_view name_space, std::string_view command);

// The granted commands of "menu" (22), "tray" (16) and "image" (5); empty for other names.
std::span<const std::string_view> granted_commands(std::string_view name_space);

class UnsupportedCommands {
 public:
  explicit UnsupportedCommands(std::string name_space) : m_namespace(std::move(name_space)) {}
  bool handle(AppHandle& app, std::string_view command, Invoke&& call, Responder responder) const;

 private:
  std::string m_namespace;
};

} // namespace lunso::shell::plugins
