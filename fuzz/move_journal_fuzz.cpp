// The bytes of a vault move's journal "vault-move.json". A journal read from it is written back
// as the same journal: what the reader takes, the writer can keep.
#include "desktop/vault/move.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lunso;
  fuzz::require_round_trip(fuzz::text(data, size), [](std::string_view text) { return vault::parse_move_journal(text); },
                           [](const auto& value) { return vault::move_journal_text(value); });
  return 0;
}
