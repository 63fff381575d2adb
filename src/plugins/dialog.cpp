#include "plugins/dialog.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "base/sync.h"
#include "shell/app.h"

namespace lunso::shell::plugins {

namespace {

constexpr std::string_view kPageScript = R"JS((function () {
  'use strict';
  var bridge = window.__lunso;
  if (!bridge) return;
  function message(text, buttons) {
    return bridge.invoke('plugin:dialog|message', {
      message: text === undefined ? '' : String(text), title: null, kind: null, buttons: buttons
    });
  }
  window.alert = function (text) { message(text, 'Ok').catch(function () {}); };
  window.confirm = function (text) { return message(text, 'OkCancel'); };
})();
)JS";

using Done = std::function<void(GtkFileChooser*)>;  // the accepted chooser, or null when cancelled

GtkWindow* window_of(App& app, const std::string& label) {
  auto w = app.window(label);
  return w ? w->gtk_window() : nullptr;
}

// The active app window, else "main", else none.
GtkWindow* active_window(App& app) {
  for (const auto& info : app.windows()) {
    GtkWindow* w = window_of(app, info.label);
    if (w && gtk_window_is_active(w)) return w;
  }
  return window_of(app, "main");
}

} // namespace

struct GtkFileDialogs::Pending {
  GtkFileDialogs* owner = nullptr;
  GtkFileChooserNative* native = nullptr;
  GtkWindow* parent = nullptr;
  gulong parent_handler = 0;
  Done done;

  static void finish(Pending* p, bool accepted) {
    auto& open = p->owner->m_open;
    open.erase(std::remove(open.begin(), open.end(), p), open.end());
    if (p->parent && p->parent_handler) g_signal_handler_disconnect(p->parent, p->parent_handler);
    g_signal_handlers_disconnect_by_data(p->native, p);
    Done done = std::move(p->done);
    if (done) done(accepted ? GTK_FILE_CHOOSER(p->native) : nullptr);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(p->native));
    g_object_unref(p->native);
    delete p;
  }

  static void on_response(GtkNativeDialog*, gint response, gpointer data) {
    finish(static_cast<Pending*>(data), response == GTK_RESPONSE_ACCEPT);
  }

  static void on_parent_destroy(GtkWidget*, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    p->parent_handler = 0;  // the window is going: nothing to disconnect from
    p->parent = nullptr;
    finish(p, false);
  }
};

std::string extension_glob(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (lower != upper) {
      out += '[';
      out += lower;
      out += upper;
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Opens a chooser on the main thread; `done` is called once, on the main thread.
void open_chooser(GtkFileDialogs& owner, std::vector<GtkFileDialogs::Pending*>& open, App& app,
                  GtkFileChooserAction action, const std::optional<std::string>& start,
                  const std::optional<NameFilter>& filter, const std::optional<std::string>& window, Done done) {
  GtkWindow* parent = window ? window_of(app, *window) : active_window(app);
  if (window && !parent) {
    done(nullptr);  // the caller's window has gone
    return;
  }
  // No title, no accept or cancel label of our own.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (action == GTK_FILE_CHOOSER_ACTION_OPEN) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (start) gtk_file_chooser_set_current_folder(chooser, start->c_str());
  if (filter) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter->name.c_str());
    for (const auto& ext : filter->extensions) gtk_file_filter_add_pattern(f, extension_glob(ext).c_str());
    gtk_file_chooser_add_filter(chooser, f);
  }
  auto* p = new GtkFileDialogs::Pending{&owner, native, parent, 0, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(GtkFileDialogs::Pending::on_response), p);
  if (parent) {
    p->parent_handler = g_signal_connect(parent, "destroy", G_CALLBACK(GtkFileDialogs::Pending::on_parent_destroy), p);
  }
  open.push_back(p);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

} // namespace

GtkFileDialogs::~GtkFileDialogs() = default;

FolderChoice GtkFileDialogs::pick_folder(const std::string& start, const std::optional<std::string>& window) {
  if (!m_app) return std::unexpected(std::string("the dialogs are not attached to the application"));
  if (m_app->on_main_thread()) return std::unexpected(std::string("a dialog cannot be awaited on the main thread"));
  auto [tx, rx] = base::OneShot<FolderChoice>::make();
  auto sender = std::make_shared<base::OneShot<FolderChoice>::Sender>(std::move(tx));
  auto self = shared_from_this();
  m_app->post_main([self, start, window, sender] {
    open_chooser(*self, self->m_open, *self->m_app, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, start, std::nullopt, window,
                 [sender](GtkFileChooser* chooser) {
                   if (!chooser) {
                     sender->send(FolderChoice(std::nullopt));
                     return;
                   }
                   GFile* file = gtk_file_chooser_get_file(chooser);
                   if (!file) {
                     sender->send(FolderChoice(std::nullopt));
                     return;
                   }
                   char* path = g_file_get_path(file);
                   if (path) {
                     sender->send(FolderChoice(std::optional<std::string>(path)));
                   } else {
                     char* uri = g_file_get_uri(file);
                     sender->send(FolderChoice(std::unexpected("the chosen folder is not a local path: " +
                                                               std::string(uri ? uri : ""))));
                     g_free(uri);
                   }
                   g_free(path);
                   g_object_unref(file);
                 });
  });
  // No limit: the dialog stays open as long as the user wants. It answers when it closes, when
  // its window goes, or (the work dropped unrun) when the main loop has ended.
  auto r = rx.wait();
  if (!r) return FolderChoice(std::nullopt);
  return std::move(*r);
}

FilesChoice GtkFileDialogs::pick_files(const std::optional<NameFilter>& filter,
                                       const std::optional<std::string>& window) {
  if (!m_app || m_app->on_main_thread()) return std::nullopt;
  auto [tx, rx] = base::OneShot<FilesChoice>::make();
  auto sender = std::make_shared<base::OneShot<FilesChoice>::Sender>(std::move(tx));
  auto self = shared_from_this();
  m_app->post_main([self, filter, window, sender] {
    open_chooser(*self, self->m_open, *self->m_app, GTK_FILE_CHOOSER_ACTION_OPEN, std::nullopt, filter, window,
                 [sender](GtkFileChooser* chooser) {
                   if (!chooser) {
                     sender->send(FilesChoice());
                     return;
                   }
                   std::vector<std::optional<std::string>> out;
                   GSList* files = gtk_file_chooser_get_files(chooser);
                   for (GSList* it = files; it; it = it->next) {
                     char* path = g_file_get_path(G_FILE(it->data));
                     out.push_back(path ? std::optional<std::string>(path) : std::nullopt);
                     g_free(path);
                   }
                   g_slist_free_full(files, g_object_unref);
                   sender->send(FilesChoice(std::move(out)));
                 });
  });
  auto r = rx.wait();
  if (!r) return std::nullopt;
  return std::move(*r);
}

void GtkFileDialogs::cancel_all() {
  if (!m_app) return;
  m_app->assert_main_thread("GtkFileDialogs::cancel_all");
  auto open = m_open;
  for (Pending* p : open) Pending::finish(p, false);
}

std::size_t GtkFileDialogs::open_count() const {
  if (m_app) m_app->assert_main_thread("GtkFileDialogs::open_count");
  return m_open.size();
}

std::string_view dialog_page_script() { return kPageScript; }

Plugin make_dialog_plugin(std::shared_ptr<GtkFileDialogs> dialogs) {
  Plugin p;
  p.name = "dialog";
  p.scripts.emplace_back(kPageScript);
  p.init = [dialogs](App& app) -> std::expected<void, std::string> {
    dialogs->attach(app);
    return {};
  };
  p.on_exit = [dialogs](App&) { dialogs->cancel_all(); };
  return p;
}

} // namespace lunso::shell::plugins
