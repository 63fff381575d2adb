/*
 * Chooses font faces for each script from fontconfig's listing and serves the bytes of the chosen
 * files. `parse_fc_list` scores and sorts the listed faces and keeps the best of each weight;
 * `FontList` gathers these through its source on first use, drops those without a regular file and
 * keeps the rest. Both commands go through that list, and `read_system_font` looks a requested
 * path up there before it opens anything.
 */
#include "desktop/integration/fonts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <tuple>

#include "base/files.h"
#include "base/text.h"
#include "desktop/integration/fontconfig.h"
#include "dispatch/dispatcher.h"

namespace lunso::fonts {
namespace {

// fontconfig's weights of regular and bold faces.
constexpr double kRegular = 80;
constexpr double kBold = 200;

double weight_of(std::string_view field) {
  field = base::trim(field);
  // `std::from_chars` accepts no leading plus sign, so "+80" would otherwise count as unreadable.
  if (field.starts_with('+')) field.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be a number. Anything else, such as an empty field or "[80 200]", counts
  // as regular, which keeps the face in the running instead of dropping it.
  if (field.empty() || error != std::errc() || end != field.data() + field.size()) return kRegular;
  return value;
}

// Digits only, within 32 bits.
std::optional<std::uint32_t> index_of(std::string_view field) {
  field = base::trim(field);
  if (field.empty() || !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto value = base::parse_decimal_u64(field);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Lower is better, and the family must already be lower case. Order matters in the table: "droid
// sans fallback" gets 1 through "sans" and never reaches "droid".
int family_rank(const std::string& family) {
  struct Rank {
    std::string_view part;
    int rank;
  };
  // The first that the family contains decides: "hei" comes before "wenquanyi".
  static constexpr Rank kRanks[] = {{"noto sans cjk", 0}, {"source han sans", 0}, {"sans", 1}, {"hei", 1},
                                    {"gothic", 1},        {"wenquanyi", 2},       {"droid", 2}};
  for (const auto& r : kRanks) {
    if (family.find(r.part) != std::string::npos) return r.rank;
  }
  return 3;
}

// Lower is better, judged by the family's last word: 0 for the script's own region, 2 for
// another's, 1 for no known region. For "ja", "noto sans cjk jp" gives 0, "noto sans cjk kr" 2 and
// "source han sans" 1.
int region_rank(std::string_view script, const std::string& family) {
  auto space = family.rfind(' ');
  std::string_view last = space == std::string::npos ? std::string_view(family) : std::string_view(family).substr(space + 1);
  struct Own {
    std::string_view script, a, b;
  };
  static constexpr Own kOwn[] = {{"sc", "sc", "cn"}, {"tc", "tc", "tw"}, {"ja", "jp", "j"}, {"ko", "kr", "k"}};
  for (const auto& own : kOwn) {
    if (own.script == script && (last == own.a || last == own.b)) return 0;
  }
  // Must come before the table below, which would rank "hk" as a foreign region for "tc" too.
  if (script == "tc" && last == "hk") return 1;
  static constexpr std::string_view kRegions[] = {"j", "k", "sc", "cn", "tc", "tw", "hk", "hc", "jp", "kr"};
  if (std::find(std::begin(kRegions), std::end(kRegions), last) != std::end(kRegions)) return 2;
  return 1;
}

// Empty fields are kept, so the columns stay in place: "a\t\tb" gives three fields.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return fields;
}

} // namespace

Json to_json(const SystemFont& font) {
  Json out = Json::object();
  out["script"] = font.script;
  out["key"] = font.key;
  out["bold"] = font.bold;
  out["path"] = font.path;
  out["index"] = font.index ? Json(*font.index) : Json(nullptr);
  out["face"] = font.face ? Json(*font.face) : Json(nullptr);
  return out;
}

Json to_json(const std::vector<SystemFont>& fonts) {
  Json out = Json::array();
  for (const auto& font : fonts) out.push_back(to_json(font));
  return out;
}

std::vector<SystemFont> parse_fc_list(std::string_view script, std::string_view output) {
  struct Ranked {
    SystemFont font;
    int region;
    int family;
  };
  std::vector<Ranked> kept;
  const std::string text = base::lossy_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    auto fields = split_tabs(line);
    if (fields.size() < 5 || fields[0].empty()) continue;
    const double weight = weight_of(fields[4]);
    // The style name can make a face bold by itself: weight 80 with the style "Bold" is kept as
    // bold.
    const bool bold = weight >= 180 || base::ascii_lower(fields[3]).find("bold") != std::string::npos;
    // Only weights less than 1 away from 80 or 200 stay: 80.5 passes, while 100 and 180 are
    // dropped.
    if (!(std::fabs(weight - kRegular) < 1 || std::fabs(weight - kBold) < 1)) continue;
    const std::string family = base::ascii_lower(fields[2]);

    SystemFont font;
    font.script = std::string(script);
    font.bold = bold;
    font.path = std::string(fields[0]);
    font.index = index_of(fields[1]);
    kept.push_back({std::move(font), region_rank(script, family), family_rank(family)});
  }
  // Region outweighs family: for "ja", a family "foo jp" (0, 3) beats "noto sans cjk kr" (2, 0).
  // The path settles ties whatever order the listing had, and faces of one file keep their listed
  // order.
  std::stable_sort(kept.begin(), kept.end(), [](const Ranked& a, const Ranked& b) {
    return std::tie(a.font.bold, a.region, a.family, a.font.path) < std::tie(b.font.bold, b.region, b.family, b.font.path);
  });
  std::vector<SystemFont> chosen;
  for (bool bold : {false, true}) {
    auto it = std::find_if(kept.begin(), kept.end(), [bold](const Ranked& r) { return r.font.bold == bold; });
    if (it != kept.end()) chosen.push_back(it->font);
  }
  return chosen;
}

bool is_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const std::vector<SystemFont>& FontList::fonts() {
  // If the source throws, the flag stays unset and the next caller tries again. Once this has
  // returned, `m_fonts` no longer changes, so callers can read the reference without a lock.
  std::call_once(m_once, [this] {
    for (auto& font : m_candidates()) {
      if (is_regular_file(font.path)) m_fonts.push_back(std::move(font));
    }
  });
  return m_fonts;
}

// The source runs on the first `fonts()` call, not during static initialization, so program start
// does not wait for the listing.
FontList LIST([] { return os::fonts::candidates(); });

std::expected<std::vector<unsigned char>, std::string> read_system_font(FontList& list, std::string_view path) {
  const auto& fonts = list.fonts();
  auto listed = std::find_if(fonts.begin(), fonts.end(), [&](const SystemFont& f) { return f.path == path; });
  // Listed paths hold no NUL byte: the list keeps only files that exist.
  if (listed == fonts.end()) return std::unexpected(std::string("notSystemFont"));
  // Not blocking on a FIFO put in the file's place since the list was built.
  auto fd = base::open_regular(AT_FDCWD, listed->path);
  if (!fd) return std::unexpected(std::string("notFound"));
  auto bytes = base::read_all<std::vector<unsigned char>>(fd->get(), kMaxFontBytes);
  if (!bytes) return std::unexpected(std::string(bytes.error() == EFBIG ? "tooLarge" : "notFound"));
  return std::move(*bytes);
}

void register_commands(dispatch::Dispatcher& dispatcher, FontList& list) {
  // The handlers keep this bare pointer, so the list must outlive them.
  FontList* fonts = &list;
  dispatcher.register_handler("system_cjk_fonts",
                              [fonts](dispatch::Args&) -> shell::Reply { return shell::Reply(to_json(fonts->fonts())); });
  dispatcher.register_handler("read_system_font", [fonts](dispatch::Args& args) -> shell::Reply {
    auto path = args.get<std::string>("path");
    if (!path) return dispatch::reject(path.error());
    auto bytes = read_system_font(*fonts, *path);
    if (!bytes) return dispatch::reject(std::move(bytes.error()));
    return shell::Reply(std::move(*bytes));
  });
}

} // namespace lunso::fonts
