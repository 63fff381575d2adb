// The not-built list and the built owners' registrations must cover the command table exactly
// once between them: a command in neither would answer "Command … not found" although it is in
// the table, and one in both would hide a built handler behind "notImplemented" if the order of
// registration ever changed.
#include <algorithm>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "dispatch/dispatcher.h"
#include "dispatch/headless_app.h"
#include "dispatch/not_built.h"

namespace {

TEST(Commands, NotBuiltListIsExactlyWhatTheBuiltOwnersLeaveOpen) {
  lunso::dispatch::HeadlessApp app;
  lunso::dispatch::Dispatcher dispatcher(app);
  lunso::app::register_built_commands(dispatcher, app, lunso::app::Deps{});

  std::vector<std::string_view> open = dispatcher.unhandled();
  auto listed = lunso::dispatch::not_built_commands();
  std::vector<std::string_view> not_built(listed.begin(), listed.end());
  std::sort(open.begin(), open.end());
  std::sort(not_built.begin(), not_built.end());
  EXPECT_EQ(open, not_built);
}

} // namespace
