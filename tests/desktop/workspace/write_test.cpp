// Writing and creating workspace files through the commands: atomic replacement of existing
// notes and documents, recreate mode with its containment checks, new entries that never
// replace anything (links included), and free names.
#include <sys/stat.h>
#include <unistd.h>

#include "config/app_config.h"
#include "desktop/workspace/workspace_test_support.h"
#include "desktop/workspace/write.h"

namespace lunso::workspace {
namespace {

using testing::Json;
using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::to_bytes;
using testing::WorkspaceTest;
using testing::write_file;

// Uses lstat, so for a link it gives the link's own number and not its target's. A path that can't
// be read gives 0, which also differs from a real number, so a comparison with this needs a
// content check beside it.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class WriteFiles : public WorkspaceTest {
 protected:
  // Turns the reply into one word for table tests: the rejection text, "ok" for a JSON null, or
  // "<unexpected answer>" for other JSON. A null `recreate` leaves the key out of the body
  // altogether, while false is sent as such, so both ways of asking for the ordinary mode can be
  // tested.
  std::string write(const std::string& path, const std::string& text, Json recreate = nullptr) {
    Json body{{"path", path}, {"content", text}};
    if (!recreate.is_null()) body["recreate"] = recreate;
    const shell::Reply reply = call("write_workspace_text", body);
    if (auto error = dispatch::rejection_of(reply)) return *error;
    return std::get<Json>(reply).is_null() ? "ok" : "<unexpected answer>";
  }
  // The body carries the document's raw bytes, so the path and the recreate mark have to travel as
  // headers. Unlike write(), this doesn't look at what a successful answer contains.
  std::string write_doc(const std::string& body, shell::Headers headers) {
    const shell::Reply reply = call("write_workspace_document", to_bytes(body), std::move(headers));
    if (auto error = dispatch::rejection_of(reply)) return *error;
    return "ok";
  }
  // Success gives the path of the new entry and a rejection goes in brackets, because the two can
  // read alike: making the folder gives "conversations", while a refusal to write there gives
  // "[conversations]".
  std::string create(std::string_view command, const std::string& dir, const std::string& name) {
    const shell::Reply reply = call(command, Json{{"dir", dir}, {"name", name}});
    if (auto error = dispatch::rejection_of(reply)) return "[" + *error + "]";
    return std::get<Json>(reply).get<std::string>();
  }
  // Leftover temporaries of the atomic write.
  std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& name : names_in(dir)) {
      if (name.ends_with(".lunso-tmp")) out.push_back(name);
    }
    return out;
  }
};

TEST_F(WriteFiles, ReplacesExistingTextFiles) {
  file("a.md", "old");
  ::chmod(at("a.md").c_str(), 0640);
  // Taken after the file is set up and before the write, to show below that another file now holds
  // the name. The mode is checked with it, since a replacement has to be given the old file's 0640
  // explicitly.
  const ino_t before = inode_of(at("a.md"));
  file("exact.md");
  file("over.md", "kept");
  file("board.excalidraw");

  EXPECT_EQ(write("a.md", "new text"), "ok");
  EXPECT_EQ(content("a.md"), "new text");
  EXPECT_EQ(mode_of(at("a.md")), 0640u);
  EXPECT_NE(inode_of(at("a.md")), before);  // replaced, not rewritten in place

  // The limit for notes is inclusive: 2 * 1024 * 1024 = 2'097'152 bytes pass and one byte more is
  // refused, leaving the old text. The drawing after these takes 3 MiB, so its limit is a higher
  // one.
  EXPECT_EQ(write("exact.md", std::string(2'097'152, 'x')), "ok");
  EXPECT_EQ(write("over.md", std::string(2'097'153, 'x')), "tooLarge");
  EXPECT_EQ(content("over.md"), "kept");
  EXPECT_EQ(write("board.excalidraw", std::string(3 * 1024 * 1024, 'x')), "ok");
  EXPECT_EQ(write("a.md", "again", false), "ok");  // "recreate": false is the ordinary mode
  EXPECT_TRUE(temporaries(m_root).empty());
}

TEST_F(WriteFiles, RefusesWhatMayNotBeWritten) {
  file("a.md", "note");
  file("a.pdf", "%PDF");
  file("README", "plain");
  // Replacing a file by renaming needs write permission on the folder, not on the file, so mode
  // 0444 alone wouldn't stop it. The "readOnly" answer needs a check of its own.
  file("r.md", "read only");
  ::chmod(at("r.md").c_str(), 0444);
  link("l.md", "a.md");
  // A folder with a note's extension gets past the check of the name and must be refused for not
  // being a file.
  folder("dir.md");
  // Two spellings of the folder, both refused below, so the name has to be compared without regard
  // to case.
  file("conversations/x.md", "chat");
  file("Conversations/y.md", "chat");
  write_file(out("s.md"), "secret");
  link("out", out(""));

  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"a.pdf", "notText"},
      {"README", "notText"},
      {"r.md", "readOnly"},
      {"l.md", "notFound"},  // a link is never written through
      {"dir.md", "notFound"},
      {"missing.md", "notFound"},
      {"", "outside"},
      {"/", "outside"},
      {"conversations/x.md", "conversations"},
      {"Conversations/y.md", "conversations"},
      {"out/s.md", "outside"},
      {"../ws/a.md", "outside"},
      {std::string("a.md\0x", 6), "notFound"},
  };
  // Some rows name a file that does exist by a path that must not work. "../ws/a.md" leads back to
  // a.md but goes through the parent folder. The path with a NUL is six bytes long, and a C call
  // would cut it to "a.md"; the answer "notFound" shows that the whole text counts.
  for (const auto& c : cases) EXPECT_EQ(write(c.path, "changed"), c.expected) << c.path;

  // This one file stands behind three rows: the link l.md, the way round through "..", and the
  // path with the NUL. Its old text shows that none of them reached it.
  EXPECT_EQ(content("a.md"), "note");
  EXPECT_EQ(content("r.md"), "read only");
  EXPECT_EQ(content("conversations/x.md"), "chat");
  EXPECT_EQ(read_file(out("s.md")), "secret");
  EXPECT_TRUE(temporaries(m_root).empty());
}

TEST_F(WriteFiles, Recreate) {
  file("a.md", "existing");
  // The target doesn't exist, so a plain open that creates files would follow the link and make it
  // outside the workspace. The link itself must count as an existing entry, hence "exists" in the
  // table.
  link("dangling.md", out("made-through-link.md"));
  link("out", out(""));
  link("dl", out("never/made"));

  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"new.md", "ok"},
      {"new/deeper/b.md", "ok"},
      {"./c.md", "ok"},
      {"a.md", "exists"},
      {"dangling.md", "exists"},
      {"out/x.md", "outside"},  // the nearest existing folder lies outside
      {"dl/x.md", "writeFailed"},  // a dangling link on the way is not made a folder through
      {"../a.md", "outside"},
      {"/tmp/a.md", "outside"},
      {"", "outside"},
      {"conversations/n.md", "conversations"},
      {"new.pdf", "notText"},
      {"big.md", "tooLarge"},
  };
  // Recreate only makes what is absent: a.md answers "exists" and keeps its text. Missing folders
  // on the way are made, as for "new/deeper/b.md", but a refused path must leave none behind.
  // "conversations/n.md" is refused by name alone, since that folder doesn't exist in this test.
  for (const auto& c : cases) {
    const std::string text = c.path == "big.md" ? std::string(2'097'153, 'x') : "made";
    EXPECT_EQ(write(c.path, text, true), c.expected) << c.path;
  }

  EXPECT_EQ(content("new.md"), "made");
  EXPECT_EQ(content("new/deeper/b.md"), "made");
  EXPECT_EQ(mode_of(at("new/deeper/b.md")), 0644u);
  EXPECT_EQ(mode_of(at("new/deeper")), 0755u);
  EXPECT_EQ(content("a.md"), "existing");
  EXPECT_FALSE(testing::exists(out("made-through-link.md")));
  EXPECT_FALSE(testing::exists(out("x.md")));
  EXPECT_FALSE(testing::exists(out("never")));
  EXPECT_FALSE(testing::exists(at("conversations")));
}

// The agents' transcripts stay theirs even when a link inside the workspace leads there.
TEST_F(WriteFiles, RecreateNeverWritesIntoConversationsThroughALink) {
  file("conversations/run.md", "transcript");
  link("talks", at("conversations"));
  // The second path needs two more folders, so the place the link leads to has to be checked
  // before folders are made. Otherwise "conversations/new" would remain after the refusal.
  for (const std::string path : {"talks/n.md", "talks/new/deeper/n.md"}) {
    EXPECT_EQ(write(path, "made", true), "conversations") << path;
  }
  EXPECT_FALSE(testing::exists(at("conversations/n.md")));
  EXPECT_FALSE(testing::exists(at("conversations/new")));
  EXPECT_EQ(write_doc("fresh", {{"x-path", "talks/new.docx"}, {"x-recreate", "1"}}), "conversations");
  EXPECT_FALSE(testing::exists(at("conversations/new.docx")));
}

// Recreate through a link out answers "outside" whether or not the name exists there, so a page
// cannot probe the disk; through a link to "conversations" it answers "conversations" likewise.
TEST_F(WriteFiles, RecreateThroughALinkTellsNothingOfWhatIsThere) {
  write_file(out("secret.md"), "s");
  write_file(out("secret.docx"), "s");
  file("conversations/run.md", "transcript");
  link("out", out(""));
  link("convlink", "conversations");
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"out/secret.md", "outside"},    {"out/none.md", "outside"},
      {"out/secret.docx", "outside"},  {"out/none.docx", "outside"},
      {"convlink/run.md", "conversations"}, {"convlink/x.md", "conversations"},
      {"convlink/x.docx", "conversations"},
  };
  // The rows pair a name that exists with one that doesn't, and both must get the same answer. If
  // existence were looked at first, "out/secret.md" would answer "exists" and "out/none.md" would
  // not.
  for (const auto& c : cases) {
    const bool document = c.path.ends_with(".docx");
    const std::string got =
        document ? write_doc("made", {{"x-path", c.path}, {"x-recreate", "1"}}) : write(c.path, "made", true);
    EXPECT_EQ(got, c.expected) << c.path;
  }
  EXPECT_EQ(read_file(out("secret.md")), "s");
  EXPECT_FALSE(testing::exists(out("none.md")));
  // Comparing the whole listing catches any added entry, whatever its name, as well as the loss of
  // run.md.
  EXPECT_EQ(names_in(at("conversations")), std::vector<std::string>{"run.md"});
}

// A file outside the workspace can be written through the key it got when it was opened. The steps
// build on each other: the key outlives the deletion of the file, after which the ordinary mode
// answers "notFound" and only recreate brings the file back.
TEST_F(WriteFiles, RecreateAnOpenedFile) {
  write_file(out("doc.md"), "first");
  const std::string key = open_file(out("doc.md"));
  EXPECT_EQ(write(key, "second"), "ok");
  EXPECT_EQ(read_file(out("doc.md")), "second");
  EXPECT_EQ(write(key, "again", true), "exists");
  ::unlink(out("doc.md").c_str());
  EXPECT_EQ(write(key, "third"), "notFound");
  EXPECT_EQ(write(key, "third", true), "ok");
  EXPECT_EQ(read_file(out("doc.md")), "third");
}

TEST_F(WriteFiles, Documents) {
  file("Report Q1.docx", "old");
  file("a.odt", "odt");
  file("ro.docx", "read only");
  ::chmod(at("ro.docx").c_str(), 0444);
  file("big.xlsx", "small");

  // The path is good here and the body is at fault: JSON where raw bytes are expected.
  EXPECT_EQ(error_of(call("write_workspace_document", Json::object(), {{"x-path", "Report%20Q1.docx"}})), "invalid");
  // Without "x-path" the answer is the same as for an empty path.
  EXPECT_EQ(write_doc("x", {}), "outside");
  EXPECT_EQ(write_doc("new content", {{"x-path", "Report%20Q1.docx"}}), "ok");
  EXPECT_EQ(content("Report Q1.docx"), "new content");
  // A value that is not plain visible ASCII counts as absent.
  EXPECT_EQ(write_doc("x", {{"x-path", "Report\x80Q1.docx"}}), "outside");
  EXPECT_EQ(write_doc("x", {{"x-path", "a.odt"}}), "notDocument");
  EXPECT_EQ(write_doc("x", {{"x-path", "ro.docx"}}), "writeFailed");
  // One byte over 50 * 1024 * 1024 = 52'428'800.
  EXPECT_EQ(write_doc(std::string(52'428'801, 'x'), {{"x-path", "big.xlsx"}}), "tooLarge");
  EXPECT_EQ(write_doc("x", {{"x-path", "missing.pptx"}}), "notFound");
  // "%2E%2E" decodes to "..", so the containment check has to see the decoded path.
  EXPECT_EQ(write_doc("x", {{"x-path", "%2E%2E/escape.docx"}}), "outside");
  // The decoded name ends in ".odt" but holds a NUL, and the answer is "notFound" rather than the
  // "notDocument" that a.odt gets.
  EXPECT_EQ(write_doc("x", {{"x-path", "a.docx%00.odt"}}), "notFound");

  // "x-recreate" counts whatever its value, even an empty one.
  EXPECT_EQ(write_doc("fresh", {{"x-path", "sub/new.pptx"}, {"x-recreate", ""}}), "ok");
  EXPECT_EQ(content("sub/new.pptx"), "fresh");
  EXPECT_EQ(write_doc("fresh", {{"x-path", "sub/new.pptx"}, {"x-recreate", "1"}}), "exists");
  EXPECT_EQ(write_doc("fresh", {{"x-path", "new.odt"}, {"x-recreate", "1"}}), "notDocument");
  EXPECT_EQ(write_doc(std::string(52'428'801, 'x'), {{"x-path", "huge.docx"}, {"x-recreate", "1"}}), "tooLarge");

  EXPECT_EQ(content("a.odt"), "odt");
  EXPECT_EQ(content("ro.docx"), "read only");
  EXPECT_EQ(content("big.xlsx"), "small");
  EXPECT_FALSE(testing::exists(at("huge.docx")));

  // The same call without headers answered "outside" above, so the missing workspace is noticed
  // before the path is judged.
  close_workspace();
  EXPECT_EQ(write_doc("x", {}), "noWorkspace");
}

TEST_F(WriteFiles, CreateEntries) {
  folder("sketches");
  link("ghost.md", out("ghost-target.md"));
  link("convlink", "conversations");  // leads nowhere until "conversations" is made below

  const struct {
    std::string_view command;
    std::string dir, name, expected;
  } cases[] = {
      {"create_workspace_note", "", "Plan", "Plan.md"},
      {"create_workspace_note", "", "Plan", "[exists]"},
      {"create_workspace_note", "", "Other.MD", "Other.MD"},
      {"create_workspace_note", "sketches/", " Spaced ", "sketches/Spaced.md"},
      {"create_workspace_note", "", "  ", "[empty]"},
      {"create_workspace_note", "", std::string(101, 'n'), "[tooLong]"},
      {"create_workspace_note", "", "a/b", "[invalid]"},
      {"create_workspace_note", "conversations", "chat", "[conversations]"},
      {"create_workspace_note", "missing", "x", "[notFound]"},
      {"create_workspace_note", "../outside", "x", "[outside]"},
      {"create_workspace_note", "", "ghost", "[notFound]"},  // a dangling link holds the name
      {"create_workspace_drawing", "sketches/", "Board", "sketches/Board.excalidraw"},
      {"create_workspace_drawing", "sketches", "board.EXCALIDRAW", "sketches/board.EXCALIDRAW"},
      {"create_workspace_folder", "", "conversations", "conversations"},
      {"create_workspace_folder", "", "conversations", "[exists]"},
      {"create_workspace_note", "convlink", "chat", "[conversations]"},  // reached through a link
      {"create_workspace_folder", "", "Plan.md", "[exists]"},
      {"create_workspace_folder", "sketches", "Sub.md", "sketches/Sub.md"},
  };
  // The rows run in order and depend on it: the second "Plan" meets the first, and "convlink"
  // leads somewhere only once the folder row has made "conversations". An extension is added when
  // the name lacks it in any case, so "Plan" becomes "Plan.md" and "Other.MD" stays. The two
  // drawings differ only in case, so the file system must tell case apart.
  for (const auto& c : cases) EXPECT_EQ(create(c.command, c.dir, c.name), c.expected) << c.command << " " << c.name;

  EXPECT_EQ(content("Plan.md"), "");
  EXPECT_EQ(mode_of(at("Plan.md")), 0644u);
  // The text is spelled out here as well as compared with drawing_template(), so a change to the
  // template itself fails the test.
  EXPECT_EQ(content("sketches/Board.excalidraw"),
            R"({"type":"excalidraw","version":2,"source":")" + std::string(config::site_address()) +
                R"(","elements":[],"appState":{},"files":{}})");
  EXPECT_EQ(content("sketches/Board.excalidraw"), drawing_template());
  struct stat st {};
  // A folder's name is taken as given, so "Sub.md" must be a real folder and not a note. The
  // assertion stops the test before an unfilled `st` is read.
  ASSERT_EQ(::lstat(at("sketches/Sub.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(testing::exists(out("ghost-target.md")));
  EXPECT_EQ(testing::names_in(at("conversations")), std::vector<std::string>{});

  close_workspace();
  EXPECT_EQ(create("create_workspace_folder", "", "x"), "[noWorkspace]");
}

TEST_F(WriteFiles, FreeName) {
  file("d/a.md");
  file("d/a (1).md");
  file("d/a.tar.gz");
  file("d/.env");
  file("d/README");
  file("d/a.");
  file("d/x.\xFF");
  ASSERT_EQ(::symlink("nowhere", at("d/ghost.txt").c_str()), 0);

  const struct {
    std::string_view name, expected;
  } cases[] = {
      {"a.md", "a (2).md"},  {"a.tar.gz", "a.tar (1).gz"}, {".env", ".env (1)"},
      {"README", "README (1)"}, {"a.", "a (1)."},         {"new.md", "new.md"},
      {"ghost.txt", "ghost.txt"},  // a dangling link does not occupy its name
      {"x.\xFF", "x.\xFF (1)"},    // an extension that is not UTF-8 is none
  };
  // The number goes before the last extension only, so "a.tar.gz" gives "a.tar (1).gz", and it
  // rises past taken names: "a (1).md" exists, hence "a (2).md". A leading dot starts no
  // extension, as ".env" shows, while a final dot is kept as an empty one. A name that is free
  // comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(free_name(at("d"), c.name), c.expected) << c.name;
}

} // namespace
} // namespace lunso::workspace
