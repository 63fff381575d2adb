/*
 * Picks one of three fixed sets of texts from the locale environment. system_language gathers the
 * variables in order, language_from lets the first usable one decide, and words_for maps the
 * resulting code to string literals. Nothing is cached, and the returned views refer to literals,
 * so they stay valid for the whole run.
 */
#include "desktop/windows/language.h"

#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace lunso::language {

std::optional<std::string> language_of(std::string_view value) {
  // An empty first entry discards the whole variable: ":de" gives none and its "de" is not looked
  // at.
  std::string_view head = value.substr(0, value.find(':'));
  std::string_view candidate = base::trim(head);
  if (candidate.empty()) return std::nullopt;
  return std::string(candidate);
}

std::string_view language_from(std::span<const std::optional<std::string>> values) {
  for (const auto& value : values) {
    if (!value) continue;
    std::optional<std::string> candidate = language_of(*value);
    if (!candidate) continue;
    // "zh_CN.UTF-8", "de-AT", "de.UTF-8", "de@euro": only the language part counts.
    std::string_view code = *candidate;
    code = code.substr(0, code.find_first_of("_-.@"));
    std::string lower = base::ascii_lower(code);
    if (lower == "zh") return "zh";
    if (lower == "de") return "de";
    // Another language also ends the search: LANGUAGE "fr" before LANG "de_DE" gives "en", not
    // "de".
    return "en";
  }
  return "en";
}

std::string_view system_language() {
  std::vector<std::optional<std::string>> values;
  for (const char* name : kLocaleVariables) {
    const char* raw = std::getenv(name);
    if (raw != nullptr && base::is_valid_utf8(raw)) {
      values.emplace_back(raw);
    } else {
      values.emplace_back(std::nullopt);
    }
  }
  return language_from(values);
}

Words words_for(std::string_view code) {
  if (code == "zh") {
    return {"打开 Lunso", "退出 Lunso", "Lunso 仍在托盘里运行。要退出，请打开托盘图标的菜单。"};
  }
  if (code == "de") {
    return {"Lunso öffnen", "Lunso beenden",
            "Lunso läuft im Infobereich weiter. Zum Beenden das Menü seines Symbols öffnen."};
  }
  return {"Open Lunso", "Quit Lunso", "Lunso is still running in the tray. To quit, open its icon's menu."};
}

Words words() { return words_for(system_language()); }

} // namespace lunso::language
