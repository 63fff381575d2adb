#pragma once
// URI schemes served by the program: the asset source behind the built-in asset scheme, and
// the request, response and one-shot responder of a custom scheme.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/invoke.h"

namespace lunso::shell {

// One asset: its bytes as served and their content type.
struct AssetResponse {
  Bytes bytes;
  std::string content_type;
};

// Resolves the path of an asset request (as it stands in the address: leading "/", still
// percent-encoded, no query) to the asset to serve, or nothing (answered 404). Called off the
// main thread, several at once.
using AssetSource = std::function<std::optional<AssetResponse>(std::string_view path)>;

struct SchemeRequest {
  std::string method;
  std::string uri;
  Headers headers;  // names lower-cased
  Bytes body;       // empty without a body
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

// Answers one scheme request once, from any thread. A responder dropped unanswered answers
// 500 with no body, so the engine never waits forever.
class SchemeResponder {
 public:
  using Finish = std::function<void(SchemeResponse)>;
  explicit SchemeResponder(Finish finish) : m_state(std::make_shared<State>(std::move(finish))) {}

  void respond(SchemeResponse response) const {
    Finish f;
    {
      std::lock_guard lock(m_state->m);
      std::swap(f, m_state->finish);
    }
    if (f) f(std::move(response));
  }

 private:
  struct State {
    explicit State(Finish f) : finish(std::move(f)) {}
    ~State() {
      if (finish) finish(SchemeResponse{500, {}, {}});
    }
    std::mutex m;
    Finish finish;
  };
  std::shared_ptr<State> m_state;
};

class App;

// Who asked: the application and the label of the requesting web view ("" when the engine
// names no web view the shell knows).
struct SchemeContext {
  App* app = nullptr;
  std::string webview_label;
};

// Called on the main thread for each request; answers through the responder, now or later.
using SchemeHandler = std::function<void(SchemeContext, SchemeRequest, SchemeResponder)>;

enum class SchemeOrigin {
  Local,   // pages served by it count as the application's own (the bridge sets local_origin)
  Remote,
};

} // namespace lunso::shell
