#pragma once
// The loopback relay server: one small HTTP/1.1 server on 127.0.0.1 that serves the video embed
// page "/youtube" to the interface's windows and hands requests under "/media/" to the media
// relay. It starts on first use and runs until the process ends; every connection carries one
// request, answered from fixed templates.
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/net.h"

namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::embed_relay {

// Connection threads reading a head or answering an embed request, at most.
inline constexpr unsigned kMaxWorkers = 8;
inline constexpr std::size_t kHeadLimit = 16384;
inline constexpr std::size_t kHeadChunk = 2048;
// For the whole of a request head, from the connection's arrival.
inline constexpr base::Millis kHeadTime{5000};
// What the client still sends once its answer is written (the rest of a head past kHeadLimit, a
// body) is read away, at most this much for this long, so that the close does not reset the
// connection under an answer the client has not read yet.
inline constexpr std::size_t kDrainBytes = 4 << 20;
inline constexpr base::Millis kDrainTime{1000};

// The server's port, bound by the first `get` that starts the server; none while it could not
// start, and the next `get` tries again. Once bound it stays for the life of the process. The
// navigation guard reads the same port without starting anything.
class Port {
 public:
  std::optional<std::uint16_t> get();

 private:
  std::mutex m_mutex;
  std::optional<std::uint16_t> m_port;
};
extern Port PORT;

// Connection threads counted against kMaxWorkers.
extern std::atomic<unsigned> WORKERS;

// Binds the listener and starts the accept thread "embed-relay"; only through PORT.
std::optional<std::uint16_t> start();

// What a request head says, as far as the relay's two kinds of request need it.
struct Head {
  // Duplicate: a second "host", "origin" or "range" header, which two readers may take apart
  // differently: refused whole (400), whatever else the head holds.
  enum class Fault { None, NoColon, Origin, Duplicate };
  // The request line is "method SP target SP HTTP/d.d" and nothing else: a method of token
  // characters, a target without spaces or control characters. Anything else, a line without a
  // version included, is no request this server can answer (400).
  bool line_good = false;
  std::string_view method;     // before the request line's first space
  std::string_view target;     // after it, up to the next space
  Fault fault = Fault::None;   // where the header lines stopped being read
  bool host_good = false;      // the last "host" header named 127.0.0.1 and the port
  std::optional<std::string_view> range;     // the last "range" header
  std::optional<std::string_view> if_range;  // the last "if-range" header
};
Head read_request(std::string_view head, std::uint16_t port);

// A request head as it arrived: up to "\r\n\r\n", a failed read or the deadline, as text
// (invalid UTF-8 replaced). A head that passes kHeadLimit is too long and is not judged at all:
// headers past the cut would go unseen.
struct ReadHead {
  std::string text;
  bool too_long = false;
};
ReadHead read_head(int fd, base::Deadline deadline);

// The answer to a head too long to judge: 431, no body.
std::string too_long_answer();

// One connection from head to close, on its own thread; gives its WORKERS slot back.
void serve(base::Admitted conn, std::uint16_t port);

// The page for an embed request head, or the status of its refusal: 400 for a request line that
// is not one, 404 for everything else.
std::expected<std::string, int> answer(std::string_view head, std::uint16_t port);

// The embed page for an 11-character video id, starting at `start` seconds (0: from the start).
std::string page(std::string_view video_id, std::uint32_t start);

// The response head for a page, or for the empty answer of a refusal.
std::string response_head(const std::expected<std::string, int>& page);

// "youtube_relay": "http://127.0.0.1:{port}/youtube", or none when the server did not start.
std::optional<std::string> youtube_relay();

void register_commands(dispatch::Dispatcher& dispatcher);

} // namespace lunso::embed_relay
