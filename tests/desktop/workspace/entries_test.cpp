// Entry operations through the commands: rename and move (never replacing anything, links
// included), delete to the trash with its one standard-error line, reveal and copy to the
// clipboard, all against a fake desktop.
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"
#include "desktop/workspace/workspace_test_support.h"

namespace lunso::workspace {
namespace {

using testing::Json;
using testing::WorkspaceTest;
using testing::write_file;

// lstat examines the entry itself, not what it points to, so a dangling link still counts as a
// link; a path that is not there gives false.
bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Replies are flattened to plain strings so that one table column can hold both outcomes. The
// brackets keep an error code apart from a path: "[exists]" is a rejection, "exists" would be a
// file name.
class Entries : public WorkspaceTest {
 protected:
  // The rejection is looked for first, because std::get throws when the reply holds another
  // alternative. A command without a result answers "null"; a value that is not a string throws
  // and fails the test.
  std::string answer(std::string_view command, Json body) {
    const shell::Reply reply = call(command, std::move(body));
    if (auto error = dispatch::rejection_of(reply)) return "[" + *error + "]";
    const Json& value = std::get<Json>(reply);
    return value.is_null() ? "null" : value.get<std::string>();
  }
  std::string rename(const std::string& path, const std::string& name) {
    return answer("rename_workspace_entry", Json{{"path", path}, {"name", name}});
  }
  std::string move(const std::string& path, const std::string& dir) {
    return answer("move_workspace_entry", Json{{"path", path}, {"dir", dir}});
  }
  std::string canonical(const std::string& path) { return base::canonicalize(path).value_or("<none>"); }
};

TEST_F(Entries, Rename) {
  file("notes/Plan.md", "plan");
  file("notes/P2.md");
  file("Same.md", "same");
  file("case.md");
  file("x.md", "x");
  folder("topdir");
  file("x2.md");
  file("a/b.md");
  file("y.md", "y");
  file("Other.md", "other");
  folder("a.b");
  file("z.md", "z");
  // The target is never created, so a check that follows links would find "ghost.md" free.
  link("ghost.md", out("ghost-target.md"));
  link("lnk.md", "x.md");
  file("conversations/c.md");
  link("convdir", "conversations");
  file("noext");
  file("Real.md", "real");
  link("alias.md", "Real.md");
  file("Real2.md", "real2");
  link("alias2.md", "Real2.md");

  // The rows run in order on one tree. A file keeps its extension when the new name has none
  // ("Plan.md" to "Ideas" gives "Ideas.md"), while the folder "a.b" becomes plain "c". This is why
  // "x2.md" may be called "conversations": the result is "conversations.md", whereas the folder
  // "topdir" would take the protected name, whatever its case. "../ws/x.md" is refused although it
  // leads back into the workspace.
  const struct {
    std::string path, name, expected;
  } cases[] = {
      {"notes/Plan.md", "Ideas", "notes/Ideas.md"},
      {"/notes/P2.md", "Ideas", "[outside]"},
      {"notes/P2.md", " Ideas.txt ", "notes/Ideas.txt"},
      {"Same.md", "Same", "Same.md"},
      {"case.md", "CASE", "CASE.md"},
      {"x.md", "a/b", "[invalid]"},
      {"x.md", "  ", "[empty]"},
      {"x.md", std::string(101, 'n'), "[tooLong]"},
      {"topdir", "Conversations", "[conversations]"},
      {"x2.md", "conversations", "conversations.md"},
      {"a/b.md", "conversations", "a/conversations.md"},
      {"y.md", "Other", "[exists]"},
      {"a.b", "c", "c"},
      {"z.md", "ghost", "[exists]"},  // a dangling link is not replaced
      {"lnk.md", "Renamed", "Renamed.md"},
      {"noext", "named.txt", "named.txt"},
      // A link and its target are the same file but two entries: neither replaces the other.
      {"alias.md", "Real", "[exists]"},
      {"Real2.md", "alias2", "[exists]"},
      {"conversations/c.md", "d", "[conversations]"},
      {"convdir/c.md", "d", "[conversations]"},  // the protected folder reached through a link
      {"", "name", "[outside]"},
      {".", "name", "[outside]"},
      {"/", "name", "[outside]"},
      {"../ws/x.md", "name", "[outside]"},
      {"missing.md", "name", "[notFound]"},
  };
  for (const auto& c : cases) EXPECT_EQ(rename(c.path, c.name), c.expected) << c.path << " -> " << c.name;

  // The answers alone would not reveal a file overwritten on the way, so the content at both ends
  // of the refused renames is read back too.
  EXPECT_EQ(content("notes/Ideas.md"), "plan");
  EXPECT_FALSE(testing::exists(at("notes/Plan.md")));
  EXPECT_EQ(content("Same.md"), "same");
  EXPECT_TRUE(testing::exists(at("CASE.md")));
  EXPECT_EQ(content("x.md"), "x");
  EXPECT_EQ(content("y.md"), "y");
  EXPECT_EQ(content("Other.md"), "other");
  EXPECT_TRUE(testing::exists(at("c")));
  EXPECT_EQ(content("z.md"), "z");
  // Had "z.md" replaced the link, a regular file would stand here; had it been written through the
  // link, the target outside would exist.
  EXPECT_TRUE(is_link(at("ghost.md")));
  EXPECT_FALSE(testing::exists(out("ghost-target.md")));
  EXPECT_TRUE(is_link(at("Renamed.md")));  // the link itself was renamed
  EXPECT_EQ(content("Real.md"), "real");
  EXPECT_TRUE(is_link(at("alias.md")));
  // Reading through the link gives "real2" both when nothing happened and when "Real2.md" took the
  // link's place. The link check that follows tells the two apart.
  EXPECT_EQ(content("alias2.md"), "real2");
  EXPECT_TRUE(is_link(at("alias2.md")));
  EXPECT_TRUE(testing::exists(at("conversations/c.md")));
}

TEST_F(Entries, Move) {
  file("a/b/inner.md");
  file("a/b.md", "b");
  file("a/b2.md");
  folder("c");
  file("f.md");
  // Moving this folder to the root would give it the protected name. The expected code is
  // "[conversations]", not "[exists]", although the root already has such a folder.
  file("x/conversations/chat.md");
  // The two files share a name but not their content, so the checks after the table can tell which
  // one survived.
  file("dest/taken.md", "kept");
  file("taken.md", "moving");
  folder("dest2");
  ::symlink(out("ghost-target").c_str(), at("dest2/ghost.md").c_str());
  file("ghost.md", "moving");
  file("conversations/in.md");
  link("convlink", "conversations");

  // "a/b.md" must stay in place until the last row, the one that really moves it. Naming its own
  // folder, as "a" or "./a/", succeeds and changes nothing instead of finding itself in the way. A
  // target that is a file answers like a missing one, and "Conversations/x" is refused as
  // protected although no such folder exists.
  const struct {
    std::string path, dir, expected;
  } cases[] = {
      {"a", "a/b", "[invalid]"},
      {"a", "a", "[invalid]"},
      {"a/b.md", "f.md", "[notFound]"},
      {"a/b.md", "missing", "[notFound]"},
      {"a/b.md", "conversations", "[conversations]"},
      {"a/b.md", "Conversations/x", "[conversations]"},
      {"f.md", "convlink", "[conversations]"},  // the folder reached through a link
      {"a/b.md", "a", "a/b.md"},
      {"a/b.md", "./a/", "a/b.md"},
      {"a/b2.md", "/c", "[outside]"},
      {"a/b2.md", "../ws/c", "[outside]"},
      {"x/conversations", "", "[conversations]"},
      {"taken.md", "dest", "[exists]"},
      {"ghost.md", "dest2", "[exists]"},  // a dangling link at the target is not replaced
      {"conversations/in.md", "c", "[conversations]"},
      {"convlink/in.md", "c", "[conversations]"},
      {"", "c", "[outside]"},
      {"a/b.md", "c/", "c/b.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(move(c.path, c.dir), c.expected) << c.path << " -> " << c.dir;

  EXPECT_EQ(content("c/b.md"), "b");
  EXPECT_TRUE(testing::exists(at("a/b2.md")));
  EXPECT_EQ(content("dest/taken.md"), "kept");
  EXPECT_EQ(content("taken.md"), "moving");
  EXPECT_EQ(content("ghost.md"), "moving");
  EXPECT_TRUE(is_link(at("dest2/ghost.md")));
  EXPECT_FALSE(testing::exists(out("ghost-target")));
  // The folder "a" was asked to move into itself and into its own child; its tree has to be
  // intact.
  EXPECT_TRUE(testing::exists(at("a/b/inner.md")));
  // The exact list shows both directions: nothing entered the protected folder and "in.md" did not
  // leave it.
  EXPECT_EQ(testing::names_in(at("conversations")), std::vector<std::string>{"in.md"});
}

TEST_F(Entries, Delete) {
  file("d.md");
  file("keep.md", "kept");
  file("conversations/x.md");
  link("convlink", "conversations");

  EXPECT_EQ(answer("delete_workspace_entry", Json{{"path", "d.md"}}), "trash");
  EXPECT_FALSE(testing::exists(at("d.md")));
  // The desktop is handed the absolute path, while the command was given a relative one.
  EXPECT_EQ(m_desktop->trashed, (std::vector<std::string>{at("d.md")}));

  m_desktop->trash_error = "Trashing on system internal mounts is not supported";
  ::testing::internal::CaptureStderr();
  // The path is sent with "./" to show that the message repeats it as the caller wrote it.
  // Comparing the whole captured text also proves that no second line is printed.
  EXPECT_EQ(answer("delete_workspace_entry", Json{{"path", "./keep.md"}}), "[trashFailed]");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[workspace] could not move ./keep.md to the trash: Trashing on system internal mounts is not supported\n");
  EXPECT_EQ(content("keep.md"), "kept");

  // A trash that reports success but leaves the entry has failed.
  m_desktop->trash_error.reset();
  // The desktop now reports no error, so the failure can be noticed just by looking for the entry
  // afterwards; the message then gives that as the reason.
  m_desktop->trash_keeps = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(answer("delete_workspace_entry", Json{{"path", "keep.md"}}), "[trashFailed]");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[workspace] could not move keep.md to the trash: the file is still there\n");
  EXPECT_EQ(content("keep.md"), "kept");

  // trash_keeps is still set, so a path that got through would not answer "trash" either.
  // Comparing the number of recorded calls before and after covers what the loop's answers cannot
  // show.
  const std::size_t calls = m_desktop->trashed.size();
  for (const char* path : {"conversations/x.md", "conversations", "", "/keep.md", "missing.md"}) {
    EXPECT_NE(answer("delete_workspace_entry", Json{{"path", path}}), "trash") << path;
  }
  EXPECT_EQ(answer("delete_workspace_entry", Json{{"path", "conversations"}}), "[conversations]");
  EXPECT_EQ(answer("delete_workspace_entry", Json{{"path", "convlink/x.md"}}), "[conversations]");
  EXPECT_EQ(answer("delete_workspace_entry", Json{{"path", "missing.md"}}), "[notFound]");
  EXPECT_EQ(m_desktop->trashed.size(), calls);
}

TEST_F(Entries, Reveal) {
  folder("notes");
  // The wiki folder lies beside the workspace folder, so the helper reaches it with "..".
  file("../wiki/page.md");
  write_file(out("s.md"), "");
  // "out/s.md" has no ".." in it and looks like a place of the workspace; it is refused for where
  // the link leads.
  link("out", out(""));

  EXPECT_EQ(answer("reveal_workspace_entry", Json{{"path", ""}}), "null");
  EXPECT_EQ(answer("reveal_workspace_entry", Json{{"path", "notes/"}}), "null");
  EXPECT_EQ(answer("reveal_workspace_entry", Json{{"path", "out/s.md"}}), "[outside]");
  EXPECT_EQ(answer("reveal_wiki_entry", Json{{"path", "page.md"}}), "null");
  EXPECT_EQ(answer("reveal_wiki_entry", Json{{"path", "../x"}}), "[outside]");
  EXPECT_EQ(answer("reveal_wiki_entry", Json{{"path", "missing.md"}}), "[notFound]");
  // One entry for each accepted request, in call order: the empty path stands for the root and
  // "notes/" has lost its slash. The refused requests left no trace here.
  EXPECT_EQ(m_desktop->revealed,
            (std::vector<std::string>{canonical(m_root), canonical(at("notes")), canonical(m_wiki + "/page.md")}));

  // The desktop's own text becomes the rejection, in place of a fixed code. It stays set to the
  // end of the test, so the last wiki request, answered with this text and not "[noWorkspace]", is
  // known to have reached the desktop.
  m_desktop->reveal_error = "no file manager answers";
  EXPECT_EQ(answer("reveal_workspace_entry", Json{{"path", "notes"}}), "[no file manager answers]");

  close_workspace();
  EXPECT_EQ(answer("reveal_workspace_entry", Json{{"path", ""}}), "[noWorkspace]");
  // The wiki needs no open workspace.
  EXPECT_EQ(answer("reveal_wiki_entry", Json{{"path", ""}}), "[no file manager answers]");
}

TEST_F(Entries, CopyToTheClipboard) {
  file("n.md", "note text");
  file("doc.pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n\x01");  // binary: no text goes along
  // One byte more than 2 MiB: 2 * 1024 * 1024 = 2'097'152.
  file("big.md", std::string(2'097'153, 'x'));
  write_file(out("opened.md"), "opened text");
  // A file outside the workspace is named by the key that opening it returned, not by its path.
  const std::string key = open_file(out("opened.md"));

  for (const char* path : {"n.md", "doc.pdf", "big.md"}) {
    EXPECT_EQ(answer("copy_workspace_file", Json{{"path", path}}), "null") << path;
  }
  EXPECT_EQ(answer("copy_workspace_file", Json{{"path", key}}), "null");
  // Stops the test here when a copy is missing, since the lines below index entries 0 to 3.
  ASSERT_EQ(m_desktop->clipboard.size(), 4u);
  EXPECT_EQ(m_desktop->clipboard[0].paths, (std::vector<std::string>{canonical(at("n.md"))}));
  EXPECT_EQ(m_desktop->clipboard[0].text, "note text");
  // Comparing with nullopt tells "no text offered" from an empty text.
  EXPECT_EQ(m_desktop->clipboard[1].text, std::nullopt);
  EXPECT_EQ(m_desktop->clipboard[2].text, std::nullopt);  // over the text limit: the path only
  EXPECT_EQ(m_desktop->clipboard[3].paths, (std::vector<std::string>{canonical(out("opened.md"))}));
  EXPECT_EQ(m_desktop->clipboard[3].text, "opened text");

  EXPECT_EQ(answer("copy_workspace_file", Json{{"path", "missing.md"}}), "[notFound]");
  EXPECT_EQ(answer("copy_workspace_file", Json{{"path", "ext:/nowhere"}}), "[notOpened]");
  m_desktop->clipboard_fails = true;
  EXPECT_EQ(answer("copy_workspace_file", Json{{"path", "n.md"}}), "[clipboard]");
}

// None of these files exists, yet the answer is not "[notFound]": the open workspace is asked for
// first.
TEST_F(Entries, NoWorkspace) {
  close_workspace();
  EXPECT_EQ(rename("a.md", "b"), "[noWorkspace]");
  EXPECT_EQ(move("a.md", ""), "[noWorkspace]");
  EXPECT_EQ(answer("delete_workspace_entry", Json{{"path", "a.md"}}), "[noWorkspace]");
  EXPECT_EQ(answer("copy_workspace_file", Json{{"path", "a.md"}}), "[noWorkspace]");
}

} // namespace
} // namespace lunso::workspace
