#pragma once
// Browser sign-in: a loopback listener that the sign-in page in the user's browser is finally
// redirected to ("/auth/callback?s={nonce}&code=…"). "oauth_listen" binds it, "oauth_wait" waits
// for the redirect's code or error, and the browser tab is held until "oauth_finish" says whether
// the sign-in completed, then shown a success or failure page. One sign-in runs at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/fd.h"
#include "base/json.h"

namespace lunso::dispatch {
class Dispatcher;
}
namespace lunso::shell {
class AppHandle;
}

namespace lunso::oauth {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxReaders = 8;
inline constexpr std::size_t kMaxLine = 8192;
inline constexpr Millis kPoll{100};

// The language of the browser pages.
enum class Lang { En, Zh, De };
std::string_view lang_code(Lang lang);
// "zh…" Chinese, "de…" German (ASCII letters folded), anything else English.
Lang page_lang(std::string_view lang);

// How long things may take; tests shorten them.
struct Timings {
  Millis wait{300'000};  // a wait for the redirect
  Millis hold{60'000};   // a held browser connection without "oauth_finish"
  Millis read{5'000};    // one browser connection's request line
};

struct Session {
  std::string nonce;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t id = 0;
  base::Fd listener;  // handed to the first wait; invalid afterwards
  Lang lang = Lang::En;
};

// A browser connection held after a code arrived, until "oauth_finish".
struct Held {
  std::uint64_t id = 0;
  base::Fd conn;
  Lang lang = Lang::En;
};

// The shared sign-in state. Its fields are read and changed only under `lock()`, never across
// a socket read or the wait.
class OAuth {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(m_mutex); }

  std::optional<Session> session;
  std::optional<Held> pending;
  std::uint64_t count = 0;  // the last session id handed out
  Timings timings;

 private:
  std::mutex m_mutex;
};

// The reply of "oauth_listen": {"id", "port", "nonce"}.
struct Listening {
  std::uint64_t id = 0;
  std::uint16_t port = 0;
  std::string nonce;
};
base::Json to_json(const Listening& listening);

// The reply of "oauth_wait": {"code", "error"}, exactly one of them a text.
struct Returned {
  std::optional<std::string> code;
  std::optional<std::string> error;
};
base::Json to_json(const Returned& returned);

// A redirect that carried the nonce and a code or an error.
struct Callback {
  enum class Kind { Code, Error };
  Kind kind = Kind::Code;
  std::string text;
  bool operator==(const Callback&) const = default;
};

enum class Ended { TimedOut, Cancelled };

// A callback, with its browser connection for a code (an error's is already answered).
struct Got {
  Callback callback;
  base::Fd conn;
};

// Gives up on one browser connection.
struct GiveUp {};

std::expected<Listening, std::string> oauth_listen(OAuth& oauth, std::string_view lang);
// `raise` brings the calling window forward when a callback arrives.
std::expected<Returned, std::string> oauth_wait(shell::AppHandle& app, const std::shared_ptr<OAuth>& oauth,
                                                std::uint64_t id, const std::function<void()>& raise);
void oauth_finish(OAuth& oauth, std::uint64_t id, bool ok);
void oauth_cancel(OAuth& oauth, std::uint64_t id);

// The waiting loop, on a blocking-pool thread: accepts this user's browser connections until a
// usable redirect arrives, the deadline passes or the cancel flag is set.
std::expected<Got, Ended> wait(base::Fd listener, const std::string& nonce, Lang lang,
                               const std::shared_ptr<std::atomic<bool>>& cancel, Clock::time_point deadline,
                               Millis read_limit);

// The first line of a browser's request (up to CR LF), read in 100 ms steps until the wait's
// `deadline` or the connection's own `own_limit` for the whole line.
std::variant<std::string, Ended, GiveUp> read_request_line(int fd, const std::atomic<bool>& cancel,
                                                           Clock::time_point deadline, Clock::time_point own_limit);

// The callback a redirect's request line carries for this nonce, or none.
std::optional<Callback> parse_request(std::string_view line, std::string_view nonce);

// A query value: "+" is a space, "%" and two hex digits a byte; a stray "%" stays.
std::string decode(std::string_view text);

// Writes one answer, shuts the writing side and drains what the browser still sends.
void respond(int fd, std::string_view status, std::string_view body);

// Answers the browser with the success or failure page on a thread of its own.
void finish(base::Fd conn, Lang lang, bool ok);

std::string page(Lang lang, bool ok);

using Raise = std::function<void(shell::AppHandle& app, std::string_view window_label)>;
void register_commands(dispatch::Dispatcher& dispatcher, Raise raise);

} // namespace lunso::oauth
