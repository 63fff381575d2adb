#include "desktop/agent/runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "base/log.h"
#include "desktop/agent/agent_test_support.h"
#include "desktop/agent/agent_commands.h"
#include "dispatch/dispatcher.h"
#include "dispatch/headless_app.h"
#include "support/sanitizer.h"

namespace lunso::agent {
namespace {

using namespace std::chrono_literals;
using dispatch::rejection_of;
using shell::Json;
using testing::FakeTools;
using testing::alive;
using testing::gone_within;
using testing::wait_for_file;
using testing::write_file;

// Runs are spawned and registered directly, then driven through the commands from "main" and
// "win-1". Every test waits for the exits of its runs: their threads hold the application.
class Runs : public ::testing::Test {
 protected:
  Runs() : harness([](dispatch::Dispatcher& d) { register_commands(d); }) {
    harness.app().state().manage(agents);
  }

  // Even a failed test ends after its runs.
  ~Runs() override {
    agents->kill_all();
    for (auto id : started) exit_of(id);
  }

  std::uint64_t start(const std::string& body, const std::string& label = "main") {
    auto child = linux_spawner::spawn(fake.command(fake.tool("t" + std::to_string(++tools), body)));
    EXPECT_TRUE(child.has_value());
    auto id = register_run(harness.app(), agents, label, std::move(*child), std::nullopt);
    EXPECT_TRUE(id.has_value());
    started.push_back(*id);
    return *id;
  }

  // The answer as JSON; a rejection as {"rejected": text}.
  Json call(std::string_view name, Json args = Json::object(), std::string_view label = "main") {
    auto reply = harness.call(name, std::move(args), {}, label);
    if (auto text = rejection_of(reply)) return Json{{"rejected", *text}};
    if (auto* value = std::get_if<Json>(&reply)) return *value;
    return Json("bytes");
  }

  // The sign-in slot filled with a sleeping child of `label`.
  ChildRef sign_in(const std::string& label) {
    auto login = linux_spawner::spawn(fake.command(fake.tool("login", "exec /bin/sleep 1000")));
    EXPECT_TRUE(login.has_value());
    auto [input, writer] = stdin_writer(std::move(login->in));
    writer.detach();
    auto shared = std::make_shared<SharedChild>(login->pid);
    std::lock_guard lock(agents->login_mutex);
    agents->login = agent::Run{std::move(input), label, std::nullopt, static_cast<std::uint32_t>(login->pid), shared};
    return shared;
  }

  // Reaps a sign-in child once it is dead (nothing else waits for it here).
  static void reap(const ChildRef& child) {
    EXPECT_TRUE(gone_within(child->process.id()));
    std::lock_guard lock(child->mutex);
    (void)child->process.wait();
  }

  std::vector<dispatch::RecordedEvent> events_of(std::uint64_t run) {
    std::vector<dispatch::RecordedEvent> out;
    for (auto& e : log.events()) {
      if (e.payload.value("run", UINT64_MAX) == run) out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> lines_of(std::uint64_t run) {
    std::vector<std::string> out;
    for (auto& e : events_of(run)) {
      if (e.name == "agent-line") out.push_back(e.payload["line"]);
    }
    return out;
  }

  // The run's "agent-exit" payload, waiting up to `limit` for it.
  Json exit_of(std::uint64_t run, std::chrono::milliseconds limit = 10s) {
    Json found;
    harness.app().run_until(
        [&] {
          for (auto& e : events_of(run)) {
            if (e.name == "agent-exit") found = e.payload;
          }
          return !found.is_null();
        },
        limit);
    return found;
  }

  bool registered(std::uint64_t run) {
    std::lock_guard lock(agents->runs_mutex);
    return agents->runs.count(run) != 0;
  }

  FakeTools fake;
  std::shared_ptr<Agents> agents = std::make_shared<Agents>();
  dispatch::Harness harness;
  dispatch::EventLog log{harness.app()};
  int tools = 0;
  std::vector<std::uint64_t> started;
};

const Json kNull = nullptr;

std::optional<std::string> rejected(const Json& answer) {
  if (answer.is_object() && answer.contains("rejected")) return answer["rejected"].get<std::string>();
  return std::nullopt;
}

TEST_F(Runs, OutputLinesAndExit) {
  std::string big(1 << 20, 'x');
  // A three-byte character straddles the first 8192-byte read.
  std::string straddle = std::string(8191, 'a') + "\xE2\x82\xAC" + std::string(3 << 20, 'b');
  write_file(fake.path("big"), big + "\n");
  write_file(fake.path("straddle"), straddle);
  // A line in Latin-1 and a lone invalid byte, then more output.
  write_file(fake.path("bad"), "ok\n\xFF\ncaf\xE9 au lait\n" + big + "\n");
  std::string tail = std::string(2999, 'e') + "\xC3\xA9" + std::string(1999, 'z');  // 5000 bytes, cut inside "é"
  write_file(fake.path("tail"), tail);

  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> lines;
    Json code;
    std::string stderr_text;
  } cases[] = {
      {"terminators and blank lines", "printf 'a\\r\\nb\\n   \\n\\tc  \\nd'", {"a", "b", "\tc  ", "d"}, 0, ""},
      {"a line split across reads", "printf hel; /bin/sleep 0.2; printf 'lo\\r\\nwo'; /bin/sleep 0.2; printf rld",
       {"hello", "world"}, 0, ""},
      {"a last CR stays", "printf 'x\\r'", {"x\r"}, 0, ""},
      {"non-breaking space alone is blank", "printf '\\302\\240\\n\\342\\200\\250\\ny\\n'", {"y"}, 0, ""},
      {"one long line", "/bin/cat \"$T/big\"", {big}, 0, ""},
      {"a character across reads", "/bin/cat \"$T/straddle\"", {straddle}, 0, ""},
      {"invalid UTF-8 is replaced and the lines go on", "/bin/cat \"$T/bad\"; echo end; exit 4",
       {"ok", "\xEF\xBF\xBD", "caf\xEF\xBF\xBD au lait", big, "end"}, 4, ""},
      {"status and the error tail", "/bin/cat \"$T/tail\" >&2; exit 3", {}, 3,
       "\xEF\xBF\xBD" + std::string(1999, 'z')},
      {"killed by a signal", "echo before; kill -9 $$", {"before"}, nullptr, ""},
  };
  std::vector<std::uint64_t> ids;
  for (auto& c : cases) ids.push_back(start(c.body));
  EXPECT_EQ(ids.front(), 0u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(ids[i], i);
    Json exit = exit_of(ids[i]);
    ASSERT_FALSE(exit.is_null());
    EXPECT_EQ(exit["code"], cases[i].code);
    EXPECT_EQ(exit["stderr"], cases[i].stderr_text);
    EXPECT_EQ(lines_of(ids[i]), cases[i].lines);
    // The exit comes last, to the run's window, and the run is gone from the registry.
    auto events = events_of(ids[i]);
    EXPECT_EQ(events.back().name, "agent-exit");
    for (auto& e : events) EXPECT_EQ(e.target, std::optional<std::string>("main"));
    EXPECT_FALSE(registered(ids[i]));
  }
  // Ids are not reused.
  EXPECT_EQ(start("exit 0"), ids.size());
  exit_of(ids.size());
}

// A line longer than the bound (8 bytes here) goes out in pieces of at most the bound, each an
// event of its own and in order, never split inside a character; a line of white space alone
// is still not sent, however many pieces it spans; the log hears of long lines once per run.
TEST_F(Runs, LongLinesGoOutInPiecesAndBlankOnesStayOut) {
  agents->max_line_piece = 8;
  std::mutex records_mutex;
  std::vector<std::string> records;
  base::log::set_sink([&](base::log::Level, std::string_view text) {
    std::lock_guard lock(records_mutex);
    records.emplace_back(text);
  });
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      {"pieces in order", "printf '0123456789abcdefXY\\nnext\\nabcdefghijk\\n'",
       {"01234567", "89abcdef", "XY", "next", "abcdefgh", "ijk"}},
      {"a line of the bound is one event", "printf '01234567\\n'", {"01234567"}},
      {"the carriage return past the bound goes", "printf 'abcdefgh\\r\\n'", {"abcdefgh"}},
      {"a last line without a line feed", "printf abcdefghi", {"abcdefgh", "i"}},
      {"a character is not split", "printf '1234567\\342\\202\\254z\\n'", {"1234567", "\xE2\x82\xAC" "z"}},
      {"white space first is sent once the line has more",
       "printf '                x\\n'", {"        ", "        ", "x"}},
      {"white space last belongs to its line", "printf 'abcdefgh        \\n'", {"abcdefgh", "        "}},
      {"held white space comes back as it was",
       "printf '\\343\\200\\200\\343\\200\\200\\343\\200\\200\\343\\200\\200x\\n \\t \\t \\t \\t \\ty\\n'",
       {"\u3000\u3000", "\u3000\u3000x", " \t \t \t \t", " \ty"}},
      {"a long blank line is not sent",
       "printf '                    \\n\\343\\200\\200\\343\\200\\200\\343\\200\\200\\343\\200\\200\\nz\\n'", {"z"}},
  };
  std::vector<std::uint64_t> ids;
  for (auto& c : cases) ids.push_back(start(c.body));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(exit_of(ids[i]).is_null());
    EXPECT_EQ(lines_of(ids[i]), cases[i].lines);
  }
  base::log::set_sink({});
  std::lock_guard lock(records_mutex);
  const std::string told = "[agent] run " + std::to_string(ids[0]) + " writes a line of more than 8 bytes";
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [&](const std::string& r) { return r.starts_with(told); }), 1)
      << "the first run wrote two long lines";
}

// The most this process has held in memory since the mark was last reset ("VmHWM"), in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A blank line far longer than a piece is not held whole while its end is awaited: a run of one
// white-space character is kept as that character and a count.
TEST_F(Runs, ALongRunOfSpacesIsNotHeldWhole) {
  if (test_support::ran_apart_without_quarantine()) return;
  agents->max_line_piece = 1 << 20;
  write_file(fake.path("blank"), std::string(64 << 20, ' ') + "\n");
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5" << std::flush;
  if (!reset) GTEST_SKIP() << "the peak cannot be reset here";
  const long before = peak_kib();
  const auto id = start("/bin/cat \"$T/blank\"; echo after");
  ASSERT_FALSE(exit_of(id).is_null());
  EXPECT_LT(peak_kib() - before, 24 * 1024);
  EXPECT_EQ(lines_of(id), std::vector<std::string>{"after"});
}

// White space of more than one character, without a line end, is not held past a piece: once
// what the line holds passes it, the line goes out like any long line (the log told once), and
// arrives while the tool still writes.
TEST_F(Runs, MixedWhiteSpaceIsNotHeldPastAPiece) {
  agents->max_line_piece = 64 << 10;
  std::string blank;
  for (int i = 0; i < (1 << 20); ++i) blank += " \t";
  write_file(fake.path("blank"), blank);
  std::mutex records_mutex;
  std::vector<std::string> records;
  base::log::set_sink([&](base::log::Level, std::string_view text) {
    std::lock_guard lock(records_mutex);
    records.emplace_back(text);
  });
  const auto id = start("/bin/cat \"$T/blank\"; exec /bin/sleep 1000");
  const auto sent = [&] {
    std::size_t bytes = 0, longest = 0;
    for (const auto& line : lines_of(id)) {
      bytes += line.size();
      longest = std::max(longest, line.size());
    }
    return std::make_pair(bytes, longest);
  };
  // The reader keeps back the last piece of an open line until it knows where the line ends.
  const bool arrived =
      harness.app().run_until([&] { return sent().first + agents->max_line_piece >= blank.size(); }, 10s);
  call("agent_stop", {{"run", id}});
  ASSERT_FALSE(exit_of(id).is_null());
  base::log::set_sink({});
  EXPECT_TRUE(arrived) << sent().first << " of " << blank.size() << " bytes sent while the line was open";
  EXPECT_EQ(sent().first, blank.size());
  EXPECT_LE(sent().second, agents->max_line_piece);
  std::string joined;
  for (const auto& line : lines_of(id)) joined += line;
  EXPECT_TRUE(joined == blank) << "the white space came back as it was written";
  std::lock_guard lock(records_mutex);
  // Told once, however many pieces the line went out in.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& r) { return r.find("writes a line of more than") != std::string::npos; }),
            1);
}

TEST_F(Runs, WriteSendsTrimmedLines) {
  auto run = start("/usr/bin/head -c 5 > \"$T/in.tmp\"; /bin/mv \"$T/in.tmp\" \"$T/in\"; echo done; exec /bin/sleep 1000");
  for (const char* line : {"ls  \r\n", "", " \t"}) EXPECT_EQ(call("agent_write", {{"run", run}, {"line", line}}), kNull);
  EXPECT_EQ(wait_for_file(fake.path("in")), "ls\n\n\n");

  // Unknown ids and mistyped arguments.
  EXPECT_EQ(rejected(call("agent_write", {{"run", 99}, {"line", "x"}})), "not running");
  EXPECT_TRUE(rejected(call("agent_write", {{"run", run}})).has_value());
  EXPECT_EQ(call("agent_stop", {{"run", 99}}), kNull);
  EXPECT_EQ(call("agent_stop", {{"run", run}}), kNull);
  EXPECT_EQ(exit_of(run)["code"], nullptr);
  EXPECT_EQ(rejected(call("agent_write", {{"run", run}, {"line", "x"}})), "not running");
}

TEST_F(Runs, WriteAfterTheChildClosedItsInput) {
  auto run = start("exec 0<&-; echo closed; exec /bin/sleep 1000");
  harness.app().run_until([&] { return !lines_of(run).empty(); }, 5s);
  std::optional<std::string> refused;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = rejected(call("agent_write", {{"run", run}, {"line", "x"}}));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused, "not running");
  EXPECT_TRUE(registered(run));
  call("agent_stop", {{"run", run}});
  exit_of(run);
}

TEST_F(Runs, StopKillsTheGroupAndKeepsTheRunUntilItsExit) {
  auto run = start("/bin/sleep 1000 & echo $! > \"$T/gc\"; echo $$ > \"$T/pid\"; exec /bin/sleep 1000");
  long grandchild = std::stol(wait_for_file(fake.path("gc")));
  long child = std::stol(wait_for_file(fake.path("pid")));
  EXPECT_EQ(call("agent_stop", {{"run", run}}), kNull);
  Json exit = exit_of(run);
  EXPECT_EQ(exit["code"], nullptr);
  EXPECT_TRUE(gone_within(grandchild));
  EXPECT_TRUE(gone_within(child));
}

// The exit event of a run ended by a signal carries "code" null and nothing more: the log names
// the signal; a run that exits names none.
TEST_F(Runs, ASignalThatEndsARunIsNamedInTheLog) {
  std::mutex records_mutex;
  std::vector<std::string> records;
  base::log::set_sink([&](base::log::Level, std::string_view text) {
    std::lock_guard lock(records_mutex);
    if (text.starts_with("[agent] run ")) records.emplace_back(text);
  });
  const auto killed = start("kill -TERM $$");
  const auto exited = start("exit 2");
  EXPECT_EQ(exit_of(killed)["code"], nullptr);
  EXPECT_EQ(exit_of(exited)["code"], 2);
  base::log::set_sink({});
  std::lock_guard lock(records_mutex);
  EXPECT_EQ(records, std::vector<std::string>{"[agent] run " + std::to_string(killed) + " ended by signal 15 (SIGTERM)"});
}

TEST_F(Runs, StopAllEndsOnlyTheCallingWindowsRuns) {
  auto main_run = start("echo up; exec /bin/sleep 1000", "main");
  auto a = start("echo $$ > \"$T/a\"; exec /bin/sleep 1000", "win-1");
  auto b = start("echo $$ > \"$T/b\"; exec /bin/sleep 1000", "win-1");
  long pa = std::stol(wait_for_file(fake.path("a")));
  long pb = std::stol(wait_for_file(fake.path("b")));
  auto login = sign_in("win-1");
  EXPECT_EQ(call("agent_stop_all", Json::object(), "win-1"), kNull);
  EXPECT_EQ(rejected(call("agent_write", {{"run", a}, {"line", "x"}})), "not running");
  for (auto run : {a, b}) {
    Json exit = exit_of(run);
    EXPECT_EQ(exit["code"], nullptr);
    EXPECT_EQ(events_of(run).back().target, std::optional<std::string>("win-1"));
  }
  EXPECT_TRUE(gone_within(pa));
  EXPECT_TRUE(gone_within(pb));
  EXPECT_TRUE(registered(main_run));
  EXPECT_EQ(call("agent_write", {{"run", main_run}, {"line", "x"}}), kNull);
  EXPECT_TRUE(alive(login->process.id()));
  agents->kill_all();
  reap(login);
  exit_of(main_run);
}

TEST_F(Runs, DestroyedWindowLosesRunsSignInAndClaims) {
  auto keep = start("echo $$ > \"$T/keep\"; exec /bin/sleep 1000", "main");
  auto lose = start("echo $$ > \"$T/lose\"; exec /bin/sleep 1000", "win-1");
  long pk = std::stol(wait_for_file(fake.path("keep")));
  long pl = std::stol(wait_for_file(fake.path("lose")));
  auto login = sign_in("win-1");
  EXPECT_EQ(call("agent_claim_chat", {{"chat", "c1"}}, "win-1"), kNull);
  EXPECT_EQ(call("agent_claim_chat", {{"chat", "c0"}}, "main"), kNull);

  // A close that is only requested changes nothing.
  on_window_event(harness.app(), "win-1", shell::WindowEvent(shell::WindowEvent::Kind::CloseRequested));
  EXPECT_TRUE(registered(lose));
  EXPECT_EQ(agents->chat_held_by("win-1"), "c1");

  on_window_event(harness.app(), "win-1", shell::WindowEvent(shell::WindowEvent::Kind::Destroyed));
  EXPECT_FALSE(registered(lose));
  EXPECT_EQ(exit_of(lose)["code"], nullptr);
  EXPECT_TRUE(gone_within(pl));
  reap(login);
  EXPECT_FALSE(agents->login.has_value());
  EXPECT_EQ(call("agent_chat_holder", {{"chat", "c1"}}, "main"), kNull);
  EXPECT_EQ(agents->chat_held_by("main"), "c0");
  EXPECT_TRUE(alive(pk));

  kill_all_runs(harness.app());
  EXPECT_TRUE(gone_within(pk));
  exit_of(keep);
}

TEST_F(Runs, ExitKillsEveryRunAndTheSignIn) {
  std::vector<std::uint64_t> ids;
  std::vector<long> pids;
  for (int i = 0; i < 3; ++i) {
    std::string file = "p" + std::to_string(i);
    ids.push_back(start("/bin/sleep 1000 & echo $! > \"$T/" + file + "\"; exec /bin/sleep 1000", i ? "win-1" : "main"));
    pids.push_back(std::stol(wait_for_file(fake.path(file))));
  }
  auto login = sign_in("main");
  kill_all_runs(harness.app());
  reap(login);
  EXPECT_TRUE(agents->runs.empty());
  EXPECT_FALSE(agents->login.has_value());
  for (long pid : pids) EXPECT_TRUE(gone_within(pid, 1s)) << pid;
  for (auto id : ids) exit_of(id);
  // Without a registry there is nothing to kill.
  dispatch::HeadlessApp bare;
  kill_all_runs(bare);
}

TEST_F(Runs, RegisteringNeedsAllThreePipes) {
  struct Case {
    base::Stdio in, out, err;
    const char* error;
  } cases[] = {
      {base::Stdio::Null, base::Stdio::Pipe, base::Stdio::Pipe, "no stdin"},
      {base::Stdio::Pipe, base::Stdio::Null, base::Stdio::Pipe, "no stdout"},
      {base::Stdio::Pipe, base::Stdio::Pipe, base::Stdio::Null, "no stderr"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto cmd = fake.command("/bin/true");
    cmd.in = c.in;
    cmd.out = c.out;
    cmd.err = c.err;
    auto child = linux_spawner::spawn(cmd);
    ASSERT_TRUE(child.has_value());
    pid_t pid = child->pid;
    auto id = register_run(harness.app(), agents, "main", std::move(*child), std::nullopt);
    EXPECT_EQ(id, std::unexpected(std::string(c.error)));
    (void)base::wait_child(pid);
  }
  EXPECT_EQ(agents->next_id.load(), 0u);
}

TEST(Chats, ClaimsAndHolders) {
  Agents agents;
  struct Step {
    const char* window;
    const char* action;  // "claim", "release" or "holder"
    const char* chat;
    std::optional<std::string> answer;
  } steps[] = {
      {"main", "claim", "a", std::nullopt},      // free: main takes it
      {"win-1", "claim", "a", "main"},           // held elsewhere: told who, takes nothing
      {"win-1", "holder", "a", "main"},
      {"main", "holder", "a", std::nullopt},     // the caller's own chat
      {"main", "claim", "a", std::nullopt},      // reclaiming keeps it
      {"win-1", "claim", "", std::nullopt},      // the empty id is a chat too
      {"win-1", "claim", "b", std::nullopt},     // the new claim replaces the old
      {"main", "holder", "", std::nullopt},
      {"main", "holder", "b", "win-1"},
      {"win-1", "claim", "a", "main"},           // loses "b" as well
      {"main", "holder", "b", std::nullopt},
      {"main", "release", nullptr, std::nullopt},
      {"win-1", "holder", "a", std::nullopt},
      {"win-1", "claim", "a", std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.window) + " " + s.action + " " + (s.chat ? s.chat : "null"));
    std::string action = s.action;
    if (action == "holder") {
      EXPECT_EQ(agents.chat_holder(s.window, s.chat), s.answer);
    } else {
      std::optional<std::string> chat;
      if (s.chat) chat = s.chat;
      EXPECT_EQ(agents.claim_chat(s.window, chat), s.answer);
    }
  }
  EXPECT_EQ(agents.chat_held_by("win-1"), "a");
  EXPECT_EQ(agents.chat_held_by("main"), std::nullopt);
}

TEST_F(Runs, ChatCommandsTakeTheCallingWindow) {
  EXPECT_EQ(call("agent_claim_chat", {{"chat", "c"}}, "main"), kNull);
  EXPECT_EQ(call("agent_claim_chat", {{"chat", "c"}}, "win-2"), Json("main"));
  EXPECT_EQ(call("agent_chat_holder", {{"chat", "c"}}, "win-2"), Json("main"));
  EXPECT_EQ(call("agent_claim_chat", {{"chat", nullptr}}, "main"), kNull);
  EXPECT_EQ(call("agent_claim_chat", Json::object(), "win-2"), kNull);
  EXPECT_EQ(agents->chat_held_by("main"), std::nullopt);
  EXPECT_TRUE(rejected(call("agent_chat_holder", Json::object(), "main")).has_value());
  EXPECT_TRUE(rejected(call("agent_claim_chat", {{"chat", 5}}, "main")).has_value());
}

} // namespace
} // namespace lunso::agent
