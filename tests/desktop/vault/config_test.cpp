/*
 * Checks vault settings on their way from a VaultConfig to JSON text, to a file on disk and back,
 * and then what is derived from them: default roots, resolved paths, folder names and status. The
 * file tests take their expected contents from config_text, so they lean on the ConfigText tests,
 * which pin its exact output. Failures are compared as text, either kInvalidUtf8Path or the
 * system's wording for an errno value.
 */
#include "desktop/vault/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>

#include "base/os_error.h"
#include "base/text.h"
#include "desktop/vault/vault_state.h"
#include "desktop/vault/vault_test_support.h"

namespace lunso::vault {
namespace {

using namespace lunso::testing;
using Strings = std::vector<std::string>;

// UTF-16LE of UTF-8 text, with surrogate pairs above U+FFFF.
std::string utf16le(std::string_view text) {
  std::string out;
  // Emits one 16-bit unit, low byte first. U+1F600 has the offset 0xF600, which splits into 0xD83D
  // and 0xDE00, so its bytes are 3D D8 00 DE.
  auto unit = [&](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (char32_t c : base::decode_utf8(text)) {
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// Leaves workspace, recent and pending_move_from unset, so comparing a parsed config with this one
// also proves those fields stayed empty.
VaultConfig roots_only(std::string wiki, std::string sources) {
  VaultConfig c;
  c.wiki_root = std::move(wiki);
  c.sources_root = std::move(sources);
  return c;
}

TEST(ConfigText, MinimalSettingsAreFourLinesWithoutFinalLineBreak) {
  auto text = config_text(roots_only("/d/Lunso/Wiki", "/d/Lunso/Sources"));
  ASSERT_TRUE(text);
  // Unset members are left out of the text, not written as null or as an empty list.
  EXPECT_EQ(*text,
            "{\n"
            "  \"wikiRoot\": \"/d/Lunso/Wiki\",\n"
            "  \"sourcesRoot\": \"/d/Lunso/Sources\"\n"
            "}");
}

TEST(ConfigText, EveryMemberInItsPlace) {
  VaultConfig c = roots_only("/w", "/s");
  c.workspace = "/s/Ünïcode \"ws\"\\";
  c.recent = {"/s/a", "rel\x01tab\t"};
  c.pending_move_from = VaultRoots{"/old/Wiki", "/old/Sources"};
  auto text = config_text(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"wikiRoot\": \"/w\",\n"
            "  \"sourcesRoot\": \"/s\",\n"
            "  \"workspace\": \"/s/Ünïcode \\\"ws\\\"\\\\\",\n"
            "  \"recent\": [\n"
            "    \"/s/a\",\n"
            "    \"rel\\u0001tab\\t\"\n"
            "  ],\n"
            "  \"pendingMoveFrom\": {\n"
            "    \"wikiRoot\": \"/old/Wiki\",\n"
            "    \"sourcesRoot\": \"/old/Sources\"\n"
            "  }\n"
            "}");
  // What is written reads back the same.
  EXPECT_EQ(parse_config(*text), c);
}

TEST(ConfigText, RootsThatAreNotUtf8CannotBeWritten) {
  EXPECT_EQ(config_text(roots_only("/w\xff", "/s")).error(), kInvalidUtf8Path);
  // 0xC3 opens a two-byte sequence that the string never completes; a cut-off character is refused
  // like the impossible byte 0xFF.
  EXPECT_EQ(config_text(roots_only("/w", "/s\xc3")).error(), kInvalidUtf8Path);
  VaultConfig c = roots_only("/w", "/s");
  c.pending_move_from = VaultRoots{"/o\xff", "/p"};
  EXPECT_EQ(config_text(c).error(), kInvalidUtf8Path);
}

TEST(WriteConfig, CreatesAMissingParentPrivately) {
  TempDir dir;
  const std::string file = dir / "data/io.lunso.desk/desktop.json";
  ASSERT_TRUE(write_config(file, roots_only("/w", "/s")));
  EXPECT_EQ(mode_of(dir / "data/io.lunso.desk"), 0700u);
  EXPECT_EQ(mode_of(dir / "data"), 0755u);  // ancestors as the umask leaves them
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(read_file(file), *config_text(roots_only("/w", "/s")));
}

TEST(WriteConfig, ReplacesTheFileAndKeepsModes) {
  TempDir dir;
  make_dir(dir / "app");
  ASSERT_EQ(::chmod((dir / "app").c_str(), 0750), 0);
  const std::string file = dir / "app/desktop.json";
  // Longer than the 45 bytes that replace it, so overwriting in place without truncation would
  // leave a tail.
  write_file(file, std::string(500, 'x'));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  ASSERT_TRUE(write_config(file, roots_only("/w", "/s")));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir / "app"), 0750u);
  EXPECT_EQ(read_file(file), *config_text(roots_only("/w", "/s")));  // no tail of the old content
  EXPECT_EQ(names_in(dir / "app"), Strings{"desktop.json"});          // no temporary left

  // A settings file that is a link is written through; the link stays.
  make_dir(dir / "dotfiles");
  write_file(dir / "dotfiles/desktop.json", "old");
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::symlink((dir / "dotfiles/desktop.json").c_str(), file.c_str()), 0);
  ASSERT_TRUE(write_config(file, roots_only("/w2", "/s2")));
  struct stat st {};
  // lstat() describes the link itself; stat() would follow it and miss a link that was replaced by
  // a regular file.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(dir / "dotfiles/desktop.json"), *config_text(roots_only("/w2", "/s2")));
}

// Ignores SIGXFSZ and limits the size of files this process writes, while it lives.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops because the default action of SIGXFSZ ends the
  // process. Once ignored, a write starting at the limit fails with EFBIG, which write_config can
  // report.
  explicit FileSizeLimit(rlim_t bytes) {
    m_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &m_old);
    // Keeps the old hard limit: a process without privileges may raise its soft limit again only
    // up to the hard one, and the destructor has to do that.
    struct rlimit lim = m_old;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the constructor in reverse, lifting the limit while the signal is still ignored.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_handler);
  }
  // Limit and handler belong to the whole process, so a copy would restore them a second time,
  // perhaps too early.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit m_old {};
  void (*m_handler)(int) = SIG_DFL;
};

TEST(WriteConfig, AFailedSaveKeepsTheOldSettings) {
  VaultConfig old_settings = roots_only("/home/u/Lunso/Wiki", "/home/u/Lunso/Sources");
  // Twelve paths of at least 33 characters take the text well past the 100-byte limit below, so
  // the write stops part-way.
  for (int i = 0; i < 12; ++i) old_settings.recent.push_back("/home/u/Lunso/Sources/workspace-" + std::to_string(i));
  VaultConfig new_settings = old_settings;
  new_settings.workspace = new_settings.recent.front();

  struct Case {
    const char* what;
    // Sets up the failure and returns what must stay alive during the save. A FileSizeLimit can be
    // neither copied nor moved, so the limit case builds it inside the optional with
    // std::in_place.
    std::function<std::optional<FileSizeLimit>(const std::string& file)> prepare;
    int error;
  };
  const Case cases[] = {
      // Stands in for a full disk: the write stops part-way.
      {"file-size limit", [](const std::string&) { return std::optional<FileSizeLimit>(std::in_place, 100); }, EFBIG},
      {"read-only file",
       [](const std::string& file) {
         ::chmod(file.c_str(), 0444);
         // No limit here: the 0444 mode alone causes the failure. The folder stays writable, so a
         // plain rename over the file would succeed; EACCES shows that write_config respects the
         // mode of the file it replaces.
         return std::optional<FileSizeLimit>();
       },
       EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir / "desktop.json";
    ASSERT_TRUE(write_config(file, old_settings));
    std::expected<void, std::string> written;
    {
      auto limit = c.prepare(file);
      written = write_config(file, new_settings);
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), base::os_error_text(c.error));
    EXPECT_EQ(parse_config(read_file(file).value_or("")), old_settings);
    EXPECT_EQ(names_in(dir.path()), Strings{"desktop.json"});
  }
}

TEST(WriteConfig, InvalidRootLeavesTheFileAlone) {
  TempDir dir;
  const std::string file = dir / "desktop.json";
  write_file(file, "keep");
  // The error must come before the file is touched; "keep" is not settings text, so a write would
  // show.
  auto written = write_config(file, roots_only("/w\xfe", "/s"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kInvalidUtf8Path);
  EXPECT_EQ(read_file(file), "keep");
}

TEST(WriteConfig, FailureIsTheSystemText) {
  TempDir dir;
  write_file(dir / "file", "x");
  // The parent of the settings path is a regular file, so making that folder meets a name already
  // taken.
  auto written = write_config(dir / "file/desktop.json", roots_only("/w", "/s"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), base::os_error_text(EEXIST));
}

TEST(ParseConfig, AcceptedFiles) {
  const std::string json = R"({"wikiRoot": "/w", "sourcesRoot": "/s", "workspace": "ws", "recent": ["/a", "b"]})";
  VaultConfig full = roots_only("/w", "/s");
  full.workspace = "ws";
  full.recent = {"/a", "b"};
  VaultConfig with_move = roots_only("/w", "/s");
  with_move.pending_move_from = VaultRoots{"/ow", "/os"};
  // These four bytes are U+1F600, the character of the surrogate pair case: both halves must join
  // into one code point.
  VaultConfig emoji = roots_only("/w/\xF0\x9F\x98\x80", "/s");
  VaultConfig twenty = roots_only("/w", "/s");
  std::string twenty_json = R"({"wikiRoot":"/w","sourcesRoot":"/s","recent":[)";
  for (int i = 0; i < 20; ++i) {
    twenty.recent.push_back("/r" + std::to_string(i));
    // The comma precedes each entry but the first. Twenty entries exceed the twelve kept when
    // start-up seeds the list, so parsing must not shorten it.
    twenty_json += (i ? ",\"/r" : "\"/r") + std::to_string(i) + "\"";
  }
  twenty_json += "]}";

  struct Case {
    const char* what;
    std::string bytes;
    VaultConfig expected;
  };
  // The leading mark selects the decoding, and half a unit at the end of UTF-16 is dropped. Null
  // equals a missing key for workspace and pendingMoveFrom, but not for recent, as the next test
  // shows. Unknown keys are also ignored inside pendingMoveFrom.
  const Case cases[] = {
      {"plain UTF-8", json, full},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + json, full},
      {"UTF-16LE with its mark", "\xFF\xFE" + utf16le(json), full},
      {"UTF-16LE with an odd last byte", "\xFF\xFE" + utf16le(json) + "x", full},
      {"UTF-16LE surrogate pair", "\xFF\xFE" + utf16le(R"({"wikiRoot":"/w/😀","sourcesRoot":"/s"})"), emoji},
      {"null workspace and move", R"({"wikiRoot":"/w","sourcesRoot":"/s","workspace":null,"pendingMoveFrom":null})",
       roots_only("/w", "/s")},
      {"pending move", R"({"wikiRoot":"/w","sourcesRoot":"/s","pendingMoveFrom":{"wikiRoot":"/ow","sourcesRoot":"/os","x":1}})",
       with_move},
      {"unknown keys are ignored", R"({"x":[1,{"y":2}],"wikiRoot":"/w","sourcesRoot":"/s","theme":"dark"})",
       roots_only("/w", "/s")},
      {"white space after the object", json + " \t\r\n", full},
      {"twenty recent entries", twenty_json, twenty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_config(c.bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(ParseConfig, RefusedFiles) {
  const std::string ok = R"({"wikiRoot":"/w","sourcesRoot":"/s"})";
  const std::string cases[] = {
      "",
      "\xFF\xFE",
      "\xFF\xFE" + utf16le(R"({"wikiRoot":"/w)") + std::string("\x00\xD8", 2) + utf16le(R"(","sourcesRoot":"/s"})"),
      "\xFF\xFE" + utf16le(R"({"wikiRoot":"/w)") + std::string("\x00\xDC", 2) + utf16le(R"(","sourcesRoot":"/s"})"),
      "\xFE\xFF" + std::string("\0{", 2),  // big-endian UTF-16 is not recognised
      "\xEF\xBB\xBF\xEF\xBB\xBF" + ok,       // only one mark
      "\xFF\xFE" + utf16le("\xEF\xBB\xBF" + ok),
      R"({"wikiRoot":"/w\xff","sourcesRoot":"/s"})",
      std::string("{\"wikiRoot\":\"/w\xff\",\"sourcesRoot\":\"/s\"}"),  // raw invalid byte
      R"({"wikiRoot":"/w"})",
      R"({"wikiRoot":"/w","sourcesRoot":"/s","workspace":"/ws","recent":null})",
      R"({"wikiRoot":"/w","sourcesRoot":"/s","recent":"/a"})",
      R"({"wikiRoot":"/w","sourcesRoot":"/s","recent":["/a",1]})",
      R"({"wikiRoot":"/w","sourcesRoot":"/s","workspace":5})",
      R"({"wikiRoot":1,"sourcesRoot":"/s"})",
      R"({"wikiRoot":"/w","sourcesRoot":"/s","pendingMoveFrom":{"wikiRoot":"/ow"}})",
      R"({"wikiRoot":"/w","sourcesRoot":"/s","pendingMoveFrom":[]})",
      R"({"wikiRoot":"/w","sourcesRoot":"/s","wikiRoot":"/x"})",
      R"({"wikiRoot":"/w","sourcesRoot":"/s","pendingMoveFrom":{"wikiRoot":"/a","wikiRoot":"/b","sourcesRoot":"/c"}})",
      R"({"wikiRoot":"/w","sourcesRoot":"/s","extra":{"k":1,"k":2}})",
      ok + "x",
      ok + "\v",
      ok + "\f",
      ok + ok,
      "[" + ok + "]",
      R"({"wikiRoot":"/w\u0000/etc","sourcesRoot":"/s"})",
      R"({"wikiRoot":"/w","sourcesRoot":"/s","recent":["/a\u0000b"]})",
  };
  for (const std::string& bytes : cases) {
    EXPECT_FALSE(parse_config(bytes)) << base::lossy_utf8(bytes);
  }
}

TEST(ReadConfig, TellsAMissingFileFromAnUnusableOne) {
  TempDir dir;
  const VaultConfig defaults = roots_only("/dw", "/ds");
  auto missing = read_config(dir / "desktop.json", defaults);
  EXPECT_EQ(missing.source, ConfigSource::Missing);
  EXPECT_EQ(missing.config, defaults);

  write_file(dir / "desktop.json", R"({"wikiRoot":"/w","sourcesRoot":"/s","workspace":"/ws"})");
  auto read = read_config(dir / "desktop.json", defaults);
  EXPECT_EQ(read.source, ConfigSource::File);
  EXPECT_EQ(read.config.workspace, "/ws");

  // A file without "sourcesRoot" gives the defaults for every field, the workspace included.
  write_file(dir / "desktop.json", R"({"wikiRoot":"/w","workspace":"/ws"})");
  auto unusable = read_config(dir / "desktop.json", defaults);
  EXPECT_EQ(unusable.source, ConfigSource::Unusable);
  EXPECT_EQ(unusable.config, defaults);

  // Something exists at this path but cannot be read as a file, so it is not Missing.
  make_dir(dir / "folder.json");
  EXPECT_EQ(read_config(dir / "folder.json", defaults).source, ConfigSource::Unusable);
}

TEST(DefaultConfig, DocumentsThenHomeThenApplicationData) {
  struct Case {
    UserFolders folders;
    std::string wiki;
  };
  // The first absolute folder wins; an empty or relative text counts as none. The trailing slash
  // of "/home/u/" must not end up doubled.
  const Case cases[] = {
      {{"/home/u/Documents", "/home/u"}, "/home/u/Documents/Lunso/Wiki"},
      {{std::nullopt, "/home/u"}, "/home/u/Lunso/Wiki"},
      {{"Documents", "/home/u"}, "/home/u/Lunso/Wiki"},  // not absolute
      {{"", "/home/u/"}, "/home/u/Lunso/Wiki"},
      {{std::nullopt, "relative"}, "/data/app/Lunso/Wiki"},
      {{std::nullopt, std::nullopt}, "/data/app/Lunso/Wiki"},
      {{"/docs\xff", "/home/u"}, "/docs\xff/Lunso/Wiki"},  // bytes kept: writing it fails later
  };
  for (const Case& c : cases) {
    const VaultConfig config = default_config(c.folders, "/data/app");
    EXPECT_EQ(config.wiki_root, c.wiki);
    // Swaps the last four letters, "Wiki", for the sibling's name: of the 18 characters in
    // "/home/u/Lunso/Wiki" the first 14 stay, giving "/home/u/Lunso/Sources".
    EXPECT_EQ(config.sources_root, c.wiki.substr(0, c.wiki.size() - 4) + "Sources");
    EXPECT_FALSE(config.workspace);
    EXPECT_TRUE(config.recent.empty());
    EXPECT_FALSE(config.pending_move_from);
  }
}

TEST(Resolve, AbsoluteStaysOtherTextsJoinTheSourcesRoot) {
  const VaultConfig c = roots_only("/w", "/a");
  EXPECT_EQ(c.resolve("Notes"), "/a/Notes");
  EXPECT_EQ(c.resolve("/home/u/Notes"), "/home/u/Notes");
  EXPECT_EQ(c.resolve(""), "/a");
  EXPECT_EQ(c.resolve("x/../y/"), "/a/x/../y/");  // nothing normalised
}

TEST(FolderName, LastNormalComponentOrTheWholePath) {
  // A trailing slash or "." is skipped, but a final ".." gives the whole path, as "/" does. The
  // byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/Notes/", "Notes"}, {"/home/u/Notes/.", "Notes"}, {"/", "/"},
      {"", ""},                    {"/a/..", "/a/.."},          {"/a/b\xff", "b\xEF\xBF\xBD"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(folder_name(path), name) << path;
}

TEST(VaultStateTest, StatusAndKnownWorkspaces) {
  VaultConfig c = roots_only("/home/u/Documents/Lunso/Wiki", "/a");
  VaultState state("/x/desktop.json", c);
  VaultStatus status = state.status();
  EXPECT_EQ(status.folder, "/home/u/Documents/Lunso");
  EXPECT_FALSE(status.workspace);
  EXPECT_FALSE(status.workspace_path);
  EXPECT_TRUE(state.known_workspaces().empty());

  state.config.workspace = "ws";
  // Resolved against "/a" and without trailing slashes, "/a/ws/" and "ws" are one folder and "/b"
  // and "/b//" another, so four entries shrink to two.
  state.config.recent = {"/a/ws/", "ws", "/b", "/b//"};
  status = state.status();
  EXPECT_EQ(status.workspace, "ws");
  EXPECT_EQ(status.workspace_path, "/a/ws");
  EXPECT_EQ(state.known_workspaces(), (std::vector<std::string>{"/a/ws", "/b"}));

  state.config.wiki_root = "/";
  EXPECT_EQ(state.status().folder, "/");
}

TEST(VaultStatusJson, KeysInOrderAndInvalidPathsRefused) {
  // Unset optionals appear as null here, whereas config_text leaves them out of the settings.
  VaultStatus status{"/f", "/f/Wiki", "/f/Sources", std::nullopt, std::nullopt};
  auto json = to_json(status);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(),
            R"({"folder":"/f","wikiRoot":"/f/Wiki","sourcesRoot":"/f/Sources","workspace":null,"workspacePath":null})");
  status.workspace = "ws";
  status.workspace_path = "/f/Sources/ws";
  EXPECT_EQ(to_json(status)->dump(),
            R"({"folder":"/f","wikiRoot":"/f/Wiki","sourcesRoot":"/f/Sources","workspace":"ws","workspacePath":"/f/Sources/ws"})");
  // One path that is not UTF-8 fails the whole object, though the other fields are valid.
  status.workspace_path = "/f/Sources/\xff";
  EXPECT_EQ(to_json(status).error(), kInvalidUtf8Path);
}

TEST(DebugText, QuotedFieldsForTheLog) {
  EXPECT_EQ(debug_text(VaultRoots{"/a", "/b \"c\""}), R"(VaultRoots { wiki_root: "/a", sources_root: "/b \"c\"" })");
}

} // namespace
} // namespace lunso::vault
