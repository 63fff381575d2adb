// The bytes of a vault move's journal "vault-move.json". A journal read from it is written back
// as the same journal: what the reader takes, the writer can keep.
#include "desktop/vault/move.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto journal = vault::parse_move_journal(fuzz::text(data, size));
  if (!journal) return 0;
  auto text = vault::move_journal_text(*journal);
  require(text.has_value());
  require(vault::parse_move_journal(*text) == journal);
  return 0;
}
