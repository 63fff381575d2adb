#pragma once
// What the fuzz targets share: the input as text, its division into parts, a check that stops
// the run when an accepted input breaks a rule the callers rely on (a file format's round trip
// among them), and descriptors that hold the input for the readers that take one.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/net.h"
#include "base/text.h"

namespace lunso::fuzz {

// Stops the run (libFuzzer keeps the input) when a rule is broken.
inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A file format's round trip: what `read` takes from `input`, `write` writes as a text that
// `read` takes back as the same value.
template <class Read, class Write>
void require_round_trip(std::string_view input, Read read, Write write) {
  const auto value = read(input);
  if (!value) return;
  const auto written = write(*value);
  require(written.has_value());
  require(read(*written) == value);
}

// The input cut at NUL bytes into at most `count` parts; the last one keeps the rest, NUL
// bytes included. Missing parts are empty.
inline std::vector<std::string_view> parts(std::string_view input, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.push_back(input);
  out.resize(count);
  return out;
}

// JSON that goes to a peer or the interface must serialize: strict dumping throws on text that
// is not UTF-8, and that exception would end the program.
inline bool dumps_strictly(const base::Json& value) {
  try {
    (void)value.dump();
    return true;
  } catch (const base::Json::exception&) {
    return false;
  }
}

// The read end of a pipe that holds `bytes` and then ends; nothing when they do not fit the
// pipe's buffer (the input is then skipped).
inline std::optional<base::Fd> pipe_holding(std::string_view bytes) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  base::Fd read_end(ends[0]);
  base::Fd write_end(ends[1]);
  if (bytes.size() > static_cast<std::size_t>(::fcntl(write_end.get(), F_GETPIPE_SZ))) return std::nullopt;
  if (!base::write_all(write_end.get(), bytes)) return std::nullopt;
  return read_end;
}

// One end of a connected stream socket pair that holds `bytes`, after which the peer has
// ended its side; nothing when they do not fit the socket's buffer.
inline std::optional<base::Fd> socket_holding(std::string_view bytes) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  base::Fd ours(ends[0]);
  base::Fd peer(ends[1]);
  if (bytes.size() > 65536) return std::nullopt;
  (void)base::set_send_timeout(peer.get(), base::Millis(1000));
  if (!base::write_all(peer.get(), bytes)) return std::nullopt;
  ::shutdown(peer.get(), SHUT_WR);
  return ours;
}

} // namespace lunso::fuzz
