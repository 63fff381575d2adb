// An address a tab's page asks to open, as the page channel reads it: the passage of an ask
// address (decoded, cut and trimmed), and the new-window decision over a tab host held in
// memory. The engine hands over addresses as UTF-8 text, so the decision is fed the input made
// UTF-8. Each request reports at most one event, every event serializes, and a second request
// of the same gesture reports nothing unless it is one of the tab's own reserved addresses.
#include <string>

#include "../tests/desktop/web/fake_tab_host.h"
#include "desktop/web/channel.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

const std::string kNonce = "0123456789abcdef0123456789abcdef";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  for (const std::string& url : {std::string(input), web::ask_prefix(kNonce) + "#" + std::string(input)}) {
    if (auto passage = web::asked(url, kNonce)) {
      require(!passage->empty() && base::trim(*passage) == *passage && base::count_chars(*passage) <= 4000);
      require(fuzz::dumps_strictly(web::ask_event("t1", *passage)));
    }
  }

  const std::string url = base::lossy_utf8(input);
  web::testing::FakeHost host;
  web::TabInfo tab{"t1", "web-t1", "win-1", "https://a.org/", true, kNonce, std::nullopt};
  const bool own = url.starts_with(web::focus_prefix(kNonce)) || url.starts_with(web::ask_prefix(kNonce)) ||
                   url.starts_with(web::bookmark_prefix(kNonce));
  for (int round = 0; round < 2; ++round) {
    host->clear_events();
    web::on_new_window(*host, tab, shell::NewWindowRequest{url, 1});
    const auto events = host->events();
    require(events.size() <= 1);
    for (const auto& event : events) require(event.target == "win-1" && fuzz::dumps_strictly(event.payload));
    if (round == 1 && !own) require(events.empty());
  }
  return 0;
}
