// The system clipboard through GTK under the test's X server: reading what another client
// offers (it holds the clipboard only while it runs), writing a file list and reading it back in
// this process and from another, time limits, and the workspace commands over a real clipboard.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "base/child_process.h"
#include "base/paths.h"
#include "desktop/integration/clipboard_lists.h"
#include "desktop/windows/opened.h"
#include "desktop/os/linux/integration/clipboard_gtk.h"
#include "desktop/vault/vault_state.h"
#include "desktop/workspace/attachments.h"
#include "desktop/workspace/workspace_commands.h"
#include "desktop/workspace/entries.h"
#include "desktop/workspace/import.h"
#include "dispatch/dispatcher.h"
#include "dispatch/headless_app.h"
#include "clipboard_owner_process.h"
#include "png_fixture.h"
#include "reader_helper.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "window/shell_harness.h"

namespace lunso::os {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::string>;
using shell::Json;
using shell::testing::run_scenario;

using Owner = testing::ClipboardOwner;

// The roads a read can take: those through a child, and this process (the road where the
// display is not X11).
std::vector<testing::NamedRoad> all_roads(shell::AppHandle& app) {
  auto roads = testing::child_roads(app);
  roads.push_back({"in this process", Road{}});
  return roads;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// What another process reads from the clipboard: target → data (none for a refused target),
// and "targets" → the offered targets.
std::map<std::string, std::optional<std::string>> read_elsewhere(const Paths& targets) {
  base::ChildSpec cmd;
  cmd.program = CLIPBOARD_OWNER;
  cmd.argv = {CLIPBOARD_OWNER, "dump"};
  cmd.argv.insert(cmd.argv.end(), targets.begin(), targets.end());
  auto run = base::run_to_end(cmd, 1 << 20, 20000ms);
  std::map<std::string, std::optional<std::string>> out;
  if (!run) {
    ADD_FAILURE() << "the reader did not run";
    return out;
  }
  std::istringstream lines(run->out);
  std::string line;
  while (std::getline(lines, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string key = line.substr(0, tab), value = line.substr(tab + 1);
    if (key == "targets") {
      out[key] = value;
    } else {
      out[key] = value == "-" ? std::nullopt : std::optional<std::string>(unhex(value));
    }
  }
  return out;
}

// The RGBA pixels of a PNG, row by row without padding; none when it does not decode.
std::optional<std::string> png_pixels(const std::vector<unsigned char>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  std::optional<std::string> out;
  GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (image) {
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(image) ? g_object_ref(image) : gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
    std::string pixels;
    const guchar* base = gdk_pixbuf_read_pixels(rgba);
    for (int y = 0; y < gdk_pixbuf_get_height(rgba); ++y) {
      pixels.append(reinterpret_cast<const char*>(base + y * gdk_pixbuf_get_rowstride(rgba)),
                    static_cast<std::size_t>(gdk_pixbuf_get_width(rgba) * 4));
    }
    out = std::to_string(gdk_pixbuf_get_width(rgba)) + "x" + std::to_string(gdk_pixbuf_get_height(rgba)) + ":" + pixels;
    g_object_unref(rgba);
  }
  g_object_unref(loader);
  return out;
}

// The owner's 3 x 2 image as png_pixels describes it.
std::string owner_pixels() {
  std::string pixels;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      pixels += static_cast<char>(40 * x + 1);
      pixels += static_cast<char>(100 * y + 2);
      pixels += static_cast<char>(7 * (x + y) + 3);
      pixels += static_cast<char>(255);
    }
  }
  return "3x2:" + pixels;
}

TEST(Clipboard, ReadsWhatAnotherClientOffers) {
  int status = run_scenario(
      shell::Builder(),
      [](shell::App& app) {
        const auto roads = all_roads(app);
        for (const auto& [name, road] : roads) {
          SCOPED_TRACE(std::string("no owner, ") + name);
          EXPECT_EQ(clipboard_png(app, road), std::nullopt);
          EXPECT_EQ(clipboard_text(app, road), std::nullopt);
          EXPECT_EQ(clipboard_files(app, road), Paths());
        }
        struct Case {
          std::string offer;
          Paths files;
        };
        const Case file_cases[] = {
            {"cut", {"/tmp/a"}},
            // Other hosts, comments, bad escapes and plain paths are skipped.
            {"uris", {"/tmp/b", "/tmp/c"}},
            // "COPY" is no copied-files list; the URI list follows.
            {"COPY", {"/tmp/y"}},
            {"set-text-empty", {}},
        };
        for (const auto& c : file_cases) {
          Owner owner(c.offer);
          for (const auto& [name, road] : roads) {
            EXPECT_EQ(clipboard_files(app, road), c.files) << c.offer << ", " << name;
          }
        }
        {
          // The owner's PNG comes as it came, its text chunk and all.
          Owner owner("png");
          const auto owners = read_elsewhere({"image/png"})["image/png"];
          ASSERT_TRUE(owners.has_value());
          for (const auto& [name, road] : roads) {
            SCOPED_TRACE(name);
            auto png = clipboard_png(app, road);
            ASSERT_TRUE(png.has_value());
            EXPECT_EQ(png_pixels(*png), owner_pixels());
            EXPECT_EQ(std::string(png->begin(), png->end()), *owners);
            EXPECT_EQ(clipboard_text(app, road), std::nullopt);
          }
        }
        struct ImageCase {
          const char* offer;
          bool image;  // the owner's pixels come back, else nothing
        };
        const ImageCase image_cases[] = {
            {"bmp", true},
            {"bad-image", false},
            {"bad-png-good-bmp", true},
            // Refused from its header, before a pixel is decoded: as if there were no image.
            {"giant-png", false},
        };
        for (const auto& c : image_cases) {
          Owner owner(c.offer);
          for (const auto& [name, road] : roads) {
            auto png = clipboard_png(app, road);
            EXPECT_EQ(png ? png_pixels(*png) : std::nullopt,
                      c.image ? std::optional<std::string>(owner_pixels()) : std::nullopt)
                << c.offer << ", " << name;
          }
        }
        {
          Owner owner("set-text-empty");
          for (const auto& [name, road] : roads) {
            SCOPED_TRACE(name);
            EXPECT_EQ(clipboard_text(app, road), std::optional<std::string>(""));
            EXPECT_EQ(clipboard_png(app, road), std::nullopt);
          }
        }
        {
          // From the main thread, which serves its own main loop while it waits.
          Owner owner("cut");
          for (const auto& [name, road] : roads) {
            auto files = app.call_main([&app, &road = road] { return clipboard_files(app, road); }, 10s);
            EXPECT_EQ(files, std::optional<Paths>(Paths{"/tmp/a"})) << name;
          }
        }
        for (const auto& [name, road] : roads) {
          EXPECT_EQ(clipboard_files(app, road), Paths()) << "the clipboard empties when its owner ends, " << name;
        }
      },
      120s);
  EXPECT_EQ(status, 0);
}

// The image's size is read from its header and checked before anything is decoded: these
// would need gigabytes (or overflow GdkPixbuf's own arithmetic), yet cost nothing to refuse.
TEST(ClipboardImage, SizeIsCheckedBeforeDecoding) {
  auto encoded = [](const char* type) {
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
    gdk_pixbuf_fill(image, 0x11223344);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(image, &buffer, &size, type, nullptr, nullptr);
    std::string out(buffer, size);
    g_free(buffer);
    g_object_unref(image);
    return out;
  };
  struct Case {
    const char* name;
    const char* type;
    std::string bytes;
    const char* outcome;  // "png", "tooLarge" or "notAnImage"
  } cases[] = {
      {"a small PNG", "image/png", encoded("png"), "png"},
      {"a small BMP", "image/bmp", encoded("bmp"), "png"},
      {"past 2^31 bytes of pixels", "image/png", testing::giant_png(23200, 23200), "tooLarge"},
      {"the largest the PNG reader takes", "image/png", testing::giant_png(1000000, 1000000), "tooLarge"},
      {"one row past the bound", "image/png", testing::giant_png(8192, 8193), "tooLarge"},
      {"very wide, few rows", "image/png", testing::giant_png(1000000, 68), "tooLarge"},
      // A gigabyte of pixels in a few dozen bytes, whichever format claims it.
      {"a PNG of 16384 x 16384", "image/png", testing::giant_png(16384, 16384), "tooLarge"},
      {"a GIF of 16384 x 16384", "image/gif", testing::giant_gif(16384, 16384), "tooLarge"},
      {"not an image", "image/png", "not an image", "notAnImage"},
      // Decoded as the format it was offered as, not as whatever its bytes look like.
      {"a BMP offered as PNG", "image/png", encoded("bmp"), "notAnImage"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto png = png_of(c.type, c.bytes);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string got = png ? "png" : png.error() == ImageRefusal::TooLarge ? "tooLarge" : "notAnImage";
    EXPECT_EQ(got, c.outcome) << c.name;
    EXPECT_LT(took, 1s) << c.name;
    if (png) {
      EXPECT_TRUE(png_pixels(*png).value_or("").starts_with("3x2:")) << c.name;
    }
  }
}

// An owner's PNG is handed on without a decode: its header alone is read, and must be one a
// decoder takes, within the pixel bound.
TEST(ClipboardImage, PngHeaderIsCheckedNotDecoded) {
  auto with_ihdr = [](std::string png, std::size_t at, char byte) {
    png[at] = byte;
    return png;
  };
  const std::string small = testing::giant_png(3, 2);
  struct Case {
    const char* name;
    std::string bytes;
    const char* outcome;  // "sound", "tooLarge" or "notAnImage"
  } cases[] = {
      {"a small PNG", small, "sound"},
      {"the bound itself", testing::giant_png(8192, 8192), "sound"},
      {"one row past the bound", testing::giant_png(8192, 8193), "tooLarge"},
      {"past 2^31 bytes of pixels", testing::giant_png(23200, 23200), "tooLarge"},
      {"no width", testing::giant_png(0, 2), "notAnImage"},
      {"a width past 2^31", testing::giant_png(0x80000000u, 1), "notAnImage"},
      {"not a PNG's signature", with_ihdr(small, 1, 'Q'), "notAnImage"},
      {"a first chunk that is not IHDR", with_ihdr(small, 12, 'X'), "notAnImage"},
      {"an IHDR of another length", with_ihdr(small, 11, 14), "notAnImage"},
      {"RGBA at 4 bits", with_ihdr(small, 24, 4), "notAnImage"},
      {"an unknown colour type", with_ihdr(small, 25, 5), "notAnImage"},
      {"an unknown interlace", with_ihdr(small, 28, 2), "notAnImage"},
      {"cut inside IHDR", small.substr(0, 24), "notAnImage"},
      {"text", "not an image", "notAnImage"},
  };
  for (const auto& c : cases) {
    auto sound = check_png_header(c.bytes);
    EXPECT_EQ(sound ? "sound" : sound.error() == ImageRefusal::TooLarge ? "tooLarge" : "notAnImage", std::string(c.outcome))
        << c.name;
  }
}

// The width and height a PNG's header gives.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::vector<unsigned char>& png) {
  if (png.size() < 24) return {0, 0};
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
  };
  return {be32(16), be32(20)};
}

// A camera's photo comes through: its PNG as it came within the limit, its JPEG encoded anew
// within the conversion's own bound.
TEST(Clipboard, PhotosComeThrough) {
  int status = run_scenario(
      shell::Builder(),
      [](shell::App& app) {
        const auto roads = testing::child_roads(app);
        using Clock = std::chrono::steady_clock;
        {
          Owner owner("photo-png");
          const std::string expected = testing::photo_png();
          for (const auto& [name, road] : roads) {
            SCOPED_TRACE(name);
            const auto start = Clock::now();
            auto png = clipboard_png(app, road);
            // Its bytes come within the limit once the child is ready; handing them on may take
            // longer on a busy machine.
            EXPECT_LT(Clock::now() - start, kReaderStartLimit + kClipboardLimit + kImageConversionLimit);
            ASSERT_TRUE(png.has_value());
            EXPECT_TRUE(std::string(png->begin(), png->end()) == expected) << "the owner's bytes, " << png->size();
          }
        }
        {
          Owner owner("photo-jpeg");
          const auto& [name, road] = roads.front();
          SCOPED_TRACE(name);
          const auto start = Clock::now();
          auto png = clipboard_png(app, road);
          EXPECT_LT(Clock::now() - start, kReaderStartLimit + kClipboardLimit + kImageConversionLimit);
          ASSERT_TRUE(png.has_value());
          EXPECT_TRUE(check_png_header(std::string(png->begin(), png->end())).has_value());
          EXPECT_EQ(png_size(*png), std::make_pair(testing::kPhotoWidth, testing::kPhotoHeight));
        }
      },
      120s);
  EXPECT_EQ(status, 0);
}

// Reads asked together against an owner that answers at once: each waits its turn without
// spending its own limit on the wait, and all answer.
TEST(Clipboard, ManyReadsAskedTogetherAllAnswer) {
  int status = run_scenario(
      shell::Builder(),
      [](shell::App& app) {
        Owner owner("text");
        for (const auto& [name, road] : testing::child_roads(app)) {
          SCOPED_TRACE(name);
          std::atomic<int> answered{0};
          std::vector<std::thread> readers;
          for (int i = 0; i < 50; ++i) {
            readers.emplace_back([&, &road = road] {
              if (clipboard_text(app, road) == std::optional<std::string>("pasted text")) ++answered;
            });
          }
          for (auto& reader : readers) reader.join();
          EXPECT_EQ(answered, 50);
        }
      },
      120s);
  EXPECT_EQ(status, 0);
}

// An owner that never answers costs a read its limit beside the child's own start, which is
// measured on each road while the owner still answers: on a loaded machine the program's start
// alone takes seconds.
TEST(Clipboard, AnOwnerThatNeverAnswersGivesNothingInTime) {
  int status = run_scenario(
      shell::Builder(),
      [](shell::App& app) {
        constexpr auto kLimit = 300ms;
        Owner owner("cut");
        const auto roads = all_roads(app);
        std::vector<std::chrono::milliseconds> bounds;
        for (const auto& named : roads) {
          bounds.push_back(testing::stalled_read_bound(testing::start_cost(app, named.road), kLimit));
        }
        owner.pause();
        for (std::size_t i = 0; i < roads.size(); ++i) {
          const char* name = roads[i].name;
          const Road& road = roads[i].road;
          const auto bound = bounds[i];
          SCOPED_TRACE(std::string(name) + ", each read within " + std::to_string(bound.count()) + " ms");
          auto timed = [](auto read) {
            const auto start = std::chrono::steady_clock::now();
            auto got = read();
            return std::make_pair(got, std::chrono::steady_clock::now() - start);
          };
          const auto [files, files_took] = timed([&] { return clipboard_files(app, road, kLimit); });
          EXPECT_EQ(files, Paths());
          EXPECT_LT(files_took, bound);
          const auto [text, text_took] = timed([&] { return clipboard_text(app, road, kLimit); });
          EXPECT_EQ(text, std::nullopt);
          EXPECT_LT(text_took, bound);
          const auto [png, png_took] = timed([&] { return clipboard_png(app, road, kLimit); });
          EXPECT_EQ(png, std::nullopt);
          EXPECT_LT(png_took, bound);
          // From the main thread, which serves its own main loop while it waits.
          const auto [got, main_took] = timed([&] {
            return app.call_main(
                [&] { return std::make_tuple(clipboard_files(app, road, kLimit), clipboard_text(app, road, kLimit)); },
                2 * (kReaderStartLimit + kLimit));
          });
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(std::get<0>(*got), Paths());
          EXPECT_EQ(std::get<1>(*got), std::nullopt);
          EXPECT_LT(main_took, 2 * bound);
        }
        owner.resume();
      },
      120s);
  EXPECT_EQ(status, 0);
}

TEST(Clipboard, WrittenFilesReadBackHereAndElsewhere) {
  int status = run_scenario(
      shell::Builder(),
      [](shell::App& app) {
        const auto roads = all_roads(app);
        ASSERT_TRUE(set_clipboard_files(app, {"/tmp/a b", "rel/x", "/tmp/c"}, std::nullopt).has_value());
        for (const auto& [name, road] : roads) {
          SCOPED_TRACE(name);
          EXPECT_EQ(clipboard_files(app, road), (Paths{"/tmp/a b", "/tmp/c"}));
          EXPECT_EQ(clipboard_text(app, road), std::optional<std::string>("/tmp/a b\nrel/x\n/tmp/c"));
        }

        auto seen = read_elsewhere({"x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING",
                                    "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT", "image/png"});
        EXPECT_EQ(seen["x-special/gnome-copied-files"], "copy\nfile:///tmp/a%20b\nfile:///tmp/c");
        EXPECT_EQ(seen["text/uri-list"], "file:///tmp/a%20b\r\nfile:///tmp/c\r\n");
        // GTK writes the text in each target's own form: CR LF line ends for text/plain.
        EXPECT_EQ(seen["UTF8_STRING"], "/tmp/a b\nrel/x\n/tmp/c");
        EXPECT_EQ(seen["STRING"], "/tmp/a b\nrel/x\n/tmp/c");
        EXPECT_EQ(seen["text/plain;charset=utf-8"], "/tmp/a b\r\nrel/x\r\n/tmp/c");
        EXPECT_EQ(seen["text/plain"], "/tmp/a b\r\nrel/x\r\n/tmp/c");
        EXPECT_TRUE(seen["TEXT"].has_value());
        EXPECT_EQ(seen["image/png"], std::nullopt);
        std::string offered = seen["targets"].value_or("");
        std::size_t at = 0;
        for (const char* target : {"x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING",
                                   "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"}) {
          auto found = offered.find(target, at);
          EXPECT_NE(found, std::string::npos) << target << " in " << offered;
          if (found != std::string::npos) at = found;
        }

        // A given text on the text targets; the URIs still list the paths. Written from the main
        // thread and read back there, which serves the reading child meanwhile.
        for (const auto& [name, road] : roads) {
          SCOPED_TRACE(name);
          auto here = app.call_main(
              [&app, &road = road] {
                auto written = set_clipboard_files(app, {"/tmp/d"}, std::string("shown"));
                return std::make_tuple(written.has_value(), clipboard_files(app, road), clipboard_text(app, road));
              },
              2 * (kReaderStartLimit + kClipboardLimit));
          ASSERT_TRUE(here.has_value());
          EXPECT_TRUE(std::get<0>(*here));
          EXPECT_EQ(std::get<1>(*here), Paths{"/tmp/d"});
          EXPECT_EQ(std::get<2>(*here), std::optional<std::string>("shown"));
        }

        ASSERT_TRUE(set_clipboard_files(app, {}, std::string()).has_value());
        for (const auto& [name, road] : roads) {
          SCOPED_TRACE(name);
          EXPECT_EQ(clipboard_files(app, road), Paths());
          EXPECT_EQ(clipboard_text(app, road), std::optional<std::string>(""));
        }
        seen = read_elsewhere({"x-special/gnome-copied-files", "text/uri-list"});
        EXPECT_EQ(seen["x-special/gnome-copied-files"], "copy");
      },
      120s);
  EXPECT_EQ(status, 0);
}

// Two busy loops of the test's own on two processors, to which this thread (and so every thread
// and child it starts later) and the helper are bound meanwhile: a user who pastes while the
// machine compiles.
class BusyProcessors {
 public:
  explicit BusyProcessors(pid_t helper) : m_helper(helper) {
    sched_getaffinity(0, sizeof m_mine, &m_mine);
    sched_getaffinity(m_helper, sizeof m_helpers, &m_helpers);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &m_mine)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    EXPECT_EQ(sched_setaffinity(m_helper, sizeof two, &two), 0);
    for (auto& loop : m_loops) {
      loop = std::thread([this] {
        while (!m_stop.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyProcessors() {
    m_stop = true;
    for (auto& loop : m_loops) loop.join();
    sched_setaffinity(0, sizeof m_mine, &m_mine);
    sched_setaffinity(m_helper, sizeof m_helpers, &m_helpers);
  }

 private:
  const pid_t m_helper;
  cpu_set_t m_mine;
  cpu_set_t m_helpers;
  std::atomic<bool> m_stop{false};
  std::thread m_loops[2];
};

// Reads asked together on busy processors wait their turns and still all answer within their
// limit: a reading worker costs a fork, where starting the program costs its whole start-up.
TEST(Clipboard, ReadsAskedTogetherAnswerOnBusyProcessors) {
  const auto helper = testing::reader_helper();
  ASSERT_NE(helper, nullptr);
  BusyProcessors busy(helper->pid());
  int status = run_scenario(
      shell::Builder(),
      [&helper](shell::App& app) {
        const Road road = road_for(app, LUNSO_PROGRAM, helper);
        Owner owner("cut");
        std::vector<std::thread> readers;
        // Three turns: each costs the program's whole start-up on that road, a fork here.
        for (int i = 0; i < 3; ++i) {
          readers.emplace_back([&] { EXPECT_EQ(clipboard_files(app, road), Paths{"/tmp/a"}); });
        }
        for (auto& reader : readers) reader.join();
      },
      60s);
  EXPECT_EQ(status, 0);
}

// A helper that has gone, before a read or while it serves one, or that is stopped: the read
// starts the program in its clipboard mode instead, within the read's own bound, the old helper
// is reaped and a new one serves the reads that follow.
TEST(Clipboard, ReadsGoOnWhenTheHelperHasGoneOrStopped) {
  enum class Fault { KilledDuringRead, KilledBefore, Stopped };
  const std::pair<const char*, Fault> cases[] = {
      {"killed during the read", Fault::KilledDuringRead},
      {"killed before the read", Fault::KilledBefore},
      {"stopped", Fault::Stopped},
  };
  int status = run_scenario(
      shell::Builder(),
      [&cases](shell::App& app) {
        Owner owner("cut");
        for (const auto& [name, fault] : cases) {
          SCOPED_TRACE(name);
          const Road road = road_for(app, LUNSO_PROGRAM, testing::reader_helper());
          ASSERT_NE(road.helper->current(), nullptr);
          const pid_t pid = road.helper->current()->pid();
          EXPECT_EQ(clipboard_files(app, road), Paths{"/tmp/a"});
          std::thread killer;
          if (fault == Fault::KilledDuringRead) {
            // The owner holds the worker's read until the helper has been killed.
            owner.pause();
            killer = std::thread([&owner, pid] {
              std::this_thread::sleep_for(300ms);
              ::kill(pid, SIGKILL);
              std::this_thread::sleep_for(100ms);
              owner.resume();
            });
          } else {
            ::kill(pid, fault == Fault::Stopped ? SIGSTOP : SIGKILL);
          }
          const auto start = std::chrono::steady_clock::now();
          EXPECT_EQ(clipboard_files(app, road), Paths{"/tmp/a"});
          EXPECT_LT(std::chrono::steady_clock::now() - start, kReaderStartLimit + kClipboardLimit);
          if (killer.joinable()) killer.join();
          errno = 0;
          EXPECT_EQ(::kill(pid, 0), -1);
          EXPECT_EQ(errno, ESRCH) << "the helper was not reaped";
          // A new helper, started on the main thread, serves the next reads.
          EXPECT_TRUE(test_support::wait_until(
              [&] {
                auto helper = road.helper->current();
                return helper && helper->pid() != pid;
              },
              5000ms));
          for (int i = 0; i < 3; ++i) EXPECT_EQ(clipboard_files(app, road), Paths{"/tmp/a"});
          auto helper = road.helper->current();
          ASSERT_NE(helper, nullptr);
          EXPECT_EQ(::kill(helper->pid(), 0), 0);
        }
      },
      120s);
  EXPECT_EQ(status, 0);
}

// A reading child that is slow to be ready, as on a loaded machine, still has the whole limit
// for the owner's transfer, the paste keys' probe as much as a read of the text: the program
// loading its libraries, a worker connecting to the display, a helper just started loading its
// own. The helper that was slow to start is kept.
TEST(Clipboard, ASlowStartCostsNoneOfTheLimit) {
  const test_support::TempDir folder("lunso-clip-start");
  // Each waits 1.5 s, longer than the limit of the reads below, before it execs `program`.
  auto slowly = [&folder](const std::string& name, const std::string& program) {
    const std::string path = folder.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nsleep 1.5\nexec '" << program << "' \"$@\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  const std::string program_slowly = slowly("lunso", LUNSO_PROGRAM);
  const std::string helper_slowly =
      slowly(std::string(kHelperName), base::parent_path(LUNSO_PROGRAM).value_or(".") + "/" + std::string(kHelperName));
  int status = run_scenario(
      shell::Builder(),
      [&](shell::App& app) {
        Owner owner("text");
        // Each road is made right before its read: a helper is read from while it starts.
        const std::pair<const char*, std::function<Road()>> roads[] = {
            {"a program slow to start", [&] { return road_for(app, program_slowly); }},
            {"a helper slow to start",
             [&] { return road_for(app, LUNSO_PROGRAM, base::ForkServer::start(helper_slowly)); }},
            {"a helper whose workers are slow to start",
             [&] { return road_for(app, LUNSO_PROGRAM, base::ForkServer::start(SLOW_CLIPBOARD_HELPER)); }},
        };
        // Each read says what it got, beside what it should.
        const std::tuple<const char*, std::function<std::string(const Road&)>, std::string> reads[] = {
            {"the text", [&](const Road& road) { return clipboard_text(app, road, 1000ms).value_or("(none)"); },
             "pasted text"},
            {"the paste keys' probe",
             [&](const Road& road) {
               const auto probe = clipboard_paste(app, road, 1000ms);
               return probe.road == clipboard::PasteRoad::Engine ? std::string("the engine reads") : probe.why;
             },
             "the engine reads"},
        };
        for (const auto& [name, road_of] : roads) {
          for (const auto& [read_name, read, expected] : reads) {
            SCOPED_TRACE(std::string(read_name) + ", " + name);
            const Road road = road_of();
            const auto helper = road.helper ? road.helper->current() : nullptr;
            EXPECT_EQ(read(road), expected);
            if (road.helper) {
              ASSERT_NE(helper, nullptr);
              EXPECT_EQ(road.helper->current(), helper) << "the helper was ended and replaced";
            }
          }
        }
      },
      120s);
  EXPECT_EQ(status, 0);
}

TEST(Clipboard, ALateWriteFailsButStillTakesTheClipboard) {
  int status = run_scenario(shell::Builder(), [](shell::App& app) {
    std::atomic<bool> busy{true};
    app.post_main([&busy] {
      while (busy) std::this_thread::sleep_for(5ms);
    });
    auto written = set_clipboard_files(app, {"/tmp/late"}, std::nullopt, 200ms);
    busy = false;
    const Road road = road_for(app, LUNSO_PROGRAM);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "clipboard");
    auto end = std::chrono::steady_clock::now() + 10s;
    Paths files;
    while (std::chrono::steady_clock::now() < end && (files = clipboard_files(app, road)).empty()) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(files, Paths{"/tmp/late"});
  });
  EXPECT_EQ(status, 0);
}

// The commands over the real clipboard: "copy_workspace_file" puts a file on it, the reading
// commands, "paste_workspace_files" and "attach_clipboard" take it from there.
class ForwardingDesktop : public workspace::Desktop {
 public:
  explicit ForwardingDesktop(std::shared_ptr<clipboard::Clipboard> clipboard) : m_clipboard(std::move(clipboard)) {}
  std::expected<void, std::string> trash(int, const std::string&, const std::string&) override {
    return std::unexpected(std::string("no"));
  }
  std::expected<void, std::string> reveal(const std::string&) override { return std::unexpected(std::string("no")); }
  std::expected<void, std::string> set_clipboard_files(const std::vector<std::string>& paths,
                                                       const std::optional<std::string>& text) override {
    return m_clipboard->set_files(paths, text);
  }

 private:
  std::shared_ptr<clipboard::Clipboard> m_clipboard;
};

class ClipboardFilesOf : public workspace::ClipboardFiles {
 public:
  explicit ClipboardFilesOf(std::shared_ptr<clipboard::Clipboard> clipboard) : m_clipboard(std::move(clipboard)) {}
  std::vector<std::string> clipboard_files() override { return m_clipboard->files(); }

 private:
  std::shared_ptr<clipboard::Clipboard> m_clipboard;
};

shell::Reply call(dispatch::Dispatcher& dispatcher, const std::string& name, Json args) {
  auto [sender, receiver] = base::OneShot<shell::Reply>::make();
  auto held = std::make_shared<base::OneShot<shell::Reply>::Sender>(std::move(sender));
  shell::Invoke invoke{name, std::move(args), {}, "main", "main", "lunso://localhost", true};
  bool found = dispatcher.dispatch_command(std::move(invoke), shell::Responder([held](shell::Reply r) { held->send(std::move(r)); }));
  EXPECT_TRUE(found) << name;
  auto reply = receiver.wait_for(20s);
  if (!reply) return shell::Reply(shell::Rejection{"no answer"});
  return std::move(*reply);
}

TEST(Clipboard, WorkspaceCommandsUseTheRealClipboard) {
  namespace fs = std::filesystem;
  const lunso::test_support::TempDir made("lunso-clip");
  const fs::path tmp = made.path();
  fs::create_directories(tmp / "ws" / "sub");
  fs::create_directories(tmp / "wiki");
  std::ofstream(tmp / "ws" / "a b.txt") << "hello";
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
  int status = run_scenario(shell::Builder(), [&](shell::App& app) {
    auto clip = make_gtk_clipboard(app, LUNSO_PROGRAM, testing::reader_helper());
    vault::VaultConfig config;
    config.wiki_root = (tmp / "wiki").string();
    config.sources_root = tmp.string();
    config.workspace = "ws";
    app.state().manage(std::make_shared<vault::VaultState>((tmp / "desktop.json").string(), config));
    app.state().manage(std::make_shared<opened::Opened>());
    app.state().manage(std::make_shared<workspace::Drops>());
    app.state().manage(std::make_shared<workspace::PendingAttachments>());
    dispatcher = std::make_unique<dispatch::Dispatcher>(app);
    workspace::register_commands(*dispatcher, workspace::CommandContext{std::make_shared<ForwardingDesktop>(clip)});
    workspace::ImportContext context;
    context.clipboard = std::make_shared<ClipboardFilesOf>(clip);
    workspace::register_import_commands(*dispatcher, context);
    clipboard::register_commands(*dispatcher, clip);

    EXPECT_EQ(std::get<Json>(call(*dispatcher, "copy_workspace_file", Json{{"path", "a b.txt"}})), Json(nullptr));
    std::string file = (tmp / "ws" / "a b.txt").string();
    auto seen = read_elsewhere({"x-special/gnome-copied-files", "UTF8_STRING"});
    EXPECT_EQ(seen["x-special/gnome-copied-files"], "copy\n" + *clipboard::file_uri(file));
    // The command offers the file's content as its text.
    EXPECT_EQ(seen["UTF8_STRING"], "hello");
    // The reading commands run as tasks of the runtime.
    EXPECT_EQ(std::get<Json>(call(*dispatcher, "read_clipboard_text", Json::object())), Json("hello"));
    EXPECT_EQ(std::get<shell::Bytes>(call(*dispatcher, "read_clipboard_png", Json::object())), shell::Bytes());

    auto pasted = call(*dispatcher, "paste_workspace_files", Json{{"dir", "sub"}});
    ASSERT_TRUE(std::holds_alternative<Json>(pasted)) << *dispatch::rejection_of(pasted);
    EXPECT_TRUE(fs::exists(tmp / "ws" / "sub" / "a b.txt")) << std::get<Json>(pasted).dump();

    auto attached = call(*dispatcher, "attach_clipboard", Json::object());
    ASSERT_TRUE(std::holds_alternative<Json>(attached)) << *dispatch::rejection_of(attached);
    EXPECT_EQ(std::get<Json>(attached).value("count", -1), 1) << std::get<Json>(attached).dump();
  });
  EXPECT_EQ(status, 0);
  dispatcher.reset();
}

} // namespace
} // namespace lunso::os
