#pragma once
// The language of the few texts the native side shows by itself: the two tray menu items
// and the tray notice. English, German or Chinese, chosen from the locale environment.
//
// The tray fixes its menu texts once, from `words()` at the time it is built; the notice
// takes `words()` again each time it is shown, so it follows the environment of that moment.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lunso::language {

// The three native texts of one language.
struct Words {
  std::string_view open;    // the tray menu item "open"
  std::string_view quit;    // the tray menu item "quit"
  std::string_view notice;  // the body of the notice shown when "main" first goes to the tray
};

// The variables that decide, in the order they are consulted.
inline constexpr const char* kLocaleVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// One variable's value turned into a candidate: the part before the first ":" with Unicode
// white space trimmed from both ends; none when that is empty.
std::optional<std::string> language_of(std::string_view value);

// "zh", "de" or "en" from the values of kLocaleVariables in that order (none for a variable
// that is unset or not valid UTF-8): the first candidate decides; without one the answer is "en".
std::string_view language_from(std::span<const std::optional<std::string>> values);

// language_from over the process environment, read anew at every call.
std::string_view system_language();

// The texts of a code that system_language answers; any other code gives English.
Words words_for(std::string_view code);

// The texts for the current environment: words_for(system_language()).
Words words();

} // namespace lunso::language
