#pragma once
// What a page's call looks like once the bridge has received it, and how it is answered.
// Pure C++: the dispatcher and its tests use these types without GTK.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace lunso::shell {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<unsigned char>;

// Request headers as the page sent them, names lower-cased (HTTP names are case-insensitive).
using Headers = std::map<std::string, std::string>;

// A call's body: a JSON value, or raw bytes (an ArrayBuffer or typed array on the page side).
using Body = std::variant<Json, Bytes>;

struct Rejection {
  std::string message;
};

// What goes back to the page: a JSON value, raw bytes, or one rejection string.
using Reply = std::variant<Json, Bytes, Rejection>;

struct Invoke {
  std::string command;          // the name as sent, byte for byte
  Body body;                    // JSON (an object for most commands) or raw bytes
  Headers headers;              // the request's headers
  std::string webview_label;    // the calling web view, identified by the engine
  std::string window_label;     // the window that holds it
  std::string origin;           // the calling page's origin, e.g. "lunso://localhost"
  bool local_origin = false;    // the page is one of the application's own (asset scheme or a local scheme)
};

// Answers one call exactly once, from any thread. Dropping a responder unanswered
// rejects the call, so a page's promise never hangs.
class Responder {
 public:
  using Finish = std::function<void(Reply)>;
  explicit Responder(Finish finish) : m_state(std::make_shared<State>(std::move(finish))) {}

  void resolve(Json value) const { finish(Reply(std::move(value))); }
  void resolve_bytes(Bytes bytes) const { finish(Reply(std::move(bytes))); }
  void reject(std::string message) const { finish(Reply(Rejection{std::move(message)})); }
  void respond(Reply reply) const { finish(std::move(reply)); }

 private:
  struct State {
    explicit State(Finish f) : finish(std::move(f)) {}
    ~State() {
      if (finish) finish(Reply(Rejection{"the command ended without an answer"}));
    }
    std::mutex m;
    Finish finish;
  };
  void finish(Reply reply) const {
    Finish f;
    {
      std::lock_guard lock(m_state->m);
      std::swap(f, m_state->finish);  // a call is answered once; a second answer is dropped
    }
    if (f) f(std::move(reply));
  }
  std::shared_ptr<State> m_state;
};

} // namespace lunso::shell
