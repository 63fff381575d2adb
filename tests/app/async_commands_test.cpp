// Asynchronous commands on the program's own runtime: however many of them wait for the user,
// the others still answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/sync.h"
#include "desktop/vault/vault_commands.h"
#include "desktop/vault/init.h"
#include "desktop/vault/vault_test_support.h"
#include "dispatch/headless_app.h"
#include "shell/runtime.h"

namespace lunso::vault {
namespace {

using namespace std::chrono_literals;
using shell::Json;

// The application with the program's runtime instead of a thread per task, with two workers
// as on a small machine.
class TwoWorkerApp : public dispatch::HeadlessApp {
 public:
  // Both kinds of work go to the same runtime, so the test sees how they share it.
  void spawn(std::function<void()> task) override { m_runtime.spawn(std::move(task)); }
  void spawn_blocking(std::function<void()> job) override { m_runtime.spawn_blocking(std::move(job)); }

 private:
  // Fewer workers than the three pickers opened below: if a waiting picker held a worker, none
  // would be left for another command.
  shell::Runtime m_runtime{shell::RuntimeOptions{.workers = 2}};
};

// Folder dialogs that stay open until the test closes all of them.
class OpenDialogs : public Desktop {
 public:
  // Counts itself as open, then blocks its thread until close_all(). The wait gives up the mutex,
  // so several dialogs can stand here at once while wait_open() counts them. The empty optional
  // means that no folder was chosen, which is not an error.
  std::expected<std::optional<std::string>, std::string> pick_folder(const std::string&) override {
    std::unique_lock lock(m_mutex);
    ++m_open;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_closed; });
    return std::optional<std::string>();
  }
  std::expected<void, std::string> open_path(const std::string&) override { return {}; }
  std::expected<void, std::string> reveal_path(const std::string&) override { return {}; }

  bool wait_open(int count) {
    std::unique_lock lock(m_mutex);
    // m_open is not lowered when a dialog closes, so this waits for the number opened so far. It
    // returns false after 5 seconds.
    return m_cv.wait_for(lock, 5s, [&] { return m_open >= count; });
  }
  void close_all() {
    std::lock_guard lock(m_mutex);
    // Stays set, so a dialog asked for after this returns at once.
    m_closed = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_open = 0;
  bool m_closed = false;
};

TEST(AsyncCommands, OpenPickersNeverStallTheOtherCommands) {
  testing::TempDir dir;
  auto dialogs = std::make_shared<OpenDialogs>();
  // Declared after the dialogs and the folder, so the application and its runtime are destroyed
  // before them.
  TwoWorkerApp app;
  InitParams params;
  params.app_data_dir = dir / "data";
  params.user_folders = UserFolders{dir / "docs", std::nullopt};
  ASSERT_TRUE(init(app, params));
  dispatch::Dispatcher dispatcher(app);
  register_commands(dispatcher, CommandContext{dialogs, dir / "data"});

  std::vector<shell::Responder> pickers;
  for (const char* picker : {"pick_workspace_folder", "pick_vault_folder", "pick_workspace_location"}) {
    // The pickers' replies are dropped; what counts is that their dialogs are open.
    pickers.emplace_back([](shell::Reply) {});
    ASSERT_TRUE(dispatcher.dispatch_command(dispatch::app_page_call(picker), pickers.back()));
  }
  // EXPECT rather than ASSERT, so a failure here still goes on to close_all() and the waiting
  // pickers are let go.
  EXPECT_TRUE(dialogs->wait_open(3)) << "every picker has a dialog open, more than there are workers";

  auto [tx, rx] = base::OneShot<shell::Reply>::make();
  // The shared pointer lets the callback be copied without copying the sender, which was moved out
  // of the pair.
  auto sender = std::make_shared<base::OneShot<shell::Reply>::Sender>(std::move(tx));
  const Json pages = Json::array({Json::array({"t", "p"})});
  ASSERT_TRUE(dispatcher.dispatch_command(dispatch::app_page_call("stat_wiki_pages", Json{{"pages", pages}}),
                                          shell::Responder([sender](shell::Reply r) { sender->send(std::move(r)); })));
  auto reply = rx.wait_for(5s);
  // Closed before the reply is checked, because a failed ASSERT leaves the test and would keep the
  // pickers waiting.
  dialogs->close_all();
  ASSERT_TRUE(reply.has_value()) << "stat_wiki_pages got no answer while the pickers were open";
  // One page was asked for, so the answer has one entry.
  EXPECT_EQ(std::get<Json>(*reply), Json::array({""}));
}

} // namespace
} // namespace lunso::vault
