// The native pickers under a real X server: what the dialog shows, what a task gets back,
// cancelling by the user, by closing the dialog's window and by ending the main loop; and the
// page's alert and confirm, which the access tables refuse.
#include <gtk/gtk.h>

#include <fstream>
#include <future>

#include "plugins/dialog.h"
#include "window/plugins/plugin_page.h"
#include "support/temp_dir.h"

using namespace lunso::shell;
using namespace lunso::shell::plugins;
using namespace lunso::shell::testing;

namespace {

// Must run on the main thread, because it walks GTK's own list of top-level windows; the tests
// reach it through call_main. It gives null when no visible file chooser exists, and the last
// match in the list when there are several.
GtkWidget* find_chooser() {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = tops; l; l = l->next) {
    // A chooser that exists but is not visible does not count, so waiting for one means waiting
    // until it is really on screen.
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  // The list belongs to the caller, but the windows in it still belong to GTK, so just the list is
  // freed.
  g_list_free(tops);
  return found;
}

// Waits on the test's thread until a chooser is shown.
bool wait_for_chooser(App& app) {
  // 500 rounds with a pause of 10 ms give the dialog about 5 seconds to appear, plus the time the
  // calls take. A call that brings no answer counts as "not shown yet" and the next round asks
  // again.
  for (int i = 0; i < 500; ++i) {
    auto shown = app.call_main([] { return find_chooser() != nullptr; }, 5s);
    if (shown && *shown) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Needs a visible chooser, so callers run wait_for_chooser first. The lookup and the response
// happen in one turn of the main loop, which leaves no gap in which the dialog could go away
// between them.
void respond(App& app, int response) {
  app.call_main([response] { gtk_dialog_response(GTK_DIALOG(find_chooser()), response); }, 5s);
}

// Plain copies of what the dialog showed, so that the test can still check them after the dialog
// is gone.
struct Seen {
  std::string title;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  bool multiple = false;
  std::vector<std::string> filters;
  std::vector<std::string> patterns_match;  // which sample names the filter lets through
  bool transient_for_window = false;
  std::string folder;
};

// Reads everything in one call on the main thread, so the values belong to the same moment. If the
// call brings no answer, the caller gets a default Seen, whose empty fields then fail the checks
// that expect content.
Seen inspect(App& app, const std::string& window) {
  auto seen = app.call_main(
      [&app, window] {
        Seen s;
        GtkWidget* d = find_chooser();
        GtkFileChooser* c = GTK_FILE_CHOOSER(d);
        const char* t = gtk_window_get_title(GTK_WINDOW(d));
        // GTK returns null for a window without a title, and a std::string must not be built from
        // null.
        s.title = t ? t : "";
        s.action = gtk_file_chooser_get_action(c);
        s.multiple = gtk_file_chooser_get_select_multiple(c);
        GSList* filters = gtk_file_chooser_list_filters(c);
        for (GSList* f = filters; f; f = f->next) {
          GtkFileFilter* filter = GTK_FILE_FILTER(f->data);
          s.filters.emplace_back(gtk_file_filter_get_name(filter));
          for (const char* name : {"a.png", "B.PNG", "c.Jpg", "d.txt", "e.png.txt"}) {
            // The filter is asked directly about made-up names, so no such files need to exist.
            // `contains` tells GTK which fields of the info are filled in; here that is the
            // display name alone.
            GtkFileFilterInfo info{};
            info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = name;
            if (gtk_file_filter_filter(filter, &info)) s.patterns_match.emplace_back(name);
          }
        }
        // GTK hands over the list but keeps the filters, so freeing the filters as well would
        // break the dialog.
        g_slist_free(filters);
        auto w = app.window(window);
        // Stays false when no window has that label, since the comparison is then skipped.
        s.transient_for_window = w && gtk_window_get_transient_for(GTK_WINDOW(d)) == w->gtk_window();
        char* folder = gtk_file_chooser_get_current_folder(c);
        s.folder = folder ? folder : "";
        // The folder is a newly allocated string that the caller must release; g_free accepts the
        // null that comes when there is no folder.
        g_free(folder);
        return s;
      },
      5s);
  return seen.value_or(Seen{});
}

// A task waiting on a picker. A test that stops early cancels the dialog before the join, so
// that a failed check never leaves a thread behind.
class Task {
 public:
  // The thread starts inside this constructor. It is the last member, so the other two are already
  // set when it begins to run.
  Task(App& app, std::shared_ptr<GtkFileDialogs> dialogs, std::function<void()> fn)
      : m_app(app), m_dialogs(std::move(dialogs)), m_thread(std::move(fn)) {}
  ~Task() { join(); }
  void join() {
    // Makes a second call harmless: a test joins by hand and the destructor then joins again.
    if (!m_thread.joinable()) return;
    // With the main queue closed, cancelling through the main loop is left out and just the wait
    // for the thread remains.
    if (m_app.main_queue().closed()) {
      m_thread.join();
      return;
    }
    // The lambdas below capture this copy by value, so they hold the dialogs themselves and do not
    // depend on the Task.
    auto dialogs = m_dialogs;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Cancels at least once, then again about every 20 ms while open_count still reports a dialog.
    // No new round starts after 5 seconds. A call without an answer counts as zero open dialogs
    // and also ends the loop.
    while (std::chrono::steady_clock::now() < deadline) {
      m_app.call_main([dialogs] { dialogs->cancel_all(); }, 5s);
      std::this_thread::sleep_for(20ms);
      if (!m_app.call_main([dialogs] { return dialogs->open_count(); }, 5s).value_or(0)) break;
    }
    m_thread.join();
  }

 private:
  App& m_app;
  std::shared_ptr<GtkFileDialogs> m_dialogs;
  std::thread m_thread;
};

// The plug-in and the test share one GtkFileDialogs, so a test can call the pickers directly and
// count the dialogs that are open.
Builder dialog_builder(std::shared_ptr<GtkFileDialogs> dialogs) {
  Builder b;
  b.assets(memory_assets({{"/index.html", kPlainPage}}));
  b.window(test_window("main"));
  b.plugin(make_dialog_plugin(dialogs));
  b.access_check(program_access());
  return b;
}


TEST(Dialogs, FolderPickerStartsInItsFolderAndAnswersIt) {
  auto dialogs = std::make_shared<GtkFileDialogs>();
  lunso::test_support::TempDir made("lunso-dialog");
  const std::string& start = made.path();
  // The result has two layers: the outer one holds an error or an answer, and the answer is an
  // optional path that is empty when the picker was cancelled.
  FolderChoice result;
  Seen seen;
  int status = run_scenario(dialog_builder(dialogs), [&](App& app) {
    std::promise<FolderChoice> picked;
    auto future = picked.get_future();
    // pick_folder blocks until the dialog is answered, so it runs on a thread of its own while
    // this one plays the user. The Task is declared after the promise and therefore destroyed
    // first, so the thread has ended before the promise goes away.
    Task task(app, dialogs, [&] { picked.set_value(dialogs->pick_folder(start, "main")); });
    ASSERT_TRUE(wait_for_chooser(app));
    // The chooser may be visible before it reports its start folder, so it is read again for up to
    // 200 rounds. Accepting comes after this, once the folder had time to settle.
    for (int i = 0; i < 200 && seen.folder != start; ++i) {
      seen = inspect(app, "main");
      std::this_thread::sleep_for(10ms);
    }
    respond(app, GTK_RESPONSE_ACCEPT);
    result = future.get();
    task.join();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen.title, "");
  EXPECT_EQ(seen.action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(seen.filters.empty());
  EXPECT_TRUE(seen.transient_for_window);
  EXPECT_EQ(seen.folder, start);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->value_or(""), start);
}

TEST(Dialogs, FilePickerHasOneFilterAndAnswersTheChosenFiles) {
  auto dialogs = std::make_shared<GtkFileDialogs>();
  lunso::test_support::TempDir made("lunso-dialog");
  const std::string& folder = made.path();
  std::string file = folder + "/photo.png";
  { std::ofstream(file) << "png"; }
  FilesChoice result;
  Seen seen;
  int status = run_scenario(dialog_builder(dialogs), [&](App& app) {
    std::promise<FilesChoice> picked;
    auto future = picked.get_future();
    Task task(app, dialogs, [&] { picked.set_value(dialogs->pick_files(NameFilter{"Image", {"png", "jpg"}}, "main")); });
    ASSERT_TRUE(wait_for_chooser(app));
    // Read before the test changes the folder or the selection, so it shows the dialog as the
    // picker set it up.
    seen = inspect(app, "main");
    // Choose the file the way the user would: its folder opens, then it is selected.
    app.call_main([&] { gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(find_chooser()), folder.c_str()); }, 5s);
    // The chooser loads the folder on its own time: a selection made before that ends can be
    // lost, and an accept without one is passed over. So the file is selected and accepted in one
    // turn of the loop, again until the choice comes.
    std::future_status chosen = std::future_status::timeout;
    for (int i = 0; i < 300 && chosen != std::future_status::ready; ++i) {
      app.call_main(
          [&] {
            GtkWidget* chooser = find_chooser();
            // An accept in an earlier round may already have closed the dialog while the future
            // was not ready yet.
            if (!chooser) return;
            GtkFileChooser* c = GTK_FILE_CHOOSER(chooser);
            gtk_file_chooser_select_filename(c, file.c_str());
            GSList* names = gtk_file_chooser_get_filenames(c);
            // An empty selection comes back as a null list; then no accept is sent and the next
            // round tries again.
            if (names) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
            // Both the list and the names in it belong to the caller.
            g_slist_free_full(names, g_free);
          },
          5s);
      chosen = future.wait_for(20ms);
    }
    // Checked before get(), which would otherwise block for good on a picker that was not
    // answered. Stopping here still runs the Task's destructor, which cancels the dialog.
    ASSERT_EQ(chosen, std::future_status::ready);
    result = future.get();
    task.join();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen.title, "");
  EXPECT_EQ(seen.action, GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(seen.multiple);
  EXPECT_EQ(seen.filters, std::vector<std::string>{"Image"});
  // B.PNG and c.Jpg show that case does not matter. e.png.txt is left out because the extension
  // must stand at the end of the name.
  EXPECT_EQ(seen.patterns_match, (std::vector<std::string>{"a.png", "B.PNG", "c.Jpg"}));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (std::vector<std::optional<std::string>>{file}));
}

TEST(Dialogs, CancelledByTheUserByItsWindowAndByTheEndOfTheLoop) {
  auto dialogs = std::make_shared<GtkFileDialogs>();
  // The start values differ from the results expected below, so a result that was not written
  // fails its check. For the same reason the count starts at 99 and falls back to 98 when the call
  // brings no answer.
  FolderChoice by_user = std::optional<std::string>("unset");
  FilesChoice by_window = std::vector<std::optional<std::string>>{};
  FolderChoice by_exit = std::optional<std::string>("unset");
  FolderChoice on_main = std::optional<std::string>("unset");
  std::thread exit_task;
  std::size_t open_after_window = 99;
  int status = run_scenario(dialog_builder(dialogs), [&](App& app) {
    // The user cancels.
    std::promise<FolderChoice> first;
    auto f1 = first.get_future();
    Task t1(app, dialogs, [&] { first.set_value(dialogs->pick_folder("/", std::nullopt)); });
    ASSERT_TRUE(wait_for_chooser(app));
    respond(app, GTK_RESPONSE_CANCEL);
    by_user = f1.get();
    t1.join();

    // The window the dialog belongs to closes while it is open.
    ASSERT_TRUE(app.create_window(test_window("win-2")));
    std::promise<FilesChoice> second;
    auto f2 = second.get_future();
    Task t2(app, dialogs, [&] { second.set_value(dialogs->pick_files(std::nullopt, "win-2")); });
    ASSERT_TRUE(wait_for_chooser(app));
    // Closing the owner must end the dialog as a cancel: the waiting task gets an empty answer,
    // and open_count drops to 0.
    app.window("win-2")->destroy();
    by_window = f2.get();
    t2.join();
    open_after_window = app.call_main([&] { return dialogs->open_count(); }, 5s).value_or(98);

    // Waiting here would block the very loop that has to deliver the user's answer, so the picker
    // must return an error instead of opening.
    on_main = app.call_main([&] { return dialogs->pick_folder("/", "main"); }, 5s).value_or(FolderChoice());

    // A picker still open when the application ends.
    exit_task = std::thread([&] { by_exit = dialogs->pick_folder("/", "main"); });
    ASSERT_TRUE(wait_for_chooser(app));
  });
  // Joined before by_exit is read, since the thread writes it. The thread was not started if an
  // earlier check ended the scenario.
  if (exit_task.joinable()) exit_task.join();
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(by_user.has_value());
  EXPECT_EQ(*by_user, std::nullopt);
  EXPECT_EQ(by_window, std::nullopt);
  EXPECT_EQ(open_after_window, 0u);
  EXPECT_EQ(on_main.error(), "a dialog cannot be awaited on the main thread");
  ASSERT_TRUE(by_exit.has_value());
  EXPECT_EQ(*by_exit, std::nullopt);
}

TEST(Dialogs, AlertShowsNothingAndConfirmIsRefused) {
  auto dialogs = std::make_shared<GtkFileDialogs>();
  Json confirm, alert;
  // Starts as true, and a failed call also gives true, so the check for false passes on a real
  // answer alone.
  bool chooser = true;
  int status = run_scenario(dialog_builder(dialogs), [&](App& app) {
    auto view = app.webview("main");
    ASSERT_TRUE(view && wait_for_page(*view));
    // The script catches the rejection and returns its text, so the refusal arrives as an ordinary
    // value that can be compared.
    confirm = page_call(*view, "try { await window.confirm('Delete?'); return 'resolved'; } catch (e) { return String(e); }");
    alert = page_call(*view, "return String(window.alert('Hello'));");
    chooser = app.call_main([] { return find_chooser() != nullptr; }, 5s).value_or(true);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(confirm, Json("Command plugin:dialog|message not allowed by ACL"));
  EXPECT_EQ(alert, Json("undefined"));
  EXPECT_FALSE(chooser);
}

} // namespace
