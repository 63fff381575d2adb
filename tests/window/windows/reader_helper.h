#pragma once
// The roads that read the clipboard through a child on the test's X display: a worker of the
// clipboard helper built beside the program, and the program started in its clipboard mode (the
// road without a helper).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "desktop/os/linux/integration/clipboard_gtk.h"

namespace lunso::testing {

// The helper built beside the program; it ends with the calling thread.
inline std::shared_ptr<base::ForkServer> reader_helper() {
  auto helper = os::start_clipboard_helper(LUNSO_PROGRAM);
  EXPECT_NE(helper, nullptr) << "the clipboard helper is built beside " << LUNSO_PROGRAM;
  return helper;
}

struct NamedRoad {
  const char* name;
  os::Road road;
};

inline std::vector<NamedRoad> child_roads(shell::AppHandle& app) {
  os::Road worker = os::road_for(app, LUNSO_PROGRAM, reader_helper());
  EXPECT_TRUE(worker.x11_display.has_value()) << "the test's display is X11";
  std::vector<NamedRoad> roads;
  roads.push_back({"in a helper's worker", std::move(worker)});
  roads.push_back({"in a started program", os::road_for(app, LUNSO_PROGRAM)});
  return roads;
}

// What a read through `road` costs beside the owner's transfer, on this machine as loaded now:
// the longer of two reads while the clipboard's owner answers at once, or there is none. On
// the program's road that is its whole start, seconds on a loaded machine.
inline std::chrono::milliseconds start_cost(shell::AppHandle& app, const os::Road& road) {
  std::chrono::milliseconds most{0};
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    (void)os::clipboard_files(app, road);
    most = std::max(most, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  }
  return most;
}

// The longest a read may take whose owner stalls or sends without end: the child's start
// (`cost`, doubled for a machine whose load swings), the transfer's `limit`, and a second for the
// answer's way back.
inline std::chrono::milliseconds stalled_read_bound(std::chrono::milliseconds cost, std::chrono::milliseconds limit) {
  return 2 * cost + limit + std::chrono::milliseconds(1000);
}

} // namespace lunso::testing
