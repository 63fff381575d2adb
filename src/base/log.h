#pragma once
// The logging facade. Records are made at info, warning and error level, most with a
// bracketed area prefix ("[update] ..."). No sink is installed by the application, so
// records produce no output; tests may install one to observe them.
#include <functional>
#include <string>
#include <string_view>

namespace lunso::base::log {

enum class Level { Info, Warn, Error };

using Sink = std::function<void(Level, std::string_view)>;

// Installs (or, with an empty function, removes) the process-wide sink.
void set_sink(Sink sink);

void record(Level level, std::string_view text);
inline void info(std::string_view text) { record(Level::Info, text); }
inline void warn(std::string_view text) { record(Level::Warn, text); }
inline void error(std::string_view text) { record(Level::Error, text); }

} // namespace lunso::base::log
