// A request body of file-version parts: the length prefix, the header of "hash:length"
// entries and the parts' bytes. The parts read from it lie one after another inside the body,
// filling it to its end, and their names lie inside the header.
#include <span>

#include "desktop/storage/file_versions.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> body(data, size);
  auto parts = file_versions::read_layout(body);
  if (!parts) return 0;
  require(size >= 4);
  const std::uint64_t header_end = 4 + ((std::uint64_t{data[0]} << 24) | (std::uint64_t{data[1]} << 16) |
                                        (std::uint64_t{data[2]} << 8) | std::uint64_t{data[3]});
  const char* header = reinterpret_cast<const char*>(data) + 4;
  std::uint64_t next = header_end;
  for (const file_versions::Part& part : *parts) {
    require(part.offset == next && part.length <= size - part.offset);
    next = part.offset + part.length;
    require(part.hash.data() >= header && part.hash.data() + part.hash.size() <= reinterpret_cast<const char*>(data) + header_end);
    require(part.hash.find(',') == std::string_view::npos && part.hash.find(':') == std::string_view::npos);
  }
  require(next == size);
  return 0;
}
