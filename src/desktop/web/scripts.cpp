/*
 * Builds the script texts that run in web tabs. Embedded files are viewed in place, and `fill_in`
 * puts values into copies of them. `page_scripts` joins the filled scripts into one bundle, which
 * `web_add_scripts` then registers through the host. The save expressions go through evaluation
 * instead, and both they and `parked_slice` take their slice size from `kParkedSlice`.
 */
#include "desktop/web/scripts.h"

#include "base/json.h"
#include "desktop/web/on_blocking_pool.h"

// Defined by the assembled page_scripts.S, which embeds the script files byte for byte.
#define LUNSO_SCRIPT(name)                     \
  extern "C" const char lunso_##name[];        \
  extern "C" const char lunso_##name##_end[];
// Each use declares the first byte of a script and the address just past its last, from which
// `embedded` takes the length.
LUNSO_SCRIPT(web_ask_js)
LUNSO_SCRIPT(web_menu_js)
LUNSO_SCRIPT(web_focus_js)
LUNSO_SCRIPT(web_bookmark_js)
LUNSO_SCRIPT(web_save_js)
LUNSO_SCRIPT(web_inline_js)
#undef LUNSO_SCRIPT

namespace lunso::web {

namespace {

std::string_view embedded(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

constexpr std::string_view kNonce = "__NONCE__";

} // namespace

std::string_view ask_script() { return embedded(lunso_web_ask_js, lunso_web_ask_js_end); }
std::string_view menu_script_text() { return embedded(lunso_web_menu_js, lunso_web_menu_js_end); }
std::string_view focus_script() { return embedded(lunso_web_focus_js, lunso_web_focus_js_end); }
std::string_view bookmark_script() { return embedded(lunso_web_bookmark_js, lunso_web_bookmark_js_end); }
std::string save_script(bool pdf, std::string_view park) {
  return fill_in(embedded(lunso_web_save_js, lunso_web_save_js_end),
                 {{"__PDF__", pdf ? "true" : "false"}, {"__PARK__", quoted(park)}, {"__SLICE__", std::to_string(kParkedSlice)}});
}
// The bound filled in is the same one `eval_body` sets on an answer's length.
std::string inline_script(std::string_view park) {
  return fill_in(embedded(lunso_web_inline_js, lunso_web_inline_js_end),
                 {{"__PARK__", quoted(park)}, {"__SLICE__", std::to_string(kParkedSlice)},
                  {"__BOUND__", std::to_string(shell::kMaxEvalResult)}});
}

// The end answered is where the next slice starts, so a pair is moved whole: if unit 1048575 is a
// high surrogate with text after it, a slice from 0 ends at 1048575 and the next begins with that
// unit.
std::string parked_slice(std::string_view park, std::size_t from) {
  return "((t) => { const a = " + std::to_string(from) + "; let b = Math.min(t.length, a + " +
         std::to_string(kParkedSlice) +
         "); const c = t.charCodeAt(b - 1); if (b < t.length && c >= 0xD800 && c <= 0xDBFF) b--; "
         "return [b, t.slice(a, b)]; })(window.__lunsoParked.get(" + quoted(park) + "))";
}

// The guard covers a page where nothing was parked; the trailing null makes the answer the same
// either way.
std::string parked_drop(std::string_view park) {
  return "(window.__lunsoParked && window.__lunsoParked.delete(" + quoted(park) + "), null)";
}

// The result brings its own quotation marks. Text that cannot be dumped becomes an empty literal,
// so the script around it stays well formed.
std::string quoted(std::string_view text) {
  try {
    return base::dump_json(Json(std::string(text)));
  } catch (...) {
    return "\"\"";
  }
}

std::string fill_in(std::string_view text, const Fills& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [name, value] : values) {
      // The first matching name in list order wins. An empty name would match everywhere without
      // advancing `i`, and the loop would never end. A label reading "__NONCE__" stays as it is,
      // since only `text` is scanned.
      if (!name.empty() && text.substr(i).starts_with(name)) {
        out += value;
        i += name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string menu_script(std::string_view ask, std::string_view copy, std::string_view bookmark, std::string_view nonce) {
  return fill_in(menu_script_text(), Fills{{"__ASK__", web::quoted(ask)},
                                   {"__COPY__", web::quoted(copy)},
                                   {"__BOOKMARK__", web::quoted(bookmark)},
                                   {kNonce, web::quoted(nonce)}});
}

std::optional<std::string> page_scripts(const Labels& labels, bool watches_focus, std::string_view nonce) {
  std::vector<std::string> parts;
  auto with_nonce = [&](std::string_view name, std::string value) {
    Fills out;
    out.emplace_back(name, std::move(value));
    out.emplace_back(kNonce, web::quoted(nonce));
    return out;
  };
  if (labels.ask) parts.push_back(fill_in(ask_script(), with_nonce("__LABEL__", web::quoted(*labels.ask))));
  if (labels.bookmark) parts.push_back(fill_in(bookmark_script(), with_nonce("__LISTEN__", "true")));
  // Either label calls for the menu; the missing one goes in as empty text.
  if (labels.ask || labels.bookmark) {
    parts.push_back(menu_script(labels.ask.value_or(""), labels.copy, labels.bookmark.value_or(""), nonce));
  }
  if (!watches_focus) parts.push_back(fill_in(focus_script(), Fills(1, {kNonce, web::quoted(nonce)})));
  if (parts.empty()) return std::nullopt;
  std::string bundle;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The semicolon keeps a script that starts with a parenthesis from being read as a call on the
    // one before it.
    if (i) bundle += ";\n";
    bundle += parts[i];
  }
  return bundle;
}

std::expected<void, std::string> web_add_scripts(TabHost& host, std::string_view label, const std::string& bundle) {
  shell::UserScript script{bundle, std::string(kWorld), shell::UserScript::Time::DocumentStart,
                           shell::UserScript::Frames::TopFrame};
  // The job owns its label and script but only refers to `host`, which holds because this call
  // waits for the job's answer.
  auto added = on_blocking_pool<Status>(host, [&host, tab = std::string(label), script = std::move(script)]() mutable {
    return host.add_script(tab, std::move(script), kScriptsLimit);
  });
  if (!added) return std::unexpected(std::string("timeout"));
  return *added;
}

} // namespace lunso::web
