/*
 * Calls the vault commands by name through a dispatcher harness and checks what comes back: JSON,
 * raw bytes or a rejection text. The fixture registers the commands with a fake desktop and then
 * runs init, which gives the application the VaultState the handlers look up; the last test leaves
 * init out to see the rejection. Tests set the fake's next_pick before calling a picker command,
 * and read back where the picker started or which folders were opened. Picks are remembered
 * between calls, so relocate_vault only works after pick_vault_folder.
 */
#include "desktop/vault/vault_commands.h"

#include <gtest/gtest.h>

#include "dispatch/headless_app.h"
#include "desktop/windows/opened.h"
#include "desktop/vault/init.h"
#include "desktop/vault/vault_state.h"
#include "desktop/vault/fake_desktop.h"
#include "desktop/vault/vault_test_support.h"

namespace lunso::vault {
namespace {

using namespace lunso::testing;
using dispatch::rejection_of;
using shell::Json;

class VaultCommands : public ::testing::Test {
 protected:
  VaultCommands()
      : harness([this](dispatch::Dispatcher& d) {
          // The data folder here must be the one init gets below, so that commands and state work
          // on the same files.
          register_commands(d, CommandContext{desktop, dir / "data"});
        }) {
    InitParams params;
    params.app_data_dir = dir / "data";
    // With a documents folder given, both vault roots land in Lunso below it, as sources() and
    // wiki() spell out.
    params.user_folders = UserFolders{dir / "docs", std::nullopt};
    auto started = init(harness.app(), params);
    // A constructor cannot use ASSERT macros, since they return from the function, so a failed
    // start is recorded and the test still runs.
    EXPECT_TRUE(started) << started.error();
  }

  std::string sources() const { return dir / "docs/Lunso/Sources"; }
  std::string wiki() const { return dir / "docs/Lunso/Wiki"; }

  // A rejection marks the test as failed without stopping it, and the caller goes on with a
  // default Json.
  Json json_of(const shell::Reply& reply) {
    if (auto rejected = rejection_of(reply)) ADD_FAILURE() << "rejected: " << *rejected;
    const Json* json = std::get_if<Json>(&reply);
    return json ? *json : Json();
  }

  // Declared before harness, because members are built in this order and the registration callback
  // given to harness uses both dir and desktop. It also means harness is destroyed first.
  TempDir dir;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  dispatch::Harness harness;
};

// Asks only whether a handler is registered and runs none of them; a new command has to be added
// to the list by hand.
TEST_F(VaultCommands, EveryCommandOfTheRegistryHasAHandler) {
  const char* names[] = {"vault_status", "open_workspace", "create_workspace", "forget_workspace", "close_workspace",
                         "open_picked_workspace", "list_recent_workspaces", "pick_workspace_location",
                         "pick_workspace_folder", "pick_vault_folder", "relocate_vault", "read_wiki_pages",
                         "stat_wiki_pages", "write_wiki_page", "remove_restore_temps", "put_version_parts",
                         "read_version_parts", "version_parts_missing", "prune_version_parts", "open_vault_folder",
                         "reveal_kept_copy"};
  for (const char* name : names) EXPECT_TRUE(harness.dispatcher().has_handler(name)) << name;
}

TEST_F(VaultCommands, RegistryCommandsAnswerAsThePageSeesThem) {
  const std::string folder = dir / "docs/Lunso";
  // Comparing the dumped text also fixes the order of the keys and shows that a closed workspace
  // is sent as null, not left out.
  EXPECT_EQ(json_of(harness.call("vault_status")).dump(),
            R"({"folder":")" + folder + R"(","wikiRoot":")" + wiki() + R"(","sourcesRoot":")" + sources() +
                R"(","workspace":null,"workspacePath":null})");

  // The name is trimmed before the folder is made, so " Plans " becomes Plans. With inPicked false
  // it goes into the sources root.
  auto created = json_of(harness.call("create_workspace", Json{{"name", " Plans "}, {"inPicked", false}}));
  EXPECT_EQ(created["workspacePath"], sources() + "/Plans");
  EXPECT_EQ(json_of(harness.call("list_recent_workspaces")).dump(),
            R"([{"name":"Plans","path":")" + sources() + R"(/Plans","exists":true}])");
  // The path was never opened or created, so it is not in the registry's list and is refused.
  EXPECT_EQ(rejection_of(harness.call("open_workspace", Json{{"path", dir / "elsewhere"}})), "unknown");
  EXPECT_EQ(json_of(harness.call("close_workspace")), Json(nullptr));
  EXPECT_EQ(rejection_of(harness.call("open_picked_workspace")), "notPicked");

  // The dispatcher's own argument texts.
  EXPECT_EQ(rejection_of(harness.call("open_workspace", Json::object())),
            "invalid args `path` for command `open_workspace`: command open_workspace missing required key path");
  // The rejection names the key as the page writes it and quotes the value that had the wrong
  // type.
  EXPECT_EQ(rejection_of(harness.call("create_workspace", Json{{"name", "x"}, {"inPicked", "yes"}})),
            "invalid args `inPicked` for command `create_workspace`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(VaultCommands, PickersRememberPathsThatCannotBeSent) {
  // The byte 0xFF never occurs in UTF-8, so this path cannot go into a JSON reply. The pick must
  // be stored all the same, as the state shows below.
  desktop->next_pick = std::optional<std::string>(dir / "bad\xff");
  EXPECT_EQ(rejection_of(harness.call("pick_workspace_folder")), "path contains invalid UTF-8 characters");
  auto state = harness.app().state().get<VaultState>();
  {
    // The block releases the lock before the next command runs, since its handler may need the
    // same lock.
    auto lock = state->lock();
    EXPECT_EQ(state->picked_folder, dir / "bad\xff");
  }
  // An empty pick stands for a dismissed picker, which answers null and is no rejection.
  desktop->next_pick = std::optional<std::string>();
  EXPECT_EQ(json_of(harness.call("pick_workspace_location")), Json(nullptr));
  EXPECT_EQ(desktop->starts.back(), sources());
}

TEST_F(VaultCommands, RelocationAsksTheApplicationToRestart) {
  EXPECT_EQ(rejection_of(harness.call("relocate_vault")), "notPicked");
  desktop->next_pick = std::optional<std::string>(dir / "moved");
  auto preview = json_of(harness.call("pick_vault_folder"));
  EXPECT_EQ(preview["folder"], dir / "moved");
  EXPECT_EQ(json_of(harness.call("relocate_vault")), Json(nullptr));
  // Exactly one: the refused call at the top must not have asked for a restart.
  EXPECT_EQ(harness.app().restarts(), 1);
}

TEST_F(VaultCommands, FoldersAndWikiPages) {
  EXPECT_EQ(json_of(harness.call("open_vault_folder", Json{{"which", "wiki"}})), Json(nullptr));
  EXPECT_EQ(desktop->opened, std::vector<std::string>{wiki()});
  EXPECT_EQ(rejection_of(harness.call("open_vault_folder", Json{{"which", "Wiki"}})), "unknown vault folder: Wiki");
  EXPECT_EQ(rejection_of(harness.call("reveal_kept_copy", Json{{"name", "a/b"}})), "badName");

  // Writing a page does not create its tree folder, so it has to exist first.
  make_dir(wiki() + "/t");
  EXPECT_EQ(json_of(harness.call("write_wiki_page", Json{{"tree", "t"}, {"id", "p"}, {"text", "hello"}})),
            Json(nullptr));
  EXPECT_EQ(rejection_of(harness.call("write_wiki_page", Json{{"tree", "t"}, {"id", ".."}, {"text", ""}})),
            "not a page file: t/..");
  // One page that exists, one that does not and one with a forbidden colon. Replies keep this
  // order, and the last two both read as empty text.
  Json pages = Json::array({Json::array({"t", "p"}), Json::array({"t", "none"}), Json::array({"t", "a:b"})});
  EXPECT_EQ(json_of(harness.call("read_wiki_pages", Json{{"pages", pages}})).dump(), R"(["hello","",""])");
  // None of these names ends in .restore-tmp, so nothing is removed.
  EXPECT_EQ(json_of(harness.call("remove_restore_temps", Json{{"temps", pages}})).dump(), "[false,false,false]");
  EXPECT_EQ(json_of(harness.call("stat_wiki_pages", Json{{"pages", pages}}))[1], "");
}

TEST_F(VaultCommands, VersionPartsTravelAsRawBytes) {
  const std::string hash(64, 'a');
  const std::string header = hash + ":3";
  // The body starts with the header length in four bytes, highest first. The header is 64 + 2 = 66
  // bytes, so three zero bytes and one char hold it; the header and then the 3 bytes it announces
  // follow.
  const std::string raw = std::string(3, '\0') + static_cast<char>(header.size()) + header + "xyz";
  const shell::Bytes body(raw.begin(), raw.end());
  EXPECT_EQ(json_of(harness.call("put_version_parts", body)), Json(nullptr));
  EXPECT_EQ(rejection_of(harness.call("put_version_parts", Json::object())), "invalid");

  // A hash asked for twice is sent twice, and the parts are joined with nothing between them.
  auto read = harness.call("read_version_parts", Json{{"hashes", {hash, hash}}});
  const shell::Bytes* bytes = std::get_if<shell::Bytes>(&read);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "xyzxyz");
  // Only the hash that is not stored comes back.
  EXPECT_EQ(json_of(harness.call("version_parts_missing", Json{{"hashes", {hash, std::string(64, 'b')}}})),
            Json::array({std::string(64, 'b')}));
  EXPECT_EQ(json_of(harness.call("prune_version_parts", Json{{"keep", Json::array()}})), Json(0));
  EXPECT_TRUE(is_dir_path(dir / "data/file-versions/parts"));
}

// open_dir accepts an existing folder the registry has not seen and adds it to the known ones,
// whereas the open_workspace command refuses such a path.
TEST_F(VaultCommands, OpenedFilesReachTheRegistry) {
  auto access = opened_access(harness.app());
  make_dir(dir / "ws");
  auto status = access->open_dir(dir / "ws");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["workspacePath"], dir / "ws");
  EXPECT_EQ(access->known_workspaces(), std::vector<std::string>{dir / "ws"});
  EXPECT_EQ(access->open_dir(dir / "absent").error(), "missing");
}

TEST(VaultCommandsWithoutState, RejectWithTheStateMessage) {
  // Without init there is no state. The lookup fails before the null desktop or the made-up folder
  // is needed.
  dispatch::Harness harness([](dispatch::Dispatcher& d) { register_commands(d, CommandContext{nullptr, "/nowhere"}); });
  auto reply = harness.call("vault_status");
  ASSERT_TRUE(rejection_of(reply));
  EXPECT_EQ(*rejection_of(reply), dispatch::state_missing_text("state", "vault_status"));
}

} // namespace
} // namespace lunso::vault
