#pragma once
// What every plug-in command needs: its arguments taken out of the call, the texts of a bad
// argument, and running blocking work off the main thread with the answer sent back.
// Pure C++: the plug-in cores and their tests use it without GTK.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"
#include "shell/invoke.h"

namespace lunso::shell::plugins {

// A plug-in's commands as the shell routes them: false when the plug-in has no such command.
using CommandRoute = std::function<bool(AppHandle&, std::string_view command, Invoke&&, Responder)>;

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);

// The arguments of one call, read by key. Every failure is the call's whole rejection text.
class CallArgs {
 public:
  CallArgs(std::string_view command, const Invoke& call);

  std::string_view command() const { return m_command; }
  // The call carried raw bytes instead of a JSON object.
  bool raw() const { return m_bytes != nullptr; }
  const Bytes* bytes() const { return m_bytes; }
  // A request header (names are lower-cased by the bridge).
  std::optional<std::string> header(std::string_view name) const;

  // The member `key` of the argument object; nullptr when missing or null.
  const Json* find(std::string_view key) const;
  // A nested object's member (for "options"); nullptr when missing or null.
  const Json* find_in(std::string_view object_key, std::string_view key) const;

  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const;
  std::expected<std::uint64_t, std::string> uint(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_uint(std::string_view key) const;
  std::expected<std::int64_t, std::string> int64(std::string_view key) const;
  std::expected<double, std::string> number(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> strings(std::string_view key) const;
  std::expected<Json, std::string> value(std::string_view key) const;  // any JSON value, required

  // The same readers over an "options"-like nested object; a missing object reads as empty.
  std::expected<std::optional<std::string>, std::string> option_string(std::string_view object_key,
                                                                      std::string_view key) const;
  std::expected<std::optional<bool>, std::string> option_bool(std::string_view object_key,
                                                             std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> option_uint(std::string_view object_key,
                                                                      std::string_view key) const;

  std::string missing(std::string_view key) const;
  std::string wrong_type(std::string_view key, const Json& value, std::string_view expected) const;

 private:
  std::string m_command;
  const Json* m_object = nullptr;  // null for raw calls and for a JSON body that is no object
  const Bytes* m_bytes = nullptr;
  const Json* m_body = nullptr;
  const Headers* m_headers = nullptr;
};

// Runs `work` on the blocking pool and answers the call with its result; a failure of the
// work itself (an exception) is answered as a rejection, never thrown across threads.
void answer_blocking(AppHandle& app, Responder responder, std::function<Reply()> work);

// A rejection reply.
inline Reply reject(std::string text) { return Reply(Rejection{std::move(text)}); }

// Percent-decodes "%XX" sequences (for values a raw call sends in headers).
std::string percent_decode(std::string_view text);

} // namespace lunso::shell::plugins
