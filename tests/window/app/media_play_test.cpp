// Workspace media plays in the real web engine through the loopback media relay: long files to
// their end, past the relay's per-answer cap, and a short file of every served type.
#include <glib.h>

#include <filesystem>

#include "desktop/loopback/media_scheme.h"
#include "desktop/loopback/media_relay.h"
#include "desktop/windows/opened.h"
#include "desktop/vault/vault_state.h"
#include "desktop/vault/vault_test_support.h"
#include "window/shell_harness.h"

using namespace lunso::shell;
using namespace lunso::shell::testing;

namespace {

// Loads one address into a fresh muted element and reports how far it got: "ready" once it has
// its current frame, or, given a time to play from, "ended" after playing from there. Playback
// that stands still for 5 s is "stalled" and tried again: the engine now and then sticks on a
// busy machine, also with a plain static server, while a file cut short sticks every time.
constexpr std::string_view kPage = R"(<!doctype html><body><script>
window.probe = (url, from) => new Promise(done => {
  const m = document.createElement(/\.(mp4|m4v|mov|webm)$/.test(url) ? 'video' : 'audio');
  m.muted = true;
  m.preload = 'auto';
  let timer = 0, watch = 0;
  const report = what => {
    clearTimeout(timer);
    clearInterval(watch);
    const r = {what, readyState: m.readyState, duration: m.duration, time: m.currentTime,
               error: m.error ? m.error.code : 0};
    m.onerror = m.onended = m.onloadeddata = null;
    m.removeAttribute('src');
    m.load();
    m.remove();
    done(r);
  };
  m.onerror = () => report('error');
  if (from !== null) {
    m.onloadedmetadata = () => { if (from > 0) m.currentTime = from; m.play(); };
    m.onended = () => report('ended');
    let last = -1, still = 0;
    watch = setInterval(() => {
      still = m.paused || m.currentTime !== last ? 0 : still + 1;
      last = m.currentTime;
      if (still >= 10) report('stalled');
    }, 500);
  } else {
    m.onloadeddata = () => report('ready');
  }
  timer = setTimeout(() => report('timeout'), 20000);
  m.src = url;
  document.body.append(m);
});
</script>)";

constexpr std::string_view kVideo = "videotestsrc num-buffers=30 ! video/x-raw,width=176,height=144,framerate=30/1";
constexpr std::string_view kAudio = "audiotestsrc num-buffers=43 ! audio/x-raw,rate=44100,channels=2";

struct Row {
  std::string name;
  std::string pipeline;  // gst-launch-1.0 elements up to the file sink
  double duration;       // seconds, for a file played to its end; 0: it only has to become ready
  double from = 0;       // where it starts playing
};

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += std::string(out.empty() ? "" : " ! ") + std::string(p);
  return out;
}

std::vector<Row> rows() {
  const std::string h264 = join({kVideo, "openh264enc", "h264parse"});
  const std::string aac = join({kAudio, "avenc_aac", "aacparse"});
  return {
      // Both over 8 MiB: the video plays from its start through, the sound is sought near the
      // end it learns from its first answer.
      {"long.webm",
       "videotestsrc pattern=snow num-buffers=60 ! video/x-raw,width=640,height=360,framerate=10/1 ! "
       "vp8enc deadline=1 max-quantizer=4 ! webmmux",
       6.0, 0},
      {"long.wav", "audiotestsrc num-buffers=60 samplesperbuffer=44100 ! audio/x-raw,rate=44100,channels=2 ! wavenc",
       60.0, 59.5},
      {"clip.mp4", h264 + " ! mux. " + aac + " ! mux. mp4mux name=mux", 0},
      {"clip.m4v", h264 + " ! mp4mux", 0},
      {"clip.mov", h264 + " ! mux. " + aac + " ! mux. qtmux name=mux", 0},
      {"clip.webm", join({kVideo, "vp9enc deadline=1", "webmmux"}), 0},
      {"tune.mp3", join({kAudio, "lamemp3enc"}), 0},
      {"tune.m4a", aac + " ! mp4mux", 0},
      {"tune.aac", aac + " ! avmux_adts", 0},
      {"tune.wav", join({kAudio, "wavenc"}), 0},
      {"tune.ogg", join({kAudio, "audioconvert", "vorbisenc", "oggmux"}), 0},
      {"tune.opus", join({kAudio, "audioresample", "opusenc", "oggmux"}), 0},
      {"tune.flac", join({kAudio, "flacenc"}), 0},
  };
}

// Runs gst-launch-1.0 for `row` into `folder`; empty on success, else what went wrong.
std::string make_file(const Row& row, const std::string& folder) {
  gchar** argv = nullptr;
  GError* error = nullptr;
  const std::string line = "gst-launch-1.0 -q " + row.pipeline + " ! filesink location=" + folder + "/" + row.name;
  if (!g_shell_parse_argv(line.c_str(), nullptr, &argv, &error)) {
    std::string why = error->message;
    g_error_free(error);
    return why;
  }
  gchar* err = nullptr;
  gint wait = 0;
  const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL);
  const bool ran = g_spawn_sync(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &err, &wait, &error);
  g_strfreev(argv);
  std::string why;
  if (!ran) {
    why = error->message;
    g_error_free(error);
  } else if (!g_spawn_check_wait_status(wait, nullptr)) {
    why = std::string("gst-launch-1.0 failed (scripts/setup installs its elements): ") + (err ? err : "");
  }
  g_free(err);
  return why;
}

TEST(MediaPlay, FilesPlayThroughTheRelay) {
  lunso::testing::TempDir tmp;
  const std::string ws = tmp.path() + "/ws";
  lunso::testing::make_dir(ws);
  const auto table = rows();
  for (const auto& row : table) ASSERT_EQ(make_file(row, ws), "") << row.name;
  ASSERT_GT(std::filesystem::file_size(ws + "/long.webm"), lunso::media::kRelayCap);
  ASSERT_GT(std::filesystem::file_size(ws + "/long.wav"), lunso::media::kRelayCap);

  lunso::vault::VaultConfig config;
  config.wiki_root = tmp.path() + "/wiki";
  config.sources_root = tmp.path();
  config.workspace = "ws";
  Builder b;
  b.window(test_window("main")).assets(memory_assets({{"/index.html", std::string(kPage)}}));
  b.state().manage(std::make_shared<lunso::vault::VaultState>(tmp.path() + "/desktop.json", config));
  b.state().manage(std::make_shared<lunso::opened::Opened>());

  int status = run_scenario(
      std::move(b),
      [&](App& app) {
        WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        const auto base = lunso::media_relay::media_relay(app);
        ASSERT_TRUE(base.has_value());
        for (const auto& row : table) {
          const std::string call = "return await window.probe(" + Json(*base + row.name).dump() + ", " +
                                   (row.duration > 0 ? std::to_string(row.from) : "null") + ");";
          Json r;
          std::optional<std::string> lost;
          for (int attempt = 0; attempt < 3 && (attempt == 0 || lost || r["what"] == "stalled"); ++attempt) {
            auto got = main.evaluate(call, EvalOptions{EvalOptions::Kind::AsyncFunction, ""}, 30s);
            if (!got) {
              // Once in many loaded runs the engine's web process ended while it played a file (the
              // call then answers "Unsupported result type", as for a web process killed by hand).
              // What is judged here is the relay: the page is loaded again and the file played
              // again, and it must play then.
              lost = got.error();
              // A page that still answers is marked, so that the wait below sees the new one.
              const bool alive = main.evaluate("window.__replaced = true", {}, 5s).has_value();
              std::cout << "[ note ] " << row.name << ": call lost (" << *lost << "), the page "
                        << (alive ? "still answers" : "answers no more") << "; loading it again" << std::endl;
              ASSERT_TRUE(main.reload().has_value());
              ASSERT_TRUE(wait_for_script(main, "!window.__replaced && document.readyState === 'complete' && "
                                                "typeof window.__lunso === 'object'"));
              continue;
            }
            lost.reset();
            r = *got;
          }
          ASSERT_FALSE(lost.has_value()) << row.name << ": " << *lost;
          if (row.duration > 0) {
            EXPECT_EQ(r["what"], "ended") << row.name << " " << r.dump();
            EXPECT_NEAR(r["duration"].get<double>(), row.duration, 0.1) << row.name;
            EXPECT_NEAR(r["time"].get<double>(), row.duration, 0.1) << row.name;
          } else {
            EXPECT_EQ(r["what"], "ready") << row.name << " " << r.dump();
            EXPECT_GE(r["readyState"].get<int>(), 2) << row.name;
          }
        }
      },
      180s);
  EXPECT_EQ(status, 0);
}

} // namespace
