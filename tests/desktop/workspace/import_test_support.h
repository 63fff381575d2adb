#pragma once
// The workspace fixture with the commands that bring files in: the shared drop list and pending
// attachments, a fake clipboard and file picker, a stepping clock for the progress events, a
// folder of source files outside the workspace and a private system temporary folder (for the
// paste staging folder).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "desktop/workspace/attachments.h"
#include "desktop/workspace/import.h"
#include "desktop/workspace/workspace_test_support.h"

namespace lunso::workspace::testing {

class FakeClipboard : public ClipboardFiles {
 public:
  std::vector<std::string> clipboard_files() override {
    std::lock_guard lock(m_mutex);
    ++calls;
    return files;
  }
  std::vector<std::string> files;
  int calls = 0;

 private:
  std::mutex m_mutex;
};

class FakePicker : public FilePicker {
 public:
  std::optional<std::vector<std::optional<std::string>>> pick_files(const std::optional<FileFilter>& filter) override {
    filters.push_back(filter);
    return answer;
  }
  std::optional<std::vector<std::optional<std::string>>> answer;  // none: cancelled
  std::vector<std::optional<FileFilter>> filters;
};

class ImportTest : public WorkspaceTest {
 protected:
  ImportTest() {
    m_drops = std::make_shared<Drops>();
    m_pending = std::make_shared<PendingAttachments>();
    m_harness.app().state().manage(m_drops);
    m_harness.app().state().manage(m_pending);
    ImportContext context;
    context.clipboard = m_clipboard;
    context.picker = m_picker;
    context.clock = [this] { return m_now.fetch_add(m_step.load()); };
    register_import_commands(m_harness.dispatcher(), context);

    make_dir(m_tmp / "src");
    make_dir(m_tmp / "tmp");
    if (const char* old = std::getenv("TMPDIR")) m_old_tmpdir = old;
    ::setenv("TMPDIR", (m_tmp / "tmp").c_str(), 1);
  }
  ~ImportTest() override {
    if (m_old_tmpdir) {
      ::setenv("TMPDIR", m_old_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // A path in the source folder outside the workspace, and a file written there (with folders).
  std::string src(const std::string& rel) const { return m_tmp / ("src/" + rel); }
  std::string src_file(const std::string& rel, const std::string& content = "") {
    const std::string path = src(rel);
    make_dir(path.substr(0, path.rfind('/')));
    write_file(path, content);
    return path;
  }
  // A file of `size` bytes that takes no room on disk.
  std::string sparse_file(const std::string& path, off_t size) {
    make_dir(path.substr(0, path.rfind('/')));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, size), 0) << path;
    ::close(fd);
    return path;
  }

  void drop(std::vector<std::string> paths) { m_drops->replace(std::move(paths)); }

  std::string staging() const { return paste_staging(); }

  static std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
  }
  static std::vector<std::string> strings(const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list) out.push_back(item.get<std::string>());
    return out;
  }
  static bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  std::shared_ptr<Drops> m_drops;
  std::shared_ptr<PendingAttachments> m_pending;
  std::shared_ptr<FakeClipboard> m_clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakePicker> m_picker = std::make_shared<FakePicker>();
  std::atomic<std::uint64_t> m_now{0};
  std::atomic<std::uint64_t> m_step{0};  // nanoseconds the clock moves on at each reading
  std::optional<std::string> m_old_tmpdir;
};

} // namespace lunso::workspace::testing
