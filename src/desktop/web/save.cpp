#include "desktop/web/save.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/base64.h"
#include "base/random.h"
#include "base/text.h"
#include "desktop/web/eval.h"
#include "desktop/web/on_blocking_pool.h"
#include "desktop/web/scripts.h"
#include "desktop/web/tabs.h"
#include "desktop/workspace/web_save.h"

namespace lunso::web {

namespace {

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

// Escaped for a double-quoted attribute value.
std::string attribute_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A name the HTML parser reads back as written, and no event handler.
bool plain_attribute_name(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.' && c != ':') return false;
  }
  // A namespace declaration on the root makes file readers take the HTML file for XHTML.
  std::string lower = base::ascii_lower(name);
  if (lower == "xmlns" || lower.starts_with("xmlns:")) return false;
  return !lower.starts_with("on");
}

std::vector<RootAttribute> root_of(const Json& value) {
  std::vector<RootAttribute> out;
  if (!value.is_object() || !value.contains("root") || !value["root"].is_array()) return out;
  for (const auto& pair : value["root"]) {
    if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
      out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  return out;
}

// Nothing runs, nothing is sent, and nothing is read from the user's disk: besides what the
// page holds, only the web may be asked for what it shows.
constexpr std::string_view kPolicy =
    "default-src http: https: data: blob: 'unsafe-inline'; script-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

// A text that the save's scripts answer: in the answer itself, or parked in the page (see
// `parked_slice`) and read in slices, so that the main thread never receives it whole.
std::expected<std::string, std::string> answered_text(TabHost& host, const std::string& tab, const Json& answer,
                                                      std::string_view key, std::string_view park,
                                                      const std::function<bool()>& stop) {
  if (!answer.is_object()) return std::string();
  auto it = answer.find(std::string(key));
  if (it != answer.end() && it->is_string()) return it->get<std::string>();
  auto parked = answer.find("parked");
  if (parked == answer.end() || !parked->is_number_unsigned()) return std::string();
  const std::size_t length = parked->get<std::size_t>();
  std::string text;
  std::expected<std::string, std::string> out = std::string();
  for (std::size_t from = 0; from < length;) {
    auto slice = webview_eval(host, tab, parked_slice(park, from), World::Saver, kEvalLimit, stop);
    if (!slice) {
      out = std::unexpected(std::move(slice.error()));
      break;
    }
    if (!slice->is_array() || slice->size() != 2 || !(*slice)[0].is_number_unsigned() || !(*slice)[1].is_string() ||
        (*slice)[0].get<std::size_t>() <= from) {
      out = std::unexpected(std::string("emptyPage"));
      break;
    }
    from = (*slice)[0].get<std::size_t>();
    text += (*slice)[1].get_ref<const std::string&>();
  }
  (void)webview_eval(host, tab, parked_drop(park), World::Saver);
  if (!out) return out;
  return text;
}

} // namespace

std::string saved_page_text(std::string_view address, std::string_view moment, const std::vector<RootAttribute>& root,
                            std::string_view rest) {
  // A comment ends at the first "--" followed by ">" or "!>".
  std::string named;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (address.substr(i, 2) == "--") {
      named += "%2D%2D";
      ++i;
    } else {
      named += address[i];
    }
  }
  std::string out = "<!DOCTYPE html>\n<!-- Saved by Lunso from " + named + " on " + std::string(moment) + " -->\n<html";
  for (const auto& [name, value] : root) {
    if (plain_attribute_name(name)) out += " " + name + "=\"" + attribute_text(value) + "\"";
  }
  out += "><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"";
  out += attribute_text(kPolicy);
  out += "\"><meta name=\"lunso-saved-from\" content=\"" + attribute_text(address) + "\">";
  out.reserve(out.size() + rest.size() + 9);
  out += rest;
  out += "</html>\n";
  return out;
}

std::string iso_moment(std::chrono::system_clock::time_point when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

Json saved_json(const Saved& saved) {
  Json out = Json::object();
  out["path"] = saved.path;
  out["bytes"] = saved.bytes;
  return out;
}

std::expected<Saved, std::string> save_page(TabHost* host, vault::VaultState& vault, std::string_view id,
                                            std::string_view title, std::chrono::milliseconds load_wait) {
  if (!host) {
    auto tab = label(id);
    if (!tab) return std::unexpected(std::move(tab.error()));
    return std::unexpected(std::string("noPage"));
  }
  auto tab = webview(*host, id);
  if (!tab) return std::unexpected(std::move(tab.error()));

  // One document is saved: the one the tab shows once the load under way has ended. A load
  // that begins while it is read would leave a mix of two pages.
  std::shared_ptr<TabLoads> loads = loads_of(*tab);
  TabLoads::Shown shown;
  if (loads) {
    // What was asked of the view before now (a navigation among it) reaches it first.
    (void)host->url(*tab);
    auto settled = on_blocking_pool<TabLoads::Shown>(*host, [loads, load_wait] { return loads->settled(load_wait); });
    if (!settled || settled->loading) return std::unexpected(std::string("pageLoading"));
    if (settled->failed) return std::unexpected(std::string("loadFailed"));
    shown = *settled;
  }
  std::function<bool()> changed = [loads, document = shown.document] {
    if (!loads) return false;
    TabLoads::Shown now = loads->shown();
    return now.document != document || now.loading;
  };
  const std::string park = base::random_token();

  // Whether the tab shows a PDF is the engine's word for the response it received: a page's
  // scripts can tell their document any type they like.
  bool pdf = base::ascii_lower(host->content_type(*tab).value_or("")) == "application/pdf";
  // A preparation that fails only leaves the page unprepared: it is then saved as HTML.
  // A page that goes elsewhere may never answer: the waits end with it.
  Json prepared = webview_eval(*host, *tab, save_script(pdf, park), World::Saver, kEvalLimit, changed).value_or(Json(nullptr));
  if (changed()) return std::unexpected(std::string("pageChanged"));
  if (pdf && prepared.is_object() && prepared.contains("kind") && prepared["kind"] == Json("pdf")) {
    if (prepared.contains("error") && prepared["error"].is_string()) {
      return std::unexpected(prepared["error"].get<std::string>());
    }
    auto data = answered_text(*host, *tab, prepared, "data", park, changed);
    if (changed()) return std::unexpected(std::string("pageChanged"));
    if (!data) return std::unexpected(std::move(data.error()));
    auto bytes = base::base64_decode<std::vector<unsigned char>>(*data, base::Base64::Unpadded);
    if (!bytes) return std::unexpected(std::string("emptyPage"));
    static constexpr unsigned char kMagic[] = {'%', 'P', 'D', 'F'};
    if (bytes->size() < 4 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes->begin())) {
      return std::unexpected(std::string("notPdf"));
    }
    return store(vault, title, "pdf", *bytes);
  }

  auto inlined = webview_eval(*host, *tab, inline_script(park), World::Saver, kEvalLimit, changed);
  if (changed()) return std::unexpected(std::string("pageChanged"));
  if (!inlined) return std::unexpected(std::move(inlined.error()));
  // The inliner stops as soon as the page is past what a saved page may hold.
  if (std::string error = text_of(*inlined, "error"); !error.empty()) return std::unexpected(std::move(error));
  auto rest = answered_text(*host, *tab, *inlined, "html", park, changed);
  if (changed()) return std::unexpected(std::string("pageChanged"));
  if (!rest) return std::unexpected(std::move(rest.error()));
  if (base::trim(*rest).empty()) return std::unexpected(std::string("emptyPage"));
  // The document's own address, as it read it; the view's may already name a page to come.
  std::string address = text_of(*inlined, "address");
  if (address.empty()) address = host->url(*tab).value_or("");
  // The page's part as received: its own white space is part of it.
  std::string html = saved_page_text(address, iso_moment(std::chrono::system_clock::now()), root_of(*inlined), *rest);
  *rest = {};
  auto data = reinterpret_cast<const unsigned char*>(html.data());
  return store(vault, title, "html", std::span<const unsigned char>(data, html.size()));
}

} // namespace lunso::web
