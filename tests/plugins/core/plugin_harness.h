/*
 * Turns an asynchronous plug-in command into a plain function call for tests. A test registers
 * routes with add, and call then builds an Invoke, passes it through the access tables, picks the
 * route by the plug-in part of the name and runs the app's loop until the responder has filled a
 * slot. Refusals, unknown commands and timeouts come back as a Rejection, so the small readers
 * below can take any outcome apart. Routes must be added before the call that needs them.
 */
#pragma once
// Calls plug-in commands the way a page would, without windows: the program's access check
// first, then the plug-in's route, with the reply as the page would see it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "acl/access_control.h"
#include "dispatch/headless_app.h"
#include "plugins/plugin_args.h"
#include "support/temp_dir.h"

namespace lunso::shell::plugins::testing {

using dispatch::Caller;

// Built on first use and shared by every harness in the process; a failed build aborts the run,
// since no call could be checked without the tables.
inline const acl::AccessTables& tables() {
  static const acl::AccessTables t = [] {
    auto built = acl::build_access_tables();
    if (!built) std::abort();
    return *built;
  }();
  return t;
}

class PluginHarness {
 public:
  PluginHarness() : m_access(tables()) {}

  void add(std::string name, CommandRoute route) { m_routes[std::move(name)] = std::move(route); }
  dispatch::HeadlessApp& app() { return m_app; }
  // The events emitted since the harness was made.
  std::vector<dispatch::RecordedEvent> events() const { return m_log.events(); }

  Reply call(std::string_view name, Body body = Json::object(), Headers headers = {}, Caller caller = {}) {
    Invoke invoke;
    invoke.command = std::string(name);
    invoke.body = std::move(body);
    invoke.headers = std::move(headers);
    invoke.webview_label = caller.webview_label;
    invoke.window_label = caller.window_label;
    invoke.origin = caller.origin;
    invoke.local_origin = m_access.is_local_origin(caller.origin);
    // A refusal returns before the route lookup, so the plug-in never sees a refused command.
    if (auto refusal = m_access.check(invoke)) return Reply(Rejection{*refusal});
    const std::string command(name);
    std::string plugin, sub;
    if (command.starts_with("plugin:")) {
      auto bar = command.find('|');
      if (bar != std::string::npos) {
        // For "plugin:sql|load" the bar is at 10, so the plug-in is the 3 characters from 7,
        // "sql", and the rest is "load". Without the prefix or the bar both stay empty.
        plugin = command.substr(7, bar - 7);
        sub = command.substr(bar + 1);
      }
    }
    auto it = m_routes.find(plugin);
    if (it == m_routes.end()) return Reply(Rejection{"Command " + command + " not found"});
    struct Slot {
      std::mutex m;
      std::optional<Reply> reply;
    };
    // Shared with the responder, because a reply may come after call has given up waiting and its
    // locals are gone.
    auto slot = std::make_shared<Slot>();
    auto* app = &m_app;
    Responder responder([slot, app](Reply r) {
      {
        // The lock ends before wake, so the waiting predicate can take it at once.
        std::lock_guard lock(slot->m);
        slot->reply = std::move(r);
      }
      app->wake();
    });
    if (!it->second(m_app, sub, std::move(invoke), responder)) return Reply(Rejection{"Command " + command + " not found"});
    bool answered = m_app.run_until(
        [&] {
          std::lock_guard lock(slot->m);
          return slot->reply.has_value();
        },
        std::chrono::seconds(20));
    if (!answered) return Reply(Rejection{"no answer"});
    std::lock_guard lock(slot->m);
    return std::move(*slot->reply);
  }

 private:
  dispatch::HeadlessApp m_app;
  // Must follow m_app: members are built in declaration order and the log is made from the app.
  dispatch::EventLog m_log{m_app};
  acl::AccessControl m_access;
  std::map<std::string, CommandRoute, std::less<>> m_routes;
};

inline std::optional<std::string> rejection(const Reply& r) {
  if (auto* x = std::get_if<Rejection>(&r)) return x->message;
  return std::nullopt;
}

inline std::optional<Json> json(const Reply& r) {
  if (auto* x = std::get_if<Json>(&r)) return *x;
  return std::nullopt;
}

inline std::optional<std::string> bytes_text(const Reply& r) {
  if (auto* x = std::get_if<Bytes>(&r)) return std::string(x->begin(), x->end());
  return std::nullopt;
}

struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("lunso-plugins") {}
};

inline void write_file(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A file that cannot be opened gives nullopt, while an empty one gives an empty string.
inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace lunso::shell::plugins::testing
