/*
 * Checks how fonts for Chinese, Japanese and Korean are found, listed and read. The text printed
 * by fc-list is parsed into at most one regular and one bold face for each script; FontList builds
 * its list from such candidates once, keeping those that are regular files, and only paths in that
 * list can be read. The early tests feed text or candidates directly, and the later ones run a
 * shell script in place of fc-list. A FontList here is created before the harness whose commands
 * use it, so it outlives them.
 */
#include "desktop/integration/fonts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/integration/fontconfig.h"
#include "desktop/vault/vault_test_support.h"
#include "dispatch/headless_app.h"

namespace lunso::fonts {
namespace {

using lunso::testing::TempDir;
using lunso::testing::write_file;
using shell::Bytes;

// A face as the parser chose it: path, bold, index.
struct Face {
  std::string path;
  bool bold;
  // Unset when the listing has no usable number, which differs from index 0, the first face of a
  // collection.
  std::optional<std::uint32_t> index;
  bool operator==(const Face&) const = default;
};

// Checks here the fields that are the same for every parsed face, so the tables below need to
// spell out only what varies.
std::vector<Face> faces(std::string_view script, std::string_view output) {
  std::vector<Face> out;
  for (const auto& f : parse_fc_list(script, output)) {
    EXPECT_EQ(f.script, script);
    EXPECT_EQ(f.key, "default");
    EXPECT_EQ(f.face, std::nullopt);
    out.push_back({f.path, f.bold, f.index});
  }
  return out;
}

// Lets a failed comparison print readable faces; GoogleTest finds it because it stands in the
// namespace of Face.
std::ostream& operator<<(std::ostream& os, const Face& f) {
  return os << "{" << f.path << ", " << f.bold << ", " << (f.index ? std::to_string(*f.index) : "null") << "}";
}

// Choosing goes by region, then family rank, then path, and a regular face comes before a bold one
// in the result. The rows set these keys against each other: "/c/tw.otf" wins for "tc" although
// three other files sort before it by path.
TEST(FcList, ChoosesOneRegularAndOneBoldFace) {
  struct Case {
    const char* name;
    std::string script;
    // One face a line, with tab-separated path, index, family, style and weight.
    std::string output;
    std::vector<Face> chosen;
  };
  // Some rows prove a rule through the path order. With "/w.otf", "/w79.otf" and "/w81.otf" the
  // first wins because a dot sorts before a digit, but only if its weight "heavy" counts as 80. In
  // the index row "+1" is not digits alone and gives null, while 4294967295, the largest 32-bit
  // value, is kept after its spaces are trimmed.
  const Case cases[] = {
      {"a collection serving several scripts offers the script's own face with its index", "sc",
       "/f/cjk.ttc\t0\tNoto Sans CJK JP\tRegular\t80\n"
       "/f/cjk.ttc\t2\tNoto Sans CJK SC\tRegular\t80\n"
       "/f/cjk.ttc\t3\tNoto Sans CJK TC\tRegular\t80\n",
       {{"/f/cjk.ttc", false, 2}}},
      {"own region first; HK and no region tie, family rank then path decide; SC, JP, HC last", "tc",
       "/a/sc.otf\t\tNoto Sans CJK SC\tRegular\t80\n"
       "/a/hc.otf\t\tSomething HC\tRegular\t80\n"
       "/b/hk.otf\t\tNoto Sans CJK HK\tRegular\t80\n"
       "/a/plain.otf\t\tAR PL UMing\tRegular\t80\n"
       "/c/tw.otf\t\tAR PL Mingti TW\tRegular\t80\n",
       {{"/c/tw.otf", false, std::nullopt}}},
      {"HK before no-region by family rank", "tc",
       "/a/plain.otf\t\tAR PL UMing\tRegular\t80\n"
       "/b/hk.otf\t\tNoto Sans CJK HK\tRegular\t80\n"
       "/a/sc.otf\t\tNoto Sans CJK SC\tRegular\t80\n",
       {{"/b/hk.otf", false, std::nullopt}}},
      {"no-region before HK by path when the family ranks tie", "tc",
       "/b/hk.otf\t\tNoto Sans CJK HK\tRegular\t80\n"
       "/a/plain.otf\t\tNoto Sans CJK\tRegular\t80\n",
       {{"/a/plain.otf", false, std::nullopt}}},
      {"bold by style at weight 80; weights 100 and 180 dropped; an empty weight is 80", "ja",
       "/m.otf\t0\tNoto Sans CJK JP\tMedium\t100\n"
       "/s.otf\t0\tNoto Sans CJK JP\tBold\t180\n"
       "/b.otf\t1\tSome Gothic\tBold\t80\n"
       "/r.otf\t5\tSome Gothic\tRegular\t\n",
       {{"/r.otf", false, 5}, {"/b.otf", true, 1}}},
      {"\"hei\" decides before \"wenquanyi\"; \"Droid Sans\" is a sans", "sc",
       "/a/droid-serif.ttf\t0\tDroid Serif\tRegular\t80\n"
       "/b/wqy.ttc\t0\tWenQuanYi Zen Hei\tRegular\t80\n"
       "/c/other.ttf\t0\tUnknown Ming\tRegular\t80\n",
       {{"/b/wqy.ttc", false, 0}}},
      {"Droid Sans Fallback ranks with the sans families", "ko",
       "/z/droid.ttf\t0\tDroid Sans Fallback\tRegular\t80\n"
       "/a/droid.ttf\t0\tDroid Serif\tRegular\t80\n",
       {{"/z/droid.ttf", false, 0}}},
      {"only bold faces: one bold face", "ko",
       "/x.otf\t0\tNoto Sans CJK KR\tBold\t200\n"
       "/y.otf\t0\tNoto Sans CJK KR\tBlack\t210\n",
       {{"/x.otf", true, 0}}},
      {"weights within 1 of 80 or 200; a weight that is no number is 80", "ja",
       "/w81.otf\t0\tA JP\tRegular\t81\n"
       "/w79.otf\t0\tA JP\tRegular\t 79.5 \n"
       "/w199.otf\t0\tA JP\tRegular\t199.01\n"
       "/w.otf\t0\tA JP\tRegular\theavy\n",
       {{"/w.otf", false, 0}, {"/w199.otf", true, 0}}},
      {"the index: digits within 32 bits, else null", "ko",
       "/a.otf\t+1\tA KR\tRegular\t80\n"
       "/b.otf\t4294967296\tA KR\tRegular\t80\n"
       "/c.otf\t 4294967295 \tA KR\tBold\t200\n",
       {{"/a.otf", false, std::nullopt}, {"/c.otf", true, 4294967295u}}},
      {"short lines, an empty file field, CR LF ends; further fields ignored", "sc",
       "/short.otf\t0\tA SC\tRegular\n"
       "\t0\tA SC\tRegular\t80\n"
       "garbage\n\n"
       "/ok.otf\t0\tA SC\tRegular\t80\textra\r\n",
       {{"/ok.otf", false, 0}}},
      {"equal keys keep the listing's order; a path that is a prefix comes first", "sc",
       "/p/a.otfx\t1\tA SC\tRegular\t80\n"
       "/p/a.otf\t2\tA SC\tRegular\t80\n"
       "/p/a.otf\t3\tA SC\tRegular\t80\n",
       {{"/p/a.otf", false, 2}}},
      {"the path is kept untrimmed; invalid UTF-8 is replaced", "sc", " /p/\xFF.otf\t0\tA SC\tRegular\t80",
       {{" /p/\xEF\xBF\xBD.otf", false, 0}}},
      {"nothing listed", "sc", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(faces(c.script, c.output), c.chosen) << c.name;
}

// Comparing the dumped text also fixes the order of the members, and that an unset index or face
// is written as null instead of being left out.
TEST(FcList, JsonForm) {
  SystemFont a{"sc", "default", false, "/f/a.ttc", 2, std::nullopt};
  SystemFont b{"ko", "default", true, "/f/b.otf", std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(std::vector<SystemFont>{a, b}).dump(),
            R"([{"script":"sc","key":"default","bold":false,"path":"/f/a.ttc","index":2,"face":null},)"
            R"({"script":"ko","key":"default","bold":true,"path":"/f/b.otf","index":null,"face":null}])");
}

class FontsTest : public ::testing::Test {
 protected:
  // Sets up one example of each kind the list must tell apart: two regular files, a symbolic link
  // to one of them and a directory.
  FontsTest() {
    write_file(m_tmp / "a.ttc", "font a");
    write_file(m_tmp / "b.otf", "font b");
    ::symlink((m_tmp / "a.ttc").c_str(), (m_tmp / "link.ttc").c_str());
    ::mkdir((m_tmp / "dir").c_str(), 0755);
  }
  SystemFont font(const std::string& script, const std::string& path, bool bold = false) {
    return SystemFont{script, "default", bold, path, std::nullopt, std::nullopt};
  }
  TempDir m_tmp;
};

TEST_F(FontsTest, ListKeepsExistingRegularFilesAndIsBuiltOnce) {
  // Atomic because the builder runs on whichever calling thread gets there first.
  std::atomic<int> builds{0};
  std::vector<SystemFont> candidates = {
      font("sc", m_tmp / "a.ttc"),
      font("sc", m_tmp / "gone.ttc", true),
      font("tc", m_tmp / "dir"),
      font("tc", m_tmp / "link.ttc"),
      // Cut at the NUL byte this would name a.ttc.
      font("ja", std::string(m_tmp / "a.ttc") + std::string("\0x", 2)),
      font("ko", m_tmp / "b.otf", true),
  };
  FontList list([&] {
    ++builds;
    // Keeps the build running long enough for the other threads to ask while it is unfinished;
    // without the pause they might arrive after it and prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return candidates;
  });
  std::vector<std::thread> callers;
  std::atomic<int> sizes{0};
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { sizes += static_cast<int>(list.fonts().size()); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(builds, 1);
  // Four callers with three fonts each make 12, so no thread saw an empty or partial list.
  EXPECT_EQ(sizes, 12);
  // Candidates 0, 3 and 5 remain in their order. The link stays because it leads to a regular
  // file, while the directory, the missing file and the path with a NUL drop out.
  EXPECT_EQ(list.fonts(), (std::vector<SystemFont>{candidates[0], candidates[3], candidates[5]}));

  // Never rebuilt, even when the files change.
  write_file(m_tmp / "gone.ttc", "now here");
  EXPECT_EQ(list.fonts().size(), 3u);
  EXPECT_EQ(builds, 1);
}

TEST_F(FontsTest, ReadsOnlyListedFiles) {
  const std::string big = m_tmp / "big.ttf", bigger = m_tmp / "bigger.ttf", gone = m_tmp / "gone.otf";
  for (const auto& [path, size] : {std::pair{big, kMaxFontBytes}, std::pair{bigger, kMaxFontBytes + 1}}) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing any data, so the two large files are quick to make. Their
    // sizes lie exactly at the limit and one byte above it.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  write_file(gone, "x");
  FontList list([&] {
    return std::vector<SystemFont>{font("sc", m_tmp / "a.ttc"), font("tc", m_tmp / "link.ttc"), font("ja", big),
                                   font("ja", bigger, true), font("ko", gone)};
  });
  // Forces the build while all five files still exist. The file unlinked next is then listed but
  // gone, which is what the "notFound" row needs. The oversized file is listed too: its size
  // matters only on reading.
  ASSERT_EQ(list.fonts().size(), 5u);
  ASSERT_EQ(::unlink(gone.c_str()), 0);

  EXPECT_EQ(read_system_font(list, m_tmp / "a.ttc"), (std::vector<unsigned char>{'f', 'o', 'n', 't', ' ', 'a'}));
  // The fallback turns a failed read into size 0, which fails the comparison without touching a
  // missing value. The six bytes are those of "font a", reached through the link.
  EXPECT_EQ(read_system_font(list, m_tmp / "link.ttc").value_or(std::vector<unsigned char>()).size(), 6u);
  auto whole = read_system_font(list, big);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), kMaxFontBytes);

  struct Case {
    std::string path;
    std::string error;
  };
  // A path is matched as exact text, with no normalizing: a doubled slash, a "./", a trailing
  // slash or a trailing NUL makes it a different path, even where the system would open the same
  // file.
  const Case refused[] = {
      {bigger, "tooLarge"},
      {gone, "notFound"},
      {m_tmp / "a.ttc/", "notSystemFont"},
      {m_tmp.path() + "//a.ttc", "notSystemFont"},
      {m_tmp / "./a.ttc", "notSystemFont"},
      // The same file through a link that is not the listed path.
      {m_tmp / "b.otf", "notSystemFont"},
      {std::string(m_tmp / "a.ttc") + std::string("\0", 1), "notSystemFont"},
      {"", "notSystemFont"},
  };
  ::symlink((m_tmp / "a.ttc").c_str(), (m_tmp / "b2.otf").c_str());
  for (const auto& c : refused) {
    auto got = read_system_font(list, c.path);
    // Stops before error() is called on a successful result, which would be undefined behavior.
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error(), c.error) << c.path;
  }
  // This link leads to a listed file, but its own path is not in the list, and that alone decides.
  EXPECT_EQ(read_system_font(list, m_tmp / "b2.otf").error(), "notSystemFont");
}

TEST_F(FontsTest, Commands) {
  FontList list([&] { return std::vector<SystemFont>{font("sc", m_tmp / "a.ttc"), font("ko", m_tmp / "b.otf", true)}; });
  dispatch::Harness harness([&](dispatch::Dispatcher& d) { register_commands(d, list); });
  auto listed = std::get<shell::Json>(harness.call("system_cjk_fonts"));
  EXPECT_EQ(listed.dump(), "[{\"script\":\"sc\",\"key\":\"default\",\"bold\":false,\"path\":\"" + (m_tmp / "a.ttc") +
                               "\",\"index\":null,\"face\":null},{\"script\":\"ko\",\"key\":\"default\",\"bold\":true,"
                               "\"path\":\"" + (m_tmp / "b.otf") + "\",\"index\":null,\"face\":null}]");
  EXPECT_EQ(std::get<Bytes>(harness.call("read_system_font", shell::Json{{"path", m_tmp / "b.otf"}})),
            (Bytes{'f', 'o', 'n', 't', ' ', 'b'}));
  // The trailing slash shows that the command applies the same exact match as the function does.
  EXPECT_EQ(dispatch::rejection_of(harness.call("read_system_font", shell::Json{{"path", m_tmp / "b.otf/"}})),
            "notSystemFont");
  // A call without the path argument is rejected as well; the wording is not fixed here.
  EXPECT_TRUE(dispatch::rejection_of(harness.call("read_system_font")).has_value());
}

// The list is built where waiting does no harm: never on the main thread, which serves every
// window while `fc-list` runs.
TEST_F(FontsTest, TheListIsBuiltOffTheMainThread) {
  // Starts at -1 so that a builder that never ran cannot pass for one that ran on another thread,
  // which gives 0.
  std::atomic<int> on_main{-1};
  // Filled in once the harness exists. The list comes first, so its builder must not run before
  // the command is called, or it would follow a null pointer.
  dispatch::Harness* running = nullptr;
  FontList list([&] {
    on_main = running->app().on_main_thread() ? 1 : 0;
    return std::vector<SystemFont>{font("sc", m_tmp / "a.ttc")};
  });
  dispatch::Harness harness([&](dispatch::Dispatcher& d) { register_commands(d, list); });
  running = &harness;
  auto listed = dispatch::json_of(harness.call("system_cjk_fonts"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(on_main, 0);
}

// A stand-in `fc-list` on a PATH of its own: records its arguments, prints the fixture output of
// its language and then the listing of its own descriptors.
class FcListStub : public FontsTest {
 protected:
  FcListStub() {
    ::mkdir((m_tmp / "bin").c_str(), 0755);
    // The script takes the language from its third argument and uses it to name its files. It
    // calls /bin/cat and /bin/ls by full path because its PATH holds only this directory. The
    // descriptor listing goes to the same output, but its lines have no tabs, so the parser drops
    // them.
    write_file(m_tmp / "bin/fc-list",
               "#!/bin/sh\n"
               "d=${0%/*}\n"
               "lang=${3#:lang=}\n"
               "printf '%s|' \"$#\" \"$@\" > \"$d/args.$lang\"\n"
               "if [ -f \"$d/out.$lang\" ]; then /bin/cat \"$d/out.$lang\"; fi\n"
               "/bin/ls -l /proc/$$/fd\n");
    ::chmod((m_tmp / "bin/fc-list").c_str(), 0755);
  }
  // PATH has this one directory, so an fc-list installed on the machine cannot be picked up by
  // mistake.
  std::vector<std::string> env() const { return {"PATH=" + (m_tmp / "bin"), "HOME=/nonexistent"}; }
};

// No output file is written for zh-tw, so "tc" has no entry. For "ko" the regular face is parsed
// but its file does not exist, so the list keeps only the bold one.
TEST_F(FcListStub, RunsOncePerScriptWithTheFormat) {
  write_file(m_tmp / "bin/out.zh-cn",
             (m_tmp / "a.ttc") + "\t0\tNoto Sans CJK JP\tRegular\t80\n" + (m_tmp / "a.ttc") +
                 "\t2\tNoto Sans CJK SC\tRegular\t80\n" + (m_tmp / "b.otf") + "\t\tNoto Sans CJK SC\tBold\t200\n");
  write_file(m_tmp / "bin/out.ja", (m_tmp / "a.ttc") + "\t0\tNoto Sans CJK JP\tRegular\t80\n");
  write_file(m_tmp / "bin/out.ko", (m_tmp / "gone.otf") + "\t0\tNoto Sans CJK KR\tRegular\t80\n" + (m_tmp / "b.otf") +
                                       "\t0\tNoto Sans CJK KR\tBold\t200\n");
  FontList list([&] { return os::fonts::candidates(env()); });
  EXPECT_EQ(to_json(list.fonts()).dump(),
            "[{\"script\":\"sc\",\"key\":\"default\",\"bold\":false,\"path\":\"" + (m_tmp / "a.ttc") +
                "\",\"index\":2,\"face\":null},"
                "{\"script\":\"sc\",\"key\":\"default\",\"bold\":true,\"path\":\"" + (m_tmp / "b.otf") +
                "\",\"index\":null,\"face\":null},"
                "{\"script\":\"ja\",\"key\":\"default\",\"bold\":false,\"path\":\"" + (m_tmp / "a.ttc") +
                "\",\"index\":0,\"face\":null},"
                "{\"script\":\"ko\",\"key\":\"default\",\"bold\":true,\"path\":\"" + (m_tmp / "b.otf") +
                "\",\"index\":0,\"face\":null}]");
  // The comparison below uses this same constant on both sides, so its length is pinned
  // separately.
  EXPECT_EQ(os::fonts::kFcListFormat.size(), 52u);
  for (const char* lang : {"zh-cn", "zh-tw", "ja", "ko"}) {
    // The stub writes the argument count and then the arguments, each closed by a bar, so a
    // missing, extra or split argument would show.
    EXPECT_EQ(lunso::testing::read_file(m_tmp / ("bin/args." + std::string(lang))),
              "3|--format|" + std::string(os::fonts::kFcListFormat) + "|:lang=" + lang + "|")
        << lang;
  }
}

TEST_F(FcListStub, HoldsOnlyItsStandardStreams) {
  // A descriptor this process holds without close-on-exec (a socket, a lock) must not reach it.
  int leaked = ::open((m_tmp / "a.ttc").c_str(), O_RDONLY);
  // Numbers 0 to 2 must be taken already, or the file opened here would pass for a standard
  // stream.
  ASSERT_GE(leaked, 3);
  // There is no output file for this language, so the output is the descriptor listing alone.
  auto output = os::fonts::fc_list_output("zh-cn", env());
  ::close(leaked);
  ASSERT_TRUE(output.has_value());
  const std::string script = m_tmp / "bin/fc-list";
  std::map<std::string, std::string> fds;
  std::istringstream lines(*output);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines for links contain the arrow; the heading line of ls is skipped.
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The name stands between the last space before the arrow and the arrow itself: "... 0 ->
    // /dev/null" gives "0" and "/dev/null".
    auto space = line.rfind(' ', arrow - 1);
    fds[line.substr(space + 1, arrow - space - 1)] = line.substr(arrow + 4);
  }
  // Indexing the map adds an empty target for a descriptor that is not there, so a missing stream
  // fails the comparison.
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_TRUE(fds["1"].starts_with("pipe:")) << fds["1"];
  EXPECT_EQ(fds["2"], "/dev/null");
  for (const auto& [fd, target] : fds) {
    if (fd == "0" || fd == "1" || fd == "2") continue;
    // The shell's own handle on its script is the only other one.
    EXPECT_EQ(target, script) << "descriptor " << fd;
  }
}

// An `fc-list` that hangs after printing some faces: it and what it started in its group end at
// the limit, and the whole lines printed by then still count.
TEST_F(FcListStub, AHangingRunEndsAtTheLimitWithWhatItPrinted) {
  // The background sleep inherits the output pipe, so ending the shell alone would leave the pipe
  // open for 30 seconds. Its process number is appended, not overwritten, because the runs for all
  // four scripts share one file.
  write_file(m_tmp / "bin/fc-list",
             "#!/bin/sh\n"
             "printf '%s\\t0\\tNoto Sans CJK SC\\tRegular\\t80\\n%s\\t0\\tNoto Sans CJK SC\\tBold\\t200' \"${0%/*}/../a.ttc\" \"${0%/*}/../b.otf\"\n"
             "/bin/sleep 30 &\n"
             "echo $! >> \"${0%/*}/sleepers\"\n"
             "/bin/sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  auto fonts = os::fonts::candidates(env(), std::chrono::milliseconds(300));
  // The bound is far below the 30 seconds of sleep, so passing it means the runs were ended and
  // did not finish by themselves.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The bold face's line was cut off by the limit (no line feed yet): it names no face.
  ASSERT_EQ(fonts.size(), 4u) << "one regular face for each script";
  // The path keeps its "bin/.." part, as it is taken from the output without normalizing.
  EXPECT_EQ(fonts[0].path, m_tmp / "bin/../a.ttc");
  std::istringstream sleepers(lunso::testing::read_file(m_tmp / "bin/sleepers").value_or(""));
  int count = 0;
  for (pid_t pid; sleepers >> pid; ++count) {
    // Killed; a zombie that nobody has reaped yet runs no more either.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // An empty text means the process is gone. Otherwise the state letter follows the name in
    // parentheses, as in "(sleep) Z ", where Z marks a zombie.
    auto stopped = [pid] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      return text.empty() || text.find(") Z ") != std::string::npos;
    };
    while (!stopped() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stopped()) << pid;
  }
  // One sleeper from each of the four runs; this also fails if the file was never written, when
  // the loop would check nothing.
  EXPECT_EQ(count, 4);
}

// An `fc-list` that never ends costs the list one limit from the call, not one for each script.
TEST_F(FcListStub, OneLimitForTheWholeList) {
  // With exec the sleep replaces the shell, so it is the very process that was started. It prints
  // nothing, so no face can come of it.
  write_file(m_tmp / "bin/fc-list", "#!/bin/sh\nexec /bin/sleep 1000\n");
  const auto start = std::chrono::steady_clock::now();
  auto fonts = os::fonts::candidates(env(), std::chrono::milliseconds(1000));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(fonts.empty());
  // The lower bound shows that the run really waited for the limit and did not come back empty
  // because the stub failed to start.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  // Four limits in a row would take 4000 ms; 2500 ms leaves room for a slow machine and still
  // rules that out.
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "four runs one after the other take four limits";
}

TEST_F(FcListStub, NoFcListGivesAnEmptyList) {
  // The directory exists but is empty, so the search finds no program to run.
  FontList list([&] { return os::fonts::candidates(std::vector<std::string>{"PATH=" + (m_tmp / "dir")}); });
  EXPECT_TRUE(list.fonts().empty());
  dispatch::Harness harness([&](dispatch::Dispatcher& d) { register_commands(d, list); });
  EXPECT_EQ(std::get<shell::Json>(harness.call("system_cjk_fonts")).dump(), "[]");
  // A program that cannot be found gives nullopt, which callers can tell from a run that printed
  // nothing; the list treats both as no fonts.
  EXPECT_EQ(os::fonts::fc_list_output("ja", std::vector<std::string>{"PATH=" + (m_tmp / "dir")}), std::nullopt);
}

} // namespace
} // namespace lunso::fonts
