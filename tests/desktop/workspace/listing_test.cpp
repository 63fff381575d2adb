// Workspace listings through the commands: what is visible, the tree order and its cap, the
// breadth-first file walk with its caps and "truncated", links that are listed but never
// entered, and the note walks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "desktop/workspace/listing.h"
#include "desktop/workspace/workspace_test_support.h"

namespace lunso::workspace {
namespace {

using testing::Json;
using testing::make_dir;
using testing::file_modes_bind;
using testing::WorkspaceTest;

// Pulls one string member out of each entry and keeps the listing's own order, so one comparison
// checks both which entries came back and in what order. Each entry must carry the key as a
// string.
std::vector<std::string> field(const Json& entries, const char* key) {
  std::vector<std::string> out;
  for (const Json& e : entries) out.push_back(e[key].get<std::string>());
  return out;
}

// For comparisons where the set of paths matters but the order within one folder is not part of
// the check. It works on its own copy, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Listings : public WorkspaceTest {
 protected:
  // Many empty files, quickly.
  void empty_files(const std::string& dir, int count, const std::string& prefix = "f") {
    make_dir(at(dir));
    for (int i = 0; i < count; ++i) {
      const int fd = ::open((at(dir) + "/" + prefix + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
      // A failed ASSERT leaves only this helper, not the test that called it. The test then runs
      // on with too few files and its counts fail as well.
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  // An empty object as the body gives the walk's defaults: the start at the workspace's top and
  // the default file limit.
  Json files(Json body) { return json_of("list_workspace_files", std::move(body)); }
};

TEST_F(Listings, OneLevelShowsVisibleEntriesFoldersFirst) {
  folder(".git");
  file(".hidden.md");
  folder("notes");
  file("notes/a.md");
  file("Alpha.md");
  file("odd\xFF.md");  // not UTF-8: never shown
  // Seconds, then nanoseconds. The listing answers in milliseconds: 1,700,000,000 s and 5,000,000
  // ns give 1,700,000,000 × 1000 + 5 = 1700000000005.
  set_time(at("Alpha.md"), 1'700'000'000, 5'000'000);

  const Json root = json_of("list_workspace", Json{{"dir", ""}});
  // The top folder holds five entries; the two dot names and the name that is not UTF-8 drop out.
  // This has to be an ASSERT because the lines below index both entries.
  ASSERT_EQ(root.size(), 2u);
  // By name alone "Alpha.md" would come first; being a folder puts "notes" ahead.
  EXPECT_EQ(root[0]["name"], "notes");
  EXPECT_EQ(root[0]["isDir"], true);
  // Comparing the dumped text also pins the order of the members and rules out extra ones.
  EXPECT_EQ(base::dump_json(root[1]), R"({"name":"Alpha.md","path":"Alpha.md","isDir":false,"modified":1700000000005})");

  // Trailing slashes are dropped from the paths answered, but a leading "./" stays, so a caller
  // sees its own spelling of the folder as the prefix.
  for (const char* dir : {"notes", "notes/", "notes//", "./notes"}) {
    const Json level = json_of("list_workspace", Json{{"dir", dir}});
    ASSERT_EQ(level.size(), 1u) << dir;
    EXPECT_EQ(level[0]["path"], dir == std::string("./notes") ? "./notes/a.md" : "notes/a.md") << dir;
  }
  EXPECT_EQ(error_of("list_workspace", Json{{"dir", "missing"}}), "notFound");
  // A file named as the folder is "notFound" here, whereas list_workspace_files answers
  // "notFolder" for the same mistake.
  EXPECT_EQ(error_of("list_workspace", Json{{"dir", "Alpha.md"}}), "notFound");
  EXPECT_EQ(error_of("list_workspace", Json{{"dir", "../ws"}}), "outside");
  // This command refuses "/", while list_workspace_files takes it as the workspace's top folder
  // (see FileWalk).
  EXPECT_EQ(error_of("list_workspace", Json{{"dir", "/"}}), "outside");
}

TEST_F(Listings, TreeOrder) {
  file("b.md");
  file("A.md");
  folder("c");
  folder("B");
  file("zeta.md");
  file("\xC3\x89mile.md");  // "Émile": lowercased it sorts after every ASCII name
  set_time(at("b.md"), 1000);
  set_time(at("A.md"), 3000);
  set_time(at("zeta.md"), 2000);
  set_time(at("\xC3\x89mile.md"), -5);  // before 1970: time 0, last when newest first
  set_time(at("c"), 500);
  set_time(at("B"), 100);

  // Folders form a group ahead of the files, and each group is sorted by itself, so "c" comes
  // before "A.md".
  const Json by_name = json_of("list_tree_folder", Json{{"dir", ""}});
  EXPECT_EQ(field(by_name["entries"], "name"),
            (std::vector<std::string>{"B", "c", "A.md", "b.md", "zeta.md", "\xC3\x89mile.md"}));
  EXPECT_EQ(by_name["more"], 0);

  // Newest first, again within each group: "c" (500) and "B" (100) lead although "A.md" (3000) is
  // newer than both. The files then run 3000, 2000, 1000, 0.
  const Json by_time = json_of("list_tree_folder", Json{{"dir", ""}, {"byTime", true}});
  EXPECT_EQ(field(by_time["entries"], "name"),
            (std::vector<std::string>{"c", "B", "A.md", "zeta.md", "b.md", "\xC3\x89mile.md"}));
  EXPECT_EQ(by_time["entries"][5]["modified"], 0);
  // null counts as absent
  EXPECT_EQ(json_of("list_tree_folder", Json{{"dir", ""}, {"byTime", nullptr}}), by_name);
}

TEST_F(Listings, TreeCap) {
  empty_files("big", 5001);
  // One hidden file in each folder shows that hidden entries do not count towards the cap or
  // towards "more".
  file("big/.hidden");
  empty_files("exact", 5000);
  file("exact/.hidden");

  const Json big = json_of("list_tree_folder", Json{{"dir", "big"}});
  EXPECT_EQ(big["entries"].size(), 5000u);
  // 5001 visible files less the 5000 listed leaves 1; counting the hidden file would make it 2.
  EXPECT_EQ(big["more"], 1);
  const Json exact = json_of("list_tree_folder", Json{{"dir", "exact"}});
  EXPECT_EQ(exact["entries"].size(), 5000u);
  // Exactly at the cap nothing is left over; the hidden file would show up here as 1.
  EXPECT_EQ(exact["more"], 0);
  // list_workspace has no cap.
  EXPECT_EQ(json_of("list_workspace", Json{{"dir", "big"}}).size(), 5001u);
}

TEST_F(Listings, LinksAreListedButNeverEntered) {
  file("notes/a.md");
  file("notes/sub/b.md");
  link("docs", "notes");
  link("docs.md", "notes/a.md");
  ::mkfifo(at("pipe").c_str(), 0644);
  set_time(at("docs"), 42);

  const Json root = json_of("list_workspace", Json{{"dir", ""}});
  ASSERT_EQ(root.size(), 4u);
  // The link to a folder is sorted among the files, after the real folder, because an entry is
  // judged by what it is itself and not by what it points to.
  EXPECT_EQ(field(root, "name"), (std::vector<std::string>{"notes", "docs", "docs.md", "pipe"}));
  EXPECT_EQ(root[1]["isDir"], false);
  EXPECT_EQ(root[1]["modified"], 42000);  // the link's own time

  // The walks pass links (and pipes) over.
  EXPECT_EQ(sorted(field(files(Json::object())["files"], "path")),
            (std::vector<std::string>{"notes/a.md", "notes/sub/b.md"}));
  // A link named as the folder is followed, with paths under the link's name.
  EXPECT_EQ(field(json_of("list_workspace", Json{{"dir", "docs"}}), "path"),
            (std::vector<std::string>{"docs/sub", "docs/a.md"}));
  // Only the start folder may be a link. Links met further down are still passed over, as in the
  // walk from the top.
  EXPECT_EQ(sorted(field(files(Json{{"dir", "docs"}})["files"], "path")),
            (std::vector<std::string>{"docs/a.md", "docs/sub/b.md"}));
}

TEST_F(Listings, FileWalk) {
  file("top1.md");
  file("top2.txt");
  file("notes/a.md");
  file("notes/deeper/b.md");
  file(".hidden/c.md");

  const Json all = files(Json::object());
  EXPECT_EQ(all["truncated"], false);
  const auto paths = field(all["files"], "path");
  // Five files exist, but the walk does not enter ".hidden" by itself, so its c.md is missing from
  // the answer.
  ASSERT_EQ(paths.size(), 4u);
  // Breadth first: the start folder's files, then each level below.
  EXPECT_EQ(sorted({paths[0], paths[1]}), (std::vector<std::string>{"top1.md", "top2.txt"}));
  // From here the order is fixed without sorting, since each lower level holds a single file.
  EXPECT_EQ(paths[2], "notes/a.md");
  EXPECT_EQ(paths[3], "notes/deeper/b.md");
  EXPECT_EQ(all["files"][2]["name"], "a.md");
  EXPECT_EQ(all["files"][2]["isDir"], false);

  // An empty folder name and one made only of slashes both mean the top folder, and the answer is
  // the same as with no folder given.
  for (const char* dir : {"/", "//", ""}) EXPECT_EQ(files(Json{{"dir", dir}}), all) << dir;
  EXPECT_EQ(field(files(Json{{"dir", "notes/"}})["files"], "path"),
            (std::vector<std::string>{"notes/a.md", "notes/deeper/b.md"}));
  EXPECT_EQ(error_of("list_workspace_files", Json{{"dir", "top1.md"}}), "notFolder");
  EXPECT_EQ(error_of("list_workspace_files", Json{{"dir", "missing"}}), "notFound");
  EXPECT_EQ(error_of("list_workspace_files", Json{{"dir", "../x"}}), "outside");

  // Limits: exactly as many files as the cap is not truncated; one more is.
  EXPECT_EQ(files(Json{{"limit", 4}})["truncated"], false);
  const Json three = files(Json{{"limit", 3}});
  EXPECT_EQ(three["files"].size(), 3u);
  EXPECT_EQ(three["truncated"], true);
  // A limit of 0 is a real limit, not "no limit": no files come back, and the four that exist make
  // the answer truncated.
  const Json none = files(Json{{"limit", 0}});
  EXPECT_TRUE(none["files"].empty());
  EXPECT_EQ(none["truncated"], true);
  // A hidden folder can still be named as the start, although the walk from the top passed it
  // over; the answer is a truncated list, not an error.
  EXPECT_EQ(files(Json{{"limit", 0}, {"dir", ".hidden"}})["truncated"], true);
}

TEST_F(Listings, FileWalkCaps) {
  open_scratch_workspace();
  empty_files("many", 50'001);
  // Asking for 100,000 does not lift the hard cap of 50,000. The folder holds one file more than
  // that, so the answer must also say it is truncated.
  const Json capped = files(Json{{"limit", 100'000}});
  EXPECT_EQ(capped["files"].size(), 50'000u);
  EXPECT_EQ(capped["truncated"], true);
  // Without a limit in the body the walk stops at 5000 files, a tenth of the hard cap.
  const Json by_default = files(Json::object());
  EXPECT_EQ(by_default["files"].size(), 5000u);
  EXPECT_EQ(by_default["truncated"], true);
}

TEST_F(Listings, FolderCapOfTheFileWalk) {
  open_scratch_workspace();
  // The start folder and 19,999 below it make 20,000 folders: all read.
  for (int i = 0; i < 19'999; ++i) ASSERT_EQ(::mkdir(at("d" + std::to_string(i)).c_str(), 0755), 0);
  // The one file lies below the start folder, so finding it shows that the subfolders are really
  // read and not just counted.
  file("d0/x.md");
  Json walk = files(Json::object());
  EXPECT_EQ(walk["truncated"], false);
  EXPECT_EQ(walk["files"].size(), 1u);
  // One more folder is left waiting.
  ASSERT_EQ(::mkdir(at("d19999").c_str(), 0755), 0);
  // There is still only one file, far below the file limit, so "truncated" can come only from the
  // folder cap: 20,001 folders against 20,000.
  EXPECT_EQ(files(Json::object())["truncated"], true);
}

TEST_F(Listings, UnreadableFoldersArePassedOver) {
  // Where mode bits are not enforced, as for root, the locked folder could be read and the
  // expectations below would fail.
  if (!file_modes_bind()) GTEST_SKIP() << "file modes do not bind this process";
  file("a.md");
  file("locked/b.md");
  ::chmod(at("locked").c_str(), 0);
  // An unreadable folder costs its own files, not the whole call. These checks are EXPECTs so that
  // the mode is put back below even when one fails.
  EXPECT_EQ(field(files(Json::object())["files"], "path"), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(json_of("list_workspace_notes", Json::object()), (Json{"a.md"}));
  ::chmod(at("locked").c_str(), 0755);
}

TEST_F(Listings, Notes) {
  file("Read Me.MD");
  file("x.md.txt");
  file("photo.png");
  file("photo.png.md");
  file(" plan.md");
  file("plan.md");
  file("sub/deep/note.Md");
  file("conversations/chat.md");
  file(".md");
  file(".hidden/secret.md");
  file("mD");  // too short to end in ".md"

  // The ending counts in any case ("Read Me.MD", "note.Md") but must be the last one, so
  // "x.md.txt" is out. ".md" is a hidden name and not a note without a stem.
  EXPECT_EQ(sorted(json_of("list_workspace_notes", Json::object()).get<std::vector<std::string>>()),
            (std::vector<std::string>{" plan.md", "Read Me.MD", "conversations/chat.md", "photo.png.md", "plan.md",
                                      "sub/deep/note.Md"}));
  // With "files" set the ending no longer matters, which adds "mD", "photo.png" and "x.md.txt" to
  // the six notes; hidden names stay out.
  EXPECT_EQ(sorted(json_of("list_workspace_notes", Json{{"files", true}}).get<std::vector<std::string>>()),
            (std::vector<std::string>{" plan.md", "Read Me.MD", "conversations/chat.md", "mD", "photo.png",
                                      "photo.png.md", "plan.md", "sub/deep/note.Md", "x.md.txt"}));

  // The name is compared, ignoring case, with the last part of the path less its note ending, and
  // with "files" set also with the full file name. So "photo.png" finds only "photo.png.md" at
  // first, then "photo.png" too. Spaces count: " plan" and "plan" are different notes. An empty
  // name matches nothing.
  const struct {
    std::string name;
    bool files;
    std::vector<std::string> expected;
  } cases[] = {
      {"READ ME", false, {"Read Me.MD"}},
      {"photo.png", false, {"photo.png.md"}},
      {"photo.png", true, {"photo.png", "photo.png.md"}},
      {"", false, {}},
      {" plan", false, {" plan.md"}},
      {"plan", false, {"plan.md"}},
      {"x.md", false, {}},
      {"NOTE", false, {"sub/deep/note.Md"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(json_of("find_workspace_notes", Json{{"name", c.name}, {"files", c.files}})
                         .get<std::vector<std::string>>()),
              c.expected)
        << "\"" << c.name << "\" files=" << c.files;
  }
}

TEST_F(Listings, MissingWorkspace) {
  // The workspace stays open while its folder is gone, a different state from the closed workspace
  // further down, and the commands do not all answer it alike.
  std::filesystem::remove_all(m_root);
  EXPECT_EQ(error_of("list_workspace_notes", Json::object()), "notFound");
  EXPECT_EQ(error_of("find_workspace_notes", Json{{"name", "x"}}), "notFound");
  // The walk from the top treats the missing folder as an empty one; with a folder named, as
  // below, it answers "noWorkspace".
  EXPECT_EQ(files(Json::object()), (Json{{"files", Json::array()}, {"truncated", false}}));
  EXPECT_EQ(error_of("list_workspace", Json{{"dir", ""}}), "noWorkspace");
  EXPECT_EQ(error_of("list_workspace_files", Json{{"dir", "x"}}), "noWorkspace");

  // Once the workspace is closed the differences end: even the walk that just gave an empty list
  // must now fail.
  close_workspace();
  for (const auto& [command, body] : std::vector<std::pair<std::string_view, Json>>{
           {"list_workspace", Json{{"dir", ""}}},
           {"list_tree_folder", Json{{"dir", ""}}},
           {"list_workspace_files", Json::object()},
           {"list_workspace_notes", Json::object()},
           {"find_workspace_notes", Json{{"name", "x"}}},
       }) {
    EXPECT_EQ(error_of(command, body), "noWorkspace") << command;
  }
}

} // namespace
} // namespace lunso::workspace
