// The SQL plug-in through the access check: a database in the configuration folder, values
// that hold SQL stay values, and names that would leave the folder are refused.
#include "plugins/sql_plugin.h"
#include "plugins/core/plugin_harness.h"

using namespace lunso::shell;
using namespace lunso::shell::plugins;
using namespace lunso::shell::plugins::testing;

namespace {

TEST(SqlRoute, ParametersThatHoldSqlStayValues) {
  TempDir t;
  auto sql = std::make_shared<SqlPlugin>(t / "config");
  PluginHarness h;
  h.add("sql", sql_route(sql));
  EXPECT_EQ(json(h.call("plugin:sql|load", Json{{"db", "sqlite:app.db"}})), Json("sqlite:app.db"));
  EXPECT_TRUE(std::filesystem::exists(t / "config/app.db"));
  EXPECT_EQ(json(h.call("plugin:sql|execute", Json{{"db", "sqlite:app.db"}, {"query", "CREATE TABLE n(t TEXT)"}})),
            Json::parse("[0,0]"));
  std::string evil = "x'); DROP TABLE n; --";
  EXPECT_EQ(json(h.call("plugin:sql|execute",
                        Json{{"db", "sqlite:app.db"}, {"query", "INSERT INTO n(t) VALUES ($1)"}, {"values", {evil}}})),
            Json::parse("[1,1]"));
  EXPECT_EQ(json(h.call("plugin:sql|select", Json{{"db", "sqlite:app.db"}, {"query", "SELECT t FROM n"}})),
            Json::parse(R"([{"t":"x'); DROP TABLE n; --"}])"));
  auto outside = h.call("plugin:sql|load", Json{{"db", "sqlite:../escape.db"}});
  EXPECT_TRUE(rejection(outside));
  EXPECT_FALSE(std::filesystem::exists(t / "escape.db"));
  EXPECT_EQ(rejection(h.call("plugin:sql|load", Bytes{1, 2})),
            "invalid args `db` for command `load`: command load expected a value for key db but the IPC call used a bytes payload");
  EXPECT_EQ(json(h.call("plugin:sql|close", Json::object())), Json(true));
  // The exit work closes what is open; a later close finds nothing.
  EXPECT_EQ(json(h.call("plugin:sql|load", Json{{"db", "sqlite:app.db"}})), Json("sqlite:app.db"));
  sql->close_all();
  EXPECT_EQ(json(h.call("plugin:sql|close", Json::object())), Json(false));
}

} // namespace
