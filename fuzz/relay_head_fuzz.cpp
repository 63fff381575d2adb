// A request head as the loopback relay server reads it from a connection: cut at its limit,
// made text, then read for the embed page or answered by the media relay. An embed page names
// only a well-formed video id; nothing from the head reaches it. A media answer lies inside the
// file it names (the token is "tok"; the file's size is the number that ends its name before the
// extension, else a thousand times the path's length; a path beginning "out" leaves its folder,
// one beginning "none" names nothing) and no head line it adds holds a line break.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "desktop/loopback/embed_relay.h"
#include "desktop/loopback/media_scheme.h"
#include "desktop/loopback/media_relay.h"
#include "desktop/windows/nav_guard.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

constexpr std::uint16_t kPort = 4321;

// The media file behind a decoded path: an empty file of the size the path gives.
std::expected<base::Fd, media_relay::Refused> locate(std::string_view path) {
  if (path.starts_with("out")) return std::unexpected(media_relay::Refused::Outside);
  if (path.starts_with("none")) return std::unexpected(media_relay::Refused::NotFound);
  std::string_view stem = path.substr(0, path.rfind('.'));
  const auto digits_from = stem.find_last_not_of("0123456789") + 1;
  std::uint64_t size = base::parse_decimal_u64(stem.substr(digits_from)).value_or(path.size() * 1000);
  size = std::min<std::uint64_t>(size, std::uint64_t{1} << 40);
  base::Fd file(::memfd_create("media", MFD_CLOEXEC));
  if (!file || ::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
    return std::unexpected(media_relay::Refused::NotFound);
  }
  return file;
}

void check_media(std::string_view head, const embed_relay::Head& request) {
  media_relay::TOKEN.get_or_make([] { return std::string("tok"); });
  media_relay::LOCATE.get_or_make([] { return media_relay::Locator(locate); });
  const media_relay::Plan plan = media_relay::decide(head, kPort);
  static constexpr int kStatuses[] = {200, 206, 400, 403, 404, 405, 416};
  require(std::find(std::begin(kStatuses), std::end(kStatuses), plan.status) != std::end(kStatuses));
  for (const auto& line : plan.extra) require(line.find_first_of("\r\n") == std::string::npos);
  const bool sent = plan.status == 200 || plan.status == 206;
  require(sent == static_cast<bool>(plan.file));
  if (!sent) {
    require(!plan.send_body && plan.length == 0);
    return;
  }
  require(request.method == "GET" || request.method == "HEAD");
  require(request.target.starts_with("/media/tok/"));
  const auto size = static_cast<std::uint64_t>(plan.file_status.st_size);
  require(plan.first <= size && plan.length <= size - plan.first);
  require(plan.send_body == (request.method == "GET" && plan.length != 0));
  const auto range_line = std::find_if(plan.extra.begin(), plan.extra.end(),
                                       [](const std::string& line) { return line.starts_with("Content-Range: "); });
  if (plan.status == 200) {
    require(plan.first == 0 && plan.length == size && range_line == plan.extra.end());
  } else {
    require(plan.length != 0 && range_line != plan.extra.end());
    require(*range_line == "Content-Range: bytes " + std::to_string(plan.first) + "-" +
                               std::to_string(plan.first + plan.length - 1) + "/" + std::to_string(size));
  }
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_page(const std::string& page) {
  const std::string marker = "<iframe src=\"" + std::string(nav_guard::kEmbedPrefix);
  const auto at = page.find(marker);
  require(at != std::string::npos);
  const auto from = at + marker.size();
  const auto end = page.find('"', from);
  require(end != std::string::npos);
  const std::string_view src = std::string_view(page).substr(from, end - from);
  require(src.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_?=") ==
          std::string_view::npos);
}

void check_head(std::string_view head) {
  const embed_relay::Head request = embed_relay::read_request(head, kPort);
  require(inside(request.method, head) && inside(request.target, head));
  require(!request.range || inside(*request.range, head));
  require(!request.if_range || inside(*request.if_range, head));
  require(request.method.find(' ') == std::string_view::npos && request.target.find(' ') == std::string_view::npos);

  if (auto page = embed_relay::answer(head, kPort)) {
    require(request.line_good && request.method == "GET" && request.host_good &&
            request.fault == embed_relay::Head::Fault::None);
    check_page(*page);
  }

  if (media_relay::is_media_request(head)) check_media(head, request);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  check_head(input);

  // As it arrives on a connection: at most the limit, valid UTF-8 afterwards.
  if (auto fd = fuzz::pipe_holding(input)) {
    const embed_relay::ReadHead read =
        embed_relay::read_head(fd->get(), std::chrono::steady_clock::now() + std::chrono::seconds(10));
    const std::string& head = read.text;
    require(base::is_valid_utf8(head));
    require(head.size() <= 3 * embed_relay::kHeadLimit);
    require(!read.too_long || (head.empty() && input.size() >= embed_relay::kHeadLimit));
    check_head(head);
  }
  return 0;
}
