// Pasted files and images: the "x-" headers of the raw-body commands, the paste staging folder
// (including one an attacker prepared), pasted images in a note's media folder, and dropped
// images read back.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <utility>

#include "desktop/workspace/import_test_support.h"
#include "desktop/workspace/paste.h"

namespace lunso::workspace {
namespace {

using testing::ImportTest;
using testing::Json;
using testing::read_file;
using testing::to_bytes;
using testing::write_file;

class Paste : public ImportTest {
 protected:
  std::string stage(const std::string& body, shell::Headers headers) {
    const shell::Reply reply = call("stage_pasted", to_bytes(body), std::move(headers));
    if (auto error = dispatch::rejection_of(reply)) return "[" + *error + "]";
    return std::get<Json>(reply).is_null() ? "null" : "?";
  }
  std::string save_image(const std::string& body, shell::Headers headers) {
    const shell::Reply reply = call("save_pasted_image", to_bytes(body), std::move(headers));
    if (auto error = dispatch::rejection_of(reply)) return "[" + *error + "]";
    return std::get<Json>(reply).get<std::string>();
  }
  std::string read_dropped(const std::string& path) {
    const shell::Reply reply = call("read_dropped_image", Json{{"path", path}});
    if (auto error = dispatch::rejection_of(reply)) return "[" + *error + "]";
    const auto& bytes = std::get<shell::Bytes>(reply);
    return std::string(bytes.begin(), bytes.end());
  }
  std::vector<std::string> pending() {
    auto held = m_pending->lock();
    return m_pending->paths;
  }
};

TEST(PasteHeaders, IndexValues) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+3", 3},
      {"12", 12},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_index(c.text), c.value) << "'" << c.text << "'";
}

TEST(PasteHeaders, NamesAnyCaseVisibleValuesOnly) {
  const shell::Headers headers = {{"X-Name", "a%20b"}, {"x-note", "caf\xc3\xa9"}, {"x-tab", "a\tb"}};
  EXPECT_EQ(header_value(headers, "x-name"), "a%20b");
  EXPECT_EQ(header_value(headers, "X-NOTE"), std::nullopt);
  EXPECT_EQ(header_value(headers, "x-tab"), "a\tb");
  EXPECT_EQ(header_value(headers, "x-index"), std::nullopt);
}

TEST_F(Paste, StageRequests) {
  const struct {
    std::optional<std::string> index;
    std::optional<std::string> name;
    std::string expected;
  } cases[] = {
      {std::nullopt, "a.png", "[invalid]"},
      {"", "a.png", "[invalid]"},
      {"-1", "a.png", "[invalid]"},
      {"1.0", "a.png", "[invalid]"},
      {"\xd9\xa1", "a.png", "[invalid]"},  // a digit, but not ASCII
  };
  for (const auto& c : cases) {
    shell::Headers headers;
    if (c.index) headers["x-index"] = *c.index;
    if (c.name) headers["x-name"] = *c.name;
    EXPECT_EQ(stage("x", headers), c.expected) << c.index.value_or("<none>");
  }
  EXPECT_EQ(error_of(call("stage_pasted", Json::object(), {{"x-index", "0"}, {"x-name", "a.png"}})), "invalid");
  EXPECT_FALSE(testing::exists(staging()));
  EXPECT_TRUE(pending().empty());
}

TEST_F(Paste, StagesABatch) {
  m_pending->replace({src_file("dropped.pdf")});
  EXPECT_EQ(stage("first", {{"X-Index", "0"}, {"X-Name", "a.png"}}), "null");
  EXPECT_EQ(stage("second", {{"x-index", "+1"}, {"x-name", "a.png"}}), "null");
  EXPECT_EQ(stage("third", {{"x-index", "2"}}), "null");
  EXPECT_EQ(stage("fourth", {{"x-index", "3"}, {"x-name", "a%2Fb.txt"}}), "null");
  EXPECT_EQ(stage("fifth", {{"x-index", "4"}, {"x-name", "my%20notes.md"}}), "null");
  EXPECT_EQ(stage("sixth", {{"x-index", "5"}, {"x-name", "caf\xc3\xa9.md"}}), "null");  // absent
  // Each batch in a folder of its own, each file in the folder of its index.
  const std::string s = staging();
  const std::string b = s + "/1";
  EXPECT_EQ(pending(), (std::vector<std::string>{b + "/0/a.png", b + "/1/a.png", b + "/2/Pasted file",
                                                 b + "/3/Pasted file", b + "/4/my notes.md",
                                                 b + "/5/Pasted file"}));
  EXPECT_EQ(read_file(b + "/1/a.png"), "second");
  EXPECT_EQ(read_file(b + "/3/Pasted file"), "fourth");
  EXPECT_EQ(testing::mode_of(s), 0700u);

  // A repeated index overwrites its file and is pending again; a new batch drops both, with the
  // files the pending list held.
  EXPECT_EQ(stage("again", {{"x-index", "1"}, {"x-name", "a.png"}}), "null");
  EXPECT_EQ(read_file(b + "/1/a.png"), "again");
  EXPECT_EQ(pending().size(), 7u);
  EXPECT_EQ(stage("new", {{"x-index", "0"}, {"x-name", "b.png"}}), "null");
  EXPECT_EQ(pending(), std::vector<std::string>{s + "/2/0/b.png"});
  EXPECT_EQ(testing::names_in(s), std::vector<std::string>{"2"});

  // The staged files are attached like dropped ones, and the staging folder goes afterwards.
  EXPECT_EQ(json_of("check_attachments", Json::object())["count"], 1);
  EXPECT_EQ(json_of("attach_pending", Json{{"onConflict", "keepBoth"}}),
            (Json{{"copied", {"Attachments/b.png"}}, {"skipped", Json::array()}}));
  EXPECT_EQ(content("Attachments/b.png"), "new");
  EXPECT_FALSE(testing::exists(s));
}

TEST_F(Paste, MissingTemporaryFolderIsMade) {
  const std::string tmp = m_tmp / "not-yet/made";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  EXPECT_EQ(stage("x", {{"x-index", "0"}, {"x-name", "a.png"}}), "null");
  EXPECT_EQ(read_file(staging() + "/1/0/a.png"), "x");
  EXPECT_EQ(testing::mode_of(staging()), 0700u);
}

TEST_F(Paste, PreparedStagingFolderIsNotWrittenThrough) {
  const std::string victim = src("victim");
  const std::string kept = src_file("victim/a.png", "victim's");
  const shell::Headers next = {{"x-index", "1"}, {"x-name", "a.png"}};

  // A link in the folder's place: refused, and a new batch removes the link, not what it names.
  ASSERT_EQ(::symlink(victim.c_str(), staging().c_str()), 0);
  EXPECT_EQ(stage("pasted", next), "[notFound]");
  EXPECT_EQ(read_file(kept), "victim's");
  EXPECT_EQ(stage("pasted", {{"x-index", "0"}, {"x-name", "a.png"}}), "null");
  EXPECT_EQ(read_file(kept), "victim's");
  EXPECT_FALSE(is_link(staging()));
  EXPECT_EQ(testing::names_in(victim), std::vector<std::string>{"a.png"});

  // A folder others may enter.
  lunso::testing::fs::remove_all(staging());
  testing::make_dir(staging());
  ::chmod(staging().c_str(), 0777);
  EXPECT_EQ(stage("pasted", next), "[notFound]");
  EXPECT_EQ(testing::names_in(staging()), std::vector<std::string>{});
  ::chmod(staging().c_str(), 0750);
  EXPECT_EQ(stage("pasted", next), "[notFound]");

  // A file inside that is a link: not followed.
  ::chmod(staging().c_str(), 0700);
  const std::string batch = staging() + "/1";
  testing::make_dir(batch + "/1");
  ASSERT_EQ(::symlink(kept.c_str(), (batch + "/1/a.png").c_str()), 0);
  EXPECT_EQ(stage("pasted", next), "[notFound]");
  EXPECT_EQ(read_file(kept), "victim's");
  // An index folder that is a link: not followed either.
  ASSERT_EQ(::symlink(victim.c_str(), (batch + "/2").c_str()), 0);
  EXPECT_EQ(stage("pasted", {{"x-index", "2"}, {"x-name", "b.png"}}), "[notFound]");
  EXPECT_EQ(testing::names_in(victim), std::vector<std::string>{"a.png"});
  // Nor a batch folder that is a link.
  ASSERT_EQ(::unlink((batch + "/2").c_str()), 0);
  lunso::testing::fs::remove_all(batch);
  ASSERT_EQ(::symlink(victim.c_str(), batch.c_str()), 0);
  EXPECT_EQ(stage("pasted", {{"x-index", "3"}, {"x-name", "b.png"}}), "[notFound]");
  EXPECT_EQ(testing::names_in(victim), std::vector<std::string>{"a.png"});
  EXPECT_EQ(pending(), std::vector<std::string>{batch + "/0/a.png"});  // only the batch staged safely
}

TEST_F(Paste, StagingFolderOfAnotherUser) {
  if (!testing::running_as_root()) GTEST_SKIP() << "only root can give a folder to another user";
  testing::make_dir(staging());
  ::chmod(staging().c_str(), 0700);
  ASSERT_EQ(::chown(staging().c_str(), 65534, 65534), 0);
  EXPECT_EQ(stage("pasted", {{"x-index", "1"}, {"x-name", "a.png"}}), "[notFound]");
  EXPECT_EQ(testing::names_in(staging()), std::vector<std::string>{});
}

// A paste staged and checked while an attach of an earlier paste still copies: the new batch
// leaves the running attach's files alone, the attach leaves the new batch's files alone, and a
// staged file that is gone by the time of its attach is named in the report.
TEST_F(Paste, APasteDuringAnAttachIsKept) {
  const std::string big(3 * 1'048'576, 'b');
  EXPECT_EQ(stage(big, {{"x-index", "0"}, {"x-name", "big.png"}}), "null");
  EXPECT_EQ(stage("small", {{"x-index", "1"}, {"x-name", "small.png"}}), "null");
  EXPECT_EQ(json_of("check_attachments", Json::object())["count"], 2);

  // The first chunk of big.png is a progress event, which holds the copy until the next paste.
  std::promise<void> reached;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  bool first = true;
  AttachHooks hooks;
  hooks.clock = [this] { return m_now.fetch_add(kProgressInterval); };
  hooks.progress = [&](const AttachProgress&) {
    if (!std::exchange(first, false)) return;
    reached.set_value();
    going.wait_for(std::chrono::seconds(30));
  };
  std::future<Result<ImportReport>> running = std::async(std::launch::async, [&] {
    return attach_pending(*m_vault, *m_pending, OnConflict::KeepBoth, hooks);
  });
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(stage("later", {{"x-index", "0"}, {"x-name", "later.png"}}), "null");
  EXPECT_EQ(json_of("check_attachments", Json::object())["count"], 1);
  go.set_value();
  const Result<ImportReport> earlier = running.get();
  ASSERT_TRUE(earlier);
  EXPECT_EQ(to_json(*earlier), (Json{{"copied", {"Attachments/big.png", "Attachments/small.png"}},
                                     {"skipped", Json::array()}}));
  EXPECT_EQ(content("Attachments/big.png"), big);
  EXPECT_EQ(content("Attachments/small.png"), "small");

  EXPECT_EQ(json_of("attach_pending", Json{{"onConflict", "keepBoth"}}),
            (Json{{"copied", {"Attachments/later.png"}}, {"skipped", Json::array()}}));
  EXPECT_EQ(content("Attachments/later.png"), "later");

  // A staged file removed behind the program's back (a cleaner of the temporary folder).
  EXPECT_EQ(stage("gone", {{"x-index", "0"}, {"x-name", "gone.png"}}), "null");
  EXPECT_EQ(json_of("check_attachments", Json::object())["count"], 1);
  ASSERT_EQ(::unlink(pending().front().c_str()), 0);
  EXPECT_EQ(json_of("attach_pending", Json{{"onConflict", "keepBoth"}}),
            (Json{{"copied", Json::array()}, {"skipped", {"gone.png"}}}));
  EXPECT_FALSE(testing::exists(staging()));
}

TEST_F(Paste, SavePastedImage) {
  folder("notes");
  const struct {
    shell::Headers headers;
    std::string expected;
  } cases[] = {
      {{{"x-name", "shot.PNG"}}, "Attachments/shot.PNG"},
      {{{"X-Name", "shot.PNG"}, {"x-note", ""}}, "Attachments/shot (1).PNG"},
      {{{"x-name", "my%20shot.png"}, {"x-note", "notes%2FPlan.md"}}, "notes/Plan.assets/my shot.png"},
      {{{"x-name", "shot.png"}, {"x-note", "conversations/chat.md"}}, "Attachments/shot.png"},
      {{{"x-name", "shot.txt"}}, "[invalid]"},
      {{{"x-name", "a%2Fb.png"}}, "[invalid]"},
      {{{"x-name", ".png"}}, "[invalid]"},
      {{}, "[invalid]"},
      {{{"x-name", "caf\xc3\xa9.png"}}, "[invalid]"},  // not visible ASCII: absent
      {{{"x-name", "shot.png"}, {"x-note", "missing/Plan.md"}}, "[notFound]"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.headers) shown += k + "=" + v + " ";
    EXPECT_EQ(save_image("img", c.headers), c.expected) << shown;
  }
  EXPECT_EQ(content("notes/Plan.assets/my shot.png"), "img");
  EXPECT_EQ(error_of(call("save_pasted_image", Json::object(), {{"x-name", "shot.png"}})), "invalid");
  EXPECT_EQ(save_image(std::string(52'428'801, 'x'), {{"x-name", "big.png"}}), "[tooLarge]");
  EXPECT_FALSE(testing::exists(at("Attachments/big.png")));

  // A dangling link at the free name is passed over, not written through.
  link("Attachments/pic.png", out("planted.png"));
  EXPECT_EQ(save_image("img", {{"x-name", "pic.png"}}), "Attachments/pic (1).png");
  EXPECT_FALSE(testing::exists(out("planted.png")));

  close_workspace();
  EXPECT_EQ(save_image("img", {{"x-name", "shot.png"}}), "[noWorkspace]");
}

TEST_F(Paste, ReadDroppedImage) {
  const std::string png = src_file("a.png", "png bytes");
  const std::string txt = src_file("a.txt", "text");
  const std::string big = sparse_file(src("big.png"), 10'485'761);
  const std::string exact = sparse_file(src("exact.png"), 10'485'760);
  drop({png, txt, big, exact, src("gone.png")});
  EXPECT_EQ(read_dropped(png), "png bytes");
  EXPECT_EQ(read_dropped(m_tmp.path() + "//src/./a.png"), "png bytes");  // still there for a second read
  EXPECT_EQ(read_dropped(txt), "[notImage]");
  EXPECT_EQ(read_dropped(big), "[tooLarge]");
  EXPECT_EQ(read_dropped(exact).size(), 10'485'760u);
  EXPECT_EQ(read_dropped(src("gone.png")), "[notFound]");
  EXPECT_EQ(read_dropped(src("other.png")), "[nothingDropped]");
  EXPECT_EQ(m_drops->copy().size(), 5u);
  drop({});
  EXPECT_EQ(read_dropped(png), "[nothingDropped]");
}

} // namespace
} // namespace lunso::workspace
