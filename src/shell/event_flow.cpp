/*
 * Batches event scripts per web view and meters how many bytes are out to each one. `push` queues
 * an event from its source and asks for one wake-up; the `flush` that must follow sorts queued
 * events into a waiting line per target label, then hands at most one script per view to the
 * evaluate callback. The callback reports back through `completed`, which frees that view's share
 * and may ask for another wake-up. Queues and flags change under one mutex, while waking,
 * evaluating and letting go of finished events happen after it is released.
 */
#include "shell/event_flow.h"

namespace lunso::shell {

// ---------------------------------------------------------------------------------------------
// EventFlow

// One event on its way: counted from its making until the last web view it goes to has run it
// or it is dropped.
struct EventFlow::Piece {
  // Takes `latest`, `backlog` and `held` out of `options` but leaves `to`, which `push` has
  // already moved away.
  Piece(std::string text, EmitOptions& options, std::shared_ptr<EventPool> counted_in)
      : script(std::move(text)),
        latest(std::move(options.latest)),
        backlog(std::move(options.backlog)),
        held(std::move(options.held)),
        pool(std::move(counted_in)) {
    pool->held += script.size();
    if (backlog) backlog->add(script.size(), pool);
  }
  // Gives back exactly what the constructor counted, so `script` must keep its size for the whole
  // life of the piece.
  ~Piece() {
    pool->held -= script.size();
    if (backlog) backlog->give(script.size());
  }
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;

  std::string script;
  std::string latest;
  bool superseded = false;  // a later report of the same key came while it waited
  std::shared_ptr<EventBacklog> backlog;
  std::shared_ptr<const void> held;
  std::shared_ptr<EventPool> pool;
};

// Used when no `m_join` was given. The 2 is for ";\n": "a()" and "b()" reserve 10 bytes and give
// "a();\nb();\n".
std::string join_statements(const std::vector<const std::string*>& scripts) {
  std::size_t size = 0;
  for (const std::string* s : scripts) size += s->size() + 2;
  std::string out;
  out.reserve(size);
  for (const std::string* s : scripts) {
    out += *s;
    out += ";\n";
  }
  return out;
}

std::shared_ptr<EventFlow> EventFlow::make(Evaluate evaluate, Targets targets, Wake wake, EventLimits limits,
                                           Join join) {
  return std::shared_ptr<EventFlow>(
      new EventFlow(std::move(evaluate), std::move(targets), std::move(wake), limits, std::move(join)));
}

EventFlow::EventFlow(Evaluate evaluate, Targets targets, Wake wake, EventLimits limits, Join join)
    : m_evaluate(std::move(evaluate)),
      m_targets(std::move(targets)),
      m_wake(std::move(wake)),
      m_join(std::move(join)),
      m_limits(limits),
      m_pool(std::make_shared<EventPool>(limits.held)) {}

void EventFlow::push(std::string script, EmitOptions options) {
  std::optional<std::string> to = std::move(options.to);
  auto piece = std::make_shared<Piece>(std::move(script), options, m_pool);
  bool wake = false;
  {
    std::lock_guard lock(m_mutex);
    // After `close` the event is dropped: the piece dies on return and its bytes go back to the
    // pool and the backlog.
    if (m_closed) return;
    if (!piece->latest.empty()) {
      // The one before, where it still waits, is passed over; where it has gone, it stays gone.
      auto& before = m_latest[piece->latest];
      // The key alone is compared, not the target, so a report for one label also supersedes a
      // waiting one with the same key for another label.
      if (auto earlier = before.lock()) earlier->superseded = true;
      before = piece;
    }
    m_incoming.push_back(Incoming{std::move(piece), std::move(to)});
    wake = schedule_locked();
  }
  if (wake) m_wake();
}

// Call with the mutex held. True means the caller must call `m_wake` after unlocking; until the
// next `flush` clears the flag, further pushes ask for no second wake-up.
bool EventFlow::schedule_locked() {
  if (m_scheduled || m_closed) return false;
  m_scheduled = true;
  return true;
}

// With a script limit of 256 KiB and 100 KiB out, 200 KiB waiting stays put; at 256 KiB it may go,
// if the front piece still fits under the in-flight limit.
bool EventFlow::View::sendable(const EventLimits& limits) const {
  if (waiting.empty()) return false;
  if (in_flight == 0) return true;
  // While a script is out, the next waits until it is full or that one completes: a page that
  // keeps up gets each event at once, one that does not gets fewer, larger scripts.
  return waiting_bytes >= limits.script && in_flight + waiting.front()->script.size() <= limits.in_flight;
}

bool EventFlow::ready_locked() const {
  if (!m_incoming.empty()) return true;
  for (const auto& [label, view] : m_views) {
    if (view.sendable(m_limits)) return true;
  }
  return false;
}

void EventFlow::flush() {
  struct Send {
    std::string label;
    std::uint64_t number;
    std::vector<PieceRef> pieces;
  };
  std::vector<Send> sends;
  std::vector<Incoming> taken;  // let go without the lock (those for no web view end there)
  std::vector<PieceRef> superseded;
  bool again = false;
  {
    std::lock_guard lock(m_mutex);
    m_scheduled = false;
    if (m_closed) return;
    for (Incoming& in : m_incoming) {
      if (in.piece->superseded) {
        taken.push_back(std::move(in));
        continue;
      }
      // Targets are looked up here rather than in `push`, so an event goes to the views that exist
      // when it is flushed. The callback runs with the mutex held.
      std::vector<std::string> labels = m_targets(in.to);
      for (auto& label : labels) {
        View& view = m_views[label];
        view.waiting.push_back(in.piece);
        view.waiting_bytes += in.piece->script.size();
      }
      taken.push_back(std::move(in));
    }
    m_incoming.clear();
    // One script per web view and turn: the loop serves its windows between them.
    for (auto& [label, view] : m_views) {
      if (!view.sendable(m_limits)) continue;
      std::vector<PieceRef> pieces;
      std::size_t bytes = 0;
      while (!view.waiting.empty()) {
        if (view.waiting.front()->superseded) {
          view.waiting_bytes -= view.waiting.front()->script.size();
          superseded.push_back(std::move(view.waiting.front()));
          view.waiting.pop_front();
          continue;
        }
        const std::size_t next = view.waiting.front()->script.size();
        // The first piece goes whatever its size when nothing is out, otherwise one above the
        // limits would wait forever. With a 256 KiB script limit, three waiting pieces of 100 KiB
        // send two; the third would make 300 KiB and stays.
        const bool alone = view.in_flight == 0 && pieces.empty();
        const bool fits = view.in_flight + bytes + next <= m_limits.in_flight && bytes + next <= m_limits.script;
        if (!alone && !fits) break;
        pieces.push_back(std::move(view.waiting.front()));
        view.waiting.pop_front();
        bytes += next;
        if (alone && next > m_limits.script) break;
      }
      // Happens when superseded pieces were all that waited, or when the piece behind them does
      // not fit.
      if (pieces.empty()) continue;
      const std::uint64_t number = ++m_next;
      view.in_flight += bytes;
      view.waiting_bytes -= bytes;
      // `out` keeps its own references, so the pieces stay counted until `completed` or `forget`
      // removes them, even after this function returns.
      view.out.emplace(number, pieces);
      sends.push_back(Send{label, number, std::move(pieces)});
    }
    again = ready_locked() && schedule_locked();
  }
  // A completion may come after the flow is gone; the weak pointer turns it into nothing.
  std::weak_ptr<EventFlow> weak = weak_from_this();
  for (Send& send : sends) {
    auto done = [weak, label = send.label, number = send.number] {
      if (auto flow = weak.lock()) flow->completed(label, number);
    };
    if (send.pieces.size() == 1) {
      m_evaluate(send.label, send.pieces.front()->script, std::move(done));
      continue;
    }
    // These pointers stay valid because `send.pieces` holds the pieces, even if `done` runs during
    // the call.
    std::vector<const std::string*> scripts;
    scripts.reserve(send.pieces.size());
    for (const auto& p : send.pieces) scripts.push_back(&p->script);
    m_evaluate(send.label, m_join ? m_join(scripts) : join_statements(scripts), std::move(done));
  }
  if (again) m_wake();
}

void EventFlow::completed(const std::string& label, std::uint64_t number) {
  std::vector<PieceRef> done;
  bool wake = false;
  {
    std::lock_guard lock(m_mutex);
    auto view = m_views.find(label);
    if (view == m_views.end()) return;
    auto out = view->second.out.find(number);
    // Numbers are not reused across views, so a late completion from a forgotten view cannot match
    // a new view under the same label.
    if (out == view->second.out.end()) return;
    done = std::move(out->second);
    view->second.out.erase(out);
    for (const auto& p : done) view->second.in_flight -= p->script.size();
    if (view->second.waiting.empty() && view->second.out.empty()) m_views.erase(view);
    wake = ready_locked() && schedule_locked();
  }
  if (wake) m_wake();
}

// Drops what waits for or is out to this view. A piece also bound for another view stays counted
// until that one is done with it.
void EventFlow::forget(const std::string& label) {
  std::optional<View> gone;
  {
    std::lock_guard lock(m_mutex);
    auto view = m_views.find(label);
    if (view == m_views.end()) return;
    gone.emplace(std::move(view->second));
    m_views.erase(view);
  }
}

void EventFlow::close() {
  // Swapped out so that the pieces, and whatever their `held` keeps alive, are destroyed after the
  // mutex is released.
  std::deque<Incoming> incoming;
  std::map<std::string, View, std::less<>> views;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    incoming.swap(m_incoming);
    views.swap(m_views);
  }
}

} // namespace lunso::shell
