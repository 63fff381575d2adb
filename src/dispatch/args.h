#pragma once
// Taking a command's arguments out of a call. Arguments sent by the interface are looked up
// under their camelCase keys; arguments supplied by the native side (shared state, the
// application, the calling window and web view, the whole request) are never sent.
//
//   auto path = args.get<std::string>("path");
//   if (!path) return reject(path.error());
//   auto recreate = args.optional<bool>("recreate");   // std::optional<bool>, absent for null
//   auto vault = args.state<VaultState>("VaultState");
//
// Every failure is the call's whole rejection text, ready to hand back.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/command_table.h"
#include "shell/app_handle.h"
#include "shell/invoke.h"

namespace lunso::dispatch {

using Json = shell::Json;
using StringPair = std::pair<std::string, std::string>;

// Rejection texts of the dispatcher.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key_detail(std::string_view command, std::string_view key);
std::string bytes_payload_detail(std::string_view command, std::string_view key);
std::string state_missing_text(std::string_view argument, std::string_view command);
inline constexpr std::string_view kNotWebviewWindow = "current webview is not a WebviewWindow";

// The JSON reader's words for a value ("null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map") and for a mismatch:
// "invalid type: <value>, expected <what>".
std::string describe_json(const Json& value);
std::string invalid_type_detail(const Json& value, std::string_view expected);

// What the dispatcher may ask of the shell beyond the application handle.
struct DispatchHooks {
  // The labels of every web view attached to the window with this label (its own page and
  // any web tabs). Unset: a window holds only its own page.
  std::function<std::vector<std::string>(std::string_view window_label)> webviews_of;
};

// Reads one JSON value as T; the failure is the reader's detail (without the
// "invalid args" frame). Defined for std::string, std::string_view, bool, std::uint64_t, double,
// std::vector<std::string>, std::vector<StringPair> and Json (any value).
template <typename T>
std::expected<T, std::string> read_json_as(const Json& value);
template <>
std::expected<Json, std::string> read_json_as<Json>(const Json& value);
template <>
std::expected<std::string, std::string> read_json_as<std::string>(const Json& value);
// A view into the call's own body: valid while the handler runs, without copying a long string.
template <>
std::expected<std::string_view, std::string> read_json_as<std::string_view>(const Json& value);
template <>
std::expected<bool, std::string> read_json_as<bool>(const Json& value);
template <>
std::expected<std::uint64_t, std::string> read_json_as<std::uint64_t>(const Json& value);
template <>
std::expected<double, std::string> read_json_as<double>(const Json& value);
template <>
std::expected<std::vector<std::string>, std::string> read_json_as<std::vector<std::string>>(const Json& value);
template <>
std::expected<std::vector<StringPair>, std::string> read_json_as<std::vector<StringPair>>(const Json& value);

class Args {
 public:
  // `responder` answers the call; the dispatcher passes it, a test may leave it out.
  Args(const CommandInfo& info, const shell::Invoke& call, shell::AppHandle& app, const DispatchHooks& hooks,
       const shell::Responder* responder = nullptr)
      : m_info(info), m_call(call), m_app(app), m_hooks(hooks), m_responder(responder) {}

  std::string_view command() const { return m_info.name; }
  const CommandInfo& info() const { return m_info; }

  // A required argument sent by the interface.
  template <typename T>
  std::expected<T, std::string> get(std::string_view key) const {
    auto found = lookup(key, false);
    if (!found) return std::unexpected(std::move(found.error()));
    auto value = read_json_as<T>(**found);
    if (!value) return std::unexpected(invalid(key, value.error()));
    return std::move(*value);
  }

  // An optional argument: absent when the key is missing or its value is null.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto found = lookup(key, true);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr) return std::optional<T>();
    auto value = read_json_as<T>(**found);
    if (!value) return std::unexpected(invalid(key, value.error()));
    return std::optional<T>(std::move(*value));
  }

  // Whether the call's JSON body has `key` at all (null counts as present).
  bool has_key(std::string_view key) const;

  // A required string that must be one of `choices`.
  std::expected<std::string, std::string> one_of(std::string_view key, std::span<const std::string_view> choices) const;

  // The rejection text for an argument that the owner's own reader refused (records).
  std::string invalid(std::string_view key, std::string_view detail) const {
    return invalid_args_text(key, m_info.name, detail);
  }

  // Shared state by type; `argument` names it in the rejection when it is not registered.
  template <typename S>
  std::expected<std::shared_ptr<S>, std::string> state(std::string_view argument) const {
    auto value = m_app.state().get<S>();
    if (!value) return std::unexpected(state_missing_text(argument, m_info.name));
    return value;
  }

  shell::AppHandle& app() const { return m_app; }
  const std::string& window_label() const { return m_call.window_label; }
  const std::string& webview_label() const { return m_call.webview_label; }

  // The calling window, taken as a window whose web views all bear its own label; refused
  // with kNotWebviewWindow while a web tab (shown or hidden) is attached to it.
  std::expected<std::string, std::string> webview_window() const;

  // The whole request, for the raw-body commands.
  const shell::Invoke& request() const { return m_call; }
  const shell::Headers& headers() const { return m_call.headers; }
  // The raw body, or null when the call carried JSON.
  const shell::Bytes* raw_body() const { return std::get_if<shell::Bytes>(&m_call.body); }

  // Takes over the call's answer: it is given later through the returned responder, from any
  // thread, and what the handler returns is dropped. For a synchronous command whose work
  // cannot always end on the main thread.
  shell::Responder answer_later() {
    m_later = true;
    return m_responder ? *m_responder : shell::Responder([](shell::Reply) {});
  }
  bool answered_later() const { return m_later; }

 private:
  // The value under `key`; null for an optional argument that is absent.
  std::expected<const Json*, std::string> lookup(std::string_view key, bool optional) const;

  const CommandInfo& m_info;
  const shell::Invoke& m_call;
  shell::AppHandle& m_app;
  const DispatchHooks& m_hooks;
  const shell::Responder* m_responder;
  bool m_later = false;
};

// Takes, in order, every argument the table declares for the command: the first one that
// cannot be taken gives its rejection text.
std::optional<std::string> take_declared_args(const Args& args);

// When two or more required keys are missing from a JSON call, the rejection for the first,
// naming the others after it, so that the caller learns them all at once; else none.
std::optional<std::string> several_missing_keys(const Args& args);

// Reply helpers for adapters.
inline shell::Reply reject(std::string message) { return shell::Reply(shell::Rejection{std::move(message)}); }
inline shell::Reply null_reply() { return shell::Reply(Json(nullptr)); }

} // namespace lunso::dispatch
