// The command bridge: the page script that offers `window.__lunso`, and the native side of its
// transport, a POST to the bridge scheme per call.
#include "base/text.h"
#include <cstdio>

#include "base/json.h"
#include "base/random.h"
#include "shell/app_impl.h"

namespace lunso::shell {

namespace {

// The page side. It runs at document start in every frame, before any page script, and keeps
// its own references to what it uses, so that a page that replaces fetch, Reflect or the object
// prototypes later never sees the call key. Calls answer a promise: the JSON reply, an
// ArrayBuffer for a raw reply, or a rejection with the command's one string.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__lunso')) return;
  var KEY = '@CALL_KEY@';
  var ENDPOINT = 'lunso-ipc://localhost/';
  var fetchFn = window.fetch;
  var apply = Reflect.apply;
  var create = Object.create;
  var keys = Object.keys;
  var isArray = Array.isArray;
  var isView = ArrayBuffer.isView;
  var ArrayBufferType = ArrayBuffer;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var encode = encodeURIComponent;
  var PromiseType = Promise;
  var listeners = new Map();

  function put(headers, name, value) {
    var lower = String(name).toLowerCase();
    if (lower === 'content-type' || lower === 'lunso-invoke-key') return;
    headers[name] = String(value);
  }

  function invoke(cmd, args, options) {
    var body, type;
    try {
      if (args instanceof ArrayBufferType || isView(args)) {
        body = args;
        type = 'application/octet-stream';
      } else {
        body = stringify(args === undefined ? {} : args);
        type = 'application/json';
      }
    } catch (e) {
      return PromiseType.reject(e);
    }
    var headers = create(null);
    var given = options && options.headers;
    if (given) {
      if (isArray(given)) {
        given.forEach(function (pair) { put(headers, pair[0], pair[1]); });
      } else if (typeof given.forEach === 'function') {
        given.forEach(function (value, name) { put(headers, name, value); });
      } else {
        keys(given).forEach(function (name) { put(headers, name, given[name]); });
      }
    }
    headers['Content-Type'] = type;
    headers['Lunso-Invoke-Key'] = KEY;
    var init = create(null);
    init.method = 'POST';
    init.body = body;
    init.headers = headers;
    return apply(fetchFn, window, [ENDPOINT + encode(String(cmd)), init]).then(function (response) {
      var contentType = response.headers.get('Content-Type') || '';
      if (response.status === 200 && contentType.indexOf('application/octet-stream') === 0) {
        return response.arrayBuffer();
      }
      return response.text().then(function (text) {
        var value;
        try { value = parse(text); } catch (e) { value = text; }
        if (response.status === 200) return value;
        throw value;
      });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return PromiseType.reject(new TypeError('the handler must be a function'));
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = { handler: handler };
    set.add(entry);
    return PromiseType.resolve(function unlisten() { set.delete(entry); });
  }

  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry.handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  Object.defineProperty(window, '__lunso', {
    value: Object.freeze({ invoke: invoke, listen: listen, _dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The command name is the address's path after the host, percent-encoded by the page.
std::string command_name(std::string_view uri) {
  std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::size_t path = uri.find('/', scheme_end + 3);
  if (path == std::string_view::npos) return {};
  std::string_view rest = uri.substr(path + 1);
  std::size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return percent_decode(rest);
}

std::string scheme_of(std::string_view origin) {
  std::size_t end = origin.find("://");
  return end == std::string_view::npos ? std::string() : std::string(origin.substr(0, end));
}

void finish_reply(WebKitURISchemeRequest* request, Reply reply) {
  std::vector<std::pair<std::string, std::string>> headers{{"Access-Control-Allow-Origin", "*"}};
  if (const Json* json = std::get_if<Json>(&reply)) {
    std::string text = base::dump_json(*json);
    headers.emplace_back("Content-Type", "application/json");
    finish_request(request, 200, headers, Bytes(text.begin(), text.end()));
  } else if (Bytes* bytes = std::get_if<Bytes>(&reply)) {
    headers.emplace_back("Content-Type", "application/octet-stream");
    finish_request(request, 200, headers, std::move(*bytes));
  } else {
    std::string text = base::dump_json(Json(std::get<Rejection>(reply).message));
    headers.emplace_back("Content-Type", "application/json");
    finish_request(request, 400, headers, Bytes(text.begin(), text.end()));
  }
}

} // namespace

std::string bridge_script(std::string_view call_key) {
  std::string script(kBridgeScript);
  std::size_t at = script.find("@CALL_KEY@");
  script.replace(at, 10, call_key);
  return script;
}

std::string percent_decode(std::string_view text) { return base::percent_decode(text); }

std::string origin_of(std::string_view url) {
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return "null";
  std::string scheme = lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  const char* host = g_uri_get_host(uri);
  int port = g_uri_get_port(uri);
  std::string out;
  if (scheme == "blob") {
    // A blob address carries the origin of the page that made it.
    const char* inner = g_uri_get_path(uri);
    out = inner ? origin_of(inner) : "null";
  } else if (!host || !*host) {
    out = "null";
  } else {
    bool web = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
    out = scheme + "://" + (web ? lower(host) : std::string(host));
    int default_port = (scheme == "http" || scheme == "ws") ? 80 : (scheme == "https" || scheme == "wss") ? 443 : scheme == "ftp" ? 21 : -1;
    // Appended, not `":" + std::string`: a bogus -Wrestrict of GCC 12 (bug 105329).
    if (port >= 0 && port != default_port) {
      out += ':';
      out += std::to_string(port);
    }
  }
  g_uri_unref(uri);
  return out;
}

void App::Impl::handle_bridge(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "OPTIONS") {
    finish_request(request, 204,
                   {{"Access-Control-Allow-Origin", "*"},
                    {"Access-Control-Allow-Methods", "POST"},
                    {"Access-Control-Allow-Headers", "*"}},
                   {});
    return;
  }
  Headers headers = request_headers(request);
  auto key = headers.find(lower(kCallKeyHeader));
  if (key == headers.end() || !base::constant_time_equal(key->second, call_key)) {
    // Not a call made through the bridge script: nobody gets an answer. The key is never written.
    std::fputs("lunso: dropped a command call without the call key\n", stderr);
    finish_request(request, 403, {}, {});
    return;
  }
  headers.erase(key);

  // The caller is whoever the engine says made the request, never what the page claims.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto found = view ? by_widget.find(view) : by_widget.end();
  if (found == by_widget.end()) {
    finish_request(request, 403, {}, {});
    return;
  }
  const WebViewImpl& caller = *found->second;

  Invoke call;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  call.command = command_name(uri ? uri : "");
  call.webview_label = caller.label;
  call.window_label = caller.window_label;
  // The engine sets Origin on every POST it makes, from the frame that made it (an inline frame
  // has its parent's origin, a sandboxed one "null", another site's frame that site's); a page
  // script cannot set or change it. The web view's address would name the top page only, so a
  // call without Origin counts as coming from nowhere in particular.
  auto o = headers.find("origin");
  call.origin = o == headers.end() ? std::string("null") : origin_of(o->second);
  call.local_origin = call.origin == kAssetOrigin;
  if (!call.local_origin) {
    std::string scheme = scheme_of(call.origin);
    for (const auto& s : parts.schemes) {
      if (s.origin == SchemeOrigin::Local && s.name == scheme) call.local_origin = true;
    }
  }

  std::shared_ptr<WebKitURISchemeRequest> held = hold_object(request);
  std::shared_ptr<MainQueue> q = queue;
  Responder responder([q, held](Reply reply) {
    auto finish = [held, reply = std::move(reply)]() mutable { finish_reply(held.get(), std::move(reply)); };
    if (q->on_main_thread()) {
      finish();
    } else {
      q->post(std::move(finish));
    }
  });

  auto type = headers.find("content-type");
  const bool raw = type != headers.end() && lower(type->second).starts_with("application/octet-stream");
  call.headers = std::move(headers);

  // Refused before the body is read: a page that may not call anything must not make the
  // main thread read and parse a body of any size either.
  if (parts.access) {
    if (auto refusal = parts.access(call)) {
      responder.reject(*refusal);
      return;
    }
  } else if (!call.local_origin) {
    responder.reject("Command " + call.command + " not allowed by ACL");
    return;
  }

  Bytes body = read_request_body(request);
  if (raw) {
    call.body = std::move(body);
  } else if (body.empty()) {
    call.body = Json(nullptr);
  } else {
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    auto parsed = base::parse_strict(text, base::JsonParseOptions{false, 512});
    if (!parsed) {
      responder.reject("invalid JSON body: " + parsed.error());
      return;
    }
    call.body = std::move(*parsed);
  }

  auto route = [this, call = std::move(call), responder]() mutable {
    const std::string name = call.command;
    if (name.starts_with("plugin:")) {
      std::size_t bar = name.find('|', 7);
      if (bar != std::string::npos) {
        std::string plugin = name.substr(7, bar - 7);
        std::string command = name.substr(bar + 1);
        for (std::size_t i = 0; i < plugins.size(); ++i) {
          if (plugins[i].name != plugin) continue;
          auto handler = plugins[i].on_command;
          if (handler && handler(*app, command, std::move(call), responder)) return;
          break;
        }
      }
    } else if (parts.command) {
      auto handler = parts.command;
      if (handler(*app, std::move(call), responder)) return;
    }
    responder.reject("Command " + name + " not found");
  };
  if (!ready) {
    held_calls.push_back(std::move(route));  // the setup step has not returned yet
    return;
  }
  route();
}

void App::Impl::serve_held_calls() {
  auto calls = std::move(held_calls);
  held_calls.clear();
  for (auto& c : calls) c();
}

} // namespace lunso::shell
