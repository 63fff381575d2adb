#pragma once
// A GLib main loop on a thread and main context of its own, for fakes that must answer while the
// test's own thread blocks: `start` runs on that thread (with its context as the thread default)
// before the loop, `stop` after the loop has ended. The constructor returns once `start` has run.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace lunso::test_support {

class LoopThread {
 public:
  LoopThread(std::function<void()> start, std::function<void()> stop = {}) {
    std::atomic<bool> up{false};
    m_thread = std::thread([this, &up, start = std::move(start), stop = std::move(stop)] {
      m_context = g_main_context_new();
      g_main_context_push_thread_default(m_context);
      m_loop = g_main_loop_new(m_context, FALSE);
      start();
      up = true;
      g_main_loop_run(m_loop);
      if (stop) stop();
      g_main_loop_unref(m_loop);
      g_main_context_pop_thread_default(m_context);
      g_main_context_unref(m_context);
    });
    while (!up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~LoopThread() {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, m_loop,
        nullptr);
    g_source_attach(quit, m_context);
    g_source_unref(quit);
    m_thread.join();
  }

  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

 private:
  std::thread m_thread;
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
};

} // namespace lunso::test_support
