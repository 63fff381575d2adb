/*
 * Checks how a command's arguments are read from a call and what text the caller gets when one is
 * missing or of the wrong type. The table test sends bodies through the command harness and
 * compares whole rejection texts, so a change of a single character fails it. The later tests go
 * beneath the harness: one calls the describing function directly, and the others build an Args by
 * hand from a command's entry, a call, a headless app and hooks, then read from it. Reads give
 * either a value or an error text, and the tests unwrap whichever side they expect.
 */
#include <gtest/gtest.h>

#include <string>

#include "dispatch/args.h"
#include "dispatch/headless_app.h"

namespace lunso::dispatch {
namespace {

// Takes a view with its own length, so zero bytes inside the data are kept; the four-byte body of
// zeros in the table depends on that.
shell::Bytes bytes(std::string_view s) { return shell::Bytes(s.begin(), s.end()); }

// Serves only the failure messages, where raw bytes are named rather than printed.
std::string body_text(const shell::Body& body) {
  if (const Json* j = std::get_if<Json>(&body)) return j->dump();
  return "(bytes)";
}

// A call that succeeds gives a fixed text that no row expects, so an unexpected success shows up
// as an ordinary mismatch.
std::string answer(Harness& h, std::string_view name, shell::Body body) {
  auto reply = h.call(name, std::move(body));
  if (auto r = rejection_of(reply)) return *r;
  return "(not a rejection)";
}

// The body is held as the harness takes it, so a row can give JSON of any shape or raw bytes.
struct Case {
  const char* command;
  shell::Body body;
  std::string expected;  // the whole rejection text
};

// Commands not built yet still take their declared arguments, so each argument error
// shows exactly as it will once the owner answers.
TEST(Args, ArgumentsAreTakenByKeyWithExactRejections) {
  // This rejection comes from the command itself, after its arguments were accepted. A row that
  // expects it therefore says that the body passed the argument checks, and it holds only as long
  // as the command gives this answer.
  const std::string ok = "notImplemented";
  // Keys are matched exactly, so "Dir" doesn't stand for "dir", and extra keys are ignored. A body
  // that is an array, a string or null is treated as an object without the key. A null under a
  // required key is present but of the wrong type, and so has another text than a missing key; for
  // an optional argument, null and missing both pass. A raw-bytes body is refused even when the
  // argument is optional, as with `limit`.
  const Case cases[] = {
      // missing, extra keys, bodies that are not objects
      {"list_workspace", Json::object(),
       "invalid args `dir` for command `list_workspace`: command list_workspace missing required key dir"},
      {"list_workspace", Json{{"dir", "notes"}}, ok},
      {"list_workspace", Json{{"dir", "notes"}, {"extra", 1}, {"Dir", false}}, ok},
      {"list_workspace", Json{{"Dir", "notes"}},
       "invalid args `dir` for command `list_workspace`: command list_workspace missing required key dir"},
      {"list_workspace", Json::array({"notes"}),
       "invalid args `dir` for command `list_workspace`: command list_workspace missing required key dir"},
      {"list_workspace", Json("notes"),
       "invalid args `dir` for command `list_workspace`: command list_workspace missing required key dir"},
      {"list_workspace", Json(nullptr),
       "invalid args `dir` for command `list_workspace`: command list_workspace missing required key dir"},
      {"list_workspace", Json{{"dir", nullptr}},
       "invalid args `dir` for command `list_workspace`: invalid type: null, expected a string"},
      // the first argument in parameter order is reported first
      {"create_workspace", Json::object(),
       "invalid args `name` for command `create_workspace`: command create_workspace missing required key name "
       "(also missing: inPicked)"},
      {"create_workspace", Json{{"name", "A"}},
       "invalid args `inPicked` for command `create_workspace`: command create_workspace missing required key "
       "inPicked"},
      // raw bytes where a JSON argument is expected (optional ones too)
      {"list_workspace", bytes("dir"),
       "invalid args `dir` for command `list_workspace`: command list_workspace expected a value for key dir but "
       "the IPC call used a bytes payload"},
      {"list_workspace_files", bytes(""),
       "invalid args `limit` for command `list_workspace_files`: command list_workspace_files expected a value for "
       "key limit but the IPC call used a bytes payload"},
      // raw-body commands judge their body themselves
      {"put_version_parts", bytes(std::string_view("\0\0\0\0", 4)), ok},
      {"put_version_parts", Json::object(), ok},
      {"stage_pasted", Json{{"x", 1}}, ok},
      // optional arguments: left out or null
      {"list_workspace_files", Json::object(), ok},
      {"write_workspace_text", Json{{"path", "a.md"}, {"content", ""}, {"recreate", nullptr}}, ok},
      {"agent_claim_chat", Json{{"chat", nullptr}}, ok},
      {"write_workspace_text", Json{{"path", "a.md"}, {"content", ""}, {"recreate", "1"}},
       "invalid args `recreate` for command `write_workspace_text`: invalid type: string \"1\", expected a "
       "boolean"},
      // the reader's type messages
      {"show_screen", Json{{"on", "yes"}},
       "invalid args `on` for command `show_screen`: invalid type: string \"yes\", expected a boolean"},
      {"show_screen", Json{{"on", 1}}, "invalid args `on` for command `show_screen`: invalid type: integer `1`, expected a boolean"},
      {"show_screen", Json{{"on", "a\"b\n"}},
       "invalid args `on` for command `show_screen`: invalid type: string \"a\\\"b\\n\", expected a boolean"},
      {"show_screen", Json{{"on", Json::object()}},
       "invalid args `on` for command `show_screen`: invalid type: map, expected a boolean"},
      {"show_screen", Json{{"on", true}}, ok},
      {"focus_app_window", Json{{"label", Json::array()}},
       "invalid args `label` for command `focus_app_window`: invalid type: sequence, expected a string"},
      {"agent_stop", Json{{"run", "1"}},
       "invalid args `run` for command `agent_stop`: invalid type: string \"1\", expected u64"},
      {"agent_stop", Json{{"run", -1}}, "invalid args `run` for command `agent_stop`: invalid value: integer `-1`, expected u64"},
      {"agent_stop", Json{{"run", 1.5}},
       "invalid args `run` for command `agent_stop`: invalid type: floating point `1.5`, expected u64"},
      {"agent_stop", Json{{"run", 5.0}},
       "invalid args `run` for command `agent_stop`: invalid type: floating point `5.0`, expected u64"},
      {"agent_stop", Json{{"run", 18446744073709551615ull}}, ok},
      {"web_place", Json{{"id", "t"}, {"x", true}, {"y", 0}, {"width", 1}, {"height", 1}, {"visible", true}},
       "invalid args `x` for command `web_place`: invalid type: boolean `true`, expected f64"},
      {"web_place", Json{{"id", "t"}, {"x", -3}, {"y", 0.5}, {"width", 1}, {"height", 1}, {"visible", false}}, ok},
      // lists and pairs
      {"spell_check", Json{{"text", "x"}, {"languages", Json::array({"en", nullptr})}},
       "invalid args `languages` for command `spell_check`: invalid type: null, expected a string"},
      {"spell_check", Json{{"text", "x"}, {"languages", "en"}},
       "invalid args `languages` for command `spell_check`: invalid type: string \"en\", expected a sequence"},
      {"read_wiki_pages", Json{{"pages", Json::array({Json::array({"a", "b"})})}}, ok},
      {"read_wiki_pages", Json{{"pages", Json::array({Json::array({"a"})})}},
       "invalid args `pages` for command `read_wiki_pages`: invalid length 1, expected a tuple of size 2"},
      {"read_wiki_pages", Json{{"pages", Json::array({Json::array({"a", "b", "c"})})}},
       "invalid args `pages` for command `read_wiki_pages`: invalid length 3, expected fewer elements in array"},
      {"read_wiki_pages", Json{{"pages", Json::array({Json::array({1, "b"})})}},
       "invalid args `pages` for command `read_wiki_pages`: invalid type: integer `1`, expected a string"},
      {"read_wiki_pages", Json{{"pages", Json::array({"ab"})}},
       "invalid args `pages` for command `read_wiki_pages`: invalid type: string \"ab\", expected a tuple of size 2"},
      {"read_wiki_pages", Json{{"pages", Json{{"a", "b"}}}},
       "invalid args `pages` for command `read_wiki_pages`: invalid type: map, expected a sequence"},
      // a string out of a fixed set
      {"attach_pending", Json{{"onConflict", "keepBoth"}}, ok},
      {"attach_pending", Json{{"onConflict", "merge"}},
       "invalid args `onConflict` for command `attach_pending`: unknown variant `merge`, expected one of "
       "`replace`, `keepBoth`, `useExisting`, `cancel`"},
      {"attach_pending", Json{{"onConflict", "KeepBoth"}},
       "invalid args `onConflict` for command `attach_pending`: unknown variant `KeepBoth`, expected one of "
       "`replace`, `keepBoth`, `useExisting`, `cancel`"},
      // a record: only its outer shape is checked before the owner reads it
      {"agent_start", Json::object(),
       "invalid args `opts` for command `agent_start`: command agent_start missing required key opts"},
      {"agent_start", Json{{"opts", nullptr}},
       "invalid args `opts` for command `agent_start`: invalid type: null, expected struct StartOptions"},
      {"agent_start", Json{{"opts", 5}},
       "invalid args `opts` for command `agent_start`: invalid type: integer `5`, expected struct StartOptions"},
      {"agent_start", Json{{"opts", Json::object()}}, ok},
  };
  Harness h;
  // Numbers are judged by kind first and range second. For a u64, -1 is an integer out of range
  // and gives "invalid value", while 5.0 is a floating point number and gives "invalid type"
  // although it is whole. The largest u64, 2^64 - 1 = 18446744073709551615, must pass, so it can't
  // go through a signed integer or a double. An f64 takes integers such as -3. Pairs have a text
  // for each wrong length: one element is too short for a tuple of size 2, three are more than
  // expected.
  for (const Case& c : cases) {
    // The row is const, so its body is copied into the call and is still there for the failure
    // message.
    EXPECT_EQ(answer(h, c.command, c.body), c.expected) << c.command << " " << body_text(c.body);
  }
}

TEST(Args, ReaderDescribesValues) {
  // These descriptions are the part of a type error before "expected". Signed and unsigned numbers
  // both read as "integer", and a whole floating point number keeps its ".0", so 1200.0 can't be
  // mistaken for 1200. A byte that isn't UTF-8 is replaced: "\xff" becomes the three bytes EF BF
  // BD, the replacement character.
  const std::pair<Json, std::string> cases[] = {
      {Json(nullptr), "null"},
      {Json(false), "boolean `false`"},
      {Json(7u), "integer `7`"},
      {Json(-7), "integer `-7`"},
      {Json(0.1), "floating point `0.1`"},
      {Json(1200.0), "floating point `1200.0`"},
      {Json(1e300), "floating point `1e+300`"},
      {Json("é"), "string \"é\""},
      {Json(std::string("\xff")), "string \"\xEF\xBF\xBD\""},  // invalid UTF-8 never throws
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe_json(value), text);
}

TEST(Args, AdaptersReadTypedValuesAndAbsentOptionals) {
  HeadlessApp app;
  shell::Invoke call;
  call.command = "write_workspace_text";
  // Holds more than the command needs: `n` and `pairs` are there so that other types can be read
  // from the same body.
  call.body = Json{{"path", "a.md"}, {"content", "x"}, {"recreate", nullptr}, {"n", 3}, {"pairs", Json::array({Json::array({"a", "b"})})}};
  call.window_label = "win-2";
  call.webview_label = "win-2";
  DispatchHooks hooks;
  // The lookup result is dereferenced unchecked, so the command named above has to be a known one.
  Args args(*find_command(call.command), call, app, hooks);

  EXPECT_EQ(args.get<std::string>("path").value(), "a.md");
  // There are two layers here: the outer value() says that reading didn't fail, and the empty
  // optional inside says that nothing was given. A null and a missing key end up the same.
  EXPECT_EQ(args.optional<bool>("recreate").value(), std::nullopt);
  EXPECT_EQ(args.optional<bool>("missing").value(), std::nullopt);
  // The same 3 is read as an integer and then as a double, so the requested type decides the
  // conversion and reading doesn't use the value up.
  EXPECT_EQ(args.get<std::uint64_t>("n").value(), 3u);
  EXPECT_EQ(args.get<double>("n").value(), 3.0);
  EXPECT_EQ(args.get<std::vector<StringPair>>("pairs").value(), (std::vector<StringPair>{{"a", "b"}}));
  EXPECT_EQ(args.get<Json>("recreate").value(), Json(nullptr));  // a record reader sees null as it was sent
  EXPECT_EQ(args.window_label(), "win-2");
  // A JSON body has no raw form, which is reported as a null pointer rather than an error.
  EXPECT_EQ(args.raw_body(), nullptr);
  // Succeeds with no hooks set and with equal window and webview labels.
  EXPECT_EQ(args.webview_window().value(), "win-2");
}

// A local type is enough, because shared state is found by its C++ type; the default of 1 lets the
// test recognise the object it gets back.
struct VaultLike {
  int value = 1;
};

TEST(Args, SharedStateByTypeNamesTheArgumentWhenMissing) {
  HeadlessApp app;
  shell::Invoke call;
  call.command = "vault_status";
  DispatchHooks hooks;
  Args args(*find_command(call.command), call, app, hooks);
  // The string only names the state in the error text, while the template argument decides what is
  // looked up. That is why "VaultState" can go with a different type here.
  EXPECT_EQ(args.state<VaultLike>("VaultState").error(), "`vault_status` cannot run here: its `VaultState` is not set up in this process");
  // Added after `args` was built and still found by it, so the state is looked up at the time of
  // the request and not when the Args is made.
  app.state().manage(std::make_shared<VaultLike>());
  EXPECT_EQ(args.state<VaultLike>("VaultState").value()->value, 1);
}

TEST(Args, WebviewWindowRefusedWhileAWebTabIsAttached) {
  HeadlessApp app;
  shell::Invoke call;
  call.command = "show_screen";
  call.body = Json{{"on", true}};
  call.window_label = "main";
  call.webview_label = "main";
  // The window's own webview and one web tab. With a second webview attached, the window no longer
  // counts as a single webview window.
  std::vector<std::string> attached = {"main", "web-t1"};
  DispatchHooks hooks;
  // Captures the list by reference, so the change made further down reaches the hook that `args`
  // already works with.
  hooks.webviews_of = [&](std::string_view label) {
    EXPECT_EQ(label, "main");
    return attached;
  };
  Args args(*find_command(call.command), call, app, hooks);
  // The same object is asked twice, refusing first and then answering "main" once the list has one
  // entry. The attached webviews must therefore be asked for at each request; a result kept from
  // the first one would fail the second check.
  EXPECT_EQ(args.webview_window().error(), "current webview is not a WebviewWindow");
  attached = {"main"};  // the last web tab closed
  EXPECT_EQ(args.webview_window().value(), "main");
}

} // namespace
} // namespace lunso::dispatch
