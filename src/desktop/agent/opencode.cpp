#include "desktop/agent/opencode.h"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <thread>

#include "base/json.h"
#include "base/net.h"
#include "base/os_error.h"
#include "base/text.h"
#include "desktop/agent/launch.h"
#include "desktop/agent/password.h"

extern char** environ;

namespace lunso::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What is left until `deadline`, at least a millisecond: a zero limit would mean no limit.
std::chrono::milliseconds left_until(base::Deadline deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), 1ms);
}

std::string connect_error(int err) {
  if (err == ETIMEDOUT) return "connection timed out";
  return base::os_error_text(err);
}

std::string basic_credentials(std::string_view password) {
  std::string plain = "opencode:" + std::string(password);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(plain.data()), plain.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

// The whole lower-cased first line of `head` that begins with `name`; empty when none does.
std::string header_line(std::string_view head, std::string_view name) {
  while (!head.empty()) {
    std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string lower = base::ascii_lower(line);
    if (lower.starts_with(name)) return lower;
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  return {};
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

bool is_json_ok(const std::expected<OpenCodeReply, std::string>& reply) {
  return reply && reply->status == 200 && reply->json;
}

} // namespace

struct ServeAccess {
  static void set_api(OpenCodeServer& server, OpenCodeApi api) { server.m_api = api; }
};

std::expected<std::string, std::string> dechunk(std::string_view text) {
  std::string out;
  for (;;) {
    std::size_t line_end = text.find("\r\n");
    if (line_end == std::string_view::npos) return std::unexpected(std::string("bad chunk"));
    std::string_view size_text = text.substr(0, line_end);
    size_text = base::trim(size_text.substr(0, size_text.find(';')));
    auto size = parse_hex(size_text);
    if (!size) return std::unexpected(std::string("bad chunk size"));
    if (*size == 0) return out;
    text.remove_prefix(line_end + 2);
    if (*size > text.size()) return std::unexpected(std::string("short chunk"));
    const std::size_t n = static_cast<std::size_t>(*size);
    if (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
      return std::unexpected(std::string("short chunk"));
    }
    out.append(text.substr(0, n));
    text.remove_prefix(n);
    if (!text.starts_with("\r\n")) return std::unexpected(std::string("bad chunk end"));
    text.remove_prefix(2);
  }
}

std::expected<OpenCodeReply, std::string> opencode_request(std::uint16_t port, std::string_view password,
                                                           std::string_view method, std::string_view path,
                                                           std::string_view body, const OpenCodeLimits& limits,
                                                           std::optional<base::Deadline> by) {
  const base::Deadline deadline = std::min(Clock::now() + limits.request, by.value_or(base::Deadline::max()));
  auto fd = base::connect_loopback(port, std::min<std::chrono::milliseconds>(2000ms, left_until(deadline)));
  if (!fd) return std::unexpected(connect_error(fd.error()));
  // The port was free when it was chosen; anyone may have taken it since. The password and
  // any key go only to a server of this user.
  if (!base::peer_is_this_user(fd->get())) {
    return std::unexpected(std::string("port owned by another user"));
  }

  std::string request;
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  request.append("Authorization: Basic ").append(basic_credentials(password)).append("\r\n");
  request.append("Content-Type: application/json\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("Connection: close\r\n\r\n");
  request.append(body);
  if (auto w = base::write_all_within(fd->get(), request, left_until(deadline)); !w) {
    return std::unexpected(base::os_error_text(w.error()));
  }

  auto reply = base::read_to_end_by(fd->get(), limits.reply_bytes, deadline);
  if (!reply && reply.error() == EFBIG) return std::unexpected(std::string("reply too large"));
  if (!reply) return std::unexpected(base::os_error_text(reply.error()));
  return read_reply(std::move(*reply));
}

std::expected<OpenCodeReply, std::string> read_reply(std::string reply) {
  if (!base::is_valid_utf8(reply)) return std::unexpected(std::string("stream did not contain valid UTF-8"));

  std::string_view text = reply;
  std::size_t split = text.find("\r\n\r\n");
  if (split == std::string_view::npos) return std::unexpected(std::string("bad response"));
  std::string_view head = text.substr(0, split);
  std::string_view rest = text.substr(split + 4);

  auto words = base::split_white_space(head);
  std::optional<std::uint64_t> status;
  if (words.size() >= 2) status = base::parse_decimal_u64(words[1]);
  if (!status || *status > 0xFFFF) return std::unexpected(std::string("bad status"));

  OpenCodeReply out;
  out.status = static_cast<std::uint16_t>(*status);
  out.json = header_line(head, "content-type:").find("application/json") != std::string::npos;
  if (header_line(head, "transfer-encoding:").find("chunked") != std::string::npos) {
    auto body_text = dechunk(rest);
    if (!body_text) return std::unexpected(std::move(body_text.error()));
    out.body = std::move(*body_text);
  } else {
    reply.erase(0, split + 4);  // the body taken over, not copied
    out.body = std::move(reply);
  }
  return out;
}

OpenCodeApi api_from(const std::expected<OpenCodeReply, std::string>& info,
                     const std::optional<std::expected<OpenCodeReply, std::string>>& auth) {
  if (is_json_ok(info)) {
    if (auto value = base::parse_or_none(info->body); value && base::get_string(*value, "version")) return OpenCodeApi::Prefixed;
  }
  if (auth && is_json_ok(*auth) && base::parse_or_none((*auth)->body)) return OpenCodeApi::Plain;
  return OpenCodeApi::Unknown;
}

OpenCodeApi opencode_api(const ServerAddress& server, const OpenCodeLimits& limits, std::optional<base::Deadline> by) {
  auto info = opencode_request(server.port, server.password, "GET", "/api/info", "", limits, by);
  if (!info) return OpenCodeApi::Unknown;
  if (api_from(info, std::nullopt) == OpenCodeApi::Prefixed) return OpenCodeApi::Prefixed;
  return api_from(info, opencode_request(server.port, server.password, "GET", "/provider/auth", "", limits, by));
}

OpenCodeServer::OpenCodeServer(std::string password, std::uint16_t port, pid_t pid, base::Fd input, OpenCodeApi api)
    : m_password(std::move(password)), m_port(port), m_pid(pid), m_input(std::move(input)), m_api(api) {}

OpenCodeServer::OpenCodeServer(OpenCodeServer&& other) noexcept
    : m_password(std::move(other.m_password)),
      m_port(other.m_port),
      m_pid(other.m_pid),
      m_input(std::move(other.m_input)),
      m_api(other.m_api) {
  other.m_pid = -1;
}

OpenCodeServer::~OpenCodeServer() {
  if (m_pid <= 0) return;
  kill_tree_of(static_cast<std::uint32_t>(m_pid));
  ::kill(m_pid, SIGKILL);
  (void)base::wait_child(m_pid);
}

std::expected<OpenCodeServer, std::string> opencode_serve(const std::optional<std::string>& folder,
                                                          bool ignore_config, const ToolContext& ctx) {
  auto found = find_opencode(true, ctx);
  if (!found) return std::unexpected(std::string("opencode-not-found"));
  std::uint16_t port = 0;
  {
    auto listener = base::listen_loopback(0);
    if (!listener) return std::unexpected(base::os_error_text(listener.error()));
    port = listener->port;
  }
  std::string password = random_password();

  base::ChildSpec cmd = agent_command(*found, true, ctx);
  cmd.argv.insert(cmd.argv.end(), {"serve", "--hostname", "127.0.0.1", "--port", std::to_string(port)});
  cmd.in = base::Stdio::Pipe;
  cmd.out = base::Stdio::Null;
  cmd.err = base::Stdio::Null;
  set_env(cmd, "OPENCODE_SERVER_PASSWORD", password);
  set_env(cmd, "OPENCODE_PASSWORD", password);
  if (folder) cmd.dir = *folder;
  if (ignore_config) ignore_opencode_folder_config(cmd);
  cmd.new_group = true;
  auto child = linux_spawner::spawn(std::move(cmd));
  if (!child) return std::unexpected(std::move(child.error()));

  OpenCodeServer server(password, port, child->pid, std::move(child->in), OpenCodeApi::Unknown);
  // The probes count against the wait: a server that answers each probe slowly is waited for once,
  // not once per attempt, and the wait ends when the pauses would have.
  const OpenCodeLimits& limits = ctx.opencode;
  const base::Deadline give_up = Clock::now() + limits.serve_attempts * limits.serve_pause;
  for (int attempt = 0; attempt < limits.serve_attempts && Clock::now() < give_up; ++attempt) {
    OpenCodeApi api = opencode_api(server.address(), limits, give_up);
    if (api != OpenCodeApi::Unknown) {
      ServeAccess::set_api(server, api);
      return server;
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(limits.serve_pause, left_until(give_up)));
  }
  return std::unexpected(std::string("opencode serve did not start"));
}

} // namespace lunso::agent
