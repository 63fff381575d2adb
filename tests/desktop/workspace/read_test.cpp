// Reading workspace files through the commands: text decoding and its refusals, the size limits
// of each kind, the kind tests that come before the disk, file stamps and "ext:" keys.
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"
#include "desktop/workspace/workspace_test_support.h"

namespace lunso::workspace {
namespace {

using testing::Json;
using testing::WorkspaceTest;
using testing::write_file;

// Runs the commands that read and stamp workspace files by name on a temporary workspace and
// compares the replies with expected content or refusal codes. Two helpers flatten a reply to one
// string, with a refusal as its code in brackets, so a table row can hold either outcome. Text
// comes back as Json, while documents, PDFs and images come back as raw bytes, hence one helper
// for each form. The test on opened files closes the workspace half way, so the order of its
// checks matters.
class ReadFiles : public WorkspaceTest {
 protected:
  // A file of `size` bytes without writing them (a sparse file reads as zeros).
  void sized(const std::string& rel, off_t size) {
    // The file has to exist first, because truncate(2) changes the length of an existing file and
    // creates none. A failed assertion leaves only this helper; the calling test goes on.
    file(rel);
    ASSERT_EQ(::truncate(at(rel).c_str(), size), 0) << rel;
  }
  // The refusal is tested first, as std::get throws when the reply holds another alternative. A
  // file whose text is itself a code in brackets would look like a refusal, so test contents must
  // avoid that form.
  std::string read_text(const std::string& path) {
    const shell::Reply reply = call("read_workspace_file", Json{{"path", path}});
    if (auto error = dispatch::rejection_of(reply)) return "[" + *error + "]";
    return std::get<Json>(reply).get<std::string>();
  }
  std::string read_raw(std::string_view command, const std::string& path) {
    const shell::Reply reply = call(command, Json{{"path", path}});
    if (auto error = dispatch::rejection_of(reply)) return "[" + *error + "]";
    const auto& bytes = std::get<shell::Bytes>(reply);
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST_F(ReadFiles, TextContentAndRefusals) {
  file("plain.md", "hello\n");
  file("bom.md", "\xEF\xBB\xBF");
  file("bomtext.md", "\xEF\xBB\xBF# Title");
  // Neither this file nor image.png is valid UTF-8: here 0xE9 is followed by a space instead of a
  // continuation byte, there 0x89 has no lead byte. They are still refused with different codes,
  // and callers can tell the two apart.
  file("latin1.md", "caf\xE9 cr\xE8me\r\n\tfin\x0C");
  file("image.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
  file("nul.md", std::string("a\0b", 3));
  file("no-extension", "plain");
  folder("dir.md");
  write_file(out("s.md"), "secret");
  link("out", out(""));
  link("inside.md", "plain.md");
  ASSERT_EQ(::mkfifo(at("pipe.md").c_str(), 0644), 0);

  // The path with ".." would end at plain.md, inside the workspace, and is refused all the same.
  // The last path has an explicit length of 13 to keep its NUL; cut at that byte it would name
  // plain.md and wrongly return its text.
  const struct {
    std::string path;
    std::string expected;  // the text, or the code in brackets
  } cases[] = {
      {"plain.md", "hello\n"},
      {"bom.md", ""},
      {"bomtext.md", "# Title"},
      {"latin1.md", "[notUtf8]"},
      {"image.png", "[notText]"},
      {"nul.md", std::string("a\0b", 3)},  // valid UTF-8, control bytes and all
      {"no-extension", "plain"},           // the extension only picks the limit
      {"inside.md", "hello\n"},
      {"dir.md", "[readFailed]"},
      {"pipe.md", "[readFailed]"},  // never opened, so the call cannot hang
      {"missing.md", "[notFound]"},
      {"../ws/plain.md", "[outside]"},
      {"/etc/passwd", "[outside]"},
      {"dir.md/../plain.md", "[outside]"},
      {"out/s.md", "[outside]"},
      {std::string("plain.md\0.bak", 13), "[notFound]"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.path), c.expected) << c.path;
}

TEST_F(ReadFiles, TextLimits) {
  file("exact.md", std::string(2'097'152, 'a'));
  file("over.md", std::string(2'097'153, 'a'));
  // 3 MiB lies between the general limit of 2 MiB and the larger one of 50 MiB, so a successful
  // read proves that the extension chose the larger. "HTML" in capitals shows that case does not
  // matter.
  file("board.excalidraw", std::string(3 * 1024 * 1024, 'b'));
  file("page.HTML", std::string(3 * 1024 * 1024, 'c'));
  sized("huge.htm", 52'428'801);

  EXPECT_EQ(read_text("exact.md").size(), 2'097'152u);
  EXPECT_EQ(read_text("over.md"), "[tooLarge]");
  EXPECT_EQ(read_text("board.excalidraw").size(), 3u * 1024 * 1024);
  EXPECT_EQ(read_text("page.HTML").size(), 3u * 1024 * 1024);
  EXPECT_EQ(read_text("huge.htm"), "[tooLarge]");
}

TEST_F(ReadFiles, DocumentsPdfsAndImages) {
  file("report.DOCX", "PK-docx");
  file("table.csv", "a,b\n");
  file("report.doc", "old");
  file("a.PDF", "%PDF-1.7");
  file("a.svg", "<svg/>");
  file("a.tiff", "II*");
  folder("folder.docx");
  folder("folder.png");
  // Sizes sit on a limit or one byte above it: 50 MiB is 52,428,800 for documents, 300 MiB is
  // 314,572,800 for PDFs and 10 MiB is 10,485,760 for images.
  sized("big.xlsx", 52'428'801);
  sized("limit.pptx", 52'428'800);
  sized("big.pdf", 314'572'801);
  sized("exact.svg", 10'485'760);
  sized("big.png", 10'485'761);

  // A folder with a fitting extension is "notFound" here, whereas the text command answers
  // "readFailed" for one. The outside paths carry accepted extensions, so their refusal can only
  // come from the path and not from the kind.
  const struct {
    std::string_view command;
    std::string path;
    std::string expected;
  } cases[] = {
      {"read_workspace_document", "report.DOCX", "PK-docx"},
      {"read_workspace_document", "table.csv", "a,b\n"},
      {"read_workspace_document", "report.doc", "[notDocument]"},
      {"read_workspace_document", "missing.txt", "[notDocument]"},  // the kind comes before the disk
      {"read_workspace_document", "missing.docx", "[notFound]"},
      {"read_workspace_document", "folder.docx", "[notFound]"},
      {"read_workspace_document", "big.xlsx", "[tooLarge]"},
      {"read_workspace_document", "../x.docx", "[outside]"},
      {"read_workspace_pdf", "a.PDF", "%PDF-1.7"},
      {"read_workspace_pdf", "report.doc", "[notPdf]"},
      {"read_workspace_pdf", "big.pdf", "[tooLarge]"},
      {"read_workspace_pdf", "missing.pdf", "[notFound]"},
      {"read_workspace_image", "a.svg", "<svg/>"},
      {"read_workspace_image", "a.tiff", "[notImage]"},
      {"read_workspace_image", "folder.png", "[notFound]"},
      {"read_workspace_image", "big.png", "[tooLarge]"},
      {"read_workspace_image", "/etc/x.png", "[outside]"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_raw(c.command, c.path), c.expected) << c.command << " " << c.path;

  EXPECT_EQ(read_raw("read_workspace_document", "limit.pptx").size(), 52'428'800u);
  EXPECT_EQ(read_raw("read_workspace_image", "exact.svg").size(), 10'485'760u);
  // The limit told to callers has to equal the enforced one, which exact.svg meets and big.png
  // exceeds by one byte.
  EXPECT_EQ(json_of("workspace_image_limit", Json::object()), Json(10485760));
}

TEST_F(ReadFiles, Stamps) {
  file("a.md", "12345");
  // The stamp counts whole milliseconds and drops the rest: 987,654,321 ns gives 987, where
  // rounding would give 988.
  set_time(at("a.md"), 1'700'000'000, 987'654'321);
  file("old.md", "x");
  set_time(at("old.md"), -315'619'200);  // 1960
  folder("dir");
  link("dangling", "nowhere");
  link("inside", "a.md");

  EXPECT_EQ(base::dump_json(json_of("workspace_file_stamp", Json{{"path", "a.md"}})),
            R"({"size":5,"modified":1700000000987})");
  EXPECT_EQ(json_of("workspace_file_stamp", Json{{"path", "inside"}})["size"], 5);
  // A time before 1970 is reported as 0, not as a negative number.
  EXPECT_EQ(json_of("workspace_file_stamp", Json{{"path", "old.md"}})["modified"], 0);
  EXPECT_EQ(error_of("workspace_file_stamp", Json{{"path", "missing.md"}}), "notFound");
  // The link exists but its target does not, which the stamp reports differently from a name that
  // is missing altogether.
  EXPECT_EQ(error_of("workspace_file_stamp", Json{{"path", "dangling"}}), "unreadable");
  EXPECT_EQ(error_of("workspace_file_stamp", Json{{"path", "dir"}}), "notFound");
  EXPECT_EQ(error_of("workspace_file_stamp", Json{{"path", "../ws/a.md"}}), "outside");
}

TEST_F(ReadFiles, OpenedFilesAndMissingWorkspace) {
  write_file(out("doc.md"), "opened text");
  const std::string key = open_file(out("doc.md"));
  file("a.md", "workspace text");

  EXPECT_EQ(read_text(key), "opened text");
  EXPECT_EQ(json_of("workspace_file_stamp", Json{{"path", key}})["size"], 11);

  // The path ends in .docx, yet the PDF and image commands answer "notOpened" and not a refusal of
  // the kind, so the key is looked up before the extension is judged. The loop after closing shows
  // the same order for a missing workspace, with a.md.
  for (std::string_view command : {"read_workspace_file", "read_workspace_document", "read_workspace_pdf",
                                   "read_workspace_image", "workspace_file_stamp"}) {
    EXPECT_EQ(error_of(command, Json{{"path", "ext:/nowhere/x.docx"}}), "notOpened") << command;
  }

  close_workspace();
  for (std::string_view command : {"read_workspace_file", "read_workspace_document", "read_workspace_pdf",
                                   "read_workspace_image", "workspace_file_stamp"}) {
    EXPECT_EQ(error_of(command, Json{{"path", "a.md"}}), "noWorkspace") << command;
  }
  // A file opened with the application is read without a workspace.
  EXPECT_EQ(read_text(key), "opened text");
  // substr(4) drops "ext:". The prefix is matched by exact case, so this key counts as a workspace
  // path and fails for want of a workspace, although the same file was just read.
  EXPECT_EQ(read_text("EXT:" + key.substr(4)), "[noWorkspace]");
}

TEST_F(ReadFiles, ArgumentsAreTakenBeforeAnything) {
  const std::string error = error_of("read_workspace_file", Json::object());
  EXPECT_TRUE(error.starts_with("invalid args `path` for command `read_workspace_file`")) << error;
  // A value of the wrong type is refused with the same opening words as a missing one.
  EXPECT_TRUE(error_of("read_workspace_file", Json{{"path", 5}}).starts_with("invalid args `path`"));
}

} // namespace
} // namespace lunso::workspace
