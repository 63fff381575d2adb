// Saving web pages: the file name made from the title, the "Websites" folder, free names that
// never replace an earlier page or write through a link.
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/workspace/web_save.h"
#include "desktop/workspace/workspace_test_support.h"

namespace lunso::workspace {
namespace {

using testing::WorkspaceTest;

// A title loses control characters and characters that file names can't hold, runs of blanks
// shrink to one space, and dots and spaces go from both ends. The cut at 80 characters comes
// before the last trim: 79 a's plus " bccc" is cut to 79 a's and a space, and the space then goes
// too. If nothing usable is left, the name is "Web page".
TEST(PageFileName, Title) {
  const struct {
    std::string title, extension, expected;
  } cases[] = {
      {"", "html", "Web page.html"},
      {"   ", "html", "Web page.html"},
      {" . .. ", "pdf", "Web page.pdf"},
      {"\x01\x7f\u0085\t", "html", "Web page.html"},
      {"\"*/:<>?\\|", "html", "Web page.html"},
      {"  Report: Q3/Q4 | final?  ", "html", "Report Q3 Q4 final.html"},
      {"...Intro...", "pdf", "Intro.pdf"},
      {". . a", "html", "Web page.html"},  // ". a.html" begins with "." and is refused
      {"one\ttwo\nthree\u3000four", "html", "one two three four.html"},
      {"Caf\xc3\xa9 \xe2\x80\x94 menu", "html", "Caf\xc3\xa9 \xe2\x80\x94 menu.html"},
      {std::string(79, 'a') + " b" + std::string(20, 'c'), "html", std::string(79, 'a') + ".html"},
      {std::string(79, 'a') + ".b", "html", std::string(79, 'a') + ".html"},
      {std::string(100, 'x'), "html", std::string(80, 'x') + ".html"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_file_name(c.title, c.extension), c.expected) << c.title;

  // Eighty four-byte characters would not fit in a file name: cut to what does, counter included.
  const auto emoji = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xf0\x9f\x98\x80";
    return out;
  };
  // 58 emoji take 232 bytes, 237 with ".html", which leaves 18 of the 255 bytes a name may have
  // for a counter such as " (1)".
  EXPECT_EQ(page_file_name(emoji(80), "html"), emoji(58) + ".html");
  // At 62 characters this title is under the character limit, so only the byte limit cuts it.
  EXPECT_EQ(page_file_name(emoji(58) + " . x", "html"), emoji(58) + ".html");  // trimmed after the cut

  // Bytes that are not UTF-8 count as one replacement character each, also for the cut.
  std::string replaced;
  for (int i = 0; i < 10; ++i) replaced += "\xef\xbf\xbd";
  // 70 letters and 10 replacements make 80 characters but only 100 bytes, so here the character
  // limit decides.
  EXPECT_EQ(page_file_name(std::string(70, 'e') + std::string(20, '\xc3'), "html"),
            std::string(70, 'e') + replaced + ".html");
}

class WebSave : public WorkspaceTest {
 protected:
  std::string save(const std::string& title, const std::string& bytes, const std::string& extension = "html") {
    auto saved = save_web_page(*m_vault, title, extension,
                               std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    // The brackets keep an error code from passing for a path, so one comparison covers both
    // outcomes.
    return saved ? *saved : "[" + saved.error() + "]";
  }
};

TEST_F(WebSave, FreeNamesInWebsites) {
  EXPECT_EQ(save("", "<p>1</p>"), "Websites/Web page.html");
  // Both blank titles become "Web page", so the second save has to take a counter.
  EXPECT_EQ(save("  ", "<p>2</p>"), "Websites/Web page (1).html");
  EXPECT_EQ(save("Doc", "%PDF-1.7", "pdf"), "Websites/Doc.pdf");
  EXPECT_EQ(save("Empty", ""), "Websites/Empty.html");
  EXPECT_EQ(content("Websites/Web page.html"), "<p>1</p>");
  EXPECT_EQ(content("Websites/Web page (1).html"), "<p>2</p>");
  EXPECT_EQ(content("Websites/Empty.html"), "");
  EXPECT_EQ(testing::mode_of(at("Websites/Doc.pdf")), 0644u);
}

TEST_F(WebSave, AWriteThatFailsHalfWayLeavesNoPage) {
  const std::string page(3 << 20, 'p');
  {
    // The 3 MiB page passes the 1 MiB limit in the middle of the write, after the file has been
    // started.
    testing::FileSizeLimit disk_full(1 << 20);
    EXPECT_EQ(save("Big", page), "[notFound]");
  }
  // names_in also lists dot names, so a leftover hidden temporary would fail this too.
  EXPECT_EQ(testing::names_in(at("Websites")), std::vector<std::string>{});
}

TEST_F(WebSave, LongTitleOfWideCharacters) {
  std::string title;
  for (int i = 0; i < 100; ++i) title += "\xf0\x9f\x98\x80";
  const std::string first = save(title, "1");
  const std::string second = save(title, "2");
  ASSERT_EQ(first.rfind("Websites/", 0), 0u) << first;
  EXPECT_EQ(content(first), "1");
  // Dropping the five characters of ".html" shows that the counter fits behind the full stem, with
  // no further cut.
  EXPECT_EQ(second, first.substr(0, first.size() - 5) + " (1).html");
  EXPECT_EQ(content(second), "2");
}

TEST_F(WebSave, DanglingLinkIsPassedOver) {
  folder("Websites");
  // A check that follows links would take this name for free, and the write would then create the
  // file outside.
  link("Websites/Page.html", out("planted.html"));
  EXPECT_EQ(save("Page", "x"), "Websites/Page (1).html");
  EXPECT_FALSE(testing::exists(out("planted.html")));
}

// Each step puts another obstacle under the same name, so the previous one is unlinked first;
// unlinking a link leaves its target alone.
TEST_F(WebSave, PagesFolderProblems) {
  file("Websites", "not a folder");
  EXPECT_EQ(save("a", "x"), "[exists]");
  EXPECT_EQ(content("Websites"), "not a folder");

  ::unlink(at("Websites").c_str());
  testing::make_dir(out("elsewhere"));
  link("Websites", out("elsewhere"));
  EXPECT_EQ(save("a", "x"), "[outside]");
  EXPECT_EQ(testing::names_in(out("elsewhere")), std::vector<std::string>{});

  ::unlink(at("Websites").c_str());
  link("Websites", out("gone"));  // dangling: its creation fails
  EXPECT_EQ(save("a", "x"), "[notFound]");
  EXPECT_FALSE(testing::exists(out("gone")));

  close_workspace();
  // The dangling link is still there, yet the closed workspace is what gets reported.
  EXPECT_EQ(save("a", "x"), "[noWorkspace]");
}

} // namespace
} // namespace lunso::workspace
