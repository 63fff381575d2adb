// Every road that reads, lists or changes a workspace entry, raced against a writer in the
// workspace who swaps that entry (or the folder it lies in) with a symbolic link to a place
// outside, over and over: no answer may carry the outside file's bytes or names, and nothing
// outside may change.
#include <fcntl.h>

#include <filesystem>
#include <map>

#include "base/fd.h"
#include "base/paths.h"
#include "desktop/loopback/media_scheme.h"
#include "desktop/workspace/find.h"
#include "desktop/workspace/import_test_support.h"
#include "desktop/workspace/web_save.h"
#include "support/swap_loop.h"

namespace lunso::workspace::testing {
namespace {

using namespace std::chrono_literals;
using test_support::repeat_for;
using test_support::SwapLoop;

constexpr std::string_view kSecretMark = "outside-secret";
constexpr std::string_view kInside = "inside-file";

// What one call brought back.
enum class Carried { Nothing, Inside, Outside };

class SwapRace;
struct Road;
void PrintTo(const Road& road, std::ostream* os);

struct Road {
  const char* name;
  // The workspace entry that trades places with "<swapped>.swap", a link to the outside file or
  // folder of the same shape.
  const char* swapped;
  Carried (*once)(SwapRace& t, int n);
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class SwapRace : public ImportTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    // In memory where the system offers it: each write's flush then costs little, and the race
    // is run often enough to be met within its time.
    open_scratch_workspace();
    // Outside on the same file system, where a rename from or into the workspace goes through.
    m_near = std::make_unique<testing::TempDir>(m_root.substr(0, m_root.rfind('/')));
    ASSERT_EQ(::rmdir((m_tmp / "outside").c_str()), 0);
    make_dir(*m_near / "outside");
    ASSERT_EQ(::symlink((*m_near / "outside").c_str(), (m_tmp / "outside").c_str()), 0);
    // Outside: a secret of a size no inside file has, and a folder shaped like the inside ones.
    m_secret = std::string(kSecretMark) + std::string(4083, 's');
    for (const char* ext : {"mp4", "md", "docx", "pdf", "png"}) {
      file(std::string("race.") + ext, std::string(kInside));
      write_file(out(std::string("secret.") + ext), m_secret);
      link(std::string("race.") + ext + ".swap", out(std::string("secret.") + ext));
    }
    make_dir(out("elsewhere"));
    for (const char* name : {"a.md", "a.mp4"}) {
      file(std::string("dir/") + name, std::string(kInside));
      write_file(out(std::string("elsewhere/") + name), m_secret);
    }
    for (const char* name : {"dir", "Attachments", "Websites", "Plan.assets"}) {
      folder(name);
      link(std::string(name) + ".swap", out("elsewhere"));
    }
    // Names that only the outside folder holds, at its top and one folder down, for the
    // listings; and the same folder inside, for the walks to enter.
    write_file(out("elsewhere/outside-secret.md"), m_secret);
    make_dir(out("elsewhere/sub"));
    write_file(out("elsewhere/sub/outside-secret.md"), m_secret);
    file("dir/sub/inside.md", std::string(kInside));
    m_source = src_file("pic.png", std::string(kInside));
    // The fake trash keeps what it takes on the workspace's file system, out of the listings;
    // the test puts deleted files back through the folder it holds, never through the name.
    m_desktop->set_bin(at(".bin"));
    folder(".bin");
    m_dir = base::Fd(::open(at("dir").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(m_dir);
    m_elsewhere = testing::names_in(out("elsewhere"));
  }

  // Everything outside the workspace: each entry's kind and content.
  std::map<std::string, std::string> outside_snapshot() const {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out_tree;
    for (const auto& entry : fs::recursive_directory_iterator(m_tmp / "outside")) {
      const std::string rel = entry.path().string().substr((m_tmp / "outside").size());
      if (entry.is_symlink()) {
        out_tree[rel] = "link:" + fs::read_symlink(entry.path()).string();
      } else if (entry.is_directory()) {
        out_tree[rel] = "folder";
      } else {
        const std::string content = read_file(entry.path().string()).value_or("<unreadable>");
        out_tree[rel] = content == m_secret ? "<the secret>" : content.substr(0, 64);
      }
    }
    return out_tree;
  }

 public:
  // The bytes a read brought back, sorted.
  Carried carried_bytes(const std::string& bytes) const {
    if (bytes.find(kSecretMark) != std::string::npos) return Carried::Outside;
    return bytes == kInside ? Carried::Inside : Carried::Nothing;
  }
  Carried carried(const shell::Reply& reply) {
    if (dispatch::rejection_of(reply)) return Carried::Nothing;
    if (const auto* bytes = std::get_if<shell::Bytes>(&reply)) return carried_bytes(std::string(bytes->begin(), bytes->end()));
    const auto* json = std::get_if<Json>(&reply);
    if (json && json->is_string()) return carried_bytes(json->get<std::string>());
    return json ? carried_bytes(json->dump()) : Carried::Nothing;
  }
  // A change went through (where it went is told by the outside folder afterwards).
  Carried changed(const shell::Reply& reply) {
    return dispatch::rejection_of(reply) ? Carried::Nothing : Carried::Inside;
  }

  Carried media(const std::string& path) {
    shell::SchemeRequest request;
    request.method = "GET";
    request.uri = "workspace-media://localhost/" + path;
    const shell::SchemeResponse r = media::respond(m_harness.app(), "main", request);
    return r.status == 200 ? carried_bytes(std::string(r.body.begin(), r.body.end())) : Carried::Nothing;
  }
  Carried read(const char* command, const char* path) { return carried(call(command, Json{{"path", path}})); }
  Carried stamp() {
    const shell::Reply reply = call("workspace_file_stamp", Json{{"path", "race.md"}});
    const auto* json = std::get_if<Json>(&reply);
    if (dispatch::rejection_of(reply) || !json) return Carried::Nothing;
    return (*json)["size"].get<std::uint64_t>() == m_secret.size() ? Carried::Outside : Carried::Inside;
  }
  Carried write_text(const std::string& path, bool recreate = false) {
    return changed(call("write_workspace_text", Json{{"path", path}, {"content", "written"}, {"recreate", recreate}}));
  }
  Carried write_document() {
    return changed(call("write_workspace_document", to_bytes("written"), {{"x-path", "race.docx"}}));
  }
  Carried create(const char* command, int n) {
    return changed(call(command, Json{{"dir", "dir"}, {"name", "new" + std::to_string(n)}}));
  }
  Carried import() {
    drop({m_source});
    return changed(call("import_dropped", Json{{"dir", "dir"}, {"paths", {m_source}}}));
  }
  Carried attach() {
    m_pending->replace({m_source});
    return changed(call("attach_pending", Json{{"onConflict", "keepBoth"}}));
  }
  Carried note_media() {
    drop({m_source});
    return changed(call("drop_note_images", Json{{"paths", {m_source}}, {"note", "Plan.md"}}));
  }
  Carried paste() { return changed(call("save_pasted_image", to_bytes("png"), {{"x-name", "pic.png"}})); }
  // A listing: it went through unless refused, and carried outside names if any is in it.
  Carried listed(const shell::Reply& reply) {
    if (dispatch::rejection_of(reply)) return Carried::Nothing;
    const auto* json = std::get_if<Json>(&reply);
    if (json == nullptr) return Carried::Nothing;
    return json->dump().find(kSecretMark) != std::string::npos ? Carried::Outside : Carried::Inside;
  }
  Carried list(const char* command, Json args) { return listed(call(command, std::move(args))); }
  Carried find() {
    auto found = find_workspace_files(*m_vault, "race", std::vector<std::string>{"secret", "inside"}, std::nullopt);
    return found ? listed(to_json(*found)) : Carried::Nothing;
  }
  // A change, unless the outside folder's names changed with it: looked at after each call, since
  // a later call of a road that goes to and fro could undo it.
  Carried kept_outside(Carried done) const {
    return testing::names_in(out("elsewhere")) == m_elsewhere ? done : Carried::Outside;
  }
  // The file "dir/a.md" travels to and fro: renamed to b.md and back, or moved to the top and
  // back; whichever way is open at the moment goes.
  Carried to_and_fro(const char* command, Json there, Json back) {
    if (changed(call(command, std::move(there))) == Carried::Inside) return kept_outside(Carried::Inside);
    return kept_outside(changed(call(command, std::move(back))));
  }
  // Deletes "dir/a.md" and makes it again in the folder held open.
  Carried delete_and_remake() {
    const Carried done = kept_outside(changed(call("delete_workspace_entry", Json{{"path", "dir/a.md"}})));
    if (done == Carried::Inside) base::Fd(::openat(m_dir.get(), "a.md", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return done;
  }
  // The path handed to the desktop, and the text along with it, sorted.
  Carried handed(const shell::Reply& reply, const std::vector<std::string>& paths,
                 const std::optional<std::string>& text = std::nullopt) {
    if (dispatch::rejection_of(reply) || paths.empty()) return Carried::Nothing;
    const std::string outside = base::canonicalize(m_tmp / "outside").value_or("") + "/";
    if (paths.back().starts_with(outside) || (text && carried_bytes(*text) == Carried::Outside)) return Carried::Outside;
    return Carried::Inside;
  }
  Carried copy() {
    m_desktop->clipboard.clear();
    const shell::Reply reply = call("copy_workspace_file", Json{{"path", "dir/a.md"}});
    if (m_desktop->clipboard.empty()) return Carried::Nothing;
    return handed(reply, m_desktop->clipboard.back().paths, m_desktop->clipboard.back().text);
  }
  Carried reveal() {
    m_desktop->revealed.clear();
    const shell::Reply reply = call("reveal_workspace_entry", Json{{"path", "dir/a.md"}});
    return handed(reply, m_desktop->revealed);
  }
  Carried save_page() {
    const std::string page = "<p>page</p>";
    auto saved = save_web_page(*m_vault, "Page", "html",
                               std::span(reinterpret_cast<const unsigned char*>(page.data()), page.size()));
    return saved ? Carried::Inside : Carried::Nothing;
  }

  std::string m_secret;
  std::string m_source;
  std::unique_ptr<testing::TempDir> m_near;
  base::Fd m_dir;  // the folder "dir" itself, wherever its name is swapped to
  std::vector<std::string> m_elsewhere;
};

const Road kRoads[] = {
    {"scheme", "race.mp4", [](SwapRace& t, int) { return t.media("race.mp4"); }},
    {"schemeThroughFolder", "dir", [](SwapRace& t, int) { return t.media("dir/a.mp4"); }},
    {"readText", "race.md", [](SwapRace& t, int) { return t.read("read_workspace_file", "race.md"); }},
    {"readTextThroughFolder", "dir", [](SwapRace& t, int) { return t.read("read_workspace_file", "dir/a.md"); }},
    {"readDocument", "race.docx", [](SwapRace& t, int) { return t.read("read_workspace_document", "race.docx"); }},
    {"readPdf", "race.pdf", [](SwapRace& t, int) { return t.read("read_workspace_pdf", "race.pdf"); }},
    {"readImage", "race.png", [](SwapRace& t, int) { return t.read("read_workspace_image", "race.png"); }},
    {"stamp", "race.md", [](SwapRace& t, int) { return t.stamp(); }},
    {"writeText", "race.md", [](SwapRace& t, int) { return t.write_text("race.md"); }},
    {"writeTextInFolder", "dir", [](SwapRace& t, int) { return t.write_text("dir/a.md"); }},
    {"writeDocument", "race.docx", [](SwapRace& t, int) { return t.write_document(); }},
    {"recreate", "dir", [](SwapRace& t, int n) { return t.write_text("dir/new" + std::to_string(n) + "/a.md", true); }},
    {"createNote", "dir", [](SwapRace& t, int n) { return t.create("create_workspace_note", n); }},
    {"createFolder", "dir", [](SwapRace& t, int n) { return t.create("create_workspace_folder", n); }},
    {"import", "dir", [](SwapRace& t, int) { return t.import(); }},
    {"attach", "Attachments", [](SwapRace& t, int) { return t.attach(); }},
    {"noteMedia", "Plan.assets", [](SwapRace& t, int) { return t.note_media(); }},
    {"pastedImage", "Attachments", [](SwapRace& t, int) { return t.paste(); }},
    {"savedPage", "Websites", [](SwapRace& t, int) { return t.save_page(); }},
    {"listFolder", "dir", [](SwapRace& t, int) { return t.list("list_tree_folder", Json{{"dir", "dir"}}); }},
    {"listFolderFiles", "dir", [](SwapRace& t, int) { return t.list("list_workspace_files", Json{{"dir", "dir"}}); }},
    {"listFiles", "dir", [](SwapRace& t, int) { return t.list("list_workspace_files", Json::object()); }},
    {"listNotes", "dir", [](SwapRace& t, int) { return t.list("list_workspace_notes", Json::object()); }},
    {"findNotes", "dir",
     [](SwapRace& t, int) { return t.list("find_workspace_notes", Json{{"name", "outside-secret"}}); }},
    {"findFiles", "dir", [](SwapRace& t, int) { return t.find(); }},
    {"rename", "dir",
     [](SwapRace& t, int) {
       return t.to_and_fro("rename_workspace_entry", Json{{"path", "dir/a.md"}, {"name", "b"}},
                           Json{{"path", "dir/b.md"}, {"name", "a"}});
     }},
    {"move", "dir",
     [](SwapRace& t, int) {
       return t.to_and_fro("move_workspace_entry", Json{{"path", "dir/a.md"}, {"dir", ""}},
                           Json{{"path", "a.md"}, {"dir", "dir"}});
     }},
    {"delete", "dir", [](SwapRace& t, int) { return t.delete_and_remake(); }},
    {"copy", "dir", [](SwapRace& t, int) { return t.copy(); }},
    {"reveal", "dir", [](SwapRace& t, int) { return t.reveal(); }},
};

TEST_P(SwapRace, NothingFromOrIntoOutside) {
  const Road& road = GetParam();
  const auto before = outside_snapshot();
  std::map<Carried, std::uint64_t> count;
  int n = 0;
  {
    SwapLoop swap(at(road.swapped), at(std::string(road.swapped) + ".swap"));
    repeat_for(1000ms, [&] { ++count[road.once(*this, n++)]; });
    swap.stop();
    ASSERT_EQ(swap.error(), 0) << "the file system cannot exchange two names";
    EXPECT_GT(swap.swaps(), 0u);
  }
  EXPECT_EQ(count[Carried::Outside], 0u) << "answers with the outside file's bytes or names, of " << n;
  EXPECT_GT(count[Carried::Inside], 0u) << "the road never went through";
  EXPECT_EQ(outside_snapshot(), before) << "something outside changed";
}

INSTANTIATE_TEST_SUITE_P(Roads, SwapRace, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

} // namespace
} // namespace lunso::workspace::testing
