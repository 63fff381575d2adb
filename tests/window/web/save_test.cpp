// Saving a live page in a real tab and opening the file again: what the saved file keeps and
// drops, a second save beside the first, bookmarks in the saved page, pages built to run again
// once saved, files edited by hand, and in-page links of a saved page.
#include <glib/gstdio.h>

#include <fstream>
#include <sstream>

#include "desktop/vault/state.h"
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

// Lets a shown page run what it would: its load has ended, then its handlers have had time.
void settle(web::TabHost& host, const std::string& label) {
  (void)web::webview_eval(host, label, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))",
                          web::World::Lunso, 5s);
  std::this_thread::sleep_for(500ms);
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
    EXPECT_EQ(file.substr(head, 220).find(
                  "<head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"script-src "
                  "'none'; object-src 'none'; base-uri 'none'\"><meta name=\"lunso-saved-from\" content=\"" + url + "\">"),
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

const std::string kPolicy =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'none'; object-src 'none'; base-uri 'none'\">";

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
          settle(*host, "web-" + bare_id);
          const std::string saved_id = "saved" + std::to_string(n);
          ASSERT_TRUE(open_file(main, saved_id, path));
          settle(*host, "web-" + saved_id);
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
        settle(*host, "web-e1");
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
        settle(*host, "web-e2");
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
        settle(*host, "web-s1");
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
