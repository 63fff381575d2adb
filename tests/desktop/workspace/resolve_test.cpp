// Workspace paths and file kinds: the pure text rules as tables, and resolution on a small
// workspace with links that stay inside, lead out, or lead nowhere.
#include <filesystem>

#include "base/paths.h"
#include "desktop/workspace/kinds.h"
#include "desktop/workspace/resolve.h"
#include "desktop/workspace/workspace_test_support.h"

namespace lunso::workspace {
namespace {

using testing::WorkspaceTest;
using testing::write_file;

// Checks the rules that work on the text of a path alone, then the functions that turn a path into
// a real entry of a temporary workspace. Resolution screens the text first, then needs the
// workspace folder, then looks up the entry, and the code returned tells which step refused.
// Results are either a path or an error code, shown in brackets so that one table column holds
// both. resolve follows links to their target, while own_entry stops at the link itself.
TEST(WorkspaceText, RelOf) {
  const struct {
    std::string_view dir, name, expected;
  } cases[] = {
      {"", "a.md", "a.md"},
      {"notes", "a.md", "notes/a.md"},
      {"notes/", "a.md", "notes/a.md"},
      {"notes//", "a.md", "notes/a.md"},
      {"/notes", "a.md", "/notes/a.md"},
      {"/", "a.md", "a.md"},
  };
  // Trailing slashes are dropped before one is added, so "notes//" gives "notes/a.md". "/" shrinks
  // to nothing and behaves like an empty folder, leaving the bare name, but a leading slash before
  // a name stays.
  for (const auto& c : cases) EXPECT_EQ(rel_of(c.dir, c.name), c.expected) << c.dir;
}

TEST(WorkspaceText, PercentDecode) {
  // A "%" without two hex digits after it stays as it is. In "%%41" the first "%" is therefore
  // kept and decoding goes on at the second, giving "%A". Decoded bytes that are not UTF-8, such
  // as a lone 0xFF, become U+FFFD, and "+" is no space.
  const struct {
    std::string_view value, expected;
  } cases[] = {
      {"a%2Fb%20c", "a/b c"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a+b", "a+b"},
      {"Report%20Q1.docx", "Report Q1.docx"},
      {"%%41", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.value), c.expected) << c.value;
}

// Tab and printable ASCII pass, as does an empty value; other control characters, 0x7F and bytes
// from 0x80 up do not.
TEST(WorkspaceText, VisibleHeader) {
  EXPECT_TRUE(is_visible_header("a%20b\t~"));
  EXPECT_TRUE(is_visible_header(""));
  EXPECT_FALSE(is_visible_header("caf\xC3\xA9"));
  EXPECT_FALSE(is_visible_header("a\x80"));
  EXPECT_FALSE(is_visible_header("a\nb"));
  EXPECT_FALSE(is_visible_header("a\x7F"));
}

TEST(WorkspaceText, ExtensionsAndHasExt) {
  // No extension and an empty one are different answers: ".md" is a name that merely starts with a
  // dot and gives nullopt, while "a." gives "". The extension keeps its case here; has_ext does
  // the folding.
  const struct {
    std::string_view path;
    std::optional<std::string> ext;
  } cases[] = {
      {"Notes/A.MD", "MD"}, {"a.md/", "md"},  {".md", std::nullopt}, {"a.", ""},
      {"a.tar.gz", "gz"},   {"README", std::nullopt}, {"a/..", std::nullopt}, {"x.\xFF", std::nullopt},
      {"dir.d/file", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_of(c.path), c.ext) << c.path;

  EXPECT_TRUE(has_ext("Notes/A.MD", {"md"}));
  EXPECT_TRUE(has_ext("a.md/", {"md"}));
  EXPECT_FALSE(has_ext(".md", {"md"}));
  EXPECT_FALSE(has_ext("a.", {"md"}));
  // Full Unicode lowercasing, not ASCII only.
  EXPECT_TRUE(has_ext("x.\xC3\x89T\xC3\x89", {"\xC3\xA9t\xC3\xA9"}));
}

TEST(WorkspaceText, InConversations) {
  // Only a whole first component counts, after any leading "./", so a folder of that name deeper
  // down is an ordinary one and "conversationsx" does not match.
  const struct {
    std::string_view rel;
    bool expected;
  } cases[] = {
      {"conversations", true},     {"Conversations/chat.md", true}, {"./CONVERSATIONS/x", true},
      {"conversations/", true},    {"notes/conversations/x.md", false}, {"conversationsx", false},
      {"", false},                 {"conversation", false},
      // Only ASCII letters fold: a Kelvin sign is not a "k", a dotless i not an "i".
      {"conversat\xC4\xB1ons", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_conversations(c.rel), c.expected) << c.rel;
}

TEST(WorkspaceText, ExtKeys) {
  EXPECT_TRUE(is_ext_key("ext:/a.md"));
  EXPECT_TRUE(is_ext_key("ext:"));
  EXPECT_FALSE(is_ext_key("ext"));
  // The prefix is compared by exact case and only at the very start, so such a path is treated as
  // a workspace path.
  EXPECT_FALSE(is_ext_key("EXT:a"));
  EXPECT_FALSE(is_ext_key("notes/ext:a"));
}

TEST(FileKinds, Predicates) {
  // This predicate takes a bare extension, unlike the others below, which take a path and find the
  // extension themselves.
  for (std::string_view ext : {"MD", "Md", "py", "rs", "yml", "excalidraw", "1c", "zone", "HTM"}) {
    EXPECT_TRUE(is_kept_text(ext)) << ext;
  }
  for (std::string_view ext : {"mdx", "docx", "pdf", "", "png"}) EXPECT_FALSE(is_kept_text(ext)) << ext;

  for (std::string_view p : {"photo.JPG", "talk.opus", "build.mk", "notes.MARKDOWN", "a/b.excalidraw"}) {
    EXPECT_TRUE(importable(p)) << p;
  }
  // ".md" has no extension and "a." an empty one, so neither can be imported although "md" itself
  // is accepted.
  for (std::string_view p : {"archive.zip", "Makefile", ".md", "a."}) EXPECT_FALSE(importable(p)) << p;

  for (std::string_view p : {"a.SVG", "b.jpeg", "c.bmp"}) EXPECT_TRUE(is_image_path(p)) << p;
  for (std::string_view p : {"a.tiff", "a.ico", ".png", "a."}) EXPECT_FALSE(is_image_path(p)) << p;

  // csv is both kept text and a readable document; odt is read but never written.
  EXPECT_TRUE(is_kept_text("csv"));
  EXPECT_TRUE(is_readable_document("table.csv"));
  EXPECT_FALSE(is_writable_document("table.csv"));
  EXPECT_TRUE(is_readable_document("a.odt"));
  EXPECT_FALSE(is_writable_document("a.odt"));
  EXPECT_TRUE(is_writable_document("report.DOCX"));
  EXPECT_TRUE(is_pdf_path("a.PDF"));
  EXPECT_FALSE(is_pdf_path("a.pdfx"));

  EXPECT_EQ(text_limit("board.excalidraw"), 52'428'800u);
  EXPECT_EQ(text_limit("page.HTML"), 52'428'800u);
  EXPECT_EQ(text_limit("a.md"), 2'097'152u);
  // The whole extension has to match: "htmlx" only begins like "html" and gets the 2 MiB limit,
  // not the 50 MiB one.
  EXPECT_EQ(text_limit("a.htmlx"), 2'097'152u);
}

class WorkspacePaths : public WorkspaceTest {
 protected:
  std::string canonical(const std::string& path) { return base::canonicalize(path).value_or("<none>"); }
};

TEST_F(WorkspacePaths, Resolve) {
  file("notes/a.md", "a");
  file("b.md", "b");
  write_file(out("s.md"), "secret");
  link("out", m_tmp / "outside");
  link("inside", "notes/a.md");
  link("dangling", "nowhere");

  const struct {
    std::string_view rel;
    std::string expected;  // a workspace-relative entry, or a code in brackets
  } cases[] = {
      {"", "."},
      {".", "."},
      {"notes/a.md", "notes/a.md"},
      {"./notes//a.md", "notes/a.md"},
      {"notes/", "notes"},
      {"notes/a.md/", "[notFound]"},  // a trailing "/" asks for a folder
      {"inside", "notes/a.md"},
      {"../x", "[outside]"},
      {"/etc", "[outside]"},
      {"a/../b.md", "[outside]"},  // stays inside, yet decided on the text
      {"notes/../b.md", "[outside]"},
      {"out", "[outside]"},
      {"out/s.md", "[outside]"},
      {"missing.md", "[notFound]"},
      {"dangling", "[notFound]"},
      {std::string_view("b.md\0.bak", 9), "[notFound]"},  // would be b.md once it reached the system
      {"notes\\a.md", "[notFound]"},  // a backslash is an ordinary character
  };
  for (const auto& c : cases) {
    auto got = resolve(m_root, c.rel);
    const std::string shown = got ? *got : "[" + got.error() + "]";
    // Entries in brackets are compared as codes, the rest as canonical paths. For "inside" that is
    // the path of notes/a.md, which proves the link was followed.
    const std::string expected = c.expected.starts_with("[") ? c.expected : canonical(at(c.expected));
    EXPECT_EQ(shown, expected) << c.rel;
  }
}

TEST_F(WorkspacePaths, ResolveAgainstAGoneWorkspace) {
  // With the folder gone, even the empty path, which otherwise resolves to the root, has nothing
  // to resolve to. The code is "noWorkspace" and not "notFound", so callers can tell a lost
  // workspace from a missing file.
  std::filesystem::remove_all(m_root);
  EXPECT_EQ(resolve(m_root, ""), std::unexpected(std::string("noWorkspace")));
  EXPECT_EQ(resolve(m_root, "a.md"), std::unexpected(std::string("noWorkspace")));
  // The text screen still comes first.
  EXPECT_EQ(resolve(m_root, "../a.md"), std::unexpected(std::string("outside")));
}

TEST_F(WorkspacePaths, OwnEntry) {
  file("notes/a.md");
  file("Conversations/chat.md");
  file("notes/conversations/x.md");
  link("inside", "notes/a.md");

  // The forms that name the root itself are refused, as are absolute paths. "Conversations" is
  // refused at the top level in any letter case, but passes below notes.
  const struct {
    std::string_view rel;
    std::string expected;
  } cases[] = {
      {"", "[outside]"},
      {"/", "[outside]"},
      {"./", "[outside]"},
      {".", "[outside]"},
      {"Conversations/chat.md", "[conversations]"},
      {"Conversations", "[conversations]"},
      {"notes/conversations/x.md", "notes/conversations/x.md"},
      {"/notes/a.md", "[outside]"},
      {"/notes/", "[outside]"},
      {"notes/", "notes"},
      {"inside", "inside"},  // the link itself, not its target
      {"missing", "[notFound]"},
  };
  for (const auto& c : cases) {
    auto got = own_entry(m_root, c.rel);
    const std::string shown = got ? *got : "[" + got.error() + "]";
    // The expectation is deliberately left uncanonicalised: resolving "inside" would turn it into
    // notes/a.md and the check for the link itself would fail.
    EXPECT_EQ(shown, c.expected.starts_with("[") ? c.expected : at(c.expected)) << c.rel;
  }
}

TEST_F(WorkspacePaths, PlaceAndWorkspaceFile) {
  file("a.md");
  write_file(out("doc.md"), "x");
  const std::string key = open_file(out("doc.md"));

  EXPECT_EQ(place(*m_vault, m_opened.get(), "a.md"), (Placed{m_tmp / "ws", "a.md"}));
  // For an opened file the folder is the one that holds it and the relative part is its bare name,
  // so callers can treat both sorts of path alike.
  EXPECT_EQ(place(*m_vault, m_opened.get(), key), (Placed{m_tmp / "outside", "doc.md"}));
  EXPECT_EQ(place(*m_vault, m_opened.get(), "ext:/nowhere.md"), std::unexpected(std::string("notOpened")));
  // A null set of opened files is allowed and means that nothing has been opened.
  EXPECT_EQ(place(*m_vault, nullptr, key), std::unexpected(std::string("notOpened")));
  EXPECT_EQ(workspace_file(*m_vault, "a.md"), canonical(at("a.md")));

  close_workspace();
  EXPECT_EQ(place(*m_vault, m_opened.get(), "a.md"), std::unexpected(std::string("noWorkspace")));
  // "EXT:a" is no key, so it fails as a workspace path would; a real key that was not opened would
  // answer "notOpened".
  EXPECT_EQ(place(*m_vault, m_opened.get(), "EXT:a"), std::unexpected(std::string("noWorkspace")));
  EXPECT_EQ(workspace_root(*m_vault), std::unexpected(std::string("noWorkspace")));
  // An opened file needs no workspace.
  EXPECT_TRUE(place(*m_vault, m_opened.get(), key).has_value());
}

} // namespace
} // namespace lunso::workspace
