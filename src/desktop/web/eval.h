#pragma once
// Running a script in a tab's page and reading back its value as JSON: the one road by which
// the program asks something of a page it shows.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/web/tab_host.h"

namespace lunso::web {

inline constexpr std::chrono::milliseconds kEvalLimit = std::chrono::seconds(180);

// Where a script runs: the page's own world, the program's world of the injected scripts, or the
// saver's world, which nothing but the saver ever runs in.
enum class World { Page, Lunso, Saver };

// The raw outcome of a finished evaluation.
struct Returned {
  enum class Kind { Nothing, Text, Other };
  Kind kind = Kind::Nothing;
  std::string text;  // Text only
};
// A `Returned`, or the engine's message when the script failed.
using Outcome = std::expected<Returned, std::string>;

// The shell's result read as an outcome: null is nothing, a string is text, the body's mark of
// an answer past the bound "tooLarge", any other value other.
Outcome outcome_of(shell::EvalOutcome result);

// The function body that runs `script` (one expression) and answers its awaited value as JSON
// text; a text longer than the shell's bound never leaves the page.
std::string eval_body(std::string_view script);

// JSON text with every escape of half a surrogate pair made the escape of U+FFFD; nothing when it
// holds none. The text keeps its length.
std::optional<std::string> without_lone_surrogates(std::string_view json);

// The value of an outcome: a failure's message unchanged ("scriptFailed" when blank), null for
// nothing, the JSON read from text, "notJson" for anything else.
std::expected<Json, std::string> decode(const Outcome& outcome);

// The failure of an evaluation whose wait was given up.
inline constexpr std::string_view kStopped = "stopped";

// Runs `script` in the tab's page (in `world`) and answers its value. Call it from a task: the
// wait of up to `limit` and the reading of the value are carried by the blocking pool. The wait
// is given up ("stopped") once `stop`, when given, answers true. A late evaluation is not
// stopped; its value is dropped.
std::expected<Json, std::string> webview_eval(TabHost& host, std::string_view label, std::string_view script, World world,
                                              std::chrono::milliseconds limit = kEvalLimit,
                                              std::function<bool()> stop = {});

} // namespace lunso::web
