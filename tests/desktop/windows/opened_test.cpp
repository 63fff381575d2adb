#include "desktop/windows/opened.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/headless_app.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace lunso::opened {
namespace {

namespace fs = std::filesystem;

TEST(PathArgument, TakesOnlyTheFirstArgumentUnlessItIsAnOption) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"lunso"}, std::nullopt},
      {{}, std::nullopt},
      {{"lunso", "notes.md"}, "notes.md"},
      {{"lunso", "a.md", "b.md"}, "a.md"},  // later arguments are ignored
      {{"lunso", "--x"}, std::nullopt},
      {{"lunso", "--"}, std::nullopt},
      {{"lunso", "-"}, "-"},  // a single hyphen is a file name
      {{"lunso", "-v"}, "-v"},
      {{"lunso", "/tmp/\xff\xfe.md"}, "/tmp/\xff\xfe.md"},  // not UTF-8: bytes unchanged
      {{"lunso", "--\xff"}, std::nullopt},
      {{"lunso", ""}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_argument(c.args), c.expected) << (c.args.size() > 1 ? c.args[1] : "<none>");
  }
}

TEST(OpenedPlain, TextWithSlashesOnly) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/u/a.md", "/home/u/a.md"},
      {"/home/u/a\\b.md", "/home/u/a/b.md"},
      {"/home/u/\xff.md", "/home/u/\xEF\xBF\xBD.md"},
      {"/x/\xe4\xb8", "/x/\xEF\xBF\xBD"},  // a cut sequence is one replacement
      {"\\\\?\\UNC\\srv\\share\\f", "//srv/share/f"},
      {"\\\\?\\C:\\dir\\f", "C:/dir/f"},
      {"/a/\\\\?\\b", "/a///?/b"},  // the prefixes count only at the start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain(c.path), c.expected) << c.path;
  }
}

TEST(OpenedInside, ComparesWholeComponents) {
  struct Case {
    std::string path;
    std::string workspace;
    std::optional<std::string> rel;
  };
  const Case cases[] = {
      {"/w/ab/f.md", "/w/ab", "f.md"},
      {"/w/ab/sub/f.md", "/w/ab", "sub/f.md"},
      {"/w/abc/f.md", "/w/ab", std::nullopt},  // a sibling whose name begins alike
      {"/w/ab", "/w/ab", std::nullopt},         // the folder itself has no path inside
      {"/w/f.md", "/w/ab", std::nullopt},
      {"/f.md", "/", "f.md"},
      {"/w/ab/\xff.md", "/w/ab", "\xEF\xBF\xBD.md"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inside(c.path, c.workspace), c.rel) << c.path << " in " << c.workspace;
  }
}

// A vault registry stand-in: a fixed list of workspaces and a recorded open_dir.
class FakeVault : public VaultAccess {
 public:
  std::vector<std::string> workspaces;
  std::expected<Json, std::string> open_answer = Json{{"folder", "/v"}};
  std::vector<std::string> opened_folders;

  std::vector<std::string> known_workspaces() override { return workspaces; }
  std::expected<Json, std::string> open_dir(std::string_view folder) override {
    opened_folders.emplace_back(folder);
    return open_answer;
  }
};

class OpenedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_made.path().empty());
    m_root = fs::canonical(m_made.path()).string();
  }

  std::string path(const std::string& rel) const { return m_root + "/" + rel; }
  std::string file(const std::string& rel, const std::string& content = "x") const {
    const std::string p = path(rel);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << content;
    return p;
  }
  std::string folder(const std::string& rel) const {
    fs::create_directories(path(rel));
    return path(rel);
  }

  Json take_json(const std::vector<std::string>& workspaces = {}) {
    m_vault.workspaces = workspaces;
    auto out = take_opened_files(m_opened, m_vault);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or(Json());
  }

  test_support::TempDir m_made{"lunso-opened"};
  std::string m_root;
  Opened m_opened;
  FakeVault m_vault;
};

TEST_F(OpenedFiles, HandOverQueuesOnlyRegularFiles) {
  const std::string doc = file("doc.md");
  folder("dir");
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);

  EXPECT_TRUE(m_opened.hand_over(doc));
  EXPECT_FALSE(m_opened.hand_over(path("dir")));
  EXPECT_FALSE(m_opened.hand_over(path("pipe")));
  EXPECT_FALSE(m_opened.hand_over(path("missing.md")));
  EXPECT_FALSE(m_opened.hand_over(path("doc.md/x")));
  EXPECT_FALSE(m_opened.hand_over(std::string(doc) + std::string(1, '\0') + "x"));
  EXPECT_FALSE(m_opened.hand_over(""));

  EXPECT_EQ(take_json(), Json::parse(R"([{"key":"ext:)" + doc + R"("}])"));
}

TEST_F(OpenedFiles, HandOverMakesThePathCanonical) {
  const std::string target = file("real/doc.md");
  fs::create_directory_symlink(path("real"), path("link"));
  fs::create_symlink(target, path("alias.md"));

  EXPECT_TRUE(m_opened.hand_over(path("link/../real/./doc.md")));
  EXPECT_TRUE(m_opened.hand_over(path("alias.md")));
  const fs::path before = fs::current_path();
  fs::current_path(path("real"));
  const bool relative = m_opened.hand_over("doc.md");
  fs::current_path(before);
  EXPECT_TRUE(relative);

  const std::string key = "ext:" + target;
  const Json taken = take_json();
  ASSERT_EQ(taken.size(), 3u);
  for (const Json& request : taken) EXPECT_EQ(request["key"], key);
}

TEST_F(OpenedFiles, TakeEmptiesThePendingList) {
  EXPECT_EQ(take_json(), Json::array());
  const std::string doc = file("doc.md");
  // The same file twice before one take: two requests with one key.
  ASSERT_TRUE(m_opened.hand_over(doc));
  ASSERT_TRUE(m_opened.hand_over(doc));
  const Json first = take_json();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], first[1]);
  EXPECT_EQ(take_json(), Json::array());

  // Handed over again after a take: the same key, and the registry still locates the file.
  ASSERT_TRUE(m_opened.hand_over(doc));
  EXPECT_EQ(take_json(), Json::array({first[0]}));
  EXPECT_EQ(m_opened.path_of("ext:" + doc), doc);
}

TEST_F(OpenedFiles, KeysAreKnownOnlyOnceTaken) {
  const std::string doc = file("doc.md");
  const std::string key = "ext:" + doc;
  ASSERT_TRUE(m_opened.hand_over(doc));
  EXPECT_EQ(m_opened.locate(key), std::nullopt);
  take_json();

  auto location = m_opened.locate(key);
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(location->folder, m_root);
  EXPECT_EQ(location->name, "doc.md");
  EXPECT_EQ(m_opened.path_of(key), doc);
  // Byte for byte, the whole key.
  EXPECT_EQ(m_opened.locate(doc), std::nullopt);
  EXPECT_EQ(m_opened.locate(key + "/"), std::nullopt);
  EXPECT_EQ(m_opened.locate("EXT:" + doc), std::nullopt);

  // Still located after the file is gone.
  fs::remove(doc);
  EXPECT_EQ(m_opened.path_of(key), doc);
}

TEST_F(OpenedFiles, FirstFileTakenKeepsASharedKey) {
  // "a\b.md" beside the folder "a" holding "b.md": both plain forms are ".../a/b.md".
  const std::string with_backslash = file("a\\b.md", "first");
  const std::string nested = file("a/b.md", "second");
  ASSERT_TRUE(m_opened.hand_over(with_backslash));
  ASSERT_TRUE(m_opened.hand_over(nested));
  const Json taken = take_json();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0]["key"], taken[1]["key"]);
  EXPECT_EQ(m_opened.path_of(taken[0]["key"].get<std::string>()), with_backslash);
}

TEST_F(OpenedFiles, NameThatIsNotUtf8IsTakenButNotLocated) {
  const std::string odd = file("odd\xff.md");
  ASSERT_TRUE(m_opened.hand_over(odd));
  const Json taken = take_json();
  ASSERT_EQ(taken.size(), 1u);
  const std::string key = taken[0]["key"].get<std::string>();
  EXPECT_EQ(key, "ext:" + m_root + "/odd\xEF\xBF\xBD.md");
  EXPECT_EQ(m_opened.locate(key), std::nullopt);
  EXPECT_EQ(m_opened.path_of(key), std::nullopt);
}

TEST_F(OpenedFiles, FirstContainingWorkspaceWins) {
  const std::string outer = folder("outer");
  const std::string inner = folder("outer/inner");
  folder("ab");
  const std::string abc_file = file("abc/f.md");
  const std::string deep = file("outer/inner/sub/f.md");
  const std::string outside = file("elsewhere/f.md");
  fs::create_directory_symlink(path("outer/inner"), path("linked"));

  for (const auto& p : {deep, abc_file, outside, deep}) ASSERT_TRUE(m_opened.hand_over(p));
  const Json taken = take_json({path("gone"), outer, inner, path("ab")});
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0], Json({{"key", "ext:" + deep}, {"workspace", outer}, {"rel", "inner/sub/f.md"}}));
  EXPECT_EQ(taken[1], Json({{"key", "ext:" + abc_file}}));  // "ab" does not contain "abc"
  EXPECT_EQ(taken[2], Json({{"key", "ext:" + outside}}));

  // A workspace reached through a linked folder is listed as given and still matches.
  ASSERT_TRUE(m_opened.hand_over(deep));
  const std::string linked = path("linked") + "/";
  const Json again = take_json({linked});
  EXPECT_EQ(again[0], Json({{"key", "ext:" + deep}, {"workspace", linked}, {"rel", "sub/f.md"}}));
  EXPECT_EQ(base::dump_json(again), R"([{"key":"ext:)" + deep + R"(","workspace":")" + linked + R"(","rel":"sub/f.md"}])");
}

TEST_F(OpenedFiles, WorkspaceThatIsNotUtf8RejectsTheTake) {
  const std::string odd = folder("ws\xff");
  const std::string doc = file("ws\xff/doc.md");
  ASSERT_TRUE(m_opened.hand_over(doc));
  m_vault.workspaces = {odd};
  auto out = take_opened_files(m_opened, m_vault);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "path contains invalid UTF-8 characters");
  // The taken files are not queued again; their keys stay registered.
  EXPECT_EQ(take_json(), Json::array());
  EXPECT_EQ(m_opened.path_of("ext:" + plain(doc)), doc);
}

TEST_F(OpenedFiles, OpenOpenedFolderOpensTheFilesFolder) {
  const std::string doc = file("notes/doc.md");
  ASSERT_TRUE(m_opened.hand_over(doc));
  take_json();

  auto out = open_opened_folder(m_opened, m_vault, "ext:" + doc);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(base::dump_json(*out), R"({"status":{"folder":"/v"},"rel":"doc.md"})");
  EXPECT_EQ(m_vault.opened_folders, std::vector<std::string>{path("notes")});

  // The vault's own refusal goes back unchanged.
  m_vault.open_answer = std::unexpected("wiki");
  EXPECT_EQ(open_opened_folder(m_opened, m_vault, "ext:" + doc), std::unexpected(std::string("wiki")));

  // A file deleted since: its folder is still opened.
  fs::remove(doc);
  m_vault.open_answer = Json{{"folder", "/v"}};
  EXPECT_TRUE(open_opened_folder(m_opened, m_vault, "ext:" + doc).has_value());
  EXPECT_EQ(m_vault.opened_folders.size(), 3u);
}

TEST_F(OpenedFiles, OpenOpenedFolderRefusesUnknownKeys) {
  const std::string odd = file("odd\xff.md");
  ASSERT_TRUE(m_opened.hand_over(odd));
  take_json();
  // Handed over but not taken yet: its key is not known.
  const std::string doc = file("doc.md");
  ASSERT_TRUE(m_opened.hand_over(doc));

  for (const std::string& key : {"ext:" + doc, "ext:" + plain(odd), std::string("ext:/nowhere/x.md"), std::string()}) {
    EXPECT_EQ(open_opened_folder(m_opened, m_vault, key), std::unexpected(std::string("notOpened"))) << key;
  }
  EXPECT_TRUE(m_vault.opened_folders.empty());
}

// Through the dispatcher, as the page sees the two commands.
TEST_F(OpenedFiles, CommandsThroughTheDispatcher) {
  auto vault = std::make_shared<FakeVault>();
  dispatch::Harness harness([vault](dispatch::Dispatcher& d) { register_commands(d, vault); });
  auto opened = std::make_shared<Opened>();

  // Before `Opened` is registered the handler says so instead of crashing.
  EXPECT_TRUE(dispatch::rejection_of(harness.call("take_opened_files")).has_value());

  ASSERT_TRUE(harness.app().state().manage(opened));
  const std::string doc = file("doc.md");
  ASSERT_TRUE(opened->hand_over(doc));
  vault->workspaces = {m_root};

  const shell::Reply taken = harness.call("take_opened_files");
  ASSERT_TRUE(std::holds_alternative<Json>(taken));
  EXPECT_EQ(base::dump_json(std::get<Json>(taken)),
            R"([{"key":"ext:)" + doc + R"(","workspace":")" + m_root + R"(","rel":"doc.md"}])");

  const shell::Reply folder_reply = harness.call("open_opened_folder", Json{{"key", "ext:" + doc}});
  ASSERT_TRUE(std::holds_alternative<Json>(folder_reply));
  EXPECT_EQ(std::get<Json>(folder_reply)["rel"], "doc.md");

  EXPECT_EQ(dispatch::rejection_of(harness.call("open_opened_folder", Json{{"key", "ext:/x"}})), "notOpened");
  auto missing = dispatch::rejection_of(harness.call("open_opened_folder", Json::object()));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->starts_with("invalid args `key` for command `open_opened_folder`")) << *missing;
}

} // namespace
} // namespace lunso::opened
