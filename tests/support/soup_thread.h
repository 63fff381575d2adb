#pragma once
// A loopback HTTP server for tests: a SoupServer on a thread and main context of its own, so
// that it answers while the test's own thread blocks. With a certificate it speaks HTTPS.
#include <libsoup/soup.h>

#include <functional>

#include "support/loop_thread.h"

namespace lunso::test_support {

class SoupThread {
 public:
  // Called on the server's thread for every request.
  using Handler = std::function<void(SoupServerMessage* msg, const char* path)>;

  // `cert` (when given) is taken over.
  explicit SoupThread(Handler handler, GTlsCertificate* cert = nullptr)
      : m_handler(std::move(handler)), m_loop([this, cert] { listen(cert); }, [this] { g_object_unref(m_server); }) {}

  int port() const { return m_port; }

 private:
  void listen(GTlsCertificate* cert) {
    m_server = cert ? soup_server_new("server-header", "test", "tls-certificate", cert, nullptr)
                    : soup_server_new("server-header", "test", nullptr);
    if (cert) g_object_unref(cert);
    soup_server_add_handler(m_server, nullptr, &SoupThread::serve, this, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    soup_server_listen(m_server, address, cert ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0),
                       nullptr);
    g_object_unref(address);
    GSList* uris = soup_server_get_uris(m_server);
    if (uris) m_port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }

  static void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    static_cast<SoupThread*>(data)->m_handler(msg, path);
  }

  Handler m_handler;
  SoupServer* m_server = nullptr;
  int m_port = 0;
  LoopThread m_loop;  // last: it serves from the members above
};

} // namespace lunso::test_support
