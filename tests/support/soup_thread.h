#pragma once
// A loopback HTTP server for tests: a SoupServer on a thread and main context of its own, so
// that it answers while the test's own thread blocks. With a certificate it speaks HTTPS.
#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace lunso::test_support {

class SoupThread {
 public:
  // Called on the server's thread for every request.
  using Handler = std::function<void(SoupServerMessage* msg, const char* path)>;

  // `cert` (when given) is taken over.
  explicit SoupThread(Handler handler, GTlsCertificate* cert = nullptr) : m_handler(std::move(handler)) {
    std::atomic<bool> up{false};
    m_thread = std::thread([this, cert, &up] {
      m_context = g_main_context_new();
      g_main_context_push_thread_default(m_context);
      SoupServer* server = cert ? soup_server_new("server-header", "test", "tls-certificate", cert, nullptr)
                                : soup_server_new("server-header", "test", nullptr);
      if (cert) g_object_unref(cert);
      soup_server_add_handler(server, nullptr, &SoupThread::serve, this, nullptr);
      GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
      GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
      g_object_unref(loopback);
      soup_server_listen(server, address, cert ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0),
                         nullptr);
      g_object_unref(address);
      GSList* uris = soup_server_get_uris(server);
      if (uris) m_port = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      m_loop = g_main_loop_new(m_context, FALSE);
      up = true;
      g_main_loop_run(m_loop);
      g_object_unref(server);
      g_main_loop_unref(m_loop);
      g_main_context_pop_thread_default(m_context);
      g_main_context_unref(m_context);
    });
    while (!up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~SoupThread() {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, m_loop,
        nullptr);
    g_source_attach(quit, m_context);
    g_source_unref(quit);
    m_thread.join();
  }

  SoupThread(const SoupThread&) = delete;
  SoupThread& operator=(const SoupThread&) = delete;

  int port() const { return m_port; }

 private:
  static void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    static_cast<SoupThread*>(data)->m_handler(msg, path);
  }

  Handler m_handler;
  std::thread m_thread;
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  int m_port = 0;
};

} // namespace lunso::test_support
