#include "desktop/agent/runs.h"

#include <algorithm>
#include <cerrno>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/child_process.h"
#include "base/log.h"
#include "base/text.h"

namespace lunso::agent {
namespace {

using Json = shell::Json;

constexpr std::size_t kTailBytes = 2000;
constexpr std::size_t kErrChunk = 4096;

struct ErrorTail {
  std::mutex mutex;
  std::string bytes;
};

void read_errors(base::Fd err, int stop, std::shared_ptr<ErrorTail> tail) {
  char buf[kErrChunk];
  for (;;) {
    ssize_t n = base::read_unless_stopped(err.get(), stop, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(tail->mutex);
    tail->bytes.append(buf, static_cast<std::size_t>(n));
    if (tail->bytes.size() > kTailBytes) tail->bytes.erase(0, tail->bytes.size() - kTailBytes);
  }
}

// Turns the pieces of a run's output lines into "agent-line" events, each piece its own event,
// in order. A line of white space alone is not sent; that is known only at its end, so its
// pieces are held until a byte that is not white space comes (then they go first) or the line
// ends (then they are dropped). Blankness is decided on the bytes: decoding a long line to
// characters would cost four times its size. What is held has the bound of one piece, whatever
// the white space: one character repeated is kept as that character and a count, and once the
// rest passes a piece the line is no longer held as blank and goes out like any long line.
// After each event the reading waits while the run's events not yet run by the page are over
// their share: the tool then waits on its full pipe, as behind a slow terminal.
class LineSender {
 public:
  LineSender(shell::AppHandle& app, std::string label, std::uint64_t id, std::size_t max_piece,
             std::shared_ptr<shell::EventBacklog> backlog, int stop)
      : m_app(app),
        m_label(std::move(label)),
        m_id(id),
        m_max_piece(max_piece),
        m_backlog(std::move(backlog)),
        m_stop(stop) {}

  // False once the reading is to end (the registry stopped it while it waited).
  bool piece(std::string bytes, bool last) {
    if (!last && !m_told) {
      m_told = true;
      base::log::warn("[agent] run " + std::to_string(m_id) + " writes a line of more than " +
                      std::to_string(m_max_piece) + " bytes: it is sent in pieces");
    }
    if (!m_sending && base::trim_end(bytes).empty()) {
      if (last) {
        m_held.clear();
        m_held_bytes = 0;
        return true;
      }
      hold(std::move(bytes));
      if (m_held_bytes <= m_max_piece) return true;
      bytes.clear();  // held white space past a piece: the line goes out from here on
    }
    if (!send_held()) return false;
    if (!bytes.empty() && !send(std::move(bytes))) return false;
    m_sending = !last;
    return true;
  }

 private:
  // A blank piece kept until its line shows whether it is blank: a run of one character (the
  // usual shape of a long blank line) as that character and a count, anything else as it came.
  struct Held {
    std::string bytes;
    std::size_t times = 1;
  };

  void hold(std::string piece) {
    const std::size_t unit = base::utf8_sequence_length(piece);
    if (unit > 0 && piece.size() % unit == 0 && std::equal(piece.begin() + unit, piece.end(), piece.begin())) {
      const std::size_t times = piece.size() / unit;
      piece.resize(unit);
      if (!m_held.empty() && m_held.back().bytes == piece) {
        m_held.back().times += times;
        return;
      }
      m_held_bytes += unit;
      m_held.push_back(Held{std::move(piece), times});
      return;
    }
    m_held_bytes += piece.size();
    m_held.push_back(Held{std::move(piece), 1});
  }

  // The held pieces, in order, none longer than a piece: a counted run is written out a piece
  // at a time.
  bool send_held() {
    std::vector<Held> held = std::move(m_held);
    m_held.clear();
    m_held_bytes = 0;
    for (Held& h : held) {
      if (h.times == 1) {
        if (!send(std::move(h.bytes))) return false;
        continue;
      }
      const std::size_t per_piece = std::max<std::size_t>(1, m_max_piece / h.bytes.size());
      for (std::size_t left = h.times; left > 0;) {
        const std::size_t n = std::min(left, per_piece);
        std::string out;
        out.reserve(n * h.bytes.size());
        for (std::size_t i = 0; i < n; ++i) out += h.bytes;
        left -= n;
        if (!send(std::move(out))) return false;
      }
    }
    return true;
  }

  // Bytes that are not UTF-8 (a file in another encoding that the tool echoes) become U+FFFD:
  // the run's later output still matters. Valid bytes move into the event without a copy.
  bool send(std::string bytes) {
    Json payload = Json::object();
    payload["run"] = m_id;
    payload["line"] = base::is_valid_utf8(bytes) ? std::move(bytes) : base::lossy_utf8(bytes);
    shell::EmitOptions options;
    options.to = m_label;
    options.backlog = m_backlog;
    m_app.emit_with("agent-line", payload, std::move(options));
    return m_backlog->wait_for_room(m_stop);
  }

  shell::AppHandle& m_app;
  const std::string m_label;
  const std::uint64_t m_id;
  const std::size_t m_max_piece;
  const std::shared_ptr<shell::EventBacklog> m_backlog;
  const int m_stop;

  std::vector<Held> m_held;     // blank pieces of the current line
  std::size_t m_held_bytes = 0;  // what they keep in memory
  bool m_sending = false;        // part of the current line has been sent
  bool m_told = false;           // the log heard of a long line
};

void read_output(shell::AppHandle& app, std::string label, base::Fd out, std::thread err_reader, ChildRef child,
                 std::shared_ptr<Agents> agents, std::shared_ptr<ErrorTail> tail, std::uint64_t id) {
  // The registry's stop descriptor lets go of a run whose output another process still holds.
  LineSender sender(app, label, id, agents->max_line_piece, std::make_shared<shell::EventBacklog>(agents->output_share),
                    agents->stop_fd());
  base::read_line_pieces(
      out.get(), agents->max_line_piece,
      [&](std::string piece, bool last) { return sender.piece(std::move(piece), last); }, agents->stop_fd());
  out.reset();
  if (err_reader.joinable()) err_reader.join();

  std::optional<int> code;
  {
    std::lock_guard lock(child->mutex);
    auto status = child->process.wait();
    if (status && WIFEXITED(*status)) code = WEXITSTATUS(*status);
    // The exit event has no room for a signal: the log names it.
    if (status && WIFSIGNALED(*status)) base::log::info("[agent] run " + std::to_string(id) + " " + base::exit_text(*status));
  }
  {
    // Dropping the run closes its input channel.
    std::optional<Run> gone;
    std::lock_guard lock(agents->runs_mutex);
    if (auto it = agents->runs.find(id); it != agents->runs.end()) {
      gone.emplace(std::move(it->second));
      agents->runs.erase(it);
    }
  }
  std::string stderr_text;
  {
    std::lock_guard lock(tail->mutex);
    stderr_text = base::lossy_utf8(tail->bytes);
  }
  Json payload = Json::object();
  payload["run"] = id;
  payload["code"] = code ? Json(*code) : Json(nullptr);
  payload["stderr"] = std::move(stderr_text);
  app.emit_to(label, "agent-exit", payload);
  agents->output_thread_ended();
}

void write_input(base::Fd input, std::shared_ptr<InputSender::State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->ready.wait(lock, [&] { return !state->queue.empty() || state->senders == 0; });
    if (state->queue.empty()) break;
    std::string bytes = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    bool ok = base::write_fully(input.get(), bytes.data(), bytes.size()).has_value();
    lock.lock();
    if (!ok) break;
  }
  state->writer_gone = true;
  state->queue.clear();
  lock.unlock();
  input.reset();
}

} // namespace

InputSender::InputSender(std::shared_ptr<State> state) : m_state(std::move(state)) {
  std::lock_guard lock(m_state->mutex);
  ++m_state->senders;
}

InputSender::InputSender(const InputSender& other) : m_state(other.m_state) {
  if (!m_state) return;
  std::lock_guard lock(m_state->mutex);
  ++m_state->senders;
}

InputSender& InputSender::operator=(const InputSender& other) {
  if (this != &other) *this = InputSender(other);
  return *this;
}

InputSender& InputSender::operator=(InputSender&& other) noexcept {
  if (this != &other) {
    drop();
    m_state = std::move(other.m_state);
  }
  return *this;
}

InputSender::~InputSender() { drop(); }

void InputSender::drop() {
  if (!m_state) return;
  bool last;
  {
    std::lock_guard lock(m_state->mutex);
    last = --m_state->senders == 0;
  }
  if (last) m_state->ready.notify_all();
  m_state.reset();
}

bool InputSender::send(std::string bytes) {
  if (!m_state) return false;
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->writer_gone) return false;
    m_state->queue.push_back(std::move(bytes));
  }
  m_state->ready.notify_all();
  return true;
}

std::pair<InputSender, std::thread> stdin_writer(base::Fd input) {
  auto state = std::make_shared<InputSender::State>();
  InputSender sender(state);
  std::thread writer(write_input, std::move(input), std::move(state));
  return {std::move(sender), std::move(writer)};
}

std::expected<std::uint64_t, std::string> register_run(shell::AppHandle& app, const std::shared_ptr<Agents>& agents,
                                                       std::string label, base::Child child,
                                                       std::optional<OpenCodeFork> fork) {
  if (!child.in) return std::unexpected(std::string("no stdin"));
  auto [input, writer] = stdin_writer(std::move(child.in));
  writer.detach();
  if (!child.out) return std::unexpected(std::string("no stdout"));
  if (!child.err) return std::unexpected(std::string("no stderr"));
  base::Fd out = std::move(child.out);
  base::Fd err = std::move(child.err);
  auto shared = std::make_shared<SharedChild>(child.pid);
  const auto pid = static_cast<std::uint32_t>(child.pid);

  const std::uint64_t id = agents->next_id.fetch_add(1);
  {
    std::lock_guard lock(agents->runs_mutex);
    agents->runs.emplace(id, Run{std::move(input), label, std::move(fork), pid, shared});
  }
  auto tail = std::make_shared<ErrorTail>();
  std::thread err_reader(read_errors, std::move(err), agents->stop_fd(), tail);
  agents->output_thread_started();
  try {
    std::thread(read_output, std::ref(app), std::move(label), std::move(out), std::move(err_reader), shared, agents,
                tail, id)
        .detach();
  } catch (...) {
    agents->output_thread_ended();
    throw;
  }
  return id;
}

std::expected<void, std::string> write_line(Agents& agents, std::uint64_t run, std::string_view line) {
  std::optional<InputSender> input;
  {
    std::lock_guard lock(agents.runs_mutex);
    auto it = agents.runs.find(run);
    if (it == agents.runs.end()) return std::unexpected(std::string("not running"));
    input.emplace(it->second.input);
  }
  std::string bytes(base::trim_end(line));
  bytes.push_back('\n');
  if (!input->send(std::move(bytes))) return std::unexpected(std::string("not running"));
  return {};
}

void stop_run(Agents& agents, std::uint64_t run) {
  ChildRef child;
  std::uint32_t pid = 0;
  {
    std::lock_guard lock(agents.runs_mutex);
    auto it = agents.runs.find(run);
    if (it == agents.runs.end()) return;
    child = it->second.child;
    pid = it->second.pid;
  }
  kill_tree_later(std::move(child), pid);
}

void stop_window_runs(Agents& agents, std::string_view label) {
  for (Run& run : agents.take_window_runs(label)) kill_tree_later(run.child, run.pid);
}

void kill_tree_later(ChildRef child, std::uint32_t pid) {
  try {
    std::thread([child = std::move(child), pid] { end_tree(child, pid); }).detach();
  } catch (...) {
    // No thread to kill on: the run still ends with the application.
  }
}

std::vector<Run> Agents::take_window_runs(std::string_view label) {
  std::vector<Run> taken;
  std::lock_guard lock(runs_mutex);
  for (auto it = runs.begin(); it != runs.end();) {
    if (it->second.label == label) {
      taken.push_back(std::move(it->second));
      it = runs.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void Agents::window_destroyed(std::string_view label) {
  {
    std::lock_guard lock(chats_mutex);
    std::erase_if(chats, [&](const auto& entry) { return entry.second == label; });
  }
  std::vector<Run> taken = take_window_runs(label);
  {
    std::lock_guard lock(login_mutex);
    if (login && login->label == label) {
      taken.push_back(std::move(*login));
      login.reset();
    }
  }
  for (Run& run : taken) kill_tree_later(run.child, run.pid);
}

void Agents::kill_all() {
  std::vector<Run> taken;
  {
    std::lock_guard lock(runs_mutex);
    for (auto& [id, run] : runs) taken.push_back(std::move(run));
    runs.clear();
  }
  {
    std::lock_guard lock(login_mutex);
    if (login) {
      taken.push_back(std::move(*login));
      login.reset();
    }
  }
  std::vector<std::thread> kills;
  for (Run& run : taken) {
    try {
      kills.emplace_back([child = run.child, pid = run.pid] { end_tree(child, pid); });
    } catch (...) {
      end_tree(run.child, run.pid);
    }
  }
  taken.clear();
  for (auto& kill : kills) kill.join();
}

std::optional<std::string> Agents::chat_held_by(std::string_view label) const {
  std::lock_guard lock(chats_mutex);
  for (const auto& [chat, holder] : chats) {
    if (holder == label) return chat;
  }
  return std::nullopt;
}

std::optional<std::string> Agents::claim_chat(std::string_view label, const std::optional<std::string>& chat) {
  std::lock_guard lock(chats_mutex);
  std::optional<std::string> answer;
  if (chat && !chats.empty()) {
    if (auto it = chats.find(*chat); it != chats.end() && it->second != label) answer = it->second;
  }
  std::erase_if(chats, [&](const auto& entry) { return entry.second == label; });
  if (!answer && chat) chats.emplace(*chat, std::string(label));
  return answer;
}

std::optional<std::string> Agents::chat_holder(std::string_view label, const std::string& chat) const {
  std::lock_guard lock(chats_mutex);
  if (auto it = chats.find(chat); it != chats.end() && it->second != label) return it->second;
  return std::nullopt;
}

void on_window_event(shell::AppHandle& app, std::string_view label, const shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEvent::Kind::Destroyed) return;
  if (auto agents = app.state().get<Agents>()) agents->window_destroyed(label);
}

void kill_all_runs(shell::AppHandle& app) {
  if (auto agents = app.state().get<Agents>()) agents->kill_all();
}

void wait_run_threads(shell::AppHandle& app, std::chrono::milliseconds limit) {
  auto agents = app.state().get<Agents>();
  if (!agents || agents->wait_output_threads(limit)) return;
  agents->stop_output();
  agents->wait_output_threads();
}

Agents::Agents() : m_stop(::eventfd(0, EFD_CLOEXEC)) {}

void Agents::stop_output() {
  const std::uint64_t one = 1;
  (void)base::write_fully(m_stop.get(), &one, sizeof one);
}

void Agents::output_thread_started() {
  std::lock_guard lock(m_threads_mutex);
  ++m_output_threads;
}

void Agents::output_thread_ended() {
  {
    std::lock_guard lock(m_threads_mutex);
    --m_output_threads;
  }
  m_threads_done.notify_all();
}

void Agents::wait_output_threads() {
  std::unique_lock lock(m_threads_mutex);
  m_threads_done.wait(lock, [this] { return m_output_threads == 0; });
}

bool Agents::wait_output_threads(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_threads_mutex);
  return m_threads_done.wait_for(lock, limit, [this] { return m_output_threads == 0; });
}

} // namespace lunso::agent
