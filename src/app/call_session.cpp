#include "app/call_session.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "app/commands.h"
#include "base/base64.h"
#include "base/executable.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "base/paths.h"
#include "config/app_dirs.h"
#include "dispatch/headless_app.h"
#include "app/self_update.h"
#include "desktop/os/linux/update/update_linux.h"
#include "app/state_setup.h"
#include "desktop/agent/runs.h"
#include "desktop/mcp/endpoint.h"
#include "desktop/windows/instance.h"
#include "desktop/agent/unix_path.h"

namespace lunso::app {
namespace {

using shell::Json;

std::string to_base64(const shell::Bytes& bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// A process that left a run's group (a session of its own) can hold the run's output open for
// ever: at the end the session waits this long for the runs' threads, then closes their pipes.
constexpr std::chrono::seconds kRunThreadsLimit{5};

// Unties a stream for the life of the session: a stream tied to the output (std::cin and
// std::cerr are tied to std::cout) flushes it at every read or report, outside the writer's lock,
// and the flush races the event threads' writes.
class Untied {
 public:
  explicit Untied(std::ios& stream) : m_stream(stream), m_tie(stream.tie(nullptr)) {}
  ~Untied() { m_stream.tie(m_tie); }
  Untied(const Untied&) = delete;
  Untied& operator=(const Untied&) = delete;

 private:
  std::ios& m_stream;
  std::ostream* m_tie;
};

// How long a published endpoint may take to accept before it counts as gone.
constexpr base::Millis kEndpointProbeLimit{1000};

// Whether the application beside this executable holds its single-instance lock now.
bool sibling_application_runs() {
  auto exe = base::current_executable();
  if (!exe) return false;
  const instance::Context context = instance::process_context();
  auto folder = instance::runtime_folder(context.env, context.real_uid);
  if (!folder) return false;
  const std::string lock =
      instance::guard_paths(*folder, instance::name_key(base::join_path(base::parent_path(*exe).value_or("/"), "lunso"))).lock;
  base::Fd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// Whether the endpoint file in `data_dir` names a port where something accepts now.
bool published_endpoint_answers(const std::string& data_dir) {
  auto text = base::read_file(base::join_path(data_dir, mcp::kEndpointFileName), mcp::kEndpointFileMax);
  if (!text) return false;
  auto endpoint = mcp::read_endpoint(*text);
  return endpoint && base::connect_loopback(endpoint->port, kEndpointProbeLimit).has_value();
}

} // namespace

std::optional<std::string> own_endpoint_file(const std::string& data_dir) {
  if (!sibling_application_runs() && !published_endpoint_answers(data_dir)) return std::nullopt;
  return "mcp-endpoint.lunso-call-" + std::to_string(::getpid()) + ".json";
}

std::string call_usage() {
  std::string text =
      "Usage: lunso-call            calls the program's commands without a display\n"
      "       lunso-call --mcp ...  the MCP stdio bridge, as lunso --mcp\n"
      "\n"
      "Reads one JSON object per line on standard input and writes, for each, one JSON line on\n"
      "standard output, in input order; every event emitted meanwhile leaves on a line of its own.\n"
      "Blank lines are skipped. It ends at the end of input (status 0) or after answering a\n"
      "command that ends the program (\"quit_app\": 0); a failed setup is reported on standard\n"
      "error with status 101.\n"
      "Like the application it starts the MCP endpoint and writes mcp-endpoint.json in the data\n"
      "folder, removed again at the end. While the application (or another session) holds that\n"
      "folder, it leaves their file alone and writes mcp-endpoint.lunso-call-<pid>.json beside\n"
      "it instead, named on standard error. Run it with temporary XDG folders to keep it apart.\n"
      "Commands that need the desktop (the trash, file manager, clipboard and file choosers)\n"
      "answer that they cannot run here. Every command's name and arguments: the command table,\n"
      "src/dispatch/command_table.cpp in the source.\n"
      "\n"
      "  in:    {\"cmd\": name, \"args\": object or null, \"bytes\": base64, \"headers\": object,\n"
      "          \"label\": window label (default \"main\")}   only \"cmd\" is required;\n"
      "          \"bytes\", when given, is the raw body instead of \"args\"\n"
      "  out:   {\"ok\": value} | {\"bytes\": base64} | {\"err\": text}\n"
      "  event: {\"event\": name, \"to\": label or null, \"payload\": value}\n"
      "\n"
      "Example:\n"
      "  $ printf '%s\\n'";
  for (const auto& example : kCallExamples) text.append(" '").append(example.in).append("'");
  text += " | lunso-call\n";
  for (const auto& example : kCallExamples) text.append("  ").append(example.out).append("\n");
  return text;
}

std::expected<CallLine, std::string> parse_call_line(std::string_view line) {
  // The bridge's own limits: a line nested without end is refused, not copied until the stack
  // runs out.
  auto parsed = base::parse_strict(line, base::JsonParseOptions{false, 512});
  if (!parsed) return std::unexpected(std::string("the line is not JSON"));
  Json value = std::move(*parsed);
  if (!value.is_object()) return std::unexpected(std::string("the line is not a JSON object"));
  CallLine call;
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return std::unexpected(std::string("\"cmd\" must be a string"));
  call.cmd = cmd->get<std::string>();
  if (auto label = value.find("label"); label != value.end() && !label->is_null()) {
    if (!label->is_string()) return std::unexpected(std::string("\"label\" must be a string"));
    call.label = label->get<std::string>();
  }
  if (auto headers = value.find("headers"); headers != value.end() && !headers->is_null()) {
    if (!headers->is_object()) return std::unexpected(std::string("\"headers\" must be an object"));
    for (const auto& [name, v] : headers->items()) {
      if (!v.is_string()) return std::unexpected("header \"" + name + "\" must be a string");
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      call.headers[lower] = v.get<std::string>();
    }
  }
  auto bytes = value.find("bytes");
  auto args = value.find("args");
  if (bytes != value.end() && !bytes->is_null()) {
    if (!bytes->is_string()) return std::unexpected(std::string("\"bytes\" must be base64 text"));
    auto raw = base::base64_decode<shell::Bytes>(bytes->get<std::string>(), base::Base64::Lenient);
    if (!raw) return std::unexpected(std::string("\"bytes\" must be base64 text"));
    call.body = std::move(*raw);
  } else if (args == value.end() || args->is_null()) {
    call.body = Json::object();
  } else {
    call.body = *args;
  }
  return call;
}

std::string reply_line(const shell::Reply& reply) {
  Json line = Json::object();
  if (const auto* value = std::get_if<Json>(&reply)) {
    line["ok"] = *value;
  } else if (const auto* bytes = std::get_if<shell::Bytes>(&reply)) {
    line["bytes"] = to_base64(*bytes);
  } else {
    line["err"] = std::get<shell::Rejection>(reply).message;
  }
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int run_call_session(std::istream& in, std::ostream& out, std::ostream& err) {
  // As the application does before it builds anything: the tools' PATH is asked for first.
  os::unix_path::start();
  Untied untied_in(in), untied_err(err);
  // Every line, answer or event, leaves through this writer, and nothing else flushes `out`.
  std::mutex out_mutex;
  auto write = [&](const std::string& line) {
    std::lock_guard lock(out_mutex);
    out << line << '\n';
    out.flush();
  };

  dispatch::Harness harness([](dispatch::Dispatcher&) {});
  dispatch::HeadlessApp& app = harness.app();
  // An event leaves as it comes and is not kept: a long session holds no more than a short one.
  // Its line is written in one piece, the payload not copied first (an agent's line can be large).
  app.add_event_sink([&](const dispatch::EventView& event) {
    std::string line = "{\"event\":";
    base::append_json(line, Json(std::string(event.name)));
    line += ",\"to\":";
    base::append_json(line, event.target ? Json(std::string(*event.target)) : Json(nullptr));
    line += ",\"payload\":";
    base::append_json(line, event.payload);
    line += '}';
    write(line);
  });

  register_oauth(app.state());
  register_opened(app.state(), std::nullopt);
  register_app_windows(app.state());
  Deps deps;
  std::optional<std::string> endpoint_file;
  if (auto data = config::app_data_dir()) {
    deps.app_data_dir = data->string();
    endpoint_file = own_endpoint_file(data->string());
    if (endpoint_file) {
      err << "lunso-call: another Lunso process holds " << data->string() << "; this session's endpoint file is "
          << base::join_path(data->string(), *endpoint_file) << '\n';
      err.flush();
    }
  } else {
    deps.app_data_dir = std::unexpected(data.error());
  }
  deps.platform.find_deb_install = [] { return os::installed(); };
  register_commands(harness.dispatcher(), app, std::move(deps));

  if (auto r = setup_without_display(app, {}, endpoint_file); !r) {
    err << "Failed to setup app: error encountered during setup hook: " << r.error() << '\n';
    err.flush();
    return 101;
  }

  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto call = parse_call_line(text);
    if (!call) {
      write(reply_line(shell::Reply(shell::Rejection{call.error()})));
      continue;
    }
    write(reply_line(harness.call(call->cmd, std::move(call->body), std::move(call->headers), call->label)));
    // A command that ends the program ("quit_app") ends the session once it is answered.
    if (app.exit_status()) break;
  }

  // The exit steps, as the application runs them when its loop ends.
  agent::kill_all_runs(app);
  // The runs' output threads send "agent-exit" through `app`, which goes away with this frame.
  agent::wait_run_threads(app, kRunThreadsLimit);
  instance::release();
  mcp::remove_endpoint(app);
  return app.exit_status().value_or(0);
}

} // namespace lunso::app
