// The updater plug-in: the manifest, the builder's refusals, and the update check end to end
// against a local HTTPS server whose certificate is trusted through the CA setting only.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "dispatch/headless_app.h"
#include "plugins/updater.h"
#include "plugins/updater/signing.h"
#include "support/soup_thread.h"
#include "support/temp_dir.h"
#include "support/temp_file.h"

namespace lunso::plugins::updater {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The version taken as running in all tests here: 0.1.30 is older, 0.1.32-rc.1 is newer, and
// 0.1.31+7 counts as the same because build metadata has no part in the order.
const config::SemVer kCurrent{0, 1, 31, "", ""};

// Each body is read against kCurrent and the result is folded into one text, so a single table
// covers refusals, "nothing newer" and offers. The platform row lists another system first, which
// shows that the entry is picked by its name and not by its place.
TEST(Manifest, OffersOnlyANewerPlainVersionWithItsPackage) {
  struct Case {
    const char* name;
    const char* body;
    const char* outcome;  // "none", an error's start, or "url signature"
  } cases[] = {
      {"not JSON", "<html>", "error"},
      {"array", "[]", "error"},
      {"no version", R"({"url":"https://x/a.deb","signature":"c2ln"})", "error"},
      {"version not text", R"({"version":2,"url":"https://x/a.deb","signature":"c2ln"})", "error"},
      {"path in version", R"({"version":"1.0.0/../../x","url":"https://x/a.deb","signature":"c2ln"})", "error"},
      {"option as version", R"({"version":"-o","url":"https://x/a.deb","signature":"c2ln"})", "error"},
      {"prefixed version", R"({"version":"v1.0.0","url":"https://x/a.deb","signature":"c2ln"})", "error"},
      {"older", R"({"version":"0.1.30","url":"https://x/a.deb","signature":"c2ln"})", "none"},
      {"same", R"({"version":"0.1.31","url":"https://x/a.deb","signature":"c2ln"})", "none"},
      {"same with build", R"({"version":"0.1.31+7","url":"https://x/a.deb","signature":"c2ln"})", "none"},
      {"pre-release of the next", R"({"version":"0.1.32-rc.1","notes":"n","pub_date":"d","url":"https://x/a.deb","signature":"c2ln"})",
       "https://x/a.deb c2ln"},
      {"platform entry",
       R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://x/m","signature":"bQ=="},"linux-x86_64":{"url":"https://x/l.deb","signature":"bA=="}}})",
       "https://x/l.deb bA=="},
      {"no entry for this platform", R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://x/w","signature":"dw=="}}})",
       "error"},
      {"unsigned", R"({"version":"1.0.0","url":"https://x/a.deb"})", "error"},
      {"empty signature", R"({"version":"1.0.0","url":"https://x/a.deb","signature":""})", "error"},
      {"no address", R"({"version":"1.0.0","signature":"c2ln"})", "error"},
  };
  for (const auto& c : cases) {
    auto r = read_manifest(c.body, kCurrent);
    // Two layers: no outer value is an error, an outer value with nothing inside means no newer
    // version, and a full one is the offer.
    std::string got = !r ? "error" : !*r ? "none" : (*r)->url + " " + (*r)->signature;
    EXPECT_EQ(got, c.outcome) << c.name << (r ? "" : ": " + r.error());
  }
  // Row 10 is the pre-release, the one that also carries notes and a date. A row added above it
  // shifts this index.
  auto r = read_manifest(cases[10].body, kCurrent);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, "0.1.32-rc.1");
  EXPECT_EQ((*r)->notes, "n");
  EXPECT_EQ((*r)->pub_date, "d");
}

// A manifest is outside text: a version of a megabyte is no version, and no error quotes more
// than the start of what the server sent.
TEST(Manifest, OversizedTextIsRefusedAndQuotedShort) {
  const std::string mb(1 << 20, 'a');
  // The rest of a manifest after its version value, from the comma to the closing brace; on its
  // own it is not JSON.
  const std::string package = R"(,"url":"https://x/a.deb","signature":"c2ln"})";
  // The first three bodies are well-formed JSON, so the version itself must be refused. The last
  // two fail in the parser, whose message could otherwise carry the long input along.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"a long pre-release", R"({"version":"1.0.0-)" + mb + "\"" + package},
      {"long build metadata", R"({"version":"1.0.0+)" + mb + "\"" + package},
      {"a long word", R"({"version":")" + mb + "\"" + package},
      {"a long string that is no JSON", R"({"version":")" + mb + "\xff\"" + package},
      {"a long word that is no JSON", "{\"version\":" + mb + "}"},
  };
  for (const auto& c : cases) {
    auto r = read_manifest(c.body, kCurrent);
    ASSERT_FALSE(r) << c.name;
    // The failure message is cut as well, so a broken bound does not put a megabyte into the test
    // log.
    EXPECT_LT(r.error().size(), 300u) << c.name << ": " << r.error().substr(0, 300);
  }
}

TEST(Builder, RefusesKeysAndAddressesItCannotTrust) {
  testing::TestKey key;
  // The key is encoded twice: the setting holds base64 of the whole two-line key file, whose
  // second line is base64 already.
  Json config = {{"pubkey", testing::b64(key.pub_file())}, {"requireSignedVersion", true}};
  auto settings = settings_from(config, kCurrent);
  ASSERT_TRUE(settings) << settings.error();
  // The settings are good, so this refusal comes from the missing endpoint. The next two lines
  // differ in the scheme alone: plain http is refused even for the loopback address.
  EXPECT_FALSE(Builder(*settings).build());
  EXPECT_FALSE(Builder(*settings).endpoints({"http://127.0.0.1/updates/linux/latest.json"}).build());
  EXPECT_TRUE(Builder(*settings).endpoints({"https://127.0.0.1/updates/linux/latest.json"}).build());
  // No key at all, a key that is not base64, and base64 of a key file that lacks its key line.
  for (Json bad : {Json::object(), Json{{"pubkey", "not base64!"}}, Json{{"pubkey", testing::b64("untrusted comment: x\n")}}}) {
    EXPECT_FALSE(settings_from(bad, kCurrent)) << bad.dump();
  }
}

// A loopback HTTPS server with a certificate made for this run.
class UpdateServer {
 public:
  // Members are initialised in the order they are declared: m_made supplies the directory,
  // make_certificate() fills it while m_dir is set, and m_server then loads both files from there.
  UpdateServer() : m_dir(make_certificate(m_made.path())), m_server([this](SoupServerMessage* msg, const char* path) { serve(msg, path); },
                                                       g_tls_certificate_new_from_files((m_dir + "/cert.pem").c_str(),
                                                                                        (m_dir + "/key.pem").c_str(), nullptr)) {}
  // A held manifest request keeps serve() waiting on m_cv. It has to be let go before the members
  // are destroyed, since nobody could wake it afterwards.
  ~UpdateServer() { release_manifest(); }

  std::string site() const { return "https://127.0.0.1:" + std::to_string(m_server.port()); }
  // The certificate is self-signed, so the same file serves as the CA that vouches for it.
  std::string ca_file() const { return m_dir + "/cert.pem"; }

  // The tests fill this by position, as in {200, body, "", true}, so the order of the fields
  // matters. A `drip` above zero takes precedence over `chunked`.
  struct Page {
    int status = 200;
    std::string body;
    std::string location;
    bool chunked = false;  // sent without a Content-Length
    std::chrono::milliseconds drip{0};  // sent chunked, one byte each time this passes
  };
  // Replaces an earlier page at the path. The lock is needed because serve() reads the map while a
  // test thread writes it.
  void put(const std::string& path, Page page) {
    std::lock_guard lock(m_mutex);
    m_pages[path] = std::move(page);
  }
  // A path never requested counts as 0. Counts add up over the life of the server, so tests that
  // reuse it compare differences.
  int hits(const std::string& path) {
    std::lock_guard lock(m_mutex);
    return m_hits[path];
  }
  // Waits until `path` has had `count` requests, answered or not.
  bool hit_within(const std::string& path, int count, std::chrono::milliseconds limit) {
    // serve() counts a request before it holds it back, so a held one is seen here too. False
    // means the limit passed first.
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return m_hits[path] >= count; });
  }
  // The manifest's requests arrive but get no answer until released.
  void hold_manifest() {
    // Needs no notification, as nothing waits for the flag to become true.
    std::lock_guard lock(m_mutex);
    m_hold_manifest = true;
  }
  void release_manifest() {
    std::lock_guard lock(m_mutex);
    m_hold_manifest = false;
    m_cv.notify_all();
  }

 private:
  // Returns `dir` unchanged so that m_dir can be set from the call. Aborts when there is no
  // directory or openssl fails, as no test here could run without a certificate.
  static std::string make_certificate(const std::string& dir) {
    if (dir.empty()) std::abort();
    // -nodes leaves the key without a passphrase, so it can be loaded unattended. The
    // subjectAltName entry is there because clients match an IP address against it.
    const std::string cmd = "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                            "/key.pem -out " + dir + "/cert.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1" +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return dir;
  }

  // Holds the lock from counting to the end of the answer, so put() cannot change a page while it
  // is being read.
  void serve(SoupServerMessage* msg, const char* path) {
    std::unique_lock lock(m_mutex);
    ++m_hits[path];
    m_cv.notify_all();
    // The wait gives up the lock, so a test can still call hits(), put() and release_manifest()
    // meanwhile. The page is looked up afterwards and is therefore the one in place at the
    // release.
    if (std::string_view(path) == "/updates/linux/latest.json") m_cv.wait(lock, [&] { return !m_hold_manifest; });
    auto it = m_pages.find(path);
    if (it == m_pages.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    soup_server_message_set_status(msg, static_cast<guint>(it->second.status), nullptr);
    if (!it->second.location.empty()) {
      soup_message_headers_append(soup_server_message_get_response_headers(msg), "Location", it->second.location.c_str());
    }
    if (it->second.drip.count() > 0) {
      drip(msg, it->second.body, it->second.drip);
    } else if (it->second.chunked) {
      // The body goes in whole, but chunked encoding announces no total, so the client learns the
      // size only by counting what arrives.
      soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg), SOUP_ENCODING_CHUNKED);
      SoupMessageBody* body = soup_server_message_get_response_body(msg);
      soup_message_body_append(body, SOUP_MEMORY_COPY, it->second.body.data(), it->second.body.size());
      soup_message_body_complete(body);
    } else if (it->second.status != 204) {
      // Here the length is known and goes out as Content-Length. A 204 skips this branch because
      // such an answer has no body.
      soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, it->second.body.data(),
                                       it->second.body.size());
    }
  }

  // Sends `body` one byte at a time from a timer on the server's own context, until it is all
  // out or the client has gone.
  static void drip(SoupServerMessage* msg, const std::string& body, std::chrono::milliseconds every) {
    // Outlives the call to serve(), so it keeps its own copy of the body, which put() may replace,
    // and its own reference to the message.
    struct Drip {
      SoupServerMessage* msg;
      std::string body;
      std::size_t sent = 0;
      bool finished = false;
    };
    soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg), SOUP_ENCODING_CHUNKED);
    auto* d = new Drip{SOUP_SERVER_MESSAGE(g_object_ref(msg)), body};
    // "finished" also comes when the client drops the connection. It only sets a flag; the timer
    // sees it at its next tick and stops without touching the response body.
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                       static_cast<Drip*>(data)->finished = true;
                     }),
                     d);
    GSource* timer = g_timeout_source_new(static_cast<guint>(every.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Drip*>(data);
          if (d->finished) return G_SOURCE_REMOVE;
          SoupMessageBody* out = soup_server_message_get_response_body(d->msg);
          // One byte per tick, copied by libsoup. After the last one the body is marked complete,
          // which ends the chunked answer; an empty body is completed at the first tick.
          if (d->sent < d->body.size()) soup_message_body_append(out, SOUP_MEMORY_COPY, d->body.data() + d->sent++, 1);
          if (d->sent == d->body.size()) soup_message_body_complete(out);
          // Lets libsoup go on and write out what was just appended.
          soup_server_message_unpause(d->msg);
          return d->sent == d->body.size() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        d,
        [](gpointer data) {
          auto* d = static_cast<Drip*>(data);
          // Runs when the timer is removed, whichever way it ended, and is the one place that
          // frees the Drip. The handler is disconnected first, or a later "finished" would write
          // to freed memory.
          g_signal_handlers_disconnect_matched(d->msg, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, d);
          g_object_unref(d->msg);
          delete d;
        });
    // serve() runs on the server's thread, so the thread's default context is the one its loop
    // turns. The context takes its own reference, and the one from the creation is dropped next.
    g_source_attach(timer, g_main_context_get_thread_default());
    g_source_unref(timer);
    // Holds the answer back until the first tick, since serve() returns now with nothing in the
    // body. The timer cannot have fired yet, as it runs on this same thread, so `d` is still
    // valid.
    soup_server_message_pause(d->msg);
  }

  test_support::TempDir m_made{"lunso-tls"};
  const std::string m_dir;
  std::mutex m_mutex;
  std::map<std::string, Page> m_pages;
  std::map<std::string, int> m_hits;
  std::condition_variable m_cv;
  bool m_hold_manifest = false;
  test_support::SoupThread m_server;  // last: it serves from the members above
};

// serve() spells out the same path for its hold, so the two must change together.
const char kManifestPath[] = "/updates/linux/latest.json";

// Sets up an app whose update record builds a real updater against `server`. The factory reads
// `ca`, `max_package` and `manifest_timeout` through `this` when called, so a test sets them after
// construction and before update::check(). The fixture must stay where it was made, and `server`
// and `key` must outlive it.
struct CheckFixture {
  UpdateServer& server;
  testing::TestKey& key;
  dispatch::HeadlessApp app;
  // Declared after `app`, from which it is made.
  dispatch::EventLog log{app};
  // Starts as the server's own certificate; without it the updater has no reason to trust that
  // server.
  std::optional<std::string> ca;
  std::uint64_t max_package = kMaxPackage;
  std::chrono::seconds manifest_timeout = kManifestTimeout;

  CheckFixture(UpdateServer& s, testing::TestKey& k) : server(s), key(k), ca(s.ca_file()) {
    update::Deps deps;
    deps.installed = [] { return std::optional<std::string>("/usr/bin/lunso"); };
    deps.site = server.site();
    Json config = {{"pubkey", testing::b64(key.pub_file())}, {"requireSignedVersion", true}};
    // `config` is captured by value because it is local to the constructor, while the factory is
    // called later. Endpoint and time-out come from the caller; the other limits come from the
    // fixture.
    deps.make_updater = [this, config](const update::UpdaterSettings& wanted)
        -> std::expected<std::unique_ptr<update::Updater>, std::string> {
      auto s = settings_from(config, kCurrent);
      if (!s) return std::unexpected(s.error());
      return Builder(*s)
          .timeout(wanted.timeout)
          .manifest_timeout(manifest_timeout)
          .endpoints({wanted.endpoint})
          .ca_file(ca)
          .max_package(max_package)
          .build();
    };
    app.state().manage(std::make_shared<update::Update>(std::move(deps)));
  }
  // Empties the log as it reads, so a second call returns just what came in between.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : log.events()) out.push_back(e.payload.dump());
    log.clear();
    return out;
  }
  std::shared_ptr<update::Update> record() { return app.state().get<update::Update>(); }
};

// `signature` is the text of a signature file; it is encoded here once more, since a manifest
// carries the whole file as base64.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  Json m = {{"version", version}, {"notes", "fixes"}, {"pub_date", "2026-12-01T00:00:00Z"}};
  m["platforms"] = {{"linux-x86_64", {{"url", url}, {"signature", testing::b64(signature)}}}};
  return m.dump();
}

TEST(UpdateCheckOverHttps, StatesForWhatTheServerOffers) {
  UpdateServer server;
  testing::TestKey key;
  // Has the same key id as `key`, so its signatures are not told apart by the id.
  testing::TestKey stranger;
  const std::string package = "!<arch>\ndebian-binary   ...";
  const std::string pkg_url = server.site() + "/files/lunso_0.2.0_amd64.deb";
  const std::string moved_url = server.site() + "/latest.deb";
  server.put("/files/lunso_0.2.0_amd64.deb", {200, package, ""});
  server.put("/latest.deb", {302, "", pkg_url});

  // The states passed through before the outcome when a version is offered; the loop appends the
  // final state.
  const std::vector<std::string> downloading = {R"({"state":"checking"})", R"({"state":"downloading","version":"0.2.0"})"};
  struct Case {
    const char* name;
    UpdateServer::Page manifest;
    bool trusted;
    std::string final_state;
    // Says that the check announces "downloading", not that the file was requested: the plain http
    // row is true, yet its address is refused.
    bool downloads;
  } cases[] = {
      {"good signature, behind a redirect", {200, manifest("0.2.0", moved_url, key.sign(package)), ""}, true,
       R"({"state":"ready","version":"0.2.0"})", true},
      {"legacy signature", {200, manifest("0.2.0", pkg_url, key.sign(package, true)), ""}, true,
       R"({"state":"ready","version":"0.2.0"})", true},
      {"foreign signature", {200, manifest("0.2.0", pkg_url, stranger.sign(package)), ""}, true, R"({"state":"failed"})", true},
      {"signature of other bytes", {200, manifest("0.2.0", pkg_url, key.sign(package + "x")), ""}, true,
       R"({"state":"failed"})", true},
      {"no content", {204, "", ""}, true, R"({"state":"upToDate"})", false},
      {"running version", {200, manifest("0.1.31", pkg_url, key.sign(package)), ""}, true, R"({"state":"upToDate"})", false},
      {"server error", {500, "oops", ""}, true, R"({"state":"failed"})", false},
      {"version as a path", {200, manifest("1.0.0/../../x", pkg_url, key.sign(package)), ""}, true, R"({"state":"failed"})",
       false},
      {"certificate not trusted", {200, manifest("0.2.0", pkg_url, key.sign(package)), ""}, false, R"({"state":"failed"})",
       false},
      {"package over plain http", {200, manifest("0.2.0", "http://127.0.0.1:9/x.deb", key.sign(package)), ""}, true,
       R"({"state":"failed"})", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.put(kManifestPath, c.manifest);
    // All rows share one server, so the count from earlier rows is taken first.
    const int before = server.hits("/files/lunso_0.2.0_amd64.deb");
    // A new app for each row, so no package or event is left from the row before.
    CheckFixture f(server, key);
    // Has to come before the check, which is when the factory reads `ca`.
    if (!c.trusted) f.ca.reset();
    update::UpdateState answer = update::check(f.app);
    EXPECT_EQ(answer.to_json().dump(), c.final_state);
    std::vector<std::string> expected = c.downloads ? downloading : std::vector<std::string>{R"({"state":"checking"})"};
    expected.push_back(c.final_state);
    // Compares the whole sequence, so an extra, missing or reordered state fails too. For an
    // up-to-date answer it is "checking", then "upToDate".
    EXPECT_EQ(f.events(), expected);
    const bool ready = answer.state == "ready";
    // A failed check must leave no package in the record; a ready one must hold exactly the bytes
    // that were served.
    EXPECT_EQ(f.record()->package.has_value(), ready);
    if (ready) {
      EXPECT_EQ(test_support::content_of(f.record()->package->file), package);
    }
    // The other rows announce a download, and this test makes no claim about how many requests
    // they cause.
    if (!c.downloads || !c.trusted) {
      EXPECT_EQ(server.hits("/files/lunso_0.2.0_amd64.deb"), before);
    }
  }
}

// A signature that cannot match fetches nothing, and a package past the bound is refused, by
// its Content-Length or as it arrives; either way nothing is kept.
TEST(UpdateCheckOverHttps, SignatureFirstAndABoundedPackage) {
  UpdateServer server;
  testing::TestKey key;
  testing::TestKey stranger;  // claims the same key id
  testing::TestKey other;
  // Unlike `stranger`, this key can be refused by comparing ids alone.
  other.id = "\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";
  const std::string package(4096, 'p');
  const std::string small(1024, 's');
  const std::string url = server.site() + "/files/lunso_0.2.0_amd64.deb";
  // Takes the signature text as it is, unlike manifest(), so that a row can offer something that
  // is not base64.
  auto offer = [&](const std::string& signature_text) {
    Json m = {{"version", "0.2.0"}};
    m["platforms"] = {{"linux-x86_64", {{"url", url}, {"signature", signature_text}}}};
    return UpdateServer::Page{200, m.dump(), ""};
  };
  struct Case {
    const char* name;
    UpdateServer::Page manifest;
    UpdateServer::Page file;
    // The same-id row can be refused without the package: the global signature covers just the
    // signature and the trusted comment, and both come with the manifest.
    bool fetched;
    std::string final_state;
  } cases[] = {
      {"signature not base64", offer("!!!"), {200, package, ""}, false, R"({"state":"failed"})"},
      {"not a signature file", offer(testing::b64("hello")), {200, package, ""}, false, R"({"state":"failed"})"},
      {"another key's id", offer(testing::b64(other.sign(package))), {200, package, ""}, false, R"({"state":"failed"})"},
      {"same key id, another key", offer(testing::b64(stranger.sign(package))), {200, package, ""}, false,
       R"({"state":"failed"})"},
      {"larger than the bound", offer(testing::b64(key.sign(package))), {200, package, ""}, true, R"({"state":"failed"})"},
      {"larger, without a length", offer(testing::b64(key.sign(package))), {200, package, "", true}, true,
       R"({"state":"failed"})"},
      {"exactly the bound", offer(testing::b64(key.sign(small))), {200, small, "", true}, true,
       R"({"state":"ready","version":"0.2.0"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.put(kManifestPath, c.manifest);
    server.put("/files/lunso_0.2.0_amd64.deb", c.file);
    const int before = server.hits("/files/lunso_0.2.0_amd64.deb");
    CheckFixture f(server, key);
    // The bound is 1024 bytes: the package of 4096 is over it, and the small one meets it exactly
    // and must pass.
    f.max_package = small.size();
    EXPECT_EQ(update::check(f.app).to_json().dump(), c.final_state);
    // One request for a row that fetches, so a second attempt would fail the test as well.
    EXPECT_EQ(server.hits("/files/lunso_0.2.0_amd64.deb") - before, c.fetched ? 1 : 0);
    const bool ready = c.final_state.find("ready") != std::string::npos;
    EXPECT_EQ(f.record()->package.has_value(), ready);
    // EXPECT does not stop the test, so the package is checked again before it is read.
    if (ready && f.record()->package) {
      EXPECT_EQ(test_support::content_of(f.record()->package->file), small);
    }
  }
}

// A server that sends the manifest a byte at a time holds the check no longer than the
// manifest's own time-out, although the whole request may take many minutes.
TEST(UpdateCheckOverHttps, ADrippedManifestRunsOutOfTime) {
  UpdateServer server;
  testing::TestKey key;
  // Offers the running version on purpose: read to its end this manifest would give "upToDate", so
  // "failed" shows that the check gave up before that.
  UpdateServer::Page dripped{200, manifest("0.1.31", server.site() + "/x.deb", key.sign("x")), ""};
  dripped.drip = 100ms;  // some 20 s for the whole manifest
  server.put(kManifestPath, dripped);
  CheckFixture f(server, key);
  // Bytes keep coming every 100 ms, so a limit on silence alone would not trip; the 2 s must bound
  // the manifest as a whole.
  f.manifest_timeout = 2s;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(update::check(f.app).to_json().dump(), R"({"state":"failed"})");
  // Well above the 2 s, to allow for a slow machine, and far below the time the full manifest
  // would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST(UpdateCheckOverHttps, TwoChecksAtOnceFetchOnce) {
  UpdateServer server;
  testing::TestKey key;
  server.put(kManifestPath, {204, "", ""});
  // Set before the thread starts, or the first check could be over before the second begins.
  server.hold_manifest();
  CheckFixture f(server, key);
  // Written by the thread and read only after join(), so it needs no lock.
  update::UpdateState first;
  std::thread t([&] { first = update::check(f.app); });
  // The second check comes while the first one's request is still unanswered.
  EXPECT_TRUE(server.hit_within(kManifestPath, 1, 10s));
  // Must return at once with the state of the running check. A request of its own would be held
  // too, and this thread is the one that releases it.
  EXPECT_EQ(update::check(f.app).to_json().dump(), R"({"state":"checking"})");
  // Has to come before join(), as the first check cannot end while its request is held.
  server.release_manifest();
  t.join();
  EXPECT_EQ(first.to_json().dump(), R"({"state":"upToDate"})");
  EXPECT_EQ(server.hits(kManifestPath), 1);
  // One pair of events for two calls: the second check announces nothing.
  EXPECT_EQ(f.events(), (std::vector<std::string>{R"({"state":"checking"})", R"({"state":"upToDate"})"}));
}

} // namespace
} // namespace lunso::plugins::updater
