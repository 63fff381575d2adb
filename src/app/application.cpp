/*
 * Starts the program and ties its parts together, from the process entry to the clean-up at exit.
 * main first deals with the special modes, a clipboard child or a bridge, and otherwise calls run.
 * There the single instance is claimed, the configuration and access tables are built, callbacks
 * are put on the shell builder, and once the shell exists the commands are registered and the
 * event loop takes over. The callbacks share one Running object that is filled step by step, so
 * some of them must cope with parts not yet set.
 */
#include "app/application.h"

#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "acl/access_control.h"
#include "base/executable.h"
#include "base/memory.h"
#include "app/commands.h"
#include "config/app_dirs.h"
#include "config/asset_request.h"
#include "app/desktop_adapters.h"
#include "dispatch/dispatcher.h"
#include "app/lunso_shell_plugin.h"
#include "desktop/loopback/media_scheme.h"
#include "app/self_update.h"
#include "app/startup.h"
#include "app/state_setup.h"
#include "desktop/agent/runs.h"
#include "base/start_timeline.h"
#include "desktop/windows/app_windows.h"
#include "desktop/windows/instance.h"
#include "desktop/mcp/stdio_bridge.h"
#include "desktop/mcp/endpoint.h"
#include "desktop/windows/opened.h"
#include "desktop/agent/unix_path.h"
#include "desktop/os/linux/windows/app_window_ops.h"
#include "desktop/os/linux/integration/clipboard_gtk.h"
#include "desktop/os/linux/windows/nav_guard_plugin.h"
#include "desktop/os/linux/windows/tray_sni.h"
#include "desktop/os/linux/web/web_tabs.h"
#include "desktop/os/linux/update/update_linux.h"
#include "desktop/os/linux/windows/window_wiring.h"
#include "plugins/shell_plugins.h"
#include "plugins/sql_plugin.h"

namespace lunso::app {
namespace {

constexpr std::string_view kMediaScheme = "workspace-media";

// _Exit ends the process without destructors, exit handlers or a flush of the C streams, which is
// why stderr is flushed by hand first.
[[noreturn]] void fatal(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

std::optional<std::string> data_dir_text() {
  auto dir = config::app_data_dir();
  if (!dir) return std::nullopt;
  return dir->string();
}

// The asset scheme over the embedded store.
shell::AssetSource embedded_assets(const config::AssetStore* store) {
  // The lambda keeps the bare pointer, so the store must outlive the shell. A null store answers
  // every path with nothing, just like a path that is not found.
  return [store](std::string_view path) -> std::optional<shell::AssetResponse> {
    if (!store) return std::nullopt;
    auto found = config::resolve_asset_request(*store, path);
    if (!found) return std::nullopt;
    return shell::AssetResponse{shell::Bytes(found->bytes.begin(), found->bytes.end()), std::move(found->content_type)};
  };
}

// The labels of the web views attached to a window, for the dispatcher's window argument.
dispatch::DispatchHooks dispatch_hooks(shell::App& app) {
  dispatch::DispatchHooks hooks;
  // The window list is read anew on each call, so the answer follows web views that come and go.
  // An unknown label gives an empty list, not an error. The app is held by reference and must
  // outlive the hooks.
  hooks.webviews_of = [&app](std::string_view label) {
    for (auto& info : app.windows()) {
      if (info.label == label) return info.webviews;
    }
    return std::vector<std::string>{};
  };
  return hooks;
}

// Owned by `run` for the life of the process (the event loop never returns to it).
struct Running {
  config::AppContext context;
  std::shared_ptr<acl::AccessControl> access;
  shell::plugins::ShellServices services;
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
  SetupDeps setup;
  std::shared_ptr<clipboard::Clipboard> clipboard;  // set once the shell is built
};

} // namespace

int run_mcp_bridge(const std::optional<std::string>& endpoint, const std::optional<std::string>& panel) {
  return mcp::run_bridge(endpoint, panel);
}

std::optional<int> run_if_bridge(std::span<const std::string> args) {
  Mode mode = choose_mode(args);
  const auto* bridge = std::get_if<BridgeMode>(&mode);
  // No value tells main to go on with the normal start; a number is the bridge's result and
  // becomes the exit status.
  if (!bridge) return std::nullopt;
  return run_mcp_bridge(bridge->endpoint, bridge->panel);
}

void before_build() {
  apply_dmabuf_rule();
  os::unix_path::start();
}

void raise_main(shell::App& app, const std::optional<std::string>& token) {
  auto main = app.window("main");
  // The main window may be gone by the time a second launch asks for it; then nothing is raised.
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
  if (GtkWindow* gtk = main->gtk_window()) {
    // The token comes from the second launch and has to be set before the window is presented,
    // because presenting is what asks for the focus.
    if (token) gtk_window_set_startup_id(gtk, token->c_str());
    gtk_window_present(gtk);
  }
}

// Runs the setup steps in order while the shell is being built. A step that reports an error ends
// the setup at once, and its error is returned, so later steps can count on the earlier ones. The
// marks between them record how far the start has come.
std::expected<void, std::string> setup_step(shell::App& app, const SetupDeps& deps) {
  vault::AllowFolder allow;
  if (deps.allow_folder) {
    // Turns the yes-or-no answer of the file-system plug-in into an error text that names the
    // folder. Without deps.allow_folder the function stays empty, and init_vault gets it that way.
    allow = [f = deps.allow_folder](const std::string& folder) -> std::expected<void, std::string> {
      if (!f(folder)) return std::unexpected("cannot allow " + folder + " in the file-system scope");
      return {};
    };
  }
  base::start_mark("setup: start");
  if (auto r = init_vault(app, allow); !r) return r;
  base::start_mark("setup: vault");
  if (auto r = init_mcp(app); !r) return r;
  base::start_mark("setup: mcp");
  register_drop_state(app);
  // Covers the windows that exist at this moment; one opened later is not reached by this loop.
  for (const auto& info : app.windows()) {
    if (!app_windows::is_app_label(info.label)) continue;
    if (auto window = app.window(info.label)) os::wire_window(app, *window);
  }
  tray::TrayDeps tray_deps;
  tray_deps.data_dir = []() -> std::optional<std::filesystem::path> {
    auto dir = config::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir;
  };
  tray_deps.notify = deps.notify;
  tray_deps.icon = config::default_window_icon();
  base::start_mark("setup: windows wired");
  // tray_deps is moved away here, so all its fields have to be set above.
  if (auto r = tray::init(app, std::move(tray_deps)); !r) return r;
  base::start_mark("setup: tray");
  instance::listen_for_second_launch(app, [&app](const std::optional<std::string>& token) { raise_main(app, token); });
  base::start_mark("setup: single instance listening");
  register_agents(app);
  base::start_mark("setup: agents");
  auto updated = update_init(app, [&app](shell::Plugin plugin) { return app.add_plugin(std::move(plugin)); });
  base::start_mark("setup: update");
  // As the last step, its error is also the result of the whole setup; the mark is recorded either
  // way.
  return updated;
}

void on_page_load(shell::App& app, const shell::WebView& view, const shell::PageLoad& load) {
  if (view.label() == "main") {
    base::start_mark(load.kind == shell::PageLoadKind::Started ? "main: page load started" : "main: page load finished");
  }
  // The rest is for the start of a load, when the old page is going away; a finished load changes
  // nothing more.
  if (load.kind != shell::PageLoadKind::Started) return;
  if (view.label() == "main") mcp::page_loading(app);
  // A view labelled "web-..." lives inside a window too. Without this return, a tab that follows a
  // link would close the tabs of its own window, itself included.
  if (view.label().starts_with("web-")) return;
  os::close_tabs_of(app, view.window_label());
}

// All three handlers get the same event object by reference, one after another, so a change made
// by the first is visible to the others.
void on_window_event(shell::App& app, const shell::Window& window, shell::WindowEvent& event) {
  tray::on_window_event(app, window, event);
  os::on_app_window_event(app, window, event);
  agent::on_window_event(app, window.label(), event);
}

void on_run_event(shell::App& app, shell::RunEvent& event) {
  // Clean-up hangs on the exit event because the event loop does not return to run, so destructors
  // there cannot do it.
  if (event.kind() != shell::RunEvent::Kind::Exit) return;
  agent::kill_all_runs(app);
  mcp::remove_endpoint(app);
  instance::release();
  tray::before_exit(app);
}

// Returns only when the claim is refused. Otherwise the process ends in the event loop or, if the
// configuration or the shell cannot be built, through fatal.
void run(std::span<const std::string> args) {
  base::start_mark("run");
  std::optional<std::string> startup_file = opened::path_argument(args);
  // Comes before the helper, the configuration and the shell, so a second launch leaves without
  // starting any of them. The file argument goes along with the claim.
  if (!instance::claim(startup_file)) return;
  base::start_mark("single instance claimed");
  // Only the application reads the clipboard; the helper starts while the program loads.
  std::shared_ptr<base::ForkServer> clipboard_helper;
  // If the path of the executable cannot be found, the pointer stays null and the start goes on
  // without the helper.
  if (auto exe = base::current_executable()) clipboard_helper = os::start_clipboard_helper(*exe);
  before_build();

  auto built = build_context_on_thread(build_start_context);
  if (!built) fatal(built.error().text);
  base::start_mark("configuration built");

  // Lives until the process ends inside the event loop.
  auto* running = new Running{std::move(built->context), nullptr, {}, nullptr, {}, nullptr};
  running->access = std::make_shared<acl::AccessControl>(std::move(built->tables));
  // The tables were moved into the access control one line earlier, so they are read from there;
  // built->tables no longer holds them.
  running->services = shell::plugins::make_shell_services(running->access->tables());
  auto& services = running->services;

  shell::Builder builder;
  builder.plugin(shell::plugins::make_dialog_plugin(services.dialogs));
  builder.plugin(os::nav_guard_plugin());
  register_oauth(builder.state());
  register_opened(builder.state(), startup_file);
  builder.on_command([running](shell::AppHandle&, shell::Invoke&& call, shell::Responder responder) {
    // The dispatcher needs the finished shell, but this handler must be installed before the shell
    // is built. Until the dispatcher is set, the handler returns false.
    if (!running->dispatcher) return false;
    return running->dispatcher->dispatch_command(std::move(call), responder);
  });
  register_app_windows(builder.state());
  builder.uri_scheme(
      std::string(kMediaScheme),
      [](shell::SchemeContext context, shell::SchemeRequest request, shell::SchemeResponder responder) {
        shell::App* app = context.app;
        if (!app) return;
        // Reading media can take long: never on the main thread.
        app->spawn_blocking([app, label = std::move(context.webview_label), request = std::move(request),
                             responder = std::move(responder)] { responder.respond(media::respond(*app, label, request)); });
      },
      shell::SchemeOrigin::Local);
  builder.on_page_load(on_page_load);
  builder.plugin(shell::plugins::make_opener_plugin(services.opener));
  builder.plugin(shell::plugins::make_sql_plugin(services.sql));
  builder.plugin(shell::plugins::make_fs_plugin(services.fs));
  builder.plugin(shell::plugins::make_notification_plugin(services.notifier));
  builder.plugin(lunso_shell_plugin());
  for (auto& plugin : shell::plugins::built_in_plugins(services)) builder.plugin(std::move(plugin));
  builder.on_window_event(on_window_event);
  // The lambda holds its own share of the file-system service, so it stays valid however long the
  // setup keeps it.
  running->setup.allow_folder = [fs = services.fs](const std::string& folder) { return fs->allow_directory(folder, true); };
  running->setup.notify = [notifier = services.notifier](const std::string& title,
                                                         const std::string& body) -> std::expected<void, std::string> {
    auto shown = notifier->show(title, body);
    if (!shown) return std::unexpected(shown.error());
    return {};
  };
  // Only the pointer is captured; the setup fields are read when the setup runs, during or after
  // the build, and are filled by then.
  builder.setup([running](shell::App& app) { return setup_step(app, running->setup); });
  builder.on_run_event(on_run_event);
  // The pages' own paste first probes the clipboard as the clipboard commands read it, in a
  // bounded child; the engine reads it only after an owner that answered in time.
  builder.paste_source([running](shell::App& app, shell::PasteAnswer answer) {
    // A local copy keeps the clipboard alive while the worker probes it. Before the shell is built
    // there is none, and the page gets an empty answer at once instead of waiting.
    std::shared_ptr<clipboard::Clipboard> clip = running->clipboard;
    if (!clip) return answer({});
    app.spawn_blocking([clip, answer = std::move(answer)] { answer(os::paste_choice(clip->paste_probe())); });
  });

  const config::AppConfig& cfg = running->context.config;
  // A configuration without a "main" window is no error here; the builder is then simply given no
  // window.
  if (const auto* main_window = cfg.find_window("main")) builder.window(os::shell_window_config(*main_window));
  builder.assets(embedded_assets(running->context.assets));
  auto access = running->access;
  // Shares the same access control whose tables set up the services, so the check and the plug-ins
  // go by the same rules.
  builder.access_check([access](const shell::Invoke& call) { return access->check(call); });
  if (auto data = data_dir_text()) builder.web_data({*data, {}, {}});

  auto app = builder.build();
  if (!app) fatal("error while building the application: " + app.error());
  shell::App& shell_app = **app;
  base::start_mark("shell built");

  Deps deps;
  deps.vault_desktop = shell::plugins::make_vault_desktop(services.desktop);
  // Reads run in the helper's workers; without the helper in a copy of this very executable,
  // also after an update replaced the file.
  deps.system_clipboard = os::make_gtk_clipboard(shell_app, "/proc/self/exe", std::move(clipboard_helper));
  // From here on the paste source above finds a clipboard to probe.
  running->clipboard = deps.system_clipboard;
  deps.workspace_desktop = make_workspace_desktop(deps.system_clipboard, services.desktop);
  deps.clipboard = make_clipboard_files(deps.system_clipboard);
  deps.picker = make_file_picker(services.desktop);
  if (auto data = data_dir_text()) {
    deps.app_data_dir = *data;
  } else {
    // A missing data folder does not stop the start. The error is stored in place of the path, so
    // commands that need the folder can report the reason.
    deps.app_data_dir = std::unexpected(config::app_data_dir().error());
  }
  deps.window_ops = os::shell_window_ops(cfg);
  deps.tab_host = os::shell_tab_host();
  deps.platform.set_fullscreen = [&shell_app](const std::string& label, bool on) -> std::expected<void, std::string> {
    // Looks the window up by label on each call, since it may have been closed since the last one;
    // then the caller gets an error.
    auto window = shell_app.window(label);
    if (!window) return std::unexpected("window not found: " + label);
    return window->set_fullscreen(on);
  };
  deps.platform.find_deb_install = [] { return os::installed(); };
  // Set before the commands are registered, because they are registered on it, and before the
  // event loop starts. It keeps references to the shell, as do several lambdas above.
  running->dispatcher = std::make_unique<dispatch::Dispatcher>(shell_app, dispatch_hooks(shell_app));
  register_commands(*running->dispatcher, shell_app, std::move(deps));
  base::start_mark("commands registered");

  // release gives up ownership on purpose, so the shell is never destroyed and the references held
  // by the dispatcher and the callbacks stay valid until the process ends.
  app->release()->run_and_exit();
}

int main(int argc, char** argv) {
  // A write to a closed pipe or socket is an ordinary error for its writer, never the end of
  // the process. A disposition, not a handler; children set it back to the default.
  std::signal(SIGPIPE, SIG_IGN);
  base::return_large_blocks();
  // A child this program started to read the clipboard for it.
  if (auto status = os::run_clipboard_reader_if_asked()) return *status;
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  // A null argument becomes an empty string, since building a std::string from a null pointer is
  // undefined.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  // Tested before run, so a bridge process does not reach the single-instance claim made there.
  if (auto status = run_if_bridge(args)) return *status;
  run(args);
  // Reached when the claim was refused; that launch counts as a success.
  return 0;
}

} // namespace lunso::app
