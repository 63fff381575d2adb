/*
 * Runs the browser sign-in of "claude" and "codex" as a child process and signs out of four
 * providers. A start fills the single slot agents->login, two threads read the child's output and
 * send "agent-login" events to the window, and a third waits for the exit and sends "done". Codes
 * typed by the user go back through the child's input. The slot is touched only under login_mutex,
 * and whoever empties or refills it decides whether the exit is still reported.
 */
#include "desktop/agent/login.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "desktop/agent/keys.h"
#include "desktop/agent/opencode.h"
#include "desktop/agent/providers.h"

namespace lunso::agent {
namespace {

constexpr std::size_t kReadSize = 4096;
// Above 65536 bytes the kept output is cut back to about its last 32768, so a chatty tool cannot
// grow it without end and cuts stay rare.
constexpr std::size_t kKeepAbove = 65536;
constexpr std::size_t kKeepBack = 32768;

// Shared by the readers of stdout and stderr; the mutex guards all fields. Both streams land in
// one text, so a link or prompt is reported once whichever stream prints it.
struct LoginOutput {
  std::mutex mutex;
  std::string text;
  bool url_sent = false;
  std::size_t prompts = 0;
};

void send_login(shell::AppHandle& app, std::string_view label, const base::Json& payload) {
  app.emit_to(label, "agent-login", payload);
}

base::Json done_event(bool ok) {
  base::Json out = base::Json::object();
  out["kind"] = "done";
  out["ok"] = ok;
  return out;
}

// Counts matches that do not overlap, so the caller can tell a repeated prompt from one it already
// reported.
std::size_t count_prompts(std::string_view text) {
  constexpr std::string_view kPrompt = "Paste code";
  std::size_t count = 0;
  for (std::size_t at = text.find(kPrompt); at != std::string_view::npos; at = text.find(kPrompt, at + kPrompt.size())) {
    ++count;
  }
  return count;
}

// Runs until end of file or a read error, and owns its pipe end. The whole kept text is searched
// again after each read, so a prompt split as "Paste c" and "ode" is found once its second half
// arrives.
void read_login_output(shell::AppHandle& app, std::string label, base::Fd fd, std::shared_ptr<LoginOutput> output) {
  char buf[kReadSize];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(output->mutex);
    std::string& text = output->text;
    text += base::lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n)));
    if (text.size() > kKeepAbove) {
      // With 70000 bytes the cut starts at 37232, then moves past UTF-8 continuation bytes so the
      // tail begins on a whole character.
      std::size_t cut = text.size() - kKeepBack;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
      text.erase(0, cut);
    }
    // Stripping works on a copy: an escape sequence still incomplete at the end stays in the raw
    // text and is judged again with the next read.
    const std::string cleaned = strip_escapes(text);
    if (!output->url_sent) {
      if (auto url = first_url(cleaned)) {
        output->url_sent = true;
        base::Json event = base::Json::object();
        event["kind"] = "url";
        event["url"] = *url;
        send_login(app, label, event);
      }
    }
    // Only a count above the highest so far sends "code"; the same prompt seen again in the kept
    // text does not.
    if (std::size_t prompts = count_prompts(cleaned); prompts > output->prompts) {
      output->prompts = prompts;
      base::Json event = base::Json::object();
      event["kind"] = "code";
      send_login(app, label, event);
    }
  }
}

void wait_for_login_exit(shell::AppHandle& app, std::string label, std::vector<std::thread> readers, ChildRef child,
                         std::shared_ptr<Agents> agents) {
  // Joining first puts every "url" and "code" event ahead of "done".
  for (auto& reader : readers) {
    if (reader.joinable()) reader.join();
  }
  bool ok = false;
  {
    std::lock_guard lock(child->mutex);
    auto status = child->process.wait();
    // A failed wait, death by a signal and a nonzero exit code all count as not signed in.
    ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
  std::lock_guard lock(agents->login_mutex);
  // The child is compared, not the label: after a cancel or a newer start the slot no longer holds
  // this child, and its exit must not clear or report another sign-in.
  if (agents->login && agents->login->child == child) {
    agents->login.reset();
    send_login(app, label, done_event(ok));
  }
}

// Ends a sign-in taken out of the slot; its window, when another than `label`, learns it is over.
void end_replaced(shell::AppHandle& app, Run& old, std::string_view label) {
  end_tree(old.child, old.pid);
  // The same window is starting anew, and a "done" now would look like the end of its new sign-in.
  if (old.label != label) send_login(app, old.label, done_event(false));
}

// The id becomes the last part of a request path, so "/", "?", "%" and the dot names, which would
// change the path, are refused.
bool credential_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// An error means the server or its first list could not be had; false means a sign-in may remain,
// and earlier deletions are not undone.
std::expected<bool, std::string> opencode_logout(const ToolContext& ctx) {
  auto server = opencode_serve(std::nullopt, false, ctx);
  if (!server) return std::unexpected(std::move(server.error()));
  auto ids = server_signins(*server, ctx);
  if (!ids) return std::unexpected(std::move(ids.error()));
  // All ids are checked before the first deletion, so one bad id leaves every sign-in in place.
  for (const auto& id : *ids) {
    if (!credential_id_ok(id)) return false;
  }
  const bool prefixed = server->api() == OpenCodeApi::Prefixed;
  for (const auto& id : *ids) {
    auto reply = opencode_request(server->port(), server->password(), "DELETE",
                                  (prefixed ? "/api/credential/" : "/auth/") + id, "", ctx.opencode);
    // The prefixed API confirms with status 200 or 204; the other must also answer with the body
    // "true".
    bool deleted = reply && (prefixed ? (reply->status == 200 || reply->status == 204)
                                      : (reply->status == 200 && base::trim(reply->body) == "true"));
    if (!deleted) return false;
  }
  // The list is read again, and only an empty one counts as signed out.
  auto after = server_signins(*server, ctx);
  return after && after->empty();
}

} // namespace

std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // One whole character from `i` (escape parts are ASCII; other characters are copied whole).
  auto char_len = [&](std::size_t at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length: 0xE2 shifted right by 4 is 0xE, so 3 bytes. A stray byte
    // counts as 1, so the scan always advances.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    while (n > 1 && at + n > text.size()) --n;
    return n;
  };
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      out.push_back(text[i++]);
      continue;
    }
    if (i + 1 >= text.size()) break;  // a lone ESC at the end
    char next = text[i + 1];
    i += 2;
    // ESC "[" runs through its first letter: ESC "[1;31mhi" leaves "hi".
    if (next == '[') {
      while (i < text.size() && !is_letter(text[i])) i += char_len(i);
      if (i < text.size()) ++i;
    } else if (next == ']') {
      while (i < text.size() && text[i] != '\x07' && text[i] != '\x1b') i += char_len(i);
      // ESC "]" ends at BEL, or at ESC plus one character; without either, the rest of the text is
      // dropped.
      if (i < text.size()) {
        if (text[i] == '\x07') {
          ++i;
        } else {
          ++i;  // the ESC
          if (i < text.size()) i += char_len(i);  // and the one character after it
        }
      }
    } else {
      // ESC and the one character after it; a multi-byte character goes whole.
      i += char_len(i - 1) - 1;
    }
  }
  return out;
}

std::optional<std::string> first_url(std::string_view text) {
  std::size_t start = text.find("https://");
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = start + 8;
  while (end < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[end]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    if (end + n > text.size()) n = text.size() - end;
    // White space outside ASCII takes several bytes, so each character is decoded whole before the
    // test.
    auto decoded = base::decode_utf8(text.substr(end, n));
    if (decoded.size() == 1 && base::is_white_space(decoded[0])) break;
    end += n;
  }
  return std::string(text.substr(start, end - start));
}

std::expected<void, std::string> login_start(shell::AppHandle& app, const std::shared_ptr<Agents>& agents,
                                             const std::string& label, std::string_view provider,
                                             const ToolContext& ctx) {
  // The tool is looked up before the slot is touched: a bad provider or missing tool leaves a
  // running sign-in alone.
  base::ChildSpec cmd;
  if (provider == "claude") {
    auto found = find_claude(true, ctx);
    if (!found) return std::unexpected(std::string("claude-not-found"));
    cmd = agent_command(*found, true, ctx);
    cmd.argv.insert(cmd.argv.end(), {"auth", "login"});
  } else if (provider == "codex") {
    auto command = codex_command({"login"}, true, ctx);
    if (!command) return std::unexpected(std::move(command.error()));
    cmd = std::move(*command);
  } else {
    return std::unexpected(std::string("bad provider"));
  }
  cmd.in = base::Stdio::Pipe;
  cmd.out = base::Stdio::Pipe;
  cmd.err = base::Stdio::Pipe;
  cmd.new_group = true;

  {
    std::lock_guard lock(agents->login_mutex);
    std::optional<Run> old = std::move(agents->login);
    // A moved-from optional still holds a value, so the slot must be emptied explicitly.
    agents->login.reset();
    if (old) end_replaced(app, *old, label);
  }

  auto child = linux_spawner::spawn(std::move(cmd));
  if (!child) return std::unexpected(std::move(child.error()));
  if (!child->in) return std::unexpected(std::string("no stdin"));
  auto [input, writer] = stdin_writer(std::move(child->in));
  writer.detach();
  if (!child->out) return std::unexpected(std::string("no stdout"));
  if (!child->err) return std::unexpected(std::string("no stderr"));
  auto shared = std::make_shared<SharedChild>(child->pid);
  const auto pid = static_cast<std::uint32_t>(child->pid);

  {
    std::lock_guard lock(agents->login_mutex);
    // Another start stored its sign-in meanwhile: end it rather than leave it running unseen.
    if (agents->login) end_replaced(app, *agents->login, label);
    // Stored before the threads start; otherwise a child that exits at once would find no slot to
    // clear and its "done" would be lost.
    agents->login = Run{std::move(input), label, std::nullopt, pid, shared};
  }

  auto output = std::make_shared<LoginOutput>();
  std::vector<std::thread> readers;
  for (base::Fd* fd : {&child->out, &child->err}) {
    try {
      readers.emplace_back(read_login_output, std::ref(app), label, std::move(*fd), output);
    } catch (...) {
    }
  }
  try {
    // The detached threads hold `app` by reference, so it must outlive them; `agents` is kept
    // alive by its shared pointer.
    std::thread(wait_for_login_exit, std::ref(app), label, std::move(readers), shared, agents).detach();
  } catch (...) {
  }
  return {};
}

std::expected<void, std::string> login_code(Agents& agents, std::string_view label, std::string_view code) {
  std::u32string kept;
  for (char32_t c : base::decode_utf8(code)) {
    // Line breaks inside a pasted code go too, so the tool gets one line: "ab", CR LF, "cd" is
    // sent as "abcd" and one newline.
    if (!base::is_control(c)) kept.push_back(c);
  }
  std::optional<InputSender> sender;
  {
    std::lock_guard lock(agents.login_mutex);
    if (!agents.login || agents.login->label != label) return std::unexpected(std::string("not signing in"));
    // The sender is copied out so that sending happens without login_mutex held.
    sender = agents.login->input;
  }
  std::string line(base::trim(base::encode_utf8(kept)));
  line.push_back('\n');
  if (!sender->send(std::move(line))) return std::unexpected(std::string("not signing in"));
  return {};
}

void login_cancel(Agents& agents, std::string_view label) {
  std::lock_guard lock(agents.login_mutex);
  if (!agents.login || agents.login->label != label) return;
  Run run = std::move(*agents.login);
  // With the slot empty the waiting thread sends no "done"; the window that cancels gets no event.
  agents.login.reset();
  kill_tree_later(run.child, run.pid);
}

std::expected<bool, std::string> logout(std::string_view provider, const ToolContext& ctx) {
  if (provider == "claude") {
    auto found = find_claude(true, ctx);
    if (!found) return std::unexpected(std::string("claude-not-found"));
    base::ChildSpec cmd = agent_command(*found, true, ctx);
    cmd.argv.insert(cmd.argv.end(), {"auth", "logout"});
    auto answer = ctx.run_status(std::move(cmd));
    // A command that gave no answer is reported as false, not as an error.
    return answer && answer->first;
  }
  if (provider == "codex") {
    auto cmd = codex_command({"logout"}, true, ctx);
    if (!cmd) return std::unexpected(std::move(cmd.error()));
    auto answer = ctx.run_status(std::move(*cmd));
    return answer && answer->first;
  }
  if (provider == "deepseek") {
    if (auto written = write_dsh_env_key(std::nullopt, ctx); !written) return std::unexpected(std::move(written.error()));
    // The key may also come from ".credentials.yaml" or the environment, which this leaves alone,
    // so the result can be false after a good write.
    return !dsh_key(ctx).has_value();
  }
  if (provider == "opencode") return opencode_logout(ctx);
  return std::unexpected(std::string("bad provider"));
}

} // namespace lunso::agent
