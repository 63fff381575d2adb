// Places that a name shows as the workspace while they are another folder of the user's: the
// workspace folder renamed and replaced between two requests (by a link or a folder), and a
// link into another mount namespace, where a folder of the user's is shown over one of the
// workspace. Every road that reads, lists or changes an entry answers an error, and the other
// folder stays as it was.
#include <fcntl.h>

#include <map>

#include "desktop/loopback/media_scheme.h"
#include "desktop/vault/registry.h"
#include "desktop/workspace/search.h"
#include "desktop/workspace/workspace_test_support.h"
#include "support/other_namespace.h"

namespace lunso::workspace::testing {
namespace {

class Elsewhere : public WorkspaceTest {
 protected:
  void SetUp() override {
    file("key.md", "mine");
    file("clip.mp4", "my clip");
    file("sub/key.md", "mine too");
    file("sub/clip.mp4", "my clip too");
    m_victim = m_tmp / "victim";
    make_dir(m_victim);
    write_file(m_victim + "/key.md", "the victim's key");
    write_file(m_victim + "/clip.mp4", "the victim's clip");
    m_before = victim();
  }

  // The other folder's entries and their content.
  std::map<std::string, std::string> victim() const {
    std::map<std::string, std::string> out;
    for (const std::string& name : names_in(m_victim)) out[name] = read_file(m_victim + "/" + name).value_or("?");
    return out;
  }

  // What each road answered for the entries under `folder` ("" or ending in "/"): its error code,
  // the media scheme's status, or "<answered>"; whether the search found the victim's words.
  std::map<std::string, std::string> roads(const std::string& folder) {
    shell::SchemeRequest request;
    request.method = "GET";
    request.uri = "workspace-media://localhost/" + folder + "clip.mp4";
    const int media_status = media::respond(m_harness.app(), "main", request).status;
    std::map<std::string, std::string> out;
    out["read"] = error_of("read_workspace_file", Json{{"path", folder + "key.md"}});
    out["media"] = std::to_string(media_status);
    out["list"] = error_of("list_tree_folder", Json{{"dir", folder}});
    out["overwrite"] = error_of("write_workspace_text", Json{{"path", folder + "key.md"}, {"content", "written"}, {"recreate", false}});
    out["create"] = error_of("write_workspace_text", Json{{"path", folder + "new.md"}, {"content", "new"}, {"recreate", false}});
    out["rename"] = error_of("rename_workspace_entry", Json{{"path", folder + "key.md"}, {"name", "renamed"}});
    auto searched = search_workspace(*m_vault, std::vector<std::string>{"victim"}, std::nullopt);
    out["search"] = searched && !searched->hits.empty() ? "found" : "nothing";
    return out;
  }

  static std::map<std::string, std::string> all(const std::string& answer, const std::string& media_status) {
    return {{"read", answer},   {"media", media_status}, {"list", answer},      {"overwrite", answer},
            {"create", answer}, {"rename", answer},      {"search", "nothing"}};
  }

  std::string m_victim;
  std::map<std::string, std::string> m_before;
};

TEST_F(Elsewhere, WorkspaceFolderReplacedBetweenRequests) {
  const std::string moved = m_root + ".moved";
  ASSERT_EQ(::rename(m_root.c_str(), moved.c_str()), 0);
  // A link where the folder was.
  ASSERT_EQ(::symlink(m_victim.c_str(), m_root.c_str()), 0);
  EXPECT_EQ(roads(""), all("noWorkspace", "404"));
  EXPECT_EQ(roads("sub/"), all("noWorkspace", "404"));
  ASSERT_EQ(::unlink(m_root.c_str()), 0);
  // A folder that took its name.
  ASSERT_EQ(::rename(m_victim.c_str(), m_root.c_str()), 0);
  EXPECT_EQ(roads(""), all("noWorkspace", "404"));
  ASSERT_EQ(::rename(m_root.c_str(), m_victim.c_str()), 0);
  EXPECT_EQ(victim(), m_before);

  // Back under its name, the folder is the workspace again.
  ASSERT_EQ(::rename(moved.c_str(), m_root.c_str()), 0);
  EXPECT_EQ(json_of("read_workspace_file", Json{{"path", "key.md"}}), Json("mine"));
  // Opened again, the workspace is the folder that stands there then.
  ASSERT_EQ(::rename(m_root.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(m_victim.c_str(), m_root.c_str()), 0);
  {
    auto lock = m_vault->lock();
    ASSERT_TRUE(vault::open_dir(*m_vault, m_root));
  }
  EXPECT_EQ(json_of("read_workspace_file", Json{{"path", "key.md"}}), Json("the victim's key"));
}

// A neighbour's namespace shows the victim's folder over "sub"; a link leads there through its
// /proc/<pid>/root, where the files are named as places of the workspace.
TEST_F(Elsewhere, LinkIntoAnotherMountNamespace) {
  test_support::OtherNamespace other(m_victim, at("sub"));
  if (!other.ready()) GTEST_SKIP() << test_support::kNoNamespaces;
  link("esc", other.seen_from_here(at("sub")));
  EXPECT_EQ(roads("esc/"), all("notFound", "404"));
  EXPECT_EQ(victim(), m_before);
  EXPECT_EQ(json_of("read_workspace_file", Json{{"path", "sub/key.md"}}), Json("mine too"));
}

} // namespace
} // namespace lunso::workspace::testing
