// Process entry: chooses between the MCP stdio bridge and the application.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>
#include <glib/gstdio.h>

#include "app/config/build_settings.h"
#include "shell/app.h"

namespace {

int run_bridge(int /*argc*/, char** /*argv*/) {
  // The bridge arrives with the local endpoints; until then the mode ends cleanly.
  return 0;
}

// Serves the stand-in interface from the frontend folder until the embedded asset store takes
// over: the path itself, with ".html", as a folder's "index.html", then "/index.html".
std::optional<lunso::shell::AssetResponse> standin_assets(std::string_view encoded_path) {
  static constexpr std::string_view kFallbackPage =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Lunso</title></head>"
      "<body style=\"font-family:sans-serif;background:#F5F7FA\"><p>Lunso</p></body></html>";
  gchar* decoded = g_uri_unescape_string(std::string(encoded_path).c_str(), nullptr);
  std::string path = decoded ? decoded : "/";
  g_free(decoded);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  bool unsafe = path.find("/..") != std::string::npos || path.find('\0') != std::string::npos;

  auto type_of = [](std::string_view p) -> std::string {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},       {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"}, {".woff2", "font/woff2"},   {".png", "image/png"},
        {".txt", "text/plain"}};
    for (const auto& [ext, type] : kTypes) {
      if (p.ends_with(ext)) return std::string(type);
    }
    return "application/octet-stream";
  };
  auto read = [](const std::string& file) -> std::optional<lunso::shell::Bytes> {
    if (!g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return lunso::shell::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string root = LUNSO_DIST_DIR;
  if (!unsafe) {
    for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
      if (auto bytes = read(root + candidate)) return lunso::shell::AssetResponse{std::move(*bytes), type_of(candidate)};
    }
  }
  if (auto bytes = read(root + "/index.html")) return lunso::shell::AssetResponse{std::move(*bytes), "text/html"};
  return lunso::shell::AssetResponse{lunso::shell::Bytes(kFallbackPage.begin(), kFallbackPage.end()), "text/html"};
}

int run_application(int /*argc*/, char** /*argv*/) {
  lunso::shell::WindowConfig main_window;
  main_window.label = "main";
  main_window.title = "Lunso";
  main_window.width = 1632;
  main_window.height = 1020;
  main_window.min_width = 880;
  main_window.min_height = 600;
  main_window.center = true;
  main_window.prevent_overflow = lunso::shell::OverflowMargin{76, 62};
  main_window.background_color = lunso::shell::Rgba{245, 247, 250, 255};

  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + lunso::config::build::kAppIdentifier;
  g_mkdir_with_parents(data_dir.c_str(), 0700);

  lunso::shell::Builder builder;
  builder.window(main_window).assets(standin_assets).web_data({data_dir, {}, {}});
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
    return 101;
  }
  (*app)->run_and_exit();
}

} // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket is an ordinary error for its writer, never the end of
  // the process. A disposition, not a handler; an ignored disposition survives exec, so every
  // child we start sets it back to the default first.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--mcp") == 0) return run_bridge(argc, argv);
  return run_application(argc, argv);
}
