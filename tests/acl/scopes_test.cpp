/*
 * Checks pattern matching, the file scope and the opener scope through tables of inputs and
 * expected answers. A path given to FsScope is first normalised as text, then compared with allow
 * and deny patterns, and a matching deny pattern wins. Tests that start from app_scope() or the
 * "opener" entry use the scopes of the real access tables, so a changed grant can make rows here
 * fail. Apart from the symbolic link test, the paths are plain text that need not exist on disk.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "acl/fs_scope.h"
#include "acl/glob.h"
#include "acl/opener_scope.h"
#include "support/temp_dir.h"

namespace lunso::acl {
namespace {

const std::string kConfig = "/home/u/.config/io.lunso.desk";
const std::string kData = "/home/u/.local/share/io.lunso.desk";
const std::string kCache = "/home/u/.cache/io.lunso.desk";

// Returns a scope by value, so a test that widens its own leaves the others alone. Tables that
// fail to build, or that lack "fs", end the test with an exception from value() or at().
FsScope app_scope(BaseFolders folders = BaseFolders::from(kConfig, kData, kCache)) {
  return FsScope(build_access_tables().value().plugin_scopes.at("fs"), folders);
}

TEST(Glob, TextPatterns) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"win-*", "win-1", true},       {"win-*", "win-", true},        {"win-*", "win", false},
      {"win-*", "xwin-1", false},     {"main", "main", true},         {"main", "main2", false},
      {"https://*", "https://a/b?c", true}, {"https://*", "http://a", false}, {"*", "", true},
      {"a*b*c", "aXXbYYc", true},     {"a*b*c", "aXXbYY", false},     {"*a", "bbba", true},
  };
  for (const auto& [pattern, text, match] : cases) EXPECT_EQ(glob_match(pattern, text), match) << pattern << " " << text;
}

TEST(Glob, PathPatterns) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/d/**", "/d/a", true},      {"/d/**", "/d/a/b/c", true}, {"/d/**", "/d", false},
      {"/d/**", "/dx/a", false},    {"/d/*", "/d/a", true},      {"/d/*", "/d/a/b", false},
      {"/d/*.txt", "/d/a.txt", true}, {"/d/*.txt", "/d/a/b.txt", false}, {"/d/**/x", "/d/a/b/x", true},
      {"/d", "/d", true},           {"/d", "/d/a", false},       {"/d/.*", "/d/.hidden", true},
  };
  for (const auto& [pattern, path, match] : cases) {
    PathGlob g;
    g.pattern(pattern);
    EXPECT_EQ(g.matches(path), match) << pattern << " " << path;
  }
  // A folder whose name holds "*" is literal text, not a wildcard.
  PathGlob lit;
  // The two calls build one glob from left to right: fixed text first, then a pattern for what
  // lies below it.
  lit.literal("/data/a*").pattern("/**");
  EXPECT_TRUE(lit.matches("/data/a*/x"));
  EXPECT_FALSE(lit.matches("/data/abc/x"));
}

// A remove or rename of a folder takes everything below it along: the check must find every
// deny pattern that some path at or below the folder matches, wherever its wildcards stand.
TEST(FsScope, HoldsDeniedForEveryPatternShape) {
  struct Case {
    const char* deny;
    const char* folder;
    bool holds;
  } cases[] = {
      // A wildcard before the last part.
      {"/a/*/secret", "/a/c", true},
      {"/a/*/secret", "/a", true},
      {"/a/*/secret", "/a/c/secret", true},
      {"/a/*/secret", "/a/c/d", false},
      {"/a/*/secret", "/a/c/secrets", false},
      {"/a/*/secret", "/b", false},
      {"/a/**.key", "/a/c", true},
      {"/a/**.key", "/a/c/d/e", true},
      {"/a/**.key", "/a", true},
      {"/a/**.key", "/ab", false},
      {"/a/b*/x", "/a/b", true},
      {"/a/b*/x", "/a/bc", true},
      {"/a/b*/x", "/a/c", false},
      {"/a/b*/x", "/a/bc/y", false},
      {"/a/b*/x", "/a/bc/x", true},
      {"/*/x", "/anything", true},
      {"/*/x", "/a/b", false},
      {"/**/x", "/a/b/c", true},
      // A wildcard at the end, or none.
      {"/a/b/**", "/a/b", true},
      {"/a/b/**", "/a/b/c/d", true},
      {"/a/b/**", "/a/bb", false},
      {"/a/x*", "/a/xy", true},
      {"/a/x*", "/a/xy/z", false},
      {"/a/x*", "/a/y", false},
      {"/a/b", "/a/b", true},
      {"/a/b", "/a", true},
      {"/a/b", "/a/b/c", false},
      {"/a/b", "/a/bc", false},
      // The root holds every path.
      {"/a/*/secret", "/", true},
      {"/a/b", "/", true},
  };
  for (const auto& c : cases) {
    const FsScope scope(PluginScope{{Json{{"path", "/**"}}}, {Json{{"path", c.deny}}}}, BaseFolders{});
    EXPECT_EQ(scope.holds_denied(c.folder), c.holds) << c.deny << " in " << c.folder;
  }
}

TEST(FsScope, LexicalNormalisation) {
  // An empty result means the path is refused. Climbing above the root is refused rather than cut
  // off at "/", so "/a/.." gives "/" but "/.." gives nothing. The row with a zero byte passes its
  // length, 4, because a plain literal would end at "/a" and be accepted.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/a/b", "/a/b"},
      {"/a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/", "/"},
      {"//", "/"},
      {"/a/..", "/"},
      {"/..", std::nullopt},
      {"/a/../..", std::nullopt},
      {"/a/../../etc", std::nullopt},
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_lexically(in), out) << in;
}

TEST(FsScope, AppFoldersReachableWebEngineStoresNot) {
  const FsScope scope = app_scope();
  // The rows with "./", "//" and "x/../" show that a denied name is found after normalising,
  // however it was spelled. kData + "x" shares the folder's text but is a sibling, so a plain
  // prefix comparison would wrongly admit it. Five ".." steps from kData reach the root and give
  // "/etc/passwd"; the longer row climbs past the root and is refused for that.
  const std::pair<std::string, bool> cases[] = {
      {kData, true},
      {kData + "/desktop.json", true},
      {kData + "/file-versions/parts/ab", true},
      {kData + "/", true},
      {kConfig + "/lunso.db", true},
      {kCache + "/x/y", true},
      {kData + "/logs/today.log", true},
      {kData + "/cookies", false},
      {kData + "/cookies/", false},
      {kData + "/./cookies", false},
      {kData + "//cookies", false},
      {kData + "/x/../cookies", false},
      {kData + "/localstorage/a.db", false},
      {kData + "/localstorage/deep/down", false},
      {kData + "/localstorage", true},  // the folder itself; only what lies below is denied
      {kData + "/storage/x", false},
      {kData + "/WebKitCache/x", false},
      {kData + "/hsts-storage.sqlite", false},
      {kData + "/Cookies", true},  // names are compared as written
      {kData + "x", false},
      {kData + "/../io.lunso.desk2/secret", false},
      {kData + "/../../../../../etc/passwd", false},
      {kData + "/../../../../../../../../etc/passwd", false},
      {"/home/u/.local/share", false},
      {"/etc/passwd", false},
      {"relative/path", false},
      {"", false},
      {kData + std::string("/a\0/../../x", 11), false},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(scope.is_allowed(path), allowed) << path;
  // A folder that holds a denied store, or is the folder of a denied tree, may not be removed or
  // renamed as a whole.
  const std::pair<std::string, bool> trees[] = {
      {kData, true},          {kData + "/localstorage", true}, {kData + "/cookies", true},
      {"/home", true},        {kData + "/file-versions", false}, {kData + "/localstorage2", false},
      {kConfig, false},       {kCache + "/x", false},
  };
  // This is a separate question from is_allowed(): "/localstorage" is itself an allowed path, yet
  // it holds denied content. A caller that removes or renames a tree therefore needs both answers.
  // "/home" counts because the data folder lies somewhere below it, and "/localstorage2" does not,
  // because a shared beginning is no match.
  for (const auto& [path, holds] : trees) EXPECT_EQ(scope.holds_denied(path), holds) << path;
  // The error names the path as it was sent, while a success returns the normalised path.
  EXPECT_EQ(scope.check("/etc/passwd").error(), "forbidden path: /etc/passwd");
  EXPECT_EQ(scope.check(kData + "//a/./b").value(), kData + "/a/b");
}

TEST(FsScope, RunTimeWidening) {
  FsScope scope = app_scope();
  EXPECT_FALSE(scope.is_allowed("/vault/Wiki/page.md"));
  // The second argument decides the depth: true admits everything below the folder, false only the
  // folder and its direct children. The closing slash makes no difference, as "/vault/Wiki" is
  // admitted below.
  ASSERT_TRUE(scope.allow_directory("/vault/Wiki/", true));
  ASSERT_TRUE(scope.allow_directory("/flat", false));
  ASSERT_TRUE(scope.allow_file("/drop/one.png"));
  // A relative path or one that climbs above the root cannot be normalised, so the call returns
  // false.
  EXPECT_FALSE(scope.allow_directory("../up", true));
  EXPECT_FALSE(scope.allow_file("/.."));
  const std::pair<std::string, bool> cases[] = {
      {"/vault/Wiki", true},
      {"/vault/Wiki/a/b/c.md", true},
      {"/vault/Wiki/../Sources/x", false},
      {"/vault/Wikis/x", false},
      {"/vault", false},
      {"/flat", true},
      {"/flat/a", true},
      {"/flat/a/b", false},
      {"/drop/one.png", true},
      {"/drop/one.png/x", false},
      {"/drop/two.png", false},
      {"/drop", false},
  };
  // An admitted file brings in neither its neighbours nor its parent folder, and a path below it
  // stays refused too.
  for (const auto& [path, allowed] : cases) EXPECT_EQ(scope.is_allowed(path), allowed) << path;
  // A deny pattern still wins inside a folder admitted later.
  ASSERT_TRUE(scope.allow_directory(kData, true));
  EXPECT_FALSE(scope.is_allowed(kData + "/cookies"));
}

// The check is lexical; the kernel resolves ".." after a symbolic link physically. The
// checked form of the path is what may be opened, never the path as sent.
TEST(FsScope, CheckedFormIsWhatStaysInside) {
  namespace fs = std::filesystem;
  lunso::test_support::TempDir made("lunso-scope");
  // With an empty path the folders below would be made relative to the working directory, so the
  // test stops here.
  ASSERT_FALSE(made.path().empty());
  const fs::path root = made.path();
  fs::create_directories(root / "allowed");
  fs::create_directories(root / "outside" / "sub");
  std::ofstream(root / "outside" / "secret") << "x";
  // The link points to "outside/sub", not to "outside", so that a physical ".." after it lands in
  // "outside", where the secret lies. Read as text, "allowed/ln/../secret" is "allowed/secret".
  fs::create_directory_symlink(root / "outside" / "sub", root / "allowed" / "ln");

  // An empty scope, so that the folder admitted next is all that can allow the path.
  FsScope scope(PluginScope{}, BaseFolders{});
  ASSERT_TRUE(scope.allow_directory((root / "allowed").string(), true));
  const std::string sent = (root / "allowed" / "ln" / ".." / "secret").string();
  auto checked = scope.check(sent);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked, (root / "allowed" / "secret").string());
  EXPECT_TRUE(fs::exists(sent));       // the path as sent reaches the outside file
  EXPECT_FALSE(fs::exists(*checked));  // the checked form does not
}

TEST(FsScope, UnknownOrOddBaseFolders) {
  // An unknown folder drops the patterns that name it; a folder with a wildcard in its
  // name stays literal.
  const FsScope no_cache = app_scope(BaseFolders::from(kConfig, kData, ""));
  EXPECT_FALSE(no_cache.is_allowed(kCache + "/x"));
  EXPECT_TRUE(no_cache.is_allowed(kData + "/x"));
  const FsScope star = app_scope(BaseFolders::from("/c*", kData, kCache));
  EXPECT_TRUE(star.is_allowed("/c*/db"));
  EXPECT_FALSE(star.is_allowed("/cx/db"));
  const FsScope relative = app_scope(BaseFolders::from("config", kData, kCache));
  // A relative base folder must not be turned into an absolute one by putting a slash before it.
  EXPECT_FALSE(relative.is_allowed("/config/x"));
}

TEST(OpenerScope, DefaultAddresses) {
  const OpenerScope scope(build_access_tables().value().plugin_scopes.at("opener"));
  // The scheme matches in upper case as well, but the address is not trimmed, so a leading space
  // refuses it. "https:/" with one slash falls short of the pattern's two.
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a?b#c", true},
      {"http://example.com", true},
      {"HTTPS://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+49123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {" https://example.com", false},
      {"https:/example.com", false},
      {"lunso://localhost/index.html", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(scope.is_allowed(url), allowed) << url;
  EXPECT_EQ(scope.check("file:///x").error(), "Not allowed to open url file:///x");
}

} // namespace
} // namespace lunso::acl
