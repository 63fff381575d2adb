// The page's own paste in a real window: the paste key in an editable part first probes the
// clipboard through the bounded child. An owner that answers in time gets the engine's own paste,
// so that the page's paste event holds what it offers (rich text, images); an owner that offers a
// hundred thousand targets or a transfer without end neither stalls the main thread nor freezes
// the page, and the page gets at most the owner's plain text.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <iostream>

#include "base/log.h"
#include "clipboard_owner_process.h"
#include "desktop/os/linux/integration/clipboard_gtk.h"
#include "reader_helper.h"
#include "window/main_loop_watch.h"
#include "window/shell_harness.h"

namespace lunso::os {
namespace {

using namespace std::chrono_literals;
using shell::testing::run_scenario;
using Clock = std::chrono::steady_clock;

// Every paste event the page sees, as the page's script would read it.
const char* kPage = R"HTML(<!doctype html><html><body>
<textarea id="t" style="width:400px;height:60px"></textarea>
<div id="d" contenteditable="true" style="width:400px;height:60px"></div>
<script>
  window.pasted = [];
  window.keys = [];
  window.cancel = false;
  document.addEventListener('keydown', (e) => window.keys.push(e.key), true);
  document.addEventListener('paste', (e) => {
    const data = e.clipboardData;
    window.pasted.push(data ? {
      text: data.getData('text/plain'),
      html: data.getData('text/html'),
      types: [...data.types],
      items: [...data.items].map((i) => i.kind + ':' + i.type),
      files: [...data.files].map((f) => f.type + ':' + f.size),
    } : null);
    if (window.cancel) e.preventDefault();
  }, true);
</script></body></html>)HTML";

// A key pressed and released in the view, as the toolkit hands it on.
void press(shell::App& app, const shell::WebView& view, guint keyval, GdkModifierType state) {
  app.call_main(
      [&] {
        GtkWidget* widget = GTK_WIDGET(view.widget());
        GdkDisplay* display = gdk_display_get_default();
        for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
          GdkEvent* event = gdk_event_new(type);
          event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
          event->key.send_event = TRUE;
          event->key.time = GDK_CURRENT_TIME;
          event->key.state = state;
          event->key.keyval = keyval;
          GdkKeymapKey* keys = nullptr;
          gint count = 0;
          if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0) {
            event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
            event->key.group = static_cast<guint8>(keys[0].group);
          }
          g_free(keys);
          gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
          gtk_widget_event(widget, event);
          gdk_event_free(event);
        }
        return true;
      },
      5s);
}

std::string value_of(const shell::WebView& view) {
  auto value = view.evaluate("document.getElementById('t').value", {}, 10s);
  return value && value->is_string() ? value->get<std::string>() : "<no answer>";
}

// Focuses the view and in it the element `id`, emptied.
void focus(shell::App& app, const shell::WebView& view, const std::string& id) {
  app.call_main(
      [&] {
        gtk_widget_grab_focus(GTK_WIDGET(view.widget()));
        return true;
      },
      5s);
  auto focused = view.evaluate("(() => { const e = document.getElementById('" + id +
                                   "'); if (e.localName === 'textarea') e.value = ''; else e.innerHTML = ''; "
                                   "e.focus(); return true; })()",
                               {}, 5s);
  ASSERT_TRUE(focused.has_value()) << "[" << focused.error() << "]";
}

// Waits until the engine's editor state says whether a paste is available where the focus is:
// it follows a focus change a moment later.
void settle(shell::App& app, const shell::WebView& view, bool available) {
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    auto now = app.call_main(
        [&] {
          WebKitEditorState* state = webkit_web_view_get_editor_state(view.widget());
          return state && webkit_editor_state_is_paste_available(state) == (available ? TRUE : FALSE);
        },
        5s);
    if (now.value_or(false)) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the editor state did not settle";
}

shell::Json last_paste(const shell::WebView& view) {
  return view.evaluate("window.pasted[window.pasted.length - 1]", {}, 5s).value_or(shell::Json());
}

// Presses Ctrl+V and waits for the page's paste event; answers how long it took.
std::chrono::milliseconds paste_and_wait(shell::App& app, const shell::WebView& view, std::chrono::seconds limit = 10s) {
  auto count = view.evaluate("window.pasted.length", {}, 5s);
  const int before = count && count->is_number() ? count->get<int>() : -1;
  const auto start = Clock::now();
  press(app, view, GDK_KEY_v, GDK_CONTROL_MASK);
  EXPECT_TRUE(shell::testing::wait_for_script(view, "window.pasted.length > " + std::to_string(before), limit));
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Runs `rows` in a window whose paste keys go as the program's do, once the page is in; answers
// the exit status.
int run_paste_rows(std::function<void(shell::App&, const shell::WebView&)> rows, std::chrono::seconds limit) {
  auto road = std::make_shared<Road>();
  shell::Builder builder;
  builder.window(shell::testing::test_window("main"))
      .assets(shell::testing::memory_assets({{"/index.html", kPage}, {"/tab.html", kPage}}));
  builder.paste_source([road](shell::App& app, shell::PasteAnswer answer) {
    app.spawn_blocking([&app, road, answer = std::move(answer)] { answer(paste_choice(clipboard_paste(app, *road))); });
  });
  return run_scenario(
      std::move(builder),
      [road, rows = std::move(rows)](shell::App& app) {
        *road = road_for(app, LUNSO_PROGRAM, testing::reader_helper());
        shell::WebView view = app.window("main")->webview();
        ASSERT_TRUE(shell::testing::wait_for_script(view, "document.readyState === 'complete' && !!document.getElementById('t')"));
        rows(app, view);
      },
      limit);
}

TEST(PagePaste, OwnersThatAnswerGetTheEnginesPaste) {
  int status = run_paste_rows(
      [](shell::App& app, const shell::WebView& view) {

        {
          SCOPED_TRACE("an ordinary text, by Ctrl+V and by Shift+Insert");
          testing::ClipboardOwner owner("text");
          focus(app, view, "t");
          settle(app, view, true);
          const auto took = paste_and_wait(app, view);
          std::cout << "[ figure ] text paste: " << took.count() << " ms" << std::endl;
          EXPECT_TRUE(shell::testing::wait_for_script(view, "document.getElementById('t').value === 'pasted text'", 10s))
              << value_of(view);
          EXPECT_EQ(last_paste(view).value("text", ""), "pasted text");
          press(app, view, GDK_KEY_Insert, GDK_SHIFT_MASK);
          EXPECT_TRUE(shell::testing::wait_for_script(
              view, "document.getElementById('t').value === 'pasted textpasted text'", 10s))
              << value_of(view);
          // A page that cancels its paste event gets nothing inserted.
          ASSERT_TRUE(view.evaluate("(window.cancel = true)", {}, 5s).has_value());
          paste_and_wait(app, view);
          std::this_thread::sleep_for(300ms);
          EXPECT_EQ(value_of(view), "pasted textpasted text");
          ASSERT_TRUE(view.evaluate("(window.cancel = false)", {}, 5s).has_value());
        }
        {
          // The engine's paste there still hands the page its event, and nothing is inserted.
          SCOPED_TRACE("outside an editable part");
          testing::ClipboardOwner owner("text");
          focus(app, view, "t");
          ASSERT_TRUE(view.evaluate("(document.activeElement.blur(), window.keys = [], true)", {}, 5s));
          settle(app, view, false);
          paste_and_wait(app, view);
          EXPECT_EQ(last_paste(view).value("text", ""), "pasted text");
          EXPECT_EQ(value_of(view), "");
          EXPECT_EQ(view.evaluate("window.keys", {}, 5s).value_or(shell::Json()), shell::Json::array())
              << "the page sees no keydown for a paste key";
        }
        {
          // The engine hands the page the rich text, cleaned of what could run.
          SCOPED_TRACE("rich text");
          testing::ClipboardOwner owner("html");
          focus(app, view, "d");
          settle(app, view, true);
          paste_and_wait(app, view);
          const std::string html = last_paste(view).value("html", "");
          EXPECT_TRUE(html.find("bold</b>") != std::string::npos && html.find("words") != std::string::npos) << html;
          EXPECT_TRUE(shell::testing::wait_for_script(view, "document.querySelector('#d b')?.textContent === 'bold'", 10s));
        }
        // The engine pastes an image into a rich-text part as an image of the owner's bytes. Its
        // paste event lists no image for the page: WebKitGTK names only text, rich text and URI
        // lists to a page, and reads files only from a URI list.
        struct Image {
          const char* name;
          const char* offer;
          int width, height;
        } images[] = {{"an image", "png", 3, 2}, {"a 12-megapixel photo", "photo-png", 4000, 3000}};
        for (const auto& image : images) {
          SCOPED_TRACE(image.name);
          testing::ClipboardOwner owner(image.offer);
          focus(app, view, "d");
          settle(app, view, true);
          const auto took = paste_and_wait(app, view, 30s);
          std::cout << "[ figure ] " << image.name << " paste: " << took.count() << " ms" << std::endl;
          EXPECT_TRUE(shell::testing::wait_for_script(
              view,
              "(() => { const i = document.querySelector('#d img'); return !!i && i.complete && i.naturalWidth === " +
                  std::to_string(image.width) + " && i.naturalHeight === " + std::to_string(image.height) + "; })()",
              30s))
              << last_paste(view);
        }
        {
          SCOPED_TRACE("rich text in a web tab");
          shell::ChildWebViewConfig tab;
          tab.label = "web-1";
          tab.url = shell::App::app_url("tab.html");
          tab.bounds = {0, 200, 500, 200};
          auto child = app.add_child_webview("main", tab);
          ASSERT_TRUE(child.has_value()) << child.error();
          ASSERT_TRUE(shell::testing::wait_for_script(*child, "document.readyState === 'complete' && !!document.getElementById('d')"));
          testing::ClipboardOwner owner("html");
          focus(app, *child, "d");
          settle(app, *child, true);
          paste_and_wait(app, *child);
          EXPECT_NE(last_paste(*child).value("html", "").find("bold</b>"), std::string::npos) << last_paste(*child);
          ASSERT_TRUE(child->close());
        }
      },
      120s);
  EXPECT_EQ(status, 0);
}

TEST(PagePaste, OwnersThatDoNotAnswerNeitherStallNorFreeze) {
  int status = run_paste_rows(
      [](shell::App& app, const shell::WebView& view) {
        auto logged = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
        base::log::set_sink([logged](base::log::Level level, std::string_view text) {
          std::lock_guard lock(logged->first);
          if (level == base::log::Level::Warn && text.starts_with("paste:")) logged->second.emplace_back(text);
        });
        auto paste_lines = [logged] {
          std::lock_guard lock(logged->first);
          return std::exchange(logged->second, {});
        };
        // In a field, each key comes right after the focus moved, before the engine's editor
        // state says so; outside, once it says no paste is available there.
        struct Hostile {
          const char* name;
          std::vector<std::string> offer;
          std::vector<std::string> texts;  // what the text field may hold after
          bool in_field = true;
        } hostile[] = {
            {"a hundred thousand targets", {"targets", "100000"}, {"", "many targets"}},
            {"a text without end", {"stream", "UTF8_STRING"}, {""}},
            // The engine would read the rich text first: the probe stops there and the text is pasted.
            {"rich text without end beside a text", {"stream", "text/html", "plain beside"}, {"plain beside"}},
            // The page's paste event would read it there as well.
            {"a hundred thousand targets, outside a field", {"targets", "100000"}, {""}, false},
        };
        for (const auto& h : hostile) {
          SCOPED_TRACE(h.name);
          testing::ClipboardOwner owner(h.offer);
          focus(app, view, "t");
          if (!h.in_field) {
            ASSERT_TRUE(view.evaluate("(document.activeElement.blur(), true)", {}, 5s));
            settle(app, view, false);
          }
          std::chrono::milliseconds page_answer{0};
          shell::testing::MainLoopWatch watch(app);
          press(app, view, GDK_KEY_v, GDK_CONTROL_MASK);
          // The page goes on answering while the read runs.
          const auto start = Clock::now();
          auto alive = view.evaluate("1 + 1", {}, 10s);
          page_answer = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
          EXPECT_TRUE(alive.has_value());
          std::this_thread::sleep_for(kClipboardLimit + kPasteHandOver + 500ms);
          const auto gaps = watch.stop();
          std::cout << "[ figure ] " << h.name << ": longest main-loop stall " << gaps.main.count()
                    << " ms, a bare thread's " << gaps.bare.count() << " ms" << std::endl;
          EXPECT_LT(gaps.held(), 200ms) << "the main loop stood still";
          EXPECT_LT(page_answer, 1000ms) << "the page was frozen";
          const std::string value = value_of(view);
          EXPECT_NE(std::find(h.texts.begin(), h.texts.end(), value), h.texts.end()) << value;
          // The page is still answered after: the engine never began its read.
          auto after = view.evaluate("2 + 2", {}, 2s);
          EXPECT_TRUE(after.has_value());
          EXPECT_EQ(paste_lines().size(), 1u) << "one line in the log for each paste that fell back";
        }
        base::log::set_sink({});
      },
      90s);
  EXPECT_EQ(status, 0);
}

// Where no child can read (a Wayland display), the probe makes its reads in this process, each
// within what is left of the one limit.
TEST(PagePaste, ProbesInThisProcessWithoutAChild) {
  shell::Builder builder;
  builder.window(shell::testing::test_window("main")).assets(shell::testing::memory_assets({{"/index.html", kPage}}));
  int status = run_scenario(
      std::move(builder),
      [](shell::App& app) {
        const Road here;
        {
          testing::ClipboardOwner owner("html");
          const clipboard::PasteProbe probe = clipboard_paste(app, here);
          EXPECT_EQ(probe.road, clipboard::PasteRoad::Engine) << probe.why;
        }
        {
          testing::ClipboardOwner owner({"stream", "text/html", "plain beside"});
          const auto start = Clock::now();
          const clipboard::PasteProbe probe = clipboard_paste(app, here);
          EXPECT_LT(Clock::now() - start, kClipboardLimit + 500ms);
          EXPECT_EQ(probe.road, clipboard::PasteRoad::Text);
          EXPECT_EQ(probe.text, std::optional<std::string>("plain beside"));
        }
      },
      60s);
  EXPECT_EQ(status, 0);
}

} // namespace
} // namespace lunso::os
