// The path commands: base folders by name and the path text helpers.
#include "plugins/path.h"
#include "plugins/core/plugin_harness.h"

using namespace lunso::shell;
using namespace lunso::shell::plugins;
using namespace lunso::shell::plugins::testing;

namespace {

// Checks path handling as text, through tables of inputs and expected results, without needing the
// named files. The normalising function is called directly, the path commands go through the
// harness with a small fixed set of base folders, and the system folders are built from given
// strings. In a relative path a leading .. is kept, because what lies above is unknown, while at
// the root it has no effect: a/../.. gives .. but /../a gives /a.
TEST(PathNormalize, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/../c", "/a/c"}, {"/a//b/./c/", "/a/b/c"}, {"/..", "/"},        {"/../a", "/a"},
      {"a/../..", ".."},     {"../x/../y", "../y"},     {"", "."},          {"./", "."},
      {"a/./b", "a/b"},      {"/", "/"},                {"a/b/..", "a"},    {"../../a", "../../a"},
  };
  // The input is printed with a failure, since the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
}

class PathCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BaseDirectories dirs;
    // Only two folders are set. A valid name such as Video is therefore "not known on this
    // system", which is a different error from a name that does not exist at all.
    dirs.set("AppConfig", "/home/u/.config/io.test");
    dirs.set("Home", "/home/u");
    auto commands = std::make_shared<PathCommands>(dirs);
    h.add("path", [commands](AppHandle& app, std::string_view c, Invoke&& call, Responder r) {
      return commands->handle(app, c, std::move(call), std::move(r));
    });
  }
  Reply path(std::string_view command, Json args) { return h.call("plugin:path|" + std::string(command), std::move(args)); }
  PluginHarness h;
};

TEST_F(PathCommandsTest, AnswersAndErrors) {
  // Each row fills either value or error. Names are case-sensitive, an absolute part restarts a
  // join (a, /abs gives /abs), and basename takes the extension with or without its dot. A name
  // that consists only of the extension, .gz, is kept, and counts as having none.
  struct Case {
    const char* command;
    const char* args;
    std::optional<std::string> value;  // JSON text of the answer
    std::optional<std::string> error;
  } cases[] = {
      {"resolve_directory", R"({"directory":"AppConfig"})", R"("/home/u/.config/io.test")", {}},
      {"resolve_directory", R"({"directory":"AppConfig","path":"db/../app.db"})", R"("/home/u/.config/io.test/app.db")", {}},
      {"resolve_directory", R"({"directory":"Video"})", {}, "the Video folder is not known on this system"},
      {"resolve_directory", R"({"directory":"appconfig"})", {}, "unknown base directory `appconfig`"},
      {"join", R"({"paths":["/a","b/../c","d"]})", R"("/a/c/d")", {}},
      {"join", R"({"paths":["a","/abs"]})", R"("/abs")", {}},
      {"join", R"({"paths":[]})", R"(".")", {}},
      {"normalize", R"({"path":"/x/./y/../z/"})", R"("/x/z")", {}},
      {"dirname", R"({"path":"/a/b.txt"})", R"("/a")", {}},
      {"dirname", R"({"path":"/"})", {}, "path `/` has no parent"},
      {"basename", R"({"path":"/a/b.tar.gz","ext":".gz"})", R"("b.tar")", {}},
      {"basename", R"({"path":"/a/.gz","ext":"gz"})", R"(".gz")", {}},
      {"basename", R"({"path":"/"})", {}, "path `/` has no file name"},
      {"extname", R"({"path":"/a/b.MD"})", R"("MD")", {}},
      {"extname", R"({"path":"/a/.hidden"})", {}, "path `/a/.hidden` has no extension"},
      {"is_absolute", R"({"path":"/a"})", "true", {}},
      {"is_absolute", R"({"path":"a/b"})", "false", {}},
      {"resolve_external_bin", R"({"path":"x"})", {}, "the shell bundles no external programs"},
      {"join", R"({"paths":"a"})", {}, "invalid args `paths` for command `join`: invalid type: string \"a\", expected a sequence of strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    Reply r = path(c.command, Json::parse(c.args));
    if (c.value) {
      // Both sides are parsed JSON, so the string "true" and the boolean true would not be taken
      // for each other.
      EXPECT_EQ(json(r), Json::parse(*c.value));
    } else {
      // If the command wrongly succeeds there is no rejection text, and the comparison with the
      // expected one fails.
      EXPECT_EQ(rejection(r), c.error);
    }
  }
}

TEST_F(PathCommandsTest, ResolveStartsAtTheCurrentFolder) {
  // Relative parts are applied to the current folder in turn: x is entered, then ../y leaves it
  // again, which ends at y beside it.
  auto r = json(path("resolve", Json{{"paths", {"x", "../y"}}}));
  ASSERT_TRUE(r);
  std::string cwd = std::filesystem::current_path().string();
  // The expected value is computed from the running process, so the test does not depend on where
  // it is started.
  EXPECT_EQ(*r, Json(normalize_path(cwd + "/y")));
}

TEST(BaseDirectories, SystemFoldersComeFromTheEnvironment) {
  // The three strings are the config, data and cache folders. The empty cache leaves AppCache
  // unresolved instead of giving an empty path, and the logs are placed below the data folder.
  auto dirs = BaseDirectories::system("/c/io.test", "/d/io.test", "");
  EXPECT_EQ(dirs.resolve("AppConfig"), "/c/io.test");
  EXPECT_EQ(dirs.resolve("AppLocalData"), "/d/io.test");
  EXPECT_EQ(dirs.resolve("AppLog"), "/d/io.test/logs");
  EXPECT_FALSE(dirs.resolve("AppCache"));
  // Only its presence is checked, because the actual folder differs between systems.
  EXPECT_TRUE(dirs.resolve("Temp"));
}

} // namespace
