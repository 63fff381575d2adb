// Browser sign-in through the loopback listener.
#include "desktop/loopback/oauth.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/loopback/relay_test_support.h"
#include "dispatch/headless_app.h"
#include "support/tcp_table.h"
#include "support/wait.h"

namespace lunso::oauth {
namespace {

using lunso::testing::body_of;
using lunso::testing::connect_to;
using lunso::testing::read_all;
using lunso::testing::seconds_since;

// The beginning of the tag decides, in either case, and the region after "-" or "_" is ignored.
// Other languages, a tag that is too short and one with a leading blank fall back to English.
TEST(OAuthLang, Table) {
  const struct {
    std::string_view lang;
    Lang page;
  } cases[] = {{"zh-CN", Lang::Zh}, {"ZH", Lang::Zh}, {"zh", Lang::Zh}, {"de_AT", Lang::De}, {"DE", Lang::De},
               {"en-US", Lang::En}, {"fr", Lang::En}, {"", Lang::En},   {"z", Lang::En},      {" de", Lang::En}};
  for (const auto& c : cases) EXPECT_EQ(page_lang(c.lang), c.page) << c.lang;
}

// Decoding here never fails: a broken escape stays as it was written, and a byte that is not UTF-8
// becomes U+FFFD, the bytes EF BF BD. "+" means a blank, as in form data, so a real plus arrives
// as "%2B": "abc%2Bx+y" gives "abc+x y".
TEST(OAuthDecode, Table) {
  const struct {
    std::string_view text;
    std::string_view decoded;
  } cases[] = {
      {"abc%2Bx+y", "abc+x y"}, {"100%", "100%"},       {"a%zzb", "a%zzb"},      {"%4", "%4"},
      {"%e4%b8%ad", "中"},      {"%C3%A9", "\xc3\xa9"}, {"%ff", "\xef\xbf\xbd"}, {"", ""},
      {"a%2", "a%2"},           {"++", "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.decoded) << c.text;
}

// A callback needs GET, the exact path, the right nonce in "s" and a code or error that is not
// empty. Where a name is repeated the last value wins, so "s=x&s=<nonce>" passes and the reverse
// order fails. An error that is not empty beats a code, while "error=" is treated as absent.
TEST(OAuthParseRequest, Table) {
  const std::string n = "0123456789abcdef0123456789abcdef";
  using K = Callback::Kind;
  // The first rows also show that runs of blanks or a tab may separate the parts and that the HTTP
  // version may be missing. Method and parameter names are case-sensitive. The nonce ending in "0"
  // differs from the true one in its last character alone.
  const struct {
    std::string line;
    std::optional<Callback> callback;
  } cases[] = {
      {"GET /auth/callback?s=" + n + "&code=abc%2Bx+y HTTP/1.1", Callback{K::Code, "abc+x y"}},
      {"GET  /auth/callback?code=c&s=" + n + "\tHTTP/1.1", Callback{K::Code, "c"}},
      {"GET /auth/callback?s=" + n + "&code=c", Callback{K::Code, "c"}},
      {"GET /auth/callback?s=" + n + "&code=c&error=access_denied HTTP/1.1", Callback{K::Error, "access_denied"}},
      {"GET /auth/callback?s=" + n + "&error=&code=c HTTP/1.1", Callback{K::Code, "c"}},
      {"GET /auth/callback?s=" + n + "&code=a&code=b HTTP/1.1", Callback{K::Code, "b"}},
      {"GET /auth/callback?s=x&s=" + n + "&code=c HTTP/1.1", Callback{K::Code, "c"}},
      {"GET /auth/callback?s=" + n + "&s=x&code=c HTTP/1.1", std::nullopt},
      {"GET /auth/callback?s=" + n + "&code=100% HTTP/1.1", Callback{K::Code, "100%"}},
      {"GET /auth/callback?s=" + n + "&Code=c HTTP/1.1", std::nullopt},
      {"GET /auth/callback?s=" + n + "&code HTTP/1.1", std::nullopt},
      {"GET /auth/callback?s=" + n + "&code= HTTP/1.1", std::nullopt},
      {"GET /auth/callback?s=" + n.substr(1) + "&code=c HTTP/1.1", std::nullopt},
      {"GET /auth/callback?s=" + n.substr(0, 31) + "0&code=c HTTP/1.1", std::nullopt},
      {"GET /auth/callback?code=c HTTP/1.1", std::nullopt},
      {"GET /auth/callback/?s=" + n + "&code=c HTTP/1.1", std::nullopt},
      {"POST /auth/callback?s=" + n + "&code=c HTTP/1.1", std::nullopt},
      {"get /auth/callback?s=" + n + "&code=c HTTP/1.1", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request(c.line, n), c.callback) << c.line;
}

TEST(OAuthPage, Texts) {
  // One page is compared in full, which fixes the markup and the style. The cases below then check
  // just the parts that change with language and outcome.
  EXPECT_EQ(page(Lang::En, true),
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Signed in to Lunso</title>"
            "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><style>body{margin:0;"
            "min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f5f7fa;color:#1f2937;"
            "font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif}main{max-width:28rem;padding:2rem;"
            "text-align:center}h1{font-size:1.25rem;margin:0 0 .75rem}p{margin:0;color:#4b5563;line-height:1.5}"
            "</style></head><body><main><h1>Signed in to Lunso</h1><p>You are signed in. You can close this tab "
            "and go back to Lunso.</p></main></body></html>");
  const struct {
    Lang lang;
    bool ok;
    std::string heading;
    std::string message;
  } cases[] = {
      {Lang::En, false, "Sign-in did not finish", "Go back to Lunso and try again."},
      {Lang::Zh, true, "已登录 Lunso", "已登录，可以关闭此页，回到 Lunso。"},
      {Lang::Zh, false, "登录没有完成", "请回到 Lunso 重试。"},
      {Lang::De, true, "Bei Lunso angemeldet",
       "Du bist angemeldet. Du kannst diesen Tab schließen und zu Lunso zurückkehren."},
      {Lang::De, false, "Anmeldung nicht abgeschlossen", "Geh zurück zu Lunso und versuche es noch einmal."},
  };
  for (const auto& c : cases) {
    const std::string text = page(c.lang, c.ok);
    EXPECT_NE(text.find("<html lang=\"" + std::string(lang_code(c.lang)) + "\">"), std::string::npos);
    EXPECT_NE(text.find("<title>" + c.heading + "</title>"), std::string::npos) << c.heading;
    // Matching up to the very end makes sure that nothing follows the message inside the page.
    EXPECT_TRUE(text.ends_with("<main><h1>" + c.heading + "</h1><p>" + c.message + "</p></main></body></html>"));
  }
}

// The length counts bytes, not characters, which is what size() of a UTF-8 page gives; the Chinese
// pages depend on that. The 404 answer uses the same headers with length 0.
std::string answer_head(std::string_view status, std::size_t length) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(length) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'; "
         "style-src 'unsafe-inline'\r\nConnection: close\r\n\r\n";
}

// Runs the sign-in commands through the dispatcher on the test's own thread, while the browser
// side uses real sockets from a second thread. The test and the command handlers share one OAuth
// object, through which the tests shorten time limits and look at the running session.
class SignIn : public ::testing::Test {
 protected:
  SignIn()
      : m_harness([this](dispatch::Dispatcher& d) {
          // Raising a window is replaced by noting its label, under a mutex because the note and
          // the reading of it may happen on different threads.
          register_commands(d, [this](shell::AppHandle&, std::string_view label) {
            std::lock_guard lock(m_mutex);
            m_raised.emplace_back(label);
          });
        }) {
    // These limits are long enough not to run out in a normal test; a test about a limit shortens
    // that one itself.
    m_oauth->timings = Timings{Millis(20'000), Millis(20'000), Millis(5'000)};
    m_harness.app().state().manage(m_oauth);
  }

  Listening listen(std::string lang = "en") {
    auto reply = m_harness.call("oauth_listen", shell::Json{{"lang", lang}});
    const auto* json = std::get_if<shell::Json>(&reply);
    EXPECT_TRUE(json && json->is_object()) << dispatch::rejection_of(reply).value_or("");
    // EXPECT_TRUE does not end the test, so without this return the lines below would read through
    // a null pointer.
    if (!json || !json->is_object()) return {};
    EXPECT_EQ(json->begin().key(), "id");
    return Listening{(*json)["id"].get<std::uint64_t>(), (*json)["port"].get<std::uint16_t>(),
                     (*json)["nonce"].get<std::string>()};
  }
  // "oauth_wait" as the page would call it: on the harness's main thread.
  std::string wait_for(std::uint64_t id) {
    // The call returns when the wait is over, so whatever is to end it has to run on another
    // thread.
    auto reply = m_harness.call("oauth_wait", shell::Json{{"id", id}});
    // A rejection becomes a string as well, so both outcomes can be compared in the same way.
    if (auto error = dispatch::rejection_of(reply)) return "rejected: " + *error;
    return std::get<shell::Json>(reply).dump();
  }
  // A browser: connects and sends the request line when told to.
  static base::Fd browse(std::uint16_t port, const std::string& line) {
    // The socket is handed back open and unread. Closing it is up to the caller, who must keep it
    // to receive a held answer.
    base::Fd fd = connect_to(port);
    EXPECT_TRUE(base::write_all(fd.get(), line + "\r\nHost: 127.0.0.1\r\n\r\n").has_value());
    return fd;
  }
  // Runs `browser` beside a wait for `id`, which this thread carries out.
  std::string wait_with(std::uint64_t id, std::function<void()> browser) {
    // The port is already listening when the browser starts, so it may connect before the wait
    // begins without being lost.
    auto side = std::async(std::launch::async, std::move(browser));
    std::string result = wait_for(id);
    // Joins the browser thread. After this the variables its lambda wrote can be read without a
    // lock.
    side.get();
    return result;
  }
  // Returns once the wait for `id` has taken the listener: from then on a cancel or a newer
  // sign-in ends that running wait, not a session nobody waits on yet.
  void until_waiting(std::uint64_t id) {
    // 2000 rounds of 5 ms give the wait about 10 seconds to start.
    for (int i = 0; i < 2000; ++i) {
      {
        // The lock is dropped before the sleep, since the wait needs it to take the listener.
        auto lock = m_oauth->lock();
        // The session stays in place during a wait, but its listener has been moved out; an empty
        // listener is the sign that the wait is running.
        if (m_oauth->session && m_oauth->session->id == id && !m_oauth->session->listener) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the wait for " << id << " never started";
  }
  std::vector<std::string> raised() {
    std::lock_guard lock(m_mutex);
    return m_raised;
  }

  std::shared_ptr<OAuth> m_oauth = std::make_shared<OAuth>();
  std::mutex m_mutex;
  std::vector<std::string> m_raised;
  // Declared last, so it is built after the members its callback uses and destroyed before them.
  dispatch::Harness m_harness;
};

TEST_F(SignIn, CodeIsHeldUntilFinish) {
  const Listening l = listen("de_AT");
  EXPECT_EQ(l.id, 1u);
  EXPECT_EQ(l.nonce.size(), 32u);
  // Declared outside the lambda so that the connection stays open after the wait has returned.
  base::Fd browser;
  const std::string got = wait_with(l.id, [&] {
    browser = browse(l.port, "GET /auth/callback?s=" + l.nonce + "&code=abc%2Bx+y HTTP/1.1");
  });
  EXPECT_EQ(got, R"({"code":"abc+x y","error":null})");
  // The window is raised once, as soon as the code arrives and before the page has finished with
  // it.
  EXPECT_EQ(raised(), std::vector<std::string>{"main"});

  // Held: nothing arrives until "oauth_finish" for this id.
  (void)base::set_receive_timeout(browser.get(), base::Millis(200));
  char byte;
  // A negative result means that the time ran out with the connection still open: a closed one
  // would give 0 and an answer would give 1. MSG_PEEK would leave such a byte in place for
  // read_all.
  EXPECT_LT(::recv(browser.get(), &byte, 1, MSG_PEEK), 0);
  // An unknown id is no error, but it must not release the connection that is held for another
  // sign-in.
  EXPECT_EQ(dispatch::rejection_of(m_harness.call("oauth_finish", shell::Json{{"id", 99}, {"ok", true}})), std::nullopt);
  EXPECT_LT(::recv(browser.get(), &byte, 1, MSG_PEEK), 0);
  EXPECT_EQ(std::get<shell::Json>(m_harness.call("oauth_finish", shell::Json{{"id", l.id}, {"ok", true}})), nullptr);
  (void)base::set_receive_timeout(browser.get(), base::Millis(5000));
  const std::string answer = read_all(browser.get());
  // The page is in German because the language given to listen() was "de_AT".
  EXPECT_EQ(answer, answer_head("200 OK", page(Lang::De, true).size()) + page(Lang::De, true));

  // The wait is over: the session went with it.
  EXPECT_EQ(wait_for(l.id), "rejected: noSession");
}

TEST_F(SignIn, BadRedirectsGetNotFoundAndTheWaitGoesOn) {
  const Listening l = listen("zh-CN");
  // Differs from the real nonce in the last character alone: "a" is replaced by "b", anything else
  // by "a". A comparison that stopped early would let it through.
  const std::string other = l.nonce.substr(0, 31) + (l.nonce.back() == 'a' ? "b" : "a");
  std::vector<std::string> answers;
  base::Fd good;
  const std::string got = wait_with(l.id, [&] {
    // The last of these lines has the right nonce but neither a code nor an error.
    for (const std::string& line : std::vector<std::string>{
             "GET /auth/callback?s=" + other + "&code=c HTTP/1.1",
             "GET /auth/callback?s=" + l.nonce.substr(1) + "&code=c HTTP/1.1",
             std::string("GET /auth/callback?code=c HTTP/1.1"),
             "GET /auth/callback/?s=" + l.nonce + "&code=c HTTP/1.1",
             "POST /auth/callback?s=" + l.nonce + "&code=c HTTP/1.1",
             "GET /auth/callback?s=" + l.nonce + " HTTP/1.1",
         }) {
      base::Fd fd = browse(l.port, line);
      // Reading to the end here makes sure that one redirect has been answered before the next is
      // sent.
      answers.push_back(read_all(fd.get()));
    }
    // Comes last on purpose: it can succeed only if the wait has outlived the bad redirects. It
    // carries a code too, which the error overrides.
    good = browse(l.port, "GET /auth/callback?s=" + l.nonce + "&error=access_denied&code=x HTTP/1.1");
  });
  for (const auto& a : answers) EXPECT_EQ(a, answer_head("404 Not Found", 0));
  EXPECT_EQ(got, R"({"code":null,"error":"access_denied"})");
  // An error is answered at once with the failure page.
  EXPECT_EQ(read_all(good.get()), answer_head("200 OK", page(Lang::Zh, false).size()) + page(Lang::Zh, false));
}

TEST_F(SignIn, CancelNewListenAndTimeOut) {
  // "oauth_cancel" ends a running wait within a poll step or two.
  Listening l = listen();
  auto t = std::chrono::steady_clock::now();
  std::string got = wait_with(l.id, [&] {
    until_waiting(l.id);
    oauth_cancel(*m_oauth, l.id + 7);  // matches nothing
    // The clock is restarted right before the real cancel, so that the time spent starting the
    // wait is not measured.
    t = std::chrono::steady_clock::now();
    oauth_cancel(*m_oauth, l.id);
  });
  EXPECT_EQ(got, "rejected: cancelled");
  EXPECT_LT(seconds_since(t), 0.5);

  // A newer "oauth_listen" cancels a running wait, and the old id is gone.
  l = listen();
  Listening newer;
  got = wait_with(l.id, [&] {
    until_waiting(l.id);
    // Called directly and not through the harness, because the harness's thread is busy with the
    // wait that this call is to end.
    newer = oauth_listen(*m_oauth, "en").value();
  });
  EXPECT_EQ(got, "rejected: cancelled");
  // Ids count upwards, so an old id cannot match a newer session.
  EXPECT_EQ(newer.id, l.id + 1);
  EXPECT_EQ(wait_for(l.id), "rejected: noSession");

  // No redirect in time.
  m_oauth->timings.wait = Millis(300);
  t = std::chrono::steady_clock::now();
  // The limit was shortened after this session had begun listening and still applies, because it
  // is the wait that it limits.
  EXPECT_EQ(wait_for(newer.id), "rejected: timeout");
  // The bound lies a little under the 300 ms limit to leave room for timer inaccuracy.
  EXPECT_GT(seconds_since(t), 0.25);
  // A timed-out wait uses up its session just as a successful one does, so the same id cannot be
  // waited on twice.
  EXPECT_EQ(wait_for(newer.id), "rejected: noSession");
  EXPECT_EQ(wait_for(42), "rejected: noSession");
  // Cancelling, replacing and timing out do not raise a window.
  EXPECT_TRUE(raised().empty());
}

TEST_F(SignIn, UnfinishedCodeGetsTheFailurePage) {
  // How long a browser is kept waiting for "oauth_finish", which this test never sends.
  m_oauth->timings.hold = Millis(300);
  const Listening l = listen("de");
  base::Fd browser;
  EXPECT_EQ(wait_with(l.id, [&] { browser = browse(l.port, "GET /auth/callback?s=" + l.nonce + "&code=c HTTP/1.1"); }),
            R"({"code":"c","error":null})");
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(body_of(read_all(browser.get())), page(Lang::De, false));
  // The hold began slightly before the clock was started, so the bound is lower than 300 ms.
  EXPECT_GT(seconds_since(t), 0.2);

  // A new sign-in fails a connection still held from the last one.
  const Listening second = listen();
  // Assigning to browser closes the first connection, which has had its answer by now.
  EXPECT_EQ(wait_with(second.id,
                      [&] { browser = browse(second.port, "GET /auth/callback?s=" + second.nonce + "&code=d HTTP/1.1"); }),
            R"({"code":"d","error":null})");
  listen();
  EXPECT_EQ(body_of(read_all(browser.get())), page(Lang::En, false));
}

// Eight connections that have begun their request line hold the eight readers; a ninth waits at
// the door for a place and is answered when one is free. Silent connections hold no reader. Each
// is closed unanswered once its own time is up, and so is one that sends too much without a line
// end; the wait goes on meanwhile.
TEST_F(SignIn, SlowAndExtraBrowserConnections) {
  // The time limit of a single connection. The wait keeps its long limit, so it can outlive the
  // slow browsers.
  m_oauth->timings.read = Millis(1000);
  const Listening l = listen();
  std::vector<base::Fd> slow, silent;
  std::string ninth, long_line;
  double closed_after = 0, ninth_after = 0;
  base::Fd good;
  const std::string got = wait_with(l.id, [&] {
    // No line end is sent, so each of these requests stays unfinished and keeps its reader until
    // the limit.
    for (int i = 0; i < 8; ++i) {
      slow.push_back(connect_to(l.port));
      (void)base::write_all(slow.back().get(), "GET /auth/callback?s=");
    }
    for (int i = 0; i < 2; ++i) silent.push_back(connect_to(l.port));
    const auto t = std::chrono::steady_clock::now();
    // Gives the eight time to occupy the readers before the ninth connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    base::Fd extra = connect_to(l.port);
    (void)base::write_all(extra.get(), "GET /nowhere HTTP/1.1\r\n\r\n");
    // An empty result means closed without an answer. The limit is 1 second and the clock started
    // just after the connections were made, which explains the wide bounds of 0.6 and 3 seconds
    // below.
    for (auto& fd : slow) EXPECT_EQ(read_all(fd.get()), "");
    for (auto& fd : silent) EXPECT_EQ(read_all(fd.get()), "");
    closed_after = seconds_since(t);
    // The ninth sent its full request at about 0.3 seconds, but gets its 404 after the slow ones
    // have given up their places.
    ninth = read_all(extra.get());
    ninth_after = seconds_since(t);
    // More than 8192 bytes without a line end.
    base::Fd longer = connect_to(l.port);
    (void)base::write_all(longer.get(), std::string(9000, 'a'));
    long_line = read_all(longer.get());
    // Sent after all the failed connections, so receiving this code shows that the listener still
    // works and the session is intact.
    good = browse(l.port, "GET /auth/callback?s=" + l.nonce + "&code=late HTTP/1.1");
  });
  EXPECT_TRUE(ninth.starts_with("HTTP/1.1 404 Not Found\r\n")) << ninth;
  EXPECT_GT(ninth_after, 0.8) << "the ninth had to wait for a place";
  EXPECT_EQ(long_line, "");
  EXPECT_GT(closed_after, 0.6);
  EXPECT_LT(closed_after, 3.0);
  EXPECT_EQ(got, R"({"code":"late","error":null})");
}

} // namespace
} // namespace lunso::oauth
