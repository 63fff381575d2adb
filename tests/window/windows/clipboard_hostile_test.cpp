// Clipboard owners that send more than any reader should take: a transfer without end, an
// image whose few bytes claim a gigabyte of pixels, a list of two million files. The program
// answers within its limit, its main loop keeps turning meanwhile, it is no larger afterwards
// and no reading child outlives the read.
#include <gtk/gtk.h>

#include <dirent.h>

#include <fstream>
#include <set>

#include "clipboard_owner_process.h"
#include "reader_helper.h"
#include "desktop/os/linux/integration/clipboard_gtk.h"
#include "support/wait.h"
#include "window/main_loop_watch.h"
#include "window/shell_harness.h"

namespace lunso::os {
namespace {

using namespace std::chrono_literals;
using shell::testing::run_scenario;
using Clock = std::chrono::steady_clock;

// This process's resident memory.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The pids of a process's living children, whichever thread started them.
std::set<pid_t> children_of(const std::string& process) {
  std::set<pid_t> out;
  DIR* tasks = ::opendir((process + "/task").c_str());
  if (!tasks) return out;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream list(process + "/task/" + entry->d_name + "/children");
    pid_t pid = 0;
    while (list >> pid) out.insert(pid);
  }
  ::closedir(tasks);
  return out;
}

// This process's living children and theirs: the reading children, started here or by the
// helper.
std::set<pid_t> children() {
  std::set<pid_t> out = children_of("/proc/self");
  for (pid_t child : std::set<pid_t>(out)) out.merge(children_of("/proc/" + std::to_string(child)));
  return out;
}

// The children now living that were not among `before`. A child of `before` may end meanwhile
// (the previous read's, being reaped): that is no new child.
std::size_t newcomers(const std::set<pid_t>& before) {
  std::size_t count = 0;
  for (pid_t pid : children()) count += before.count(pid) == 0 ? 1 : 0;
  return count;
}

enum class Read { Png, Text, Files };

TEST(ClipboardHostileOwner, ReadsStayWithinTheirBounds) {
  int status = run_scenario(
      shell::Builder(),
      [](shell::App& app) {
        struct Case {
          const char* name;
          std::vector<std::string> offer;
          Read read;
        } cases[] = {
            {"a PNG that never ends", {"stream", "image/png"}, Read::Png},
            {"a text that never ends", {"stream", "UTF8_STRING"}, Read::Text},
            {"a PNG of a few bytes claiming 16384 x 16384", {"png-16384"}, Read::Png},
            {"a GIF of a few bytes claiming 16384 x 16384", {"gif-16384"}, Read::Png},
            {"two million copied files", {"two-million-files"}, Read::Files},
        };
        for (const auto& [road_name, road] : testing::child_roads(app)) {
          ASSERT_TRUE(road.x11_display.has_value());
          // The owner's transfer is bounded, the child's own start is not its to spend.
          const auto bound = testing::stalled_read_bound(testing::start_cost(app, road), kClipboardLimit);
          for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + road_name);
            testing::ClipboardOwner owner(c.offer);
            const std::set<pid_t> before_children = children();
            const std::size_t before = resident_bytes();
            shell::testing::MainLoopWatch watch(app);
            const auto start = Clock::now();
            bool nothing = false;
            switch (c.read) {
              case Read::Png: nothing = !clipboard_png(app, road).has_value(); break;
              case Read::Text: nothing = !clipboard_text(app, road).has_value(); break;
              case Read::Files: nothing = clipboard_files(app, road).empty(); break;
            }
            const auto took = Clock::now() - start;
            EXPECT_TRUE(nothing);
            EXPECT_LT(took, bound);
            // An owner goes on sending after the answer: none of it may reach this process.
            std::this_thread::sleep_for(1s);
            const auto gaps = watch.stop();
            EXPECT_LT(gaps.held(), 250ms) << "the main loop stood still " << gaps.main.count() << " ms, a bare thread "
                                          << gaps.bare.count() << " ms";
            const std::size_t after = resident_bytes();
            EXPECT_LT(after, before + (32u << 20)) << "grew from " << before << " to " << after << " bytes";
            EXPECT_EQ(newcomers(before_children), 0u) << "a reading child outlived the read";
          }
        }
      },
      120s);
  EXPECT_EQ(status, 0);
}

// A page that asks again and again while the owner streams: every read answers within its own
// limit after the one it waits for, and one reading child at a time is all the program runs.
TEST(ClipboardHostileOwner, ReadsAskedTogetherTakeTurns) {
  int status = run_scenario(
      shell::Builder(),
      [](shell::App& app) {
        const auto roads = testing::child_roads(app);
        std::vector<std::chrono::milliseconds> bounds;
        for (const auto& named : roads) {
          bounds.push_back(2 * testing::stalled_read_bound(testing::start_cost(app, named.road), 1000ms));
        }
        testing::ClipboardOwner owner(std::vector<std::string>{"stream", "UTF8_STRING"});
        for (std::size_t r = 0; r < roads.size(); ++r) {
          const auto& [name, road] = roads[r];
          const auto bound = bounds[r];
          SCOPED_TRACE(name);
          const std::set<pid_t> before_children = children();
          std::atomic<int> answered{0};
          std::vector<std::thread> readers;
          for (int i = 0; i < 6; ++i) {
            readers.emplace_back([&, &road = road] {
              const auto start = Clock::now();
              EXPECT_EQ(clipboard_text(app, road, 1000ms), std::nullopt);
              EXPECT_LT(Clock::now() - start, bound);
              ++answered;
            });
          }
          std::size_t most = 0;
          while (answered < 6) {
            most = std::max(most, newcomers(before_children));
            std::this_thread::sleep_for(5ms);
          }
          for (auto& reader : readers) reader.join();
          EXPECT_EQ(most, 1u);
          // The helper reaps its worker after the answer has gone out: a moment, not a lasting child.
          EXPECT_TRUE(test_support::wait_until([&] { return newcomers(before_children) == 0; }, 1000ms));
        }
      },
      60s);
  EXPECT_EQ(status, 0);
}

} // namespace
} // namespace lunso::os
