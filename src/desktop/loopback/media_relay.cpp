/*
 * Serves workspace media over loopback HTTP, streaming from an open descriptor instead of loading
 * the file. The command installs the locator, gets the relay server's port and makes the token, in
 * that order. For each media request the relay server passes on the socket and the head it has
 * read; the head becomes a plan without the socket being touched, and the plan is then written
 * out. TOKEN and LOCATE are set once and read by the connection threads without waiting, while
 * MEDIA counts the answers in progress.
 */
#include "desktop/loopback/media_relay.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/random.h"
#include "desktop/loopback/embed_relay.h"
#include "desktop/loopback/media_scheme.h"
#include "desktop/windows/opened.h"
#include "desktop/vault/vault_state.h"
#include "desktop/workspace/resolve.h"
#include "dispatch/dispatcher.h"
#include "shell/app_handle.h"

namespace lunso::media_relay {

std::atomic<unsigned> MEDIA{0};
SetOnce<std::string> TOKEN;
SetOnce<Locator> LOCATE;

namespace {

constexpr std::string_view kPrefix = "/media/";

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// The plan keeps its defaults otherwise: no file, length 0 and no body, so serve writes just a
// head.
Plan refuse(int status, std::vector<std::string> extra = {}) {
  Plan plan;
  plan.status = status;
  plan.extra = std::move(extra);
  return plan;
}

} // namespace

// Checks go from the head alone to the file system: request line, method, headers, token and type
// are settled before the locator opens anything.
Plan decide(std::string_view head, std::uint16_t port) {
  const embed_relay::Head request = embed_relay::read_request(head, port);
  if (!request.line_good) return refuse(400);
  const bool is_head = request.method == "HEAD";
  if (!is_head && request.method != "GET") return refuse(405);
  if (request.fault == embed_relay::Head::Fault::NoColon || request.fault == embed_relay::Head::Fault::Duplicate) {
    return refuse(400);
  }
  if (request.fault == embed_relay::Head::Fault::Origin || !request.host_good) return refuse(403);

  const std::string_view target = request.target.substr(0, request.target.find('?'));
  if (target.size() < kPrefix.size() || !target.starts_with(kPrefix)) return refuse(404);
  const std::string_view after = target.substr(kPrefix.size());
  const auto slash = after.find('/');
  // For "/media/abc/clips/a.mp4" `given` is "abc" and `rest` is "clips/a.mp4". Without a second
  // slash `rest` is empty and fails at the type check.
  const std::string_view given = after.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash + 1);
  const std::string* token = TOKEN.get();
  // Compared in constant time, so that the time taken does not tell how much of a wrong token was
  // right.
  if (!token || !base::constant_time_equal(given, *token)) return refuse(403);

  const auto path = media::decode_path(rest);
  if (!path) return refuse(400);
  const auto type = media::media_type(*path);
  if (!type) return refuse(403);
  const Locator* locator = LOCATE.get();
  if (!locator) return refuse(404);
  auto file = (*locator)(*path);
  if (!file) return refuse(file.error() == Refused::Outside ? 403 : 404);

  struct stat st {};
  // Asked of the open descriptor, not of the path, so it describes the very file that is sent. A
  // folder or a FIFO that could be opened ends here.
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(404);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const media::Validators validators = media::validators_of(st, std::chrono::system_clock::now());
  // A range whose If-Range no longer matches the file is dropped, and the request is answered as
  // if it had asked for no range.
  const auto range = media::range_that_counts(request.range, request.if_range, validators);
  // Streamed, so an open-ended request is answered to the end of the file, whatever its size.
  const media::RangeAnswer chosen = media::answer_to_end(range, size, media::kRelayCap);
  if (chosen.kind == media::RangeAnswer::Kind::Unsatisfiable) {
    return refuse(416, {"Content-Range: bytes */" + std::to_string(size)});
  }
  const bool whole = chosen.kind == media::RangeAnswer::Kind::Whole;
  Plan plan;
  plan.status = whole ? 200 : 206;
  plan.first = whole ? 0 : chosen.first;
  // Both ends are inclusive: bytes 200 to 499 give a length of 300, and a whole file of 1000 bytes
  // ends at 999. An empty file is treated apart, because size - 1 would wrap around.
  const std::uint64_t last = whole ? (size == 0 ? 0 : size - 1) : chosen.last;
  plan.length = size == 0 ? 0 : last - plan.first + 1;
  plan.extra.push_back("Content-Type: " + std::string(*type));
  if (!whole) {
    plan.extra.push_back("Content-Range: bytes " + std::to_string(plan.first) + "-" + std::to_string(last) + "/" +
                         std::to_string(size));
  }
  plan.extra.push_back("ETag: " + validators.etag);
  if (validators.last_modified) plan.extra.push_back("Last-Modified: " + *validators.last_modified);
  plan.file = std::move(*file);
  plan.file_status = st;
  // A HEAD request keeps plan.length, so its Content-Length is the one a GET would get; only the
  // bytes are held back.
  plan.send_body = !is_head && plan.length != 0;
  return plan;
}

namespace {

// Streams `length` bytes from `first` of the file to the socket; stops at the first failure,
// the end of the file or the send limit.
void send_range(int file, int socket, std::uint64_t first, std::uint64_t length) {
  off_t offset = static_cast<off_t>(first);
  while (length > 0) {
    // Asks for 1 GiB at most in one call. sendfile moves `offset` on by what it sent, so after a
    // short send the loop resumes at the first unsent byte.
    const std::size_t chunk = length > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(length);
    const ssize_t n = ::sendfile(socket, file, &offset, chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for example because it was shortened after fstat. The head
    // is out by then, so the client can only notice by receiving fewer bytes than announced.
    if (n <= 0) return;
    length -= static_cast<std::uint64_t>(n);
  }
}

} // namespace

std::string response_head(int status, const std::vector<std::string>& extra, std::uint64_t length) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  for (const auto& line : extra) head += line + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Accept-Ranges: bytes\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  return head;
}

// Looks at the target alone and accepts a malformed request line too; decide refuses that later
// with 400.
bool is_media_request(std::string_view head) {
  const auto space = head.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view target = head.substr(space + 1);
  target = target.substr(0, target.find(' '));
  return target.size() >= kPrefix.size() && target.starts_with(kPrefix);
}

void serve(base::Fd conn, std::string_view head, std::uint16_t port) {
  (void)base::set_send_timeout(conn.get(), kSendLimit);
  // Counted apart from WORKERS, whose slot the caller has already returned, so long streams do not
  // use up the threads for reading heads.
  if (MEDIA.fetch_add(1) >= kMaxMedia) {
    MEDIA.fetch_sub(1);
    (void)base::write_all(conn.get(), response_head(503, {"Retry-After: 1"}, 0));
    // Counted nowhere, so it reads away only what has already come and waits for nothing.
    base::shut_and_drain(conn.get(), embed_relay::kDrainBytes, base::Millis(0));
    return;
  }
  Plan plan = decide(head, port);
  const std::uint64_t length = plan.file ? plan.length : 0;
  if (base::write_all(conn.get(), response_head(plan.status, plan.extra, length)) && plan.send_body) {
    send_range(plan.file.get(), conn.get(), plan.first, plan.length);
  }
  base::shut_and_drain(conn.get(), embed_relay::kDrainBytes, embed_relay::kDrainTime);
  // Lowered only after the drain, so a connection still being closed counts against kMaxMedia.
  MEDIA.fetch_sub(1);
}

std::expected<base::Fd, Refused> locate(shell::AppHandle& app, std::string_view path) {
  auto vault = app.state().get<vault::VaultState>();
  if (!vault) return std::unexpected(Refused::NotFound);
  auto opened = app.state().get<opened::Opened>();
  auto placed = workspace::place(*vault, opened.get(), path);
  if (!placed) return std::unexpected(Refused::NotFound);
  // Non-blocking, so that a FIFO named like a media file cannot hold the thread.
  auto file = workspace::open_resolved(placed->base, placed->rel, O_RDONLY | O_NONBLOCK);
  // The error text "outside" is what separates 403 from 404 in decide; other failures to open
  // become NotFound.
  if (!file) return std::unexpected(file.error() == "outside" ? Refused::Outside : Refused::NotFound);
  return std::move(*file);
}

std::optional<std::string> media_relay(shell::AppHandle& app) {
  // The locator holds `app` by reference for the rest of the process, so the handle must live as
  // long as requests can arrive. It is in place before the token exists, so a request with the
  // right token finds it.
  LOCATE.get_or_make([&app] { return Locator([&app](std::string_view path) { return locate(app, path); }); });
  auto port = embed_relay::PORT.get();
  if (!port) return std::nullopt;
  // Later calls return the same token, so addresses handed out earlier stay valid.
  const std::string& token = TOKEN.get_or_make([] { return base::random_token(); });
  return "http://127.0.0.1:" + std::to_string(*port) + "/media/" + token + "/";
}

void register_commands(dispatch::Dispatcher& dispatcher) {
  dispatcher.register_handler("media_relay", [](dispatch::Args& args) -> shell::Reply {
    auto address = media_relay(args.app());
    if (!address) return dispatch::null_reply();
    return shell::Reply(shell::Json(*address));
  });
}

} // namespace lunso::media_relay
