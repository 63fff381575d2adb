// Saving a live page in a real tab and opening the file again: what the saved file keeps and
// drops, a second save beside the first, and bookmarks in the saved page.
#include <glib/gstdio.h>

#include <fstream>
#include <sstream>

#include "desktop/vault/state.h"
#include "desktop/web/bookmarks.h"
#include "desktop/web/eval.h"
#include "desktop/web/save.h"
#include "desktop/web/saved.h"
#include "window/web/web_harness.h"

using namespace lunso;
using namespace lunso::web_testing;
using shell::testing::HttpServer;

namespace {

const char* kPage =
    "<!doctype html><html><head><title>Saved test</title><base href='/'>"
    "<script>window.ran = 1;</script></head><body>"
    "<h1>First heading</h1>"
    "<p id='p' onclick='alert(1)'>A paragraph long enough to be found again</p>"
    "<a id='js' href='java\tscript:alert(1)'>bad</a><a id='rel' href='other'>rel</a><a id='in' href='#p'>in</a>"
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

TEST(WebSave, APageSavedAndOpenedAgain) {
  HttpServer server(std::map<std::string, std::string>{{"/page", kPage}, {"/bg", "BG"}, {"/img", "IMG"}});
  char* tmp = g_dir_make_tmp("lunso-save-XXXXXX", nullptr);
  ASSERT_TRUE(tmp);
  const std::string root = tmp;
  g_free(tmp);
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
