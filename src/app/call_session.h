#pragma once
// The command harness behind `lunso-call`: the application without a display, driven by one
// JSON object per input line and answering one JSON line per call, with every event emitted
// meanwhile on a line of its own.
//
//   in:  {"cmd": name, "args": object or null, "bytes": base64, "headers": object, "label": "main"}
//   out: {"ok": value} | {"bytes": base64} | {"err": text}
//        {"event": name, "to": label or null, "payload": value}
#include <expected>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "shell/invoke.h"

namespace lunso::app {

// One parsed input line.
struct CallLine {
  std::string cmd;
  shell::Body body;
  shell::Headers headers;
  std::string label = "main";
};

// One call of the usage text's example: an input line and the answer line it gets.
struct CallExample {
  std::string_view in;
  std::string_view out;
};
inline constexpr CallExample kCallExamples[] = {
    {R"({"cmd":"desktop_os"})", R"({"ok":"linux"})"},
    {R"({"cmd":"nope","args":{"a":1}})", R"({"err":"Command nope not found"})"},
};

// What `lunso-call --help` prints: the line formats above and the example.
std::string call_usage();

// The call of an input line, or the text of what is wrong with it.
std::expected<CallLine, std::string> parse_call_line(std::string_view line);
// The output line of a reply (without the line feed).
std::string reply_line(const shell::Reply& reply);

// The endpoint file name a session uses in `data_dir` when another process of the program holds
// that folder (the application beside this executable holds its single-instance lock, or the
// published endpoint file names a port that accepts): "mcp-endpoint.lunso-call-<pid>.json".
// None: the folder is free and the session publishes the program's own file.
std::optional<std::string> own_endpoint_file(const std::string& data_dir);

// Runs the setup steps that need no display against the XDG folders of the environment, then
// the calls of `in` until its end or a command that ends the program, then the exit steps.
// Answers the process status: the one a command asked for ("quit_app": 0), 0 at the end of
// input, 101 when the setup failed (its report goes to `err`).
int run_call_session(std::istream& in, std::ostream& out, std::ostream& err);

} // namespace lunso::app
