#pragma once
// Unnamed temporary files for tests of code that keeps its data in them: one made with given
// bytes (in the tests' temporary folder), and the whole content of one.
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace lunso::test_support {

inline base::Fd file_holding(std::string_view bytes) {
  auto file = base::unnamed_temp_file(temp_root());
  if (!file || !base::write_fully(file->get(), bytes.data(), bytes.size())) return base::Fd();
  return std::move(*file);
}

// From the start, whatever the file's offset; "<unreadable>" when it cannot be read.
inline std::string content_of(const base::Fd& file) {
  std::string out;
  char piece[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file.get(), piece, sizeof piece, at);
    if (n < 0) return "<unreadable>";
    if (n == 0) return out;
    out.append(piece, static_cast<std::size_t>(n));
    at += n;
  }
}

} // namespace lunso::test_support
