// Attachments: the checks that fill the pending list (drop, clipboard, dialog, re-check), the
// four conflict choices of the attach, its temporary files and progress events, and the removal
// of the paste staging folder.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <chrono>
#include <future>
#include <thread>

#include "desktop/workspace/import_test_support.h"

namespace lunso::workspace {
namespace {

using testing::ImportTest;
using testing::Json;
using testing::read_file;
using testing::write_file;

class Attach : public ImportTest {
 protected:
  Json answer(std::string_view command, Json body = Json::object()) {
    const shell::Reply reply = call(command, std::move(body));
    if (auto error = dispatch::rejection_of(reply)) return "[" + *error + "]";
    return std::get<Json>(reply);
  }
  Json attach_dropped(const std::vector<std::string>& paths) {
    drop(paths);
    return answer("attach_dropped", Json{{"paths", paths}});
  }
  Json attach(const std::string& choice) { return answer("attach_pending", Json{{"onConflict", choice}}); }
  void pend(std::vector<std::string> paths) { m_pending->replace(std::move(paths)); }
  static Json check(std::uint64_t count, std::vector<std::string> conflicts = {},
                    std::vector<std::string> folders = {}, std::vector<std::string> too_large = {}) {
    return Json{{"count", count}, {"conflicts", conflicts}, {"folders", folders}, {"tooLarge", too_large}};
  }
  static Json report(std::vector<std::string> copied, std::vector<std::string> skipped = {}) {
    return Json{{"copied", copied}, {"skipped", skipped}};
  }
  // The hidden temporaries of copies in "Attachments".
  std::vector<std::string> parts() {
    std::vector<std::string> out;
    for (const std::string& name : testing::names_in(at("Attachments"))) {
      if (name.front() == '.' && name.ends_with(".lunso-tmp")) out.push_back(name);
    }
    return out;
  }
};

TEST_F(Attach, CheckSortsCandidates) {
  file("Attachments/report.pdf");
  const std::string exact = sparse_file(src("exact.bin"), 1'073'741'824);
  const std::string over = sparse_file(src("over.bin"), 1'073'741'825);
  const std::string report_pdf = src_file("report.pdf", "new");
  testing::make_dir(src("folder"));
  const std::string folder_link = src("folder-link");
  ASSERT_EQ(::symlink(src("folder").c_str(), folder_link.c_str()), 0);
  const std::string file_link = src("file-link");
  ASSERT_EQ(::symlink(report_pdf.c_str(), file_link.c_str()), 0);
  const std::string missing = src("missing.txt");
  const std::vector<std::string> all = {exact, over, report_pdf, src("folder"), folder_link, file_link, missing};

  EXPECT_EQ(attach_dropped(all), check(4, {"report.pdf"}, {"folder", "folder-link"}, {"over.bin"}));
  EXPECT_EQ(m_pending->take(), (std::vector<std::string>{exact, report_pdf, file_link, missing}));
}

TEST_F(Attach, DroppedRule) {
  const std::string a = src_file("a.pdf", "a");
  drop({a});
  EXPECT_EQ(answer("attach_dropped", Json{{"paths", {src("b.pdf")}}}), "[nothingDropped]");
  EXPECT_TRUE(m_drops->copy().empty());
  drop({a});
  EXPECT_EQ(answer("attach_dropped", Json{{"paths", {a + "/"}}}), check(1));
  EXPECT_EQ(m_pending->take(), std::vector<std::string>{a});  // the dropped spelling

  close_workspace();
  EXPECT_EQ(answer("attach_dropped", Json{{"paths", {a}}}), "[nothingDropped]");
  EXPECT_EQ(attach_dropped({a}), "[noWorkspace]");
}

TEST_F(Attach, Clipboard) {
  const auto from_clipboard = [this](const Json& text) { return answer("attach_clipboard", Json{{"text", text}}); };
  EXPECT_EQ(from_clipboard("a.png"), nullptr);  // no files: null whatever the text
  m_clipboard->files = {"/x/a.png", "/x/b.pdf"};
  const struct {
    Json text;
    bool checks;
  } cases[] = {
      {nullptr, true},
      {" \r\n \u2028\t\n", false},
      {"a.png\r\n/x/b.pdf", true},
      {"  a.png  \n\n", true},
      {"a.png\nhello", false},
      {"/x/a.png\r/x/b.pdf\r\n", true},
      {"x/a.png", false},
      {"A.PNG", false},
  };
  for (const auto& c : cases) {
    m_pending->replace({"previous"});
    const Json got = from_clipboard(c.text);
    EXPECT_EQ(got.is_null(), !c.checks) << c.text.dump();
    if (c.checks) {
      EXPECT_EQ(m_pending->take(), m_clipboard->files) << c.text.dump();
    }
  }
  close_workspace();
  EXPECT_EQ(from_clipboard(nullptr), "[noWorkspace]");
}

TEST_F(Attach, PickAndRecheck) {
  const std::string a = src_file("a.pdf", "a");
  const std::string b = src_file("b.pdf", "b");
  m_pending->replace({"kept"});
  EXPECT_EQ(answer("pick_attachments"), nullptr);  // cancelled: the pending list stays
  EXPECT_EQ(m_picker->filters, std::vector<std::optional<FileFilter>>{std::nullopt});
  EXPECT_EQ(m_pending->take(), std::vector<std::string>{"kept"});

  m_picker->answer = std::vector<std::optional<std::string>>{a, std::nullopt, b};
  EXPECT_EQ(answer("pick_attachments"), check(2));
  // A re-check after one of them grew too large.
  ::truncate(b.c_str(), 1'073'741'825);
  EXPECT_EQ(answer("check_attachments"), check(1, {}, {}, {"b.pdf"}));
  EXPECT_EQ(m_pending->take(), std::vector<std::string>{a});

  m_picker->answer = std::vector<std::optional<std::string>>{};
  m_pending->replace({"old"});
  EXPECT_EQ(answer("pick_attachments"), check(0));  // an empty pick still replaces the list
  EXPECT_TRUE(m_pending->take().empty());

  close_workspace();
  const std::size_t opened = m_picker->filters.size();
  EXPECT_EQ(answer("pick_attachments"), "[noWorkspace]");
  EXPECT_EQ(m_picker->filters.size(), opened);
  m_pending->replace({a});
  EXPECT_EQ(answer("check_attachments"), "[noWorkspace]");
  EXPECT_TRUE(m_pending->take().empty());
}

TEST_F(Attach, ConflictChoices) {
  const struct {
    std::string choice;
    bool dest_is_folder;
    Json expected;
    std::string kept;  // "report.pdf" in Attachments afterwards ("" for the folder)
  } cases[] = {
      {"keepBoth", false, report({"Attachments/report (1).pdf"}), "old"},
      {"useExisting", false, report({"Attachments/report.pdf"}), "old"},
      {"replace", false, report({"Attachments/report.pdf"}), "new"},
      {"replace", true, report({"Attachments/report (1).pdf"}), ""},
      {"keepBoth", true, report({"Attachments/report (1).pdf"}), ""},
      {"cancel", false, report({}), "old"},
  };
  const std::string source = src_file("report.pdf", "new");
  for (const auto& c : cases) {
    lunso::testing::fs::remove_all(at("Attachments"));
    if (c.dest_is_folder) {
      folder("Attachments/report.pdf");
    } else {
      file("Attachments/report.pdf", "old");
    }
    pend({source});
    EXPECT_EQ(attach(c.choice), c.expected) << c.choice;
    if (!c.kept.empty()) {
      EXPECT_EQ(content("Attachments/report.pdf"), c.kept) << c.choice;
    }
    if (c.expected["copied"].size() == 1 && c.expected["copied"][0] == "Attachments/report (1).pdf") {
      EXPECT_EQ(content("Attachments/report (1).pdf"), "new") << c.choice;
    }
    EXPECT_TRUE(parts().empty()) << c.choice;
    EXPECT_TRUE(m_pending->take().empty()) << c.choice;
  }
}

TEST_F(Attach, WhatIsLeftOutOrSkipped) {
  const std::string a = src_file("a.pdf", "a");
  const std::string hidden = src_file(".hidden.pdf", "h");
  const std::string lnk = src("link.pdf");
  ASSERT_EQ(::symlink(a.c_str(), lnk.c_str()), 0);
  testing::make_dir(src("dir"));
  file("Attachments/own.pdf", "own");
  pend({hidden, lnk, src("missing.pdf"), src("dir"), a, "/", at("Attachments/own.pdf")});
  // The file that already is that attachment is answered without a copy, whatever the choice.
  EXPECT_EQ(attach("keepBoth"), report({"Attachments/a.pdf", "Attachments/own.pdf"}, {"link.pdf", "dir"}));
  EXPECT_EQ(testing::names_in(at("Attachments")), (std::vector<std::string>{"a.pdf", "own.pdf"}));
}

TEST_F(Attach, EmptyPendingStillCreatesTheFolderUnlessCancelled) {
  EXPECT_EQ(attach("cancel"), report({}));
  EXPECT_FALSE(testing::exists(at("Attachments")));
  EXPECT_EQ(attach("keepBoth"), report({}));
  EXPECT_TRUE(lunso::testing::is_dir_path(at("Attachments")));
}

TEST_F(Attach, StagedFilesGoWithTheRunThatTookThem) {
  const std::string victim = src_file("victim/keep.txt", "keep");
  // Two staged files of a batch, one of them replaced by a link meanwhile: whatever the outcome
  // of the run, both go, the link as itself, and so do the folders they leave empty.
  const auto stage = [&] {
    testing::make_dir(staging() + "/1/0");
    testing::make_dir(staging() + "/1/1");
    write_file(staging() + "/1/0/a.png", "a");
    ASSERT_EQ(::symlink(src("victim").c_str(), (staging() + "/1/1/link").c_str()), 0);
    pend({staging() + "/1/0/a.png", staging() + "/1/1/link"});
  };
  stage();
  EXPECT_EQ(attach("cancel"), report({}));
  EXPECT_FALSE(testing::exists(staging()));
  EXPECT_EQ(read_file(victim), "keep");

  // A file of the staging folder that no run took stays.
  testing::make_dir(staging() + "/7/0");
  write_file(staging() + "/7/0/other.png", "other");
  stage();
  EXPECT_EQ(attach("keepBoth"), report({"Attachments/a.png"}, {"link"}));
  EXPECT_EQ(testing::names_in(staging()), std::vector<std::string>{"7"});
  lunso::testing::fs::remove_all(staging());

  // The folder itself replaced by a link: nothing is removed through it.
  ASSERT_EQ(::symlink(src("victim").c_str(), staging().c_str()), 0);
  pend({staging() + "/keep.txt"});
  EXPECT_EQ(attach("cancel"), report({}));
  EXPECT_EQ(read_file(victim), "keep");
  ASSERT_EQ(::unlink(staging().c_str()), 0);

  // An "Attachments" that is a file: "exists", and the staged files go all the same.
  stage();
  lunso::testing::fs::remove_all(at("Attachments"));
  file("Attachments", "a file");
  EXPECT_EQ(attach("keepBoth"), "[exists]");
  EXPECT_FALSE(testing::exists(staging()));

  // Without a workspace the pending list is gone, and with it the staged files nothing holds.
  lunso::testing::fs::remove_all(at("Attachments"));
  stage();
  close_workspace();
  EXPECT_EQ(attach("keepBoth"), "[noWorkspace]");
  EXPECT_FALSE(testing::exists(staging()));
  EXPECT_TRUE(m_pending->take().empty());
  EXPECT_EQ(read_file(victim), "keep");
}

TEST_F(Attach, TemporaryAndFinalNamesNeverFollowLinks) {
  const std::string source = src_file("report.pdf", "new");
  folder("Attachments");
  // A link that looks like a temporary, to a file outside: never written through.
  write_file(out("target.txt"), "untouched");
  link("Attachments/.report.pdf.lunso-part", out("target.txt"));
  // A dangling link at the final name: the file goes to the next free name instead.
  link("Attachments/report.pdf", out("planted.pdf"));
  pend({source});
  EXPECT_EQ(attach("keepBoth"), report({"Attachments/report (1).pdf"}));
  EXPECT_EQ(read_file(out("target.txt")), "untouched");
  EXPECT_FALSE(testing::exists(out("planted.pdf")));
  EXPECT_TRUE(is_link(at("Attachments/report.pdf")));
  EXPECT_EQ(content("Attachments/report (1).pdf"), "new");
  EXPECT_TRUE(parts().empty());
}

TEST_F(Attach, FailedCopyLeavesNoPart) {
  // A regular file whose first read fails: this process's memory read from address 0.
  pend({"/proc/self/mem"});
  EXPECT_EQ(attach("keepBoth"), report({}, {"mem"}));
  EXPECT_EQ(testing::names_in(at("Attachments")), std::vector<std::string>{});
}

// A second attach of a file with the same name while the first is still copying (a drop during
// a large copy): each answer names the file that holds its own content.
TEST_F(Attach, TwoRunsAtOnceKeepTheirOwnFiles) {
  const std::string a = src_file("one/report.pdf", std::string(3 * 1'048'576, 'A'));
  const std::string b = src_file("two/report.pdf", std::string(3 * 1'048'576, 'B'));
  m_step = 200'000'000;  // every reading of the clock is a progress event
  std::thread second_run;
  std::future<Result<ImportReport>> second;
  AttachHooks first_hooks;
  first_hooks.clock = [this] { return m_now.fetch_add(m_step.load()); };
  first_hooks.progress = [&](const AttachProgress&) {
    if (second_run.joinable()) return;
    m_pending->replace({b});
    std::packaged_task<Result<ImportReport>()> task(
        [this] { return attach_pending(*m_vault, *m_pending, OnConflict::KeepBoth, AttachHooks{}); });
    second = task.get_future();
    second_run = std::thread(std::move(task));
    second.wait_for(std::chrono::milliseconds(300));  // let it run inside the first copy, if it can
  };
  m_pending->replace({a});
  const auto first = attach_pending(*m_vault, *m_pending, OnConflict::KeepBoth, first_hooks);
  second_run.join();
  const auto second_report = second.get();

  // The copy that is complete first takes the name; the other the next free one.
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second_report.has_value());
  ASSERT_EQ(first->copied.size(), 1u);
  ASSERT_EQ(second_report->copied.size(), 1u);
  EXPECT_EQ((std::set<std::string>{first->copied[0], second_report->copied[0]}),
            (std::set<std::string>{"Attachments/report.pdf", "Attachments/report (1).pdf"}));
  EXPECT_TRUE(content(first->copied[0]) == std::string(3 * 1'048'576, 'A')) << first->copied[0];
  EXPECT_TRUE(content(second_report->copied[0]) == std::string(3 * 1'048'576, 'B')) << second_report->copied[0];
  EXPECT_TRUE(parts().empty());
}

TEST_F(Attach, ProgressAtMostEvery100Ms) {
  dispatch::EventLog log(m_harness.app());
  // 3.5 MiB in 1 MiB chunks, the clock moving 60 ms at each reading (the start included).
  const std::string big = src_file("big.bin", std::string(3 * 1'048'576 + 524'288, 'x'));
  const std::string small = src_file("small.bin", std::string(10, 'y'));
  m_step = 60'000'000;
  pend({small, big});
  EXPECT_EQ(attach("keepBoth"), report({"Attachments/small.bin", "Attachments/big.bin"}));
  const std::uint64_t total = 3 * 1'048'576 + 524'288 + 10;
  std::vector<Json> progress;
  for (const auto& event : log.events()) {
    EXPECT_EQ(event.name, "attach-progress");
    EXPECT_FALSE(event.target.has_value());  // to every window
    progress.push_back(event.payload);
  }
  // Readings: start 0, small 60, big 120 (sent, restarted), 180, 240 (sent), 300. No final event.
  EXPECT_EQ(progress, (std::vector<Json>{
                          Json{{"name", "big.bin"}, {"done", 10 + 1'048'576}, {"total", total}},
                          Json{{"name", "big.bin"}, {"done", 10 + 3 * 1'048'576}, {"total", total}},
                      }));

  // A fast attach sends nothing.
  log.clear();
  m_step = 1'000'000;
  pend({big});
  EXPECT_EQ(attach("keepBoth"), report({"Attachments/big (1).bin"}));
  EXPECT_TRUE(log.events().empty());
}

TEST(AttachHelpers, NamesTheFiles) {
  const std::vector<std::string> files = {"/x/a.png", "/x/b.pdf"};
  EXPECT_TRUE(names_the_files("a.png\r\n/x/b.pdf", files));
  EXPECT_FALSE(names_the_files("", files));
  EXPECT_FALSE(names_the_files("a.png\nhello", files));
  EXPECT_EQ(attach_paths({"a", "b c"}), (std::vector<std::string>{"Attachments/a", "Attachments/b c"}));
}

} // namespace
} // namespace lunso::workspace
