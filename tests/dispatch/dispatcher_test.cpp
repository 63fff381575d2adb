/*
 * Drives the dispatcher with small handlers and checks who answers a call, on which thread and
 * with what text. Some tests build a HeadlessApp and a Dispatcher themselves, hand in responders
 * from Answers and pump the main thread by hand, which lets them look at the moments between
 * dispatch and answer. The others use Harness, whose call gives back the finished reply. Handlers
 * are registered before the first call, and a command's mode in the table decides whether its
 * handler runs inline or as a task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"
#include "dispatch/headless_app.h"

namespace lunso::dispatch {
namespace {

using namespace std::chrono_literals;

// Collects the answers given through responders, in the order they arrive.
struct Answers {
  // Guards got, since a responder may be called from a thread other than the test's. The tests
  // read got directly only once size() has shown that the awaited answer is in.
  std::mutex m;
  std::vector<std::pair<std::string, shell::Reply>> got;

  // The callback keeps a pointer to this object, so an Answers must outlive each responder it
  // hands out. The tag tells the answers of several calls apart.
  shell::Responder responder(std::string tag) {
    return shell::Responder([this, tag](shell::Reply r) {
      std::lock_guard lock(m);
      got.emplace_back(tag, std::move(r));
    });
  }
  std::size_t size() {
    std::lock_guard lock(m);
    return got.size();
  }
};

TEST(Dispatcher, UnknownNamesAreNotHandledAndLeaveTheResponderAlone) {
  HeadlessApp app;
  Dispatcher d(app);
  Answers answers;
  // Declared after answers and so destroyed before it: the answers these responders give when
  // dropped still find their collector alive, and come too late to disturb the count checked
  // below.
  std::vector<shell::Responder> kept;  // a dropped responder answers by itself
  for (const char* name : {"vault_status ", "Vault_status", "vault-status", "", "create_workspace_drawings",
                           "plugin:window|close"}) {
    kept.push_back(answers.responder(name));
    // False tells the caller that the call is still its own to answer, which is why the responder
    // must be left unused.
    EXPECT_FALSE(d.dispatch_command(app_page_call(name), kept.back())) << name;
  }
  EXPECT_EQ(answers.size(), 0u);
  // The blank of the rejected name is kept in the text, hence two spaces before "not".
  EXPECT_EQ(command_not_found_text("vault_status "), "Command vault_status  not found");
}

TEST(Dispatcher, SynchronousCommandsAnswerInlineOnTheCallingThread) {
  HeadlessApp app;
  Dispatcher d(app);
  std::thread::id ran_on;
  ASSERT_TRUE(d.register_handler("vault_status", [&](Args& args) -> shell::Reply {
    ran_on = std::this_thread::get_id();
    return Json{{"command", std::string(args.command())}};
  }));
  Answers answers;
  ASSERT_TRUE(d.dispatch_command(app_page_call("vault_status"), answers.responder("a")));
  // Nothing has pumped the app up to here, so the answer cannot have come through a posted task.
  ASSERT_EQ(answers.size(), 1u);  // answered before dispatch returned
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(std::get<Json>(answers.got[0].second), (Json{{"command", "vault_status"}}));
}

// A synchronous handler may hand its answer over to work it starts elsewhere: the call is then
// answered once, by that work, and not by what the handler returned.
TEST(Dispatcher, ASynchronousCommandMayAnswerLaterFromAnotherThread) {
  HeadlessApp app;
  Dispatcher d(app);
  std::promise<void> release;
  // Shared, because the job keeps its own copy of the future and a plain std::future cannot be
  // copied.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  ASSERT_TRUE(d.register_handler("vault_status", [&](Args& args) -> shell::Reply {
    // The answer is taken while the handler still runs and then moves with the job, which can use
    // it after args is gone.
    args.app().spawn_blocking([answer = args.answer_later(), released, &finished] {
      released.wait();
      answer.resolve(Json("later"));
      finished = true;
    });
    // Must not reach the caller, because answer_later has already taken over the call.
    return Json("dropped");
  }));
  Answers answers;
  ASSERT_TRUE(d.dispatch_command(app_page_call("vault_status"), answers.responder("a")));
  // Certain and not a matter of timing: the job cannot resolve before release is set on the next
  // line.
  EXPECT_EQ(answers.size(), 0u);
  release.set_value();
  // The work that answered has ended, and what it posted has run.
  ASSERT_TRUE(app.run_until([&] { return answers.size() == 1 && finished; }, 5s));
  // Gives a wrong second answer, if one was posted, the chance to arrive before the count is
  // checked again.
  app.run_pending();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(std::get<Json>(answers.got[0].second), Json("later"));
}

// The first call is held inside its handler while the second one finishes, so the answers must
// come back in the opposite order to the calls.
TEST(Dispatcher, AsynchronousCommandsReturnAtOnceAndAnswerInCompletionOrder) {
  HeadlessApp app;
  Dispatcher d(app);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::thread::id ran_on;
  d.register_handler("list_workspace", [&](Args& args) -> shell::Reply {
    started = true;
    ran_on = std::this_thread::get_id();
    // Keeps this handler busy until the test has seen the quick answer.
    released.wait();
    return Json(args.get<std::string>("dir").value());
  });
  d.register_handler("list_workspace_notes", [](Args&) -> shell::Reply { return Json::array(); });

  Answers answers;
  ASSERT_TRUE(d.dispatch_command(app_page_call("list_workspace", Json{{"dir", "slow"}}), answers.responder("slow")));
  ASSERT_TRUE(d.dispatch_command(app_page_call("list_workspace_notes"), answers.responder("quick")));
  ASSERT_TRUE(app.run_until([&] { return answers.size() == 1; }, 5s));
  EXPECT_EQ(answers.got[0].first, "quick");
  // Makes sure the slow handler is really under way before it is released; otherwise the test
  // could pass with the call merely queued.
  ASSERT_TRUE(app.run_until([&] { return started.load(); }, 5s));
  release.set_value();
  ASSERT_TRUE(app.run_until([&] { return answers.size() == 2; }, 5s));
  EXPECT_EQ(answers.got[1].first, "slow");
  EXPECT_EQ(std::get<Json>(answers.got[1].second), Json("slow"));
  // ran_on is a plain variable. It is read only now, after the slow answer has arrived, when the
  // handler has long finished writing it.
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(Dispatcher, AsynchronousArgumentErrorsComeFromTheWorkerWithTheSameText) {
  Harness h([](Dispatcher& d) {
    d.register_handler("list_workspace", [](Args& args) -> shell::Reply {
      auto dir = args.get<std::string>("dir");
      if (!dir) return reject(dir.error());
      return Json(*dir);
    });
  });
  // Only one key is missing, so the handler runs and it is its own args.get that produces this
  // text.
  EXPECT_EQ(rejection_of(h.call("list_workspace", Json::object())),
            "invalid args `dir` for command `list_workspace`: command list_workspace missing required key dir");
  EXPECT_EQ(std::get<Json>(h.call("list_workspace", Json{{"dir", "a"}})), Json("a"));
}

// One missing key keeps the argument error's own text; several are named in one answer, before
// the handler runs, so that a caller does not learn them one call at a time.
TEST(Dispatcher, MissingKeysAreNamedTogether) {
  bool ran = false;
  Harness h([&](Dispatcher& d) {
    d.register_handler("write_wiki_page", [&](Args&) -> shell::Reply {
      ran = true;
      return null_reply();
    });
  });
  struct Case {
    Json body;
    std::string rejection;
  } cases[] = {
      {Json{{"tree", "w"}, {"id", "a"}},
       "invalid args `text` for command `write_wiki_page`: command write_wiki_page missing required key text"},
      {Json{{"id", "a"}},
       "invalid args `tree` for command `write_wiki_page`: command write_wiki_page missing required key tree "
       "(also missing: text)"},
      {Json::object(),
       "invalid args `tree` for command `write_wiki_page`: command write_wiki_page missing required key tree "
       "(also missing: id, text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // Shared by all cases, so a run in an earlier case must not count for this one.
    ran = false;
    auto reply = h.call("write_wiki_page", c.body);
    // The command needs tree, id and text. A body with two of them lacks just one, so the
    // dispatcher lets the handler run. With only id sent, tree is reported as the error and text
    // follows in the brackets.
    if (c.body.size() == 2) {
      EXPECT_TRUE(ran) << "a single missing key is the handler's to report";
      continue;
    }
    EXPECT_EQ(rejection_of(reply), c.rejection);
    EXPECT_FALSE(ran);
  }
}

TEST(Dispatcher, RegistrationOnlyForTableCommands) {
  HeadlessApp app;
  Dispatcher d(app);
  auto handler = [](Args&) -> shell::Reply { return null_reply(); };
  EXPECT_FALSE(d.register_handler("no_such_command", handler));
  EXPECT_FALSE(d.register_handler("Vault_status", handler));
  // An empty handler is refused at registration, so it cannot count as an implementation or fail
  // later when called.
  EXPECT_FALSE(d.register_handler("vault_status", Handler()));
  // The three refused attempts above left no trace.
  EXPECT_EQ(d.unhandled().size(), kCommandCount);
  EXPECT_TRUE(d.register_handler("vault_status", handler));
  EXPECT_TRUE(d.has_handler("vault_status"));
  EXPECT_EQ(d.unhandled().size(), kCommandCount - 1);
}

TEST(Dispatcher, UnregisteredCommandsAnswerNotImplementedAfterTheirArguments) {
  Harness h([](Dispatcher&) {});
  EXPECT_EQ(rejection_of(h.call("vault_status")), "notImplemented");
  // The argument error wins over notImplemented. With no handler to report it, even a single
  // missing key is reported by the dispatcher.
  EXPECT_EQ(rejection_of(h.call("open_app_window", Json::object())),
            "invalid args `route` for command `open_app_window`: command open_app_window missing required key "
            "route");
}

// Covers both paths, since vault_status runs inline and list_workspace as a task. The caller gets
// a fixed text and not the exception's own, so "boom" stays inside.
TEST(Dispatcher, AThrowingHandlerIsRejectedNotFatal) {
  Harness h([](Dispatcher& d) {
    d.register_handler("vault_status", [](Args&) -> shell::Reply { throw std::runtime_error("boom"); });
    // Parsing an unfinished object throws, which stands for an error raised by a library and not
    // by the handler itself.
    d.register_handler("list_workspace", [](Args&) -> shell::Reply { return Json::parse("{"); });
  });
  EXPECT_EQ(rejection_of(h.call("vault_status")), "internal error");
  EXPECT_EQ(rejection_of(h.call("list_workspace", Json{{"dir", ""}})), "internal error");
}

TEST(Dispatcher, RawRepliesAndHeadersPassThrough) {
  Harness h([](Dispatcher& d) {
    d.register_handler("stage_pasted", [](Args& args) -> shell::Reply {
      const shell::Bytes* body = args.raw_body();
      if (body == nullptr) return reject("invalid");
      auto it = args.headers().find("x-index");
      if (it == args.headers().end()) return reject("invalid");
      // Works on a copy, as raw_body only lends a pointer to the call's bytes.
      shell::Bytes echo = *body;
      echo.insert(echo.end(), it->second.begin(), it->second.end());
      return echo;
    });
  });
  const shell::Bytes body = {0, 1, 2, 255};
  auto reply = h.call("stage_pasted", body, {{"x-index", "7"}});
  EXPECT_EQ(std::get<shell::Bytes>(reply), (shell::Bytes{0, 1, 2, 255, '7'}));
  // The header is sent here too, so it is the missing raw body that causes the refusal: raw_body
  // gives null for a JSON call.
  EXPECT_EQ(rejection_of(h.call("stage_pasted", Json::object(), {{"x-index", "7"}})), "invalid");
}

TEST(Dispatcher, HooksReachAsynchronousTasks) {
  DispatchHooks hooks;
  // Reports two webviews for the window, the window's own and a tab. That is what makes
  // webview_window fail, and since open_app_window is asynchronous it shows that the hook is still
  // in reach inside a task.
  hooks.webviews_of = [](std::string_view window) {
    return std::vector<std::string>{std::string(window), "web-tab1"};
  };
  Harness h(
      [](Dispatcher& d) {
        d.register_handler("open_app_window", [](Args& args) -> shell::Reply {
          auto window = args.webview_window();
          if (!window) return reject(window.error());
          return Json(*window);
        });
      },
      hooks);
  EXPECT_EQ(rejection_of(h.call("open_app_window", Json{{"route", "/"}})), "current webview is not a WebviewWindow");
}

} // namespace
} // namespace lunso::dispatch
