// Every command of the table has its handler once the modules have registered: a command
// without one would answer "notImplemented" although its module is built.
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "dispatch/dispatcher.h"
#include "dispatch/headless_app.h"

namespace {

TEST(Commands, EveryTableCommandHasItsHandler) {
  lunso::dispatch::HeadlessApp app;
  lunso::dispatch::Dispatcher dispatcher(app);
  lunso::app::register_commands(dispatcher, app, lunso::app::Deps{});
  EXPECT_EQ(dispatcher.unhandled(), std::vector<std::string_view>{});
}

} // namespace
