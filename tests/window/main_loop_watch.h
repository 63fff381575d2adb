#pragma once
// How long the main loop went without turning, beside how long a bare thread of this process
// overslept over the same span. A pause that the machine gives every thread (a loaded host, a
// scheduler hiccup) shows in both; what the main loop was held beyond it is the program's.
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "shell/app.h"

namespace lunso::shell::testing {

class MainLoopWatch {
 public:
  using Millis = std::chrono::milliseconds;

  struct Gaps {
    Millis main{0};  // the longest the main loop went without turning
    Millis bare{0};  // the longest a thread that only sleeps woke late
    // What the main loop was held beyond the machine's own pauses.
    Millis held() const { return std::max(main - bare, Millis(0)); }
  };

  explicit MainLoopWatch(App& app, Millis tick = Millis(5)) : m_app(app), m_beat(std::make_shared<Beat>()) {
    m_beat->tick = tick;
    m_app.call_main(
        [this] {
          m_beat->last = Clock::now();
          m_source = g_timeout_add(static_cast<guint>(m_beat->tick.count()), &MainLoopWatch::on_tick, m_beat.get());
          return true;
        },
        Millis(10000));
    m_bare = std::thread([beat = m_beat] {
      auto last = Clock::now();
      while (!beat->stopping.load()) {
        std::this_thread::sleep_for(beat->tick);
        const auto now = Clock::now();
        beat->bare_longest = std::max<Clock::rep>(beat->bare_longest.load(), (now - last - beat->tick).count());
        last = now;
      }
    });
  }
  ~MainLoopWatch() { (void)stop(); }
  MainLoopWatch(const MainLoopWatch&) = delete;
  MainLoopWatch& operator=(const MainLoopWatch&) = delete;

  // Ends the watch; the longest gaps seen until now. Later calls give the same.
  Gaps stop() {
    if (m_bare.joinable()) {
      m_app.call_main(
          [this] {
            on_tick(m_beat.get());
            g_source_remove(m_source);
            return true;
          },
          Millis(30000));
      m_beat->stopping = true;
      m_bare.join();
      m_gaps.main = std::chrono::duration_cast<Millis>(Clock::duration(m_beat->main_longest.load()));
      m_gaps.bare = std::chrono::duration_cast<Millis>(Clock::duration(m_beat->bare_longest.load()));
    }
    return m_gaps;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Beat {
    Millis tick{5};
    Clock::time_point last;  // main thread only
    std::atomic<Clock::rep> main_longest{0};
    std::atomic<Clock::rep> bare_longest{0};
    std::atomic<bool> stopping{false};
  };

  static gboolean on_tick(gpointer data) {
    auto* beat = static_cast<Beat*>(data);
    const auto now = Clock::now();
    beat->main_longest = std::max<Clock::rep>(beat->main_longest.load(), (now - beat->last).count());
    beat->last = now;
    return G_SOURCE_CONTINUE;
  }

  App& m_app;
  std::shared_ptr<Beat> m_beat;
  guint m_source = 0;
  std::thread m_bare;
  Gaps m_gaps;
};

} // namespace lunso::shell::testing
