// Workspace media in the real web engine: an app page's audio element fetches through the
// "workspace-media" scheme and gets the range it asked for, sandboxed.
#include <mutex>
#include <vector>

#include "desktop/loopback/media_scheme.h"
#include "desktop/windows/opened.h"
#include "desktop/vault/vault_state.h"
#include "desktop/vault/vault_test_support.h"
#include "window/shell_harness.h"

using namespace lunso::shell;
using namespace lunso::shell::testing;

namespace {

// Plays a 10 MiB wave file from a page's audio element in the real engine and checks the answers
// the scheme handler gave. The handler leaves the work to a background job, which stores the asked
// range and the response under a mutex before it replies. The scenario polls that shared list
// until a first entry appears, then works out the expected range for each entry with
// `answer_within` and compares status, headers and body length.
struct Seen {
  std::string range;
  SchemeResponse response;
};

std::string header(const SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// A playable file of `size` bytes: a PCM wave header and silence.
std::string wav(std::uint32_t size) {
  // The header takes 44 bytes, so `size` must be at least that, or the subtraction for the data
  // length wraps. For 10485760 the two length fields hold 10485752 and 10485716.
  std::string out;
  // Wave fields are little-endian: 44100 (0xAC44) goes out as 44 AC 00 00.
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i))); };
  auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i))); };
  out += "RIFF";
  u32(size - 8);
  out += "WAVEfmt ";
  u32(16);
  u16(1);       // PCM
  u16(2);       // stereo
  u32(44100);
  u32(44100 * 4);
  u16(4);
  u16(16);
  out += "data";
  u32(size - 44);
  out.resize(size, '\0');
  return out;
}

TEST(MediaScheme, AnAudioElementIsAnsweredThroughTheScheme) {
  lunso::testing::TempDir tmp;
  lunso::testing::make_dir(tmp.path() + "/ws");
  lunso::testing::write_file(tmp.path() + "/ws/clip.wav", wav(10'485'760));
  lunso::vault::VaultConfig config;
  config.wiki_root = tmp.path() + "/wiki";
  config.sources_root = tmp.path();
  config.workspace = "ws";

  std::mutex mutex;
  std::vector<Seen> seen;
  Builder b;
  b.window(test_window("main"))
      .assets(memory_assets({{"/index.html",
                              "<!doctype html><audio id=\"a\" preload=\"auto\" "
                              "src=\"workspace-media://localhost/clip.wav\"></audio>"}}))
      .uri_scheme(
          "workspace-media",
          [&](SchemeContext context, SchemeRequest request, SchemeResponder responder) {
            App* app = context.app;
            // The job may outlast this handler call, so label and request go into it by value;
            // `mutex` and `seen` belong to the test body.
            app->spawn_blocking([&, app, label = context.webview_label, request = std::move(request), responder] {
              SchemeResponse response = lunso::media::respond(*app, label, request);
              {
                std::lock_guard lock(mutex);
                auto it = request.headers.find("range");
                seen.push_back({it == request.headers.end() ? "<none>" : it->second, response});
              }
              responder.respond(std::move(response));
            });
          },
          SchemeOrigin::Local);
  b.state().manage(std::make_shared<lunso::vault::VaultState>(tmp.path() + "/desktop.json", config));
  b.state().manage(std::make_shared<lunso::opened::Opened>());

  int status = run_scenario(std::move(b), [&](App& app) {
    WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    // The engine asks for a range of the file (here it reads a first probe of it); each request
    // is answered with exactly the range the scheme chose for it, and sandboxed.
    for (int i = 0; i < 500; ++i) {
      // At most 500 rounds of 20 ms, about 10 s. Sleeping before locking leaves the mutex free for
      // the job.
      std::this_thread::sleep_for(20ms);
      std::lock_guard lock(mutex);
      if (!seen.empty()) break;
    }
    // Held through all the checks, because further requests may still append to `seen`.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty()) << "the audio element asked for nothing";
    for (const auto& s : seen) {
      const auto chosen = lunso::media::answer_within(s.range, 10'485'760, lunso::media::kSchemeCap);
      ASSERT_EQ(chosen.kind, lunso::media::RangeAnswer::Kind::Part) << s.range;
      EXPECT_EQ(s.response.status, 206) << s.range;
      EXPECT_EQ(header(s.response, "content-range"), "bytes " + std::to_string(chosen.first) + "-" +
                                                         std::to_string(chosen.last) + "/10485760")
          << s.range;
      // Both ends are inclusive: bytes 0-1023 would mean a body of 1024.
      EXPECT_EQ(s.response.body.size(), chosen.last - chosen.first + 1);
      EXPECT_EQ(header(s.response, "content-type"), "audio/wav");
      EXPECT_EQ(header(s.response, "content-security-policy"), "sandbox");
    }
  });
  EXPECT_EQ(status, 0);
}

} // namespace
