#pragma once
// A small workspace in a temporary folder, the vault state that has it open, the registry of
// opened files and a fake desktop, all behind the command harness.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/headless_app.h"
#include "base/json.h"
#include "desktop/windows/opened.h"
#include "desktop/vault/vault_state.h"
#include "desktop/vault/vault_test_support.h"
#include "desktop/workspace/workspace_commands.h"

namespace lunso::workspace::testing {

using base::Json;
using lunso::testing::exists;
using lunso::testing::make_dir;
using lunso::testing::mode_of;
using lunso::testing::names_in;
using lunso::testing::read_file;
using lunso::testing::file_modes_bind;
using lunso::testing::running_as_root;
using lunso::testing::TempDir;
using lunso::testing::write_file;

// Records every call; the trash moves the entry into a folder of its own unless told to fail
// (or to report success and leave the entry where it was).
class FakeDesktop : public Desktop {
 public:
  explicit FakeDesktop(std::string bin) : m_bin(std::move(bin)) {}

  // Where trashed entries go: a folder on the entries' file system.
  void set_bin(std::string bin) { m_bin = std::move(bin); }

  std::expected<void, std::string> trash(int dir_fd, const std::string& name, const std::string& path) override {
    trashed.push_back(path);
    if (trash_error) return std::unexpected(*trash_error);
    if (trash_keeps) return {};
    const std::string to = m_bin + "/" + std::to_string(trashed.size());
    if (::renameat(dir_fd, name.c_str(), AT_FDCWD, to.c_str()) != 0) return std::unexpected(std::string("rename failed"));
    return {};
  }

  std::expected<void, std::string> reveal(const std::string& path) override {
    revealed.push_back(path);
    if (reveal_error) return std::unexpected(*reveal_error);
    return {};
  }

  std::expected<void, std::string> set_clipboard_files(const std::vector<std::string>& paths,
                                                       const std::optional<std::string>& text) override {
    clipboard.push_back({paths, text});
    if (clipboard_fails) return std::unexpected(std::string("clipboard"));
    return {};
  }

  struct ClipboardCall {
    std::vector<std::string> paths;
    std::optional<std::string> text;
  };

  std::optional<std::string> trash_error;
  bool trash_keeps = false;
  std::optional<std::string> reveal_error;
  bool clipboard_fails = false;
  std::vector<std::string> trashed;
  std::vector<std::string> revealed;
  std::vector<ClipboardCall> clipboard;

 private:
  std::string m_bin;
};

class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest()
      : m_root(m_tmp / "ws"),
        m_wiki(m_tmp / "wiki"),
        m_desktop(std::make_shared<FakeDesktop>(m_tmp / "bin")),
        m_harness([this](dispatch::Dispatcher& d) { register_commands(d, CommandContext{m_desktop}); }) {
    make_dir(m_root);
    make_dir(m_wiki);
    make_dir(m_tmp / "bin");
    make_dir(m_tmp / "outside");
    vault::VaultConfig config;
    config.wiki_root = m_wiki;
    config.sources_root = m_tmp.path();
    config.workspace = "ws";  // relative to the sources root
    m_vault = std::make_shared<vault::VaultState>(m_tmp / "desktop.json", config);
    m_opened = std::make_shared<opened::Opened>();
    m_harness.app().state().manage(m_vault);
    m_harness.app().state().manage(m_opened);
  }

  // The absolute path of a workspace entry, and of an entry of a folder outside the workspace.
  std::string at(const std::string& rel) const { return m_root + "/" + rel; }
  std::string out(const std::string& rel) const { return m_tmp.path() + "/outside/" + rel; }

  // Writes a workspace file, creating its folders.
  void file(const std::string& rel, const std::string& content = "") {
    const std::string path = at(rel);
    make_dir(path.substr(0, path.rfind('/')));
    write_file(path, content);
  }
  void folder(const std::string& rel) { make_dir(at(rel)); }
  void link(const std::string& rel, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
  }
  std::optional<std::string> content(const std::string& rel) const { return read_file(at(rel)); }

  // Sets a modification time in whole seconds (negative: before 1970).
  static void set_time(const std::string& path, long seconds, long nanos = 0) {
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // Opens `folder` (absolute) as the workspace instead.
  void open_workspace(const std::string& folder) {
    auto lock = m_vault->lock();
    m_vault->config.workspace = folder;
    m_vault->hold_workspace();
    m_root = folder;
  }

  // A workspace for tests that make tens of thousands of entries: in memory where the system
  // offers such a folder, since removing them from a journaling disk can take many seconds.
  void open_scratch_workspace() {
    struct stat st {};
    const bool shm = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0;
    m_scratch = std::make_unique<TempDir>(shm ? "/dev/shm" : "");
    open_workspace(m_scratch->path());
  }

  void close_workspace() {
    auto lock = m_vault->lock();
    m_vault->config.workspace.reset();
  }

  // Hands a file to the registry of opened files and answers its "ext:" key.
  std::string open_file(const std::string& path) {
    EXPECT_TRUE(m_opened->hand_over(path)) << path;
    const std::vector<std::string> none;
    auto taken = m_opened->take(none);
    EXPECT_EQ(taken.size(), 1u);
    return taken.empty() ? std::string() : taken.front().key;
  }

  shell::Reply call(std::string_view name, shell::Body body = Json::object(), shell::Headers headers = {}) {
    return m_harness.call(name, std::move(body), std::move(headers));
  }

  // The rejection text, or "<answered>" when the call did not fail.
  std::string error_of(const shell::Reply& reply) {
    return dispatch::rejection_of(reply).value_or("<answered>");
  }
  std::string error_of(std::string_view name, Json body) { return error_of(call(name, std::move(body))); }

  // The JSON answer; a failure is reported and gives null.
  Json json_of(const shell::Reply& reply) {
    if (auto error = dispatch::rejection_of(reply)) {
      ADD_FAILURE() << "rejected: " << *error;
      return nullptr;
    }
    if (!std::holds_alternative<Json>(reply)) {
      ADD_FAILURE() << "not a JSON answer";
      return nullptr;
    }
    return std::get<Json>(reply);
  }
  Json json_of(std::string_view name, Json body) { return json_of(call(name, std::move(body))); }

  // The raw answer as text; a failure is reported and gives the empty text.
  std::string bytes_of(const shell::Reply& reply) {
    if (auto error = dispatch::rejection_of(reply)) {
      ADD_FAILURE() << "rejected: " << *error;
      return {};
    }
    if (!std::holds_alternative<shell::Bytes>(reply)) {
      ADD_FAILURE() << "not a raw answer";
      return {};
    }
    const auto& bytes = std::get<shell::Bytes>(reply);
    return std::string(bytes.begin(), bytes.end());
  }

  TempDir m_tmp;
  std::unique_ptr<TempDir> m_scratch;
  std::string m_root;
  std::string m_wiki;
  std::shared_ptr<FakeDesktop> m_desktop;
  std::shared_ptr<vault::VaultState> m_vault;
  std::shared_ptr<opened::Opened> m_opened;
  dispatch::Harness m_harness;
};

// While it lives, a write that would make a file larger than `bytes` fails (EFBIG), as on a
// full disk: a copy or write fails half-way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_old);
    m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, m_old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_old_handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit m_old{};
  void (*m_old_handler)(int) = SIG_DFL;
};

inline shell::Bytes to_bytes(const std::string& text) { return shell::Bytes(text.begin(), text.end()); }

} // namespace lunso::workspace::testing
