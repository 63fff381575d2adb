#pragma once
// The roads that read the clipboard through a child on the test's X display: a worker of the
// clipboard helper built beside the program, and the program started in its clipboard mode (the
// road without a helper).
#include <gtest/gtest.h>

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

} // namespace lunso::testing
