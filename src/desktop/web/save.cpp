#include "desktop/web/save.h"

#include <algorithm>

#include "base/text.h"
#include "desktop/web/eval.h"
#include "desktop/web/scripts.h"
#include "desktop/web/tabs.h"
#include "desktop/workspace/web_save.h"

namespace lunso::web {

namespace {

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string text_of(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::expected<Saved, std::string> store(vault::VaultState& vault, std::string_view title, std::string_view extension,
                                        std::span<const unsigned char> bytes) {
  auto path = workspace::save_web_page(vault, title, extension, bytes);
  if (!path) return std::unexpected(std::move(path.error()));
  return Saved{std::move(*path), bytes.size()};
}

} // namespace

Json saved_json(const Saved& saved) {
  Json out = Json::object();
  out["path"] = saved.path;
  out["bytes"] = saved.bytes;
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    int v = sextet(static_cast<unsigned char>(c));
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<unsigned char>((bits >> held) & 0xFF));
    }
  }
  return out;
}

std::expected<Saved, std::string> save_page(TabHost* host, vault::VaultState& vault, std::string_view id,
                                            std::string_view title) {
  if (!host) {
    auto tab = label(id);
    if (!tab) return std::unexpected(std::move(tab.error()));
    return std::unexpected(std::string("noPage"));
  }
  auto tab = webview(*host, id);
  if (!tab) return std::unexpected(std::move(tab.error()));

  // A preparation that fails only leaves the page unprepared: it is then saved as HTML.
  Json prepared = webview_eval(*host, *tab, save_script(), World::Page).value_or(Json(nullptr));
  if (prepared.is_object() && prepared.contains("kind") && prepared["kind"] == Json("pdf")) {
    if (prepared.contains("error") && prepared["error"].is_string()) {
      return std::unexpected(prepared["error"].get<std::string>());
    }
    auto bytes = base64_decode(text_of(prepared, "data"));
    if (!bytes) return std::unexpected(std::string("emptyPage"));
    static constexpr unsigned char kMagic[] = {'%', 'P', 'D', 'F'};
    if (bytes->size() < 4 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes->begin())) {
      return std::unexpected(std::string("notPdf"));
    }
    return store(vault, title, "pdf", *bytes);
  }

  auto inlined = webview_eval(*host, *tab, inline_script(), World::Lunso);
  if (!inlined) return std::unexpected(std::move(inlined.error()));
  std::string html = text_of(*inlined, "html");
  if (base::trim(html).empty()) return std::unexpected(std::string("emptyPage"));
  // Saved as received: the page's own white space is part of it.
  auto data = reinterpret_cast<const unsigned char*>(html.data());
  return store(vault, title, "html", std::span<const unsigned char>(data, html.size()));
}

} // namespace lunso::web
