// An agent's output as the runs read it: lines handed on in pieces of at most the bound, in
// order, each line whole when its pieces are joined (without its line feed and a carriage return
// right before it), and a valid line never cut inside a character. The first byte sets the bound.
#include <string>
#include <vector>

#include "base/child_process.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lunso;
  using fuzz::require;
  if (size == 0) return 0;
  const std::size_t bound = 4 + data[0] % 61;
  const std::string_view output = fuzz::text(data + 1, size - 1);
  auto fd = fuzz::pipe_holding(output);
  if (!fd) return 0;

  std::vector<std::string> lines;
  std::string line;
  std::vector<std::string> pieces_of_line;
  const auto end = base::read_line_pieces(fd->get(), bound, [&](std::string piece, bool last) {
    require(piece.size() <= bound);
    require(last || !piece.empty());
    line += piece;
    pieces_of_line.push_back(std::move(piece));
    if (last) {
      if (base::is_valid_utf8(line)) {
        for (const auto& p : pieces_of_line) require(base::is_valid_utf8(p));
      }
      lines.push_back(std::exchange(line, std::string()));
      pieces_of_line.clear();
    }
    return true;
  });
  require(end == base::LinesEnd::Eof);
  require(line.empty());

  // The same lines, cut from the whole text at once.
  std::vector<std::string> expected;
  std::string_view rest = output;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    std::string_view one = rest.substr(0, feed);
    if (feed != std::string_view::npos && one.ends_with('\r')) one.remove_suffix(1);
    expected.emplace_back(one);
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  require(lines == expected);
  return 0;
}
