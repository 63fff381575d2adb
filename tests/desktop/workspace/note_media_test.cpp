// Note media: where a note's media folder is, which files are copied there and within which
// limits, files already in the workspace, the file dialog's filter and the drop list.
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/workspace/import_test_support.h"
#include "desktop/workspace/note_media.h"

namespace lunso::workspace {
namespace {

using testing::ImportTest;
using testing::Json;

class Media : public ImportTest {
 protected:
  // Turns a rejection into the string "[code]", so one EXPECT_EQ can check either outcome. A
  // report is an object and cannot be mistaken for such a string.
  Json answer(std::string_view command, Json body) {
    const shell::Reply reply = call(command, std::move(body));
    if (auto error = dispatch::rejection_of(reply)) return "[" + *error + "]";
    return std::get<Json>(reply);
  }
  // Fills the drop list before the call because the command takes the list with it; a second call
  // without a new drop would answer "nothingDropped".
  Json drop_images(const std::vector<std::string>& paths, const Json& note) {
    drop(paths);
    return answer("drop_note_images", Json{{"paths", paths}, {"note", note}});
  }
  // All four lists are always present, so comparing with a report also checks that no file landed
  // in a list the test left out.
  static Json report(std::vector<std::string> copied, std::vector<std::string> skipped = {},
                     std::vector<std::string> too_large = {}, std::vector<std::string> failed = {}) {
    return Json{{"copied", copied}, {"skipped", skipped}, {"tooLarge", too_large}, {"failed", failed}};
  }
};

// The last ending goes, then leading dots and trailing spaces: "a. b .md" becomes "a. b " and then
// "a. b", and "..x.md" becomes "x". In ".md" the leading dot does not start an ending, which
// leaves "md". When nothing is left, as for "..." or an empty name, the stem is "note".
TEST(MediaFolderName, Stems) {
  const struct {
    std::string file, expected;
  } cases[] = {
      {"Plan.md", "Plan.assets"},     {".md", "md.assets"},       {"...", "note.assets"},
      {"a. b .md", "a. b.assets"},    {"noext", "noext.assets"},  {"a.tar.gz", "a.tar.assets"},
      {"", "note.assets"},            {"..x.md", "x.assets"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_folder_name(c.file), c.expected) << c.file;
}

TEST_F(Media, NoteMediaDir) {
  folder("notes");
  // Stands where the folder for "Taken.md" would go; a plain file there is an error and is not
  // replaced.
  file("Taken.assets", "a file");
  const struct {
    std::optional<std::string> note;
    std::string expected;  // the relative folder, or "[code]"
  } cases[] = {
      {"notes/Plan.md", "notes/Plan.assets"},
      {"Plan.md", "Plan.assets"},
      {"notes/.md", "notes/md.assets"},
      {"notes/...", "notes/note.assets"},
      {"a. b .md", "a. b.assets"},
      {std::nullopt, "Attachments"},
      {"conversations/chat.md", "Attachments"},
      {"Conversations/chat.md", "Attachments"},
      {"missing/Plan.md", "[notFound]"},
      {"../Plan.md", "[outside]"},
      {"Taken.md", "[exists]"},
  };
  // The cases share one workspace, so the later "Attachments" rows find the folder already made
  // and must reuse it.
  for (const auto& c : cases) {
    auto dir = note_media_dir(m_root, c.note);
    EXPECT_EQ(dir ? dir->rel : "[" + dir.error() + "]", c.expected) << c.note.value_or("<none>");
    // Success means the folder exists on disk, not just that its name was worked out.
    if (dir) {
      EXPECT_TRUE(lunso::testing::is_dir_path(at(dir->rel))) << dir->rel;
    }
  }
  // Only the media folder itself is made; a missing folder of the note is not.
  EXPECT_FALSE(testing::exists(at("missing")));

  ASSERT_EQ(::rmdir(at("Attachments").c_str()), 0);
  file("Attachments", "a file");
  EXPECT_EQ(note_media_dir(m_root, std::nullopt).error(), "exists");
  ::unlink(at("Attachments").c_str());
  // A link in the folder's place is not used as the folder, and its code differs from the one for
  // a plain file there.
  link("Attachments", out("elsewhere"));
  EXPECT_EQ(note_media_dir(m_root, std::nullopt).error(), "notFound");
}

TEST_F(Media, DropSortsAndCopies) {
  folder("notes");
  file("x/in.png", "inside");
  const std::string p1 = src_file("s1/photo.png", "one");
  const std::string p2 = src_file("s2/photo.png", "two");
  // 60 MiB is over the 50 MiB image limit. The film below has the same size and is copied, since
  // that limit does not hold for videos.
  const std::string big = sparse_file(src("s3/big.png"), 60 * 1024 * 1024);
  const std::string film = sparse_file(src("s4/film.mp4"), 60 * 1024 * 1024);
  const std::string upper = src_file("PHOTO.JPG", "jpg");
  const std::string text = src_file("notes.txt", "t");
  testing::make_dir(src("dir.png"));
  const std::string lnk = src("link.png");
  // The link points to a picture that is itself copied, so it is skipped for being a link and not
  // for its target.
  ASSERT_EQ(::symlink(p1.c_str(), lnk.c_str()), 0);
  const std::vector<std::string> paths = {p1, p2, big, at("x/in.png"), film, upper, text, src("dir.png"), lnk};

  // Each list keeps the order of the drop. The second photo.png gets " (1)", the file already in
  // the workspace is answered with its own path, and ".JPG" counts as an image ending.
  EXPECT_EQ(drop_images(paths, "notes/Plan.md"),
            report({"notes/Plan.assets/photo.png", "notes/Plan.assets/photo (1).png", "x/in.png",
                    "notes/Plan.assets/film.mp4", "notes/Plan.assets/PHOTO.JPG"},
                   {"notes.txt", "dir.png", "link.png"}, {"big.png"}));
  EXPECT_EQ(content("notes/Plan.assets/photo.png"), "one");
  EXPECT_EQ(content("notes/Plan.assets/photo (1).png"), "two");
  EXPECT_EQ(testing::names_in(at("notes/Plan.assets")),
            (std::vector<std::string>{"PHOTO.JPG", "film.mp4", "photo (1).png", "photo.png"}));
  // The drop list was taken.
  EXPECT_EQ(answer("drop_note_images", Json{{"paths", paths}, {"note", "notes/Plan.md"}}), "[nothingDropped]");
}

TEST_F(Media, ANameThatIsNotUtf8IsCopiedUnderTheNameAnswered) {
  // The bytes EF BF BD are U+FFFD, the character that replaces the invalid byte FF in the source's
  // name. With that name already taken, the free name must be looked for after the replacement.
  file("Plan.assets/bad\xEF\xBF\xBD.png", "taken");
  const std::string png = src_file("bad\xff.png", "png");
  // Called directly, so the raw byte in the path does not have to pass through a JSON body. The
  // local variable hides the fixture's report() in this test.
  auto report = take_note_images(m_root, std::string("Plan.md"), {png});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->copied, std::vector<std::string>{"Plan.assets/bad\xEF\xBF\xBD (1).png"});
  EXPECT_EQ(content("Plan.assets/bad\xEF\xBF\xBD (1).png"), "png");
  EXPECT_EQ(testing::names_in(at("Plan.assets")),
            (std::vector<std::string>{"bad\xEF\xBF\xBD (1).png", "bad\xEF\xBF\xBD.png"}));
}

TEST_F(Media, ImageLimitIsInclusive) {
  // 50 × 1024 × 1024 = 52,428,800 bytes still passes; one byte more is too large.
  const std::string exact = sparse_file(src("a/exact.png"), 52'428'800);
  const std::string over = sparse_file(src("b/over.png"), 52'428'801);
  EXPECT_EQ(drop_images({exact, over}, nullptr), report({"Attachments/exact.png"}, {}, {"over.png"}));
}

TEST_F(Media, FilesInsideTheWorkspaceAreNotCopied) {
  file("deep/big.png");
  ::truncate(at("deep/big.png").c_str(), 60 * 1024 * 1024);
  link("via", m_root + "/deep");
  // Reached through a linked folder, and over the limit: still answered with its own path.
  EXPECT_EQ(drop_images({at("via/big.png")}, "Plan.md"), report({"deep/big.png"}));
  // The media folder is made only when a file has to be copied into it.
  EXPECT_FALSE(testing::exists(at("Plan.assets")));
}

TEST_F(Media, FolderProblemsFailTheCallOnlyWhenACopyIsNeeded) {
  const std::string txt = src_file("a.txt");
  const std::string png = src_file("a.png", "png");
  // The text file is skipped before the media folder is looked for, so the note's missing folder
  // does no harm.
  EXPECT_EQ(drop_images({txt}, "missing/Plan.md"), report({}, {"a.txt"}));
  EXPECT_FALSE(testing::exists(at("missing")));
  // One file to copy is enough to fail the whole call, and the skipped a.txt is then not reported
  // either.
  EXPECT_EQ(drop_images({txt, png}, "missing/Plan.md"), "[notFound]");

  file("Plan.assets", "a file");
  EXPECT_EQ(drop_images({png}, "Plan.md"), "[exists]");
  close_workspace();
  EXPECT_EQ(drop_images({png}, "Plan.md"), "[noWorkspace]");
  // With no workspace and nothing dropped, the answer is "nothingDropped": the drop list is
  // checked first.
  drop({});
  EXPECT_EQ(answer("drop_note_images", Json{{"paths", {png}}, {"note", nullptr}}), "[nothingDropped]");
}

TEST_F(Media, NewFilesNeverFollowALink) {
  folder("Plan.assets");
  link("Plan.assets/photo.png", out("planted.png"));
  const std::string png = src_file("photo.png", "png");
  // The link takes up its name even though its target does not exist, so the copy moves on to "
  // (1)". Writing through the link would have created the target.
  EXPECT_EQ(drop_images({png}, "Plan.md"), report({"Plan.assets/photo (1).png"}));
  EXPECT_FALSE(testing::exists(out("planted.png")));
}

TEST_F(Media, UnreadableSourceFailsWithoutALeftover) {
  if (!testing::file_modes_bind()) GTEST_SKIP() << "file modes do not bind this process";
  const std::string png = src_file("photo.png", "png");
  ::chmod(png.c_str(), 0);
  // A source that cannot be read is listed as failed without failing the call, and must not leave
  // an empty file under its name.
  EXPECT_EQ(drop_images({png}, "Plan.md"), report({}, {}, {}, {"photo.png"}));
  EXPECT_EQ(testing::names_in(at("Plan.assets")), std::vector<std::string>{});
}

TEST_F(Media, PickNoteFiles) {
  const std::string png = src_file("a.png", "png");
  const std::string mp3 = src_file("b.mp3", "mp3");
  const auto pick = [this](const Json& kind, const Json& note) {
    return answer("pick_note_files", Json{{"kind", kind}, {"note", note}});
  };

  // Kinds are matched exactly, so the capitalised label that the dialog shows is not a valid kind.
  EXPECT_EQ(pick("Image", nullptr), "[invalid]");
  EXPECT_EQ(pick("", nullptr), "[invalid]");
  EXPECT_TRUE(m_picker->filters.empty());  // refused before the dialog opens

  // The fake picker has no answer yet, which stands for a cancelled dialog. The command then gives
  // null and not an empty report.
  EXPECT_EQ(pick("image", nullptr), nullptr);  // cancelled
  ASSERT_EQ(m_picker->filters.size(), 1u);
  EXPECT_EQ(m_picker->filters[0],
            (FileFilter{"Image", {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"}}));

  // The entry without a path is dropped silently and appears in none of the report's lists.
  m_picker->answer = std::vector<std::optional<std::string>>{png, std::nullopt, mp3};
  // The kind only sets the dialog's filter: a picture picked under "audio" is copied all the same.
  EXPECT_EQ(pick("audio", "Plan.md"), report({"Plan.assets/a.png", "Plan.assets/b.mp3"}));
  EXPECT_EQ(m_picker->filters.back(),
            (FileFilter{"Audio", {"mp3", "m4a", "aac", "wav", "ogg", "oga", "opus", "flac"}}));
  // Both names are taken by the copies just made, so the same files are copied again under new
  // names and only their number is checked.
  EXPECT_EQ(pick("video", "Plan.md").at("copied").size(), 2u);
  EXPECT_EQ(m_picker->filters.back(), (FileFilter{"Video", {"mp4", "m4v", "webm", "mov"}}));

  close_workspace();
  EXPECT_EQ(pick("Image", nullptr), "[noWorkspace]");  // the workspace comes before the kind
}

} // namespace
} // namespace lunso::workspace
