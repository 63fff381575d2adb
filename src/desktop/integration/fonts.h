#pragma once
// System fonts for East Asian scripts: at most one regular and one bold face for each of
// Simplified and Traditional Chinese, Japanese and Korean, chosen once per process from what
// fontconfig lists (integration/fontconfig.h), and the bytes of a listed font file. Only files on
// that list can be read here.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::fonts {

using Json = base::Json;

struct SystemFont {
  std::string script;  // "sc", "tc", "ja" or "ko"
  std::string key = "default";
  bool bold = false;
  std::string path;  // as fontconfig printed it
  std::optional<std::uint32_t> index;
  std::optional<std::string> face;
  bool operator==(const SystemFont&) const = default;
};

// {"script", "key", "bold", "path", "index", "face"} in this order; absent values are null.
Json to_json(const SystemFont& font);
Json to_json(const std::vector<SystemFont>& fonts);

// The scripts in their order, with fontconfig's language for each.
struct Script {
  std::string_view name;
  std::string_view language;
};
inline constexpr Script kScripts[] = {{"sc", "zh-cn"}, {"tc", "zh-tw"}, {"ja", "ja"}, {"ko", "ko"}};

// The faces chosen for `script` from one run of fontconfig's listing (one line per face:
// file, index, family, style and weight, tab-separated): the best regular face, then the best
// bold one, each when there is one.
std::vector<SystemFont> parse_fc_list(std::string_view script, std::string_view output);

// True when the path names a regular file, links followed. A path holding a NUL byte names
// nothing.
bool is_regular_file(const std::string& path);

// The font list of a process: built on first use from its source (only the candidates whose
// file exists are kept), while any other first caller waits; never rebuilt.
class FontList {
 public:
  using Source = std::function<std::vector<SystemFont>()>;
  explicit FontList(Source candidates) : m_candidates(std::move(candidates)) {}
  const std::vector<SystemFont>& fonts();

 private:
  Source m_candidates;
  std::once_flag m_once;
  std::vector<SystemFont> m_fonts;
};

// The process's list, from fontconfig.
extern FontList LIST;

inline constexpr std::uint64_t kMaxFontBytes = 134217728;  // 128 MiB

// The bytes of a listed font file: "notSystemFont" for a path not byte for byte on the list,
// "notFound" when it cannot be read, "tooLarge" above 128 MiB.
std::expected<std::vector<unsigned char>, std::string> read_system_font(FontList& list, std::string_view path);

// "system_cjk_fonts" and "read_system_font" over `list`. Both run on the blocking pool: the
// first call waits there for the `fc-list` runs, never on the main thread.
void register_commands(dispatch::Dispatcher& dispatcher, FontList& list = LIST);

} // namespace lunso::fonts
