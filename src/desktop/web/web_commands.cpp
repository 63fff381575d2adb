/*
 * Answers the interface's calls about web tabs: opening, placing, moving through history, closing,
 * saving, and the reading place of saved pages. A call passes through `adapter`, which checks the
 * declared arguments and makes a tab host, then reaches a handler that reads its arguments, finds
 * the tab by its id and hands the work to the host or to the tab functions. Errors come back as
 * rejections with a short code or the host's own text. No tab state is kept here, so a call finds
 * its tab afresh through the host. The reveal command stands apart, as it needs no host.
 */
#include "desktop/web/web_commands.h"

#include "base/json.h"
#include "dispatch/dispatcher.h"
#include "desktop/vault/vault_state.h"
#include "desktop/web/bookmarks.h"
#include "desktop/web/save.h"
#include "desktop/web/saved.h"
#include "desktop/web/tabs.h"

namespace lunso::web {

namespace {

using dispatch::Args;

// The shell's word for a window it cannot find.
constexpr std::string_view kNoWindow = "window not found";

shell::Reply answer(const std::expected<void, std::string>& done) {
  if (!done) return dispatch::reject(done.error());
  return dispatch::null_reply();
}

// Stops at the first value that cannot be read, in the order x, y, width, height, and returns that
// error. Sizes are not judged here, so zero and negative ones pass: `open` raises them to at least
// 1, while `web_place` takes them as a wish to hide the tab.
std::expected<shell::LogicalRect, std::string> bounds_of(const Args& args) {
  shell::LogicalRect r;
  for (auto [key, field] : {std::pair{"x", &r.x}, {"y", &r.y}, {"width", &r.width}, {"height", &r.height}}) {
    auto value = args.get<double>(key);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = *value;
  }
  return r;
}

shell::Reply web_open(Args& args, TabHost* host) {
  auto id = args.get<std::string>("id");
  if (!id) return dispatch::reject(std::move(id.error()));
  auto url = args.get<std::string>("url");
  if (!url) return dispatch::reject(std::move(url.error()));
  auto bounds = bounds_of(args);
  if (!bounds) return dispatch::reject(std::move(bounds.error()));
  auto ask = args.optional<std::string>("ask");
  if (!ask) return dispatch::reject(std::move(ask.error()));
  auto copy = args.optional<std::string>("copy");
  if (!copy) return dispatch::reject(std::move(copy.error()));

  // The address is judged before the id: a bad address with a bad id is "badUrl".
  auto checked = web_url(*url);
  if (!checked) return dispatch::reject(std::move(checked.error()));
  // Without a host no window can be found, but the id is still judged first, so "a-b" gives
  // "badId" here just as it would from `open`.
  if (!host) {
    if (auto tab = label(*id); !tab) return dispatch::reject(std::move(tab.error()));
    return dispatch::reject(std::string(kNoWindow));
  }
  // No bookmark text is given for a web address, which leaves `bookmark_given` false in the tab. A
  // missing "ask" stays absent, so asking is not offered, while a missing "copy" becomes an empty
  // text.
  Labels labels{copy->value_or(""), std::move(*ask), std::nullopt};
  // For an id whose tab already exists, `open` only navigates: the bounds and labels of this call
  // then have no effect.
  return answer(open(*host, args.window_label(), *id, *checked, *bounds, labels));
}

shell::Reply web_open_file(Args& args, TabHost* host) {
  auto id = args.get<std::string>("id");
  if (!id) return dispatch::reject(std::move(id.error()));
  auto path = args.get<std::string>("path");
  if (!path) return dispatch::reject(std::move(path.error()));
  auto bounds = bounds_of(args);
  if (!bounds) return dispatch::reject(std::move(bounds.error()));
  Labels labels;
  // These two keep the difference between absent and empty, because presence alone decides whether
  // the control is offered; "copy" below needs no such difference.
  for (auto [key, field] : {std::pair{"ask", &labels.ask}, {"bookmark", &labels.bookmark}}) {
    auto value = args.optional<std::string>(key);
    if (!value) return dispatch::reject(std::move(value.error()));
    *field = std::move(*value);
  }
  auto copy = args.optional<std::string>("copy");
  if (!copy) return dispatch::reject(std::move(copy.error()));
  labels.copy = copy->value_or("");
  // The name is judged before the vault is looked at.
  if (auto refused = saved_page_kind(*path)) return dispatch::reject(std::move(*refused));
  auto state = args.state<vault::VaultState>("state");
  if (!state) return dispatch::reject(state.error());
  // The host may be null here and is passed on as a pointer, unlike in `web_open`, which answers
  // that case itself.
  return answer(open_saved_page(host, **state, args.window_label(), *id, *path, *bounds, std::move(labels)));
}

// The tab of the call's "id": "badId", or "noPage" when it does not exist (or nothing can).
std::expected<std::string, std::string> tab_of(const Args& args, const TabHost* host) {
  auto id = args.get<std::string>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  // With no host no tab can exist, yet a malformed id still gets "badId", the same order of errors
  // as `webview` keeps.
  if (!host) {
    auto tab = label(*id);
    if (!tab) return tab;
    return std::unexpected(std::string("noPage"));
  }
  return webview(*host, *id);
}

shell::Reply web_place(Args& args, TabHost* host) {
  auto tab = tab_of(args, host);
  if (!tab) return dispatch::reject(std::move(tab.error()));
  auto bounds = bounds_of(args);
  if (!bounds) return dispatch::reject(std::move(bounds.error()));
  auto visible = args.get<bool>("visible");
  if (!visible) return dispatch::reject(std::move(visible.error()));
  // An area under one pixel either way hides the tab: 0.5 by 300 hides it even when "visible" is
  // true. The new bounds are not applied then, so the next visible placement must bring its own.
  if (bounds->width < 1 || bounds->height < 1 || !*visible) return answer(host->hide(*tab));
  // Bounds go before showing, so that a hidden tab does not appear at its former place first. If
  // they cannot be set, the tab is not shown by this call.
  if (auto placed = host->set_bounds(*tab, *bounds); !placed) return answer(placed);
  return answer(host->show(*tab));
}

shell::Reply web_go(Args& args, TabHost* host) {
  auto tab = tab_of(args, host);
  if (!tab) return dispatch::reject(std::move(tab.error()));
  auto to = args.get<std::string>("to");
  if (!to) return dispatch::reject(std::move(to.error()));
  // The view's own history: a page may replace its history functions.
  if (*to == "back") return answer(host->go(*tab, HistoryStep::Back));
  if (*to == "forward") return answer(host->go(*tab, HistoryStep::Forward));
  if (*to == "reload") return answer(host->reload(*tab));
  // The words are matched exactly, so "Back" ends here too. The tab was looked up earlier: a wrong
  // word for an unknown tab is "noPage", not "badMove".
  return dispatch::reject("badMove");
}

shell::Reply web_close(Args& args, TabHost* host) {
  auto tab = tab_of(args, host);
  if (!tab) return dispatch::reject(std::move(tab.error()));
  return answer(host->close(*tab));
}

shell::Reply web_save(Args& args, TabHost* host) {
  auto id = args.get<std::string>("id");
  if (!id) return dispatch::reject(std::move(id.error()));
  auto title = args.get<std::string>("title");
  if (!title) return dispatch::reject(std::move(title.error()));
  auto state = args.state<vault::VaultState>("state");
  if (!state) return dispatch::reject(state.error());
  // The id goes on as given, without `tab_of`, and the host may be null: judging both is left to
  // `save_page`.
  auto saved = save_page(host, **state, *id, *title);
  if (!saved) return dispatch::reject(std::move(saved.error()));
  return saved_json(*saved);
}

shell::Reply web_bookmark_capture(Args& args, TabHost* host) {
  auto tab = tab_of(args, host);
  if (!tab) return dispatch::reject(std::move(tab.error()));
  auto shown = host->url(*tab);
  // A place can be captured only while the tab shows a file address. A tab that has moved on to a
  // web page, or whose address cannot be read, gets "notSaved".
  if (!shown || !shown->starts_with("file:")) return dispatch::reject("notSaved");
  auto value = with_bookmarks(*host, *tab, "window.__lunsoBookmark.capture(false)");
  if (!value) return dispatch::reject(std::move(value.error()));
  std::optional<Spot> spot = spot_from(*value);
  // `checked` may turn a spot down as well, so the test below covers both a value that holds no
  // spot and a spot that was refused.
  if (spot) spot = checked(std::move(*spot));
  if (!spot) return dispatch::reject("noPlace");
  // The event goes only to the window hosting the tab, not to every window as `emit` would send
  // it.
  auto window = host->window_of(*tab);
  if (!window) return dispatch::reject(std::move(window.error()));
  // The id as the interface gave it; the focus stays where it is.
  host->emit_to(*window, kBookmarkEvent, bookmark_event(*args.get<std::string>("id"), *spot));
  return dispatch::null_reply();
}

shell::Reply web_bookmark_scroll(Args& args, TabHost* host) {
  auto tab = tab_of(args, host);
  if (!tab) return dispatch::reject(std::move(tab.error()));
  Json loc = Json::object();
  // These three are read without a check of their own and rely on the adapter having refused
  // missing or mistyped arguments first. Registering this handler without the adapter would break
  // that.
  loc["quote"] = *args.get<std::string>("quote");
  loc["ratio"] = *args.get<double>("ratio");
  loc["y"] = *args.get<double>("y");
  // The place is written into the script as JSON, so quotation marks or line breaks in the quoted
  // text are escaped and cannot end the argument early.
  auto value = with_bookmarks(*host, *tab, "window.__lunsoBookmark.scrollTo(" + base::dump_json(loc) + ")");
  if (!value) return dispatch::reject(std::move(value.error()));
  // Only a JSON true counts as success; null or 1 gives false. A place that was not reached is
  // thus an ordinary reply, not a rejection.
  return Json(*value == Json(true));
}

dispatch::Handler adapter(TabHostFactory make_host, shell::Reply (*run)(Args&, TabHost*)) {
  return [make_host = std::move(make_host), run](Args& args) -> shell::Reply {
    // A missing or mistyped argument refuses the call before anything is looked at.
    if (auto error = dispatch::take_declared_args(args)) return dispatch::reject(std::move(*error));
    // A host is made for each call and held until the handler returns. Tabs opened meanwhile keep
    // it longer through their own shared pointers, so handlers may work with the plain pointer. It
    // is null when there is no factory or the factory makes none.
    std::shared_ptr<TabHost> host = make_host ? make_host(args.app()) : nullptr;
    return run(args, host.get());
  };
}

} // namespace

void register_commands(dispatch::Dispatcher& dispatcher, TabHostFactory make_host, Reveal reveal) {
  dispatcher.register_handler("web_reveal_download", [reveal = std::move(reveal)](Args& args) -> shell::Reply {
    if (auto error = dispatch::take_declared_args(args)) return dispatch::reject(std::move(*error));
    auto path = args.get<std::string>("path");
    if (!path) return dispatch::reject(std::move(path.error()));
    return answer(reveal_download(*path, [&](const std::string& file) -> std::expected<void, std::string> {
      // A missing `reveal` is reported only once `reveal_download` asks for the file to be shown,
      // so an error it finds earlier comes first.
      if (!reveal) return std::unexpected(dispatch::state_missing_text("opener", args.command()));
      return reveal(file);
    }));
  });
  // Each adapter takes its own copy of the factory; moving it into one would leave the later
  // commands without a host.
  dispatcher.register_handler("web_open", adapter(make_host, web_open));
  dispatcher.register_handler("web_place", adapter(make_host, web_place));
  dispatcher.register_handler("web_go", adapter(make_host, web_go));
  dispatcher.register_handler("web_close", adapter(make_host, web_close));
  dispatcher.register_handler("web_open_file", adapter(make_host, web_open_file));
  dispatcher.register_handler("web_save", adapter(make_host, web_save));
  dispatcher.register_handler("web_bookmark_capture", adapter(make_host, web_bookmark_capture));
  dispatcher.register_handler("web_bookmark_scroll", adapter(make_host, web_bookmark_scroll));
}

} // namespace lunso::web
