// The per-user application folders, from a fake environment.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "config/app_dirs.h"

using namespace lunso::config;

namespace {

// The closure owns the map, so the lookup stays valid after the caller's map is gone. An unset
// name gives nullopt while a variable set to "" gives an empty string, a difference the
// empty-variable cases below depend on.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

constexpr const char* kId = "io.example.app";

} // namespace

// An XDG variable counts only if it is a non-empty absolute path; otherwise the folder falls back
// to its place under HOME. With HOME=/home/ann and XDG_CONFIG_HOME=./c, the configuration folder
// is /home/ann/.config/io.example.app.
TEST(AppDirs, XdgVariablesElseHomeJoinedWithTheIdentifier) {
  // The local data and log folders have no column because they are checked against the data
  // folder.
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    const char* data;
    const char* config;
    const char* cache;
  };
  const Case cases[] = {
      {"home only", {{"HOME", "/home/ann"}},
       "/home/ann/.local/share/io.example.app", "/home/ann/.config/io.example.app", "/home/ann/.cache/io.example.app"},
      {"all XDG set",
       {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_CACHE_HOME", "/k"}},
       "/d/io.example.app", "/c/io.example.app", "/k/io.example.app"},
      {"XDG without HOME", {{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_CACHE_HOME", "/k"}},
       "/d/io.example.app", "/c/io.example.app", "/k/io.example.app"},
      {"empty XDG ignored",
       {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", ""}},
       "/home/ann/.local/share/io.example.app", "/home/ann/.config/io.example.app", "/home/ann/.cache/io.example.app"},
      {"relative XDG ignored",
       {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "./c"}, {"XDG_CACHE_HOME", "~/k"}},
       "/home/ann/.local/share/io.example.app", "/home/ann/.config/io.example.app", "/home/ann/.cache/io.example.app"},
      {"trailing slashes", {{"HOME", "/home/ann/"}, {"XDG_CONFIG_HOME", "/c/"}},
       "/home/ann/.local/share/io.example.app", "/c/io.example.app", "/home/ann/.cache/io.example.app"},
  };
  for (const auto& c : cases) {
    const auto env = fake_env(c.env);
    const auto data = app_data_dir(env, kId);
    const auto config = app_config_dir(env, kId);
    const auto cache = app_cache_dir(env, kId);
    const auto local = app_local_data_dir(env, kId);
    const auto log = app_log_dir(env, kId);
    // All five are asserted before any is dereferenced, and the case name is printed to show which
    // row failed.
    ASSERT_TRUE(data && config && cache && local && log) << c.what;
    // lexically_normal works on the text alone, so none of these folders has to exist on the
    // machine running the test.
    EXPECT_EQ(data->lexically_normal(), std::filesystem::path(c.data)) << c.what;
    EXPECT_EQ(config->lexically_normal(), std::filesystem::path(c.config)) << c.what;
    EXPECT_EQ(cache->lexically_normal(), std::filesystem::path(c.cache)) << c.what;
    EXPECT_EQ(*local, *data) << c.what;
    // With XDG_DATA_HOME=/d the log folder is /d/io.example.app/logs; it follows the data folder
    // and has no variable of its own.
    EXPECT_EQ(*log, *data / "logs") << c.what;
  }
}

TEST(AppDirs, NoUsableBaseFolderIsAnError) {
  // The fourth entry passes an explicit length of 9 to keep the null byte inside the value.
  // Without it the string would end at "/home/a", a usable absolute path, and the case would test
  // nothing. The last entry has no HOME to fall back on.
  const std::map<std::string, std::string> envs[] = {
      {},
      {{"HOME", ""}},
      {{"HOME", "relative/home"}},
      {{"HOME", std::string("/home/a\0b", 9)}},
      {{"XDG_DATA_HOME", "rel"}, {"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", "x"}},
  };
  for (const auto& vars : envs) {
    const auto env = fake_env(vars);
    const auto data = app_data_dir(env, kId);
    ASSERT_FALSE(data.has_value());
    // The message has to name the variable, so that a user can tell what to set.
    EXPECT_NE(data.error().find("XDG_DATA_HOME"), std::string::npos) << data.error();
    EXPECT_FALSE(app_config_dir(env, kId).has_value());
    EXPECT_FALSE(app_cache_dir(env, kId).has_value());
    // The log folder lies under the data folder, so it fails along with it.
    EXPECT_FALSE(app_log_dir(env, kId).has_value());
  }
  // One folder can be known while another is not.
  const auto env = fake_env({{"XDG_CONFIG_HOME", "/c"}});
  // Each folder is resolved separately: configuration has its own variable here, while data has
  // neither XDG_DATA_HOME nor HOME.
  EXPECT_TRUE(app_config_dir(env, kId).has_value());
  EXPECT_FALSE(app_data_dir(env, kId).has_value());
}
