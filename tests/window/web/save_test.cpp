// Saving a live page in a real tab and opening the file again: what the saved file keeps and
// drops, a second save beside the first, bookmarks in the saved page, pages built to run again
// once saved, files edited by hand, and in-page links of a saved page.
#include <glib/gstdio.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop/vault/vault_state.h"
#include "desktop/web/bookmarks.h"
#include "desktop/web/eval.h"
#include "desktop/web/save.h"
#include "desktop/web/saved.h"
#include "support/temp_dir.h"
#include "window/web/web_harness.h"

using namespace lunso;
using namespace lunso::web_testing;
using shell::testing::HttpServer;

namespace {

// The content policy a saved page begins with.
const std::string kPolicy =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src http: https: data: blob: 'unsafe-inline'; "
    "script-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'\">";

const char* kSavePage =
    "<!doctype html><html><head><title>Saved test</title><base href='/'>"
    "<script>window.ran = 1;</script></head><body>"
    "<h1>First heading</h1>"
    "<p id='p' onclick='alert(1)'>A paragraph long enough to be found again</p>"
    "<a id='js' href='java\tscript:alert(1)'>bad</a><a id='rel' href='other'>rel</a><a id='in' href='#p'>in</a>"
    "<svg><a><animate attributeName='href' values='#p; javascript:alert(1)'/><text>anim</text></a></svg>"
    "<div id='bg' style=\"background-image: url('/bg')\">bg</div>"
    "<img id='img' src='/img'>"
    "<canvas id='c' width='20' height='10'></canvas>"
    "<input id='text'><input id='pw' type='password'><textarea id='ta'></textarea>"
    "<iframe srcdoc='<p>x</p>'></iframe>"
    "<script>var g = document.getElementById('c').getContext('2d'); g.fillStyle = 'red'; g.fillRect(0, 0, 20, 10);"
    "</script></body></html>";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A workspace of its own, and the vault that has it open.
struct Workspace {
  lunso::test_support::TempDir made{"lunso-save"};
  std::string root = made.path();
  std::string ws;
  std::shared_ptr<vault::VaultState> vault;

  Workspace() {
    ws = root + "/ws";
    g_mkdir_with_parents((ws + "/Websites").c_str(), 0700);
    vault::VaultConfig config;
    config.wiki_root = root;
    config.sources_root = root;
    config.workspace = ws;
    vault = std::make_shared<vault::VaultState>(root + "/desktop.json", config);
  }
  std::function<void(shell::Builder&)> managed() const {
    return [v = vault](shell::Builder& b) { b.state().manage(v); };
  }
};

std::string file_url(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// Waits until the tab `id` has finished loading a local file.
bool file_loaded(const shell::WebView& main, const std::string& id) {
  return eventually([&] {
    for (const auto& e : events_of(main, "load")) {
      if (e["id"] == id && e["loading"] == false && e["url"].get<std::string>().starts_with("file://")) return true;
    }
    return false;
  }, 15s);
}

// Opens the workspace file `path` in the tab `id` through "web_open_file" and waits for its load.
bool open_file(const shell::WebView& main, const std::string& id, const Json& path) {
  Json args{{"id", id}, {"path", path}, {"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}};
  return invoke(main, "web_open_file", args) == Json{{"ok", nullptr}} && file_loaded(main, id);
}

// What a page's own script does when it runs in a file: it names the page and asks the test
// server for an address, both naming `name` and the scheme the page was shown from. No quotes
// and no blanks, so it stands anywhere in markup.
std::string payload(const WebServer& server, const std::string& name) {
  return "document.title=`PWNED-" + name + "-`+location.protocol;document.createElement(`img`).src=`" +
         server.url("/hit-" + name + "-") + "`+location.protocol";
}

// Whether anything of the page ran in a shown file: a title or a request its script made.
std::vector<std::string> ran_in_file(const shell::WebView& main, const WebServer& server,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& e : events_of(main, "title")) {
    std::string title = e.value("title", "");
    if (title.starts_with("PWNED-") && title.ends_with("file:")) out.push_back("title " + title);
  }
  for (const auto& name : names) {
    if (server.asked("/hit-" + name + "-file:")) out.push_back("request " + name);
  }
  return out;
}

// Returns once what the shown page in the tab `id` would do has had its chance and come back: its
// load has ended (its scripts, and its handlers of errors in loading, have run), two frames have
// been drawn (animations have started and sent their events), and then a title and a request of
// the test's own, made after all that, have arrived where the page's would.
void settle(web::TabHost& host, const shell::WebView& main, const WebServer& server, const std::string& id) {
  const std::string label = "web-" + id;
  const std::string mark = "settled-" + id;
  (void)web::webview_eval(host, label, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))",
                          web::World::Lunso, 5s);
  const auto marked = web::webview_eval(
      host, label, "(document.title = '" + mark + "', new Image().src = '" + server.url("/" + mark) + "', true)",
      web::World::Lunso, 5s);
  ASSERT_EQ(marked, Json(true)) << (marked ? marked->dump() : marked.error());
  EXPECT_TRUE(eventually([&] {
    return server.asked("/" + mark) > 0 && has_event(main, {{"kind", "title"}, {"id", id}, {"title", mark}});
  }, 15s)) << id << " never came back";
}

TEST(WebSave, APageSavedAndOpenedAgain) {
  HttpServer server(std::map<std::string, std::string>{{"/page", kSavePage}, {"/bg", "BG"}, {"/img", "IMG"}});
  lunso::test_support::TempDir made("lunso-save");
  ASSERT_FALSE(made.path().empty());
  const std::string& root = made.path();
  const std::string ws = root + "/ws";
  ASSERT_EQ(g_mkdir(ws.c_str(), 0700), 0);
  vault::VaultConfig config;
  config.wiki_root = root;
  config.sources_root = root;
  config.workspace = ws;
  vault::VaultState vault(root + "/desktop.json", config);

  int status = run_tabs([&](shell::App& app) {
    shell::WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    ASSERT_TRUE(main.evaluate("window.__marks = []; window.__lunso.listen('web-bookmark', (e) => "
                              "window.__marks.push(e.payload)); true", {}, 5s));
    const std::string url = server.url("/page");
    ASSERT_EQ(invoke(main, "web_open", open_args("t1", url)), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(wait_event(main, {{"kind", "load"}, {"id", "t1"}, {"url", url}, {"loading", false}}));
    auto host = os::shell_tab_host()(app);
    ASSERT_TRUE(host);
    ASSERT_TRUE(web::webview_eval(*host, "web-t1",
                                  "(document.getElementById('text').value = 'typed', "
                                  "document.getElementById('pw').value = 'secret', "
                                  "document.getElementById('ta').value = 'area', true)",
                                  web::World::Page));

    auto saved = web::save_page(host.get(), vault, "t1", "Saved: test");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->path, "Websites/Saved test.html");
    std::string file = slurp(ws + "/" + saved->path);
    EXPECT_EQ(file.size(), saved->bytes);
    EXPECT_TRUE(file.starts_with("<!DOCTYPE html>\n<!-- Saved by Lunso from " + url + " on ")) << file.substr(0, 200);
    EXPECT_TRUE(file.ends_with("</html>\n"));
    std::size_t head = file.find("<head>");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(file.substr(head, 400).find(
                  "<head><meta charset=\"utf-8\">" + kPolicy + "<meta name=\"lunso-saved-from\" content=\"" + url + "\">"),
              0u) << file.substr(head, 300);
    for (const char* gone : {"<script", "onclick", "<base", "srcdoc", "script:alert", "secret", "window.ran"}) {
      EXPECT_EQ(file.find(gone), std::string::npos) << gone;
    }
    for (const char* kept : {"id=\"js\">bad", "href=\"#p\"", "href=\"" , "value=\"typed\"", ">area</textarea>",
                             "url(&quot;data:", "id=\"img\" src=\"data:", "<img src=\"data:image/png;base64,"}) {
      EXPECT_NE(file.find(kept), std::string::npos) << kept;
    }
    EXPECT_NE(file.find("href=\"" + server.url("/other") + "\""), std::string::npos);

    auto again = web::save_page(host.get(), vault, "t1", "Saved: test");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->path, "Websites/Saved test (1).html");

    // The saved file in a tab of its own: bookmarks work there, not in the live tab.
    EXPECT_EQ(invoke(main, "web_bookmark_capture", {{"id", "t1"}}), (Json{{"err", "notSaved"}}));
    ASSERT_TRUE(web::open_saved_page(host.get(), vault, "main", "t2", saved->path, {0, 0, 400, 300}, web::Labels{}));
    ASSERT_TRUE(eventually([&] {
      auto events = events_of(main, "load");
      for (const auto& e : events) {
        if (e["id"] == "t2" && e["loading"] == false && e["url"].get<std::string>().starts_with("file://")) return true;
      }
      return false;
    }, 15s));
    EXPECT_EQ(invoke(main, "web_bookmark_capture", {{"id", "t2"}}), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] {
      auto marks = main.evaluate("window.__marks", {}, 5s);
      return marks && marks->size() == 1;
    }, 10s));
    Json mark = (*main.evaluate("window.__marks", {}, 5s))[0];
    EXPECT_EQ(mark["id"], "t2");
    EXPECT_EQ(mark["title"], "Saved test");
    EXPECT_EQ(mark["quote"], "First heading");
    EXPECT_EQ(mark["heading"], nullptr);  // the heading's top lies below the top of the view
    EXPECT_EQ(mark["key"], false);
    EXPECT_FALSE(mark.contains("point"));

    // Scrolling back: a quote found, none to look for, one not found.
    struct Case {
      std::string quote;
      Json answer;
    } cases[] = {{"A paragraph long", true}, {"", true}, {"nowhere in the page", false}};
    for (const auto& c : cases) {
      EXPECT_EQ(invoke(main, "web_bookmark_scroll", {{"id", "t2"}, {"y", 0}, {"ratio", 0}, {"quote", c.quote}}),
                (Json{{"ok", c.answer}}))
          << c.quote;
    }
    // The page's own script does not speak for the tab: its bookmark address carries no nonce.
    ASSERT_TRUE(web::webview_eval(*host, "web-t2",
                                  "(window.open('https://bookmark.lunso.invalid//#' + encodeURIComponent('[1,0]')), true)",
                                  web::World::Page));
    EXPECT_EQ(main.evaluate("window.__marks.length", {}, 5s), Json(1));
  });
  EXPECT_EQ(status, 0);
}

} // namespace

namespace {



// Each page builds, while it is live, a tree whose markup reads differently once parsed again,
// so that the script "@P@" would run in the saved file; or it shows what must not come along.
struct Shape {
  std::string name;
  std::string markup;  // in the live page's body
  std::string build;   // a script run in the live page
};
const Shape kShapes[] = {
    // A comment that closes itself, and the head moved behind it to the body's end.
    {"comment", "", "document.body.append(document.createComment('--><scr'+'ipt>@P@</scr'+'ipt><!--'));"
                    "document.body.append(document.head);"},
    {"instruction", "", "document.body.append(document.createProcessingInstruction('x', 'a><img src=x onerror=@P@>'));"},
    {"xmp", "", "var x = document.createElement('xmp'); x.textContent = '</xmp><img src=x onerror=@P@>';"
                "document.body.append(x);"},
    {"noembed", "", "var x = document.createElement('noembed'); x.textContent = '</noembed><img src=x onerror=@P@>';"
                    "document.body.append(x);"},
    {"template", "", "var t = document.createElement('template'); t.innerHTML = '<img src=x onerror=@P@>';"
                     "document.body.append(t);"},
    {"shadowroot", "", "var d = document.createElement('div'); var t = document.createElement('template');"
                       "t.setAttribute('shadowrootmode', 'open'); t.innerHTML = '<img src=x onerror=@P@>';"
                       "d.append(t); document.body.append(d);"},
    {"style", "", "var s = document.createElement('style');"
                  "s.textContent = 'b::after { content: \"</style><img src=x onerror=@P@>\" }'; document.head.append(s);"},
    {"svgstyle", "", "var v = document.createElementNS('http://www.w3.org/2000/svg', 'svg');"
                     "var s = document.createElement('style');"
                     "s.textContent = 'b::after { content: \"<img src=x onerror=@P@>\" }'; v.append(s);"
                     "document.body.append(v);"},
    // A form whose fields hide its attributes from whoever asks the form for them.
    {"form", "<style>@keyframes k { from { opacity: 1 } to { opacity: 0.9 } }</style>"
             "<form onanimationstart=@P@ style='animation: k 1s'><input name='attributes'></form>", ""},
    // A live frame and a picture from the user's disk.
    {"iframe", "<iframe src='/framed'></iframe>", ""},
    {"file", "<img id='local' src='@SECRET@'><div style='background: url(@SECRET@)'>x</div>", ""},
};

std::string filled(std::string text, const std::string& name, const std::string& value) {
  for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  return text;
}

TEST(WebSave, PagesBuiltToRunAgainAreInertOnceSaved) {
  Workspace w;
  ASSERT_FALSE(w.root.empty());
  const std::string secret = file_url(w.root + "/secret.png");
  const std::string picture = png_picture();
  ASSERT_TRUE(g_file_set_contents((w.root + "/secret.png").c_str(), picture.data(), picture.size(), nullptr));
  WebServer server;
  server.put("/framed", {"text/html", "<!doctype html>framed"});
  std::vector<std::string> names;
  for (const auto& shape : kShapes) {
    names.push_back(shape.name);
    std::string page = "<!doctype html><html><head><title>Shape " + shape.name + "</title></head><body><p>Text</p>" +
                       shape.markup + "<script>" + shape.build + "</script></body></html>";
    page = filled(filled(page, "@P@", payload(server, shape.name)), "@SECRET@", secret);
    server.put("/" + shape.name, {"text/html", page});
  }

  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        auto host = os::shell_tab_host()(app);
        ASSERT_TRUE(host);
        int n = 0;
        for (const auto& shape : kShapes) {
          SCOPED_TRACE(shape.name);
          const std::string url = server.url("/" + shape.name);
          ASSERT_EQ(invoke(main, "web_open", open_args("live", url)), (Json{{"ok", nullptr}}));
          ASSERT_TRUE(wait_event(main, {{"kind", "load"}, {"id", "live"}, {"url", url}, {"loading", false}}));
          std::size_t framed = server.asked("/framed");
          Json saved = invoke(main, "web_save", {{"id", "live"}, {"title", shape.name}});
          ASSERT_TRUE(saved.contains("ok")) << saved.dump();
          const std::string path = saved["ok"]["path"].get<std::string>();
          const std::string file = slurp(w.ws + "/" + path);

          // The saver's own start: the policy is the first child of the first head, whatever the
          // page did with its head.
          EXPECT_TRUE(file.starts_with("<!DOCTYPE html>\n<!-- Saved by Lunso from " + url + " on ")) << file.substr(0, 200);
          std::size_t root = file.find(" -->\n") + 5;
          EXPECT_EQ(file.compare(root, 5, "<html"), 0) << file.substr(0, 400);
          std::size_t head = file.find('>', root) + 1;
          EXPECT_EQ(file.find("<head"), head);
          EXPECT_EQ(file.compare(head, 28 + kPolicy.size(), "<head><meta charset=\"utf-8\">" + kPolicy), 0)
              << file.substr(0, 400);
          EXPECT_EQ(file.find("file:"), std::string::npos) << file;

          // The markup alone: shown without the policy in a tab that runs page scripts, then as
          // the program shows saved pages.
          std::string bare = file;
          std::size_t policy = bare.find(kPolicy);
          ASSERT_NE(policy, std::string::npos);
          bare.erase(policy, kPolicy.size());
          const std::string bare_path = w.ws + "/Websites/bare-" + shape.name + ".html";
          ASSERT_TRUE(g_file_set_contents(bare_path.c_str(), bare.data(), bare.size(), nullptr));
          const std::string bare_id = "bare" + std::to_string(n);
          ASSERT_TRUE(web::open(*host, "main", bare_id, file_url(bare_path), {0, 0, 400, 300}, web::Labels{}));
          ASSERT_TRUE(file_loaded(main, bare_id));
          settle(*host, main, server, bare_id);
          const std::string saved_id = "saved" + std::to_string(n);
          ASSERT_TRUE(open_file(main, saved_id, path));
          settle(*host, main, server, saved_id);
          EXPECT_EQ(ran_in_file(main, server, names), std::vector<std::string>{});
          EXPECT_EQ(server.asked("/framed"), framed) << "the frame is a link, not loaded";
          EXPECT_EQ(web::webview_eval(*host, "web-" + saved_id, "document.querySelectorAll('iframe, template').length",
                                      web::World::Lunso, 5s),
                    Json(0));
          for (const std::string& id : {bare_id, saved_id}) (void)invoke(main, "web_close", {{"id", id}});
          ++n;
        }
        // A frame becomes a link to what it showed.
        std::string iframe = slurp(w.ws + "/Websites/iframe.html");
        EXPECT_NE(iframe.find("<a href=\"" + server.url("/framed") + "\">"), std::string::npos) << iframe;
      },
      180s, w.managed());
  EXPECT_EQ(status, 0);
}

// A saved page edited by hand, with the policy gone and scripts of every kind, runs none of
// them in the tab that shows it, while the program's own scripts there still do.
TEST(WebSave, AFileEditedByHandRunsNothing) {
  Workspace w;
  ASSERT_FALSE(w.root.empty());
  WebServer server;
  const std::vector<std::string> names{"script", "body", "img", "link", "svg", "srcdoc"};
  std::string page = "<!doctype html><html><head><title>Edited</title><script>@script@</script></head>"
                     "<body onload=@body@><img src='nope.png' onerror=@img@>"
                     "<p>Some words of the page, long enough to bookmark</p>"
                     "<a id='js' href='javascript:@link@'>link</a>"
                     "<svg><script>@svg@</script></svg><iframe srcdoc='<script>@srcdoc@</script>'></iframe>"
                     "</body></html>";
  for (const auto& name : names) page = filled(page, "@" + name + "@", payload(server, name));
  ASSERT_TRUE(g_file_set_contents((w.ws + "/Websites/edited.html").c_str(), page.data(), page.size(), nullptr));

  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        auto host = os::shell_tab_host()(app);
        ASSERT_TRUE(main.evaluate("window.__marks = []; window.__lunso.listen('web-bookmark', (e) => "
                                  "window.__marks.push(e.payload)); true", {}, 5s));
        ASSERT_TRUE(open_file(main, "e1", "Websites/edited.html"));
        (void)web::webview_eval(*host, "web-e1", "(document.getElementById('js').click(), true)", web::World::Lunso, 5s);
        settle(*host, main, server, "e1");
        EXPECT_EQ(ran_in_file(main, server, names), std::vector<std::string>{});
        // The bookmark script is the program's: it runs, and a place can be taken.
        EXPECT_EQ(web::webview_eval(*host, "web-e1", "window.__lunsoBookmarkKeys === true", web::World::Lunso, 5s),
                  Json(true));
        EXPECT_EQ(invoke(main, "web_bookmark_capture", {{"id", "e1"}}), (Json{{"ok", nullptr}}));
        EXPECT_TRUE(eventually([&] { return main.evaluate("window.__marks.length", {}, 5s) == Json(1); }, 10s));

        // The same file in a tab that runs page scripts shows what the test would have seen.
        ASSERT_TRUE(web::open(*host, "main", "e2", file_url(w.ws + "/Websites/edited.html"), {0, 0, 400, 300},
                              web::Labels{}));
        ASSERT_TRUE(file_loaded(main, "e2"));
        settle(*host, main, server, "e2");
        auto ran = ran_in_file(main, server, names);
        EXPECT_NE(std::find(ran.begin(), ran.end(), "request script"), ran.end()) << ::testing::PrintToString(ran);
        EXPECT_NE(std::find(ran.begin(), ran.end(), "request img"), ran.end()) << ::testing::PrintToString(ran);
      },
      90s, w.managed());
  EXPECT_EQ(status, 0);
}

// What the live page showed comes along: its pictures, styles and form fields as filled in.
TEST(WebSave, ASavedPageKeepsItsLook) {
  Workspace w;
  ASSERT_FALSE(w.root.empty());
  WebServer server({{"/pic.png", {"image/png", png_picture(8)}},
                    {"/look.css", {"text/css", "p { color: rgb(1, 2, 3) } #bg { background-image: url(pic.png) }"}},
                    {"/look", {"text/html", "<!doctype html><html><head><title>Look</title>"
                                            "<link rel='stylesheet' href='/look.css'></head><body>"
                                            "<p id='p'>Styled</p><div id='bg' style='height:8px'></div>"
                                            "<img id='pic' src='/pic.png'><input id='field'>"
                                            "<select id='pick'><option>a</option><option>b</option></select>"
                                            "<input id='box' type='checkbox'></body></html>"}}});
  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        auto host = os::shell_tab_host()(app);
        const std::string url = server.url("/look");
        ASSERT_EQ(invoke(main, "web_open", open_args("live", url)), (Json{{"ok", nullptr}}));
        ASSERT_TRUE(wait_event(main, {{"kind", "load"}, {"id", "live"}, {"url", url}, {"loading", false}}));
        ASSERT_TRUE(web::webview_eval(*host, "web-live",
                                      "(document.getElementById('field').value = 'typed', "
                                      "document.getElementById('pick').selectedIndex = 1, "
                                      "document.getElementById('box').checked = true, true)",
                                      web::World::Page));
        Json saved = invoke(main, "web_save", {{"id", "live"}, {"title", "Look"}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        ASSERT_TRUE(open_file(main, "s1", saved["ok"]["path"]));
        const std::string look =
            "(() => { const $ = (id) => document.getElementById(id); return [$('pic').naturalWidth,"
            " getComputedStyle($('p')).color, getComputedStyle($('bg')).backgroundImage.slice(0, 10),"
            " $('field').value, $('pick').selectedIndex, $('box').checked]; })()";
        Json expected{8, "rgb(1, 2, 3)", "url(\"data:", "typed", 1, true};
        EXPECT_TRUE(eventually([&] { return web::webview_eval(*host, "web-s1", look, web::World::Lunso, 5s) == expected; }))
            << web::webview_eval(*host, "web-s1", look, web::World::Lunso, 5s).value_or("failed").dump();
      },
      90s, w.managed());
  EXPECT_EQ(status, 0);
}

// An in-page link of a saved page moves within it; a link to another file still goes nowhere.
TEST(WebSave, InPageLinksOfASavedPageScroll) {
  Workspace w;
  ASSERT_FALSE(w.root.empty());
  const std::string page = "<!doctype html><html><body style='margin:0'>"
                           "<a id='jump' href='#sec5'>to section 5</a> <a id='away' href='other.html#sec5'>away</a>"
                           "<div style='height:3000px'></div><h2 id='sec5'>Section 5</h2>"
                           "<div style='height:3000px'></div></body></html>";
  ASSERT_TRUE(g_file_set_contents((w.ws + "/Websites/long.html").c_str(), page.data(), page.size(), nullptr));
  ASSERT_TRUE(g_file_set_contents((w.ws + "/Websites/other.html").c_str(), page.data(), page.size(), nullptr));
  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        auto host = os::shell_tab_host()(app);
        ASSERT_TRUE(open_file(main, "l1", "Websites/long.html"));
        auto eval = [&](const std::string& script) {
          return web::webview_eval(*host, "web-l1", script, web::World::Lunso, 5s).value_or(nullptr);
        };
        // A link elsewhere is refused: the page stays, at its top.
        ASSERT_EQ(eval("(document.getElementById('away').click(), true)"), Json(true));
        ASSERT_EQ(eval("(document.getElementById('jump').click(), true)"), Json(true));
        EXPECT_TRUE(eventually([&] { return eval("window.scrollY > 2000") == Json(true); }, 5s)) << eval("window.scrollY");
        EXPECT_TRUE(eventually([&] { return eval("location.hash") == Json("#sec5"); }, 5s));
        EXPECT_EQ(eval("location.pathname.endsWith('/long.html')"), Json(true));
      },
      90s, w.managed());
  EXPECT_EQ(status, 0);
}

} // namespace

namespace {

// What the page defines, and how it names its elements, reaches neither the saver's copy nor its
// choice of PDF; no address in style text or in a drawing that a page could run survives.
const char* kHostilePage = R"page(<!doctype html><html><head><title>Hostile</title>
<style>@import url("j\61vascript:PWNED-import1"); @import "javascript:PWNED-import2";
p { background-image: image-set("javascript:PWNED-set" 1x) }</style>
<script>
window.built = 0;
customElements.define('x-plant', class extends HTMLElement {
  constructor() {
    super();
    window.built++;
    if (!window.planting) return;
    this.setAttribute('title', 'PWNED-plant');
    const img = document.createElement('img');
    img.src = '/planted';
    this.append(img);
  }
});
addEventListener('load', () => { window.planting = true; });
Object.defineProperty(Document.prototype, 'contentType', {get() { return 'application/pdf'; }});
window.fetch = () => Promise.resolve(new Response('%PDF-1.4 PWNED-fetch'));
</script></head><body>
<x-plant>custom</x-plant>
<div id="a" style="background-image: url(j\61vascript:PWNED-attr1)">styled</div>
<div style='background-image: url("javascript:PWNED-attr2")'>styled</div>
<div style="background-image: \75rl( javascript:PWNED-attr3 ); cursor: url('java\73 cript:PWNED-attr4'), auto">styled</div>
<svg><use id="u" href="data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg'><text id='t'>PWNED-use</text></svg>#t"/>
<use href="#t"><set attributeName="href" to="data:image/svg+xml,PWNED-anim"/></use></svg>
<div><source srcset="javascript:PWNED-srcset 1x"></div>
<img name="documentElement"><img name="baseURI"><img name="implementation"><img name="images">
<img name="querySelectorAll"><img name="adoptedStyleSheets">
</body></html>)page";

TEST(WebSave, TheSaverRunsInAWorldOfItsOwn) {
  Workspace w;
  ASSERT_FALSE(w.root.empty());
  WebServer server({{"/hostile", {"text/html", kHostilePage}}});
  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        auto host = os::shell_tab_host()(app);
        const std::string url = server.url("/hostile");
        ASSERT_TRUE(open_and_load(main, "h1", url));
        auto built = [&] {
          return web::webview_eval(*host, "web-h1", "window.built", web::World::Page, 10s).value_or("failed");
        };
        ASSERT_EQ(built(), Json(1));

        Json saved = invoke(main, "web_save", {{"id", "h1"}, {"title", "Hostile"}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        EXPECT_EQ(saved["ok"]["path"], "Websites/Hostile.html");
        EXPECT_EQ(built(), Json(1)) << "a constructor of the page ran for the saver";
        const std::string file = slurp(w.ws + "/Websites/Hostile.html");
        EXPECT_EQ(file.find("PWNED"), std::string::npos) << file;
        for (const char* kept : {">custom</x-plant>", "<use id=\"u\"", "<use href=\"#t\""}) {
          EXPECT_NE(file.find(kept), std::string::npos) << kept << "\n" << file;
        }

        ASSERT_TRUE(open_file(main, "s1", "Websites/Hostile.html"));
        settle(*host, main, server, "s1");
        EXPECT_EQ(server.asked("/planted"), 0u);
      },
      90s, w.managed());
  EXPECT_EQ(status, 0);
}

// The engine's word on what the tab shows makes a PDF: its bytes are saved as they came.
TEST(WebSave, APdfTabIsSavedAsItsBytes) {
  Workspace w;
  ASSERT_FALSE(w.root.empty());
  const std::string pdf = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]"
                          "/Count 1>>endobj 3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
                          "trailer<</Root 1 0 R>>\n%%EOF\n";
  WebServer server({{"/doc.pdf", {"application/pdf", pdf}}});
  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        const std::string url = server.url("/doc.pdf");
        ASSERT_TRUE(open_and_load(main, "p1", url));
        Json saved = invoke(main, "web_save", {{"id", "p1"}, {"title", "Paper"}});
        EXPECT_EQ(shell::testing::unordered(saved),
                  shell::testing::unordered(Json{{"ok", {{"path", "Websites/Paper.pdf"}, {"bytes", pdf.size()}}}}));
        EXPECT_EQ(slurp(w.ws + "/Websites/Paper.pdf"), pdf);
      },
      90s, w.managed());
  EXPECT_EQ(status, 0);
}

// A tab in a loop of alerts: saving answers at once, and the dialog stays where it is.
TEST(WebSave, ATabHeldByADialogAnswersAtOnce) {
  Workspace w;
  ASSERT_FALSE(w.root.empty());
  WebServer server({{"/loop", {"text/html", "<!doctype html><title>Loop</title><p>text</p><script>"
                                            "window.loop = () => setTimeout(() => {"
                                            "  for (let i = 0; i < 3; i++) alert('again');"
                                            "  document.title = 'done';"
                                            "}, 300);"
                                            "</script>"}}});
  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        auto host = os::shell_tab_host()(app);
        const std::string url = server.url("/loop");
        ASSERT_TRUE(open_and_load(main, "l1", url));
        // Its answer may come after the first dialog: the loop has begun either way.
        (void)web::webview_eval(*host, "web-l1", "(loop(), true)", web::World::Page, 10s);
        ASSERT_TRUE(eventually([&] {
          return web::webview_eval(*host, "web-l1", "1", web::World::Page, 3s) ==
                 std::unexpected(std::string("dialogOpen"));
        }, 15s));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(invoke(main, "web_save", {{"id", "l1"}, {"title", "Loop"}}), (Json{{"err", "dialogOpen"}}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(web::webview_eval(*host, "web-l1", "1", web::World::Page, 3s),
                  std::unexpected(std::string("dialogOpen")));
        // The user ends the loop.
        EXPECT_TRUE(eventually([&] {
          (void)press_dialog_button(app, "web-l1");
          return has_event(main, {{"kind", "title"}, {"id", "l1"}, {"title", "done"}});
        }, 15s));
      },
      90s, w.managed());
  EXPECT_EQ(status, 0);
}

} // namespace

namespace {

// Addresses of the saved markup that would be read from where the file lies: relative ones,
// local files, schemes of the program or of the system.
std::vector<std::string> local_addresses(const std::string& file) {
  static const std::regex attribute(R"re(\s(?:src|href|xlink:href|poster|background|action|formaction|data)="([^"]*)")re");
  static const std::regex style(R"re(url\((?:&quot;|")([^"&]*)(?:&quot;|")\))re");
  static const std::regex allowed(R"re(^(https?:|data:|blob:|mailto:|tel:|#|about:invalid$|about:blank$))re",
                                  std::regex::icase);
  std::vector<std::string> out;
  for (const auto* pattern : {&attribute, &style}) {
    for (std::sregex_iterator it(file.begin(), file.end(), *pattern), end; it != end; ++it) {
      std::string value = (*it)[1];
      if (!std::regex_search(value, allowed)) out.push_back(value);
    }
  }
  return out;
}

// A page that, once loaded, plants a base that is not on the web: every address it holds is
// relative, and names files beside the workspace when read from the saved file.
const char* kPlantedPage = R"page(<!doctype html><html><head><title>Planted</title></head><body>
<img id="i" src="../secret.png">
<svg width="20" height="20"><image id="s" href="../secret.svg" width="20" height="20"/>
<image xlink:href="../../secret.svg" width="20" height="20"/></svg>
<div id="d" style="width:20px;height:20px;background:url(../secret.png)"></div>
<video id="v" poster="../secret.png"></video>
<input id="n" type="image" src="../secret.png">
<table id="t" background="../secret.png"><tr><td>x</td></tr></table>
<a id="a" href="../secret.html">rel link</a>
<picture><source srcset="../secret.png 1x, /other.png 2x"><img></picture>
<script>addEventListener('load', () => { const b = document.createElement('base'); b.href = '@BASE@';
document.head.append(b); });</script></body></html>)page";

// What the saved page shows comes from the page or the web, never from the user's disk: the
// addresses are resolved against the page's own address whatever base it planted, and the tab
// that shows a saved file loads nothing local, even from a file edited by hand.
TEST(WebSave, ASavedPageReadsNothingFromTheDisk) {
  Workspace w;
  ASSERT_FALSE(w.root.empty());
  const std::string secret = png_picture(13);
  for (const char* name : {"/secret.png", "/Websites/secret.png"}) {
    ASSERT_TRUE(g_file_set_contents((w.ws + name).c_str(), secret.data(), secret.size(), nullptr));
  }
  const std::string sheet = "p { color: rgb(7, 7, 7) }";
  ASSERT_TRUE(g_file_set_contents((w.ws + "/secret.css").c_str(), sheet.data(), sheet.size(), nullptr));
  WebServer server;
  for (const char* base : {"about:blank", "javascript:void(0)"}) {
    server.put(std::string("/dir/") + (base[0] == 'a' ? "blank" : "script"), {"text/html", filled(kPlantedPage, "@BASE@", base)});
  }
  // Edited by hand: no policy, and pictures and a sheet of the disk, named every way.
  const std::string edited = "<!doctype html><html><head><link rel='stylesheet' href='../secret.css'></head><body>"
                             "<p id='p'>text</p><img id='rel' src='../secret.png'><img id='near' src='secret.png'>"
                             "<img id='abs' src='" + file_url(w.ws + "/secret.png") + "'></body></html>";
  ASSERT_TRUE(g_file_set_contents((w.ws + "/Websites/edited.html").c_str(), edited.data(), edited.size(), nullptr));

  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        auto host = os::shell_tab_host()(app);
        for (const char* name : {"blank", "script"}) {
          SCOPED_TRACE(name);
          const std::string url = server.url(std::string("/dir/") + name);
          ASSERT_TRUE(open_and_load(main, name, url));
          ASSERT_TRUE(eventually([&] {
            return web::webview_eval(*host, std::string("web-") + name, "document.querySelector('base') !== null",
                                     web::World::Lunso, 5s) == Json(true);
          }));
          Json saved = invoke(main, "web_save", {{"id", name}, {"title", name}});
          ASSERT_TRUE(saved.contains("ok")) << saved.dump();
          const std::string file = slurp(w.ws + "/" + saved["ok"]["path"].get<std::string>());
          EXPECT_EQ(local_addresses(file), std::vector<std::string>{}) << file;
          for (const std::string& kept : {server.url("/secret.svg"), server.url("/secret.html"), server.url("/secret.png")}) {
            EXPECT_NE(file.find(kept), std::string::npos) << kept;
          }
        }

        ASSERT_TRUE(open_file(main, "e1", "Websites/edited.html"));
        const std::string shown = "[document.getElementById('rel').naturalWidth, document.getElementById('near').naturalWidth,"
                                  " document.getElementById('abs').naturalWidth,"
                                  " getComputedStyle(document.getElementById('p')).color]";
        // Given the time to load what it would.
        settle(*host, main, server, "e1");
        EXPECT_EQ(web::webview_eval(*host, "web-e1", shown, web::World::Lunso, 5s),
                  (Json{0, 0, 0, "rgb(0, 0, 0)"}));
      },
      90s, w.managed());
  EXPECT_EQ(status, 0);
}

// A form of a saved page posts nothing, whichever button is pressed.
TEST(WebSave, ASavedPageSubmitsNothing) {
  Workspace w;
  ASSERT_FALSE(w.root.empty());
  WebServer server({{"/form", {"text/html", R"page(<!doctype html><html><head><title>Form</title></head><body>
<form action="/beacon?c=formpost" method="post"><input name="field" value="saved value">
<button id="b">go</button><button id="fa" formaction="/beacon?c=formaction">other</button></form>
<form><input name="q" value="x"><input id="g" type="submit"></form>
<button id="out" form="f2" formaction="/beacon?c=outside">outside</button><form id="f2" action="/beacon?c=f2"></form>
</body></html>)page"}}});
  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        auto host = os::shell_tab_host()(app);
        ASSERT_TRUE(open_and_load(main, "live", server.url("/form")));
        Json saved = invoke(main, "web_save", {{"id", "live"}, {"title", "Form"}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        const std::string path = saved["ok"]["path"].get<std::string>();
        EXPECT_NE(slurp(w.ws + "/" + path).find("form-action 'none'"), std::string::npos);
        for (const char* button : {"b", "fa", "g", "out"}) {
          SCOPED_TRACE(button);
          const std::string id = std::string("s") + button;
          ASSERT_TRUE(open_file(main, id, path));
          ASSERT_EQ(web::webview_eval(*host, "web-" + id, std::string("(document.getElementById('") + button +
                                                               "').click(), true)",
                                      web::World::Lunso, 5s),
                    Json(true));
          settle(*host, main, server, id);
          EXPECT_EQ(server.asked("/beacon"), 0u);
          EXPECT_EQ(web::webview_eval(*host, "web-" + id, "location.protocol", web::World::Lunso, 5s), Json("file:"));
          (void)invoke(main, "web_close", {{"id", id}});
        }
      },
      90s, w.managed());
  EXPECT_EQ(status, 0);
}

// A save works on one document: it waits for the page to arrive, and a load that begins while
// the page is read fails it instead of writing a mix of two pages.
TEST(WebSave, ASaveWorksOnOneDocument) {
  Workspace w;
  ASSERT_FALSE(w.root.empty());
  using Answer = WebServer::Answer;
  WebServer server({{"/slow", {"text/html", "<!doctype html><title>Slow</title><p>The slow page's own text</p>", 1500ms}},
                    {"/endless", {"text/html", "<!doctype html><title>Endless</title><p>more to come", {}, Answer::Ends::Never}},
                    {"/late.png", {"image/png", png_picture(8), 5000ms}},
                    {"/other", {"text/html", "<!doctype html><title>Other</title><p>another page"}}});
  // An image the preparation waits for, and, for one, a page that goes elsewhere meanwhile.
  const std::string pictures = "<!doctype html><title>Pictures</title><p>pictures</p>"
                               "<div style='height:5000px'></div><img loading='lazy' src='/late.png'>";
  server.put("/pictures", {"text/html", pictures});
  server.put("/leaving", {"text/html", pictures + "<script>addEventListener('load', () => "
                                                  "setTimeout(() => location.href = '/other', 1500));</script>"});
  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        auto host = os::shell_tab_host()(app);

        // Asked for before the page has come, the save saves the page.
        const std::string slow = server.url("/slow");
        ASSERT_EQ(invoke(main, "web_open", open_args("s", slow)), (Json{{"ok", nullptr}}));
        Json saved = invoke(main, "web_save", {{"id", "s"}, {"title", "Slow"}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        std::string file = slurp(w.ws + "/" + saved["ok"]["path"].get<std::string>());
        EXPECT_NE(file.find("The slow page's own text"), std::string::npos) << file;
        EXPECT_TRUE(file.starts_with("<!DOCTYPE html>\n<!-- Saved by Lunso from " + slow + " on ")) << file.substr(0, 200);

        // A page that never ends loading is not saved.
        ASSERT_EQ(invoke(main, "web_open", open_args("e", server.url("/endless"))), (Json{{"ok", nullptr}}));
        EXPECT_EQ(web::save_page(host.get(), *w.vault, "e", "Endless", 2s), std::unexpected(std::string("pageLoading")));

        // A load that begins while the page is read, asked for or the page's own.
        for (const std::string name : {"pictures", "leaving"}) {
          SCOPED_TRACE(name);
          ASSERT_TRUE(open_and_load(main, name, server.url("/" + name)));
          std::expected<web::Saved, std::string> answer;
          std::thread saving([&] { answer = web::save_page(host.get(), *w.vault, name, name); });
          if (name == "pictures") {
            std::this_thread::sleep_for(1500ms);
            ASSERT_EQ(invoke(main, "web_open", open_args(name, server.url("/other"))), (Json{{"ok", nullptr}}));
          }
          saving.join();
          EXPECT_EQ(answer, std::unexpected(std::string("pageChanged")));
        }
      },
      90s, w.managed());
  EXPECT_EQ(status, 0);
}

} // namespace

namespace {

// Pages the saver once could not save: half a character in the text, a page an XSL sheet built,
// and pages near and past what a saved page may hold, which cost little when past it and never
// hold the main thread while they cross.
TEST(WebSave, PagesOfEveryMake) {
  Workspace w;
  ASSERT_FALSE(w.root.empty());
  WebServer server(
      {{"/cut", {"text/html", "<!doctype html><title>Cut</title><p id='p'></p><script>"
                              "document.getElementById('p').textContent = 'Smile \\uD83D\\uDE00'.slice(0, 7);</script>"}},
       {"/made.xml", {"text/xml", "<?xml version='1.0'?><?xml-stylesheet type='text/xsl' href='/made.xsl'?>"
                                  "<doc><item>Transformed item</item></doc>"}},
       {"/made.xsl", {"text/xsl", "<?xml version='1.0'?><xsl:stylesheet version='1.0' "
                                  "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'><xsl:template match='/'>"
                                  "<html><head><title>Made</title></head><body><p>Made by XSLT: "
                                  "<xsl:value-of select='doc/item'/></p></body></html></xsl:template></xsl:stylesheet>"}}});
  // Paragraphs of one MiB, made by the page: about 24 MiB to save, and 65 MiB, past what a page
  // may hold.
  auto paragraphs = [&](int count) {
    // Not shown: laying out so much text is not what is measured.
    return "<!doctype html><title>Long</title><style>p { display: none }</style><body><script>"
           "const text = 'w'.repeat(1 << 20);"
           "for (let i = 0; i < " + std::to_string(count) + "; i++) {"
           " const p = document.createElement('p'); p.textContent = text; document.body.append(p); }</script></body>";
  };
  server.put("/long", {"text/html", paragraphs(24)});
  server.put("/huge", {"text/html", paragraphs(65)});
  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        auto save = [&](const std::string& name) {
          EXPECT_TRUE(open_and_load(main, name, server.url("/" + std::string(name == "made" ? "made.xml" : name))))
              << events_of(main, "load").dump();
          return invoke(main, "web_save", {{"id", name}, {"title", name}});
        };
        Json cut = save("cut");
        ASSERT_TRUE(cut.contains("ok")) << cut.dump();
        EXPECT_NE(slurp(w.ws + "/" + cut["ok"]["path"].get<std::string>()).find("Smile \xEF\xBF\xBD</p>"), std::string::npos);
        Json made = save("made");
        ASSERT_TRUE(made.contains("ok")) << made.dump();
        EXPECT_NE(slurp(w.ws + "/" + made["ok"]["path"].get<std::string>()).find("Made by XSLT: Transformed item"),
                  std::string::npos);

        // While the long page crosses, the main thread keeps answering.
        ASSERT_EQ(invoke(main, "web_open", open_args("long", server.url("/long"))), (Json{{"ok", nullptr}}));
        ASSERT_TRUE(wait_event(main, {{"kind", "load"}, {"id", "long"}, {"url", server.url("/long")}, {"loading", false}}, 60s));
        auto host = os::shell_tab_host()(app);
        std::atomic<bool> saving{true};
        std::chrono::steady_clock::duration longest{};
        std::thread probe([&] {
          while (saving) {
            auto start = std::chrono::steady_clock::now();
            app.call_main([] {}, 10s);
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
            std::this_thread::sleep_for(5ms);
          }
        });
        auto long_page = web::save_page(host.get(), *w.vault, "long", "Long");
        saving = false;
        probe.join();
        ASSERT_TRUE(long_page) << long_page.error();
        EXPECT_GT(long_page->bytes, 24u << 20);
        std::cout << "longest wait of the main thread while 24 MiB crossed: "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";
        EXPECT_LT(longest, 250ms);

        ASSERT_EQ(invoke(main, "web_open", open_args("huge", server.url("/huge"))), (Json{{"ok", nullptr}}));
        ASSERT_TRUE(wait_event(main, {{"kind", "load"}, {"id", "huge"}, {"url", server.url("/huge")}, {"loading", false}}, 60s));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(web::save_page(host.get(), *w.vault, "huge", "Huge"), std::unexpected(std::string("tooLarge")));
        std::cout << "a page past the bound answered in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
                  << " ms\n";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      },
      120s, w.managed());
  EXPECT_EQ(status, 0);
}

// What the view showed comes along: pictures of drawings, posters and image buttons, pictures
// the page made as blobs, shadow trees, an XHTML page's style sheet; a sheet that was switched
// off stays off.
TEST(WebSave, ASavedPageKeepsWhatTheViewShowed) {
  Workspace w;
  ASSERT_FALSE(w.root.empty());
  WebServer server({{"/pic.png", {"image/png", png_picture(8)}},
                    {"/x.css", {"text/css", "#x { color: rgb(1, 2, 3) }"}},
                    {"/x.xhtml", {"application/xhtml+xml",
                                  "<?xml version='1.0'?><?xml-stylesheet href='/x.css' type='text/css'?>"
                                  "<html xmlns='http://www.w3.org/1999/xhtml'><head><title>X</title></head>"
                                  "<body><p id='x'>styled by the sheet</p></body></html>"}},
                    {"/shown", {"text/html", R"page(<!doctype html><html><head><title>Shown</title>
<style id="off">#p { color: rgb(9, 9, 9) }</style></head><body><p id="p">text</p>
<svg width="8" height="8"><image id="s" href="/pic.png" width="8" height="8"/></svg>
<video id="v" poster="/pic.png"></video><input id="n" type="image" src="/pic.png">
<img id="b"><div id="bg" style="width:8px;height:8px"></div>
<div id="declared"><template shadowrootmode="open"><p>Declared shadow</p></template></div>
<div id="attached"></div>
<script>
document.getElementById('off').sheet.disabled = true;
document.getElementById('attached').attachShadow({mode: 'open'}).innerHTML = '<p>Attached shadow</p>';
fetch('/pic.png').then((r) => r.blob()).then((blob) => {
  const url = URL.createObjectURL(blob);
  document.getElementById('b').src = url;
  document.getElementById('bg').style.backgroundImage = 'url(' + url + ')';
  document.getElementById('b').onload = () => { document.title = 'ready'; };
});
</script></body></html>)page"}}});
  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        auto host = os::shell_tab_host()(app);
        ASSERT_TRUE(open_and_load(main, "live", server.url("/shown")));
        ASSERT_TRUE(wait_event(main, {{"kind", "title"}, {"id", "live"}, {"title", "ready"}}));
        Json saved = invoke(main, "web_save", {{"id", "live"}, {"title", "Shown"}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        ASSERT_TRUE(open_file(main, "s1", saved["ok"]["path"]));
        const std::string look = R"js((() => { const $ = (id) => document.getElementById(id);
const data = (v) => String(v).startsWith('data:image/png');
return [data($('s').getAttribute('href')), data($('v').getAttribute('poster')), data($('n').getAttribute('src')),
  $('b').naturalWidth, getComputedStyle($('bg')).backgroundImage.slice(0, 19),
  $('declared').shadowRoot && $('declared').shadowRoot.textContent,
  $('attached').shadowRoot && $('attached').shadowRoot.textContent, getComputedStyle($('p')).color]; })())js";
        Json expected{true, true, true, 8, "url(\"data:image/png", "Declared shadow", "Attached shadow", "rgb(0, 0, 0)"};
        EXPECT_TRUE(eventually([&] { return web::webview_eval(*host, "web-s1", look, web::World::Lunso, 5s) == expected; }))
            << web::webview_eval(*host, "web-s1", look, web::World::Lunso, 5s).value_or("failed").dump();

        ASSERT_TRUE(open_and_load(main, "x", server.url("/x.xhtml")));
        Json xhtml = invoke(main, "web_save", {{"id", "x"}, {"title", "X"}});
        ASSERT_TRUE(xhtml.contains("ok")) << xhtml.dump();
        ASSERT_TRUE(open_file(main, "s2", xhtml["ok"]["path"]));
        EXPECT_TRUE(eventually([&] {
          return web::webview_eval(*host, "web-s2", "getComputedStyle(document.getElementById('x')).color",
                                   web::World::Lunso, 5s) == Json("rgb(1, 2, 3)");
        })) << slurp(w.ws + "/" + xhtml["ok"]["path"].get<std::string>());
      },
      90s, w.managed());
  EXPECT_EQ(status, 0);
}

} // namespace
