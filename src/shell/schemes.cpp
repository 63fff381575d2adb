// The web context and its schemes: the asset scheme, the bridge scheme, the program's own
// schemes, and the downloads of child web views.
#include <sys/stat.h>

#include "shell/app_impl.h"

namespace lunso::shell {

namespace {

// The engine calls back a plain function with the pointer given at registration. For the two
// built-in schemes that pointer is the App::Impl itself, registered without a destroy notify, so
// nothing is freed when the registration goes.
void assets_callback(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<App::Impl*>(data)->handle_assets(request);
}

void bridge_callback(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<App::Impl*>(data)->handle_bridge(request);
}

// Callback data of one custom scheme. It is allocated in register_schemes and freed by the destroy
// notify registered with it. `entry` points into `parts.schemes`, so that container must keep its
// elements in place for as long as requests can arrive.
struct CustomScheme {
  App::Impl* app;
  const SchemeEntry* entry;
};

void custom_callback(WebKitURISchemeRequest* request, gpointer data) {
  auto* c = static_cast<CustomScheme*>(data);
  c->app->handle_custom(*c->entry, request);
}

// Changes A to Z and nothing else, so the result does not depend on the locale and bytes of a
// multi-byte character pass through: "Content-Type" gives "content-type".
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// ----- downloads of child web views -----------------------------------------------------------

struct DownloadTrack {
  App::Impl* app;
  // The label is kept rather than a pointer to the record: the web view may close while the
  // download runs, and a lookup by label then finds nothing instead of reaching a freed record.
  std::string label;
  std::string url;
  std::string destination;
  bool failed = false;
  // Set once the program has had its final notice, or has refused the download;
  // on_download_finished then stays silent.
  bool reported = false;
};

std::string path_from_destination(const char* destination) {
  if (!destination) return {};
  if (g_str_has_prefix(destination, "file://")) {
    gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
    std::string out = path ? path : "";
    g_free(path);
    return out;
  }
  return destination;
}

// A name in `dir` that nothing has yet: the suggested one, else "stem (n).ext".
std::string free_destination(const std::string& dir, const std::string& suggested) {
  // Keeping just the last component holds the file inside `dir`: a suggested "../../x.txt" becomes
  // "x.txt".
  gchar* base = g_path_get_basename(suggested.empty() ? "download" : suggested.c_str());
  std::string name = base ? base : "download";
  g_free(base);
  if (name.empty() || name == "." || name == ".." || name == "/") name = "download";
  std::string stem = name, ext;
  // The last dot splits the name, unless it is the first character: "a.tar.gz" gives "a.tar" and
  // ".gz", while ".profile" stays whole as the stem.
  if (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  struct stat st {};
  std::string candidate = dir + "/" + name;
  // lstat does not follow links, so a dangling symbolic link counts as taken. With "a.txt" and "a
  // (1).txt" present, the candidates tried are those two and then "a (2).txt", which is returned.
  for (int n = 1; lstat(candidate.c_str(), &st) == 0 && n < 10000; ++n) {
    candidate = dir + "/" + stem + " (" + std::to_string(n) + ")" + ext;
  }
  return candidate;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& d = *static_cast<DownloadTrack*>(data);
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string dir = downloads ? downloads : g_get_home_dir();
  d.destination = free_destination(dir, suggested ? suggested : "");
  WebViewImpl* v = d.app->find_webview(d.label);
  if (v && v->config.on_download && !d.app->shutting_down) {
    DownloadEvent event{DownloadEvent::Kind::Requested, d.url, d.destination, false};
    if (!v->config.on_download(event)) {
      // Marked before cancelling, because the cancelled download still goes through "failed" and
      // "finished"; without the mark the refusal would come back to the program as a Finished
      // event.
      d.reported = true;
      webkit_download_cancel(download);
      return TRUE;
    }
  }
  gchar* uri = g_filename_to_uri(d.destination.c_str(), nullptr, nullptr);
  if (uri) {
    webkit_download_set_destination(download, uri);
    g_free(uri);
  }
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadTrack*>(data)->failed = true; }

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto& d = *static_cast<DownloadTrack*>(data);
  if (d.reported) return;  // the engine reports "finished" after "failed" too: one notice
  d.reported = true;
  // Looked up afresh, since the view may have closed since the download began.
  WebViewImpl* v = d.app->find_webview(d.label);
  if (!v || !v->config.on_download || d.app->shutting_down) return;
  std::string path = path_from_destination(webkit_download_get_destination(download));
  if (path.empty()) path = d.destination;
  DownloadEvent event{DownloadEvent::Kind::Finished, d.url, std::nullopt, !d.failed};
  if (!path.empty()) event.path = path;
  v->config.on_download(event);
}

// Downloads without a known web view, those of a window's main view and those of a child without
// an `on_download` hook get no handlers here and are left to the engine.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* im = static_cast<App::Impl*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto it = view ? im->by_widget.find(view) : im->by_widget.end();
  if (it == im->by_widget.end() || !it->second->child || !it->second->config.on_download) return;
  auto* d = new DownloadTrack{im, it->second->label, {}, {}, false, false};
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  d->url = uri ? uri : "";
  // The download owns the record and deletes it when it is itself finalized, so the pointer given
  // to the three handlers below stays valid for as long as they can be called.
  g_object_set_data_full(G_OBJECT(download), "lunso-download", d,
                         [](gpointer p) { delete static_cast<DownloadTrack*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), d);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), d);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), d);
}

} // namespace

Headers request_headers(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    std::string key = ascii_lower(name ? name : "");
    // `emplace` leaves an existing entry alone, and the new value is then appended to it: "X-Tag:
    // a" followed by "x-tag: b" ends as "x-tag" with "a, b".
    auto [it, fresh] = out.emplace(key, value ? value : "");
    if (!fresh) it->second += std::string(", ") + (value ? value : "");
  }
  return out;
}

Bytes read_request_body(WebKitURISchemeRequest* request) {
  Bytes out;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return out;
  unsigned char buf[65536];
  while (true) {
    // Zero marks the end of the stream and a negative number an error; both end the loop with the
    // bytes read so far. The read is synchronous and blocks the calling thread until data comes.
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  g_object_unref(in);
  return out;
}

void finish_request(WebKitURISchemeRequest* request, int status,
                    const std::vector<std::pair<std::string, std::string>>& headers, Bytes body) {
  // The body moves to the heap and belongs to the GBytes, because the engine reads the stream
  // after this function has returned. The last reference to the GBytes deletes it, so the bytes
  // are never copied.
  auto* owned = new Bytes(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // Page script reads only headers from this list, Content-Type included.
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    // Appending rather than replacing keeps repeated names as separate headers. The content type
    // is also set on the response itself, which has its own field for it.
    soup_message_headers_append(out, name.c_str(), value.c_str());
    if (ascii_lower(name) == "content-type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  // The response takes over `out`, which is why it is not released with the other objects below.
  webkit_uri_scheme_response_set_http_headers(response, out);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Creates the web context that make_webview and connect_downloads use, so it must run before
// either of them.
void App::Impl::register_schemes() {
  const WebDataConfig& data = parts.web_data;
  WebKitWebsiteDataManager* manager = nullptr;
  if (data.data_dir.empty()) {
    // Without a data folder nothing the pages store is written to disk.
    manager = webkit_website_data_manager_new_ephemeral();
  } else {
    // Stores and caches lie directly in the data folder, under the names the file-system
    // scope refuses ("cookies", "localstorage", "databases", "WebKitCache", ...).
    std::string cache = data.cache_dir.empty() ? data.data_dir : data.cache_dir;
    manager = webkit_website_data_manager_new("base-data-directory", data.data_dir.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
    std::string cookies = data.cookie_file.empty() ? data.data_dir + "/cookies" : data.cookie_file;
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  auto add = [&](const std::string& name, WebKitURISchemeRequestCallback cb, gpointer user, GDestroyNotify notify) {
    webkit_web_context_register_uri_scheme(context, name.c_str(), cb, user, notify);
    // Secure, so that pages of every origin (also https pages in web tabs) may reach it.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  };
  add(std::string(kAssetScheme), assets_callback, this, nullptr);
  add(std::string(kBridgeScheme), bridge_callback, this, nullptr);
  // Iterates by reference, since the address of `entry` is kept after the loop.
  for (const auto& entry : parts.schemes) {
    add(entry.name, custom_callback, new CustomScheme{this, &entry},
        [](gpointer p) { delete static_cast<CustomScheme*>(p); });
  }
}

// Checks the address on the main thread, fetches the asset on the blocking pool and posts the
// answer back, because engine objects are used on the main thread. The job holds shared pointers
// and not `this`, so it does not depend on the App::Impl still existing.
void App::Impl::handle_assets(WebKitURISchemeRequest* request) {
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  GUri* uri = uri_text ? g_uri_parse(uri_text, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  // Only the asset origin itself is served: any other host would be an origin of its own.
  if (!uri || !host || std::string_view(host) != "localhost" || g_uri_get_port(uri) != -1 || !*assets) {
    if (uri) g_uri_unref(uri);
    finish_request(request, 404, {{"Access-Control-Allow-Origin", "*"}}, {});
    return;
  }
  std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
  if (path.empty()) path.push_back('/');  // not `= "/"`: a bogus -Wrestrict of GCC 12 (bug 105329)

  // Decompressing a large asset takes tens of milliseconds: off the main thread.
  std::shared_ptr<WebKitURISchemeRequest> held = hold_object(request);
  std::shared_ptr<const AssetSource> source = assets;
  std::shared_ptr<MainQueue> q = queue;
  bool spawned = runtime->spawn_blocking([held, source, path, q] {
    // Stays empty when the source finds nothing or throws; both are answered with 404.
    std::optional<AssetResponse> asset;
    try {
      asset = (*source)(path);
    } catch (...) {
      asset.reset();
    }
    q->post([held, asset = std::move(asset)]() mutable {
      if (!asset) {
        finish_request(held.get(), 404, {{"Access-Control-Allow-Origin", "*"}}, {});
        return;
      }
      finish_request(held.get(), 200,
                     {{"Content-Type", asset->content_type}, {"Access-Control-Allow-Origin", "*"}},
                     std::move(asset->bytes));
    });
  });
  // The runtime refuses jobs once it is shut down, so the request is answered here instead of
  // being left open.
  if (!spawned) finish_request(request, 503, {}, {});
}

void App::Impl::handle_custom(const SchemeEntry& entry, WebKitURISchemeRequest* request) {
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  req.uri = uri ? uri : "";
  req.headers = request_headers(request);
  req.body = read_request_body(request);

  std::string label;
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (auto it = by_widget.find(view); it != by_widget.end()) label = it->second->label;
  }
  std::shared_ptr<WebKitURISchemeRequest> held = hold_object(request);
  std::shared_ptr<MainQueue> q = queue;
  // Runs for the program's answer or, when the last responder is dropped unanswered, for the 500
  // from its state's destructor. Either can happen on any thread, hence the hop to the main one.
  SchemeResponder responder([held, q](SchemeResponse response) {
    auto finish = [held, response = std::move(response)]() mutable {
      finish_request(held.get(), response.status, response.headers, std::move(response.body));
    };
    if (q->on_main_thread()) {
      finish();
    } else {
      q->post(std::move(finish));
    }
  });
  // `req` is moved out by the call, so this closure can serve just one time: at once, or from
  // `held_calls` when the request came before the application was ready.
  auto serve = [this, &entry, label, req = std::move(req), responder]() mutable {
    entry.handler(SchemeContext{app, label}, std::move(req), responder);
  };
  if (!ready) {
    held_calls.push_back(std::move(serve));
    return;
  }
  serve();
}

// Needs the context made by register_schemes.
void App::Impl::connect_downloads() {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
}

} // namespace lunso::shell
