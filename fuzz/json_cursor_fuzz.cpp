// The JSON cursor over a user's ~/.claude.json: it must take exactly the texts that the full
// reader takes (a key given twice allowed), whether the text is in memory or comes from a pipe
// in small pieces, with and without the code for AVX2, and the members it reads out must be
// the full reader's.
#include "base/cpu.h"
#include "base/json_cursor.h"
#include "harness.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace lunso;
using fuzz::require;

// The top-level keys and the text of each value, as the cursor reads them; `taken` its verdict.
struct Walk {
  bool taken = false;
  std::vector<std::pair<std::string, std::string>> members;
};

Walk walk(base::JsonCursor& cursor) {
  Walk out;
  if (cursor.peek() == base::JsonCursor::Kind::Object && cursor.enter_object()) {
    std::string key;
    std::string raw;
    while (cursor.next_member(key)) {
      if (!cursor.skip(&raw, 4096)) break;
      out.members.emplace_back(key, cursor.cut() ? std::string("(cut)") : raw);
    }
  }
  out.taken = cursor.finish();
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const auto full = base::parse_strict(text, base::JsonParseOptions{false, 128});
  base::JsonCursor in_memory(text);
  const Walk first = walk(in_memory);
  require(first.taken == full.has_value());
  for (const bool aside : {false, true}) {
    base::set_aside_avx2(aside);
    if (auto pipe = fuzz::pipe_holding(text)) {
      base::JsonCursor from_pipe(pipe->get(), 128, 32);
      const Walk again = walk(from_pipe);
      require(again.taken == first.taken);
      require(!again.taken || again.members == first.members);
    }
  }
  base::set_aside_avx2(false);
  if (!full || !full->is_object()) return 0;
  // Each member read out is the full reader's value (the last one of a key given twice).
  std::map<std::string, std::string> last;
  for (const auto& [key, raw] : first.members) last[key] = raw;
  for (const auto& [key, raw] : last) {
    if (key.size() >= base::JsonCursor::kMaxKey || raw == "(cut)") continue;
    const base::Json* member = base::find_member(*full, key);
    require(member != nullptr);
    const auto value = base::parse_or_none(raw);
    require(value.has_value() && *value == *member);
  }
  return 0;
}
