#pragma once
// Whether the web engine's own paste may read the clipboard. The engine reads it on the main
// thread with no time limit and cannot be stopped once it has begun; the probe makes the same
// reads first, where a read can be abandoned (the clipboard child), and the engine's paste runs
// only when the owner answered them all within the bounds. Otherwise the text the probe took is
// what a paste gets. No GTK here: the reads are handed in.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunso::clipboard {

// The most targets an owner may offer for the engine to read its clipboard. Real owners offer
// under 50; the engine names each target with a round trip to the display on the main thread,
// and 100,000 of them held it for six seconds.
inline constexpr std::size_t kMaxPasteTargets = 1024;

// How one read of the owner went.
enum class Taken {
  Bytes,     // the owner's bytes came, within the read's bound
  Refused,   // the owner does not offer the target, or its transfer failed
  TooLarge,  // more bytes, or more targets, than the bound
  Late,      // no answer by the deadline
};

struct Got {
  Taken taken = Taken::Refused;
  std::size_t size = 0;  // of the bytes that came
  std::string bytes;     // where the read keeps them
};

struct Offered {
  Taken taken = Taken::Refused;
  std::vector<std::string> targets;
};

// The reads a probe makes, each within the one deadline and its own bound.
struct PasteReads {
  // The text, as the toolkit's text request finds it (the read the engine makes for plain text);
  // its bytes kept.
  std::function<Got()> text;
  // The owner's targets; TooLarge past kMaxPasteTargets.
  std::function<Offered()> targets;
  // One target's bytes; only their size is needed.
  std::function<Got(const char* target)> fetch;
};

enum class PasteRoad {
  Engine,  // the owner answered every read the engine's paste makes
  Text,    // it did not: `text` (none: nothing) is what the paste gets
};

struct PasteProbe {
  PasteRoad road = PasteRoad::Text;
  std::optional<std::string> text;
  std::string why;  // why the engine may not read, for the log
  bool operator==(const PasteProbe&) const = default;
};

// Takes the text first (what a failed probe still pastes), then the targets, then every target
// the engine's paste reads: its own data's target, "text/html" and "text/uri-list" whether
// offered or not (a page's paste event may ask for them), and the first offered image type in
// the engine's order that holds bytes, with "image/svg+xml" where offered. The first read that
// is late or too large ends the probe.
PasteProbe probe_paste(const PasteReads& reads);

// A probe's answer as bytes, for the child's answer to the program, and back; none for bytes
// that are no such answer.
std::string encode_probe(const PasteProbe& probe);
std::optional<PasteProbe> decode_probe(std::string_view bytes);

} // namespace lunso::clipboard
