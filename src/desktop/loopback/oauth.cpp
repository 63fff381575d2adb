/*
 * Runs a browser sign-in over a one-shot loopback HTTP server. Control passes from `oauth_listen`,
 * which stores a `Session`, to `oauth_wait`, which takes that session's listener and runs `wait`
 * on a blocking-pool thread. There each accepted connection is read on its own detached thread,
 * and a request that parses to a `Callback` comes back through a channel together with its socket.
 * For a code the socket then sits in `OAuth::pending` until `oauth_finish`, the watchdog, a cancel
 * or the next `oauth_listen` answers it. `OAuth` is the shared state, and the session id ties
 * every later call to its own sign-in.
 */
#include "desktop/loopback/oauth.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/net.h"
#include "base/os_error.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/text.h"
#include "dispatch/dispatcher.h"
#include "shell/app_handle.h"

namespace lunso::oauth {
namespace {

// Limits for closing a connection: after an answer at most 256 KiB or 200 ms of the browser's
// remaining bytes are drained, and a page sent by `finish` gets 5 s as its send timeout.
constexpr Millis kDrainTime{200};
constexpr std::size_t kDrainBytes = 262'144;
constexpr Millis kFinishSendLimit{5000};

using Pair = std::pair<Callback, base::Fd>;
using PairChannel = base::Channel<Pair>;

// Returns false when either `fcntl` fails. The flags are read first so that the other status flags
// survive, and the second call is skipped when the mode is already the wanted one.
bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

struct Texts {
  std::string_view heading;
  std::string_view message;
};

// The views point at string literals, so they stay valid after the return. English is the
// fallthrough after the switch, which also gives every path a return value.
Texts texts(Lang lang, bool ok) {
  switch (lang) {
    case Lang::Zh:
      return ok ? Texts{"已登录 Lunso", "已登录，可以关闭此页，回到 Lunso。"} : Texts{"登录没有完成", "请回到 Lunso 重试。"};
    case Lang::De:
      return ok ? Texts{"Bei Lunso angemeldet",
                        "Du bist angemeldet. Du kannst diesen Tab schließen und zu Lunso zurückkehren."}
                : Texts{"Anmeldung nicht abgeschlossen", "Geh zurück zu Lunso und versuche es noch einmal."};
    case Lang::En:
      break;
  }
  return ok ? Texts{"Signed in to Lunso", "You are signed in. You can close this tab and go back to Lunso."}
            : Texts{"Sign-in did not finish", "Go back to Lunso and try again."};
}

// Answers on the calling thread and closes the socket on return, unlike `finish`. It suits `wait`,
// which runs on a pool thread without the `OAuth` lock. The status is 200 even though the page
// reports a failure.
void fail_page(base::Fd conn, Lang lang) {
  respond(conn.get(), "200 OK", page(lang, false));
}

// One browser connection: its request line, then a 404, a pair for the loop, or nothing. Its
// place among the readers is given back when it ends.
void read_connection(base::Admitted conn, std::string nonce, std::shared_ptr<PairChannel> channel,
                     std::shared_ptr<std::atomic<bool>> cancel, Clock::time_point deadline) {
  // The nonce, channel and cancel flag are held by value or shared pointer because this thread is
  // detached and may outlive the `wait` that started it. A timeout, a cancel or a given-up read
  // yields no text, and the connection closes without an answer.
  auto line = read_request_line(conn.get(), *cancel, deadline, conn.head_deadline());
  if (auto* text = std::get_if<std::string>(&line)) {
    if (auto callback = parse_request(*text, nonce)) {
      // Dropped, unanswered, when the loop has already ended.
      (void)channel->try_send(Pair{std::move(*callback), conn.take()});
    } else {
      // Stray requests, such as one for a favicon, and a callback with the wrong nonce end here,
      // so they do not end the wait.
      respond(conn.get(), "404 Not Found", "");
    }
  }
}

// Bounds how long a held browser tab keeps loading. The thread shares ownership of `oauth`, so the
// state outlives the sleep.
void start_watchdog(const std::shared_ptr<OAuth>& oauth, std::uint64_t id, Millis hold) {
  try {
    std::thread([oauth, id, hold] {
      std::this_thread::sleep_for(hold);
      auto lock = oauth->lock();
      // The id is compared because the slot may have changed during the sleep: if sign-in 1 was
      // finished and sign-in 2 is now held, the watchdog of 1 must leave it alone.
      if (oauth->pending && oauth->pending->id == id) {
        finish(std::move(oauth->pending->conn), oauth->pending->lang, false);
        oauth->pending.reset();
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a watchdog the connection waits for "oauth_finish" or the next sign-in.
  }
}

// Ends whatever sign-in the slots hold: a listening one is told to stop, a held browser
// connection gets the failure page. The caller holds the lock.
void end_sign_in(OAuth& oauth) {
  if (oauth.session) {
    // The flag is set before the session goes. A running `wait` holds its own reference to the
    // flag, so it still sees the stop after the reset, at its next check.
    oauth.session->cancel->store(true);
    oauth.session.reset();
  }
  if (oauth.pending) {
    finish(std::move(oauth.pending->conn), oauth.pending->lang, false);
    oauth.pending.reset();
  }
}

} // namespace

std::string_view lang_code(Lang lang) {
  switch (lang) {
    case Lang::Zh: return "zh";
    case Lang::De: return "de";
    case Lang::En: break;
  }
  return "en";
}

Lang page_lang(std::string_view lang) {
  // Only the prefix is compared, so "ZH-Hant" gives Chinese, "de-AT" German, and "fr" or an empty
  // text English.
  const std::string lower = base::ascii_lower(lang);
  if (lower.starts_with("zh")) return Lang::Zh;
  if (lower.starts_with("de")) return Lang::De;
  return Lang::En;
}

base::Json to_json(const Listening& listening) {
  base::Json out = base::Json::object();
  out["id"] = listening.id;
  out["port"] = listening.port;
  out["nonce"] = listening.nonce;
  return out;
}

base::Json to_json(const Returned& returned) {
  base::Json out = base::Json::object();
  // Both keys are written each time, with null for the absent one, so the receiver can test either
  // without checking that it exists.
  out["code"] = returned.code ? base::Json(*returned.code) : base::Json(nullptr);
  out["error"] = returned.error ? base::Json(*returned.error) : base::Json(nullptr);
  return out;
}

std::expected<Listening, std::string> oauth_listen(OAuth& oauth, std::string_view lang) {
  // Port 0 lets the system choose a free port. Binding comes before the lock and before
  // `end_sign_in`, so a failed bind leaves a running sign-in untouched.
  auto listener = base::listen_loopback(0);
  if (!listener) return std::unexpected(base::os_error_text(listener.error()));
  Listening out{0, listener->port, base::random_token()};
  auto lock = oauth.lock();
  end_sign_in(oauth);
  // Counting up before use makes the first id 1 and gives each sign-in a new one, so a late finish
  // or cancel for an older id matches nothing.
  out.id = ++oauth.count;
  oauth.session = Session{out.nonce, std::make_shared<std::atomic<bool>>(false), out.id, std::move(listener->fd),
                          page_lang(lang)};
  base::log::info("[oauth] listening");
  return out;
}

std::expected<Returned, std::string> oauth_wait(shell::AppHandle& app, const std::shared_ptr<OAuth>& oauth,
                                                std::uint64_t id, const std::function<void()>& raise) {
  base::Fd listener;
  std::string nonce;
  Lang lang = Lang::En;
  std::shared_ptr<std::atomic<bool>> cancel;
  Timings timings;
  {
    auto lock = oauth->lock();
    // An unknown or replaced id is refused, and so is a second wait on the same id, since the
    // first one has taken the listener.
    if (!oauth->session || oauth->session->id != id || !oauth->session->listener) {
      return std::unexpected(std::string("noSession"));
    }
    // Only the listener leaves the session. The rest stays in the slot so that `oauth_cancel` can
    // still find the id and set the flag while the wait runs without the lock.
    listener = std::move(oauth->session->listener);
    nonce = oauth->session->nonce;
    lang = oauth->session->lang;
    cancel = oauth->session->cancel;
    timings = oauth->timings;
  }
  // The deadline is fixed before the job is queued, so time spent waiting for a pool thread counts
  // against the limit of 300 s by default.
  const auto deadline = Clock::now() + timings.wait;

  using Outcome = std::expected<Got, Ended>;
  auto [sender, receiver] = base::OneShot<Outcome>::make();
  // The sender and the listener are moved into a shared pair, which keeps the closure itself
  // copyable.
  auto job = std::make_shared<std::pair<base::OneShot<Outcome>::Sender, base::Fd>>(std::move(sender), std::move(listener));
  app.spawn_blocking([job, nonce, lang, cancel, deadline, read = timings.read] {
    job->first.send(wait(std::move(job->second), nonce, lang, cancel, deadline, read));
  });
  auto result = receiver.wait();
  if (!result) return std::unexpected(std::string("the sign-in wait ended without an answer"));

  std::expected<Returned, std::string> answer;
  {
    auto lock = oauth->lock();
    // A cancel or a new `oauth_listen` can slip in after `wait` took its callback but before this
    // lock. `current` records whether the session is still this one, and must be computed before
    // the reset below. The reset checks the id too, so that a newer sign-in's session survives.
    const bool current = oauth->session && oauth->session->id == id && !oauth->session->cancel->load();
    if (oauth->session && oauth->session->id == id) oauth->session.reset();
    if (!*result) {
      const bool timed_out = result->error() == Ended::TimedOut;
      base::log::info(timed_out ? "[oauth] timeout" : "[oauth] cancelled");
      return std::unexpected(std::string(timed_out ? "timeout" : "cancelled"));
    }
    Got& got = **result;
    if (got.callback.kind == Callback::Kind::Error) {
      // The error text comes from the request's query, so the log names only the one known value
      // and puts everything else under "other".
      base::log::info(std::string("[oauth] callback error (") +
                      (got.callback.text == "access_denied" ? "access_denied" : "other") + ")");
      answer = Returned{std::nullopt, got.callback.text};
    } else if (current) {
      base::log::info("[oauth] callback ok");
      oauth->pending = Held{id, std::move(got.conn), lang};  // an older held one is closed unanswered
      start_watchdog(oauth, id, timings.hold);
      answer = Returned{got.callback.text, std::nullopt};
    } else {
      // The code arrived for a sign-in that was ended meanwhile: the browser sees the failure page
      // and the caller gets "cancelled" instead of the code.
      finish(std::move(got.conn), lang, false);
      answer = std::unexpected(std::string("cancelled"));
    }
  }
  // Called once the lock is released, so the callback may take its time or use the sign-in state.
  // A timeout or a cancelled wait has returned earlier and does not raise the window.
  if (raise) raise();
  return answer;
}

void oauth_finish(OAuth& oauth, std::uint64_t id, bool ok) {
  auto lock = oauth.lock();
  // A finish that comes after the watchdog or a cancel finds no matching held connection and does
  // nothing. `finish` only starts a thread, so no socket is written under the lock.
  if (!oauth.pending || oauth.pending->id != id) return;
  finish(std::move(oauth.pending->conn), oauth.pending->lang, ok);
  oauth.pending.reset();
}

void oauth_cancel(OAuth& oauth, std::uint64_t id) {
  auto lock = oauth.lock();
  const bool matches = (oauth.session && oauth.session->id == id) || (oauth.pending && oauth.pending->id == id);
  if (!matches) return;
  end_sign_in(oauth);
}

std::expected<Got, Ended> wait(base::Fd listener, const std::string& nonce, Lang lang,
                               const std::shared_ptr<std::atomic<bool>>& cancel, Clock::time_point deadline,
                               Millis read_limit) {
  // The listener must not block, because the loop has to return regularly to check the deadline,
  // the channel and the cancel flag.
  if (!set_blocking(listener.get(), false)) return std::unexpected(Ended::Cancelled);
  auto channel = std::make_shared<PairChannel>(kMaxReaders * 2);
  // The door lets in this user's browser only, and at most kMaxReaders being read at once.
  base::Door door(std::move(listener), base::DoorLimits{kMaxReaders, read_limit});

  auto end_as = [&](Ended how) -> std::expected<Got, Ended> {
    // Closing comes first so that no reader can queue another pair behind the one being taken. A
    // callback that arrives just as the wait ends then gets the failure page.
    channel->close();
    if (auto late = channel->receive_for(Millis(0))) fail_page(std::move(late->second), lang);
    return std::unexpected(how);
  };

  // The flag may have been set while the job was still queued. The loop checks it only at the end
  // of a round, after an accept that can take a full poll step.
  if (cancel->load()) return end_as(Ended::Cancelled);
  for (;;) {
    // Checked ahead of the channel, so a callback still queued when the deadline passes counts as
    // a timeout.
    if (Clock::now() >= deadline) return end_as(Ended::TimedOut);
    // Takes a ready pair without waiting. As the accept below may last one `kPoll`, a callback can
    // lie in the channel for about 100 ms before it is picked up.
    if (auto pair = channel->receive_for(Millis(0))) {
      channel->close();
      if (pair->first.kind == Callback::Kind::Error) {
        fail_page(std::move(pair->second), lang);
        // An error needs no later page, so the browser has been answered already and the result
        // carries an empty descriptor.
        return Got{std::move(pair->first), base::Fd()};
      }
      return Got{std::move(pair->first), std::move(pair->second)};
    }
    // The polled accept: at most one poll step while nothing arrives, and a step's pause after a
    // failed accept (out of descriptors, say), so that the loop never spins.
    auto conn = door.accept(kPoll);
    if (!conn && conn.error() != EAGAIN) std::this_thread::sleep_for(kPoll);
    if (conn) {
      try {
        std::thread(read_connection, std::move(*conn), nonce, channel, cancel, deadline).detach();
      } catch (const std::system_error&) {
        // Closed unanswered.
      }
    }
    if (cancel->load()) return end_as(Ended::Cancelled);
  }
}

std::variant<std::string, Ended, GiveUp> read_request_line(int fd, const std::atomic<bool>& cancel,
                                                           Clock::time_point deadline, Clock::time_point own_limit) {
  // The receive timeout works only on a blocking socket, and on some platforms an accepted socket
  // inherits the listener's non-blocking mode. With both set, `recv` returns at least every 100 ms
  // and the limits get checked.
  if (!set_blocking(fd, true) || !base::set_receive_timeout(fd, kPoll)) return GiveUp{};
  if (cancel.load()) return Ended::Cancelled;
  std::string bytes;
  char chunk[1024];
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return Ended::TimedOut;
    // The limit covers the whole line, not one read, so a client sending a byte at a time cannot
    // extend it.
    if (now >= own_limit) return GiveUp{};
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // EAGAIN or EWOULDBLOCK means that one poll step passed without data, and EINTR that a signal
    // came in; these go round again, while other errors give up.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return GiveUp{};
    if (n == 0) return GiveUp{};
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
      // The search covers all bytes so far, so a CR LF split over two reads is found. It precedes
      // the size check: after 8192 bytes without a line end one more chunk of up to 1024 is read,
      // and a line ending within those 9216 bytes is accepted.
      if (auto end = bytes.find("\r\n"); end != std::string::npos) return base::lossy_utf8(bytes.substr(0, end));
      if (bytes.size() > kMaxLine) return GiveUp{};
    }
    if (cancel.load()) return Ended::Cancelled;
  }
}

std::optional<Callback> parse_request(std::string_view line, std::string_view nonce) {
  const auto words = base::split_white_space(line);
  if (words.size() < 2 || words[0] != "GET") return std::nullopt;
  const std::string_view target = words[1];
  const auto question = target.find('?');
  // The path must match exactly. Without "?" `question` is npos, `substr` gives the whole target,
  // and the empty query then fails for lack of a nonce.
  if (target.substr(0, question) != "/auth/callback") return std::nullopt;
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  std::optional<std::string> s, code, error;
  // Keys are compared undecoded, and the last of several equal keys wins: "s=a&s=b" leaves "b". A
  // key without "=" gets an empty value.
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (key == "s") s = decode(value);
    if (key == "code") code = decode(value);
    if (key == "error") error = decode(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // The nonce is tested before the code or error is looked at, so another local page cannot end
  // the wait by guessing the path. The comparison's time does not reveal how much of the nonce
  // matched.
  if (!s || !base::constant_time_equal(*s, nonce)) return std::nullopt;
  // An error outranks a code when both are present. Empty values count as absent, so "code=" with
  // a correct nonce still gives none.
  if (error && !error->empty()) return Callback{Callback::Kind::Error, *error};
  if (code && !code->empty()) return Callback{Callback::Kind::Code, *code};
  return std::nullopt;
}

std::string decode(std::string_view text) {
  std::string spaced(text);
  // The "+" signs are replaced before percent-decoding, so an escaped plus survives: "a+b%2Bc"
  // becomes "a b+c".
  for (char& c : spaced)
    if (c == '+') c = ' ';
  return base::lossy_utf8(base::percent_decode(spaced));
}

void respond(int fd, std::string_view status, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::string(status) + "\r\n";
  head += "Content-Type: text/html; charset=utf-8\r\n";
  // The length counts bytes, not characters, as HTTP requires; this matters for the Chinese and
  // German pages.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The callback's address carries the code and the nonce: "no-store" keeps the answer out of
  // caches, and "no-referrer" keeps that address out of Referer headers. The policy on the next
  // line allows nothing but the page's inline style.
  head += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n";
  head += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\nConnection: close\r\n\r\n";
  if (base::write_all(fd, head)) (void)base::write_all(fd, body);
  // Let the browser's own bytes drain, so that closing does not reset the connection under the
  // page it is still reading.
  base::shut_and_drain(fd, kDrainBytes, kDrainTime);
}

void finish(base::Fd conn, Lang lang, bool ok) {
  try {
    // The closure owns the socket, so it closes when the thread ends, or when the thread cannot be
    // started. Returning at once is what lets callers use this while holding the `OAuth` lock.
    std::thread([conn = std::move(conn), lang, ok]() mutable {
      (void)base::set_send_timeout(conn.get(), kFinishSendLimit);
      respond(conn.get(), "200 OK", page(lang, ok));
    }).detach();
  } catch (const std::system_error&) {
    // The connection closes unanswered.
  }
}

// Built from fixed texts only. Nothing from the request goes in, which is why no HTML escaping is
// done here; a value taken from the query would need it.
std::string page(Lang lang, bool ok) {
  const Texts t = texts(lang, ok);
  std::string out = "<!doctype html><html lang=\"";
  out += lang_code(lang);
  out += "\"><head><meta charset=\"utf-8\"><title>";
  out += t.heading;
  out += "</title><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><style>"
         "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f5f7fa;"
         "color:#1f2937;font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif}"
         "main{max-width:28rem;padding:2rem;text-align:center}"
         "h1{font-size:1.25rem;margin:0 0 .75rem}"
         "p{margin:0;color:#4b5563;line-height:1.5}</style></head><body><main><h1>";
  out += t.heading;
  out += "</h1><p>";
  out += t.message;
  out += "</p></main></body></html>";
  return out;
}

void register_commands(dispatch::Dispatcher& dispatcher, Raise raise) {
  dispatcher.register_handler("oauth_listen", [](dispatch::Args& args) -> shell::Reply {
    auto lang = args.get<std::string>("lang");
    if (!lang) return dispatch::reject(lang.error());
    auto oauth = args.state<OAuth>("oauth");
    if (!oauth) return dispatch::reject(oauth.error());
    auto listening = oauth_listen(**oauth, *lang);
    if (!listening) return dispatch::reject(listening.error());
    return shell::Reply(to_json(*listening));
  });
  // This handler blocks until the sign-in ends. The inner closure may capture by reference because
  // `oauth_wait` calls it before returning, while `raise` itself is copied, as the handler
  // outlives this function.
  dispatcher.register_handler("oauth_wait", [raise](dispatch::Args& args) -> shell::Reply {
    auto id = args.get<std::uint64_t>("id");
    if (!id) return dispatch::reject(id.error());
    auto oauth = args.state<OAuth>("oauth");
    if (!oauth) return dispatch::reject(oauth.error());
    shell::AppHandle& app = args.app();
    const std::string window = args.window_label();
    auto returned = oauth_wait(app, *oauth, *id, [&] {
      if (raise) raise(app, window);
    });
    if (!returned) return dispatch::reject(returned.error());
    return shell::Reply(to_json(*returned));
  });
  dispatcher.register_handler("oauth_finish", [](dispatch::Args& args) -> shell::Reply {
    auto id = args.get<std::uint64_t>("id");
    if (!id) return dispatch::reject(id.error());
    auto ok = args.get<bool>("ok");
    if (!ok) return dispatch::reject(ok.error());
    auto oauth = args.state<OAuth>("oauth");
    if (!oauth) return dispatch::reject(oauth.error());
    // An id that no longer matches is not reported: the reply is null either way, and the same
    // holds for "oauth_cancel".
    oauth_finish(**oauth, *id, *ok);
    return dispatch::null_reply();
  });
  dispatcher.register_handler("oauth_cancel", [](dispatch::Args& args) -> shell::Reply {
    auto id = args.get<std::uint64_t>("id");
    if (!id) return dispatch::reject(id.error());
    auto oauth = args.state<OAuth>("oauth");
    if (!oauth) return dispatch::reject(oauth.error());
    oauth_cancel(**oauth, *id);
    return dispatch::null_reply();
  });
}

} // namespace lunso::oauth
