// One input line of `lunso-call`. A call has a command name and a body; every line, call or
// not, gets an answer line that is one line of JSON.
#include "app/call_session.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

void check_answer(const std::string& line) {
  require(line.find('\n') == std::string::npos);
  // One level deeper than the deepest call line.
  auto parsed = base::parse_strict(line, base::JsonParseOptions{false, 1024});
  require(parsed.has_value() && parsed->is_object() && parsed->size() == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto call = app::parse_call_line(fuzz::text(data, size));
  if (!call) {
    check_answer(app::reply_line(shell::Reply(shell::Rejection{call.error()})));
    return 0;
  }
  // What the harness answers with: the call's body echoed as a value or as bytes.
  if (const auto* bytes = std::get_if<shell::Bytes>(&call->body)) {
    check_answer(app::reply_line(shell::Reply(*bytes)));
  } else {
    check_answer(app::reply_line(shell::Reply(std::get<shell::Json>(call->body))));
  }
  return 0;
}
