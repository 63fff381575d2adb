// The file-system plug-in through the access check: its scope (lexical and through links), the
// granted commands, handles, widening and watches.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "plugins/fs.h"
#include "plugins/plugin_set.h"
#include "plugins/core/plugin_harness.h"

using namespace lunso::shell;
using namespace lunso::shell::plugins;
using namespace lunso::shell::plugins::testing;
using namespace std::chrono_literals;

namespace {

// Runs file commands on a real temporary folder: a test arranges files and links, sends a command
// name with JSON arguments through the harness, and compares the reply and often the disk
// afterwards. make() ties one FsPlugin to a fresh harness under two routes, the file commands and
// a resources route built from the same plug-in, so an id handed out by open can be closed through
// the other route. SetUp() calls make() before the test body. A test that needs other base folders
// calls it again, which replaces the plug-in and harness but keeps the temporary root.
class FsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { make("config", "data", "cache"); }

  // Creates only the data folder and the outside folder on disk. The config and cache folders are
  // just named, so a test that writes into them has to create them first.
  void make(const std::string& config, const std::string& data, const std::string& cache) {
    m_config = root / config;
    m_data = root / data;
    m_cache = root / cache;
    std::filesystem::create_directories(m_data);
    std::filesystem::create_directories(root / "outside");
    BaseDirectories dirs;
    dirs.set("AppConfig", m_config);
    dirs.set("AppData", m_data);
    dirs.set("AppCache", m_cache);
    fs = std::make_shared<FsPlugin>(tables().plugin_scopes.at("fs"),
                                    lunso::acl::BaseFolders::from(m_config, m_data, m_cache), dirs);
    // The route captures its own shared pointer instead of reading the member, so it keeps the
    // plug-in it was built with even when a second make() assigns a new one to fs.
    auto plugin = fs;
    h = std::make_unique<PluginHarness>();
    h->add("fs", [plugin](AppHandle& app, std::string_view c, Invoke&& call, Responder r) {
      return plugin->handle(app, c, std::move(call), std::move(r));
    });
    h->add("resources", resources_route(fs));
  }

  Reply fs_call(std::string_view command, Json args) { return h->call("plugin:fs|" + std::string(command), std::move(args)); }
  std::string data(std::string_view rest) const { return m_data + "/" + std::string(rest); }

  // Declared first and therefore destroyed last: the harness and the plug-in are gone before the
  // temporary root is.
  TempDir root;
  std::string m_config, m_data, m_cache;
  std::shared_ptr<FsPlugin> fs;
  std::unique_ptr<PluginHarness> h;
};

Json path_arg(const std::string& path) { return Json{{"path", path}}; }

TEST_F(FsPluginTest, PathsLeavingTheScopeAreRefusedWithTheirText) {
  write_file(data("notes.txt"), "ok");
  write_file(root / "outside/secret.txt", "secret");
  write_file(data("localstorage/x"), "store");
  write_file(data("cookies"), "c");
  symlink((root / "outside/secret.txt").c_str(), data("link-out").c_str());
  symlink((root / "outside").c_str(), data("dir-out").c_str());
  // Two links that stay inside, one with an absolute target and one with a relative target. The
  // relative one counts from the folder that holds the link, so ../data/notes.txt leads back to
  // the same notes.txt.
  symlink(data("notes.txt").c_str(), data("link-in").c_str());
  symlink("../data/notes.txt", data("relative-in").c_str());

  // The allowed rows reach notes.txt directly, through a link, or through a sub/.. detour that
  // needs no sub folder on disk. The refused rows leave by the text of the path, leave through a
  // link, name a denied store inside the data folder, are relative without a base folder, or carry
  // a NUL byte. The NUL row gives the length 2 because a plain literal would end at the NUL and
  // silently become the allowed path.
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {data("notes.txt"), true},
      {data("link-in"), true},
      {data("relative-in"), true},
      {data("./sub/../notes.txt"), true},
      {root / "outside/secret.txt", false},
      {data("../outside/secret.txt"), false},
      {data("link-out"), false},
      {data("dir-out/secret.txt"), false},
      {data("cookies"), false},
      {data("localstorage/x"), false},
      {"notes.txt", false},
      {"../" + m_data + "/notes.txt", false},
      {data("notes.txt") + std::string("\0x", 2), false},
      {"/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = fs_call("read_text_file", path_arg(c.path));
    if (c.allowed) {
      EXPECT_EQ(json(r), Json("ok"));
    } else {
      // The refusal quotes the path as the caller wrote it, with its dots and links unresolved, so
      // the text does not reveal where a link leads.
      EXPECT_EQ(rejection(r), "forbidden path: " + c.path);
    }
  }
}

// Removing or renaming a folder takes everything below it along: a folder that holds the web
// engine's denied stores (or is one of them) is refused as a whole.
TEST_F(FsPluginTest, RemoveAndRenameNeverTakeDeniedStoresAlong) {
  write_file(data("localstorage/site.localstorage"), "secret");
  write_file(data("cookies"), "c");
  write_file(data("notes/a.txt"), "a");
  write_file(data("b.txt"), "b");
  // The cache folder has to exist, so that the refused renames into it cannot be put down to a
  // missing target folder.
  std::filesystem::create_directories(m_cache);
  // A harmless source for the rename onto localstorage: only the destination can be the reason for
  // that refusal.
  std::filesystem::create_directories(data("empty"));

  const auto recursive = [](const std::string& path) {
    return Json{{"path", path}, {"options", {{"recursive", true}}}};
  };
  const auto rename = [](const std::string& from, const std::string& to) {
    return Json{{"oldPath", from}, {"newPath", to}};
  };
  struct Case {
    std::string command;
    Json args;
    // Empty means the command must succeed. For a rename the refusal may name either side, the old
    // path or the new one.
    std::optional<std::string> refused;  // the path named in the refusal
  } cases[] = {
      {"remove", recursive(data("localstorage")), data("localstorage")},
      {"remove", recursive(m_data), m_data},
      {"remove", recursive(data(".")), data(".")},
      {"rename", rename(data("localstorage"), m_cache + "/ls"), data("localstorage")},
      {"rename", rename(m_data, m_cache + "/whole"), m_data},
      {"rename", rename(data("empty"), data("localstorage")), data("localstorage")},
      {"remove", recursive(data("notes")), std::nullopt},
      {"rename", rename(data("b.txt"), data("c.txt")), std::nullopt},
  };
  // The rows share one folder and run in order. The two permitted rows come last and really change
  // the disk, which the checks after the loop rely on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Reply r = fs_call(c.command, c.args);
    if (c.refused) {
      EXPECT_EQ(rejection(r), "forbidden path: " + *c.refused);
    } else {
      EXPECT_EQ(json(r), Json(nullptr));
    }
  }
  // The refused rows must have left the stores whole. A recursive remove that deleted part of the
  // tree before noticing the denied store would give the right text but fail here.
  EXPECT_TRUE(std::filesystem::exists(data("localstorage/site.localstorage")));
  EXPECT_TRUE(std::filesystem::exists(data("cookies")));
  EXPECT_FALSE(std::filesystem::exists(data("notes")));
  EXPECT_TRUE(std::filesystem::exists(data("c.txt")));
}

// A FIFO in the scope with nobody at its other end: reading ends at once with nothing read, and
// writing fails, instead of waiting forever for a peer.
TEST_F(FsPluginTest, AFifoWithoutAPeerNeverHangsACommand) {
  ASSERT_EQ(::mkfifo(data("pipe").c_str(), 0600), 0);
  write_file(data("a.txt"), "a");
  // The answer is an empty text and not a rejection: a pipe without a writer reads as end of file.
  EXPECT_EQ(json(fs_call("read_text_file", path_arg(data("pipe")))), Json(""));
  // Here the pipe is the destination, so it is opened for writing with no reader. Only the fact of
  // a rejection is checked, not its wording.
  Reply copied = fs_call("copy_file", Json{{"fromPath", data("a.txt")}, {"toPath", data("pipe")}});
  EXPECT_TRUE(rejection(copied).has_value());
}

TEST_F(FsPluginTest, WritesThroughLinksNeverLandOutside) {
  std::filesystem::create_directories(root / "outside");
  // The target does not exist yet. A plain create would follow the link and make new.txt outside,
  // so checking only existing targets would not be enough.
  symlink((root / "outside/new.txt").c_str(), data("dangling").c_str());
  symlink((root / "outside").c_str(), data("dir-out").c_str());
  write_file(root / "outside/keep.txt", "keep");
  symlink((root / "outside/keep.txt").c_str(), data("link-out").c_str());

  // Three ways out: a link to a file still to be created, a new name below a linked folder, and a
  // link to an existing file. Each refusal names the path inside the data folder and not the
  // target.
  for (std::string path : {data("dangling"), data("dir-out/made.txt"), data("link-out")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(rejection(fs_call("write_text_file", Json{{"path", path}, {"data", "x"}})), "forbidden path: " + path);
  }
  EXPECT_FALSE(std::filesystem::exists(root / "outside/new.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "outside/made.txt"));
  EXPECT_EQ(read_file(root / "outside/keep.txt"), "keep");
  // Rename moves the link itself, so the refusal names the new path outside and not the link that
  // points there. The two calls below cover a copy whose source is outside and a folder made
  // through a linked one.
  EXPECT_EQ(rejection(fs_call("rename", Json{{"oldPath", data("link-out")}, {"newPath", root / "outside/x"}})),
            "forbidden path: " + (root / "outside/x"));
  EXPECT_EQ(rejection(fs_call("copy_file", Json{{"fromPath", root / "outside/keep.txt"}, {"toPath", data("k")}})),
            "forbidden path: " + (root / "outside/keep.txt"));
  EXPECT_EQ(rejection(fs_call("mkdir", Json{{"path", data("dir-out/sub")}})), "forbidden path: " + data("dir-out/sub"));

  // The link itself lies in the scope: it can be inspected and removed, its target stays.
  auto info = json(fs_call("lstat", path_arg(data("link-out"))));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["isSymlink"], true);
  // stat follows the link to keep.txt and is refused, while lstat above describes the link and is
  // answered. The same path gets two verdicts, depending on whether the command follows links.
  EXPECT_EQ(rejection(fs_call("stat", path_arg(data("link-out")))), "forbidden path: " + data("link-out"));
  EXPECT_EQ(json(fs_call("remove", path_arg(data("link-out")))), Json(nullptr));
  EXPECT_FALSE(std::filesystem::is_symlink(data("link-out")));
  EXPECT_EQ(read_file(root / "outside/keep.txt"), "keep");
}

TEST_F(FsPluginTest, FileCommandsWorkOnTheirPaths) {
  EXPECT_EQ(json(fs_call("mkdir", Json{{"path", data("a/b")}, {"options", {{"recursive", true}}}})), Json(nullptr));
  // The text mixes both line endings and has none at its end, which the line reader and the size
  // check below depend on.
  EXPECT_EQ(json(fs_call("write_text_file", Json{{"path", data("a/b/t.txt")}, {"data", "line1\r\nline2\nlast"}})),
            Json(nullptr));
  EXPECT_EQ(json(fs_call("exists", path_arg(data("a/b/t.txt")))), Json(true));
  EXPECT_EQ(json(fs_call("exists", path_arg(data("a/none")))), Json(false));

  auto listing = json(fs_call("read_dir", path_arg(data("a"))));
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing, Json::parse(R"([{"name":"b","isDirectory":true,"isFile":false,"isSymlink":false}])"));

  // The answer is a number that stands for an open reader. The position lives with that id, so the
  // calls below pass only the rid.
  auto rid = json(fs_call("read_text_file_lines", path_arg(data("a/b/t.txt"))));
  ASSERT_TRUE(rid && rid->is_number());
  // Both endings are stripped, and the last line is delivered although nothing terminates it.
  for (const char* expected : {"line1", "line2", "last"}) {
    EXPECT_EQ(json(fs_call("read_text_file_lines_next", Json{{"rid", *rid}})), Json(expected));
  }
  // The first call past the end answers null and also releases the reader, so one more call finds
  // the id invalid. A caller therefore has nothing to close after reading to the end.
  EXPECT_EQ(json(fs_call("read_text_file_lines_next", Json{{"rid", *rid}})), Json(nullptr));
  EXPECT_EQ(rejection(fs_call("read_text_file_lines_next", Json{{"rid", *rid}})),
            "resource id " + rid->dump() + " is invalid");

  auto info = json(fs_call("stat", path_arg(data("a/b/t.txt"))));
  ASSERT_TRUE(info);
  // 17 bytes: line1 with CR LF is 7, line2 with LF is 6, and last is 4.
  EXPECT_EQ((*info)["size"], 17);
  EXPECT_EQ((*info)["isFile"], true);

  EXPECT_EQ(json(fs_call("copy_file", Json{{"fromPath", data("a/b/t.txt")}, {"toPath", data("a/c.txt")}})), Json(nullptr));
  EXPECT_EQ(json(fs_call("rename", Json{{"oldPath", data("a/c.txt")}, {"newPath", data("a/d.txt")}})), Json(nullptr));
  EXPECT_EQ(json(fs_call("exists", path_arg(data("a/c.txt")))), Json(false));
  // Keeps the first 4 of the 17 bytes, which leaves "line" of "line1". The read after it also
  // shows that the copy and the rename carried the content along.
  EXPECT_EQ(json(fs_call("truncate", Json{{"path", data("a/d.txt")}, {"len", 4}})), Json(nullptr));
  EXPECT_EQ(json(fs_call("read_text_file", path_arg(data("a/d.txt")))), Json("line"));

  // Bytes: as a JSON array, relative to a base folder, and as a raw body with header arguments.
  EXPECT_EQ(json(fs_call("write_file", Json{{"path", "rel.bin"}, {"data", {0, 1, 255}}, {"options", {{"baseDir", "AppData"}}}})),
            Json(nullptr));
  // The explicit length 3 is needed because the first byte is zero.
  EXPECT_EQ(bytes_text(fs_call("read_file", path_arg(data("rel.bin")))), std::string("\x00\x01\xff", 3));
  // With a raw body the arguments travel in headers and are percent-encoded. The leading slash is
  // cut off and put back as %2F, %20 is the space in the file name, and the options decode to
  // {"append":true}.
  Headers headers{{"path", "%2F" + data("raw%20file.txt").substr(1)}, {"options", "%7B%22append%22%3Atrue%7D"}};
  // Existing content makes the append option visible: without it the file would hold only "tail".
  write_file(data("raw file.txt"), "head-");
  Bytes body{'t', 'a', 'i', 'l'};
  EXPECT_EQ(json(h->call("plugin:fs|write_file", body, headers)), Json(nullptr));
  EXPECT_EQ(read_file(data("raw file.txt")), "head-tail");

  EXPECT_EQ(json(fs_call("remove", Json{{"path", data("a")}, {"options", {{"recursive", true}}}})), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(data("a")));
  EXPECT_EQ(rejection(fs_call("read_text_file", Json{{"path", "x"}, {"options", {{"baseDir", "Nowhere"}}}})),
            "unknown base directory `Nowhere`");
}

TEST_F(FsPluginTest, HandlesReadWriteSeekAndClose) {
  // Reading and writing go through one handle with one position, so the steps below depend on
  // their order.
  auto rid = json(fs_call("open", Json{{"path", data("h.bin")}, {"options", {{"read", true}, {"write", true}, {"create", true}}}}));
  ASSERT_TRUE(rid && rid->is_number()) << (rejection(*rid ? Reply(*rid) : Reply(Json())).value_or(""));
  // The bytes 104, 105, 33 are "hi!". The answer is the number of bytes written, and the position
  // is now 3.
  EXPECT_EQ(json(fs_call("write", Json{{"rid", *rid}, {"data", {104, 105, 33}}})), Json(3));
  // Whence 0 counts from the start. The answer is the new absolute position, not the distance
  // moved.
  EXPECT_EQ(json(fs_call("seek", Json{{"rid", *rid}, {"offset", 1}, {"whence", 0}})), Json(1));
  // The length is an upper limit: from position 1 only two of the three bytes remain, so 100
  // yields "i!".
  EXPECT_EQ(bytes_text(fs_call("read", Json{{"rid", *rid}, {"len", 100}})), "i!");
  EXPECT_EQ((*json(fs_call("fstat", Json{{"rid", *rid}})))["size"], 3);
  EXPECT_EQ(json(fs_call("ftruncate", Json{{"rid", *rid}, {"len", 1}})), Json(nullptr));
  // Read through the path while the handle is still open, so the write and the truncation must
  // already have reached the file.
  EXPECT_EQ(read_file(data("h.bin")), "h");
  // The close goes through the other route. Afterwards the id is invalid for both routes, and a
  // second close is an error instead of a silent success.
  EXPECT_EQ(json(h->call("plugin:resources|close", Json{{"rid", *rid}})), Json(nullptr));
  EXPECT_EQ(rejection(fs_call("read", Json{{"rid", *rid}, {"len", 1}})), "resource id " + rid->dump() + " is invalid");
  EXPECT_EQ(rejection(h->call("plugin:resources|close", Json{{"rid", *rid}})), "resource id " + rid->dump() + " is invalid");

  // create without write or append is rejected as a bad combination of options. The next case has
  // valid options and returns the system's own error text with its number.
  EXPECT_EQ(rejection(fs_call("open", Json{{"path", data("n.bin")}, {"options", {{"create", true}}}})),
            "open " + data("n.bin") + ": creating or truncating needs write or append access");
  EXPECT_EQ(rejection(fs_call("open", path_arg(data("missing")))),
            "open " + data("missing") + ": No such file or directory (os error 2)");
}

TEST_F(FsPluginTest, ArgumentsAndUngrantedCommands) {
  EXPECT_EQ(rejection(fs_call("read_file", Json::object())),
            "invalid args `path` for command `read_file`: command read_file missing required key path");
  EXPECT_EQ(rejection(fs_call("read_file", Json{{"path", 5}})),
            "invalid args `path` for command `read_file`: invalid type: integer `5`, expected a string");
  // No handle is open in this test, yet the complaint is about whence: the arguments are judged
  // before the id is looked up.
  EXPECT_EQ(rejection(fs_call("seek", Json{{"rid", 1}, {"offset", 0}, {"whence", 7}})),
            "invalid args `whence` for command `seek`: expected 0 (start), 1 (current) or 2 (end)");
  // size is refused by the access check because it is not granted, so the path, which does not
  // exist, plays no part in the answer.
  EXPECT_EQ(rejection(fs_call("size", path_arg(data("x")))), "Command plugin:fs|size not allowed by ACL");
  // A web tab's page (another origin) is refused before the plug-in sees the call.
  Caller tab{"web-1", "main", "https://example.com"};
  EXPECT_EQ(rejection(h->call("plugin:fs|read_file", path_arg(data("x")), {}, tab)),
            "Command plugin:fs|read_file not allowed by ACL");
}

TEST_F(FsPluginTest, DroppedPathsWidenTheScope) {
  write_file(root / "outside/drop/inner/deep.txt", "deep");
  write_file(root / "outside/one.txt", "one");
  write_file(root / "outside/two.txt", "two");
  // The baseline: before the drop the file is out of scope, so the later success can only come
  // from allow_dropped().
  EXPECT_EQ(rejection(fs_call("read_text_file", path_arg(root / "outside/one.txt"))),
            "forbidden path: " + (root / "outside/one.txt"));

  // A dropped folder opens everything below it, here a file two levels down, while a dropped file
  // opens only itself. That is why two.txt, its neighbour, stays refused.
  EXPECT_TRUE(fs->allow_dropped(root / "outside/drop"));
  EXPECT_TRUE(fs->allow_dropped(root / "outside/one.txt"));
  EXPECT_EQ(json(fs_call("read_text_file", path_arg(root / "outside/drop/inner/deep.txt"))), Json("deep"));
  EXPECT_EQ(json(fs_call("read_text_file", path_arg(root / "outside/one.txt"))), Json("one"));
  EXPECT_EQ(rejection(fs_call("read_text_file", path_arg(root / "outside/two.txt"))),
            "forbidden path: " + (root / "outside/two.txt"));
  // ".." out of a dropped folder is judged after normalisation.
  EXPECT_EQ(rejection(fs_call("read_text_file", path_arg(root / "outside/drop/../two.txt"))),
            "forbidden path: " + (root / "outside/drop/../two.txt"));
  // A relative path is turned down and the caller is told so by the return value.
  EXPECT_FALSE(fs->allow_dropped("relative/path"));
}

TEST_F(FsPluginTest, BaseFoldersReachedThroughALinkStayUsable) {
  std::filesystem::create_directories(root / "real-config");
  symlink((root / "real-config").c_str(), (root / "config-link").c_str());
  // Replaces the plug-in that SetUp() built. The link is created first, so the folders are already
  // reachable when the new scope is put together.
  make("config-link", "data", "cache");
  std::string db = root / "config-link/app.db";
  // The path leads through the link to real-config, which the scope was never given by that name.
  // A check that compared only the resolved path with the unresolved base folder would refuse the
  // application's own database.
  EXPECT_EQ(json(fs_call("write_text_file", Json{{"path", db}, {"data", "x"}})), Json(nullptr));
  EXPECT_EQ(read_file(root / "real-config/app.db"), "x");
  EXPECT_EQ(json(fs_call("read_text_file", path_arg(db))), Json("x"));
}

TEST_F(FsPluginTest, WatchReportsChangesToTheCallingView) {
  auto rid = json(fs_call("watch", Json{{"paths", {m_data}}, {"options", {{"recursive", true}}}}));
  ASSERT_TRUE(rid && rid->is_number());
  // Written only after watch has answered, so the change falls inside the watched period.
  write_file(data("watched.txt"), "x");
  // Searches the events collected so far, because one write can produce several. A match needs the
  // right view, the watch's own rid and the changed file as first path.
  auto seen = [&] {
    for (const auto& e : h->events()) {
      if (e.name == "fs-watch" && e.target == "main" && e.payload["rid"] == *rid &&
          e.payload["paths"][0] == data("watched.txt")) {
        return true;
      }
    }
    return false;
  };
  // Runs the application until the event has arrived, and gives up after ten seconds so that a
  // lost notification fails the test instead of blocking it.
  EXPECT_TRUE(h->app().run_until(seen, 10s));
  EXPECT_EQ(json(fs_call("unwatch", Json{{"rid", *rid}})), Json(nullptr));
  // The id is used up by the first unwatch. Watching also obeys the scope, as the last check shows
  // with a folder outside it.
  EXPECT_EQ(rejection(fs_call("unwatch", Json{{"rid", *rid}})), "resource id " + rid->dump() + " is invalid");
  EXPECT_EQ(rejection(fs_call("watch", Json{{"paths", {root / "outside"}}})), "forbidden path: " + (root / "outside"));
}

} // namespace
