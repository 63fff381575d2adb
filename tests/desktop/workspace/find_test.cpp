// Finding files by name: forms and limits, name hits before path hits, the breadth-first
// order, what the walk leaves out, and supersession by a newer request of the same window.
#include "desktop/workspace/find.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "desktop/workspace/search.h"
#include "desktop/workspace/workspace_test_support.h"

namespace lunso::workspace::testing {
namespace {

TEST(FindForms, PreparationAndLimit) {
  auto times = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  struct Case {
    const char* what;
    std::vector<std::string> raw;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"only the first four are looked at", {"", "", "", "", "x"}, {}},
      {"empties dropped, others kept as sent", {" Ab ", "", "c"}, {" Ab ", "c"}},
      {"cut to 200 characters", {times("a", 250)}, {times("a", 200)}},
      {"characters, not bytes", {times("é", 201)}, {times("é", 200)}},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare_forms(c.raw), c.kept) << c.what;

  EXPECT_EQ(find_limit(std::nullopt), 200u);
  EXPECT_EQ(find_limit(0), 1u);
  EXPECT_EQ(find_limit(37), 37u);
  EXPECT_EQ(find_limit(1000), 500u);
}

TEST(FindRegistry, NumbersAndNewest) {
  const std::uint64_t a = register_find("reg-a");
  const std::uint64_t b = register_find("reg-b");
  EXPECT_GT(b, a);
  EXPECT_TRUE(is_newest_find("reg-a", a));
  EXPECT_TRUE(is_newest_find("reg-b", b));
  const std::uint64_t a2 = register_find("reg-a");
  EXPECT_FALSE(is_newest_find("reg-a", a));
  EXPECT_TRUE(is_newest_find("reg-a", a2));
  EXPECT_TRUE(is_newest_find("reg-b", b));
  EXPECT_FALSE(is_newest_find("reg-never", 1));
}

class FindTest : public WorkspaceTest {
 protected:
  FindTest() : m_find([](dispatch::Dispatcher& d) { register_search_commands(d); }) {
    m_find.app().state().manage(m_vault);
  }

  FileList find(const std::vector<std::string>& forms, std::optional<std::uint64_t> limit = std::nullopt,
                const std::string& label = "main") {
    auto result = find_workspace_files(*m_vault, label, forms, limit);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? *result : FileList{};
  }

  static std::vector<std::string> paths(const FileList& list) {
    std::vector<std::string> out;
    for (const Entry& e : list.files) out.push_back(e.path);
    return out;
  }

  dispatch::Harness m_find;
};

TEST_F(FindTest, NameHitsThenPathHitsBreadthFirst) {
  file("a/b/deep-report.md");
  file("a/Report.txt");
  file("report.pdf");
  file("reports/plain.md");  // the folder holds the form, the name does not
  file("other.md");
  const FileList found = find({"report"});
  EXPECT_EQ(paths(found), (std::vector<std::string>{"report.pdf", "a/Report.txt", "a/b/deep-report.md", "reports/plain.md"}));
  EXPECT_FALSE(found.truncated);
  ASSERT_FALSE(found.files.empty());
  EXPECT_EQ(found.files[1].name, "Report.txt");
  EXPECT_FALSE(found.files[1].is_dir);
}

TEST_F(FindTest, FormsAreComparedWithLowercasedNames) {
  file("Read Me.MD");
  file("İstanbul.txt");  // lowercases to "i" U+0307 "stanbul"
  EXPECT_EQ(paths(find({"READ"})), std::vector<std::string>{});
  EXPECT_EQ(paths(find({"read me.md"})), std::vector<std::string>{"Read Me.MD"});
  EXPECT_EQ(paths(find({"i\u0307stanbul"})), std::vector<std::string>{"İstanbul.txt"});
  EXPECT_EQ(paths(find({"istanbul"})), std::vector<std::string>{});
  // Forms are not trimmed.
  EXPECT_EQ(paths(find({" me"})), std::vector<std::string>{"Read Me.MD"});
  EXPECT_EQ(paths(find({"me "})), std::vector<std::string>{});
}

// Names and paths are tested without a lowercased copy of each path: a form in a folder's path
// makes each of its files a path hit, and a form holding "/" may reach over the last one.
TEST_F(FindTest, NamesAndPathsAgainstForms) {
  file("Docs/Plans/q1.md");
  file("docs/plans-old/x.md");
  file("notes/\u212Aelvin.md");  // the Kelvin sign lowercases to an ASCII "k"
  file("notes/\u00C9t\u00C9.txt");
  file("top.md");
  struct Case {
    std::vector<std::string> forms;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {{"plans"}, {"Docs/Plans/q1.md", "docs/plans-old/x.md"}},
      {{"docs/plans/"}, {"Docs/Plans/q1.md"}},
      {{"plans/q"}, {"Docs/Plans/q1.md"}},  // over the last "/" only
      {{"s/pl"}, {"Docs/Plans/q1.md", "docs/plans-old/x.md"}},
      {{"old/x.md"}, {"docs/plans-old/x.md"}},
      {{"/x"}, {"docs/plans-old/x.md"}},
      {{"Plans"}, {}},  // a capital is in no lowercased text
      {{"PLANS", "q1"}, {"Docs/Plans/q1.md"}},
      {{"kelvin"}, {"notes/\u212Aelvin.md"}},
      {{"s/kel"}, {"notes/\u212Aelvin.md"}},
      {{"\u00E9t\u00E9"}, {"notes/\u00C9t\u00C9.txt"}},
      {{"notes/\u00E9"}, {"notes/\u00C9t\u00C9.txt"}},
      {{"/top"}, {}},  // a file of the root has no "/" in its path
      {{"top.md/"}, {}},
  };
  for (Case c : cases) {
    // "Docs" and "docs" are listed in the order the file system keeps them.
    std::vector<std::string> got = paths(find(c.forms));
    std::sort(got.begin(), got.end());
    std::sort(c.found.begin(), c.found.end());
    EXPECT_EQ(got, c.found) << c.forms[0];
  }
}

TEST_F(FindTest, WhatTheWalkShowsAndLeavesOut) {
  file("conversations/chat-x.md");
  file(".hidden-x.md");
  file(".git/x.md");
  file("x-folder/inside.md");
  write_file(m_tmp / "outside/x-secret.md", "");
  link("x-link.md", m_tmp / "outside/x-secret.md");
  link("x-dirlink", m_tmp / "outside");
  std::vector<std::string> got = paths(find({"x"}));
  std::sort(got.begin(), got.end());
  // Folders are never answered; the folder's name makes its file a path hit.
  EXPECT_EQ(got, (std::vector<std::string>{"conversations/chat-x.md", "x-folder/inside.md"}));
}

TEST_F(FindTest, Limits) {
  for (int i = 0; i < 8; ++i) file("hit" + std::to_string(i) + ".md");
  for (int i = 0; i < 5; ++i) file("hits/p" + std::to_string(i) + ".md");
  const FileList one = find({"hit"}, 1);
  EXPECT_EQ(one.files.size(), 1u);
  EXPECT_FALSE(one.truncated);
  // Path hits stop being collected at the limit; name hits come first.
  const FileList ten = find({"hit"}, 10);
  EXPECT_EQ(ten.files.size(), 10u);
  EXPECT_FALSE(ten.truncated);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(ten.files[i].path.starts_with("hits/")) << i;
  const FileList paths_only = find({"hits/"}, 2);
  EXPECT_EQ(paths_only.files.size(), 2u);
  EXPECT_FALSE(paths_only.truncated);

  for (int i = 0; i < 520; ++i) file("many/m" + std::to_string(i) + ".md");
  EXPECT_EQ(find({"m"}).files.size(), 200u);
  EXPECT_EQ(find({"m"}, 0).files.size(), 1u);
  EXPECT_EQ(find({"m"}, 1000).files.size(), 500u);
}

TEST_F(FindTest, ModificationTimes) {
  file("t.md");
  set_time(at("t.md"), 1'700'000'000, 250'000'000);
  file("old.md");
  set_time(at("old.md"), -5);
  const FileList found = find({".md"});
  ASSERT_EQ(found.files.size(), 2u);
  for (const Entry& e : found.files) EXPECT_EQ(e.modified, e.name == "t.md" ? 1'700'000'000'250u : 0u) << e.name;
}

TEST_F(FindTest, NewerRequestOfTheSameWindowStopsTheWalk) {
  file("x-root.md");
  file("a/x-a.md");
  file("a/b/x-b.md");
  // A walk of "win-7" during which, before its first folder, `meanwhile` sends a request.
  auto walk = [&](const std::string& meanwhile) {
    FindRequest request;
    request.window_label = "win-7";
    request.number = register_find("win-7");
    request.deadline = FindClock::now() + std::chrono::seconds(30);
    bool sent = false;
    request.before_folder = [&] {
      if (!std::exchange(sent, true)) register_find(meanwhile);
    };
    return find_files(m_root, std::vector<std::string>{"x-"}, 200, request);
  };
  // Superseded while the root folder is read: what it found there is answered.
  const FileList same = walk("win-7");
  EXPECT_TRUE(same.truncated);
  EXPECT_EQ(paths(same), std::vector<std::string>{"x-root.md"});
  // Another window's request changes nothing.
  const FileList other = walk("win-1");
  EXPECT_FALSE(other.truncated);
  EXPECT_EQ(paths(other), (std::vector<std::string>{"x-root.md", "a/x-a.md", "a/b/x-b.md"}));
}

TEST_F(FindTest, DeadlinePassed) {
  file("x.md");
  FindRequest request;
  request.window_label = "dl";
  request.number = register_find("dl");
  request.deadline = FindClock::now() - std::chrono::seconds(1);
  const FileList found = find_files(m_root, std::vector<std::string>{"x"}, 200, request);
  EXPECT_TRUE(found.truncated);
  EXPECT_TRUE(found.files.empty());
}

TEST_F(FindTest, RootWithANulByteListsNothing) {
  file("x.md");
  FindRequest request;
  request.window_label = "nul";
  request.number = register_find("nul");
  request.deadline = FindClock::now() + std::chrono::seconds(30);
  // Cut at the NUL, the text would name the workspace itself.
  const FileList found = find_files(m_root + std::string("\0/elsewhere", 11), std::vector<std::string>{"x"}, 200, request);
  EXPECT_TRUE(found.files.empty());
  EXPECT_FALSE(found.truncated);
}

TEST_F(FindTest, EmptyFormsStillSupersede) {
  const std::uint64_t older = register_find("win-3");
  const FileList found = find({"", "", "", "", "x"}, std::nullopt, "win-3");
  EXPECT_TRUE(found.files.empty());
  EXPECT_FALSE(found.truncated);
  EXPECT_FALSE(is_newest_find("win-3", older));
}

TEST_F(FindTest, NoWorkspaceRegistersNothing) {
  const std::uint64_t before = register_find("win-9");
  close_workspace();
  auto result = find_workspace_files(*m_vault, "win-9", std::vector<std::string>{"x"}, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "noWorkspace");
  EXPECT_TRUE(is_newest_find("win-9", before));
}

TEST_F(FindTest, ThroughTheDispatcher) {
  file("notes/Plan.md");
  set_time(at("notes/Plan.md"), 1'700'000'000);
  const shell::Reply reply = m_find.call("find_workspace_files", Json{{"forms", {"plan"}}});
  ASSERT_TRUE(std::holds_alternative<Json>(reply)) << dispatch::rejection_of(reply).value_or("");
  EXPECT_EQ(base::dump_json(std::get<Json>(reply)),
            R"({"files":[{"name":"Plan.md","path":"notes/Plan.md","isDir":false,"modified":1700000000000}],)"
            R"("truncated":false})");
  // The calling window's label is the requester: a call from "win-2" supersedes its older request.
  const std::uint64_t older = register_find("win-2");
  m_find.call("find_workspace_files", Json{{"forms", Json::array()}}, {}, "win-2");
  EXPECT_FALSE(is_newest_find("win-2", older));

  EXPECT_TRUE(dispatch::rejection_of(m_find.call("find_workspace_files", Json{{"forms", "plan"}})).has_value());
  close_workspace();
  EXPECT_EQ(dispatch::rejection_of(m_find.call("find_workspace_files", Json{{"forms", {"plan"}}})), "noWorkspace");
}

} // namespace
} // namespace lunso::workspace::testing
