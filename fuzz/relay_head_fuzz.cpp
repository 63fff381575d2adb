// A request head as the loopback relay server reads it from a connection: cut at its limit,
// made text, then read for the embed page or handed to the media relay, whose path is decoded
// and typed. An embed page names only a well-formed video id; nothing from the head reaches it.
#include <string>

#include "desktop/embed_relay.h"
#include "desktop/media.h"
#include "desktop/media_relay.h"
#include "desktop/nav_guard.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

constexpr std::uint16_t kPort = 4321;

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

  if (media_relay::is_media_request(head)) {
    std::string_view target = request.target.substr(0, request.target.find('?'));
    if (auto path = media::decode_path(target)) require(base::is_valid_utf8(*path));
    (void)media::media_type(target);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  check_head(input);

  // As it arrives on a connection: at most the limit, valid UTF-8 afterwards.
  if (auto fd = fuzz::pipe_holding(input)) {
    const std::string head = embed_relay::read_head(fd->get(), std::chrono::steady_clock::now() + std::chrono::seconds(10));
    require(base::is_valid_utf8(head));
    require(head.size() <= 3 * embed_relay::kHeadLimit);
    check_head(head);
  }
  return 0;
}
