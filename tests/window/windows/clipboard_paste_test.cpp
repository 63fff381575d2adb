// The page's own paste in a real window: the paste key in a text field reads the clipboard as
// the clipboard commands do, through the bounded child, so that an owner that offers a hundred
// thousand targets or a transfer without end neither stalls the main thread nor freezes the
// page. An ordinary text still arrives, after a `paste` event the page may cancel.
#include <gtk/gtk.h>

#include "clipboard_owner_process.h"
#include "desktop/os/linux/integration/clipboard.h"
#include "reader_helper.h"
#include "window/shell_harness.h"

namespace lunso::os {
namespace {

using namespace std::chrono_literals;
using shell::testing::run_scenario;
using Clock = std::chrono::steady_clock;

const char* kPage = R"HTML(<!doctype html><html><body>
<textarea id="t" style="width:400px;height:100px"></textarea>
<script>
  window.pasted = [];
  window.cancel = false;
  document.getElementById('t').addEventListener('paste', (e) => {
    window.pasted.push(e.clipboardData ? e.clipboardData.getData('text/plain') : null);
    if (window.cancel) e.preventDefault();
  });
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

// The longest the main loop went without turning while `fn` ran and `after` passed, measured
// with a 5 ms timer.
template <typename F>
std::chrono::milliseconds longest_stall(shell::App& app, F&& fn, std::chrono::milliseconds after) {
  struct Beat {
    Clock::time_point last;
    Clock::duration longest{};
  };
  auto beat = std::make_shared<Beat>();
  guint source = 0;
  app.call_main(
      [&] {
        beat->last = Clock::now();
        source = g_timeout_add(
            5,
            [](gpointer data) -> gboolean {
              auto* b = static_cast<Beat*>(data);
              const auto now = Clock::now();
              b->longest = std::max(b->longest, now - b->last);
              b->last = now;
              return G_SOURCE_CONTINUE;
            },
            beat.get());
        return true;
      },
      10s);
  fn();
  std::this_thread::sleep_for(after);
  app.call_main(
      [&] {
        g_source_remove(source);
        return true;
      },
      30s);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(beat->longest, Clock::now() - beat->last));
}

std::string value_of(const shell::WebView& view) {
  auto value = view.evaluate("document.getElementById('t').value", {}, 10s);
  return value && value->is_string() ? value->get<std::string>() : "<no answer>";
}

TEST(PagePaste, GoesThroughTheBoundedRead) {
  shell::Builder builder;
  builder.window(shell::testing::test_window("main")).assets(shell::testing::memory_assets({{"/index.html", kPage}}));
  std::shared_ptr<Road> road = std::make_shared<Road>();
  builder.paste_source([road](shell::App& app, shell::PasteAnswer answer) {
    app.spawn_blocking([&app, road, answer = std::move(answer)] { answer(clipboard_text(app, *road)); });
  });
  int status = run_scenario(
      std::move(builder),
      [road](shell::App& app) {
        *road = road_for(app, LUNSO_PROGRAM, testing::reader_helper());
        shell::WebView view = app.window("main")->webview();
        ASSERT_TRUE(shell::testing::wait_for_script(view, "document.readyState === 'complete' && !!document.getElementById('t')"));
        app.call_main(
            [&] {
              gtk_widget_grab_focus(GTK_WIDGET(view.widget()));
              return true;
            },
            5s);
        auto focused = view.evaluate("(document.getElementById('t').focus(), true)", {}, 5s);
        ASSERT_TRUE(focused.has_value()) << "[" << focused.error() << "]";
        const auto ctrl = GDK_CONTROL_MASK;

        {
          // An ordinary text, by Ctrl+V and by Shift+Insert; the page sees it in its paste event.
          testing::ClipboardOwner owner("text");
          press(app, view, GDK_KEY_v, ctrl);
          EXPECT_TRUE(shell::testing::wait_for_script(view, "document.getElementById('t').value === 'pasted text'", 10s))
              << value_of(view);
          press(app, view, GDK_KEY_Insert, GDK_SHIFT_MASK);
          EXPECT_TRUE(shell::testing::wait_for_script(
              view, "document.getElementById('t').value === 'pasted textpasted text'", 10s))
              << value_of(view);
          auto pasted = view.evaluate("window.pasted", {}, 5s);
          EXPECT_EQ(pasted.value_or(shell::Json()), shell::Json({"pasted text", "pasted text"}));
          // A page that cancels its paste event gets nothing inserted.
          ASSERT_TRUE(view.evaluate("(window.cancel = true)", {}, 5s).has_value());
          press(app, view, GDK_KEY_v, ctrl);
          EXPECT_TRUE(shell::testing::wait_for_script(view, "window.pasted.length === 3", 10s));
          std::this_thread::sleep_for(300ms);
          EXPECT_EQ(value_of(view), "pasted textpasted text");
          ASSERT_TRUE(view.evaluate("(window.cancel = false, document.getElementById('t').value = '', true)", {}, 5s));
        }

        struct Hostile {
          const char* name;
          std::vector<std::string> offer;
        } hostile[] = {
            {"a hundred thousand targets", {"targets", "100000"}},
            {"a transfer without end", {"stream", "UTF8_STRING"}},
        };
        for (const auto& h : hostile) {
          SCOPED_TRACE(h.name);
          testing::ClipboardOwner owner(h.offer);
          std::chrono::milliseconds page_answer{0};
          const auto stall = longest_stall(
              app,
              [&] {
                press(app, view, GDK_KEY_v, ctrl);
                // The page goes on answering while the read runs.
                const auto start = Clock::now();
                auto alive = view.evaluate("1 + 1", {}, 10s);
                page_answer = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                EXPECT_TRUE(alive.has_value());
              },
              kClipboardLimit + 500ms);
          EXPECT_LT(stall, 250ms) << "the main loop stood still";
          EXPECT_LT(page_answer, 1000ms) << "the page was frozen";
          // The child's answer is the owner's text where there is one within the bounds.
          const std::string value = value_of(view);
          EXPECT_TRUE(value.empty() || value == "many targets") << value;
          ASSERT_TRUE(view.evaluate("(document.getElementById('t').value = '', true)", {}, 5s));
        }
      },
      90s);
  EXPECT_EQ(status, 0);
}

} // namespace
} // namespace lunso::os
