// Importing dropped, pasted and opened files: free names, links and hidden items, importable
// kinds, the drop list as the only source of dropped paths, and copies that never write through
// a link.
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/workspace/import_test_support.h"

namespace lunso::workspace {
namespace {

using testing::ImportTest;
using testing::Json;

// A rejection is returned as a Json string and a success as the report object, so both fit the
// same comparison and the same table column.
class Import : public ImportTest {
 protected:
  // The rejection as "[code]", or the report.
  Json import(const std::string& dir, const std::vector<std::string>& paths) {
    const shell::Reply reply = call("import_dropped", Json{{"dir", dir}, {"paths", paths}});
    if (auto error = dispatch::rejection_of(reply)) return "[" + *error + "]";
    return std::get<Json>(reply);
  }
  // Arrays compare element by element, so the names must be given in the order the command reports
  // them. Taking vectors makes an empty `{}` an empty array.
  static Json report(std::vector<std::string> copied, std::vector<std::string> skipped) {
    return Json{{"copied", copied}, {"skipped", skipped}};
  }
};

TEST_F(Import, FolderWithHiddenLinkAndUnimportableItems) {
  // The name is taken in the workspace, so the dropped folder has to land under "Photos (1)".
  folder("Photos");
  const std::string photos = src("Photos");
  src_file("Photos/a.png", "png");
  ::chmod(src("Photos/a.png").c_str(), 0640);
  src_file("Photos/.DS_Store", "x");
  src_file("Photos/backup.zip", "zip");
  src_file("Photos/deeper/b.md", "b");
  src_file("Photos/deeper/c.exe", "c");
  // The link resolves to a readable picture in the same folder, so it is skipped for being a link
  // and not for being broken.
  ASSERT_EQ(::symlink("a.png", src("Photos/latest").c_str()), 0);
  drop({photos});

  const Json answer = import("", {photos});
  EXPECT_EQ(answer["copied"], Json::array({"Photos"}));  // the source's name, not "Photos (1)"
  // Skipped items are named without their folder ("c.exe", not "deeper/c.exe"), and ".DS_Store" is
  // not mentioned. They are sorted because a folder's listing order is up to the file system.
  EXPECT_EQ(sorted(strings(answer["skipped"])), (std::vector<std::string>{"backup.zip", "c.exe", "latest"}));
  EXPECT_EQ(content("Photos (1)/a.png"), "png");
  EXPECT_EQ(testing::mode_of(at("Photos (1)/a.png")), 0640u);
  EXPECT_EQ(content("Photos (1)/deeper/b.md"), "b");
  EXPECT_EQ(testing::names_in(at("Photos (1)")), (std::vector<std::string>{"a.png", "deeper"}));
  // The folder that was there first is not merged into.
  EXPECT_EQ(testing::names_in(at("Photos")), std::vector<std::string>{});
}

TEST_F(Import, FreeNamesNeverWriteThroughALink) {
  file("notes/notes.md", "old");
  file("notes/notes (1).md", "old 1");
  link("notes/notes (2).md", out("planted.md"));  // dangling: free_name counts it as free
  const std::string source = src_file("notes.md", "new");
  drop({source});
  // "notes.md" and "notes (1).md" are files and "notes (2).md" is held by the link, so the copy
  // ends at number 3. Writing to number 2 would have created "planted.md" outside the workspace.
  EXPECT_EQ(import("notes", {source}), report({"notes (3).md"}, {}));
  EXPECT_EQ(content("notes/notes (3).md"), "new");
  EXPECT_EQ(content("notes/notes.md"), "old");
  EXPECT_FALSE(testing::exists(out("planted.md")));
  EXPECT_TRUE(is_link(at("notes/notes (2).md")));
}

TEST_F(Import, ItemsLeftOutOrSkipped) {
  const std::string md = src_file("a.md", "a");
  const std::string exe = src_file("tool.exe", "x");
  const std::string hidden = src_file(".env", "secret");
  const std::string missing = src("missing.md");
  const std::string lnk = src("link.md");
  ASSERT_EQ(::symlink(md.c_str(), lnk.c_str()), 0);
  // The name has an importable extension, so nothing but the file's type can refuse it. Opening a
  // pipe for reading normally blocks until a writer comes, which would hang the test.
  const std::string pipe = src("pipe.md");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  // The hidden and the missing file appear in neither list of the report; the other refused items
  // are skipped by name, in the order given here.
  const std::vector<std::string> all = {md, exe, hidden, missing, lnk, pipe};
  drop(all);
  // The named pipe is refused before anything is created, and its open does not wait for a writer.
  EXPECT_EQ(import("", all), report({"a.md"}, {"tool.exe", "link.md", "pipe.md"}));
  EXPECT_EQ(testing::names_in(m_root), (std::vector<std::string>{"a.md"}));
}

TEST_F(Import, UnreadableFileLeavesNothing) {
  // A privileged process reads files whatever their mode, and the import would then succeed.
  if (!testing::file_modes_bind()) GTEST_SKIP() << "file modes do not bind this process";
  const std::string secret = src_file("secret.md", "s");
  ::chmod(secret.c_str(), 0);
  drop({secret});
  EXPECT_EQ(import("", {secret}), report({}, {"secret.md"}));
  // Not even an empty file may remain under the name.
  EXPECT_EQ(testing::names_in(m_root), std::vector<std::string>{});
}

// Nothing that could not be read goes unnamed: a sub-folder that cannot be listed is named and
// not made empty, the entries of a folder that can be listed but not entered are named one by
// one; hidden names stay silent.
TEST_F(Import, EveryUnreadableEntryIsNamed) {
  if (!testing::file_modes_bind()) GTEST_SKIP() << "file modes do not bind this process";
  src_file("proj/a.md", "a");
  ::chmod(src_file("proj/c.md", "c").c_str(), 0);
  src_file("proj/secret/b.md", "b");
  ::chmod(src("proj/secret").c_str(), 0);
  src_file("proj/closed/d.md", "d");
  src_file("proj/closed/.hidden.md", "h");
  ::chmod(src("proj/closed").c_str(), 0444);  // listed, not entered
  drop({src("proj")});
  const Json answer = import("", {src("proj")});
  // The folder counts as copied even though some of its entries were skipped.
  EXPECT_EQ(answer["copied"], Json::array({"proj"}));
  EXPECT_EQ(sorted(strings(answer["skipped"])), (std::vector<std::string>{"c.md", "d.md", "secret"}));
  // "closed" could be listed, so it is made, though empty; "secret" could not, so it is absent
  // here and named above.
  EXPECT_EQ(testing::names_in(at("proj")), (std::vector<std::string>{"a.md", "closed"}));
  EXPECT_EQ(testing::names_in(at("proj/closed")), std::vector<std::string>{});
}

TEST_F(Import, NeverIntoItself) {
  file("inner/x.md", "x");
  // These are the target's parent, a folder further up, and the target itself. Copying one of them
  // into "inner" would make the copy part of its own source.
  drop({m_root, m_tmp.path(), at("inner")});
  EXPECT_EQ(import("inner", {m_root, m_tmp.path(), at("inner")}),
            report({}, {"ws", lossy_name(m_tmp.path()), "inner"}));
  EXPECT_EQ(testing::names_in(at("inner")), std::vector<std::string>{"x.md"});
}

TEST_F(Import, DropListIsTheOnlySource) {
  const std::string a = src_file("a.md", "a");
  const std::string b = src_file("b.md", "b");

  // Not part of the drop: nothing, and the drop list is gone all the same.
  drop({a});
  // The first call names a file that was not dropped and still uses up the list, so the second
  // fails even for the file that was.
  EXPECT_EQ(import("", {b}), "[nothingDropped]");
  EXPECT_EQ(import("", {a}), "[nothingDropped]");

  // Component-wise equal spellings match; repetitions are kept; a second call finds nothing.
  drop({a});
  // Doubled slashes, "." and a trailing slash do not change the components, so both spellings mean
  // the dropped "a.md". It is copied twice, the second time as "a (1).md", while "b.md", not in
  // the drop, is left out without being listed as skipped.
  const std::string doubled = m_tmp.path() + "/src//a.md";
  const std::string dotted = m_tmp.path() + "/src/./a.md/";
  EXPECT_EQ(import("", {doubled, dotted, b}), report({"a.md", "a (1).md"}, {}));
  EXPECT_EQ(import("", {a}), "[nothingDropped]");

  // "nothingDropped" comes before the workspace is looked for.
  close_workspace();
  EXPECT_EQ(import("", {a}), "[nothingDropped]");
  drop({a});
  EXPECT_EQ(import("", {a}), "[noWorkspace]");
  // The call used up the drop list although it failed for want of a workspace.
  EXPECT_TRUE(m_drops->copy().empty());
}

TEST_F(Import, TargetFolder) {
  file("file.md");
  folder("conversations");
  folder("sub");
  link("linked", at("sub"));
  link("convlink", "conversations");
  const std::string a = src_file("a.md", "a");
  // The order of the last two rows matters: "linked" leads to "sub" and puts "a.md" there, so the
  // direct import into "sub" gets "a (1).md". "Conversations/x" is refused as protected before
  // anyone notices that it does not exist.
  const struct {
    std::string dir;
    Json expected;
  } cases[] = {
      {"conversations", "[conversations]"},
      {"Conversations/x", "[conversations]"},
      {"convlink", "[conversations]"},
      {"file.md", "[notFound]"},
      {"missing", "[notFound]"},
      {"../outside", "[outside]"},
      {"/sub", "[outside]"},
      {"linked", Json{{"copied", {"a.md"}}, {"skipped", Json::array()}}},
      {"sub", Json{{"copied", {"a (1).md"}}, {"skipped", Json::array()}}},
  };
  for (const auto& c : cases) {
    // Each call empties the drop list, even a refused one, so every row needs its own drop.
    drop({a});
    EXPECT_EQ(import(c.dir, {a}), c.expected) << c.dir;
  }
  EXPECT_EQ(testing::names_in(at("sub")), (std::vector<std::string>{"a (1).md", "a.md"}));
  EXPECT_EQ(testing::names_in(at("conversations")), std::vector<std::string>{});
}

TEST_F(Import, ACopyThatFailsHalfWayLeavesNothingUnderTheName) {
  folder("sub");
  file("sub/kept.md", "kept");
  // Each source is 3 MiB and the limit below 1 MiB, so a copy starts well and fails part of the
  // way. The sources are written before the limit is set, as it would stop them too.
  const std::string big = src_file("big.md", std::string(3 << 20, 'x'));
  const std::string kept = src_file("kept.md", std::string(3 << 20, 'k'));
  {
    testing::FileSizeLimit disk_full(1 << 20);
    drop({big, kept});
    // The name "kept.md" is taken, so its copy would get a numbered name; the report still gives
    // the source's name.
    EXPECT_EQ(import("sub", {big, kept}), (Json{{"copied", Json::array()}, {"skipped", {"big.md", "kept.md"}}}));
  }
  // Only what the call created goes: the earlier file of the same name stays.
  EXPECT_EQ(testing::names_in(at("sub")), std::vector<std::string>{"kept.md"});
  EXPECT_EQ(content("sub/kept.md"), "kept");
}

TEST_F(Import, PasteWorkspaceFiles) {
  const auto paste = [this](const std::string& dir) -> Json {
    const shell::Reply reply = call("paste_workspace_files", Json{{"dir", dir}});
    if (auto error = dispatch::rejection_of(reply)) return "[" + *error + "]";
    return std::get<Json>(reply);
  };
  close_workspace();
  EXPECT_EQ(paste(""), "[nothingCopied]");  // the clipboard is read first
  // The same clipboard files serve the calls below: unlike a drop list, they are not used up by a
  // refused paste.
  m_clipboard->files = {src_file("a.md", "a"), src_file("b.bin", "b")};
  EXPECT_EQ(paste(""), "[noWorkspace]");
  open_workspace(m_tmp / "ws");
  EXPECT_EQ(paste("conversations"), "[conversations]");
  EXPECT_EQ(paste(""), (Json{{"copied", {"a.md"}}, {"skipped", {"b.bin"}}}));
  EXPECT_EQ(content("a.md"), "a");
}

TEST_F(Import, AddOpenedToWorkspace) {
  const auto add = [this](const std::string& key) -> std::string {
    const shell::Reply reply = call("add_opened_to_workspace", Json{{"key", key}});
    if (auto error = dispatch::rejection_of(reply)) return "[" + *error + "]";
    return std::get<Json>(reply).get<std::string>();
  };
  const std::string clip = src_file("clip.mkv", "video");
  const std::string key = open_file(clip);
  EXPECT_EQ(add(key), "clip.mkv");  // taken whatever its kind
  // The key stays valid after use, and the second copy gets a number like any other import.
  EXPECT_EQ(add(key), "clip (1).mkv");
  EXPECT_EQ(content("clip (1).mkv"), "video");
  EXPECT_EQ(add("ext:/nowhere"), "[notOpened]");
  ::unlink(clip.c_str());
  // The key is still known after the file is gone, hence "[notCopied]" and not "[notOpened]". With
  // the workspace closed as well, the missing workspace is reported first.
  EXPECT_EQ(add(key), "[notCopied]");
  close_workspace();
  EXPECT_EQ(add(key), "[noWorkspace]");
}

// The result holds the dropped spelling, not the requested one, once for each matching request.
// ".." is not resolved, so "/home/u/x/../a.txt" does not match "/home/u/a.txt"; neither does a
// relative path, a longer name or a parent folder.
TEST(SelectDropped, ComponentEquality) {
  const std::vector<std::string> dropped = {"/home/u/a.txt", "/home/u/b"};
  const struct {
    std::vector<std::string> requested;
    std::vector<std::string> kept;
  } cases[] = {
      {{"/home/u//a.txt", "/home/u/./a.txt", "/home/u/b/"}, {"/home/u/a.txt", "/home/u/a.txt", "/home/u/b"}},
      {{"/home/u/x/../a.txt", "home/u/a.txt", "/home/u/a.txt.bak", "/home/u"}, {}},
      {{"/home/u/b", "/home/u/b"}, {"/home/u/b", "/home/u/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_dropped(dropped, c.requested), c.kept);
}

// Number 0 is the name itself. Otherwise the number goes before the last dot, so "a.tar.gz" gives
// "a.tar (1).gz". It goes to the end when the one dot is the first character, as in ".env", or
// when the extension is not valid UTF-8, as with the byte \xff.
TEST(FreeCandidates, Names) {
  EXPECT_EQ(numbered_name("a.md", 0), "a.md");
  EXPECT_EQ(numbered_name("a.md", 2), "a (2).md");
  EXPECT_EQ(numbered_name(".env", 1), ".env (1)");
  EXPECT_EQ(numbered_name("a.", 1), "a (1).");
  EXPECT_EQ(numbered_name("a.tar.gz", 1), "a.tar (1).gz");
  EXPECT_EQ(numbered_name("x.\xff", 1), "x.\xff (1)");
}

} // namespace
} // namespace lunso::workspace
