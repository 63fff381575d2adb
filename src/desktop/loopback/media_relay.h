#pragma once
// The media relay: the workspace media of the "workspace-media" scheme over loopback HTTP, under
// "/media/{token}/" on the relay server's port, for web views that cannot use the scheme. The
// token is made by the first "media_relay" command; until then no media request passes.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/net.h"

namespace lunso::dispatch {
class Dispatcher;
}
namespace lunso::shell {
class AppHandle;
}

namespace lunso::media_relay {

// Media answers in progress, at most.
inline constexpr unsigned kMaxMedia = 8;
inline constexpr base::Millis kSendLimit{30000};

extern std::atomic<unsigned> MEDIA;

// Why the locator found no file: the path leaves its folder (403), or anything else (404).
enum class Refused { Outside, NotFound };

// Maps a decoded media path to the file to serve, opened for reading.
using Locator = std::function<std::expected<base::Fd, Refused>(std::string_view path)>;

// A value set once, by the first caller; readers never wait.
template <typename T>
class SetOnce {
 public:
  // The value, made by `make` when there is none yet.
  template <typename Make>
  const T& get_or_make(Make&& make) {
    std::call_once(m_once, [&] {
      m_value = make();
      m_set.store(true, std::memory_order_release);
    });
    return m_value;
  }
  const T* get() const { return m_set.load(std::memory_order_acquire) ? &m_value : nullptr; }

 private:
  std::once_flag m_once;
  std::atomic<bool> m_set{false};
  T m_value{};
};

extern SetOnce<std::string> TOKEN;
extern SetOnce<Locator> LOCATE;

// "http://127.0.0.1:{port}/media/{token}/": installs the locator for `app` and makes the token
// on the first call; none when the relay server did not start (then no token is made).
std::optional<std::string> media_relay(shell::AppHandle& app);

// True when the head's request target begins with "/media/".
bool is_media_request(std::string_view head);

// What to send: an empty refusal, or bytes of an open file.
struct Plan {
  int status = 0;
  std::vector<std::string> extra;  // head lines, each without its CR LF
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  base::Fd file;
  struct stat file_status {};  // fstat of `file`: size and times of what is sent
  bool send_body = false;
};

// The answer to a media request head read on `port`: its status, head lines and the part of
// the file to send, the file found through LOCATE with the token in TOKEN.
Plan decide(std::string_view head, std::uint16_t port);

// Answers one media request whose head the relay server has read, then shuts the connection.
void serve(base::Fd conn, std::string_view head, std::uint16_t port);

// The file behind a decoded media path of the open workspace, or an opened file's "ext:" key,
// opened for reading (non-blocking) below its folder: what is served is what was checked.
std::expected<base::Fd, Refused> locate(shell::AppHandle& app, std::string_view path);

// A media answer's head: the status line, the extra lines (each without its CR LF), the length.
std::string response_head(int status, const std::vector<std::string>& extra, std::uint64_t length);

void register_commands(dispatch::Dispatcher& dispatcher);

} // namespace lunso::media_relay
