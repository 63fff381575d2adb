#include "desktop/integration/paste_probe.h"

#include <algorithm>

namespace lunso::clipboard {
namespace {

// Where the engine keeps what a page of its own put on the clipboard; it reads it on every paste,
// offered or not.
constexpr const char* kEngineDataTarget = "org.webkitgtk.WebKit.custom-pasteboard-data";
// The image types the engine's paste takes, in its order; it takes the first that holds bytes.
constexpr const char* kEngineImageTargets[] = {"image/png",  "image/jpeg", "image/gif", "image/bmp",
                                               "image/vnd.microsoft.icon", "image/x-icon"};

// Why a read stops the probe; none when it does not.
std::optional<std::string> stop_of(Taken taken, std::string_view what) {
  if (taken == Taken::Late) return std::string(what) + " did not come within the limit";
  if (taken == Taken::TooLarge) return std::string(what) + " was past its bound";
  return std::nullopt;
}

// The answer's first byte.
constexpr char kEngine = 'E';
constexpr char kWithText = 'T';
constexpr char kNoText = 'N';

}  // namespace

PasteProbe probe_paste(const PasteReads& reads) {
  PasteProbe probe;
  Got text = reads.text();
  if (auto stop = stop_of(text.taken, "the text")) {
    probe.why = *stop;
    return probe;
  }
  if (text.taken == Taken::Bytes) probe.text = std::move(text.bytes);

  Offered offered = reads.targets();
  if (offered.taken == Taken::TooLarge) {
    probe.why = "the owner offers more than " + std::to_string(kMaxPasteTargets) + " targets";
    return probe;
  }
  if (auto stop = stop_of(offered.taken, "the targets")) {
    probe.why = *stop;
    return probe;
  }
  auto offers = [&](std::string_view target) {
    return std::find(offered.targets.begin(), offered.targets.end(), target) != offered.targets.end();
  };
  auto take = [&](const char* target) {
    Got got = reads.fetch(target);
    if (auto stop = stop_of(got.taken, target)) probe.why = *stop;
    return got;
  };

  for (const char* target : {kEngineDataTarget, "text/html", "text/uri-list"}) {
    take(target);
    if (!probe.why.empty()) return probe;
  }
  for (const char* target : kEngineImageTargets) {
    if (!offers(target)) continue;
    const Got got = take(target);
    if (!probe.why.empty()) return probe;
    if (got.taken == Taken::Bytes && got.size > 0) break;
  }
  if (offers("image/svg+xml")) {
    take("image/svg+xml");
    if (!probe.why.empty()) return probe;
  }
  probe.road = PasteRoad::Engine;
  probe.text.reset();
  return probe;
}

std::string encode_probe(const PasteProbe& probe) {
  if (probe.road == PasteRoad::Engine) return std::string(1, kEngine);
  std::string out(1, probe.text ? kWithText : kNoText);
  // The reason never holds a NUL byte: it is made of our own words and target names.
  std::string why = probe.why;
  std::replace(why.begin(), why.end(), '\0', ' ');
  out += why;
  if (probe.text) {
    out += '\0';
    out += *probe.text;
  }
  return out;
}

std::optional<PasteProbe> decode_probe(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  PasteProbe probe;
  const char kind = bytes.front();
  bytes.remove_prefix(1);
  if (kind == kEngine) {
    if (!bytes.empty()) return std::nullopt;
    probe.road = PasteRoad::Engine;
    return probe;
  }
  if (kind == kNoText) {
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    probe.why = bytes;
    return probe;
  }
  if (kind != kWithText) return std::nullopt;
  const std::size_t end = bytes.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  probe.why = bytes.substr(0, end);
  probe.text = std::string(bytes.substr(end + 1));
  return probe;
}

} // namespace lunso::clipboard
