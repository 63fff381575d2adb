#pragma once
// Events on their way to the application's pages. An event becomes a piece of script on the
// thread that emits it; the main loop hands each web view what waits for it in one script per
// turn, in order, and the page still dispatches every event on its own. While a script is out to
// a page, the next waits until it is full or that one completes: a page that keeps up gets each
// event at once, one that does not gets fewer and larger scripts. What a page has been
// handed counts until the engine reports its script done, so that neither this process nor the
// page's holds more than a bound, however fast events come. A source that can wait (an agent's
// output, an MCP connection) counts its events in a backlog of its own and stops reading its
// input while the backlog is over its share; a source that cannot wait either sends only its
// latest report (a page's title) or is small by nature. Pure C++: the GTK side supplies the
// evaluation and the main loop's wake-up.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/event_backlog.h"

namespace lunso::shell {

// The bounds of a flow (the defaults in shell/event_backlog.h; tests make them small).
struct EventLimits {
  std::size_t in_flight = kPageBytesInFlight;
  std::size_t script = kScriptBytes;
  std::size_t held = kEventBytesHeld;
};

// Scripts as statements, one after the other.
std::string join_statements(const std::vector<const std::string*>& scripts);

class EventFlow : public std::enable_shared_from_this<EventFlow> {
 public:
  // Hands `script` to the page of the web view `label`; `done` is to be called once, on the main
  // thread, when the engine has run it or failed to. Called on the main thread.
  using Evaluate = std::function<void(const std::string& label, const std::string& script, std::function<void()> done)>;
  // The labels an event for `to` (none: every app window) reaches now. Called on the main thread.
  using Targets = std::function<std::vector<std::string>(const std::optional<std::string>& to)>;
  // Arranges one `flush` on the main thread soon; called from any thread, without the lock.
  using Wake = std::function<void()>;
  // The one script that runs several events' scripts in order; by default they are joined as
  // statements.
  using Join = std::function<std::string(const std::vector<const std::string*>& scripts)>;

  // Made shared: a script's completion finds the flow through a weak reference.
  static std::shared_ptr<EventFlow> make(Evaluate evaluate, Targets targets, Wake wake, EventLimits limits = {},
                                         Join join = {});

  // Any thread. `script` is the event's whole script (`event_script`). Dropped at once once closed.
  void push(std::string script, EmitOptions options);

  // Main thread, once per turn of the loop: hands each web view with room the next script.
  void flush();
  // Main thread: the web view went; what waited for it or was out to it is let go.
  void forget(const std::string& label);
  // No more deliveries: everything held is let go, and later pushes are dropped.
  void close();

  // What is held on this side, waiting or out.
  std::size_t held() const { return m_pool->held.load(); }
  const std::shared_ptr<EventPool>& pool() const { return m_pool; }

  struct Piece;

 private:
  using PieceRef = std::shared_ptr<Piece>;
  struct View {
    std::deque<PieceRef> waiting;
    std::size_t waiting_bytes = 0;
    std::size_t in_flight = 0;
    std::map<std::uint64_t, std::vector<PieceRef>> out;  // by script number
    // Whether a script may go to it now.
    bool sendable(const EventLimits& limits) const;
  };
  struct Incoming {
    PieceRef piece;
    std::optional<std::string> to;
  };

  EventFlow(Evaluate evaluate, Targets targets, Wake wake, EventLimits limits, Join join);
  void completed(const std::string& label, std::uint64_t number);
  // With the lock: whether a flush would hand something over.
  bool ready_locked() const;
  // With the lock: marks a flush as due; true when the caller must wake the loop.
  bool schedule_locked();

  const Evaluate m_evaluate;
  const Targets m_targets;
  const Wake m_wake;
  const Join m_join;
  const EventLimits m_limits;
  const std::shared_ptr<EventPool> m_pool;

  mutable std::mutex m_mutex;
  std::deque<Incoming> m_incoming;
  std::map<std::string, View, std::less<>> m_views;
  std::map<std::string, std::weak_ptr<Piece>, std::less<>> m_latest;  // the last report of each key
  std::uint64_t m_next = 0;
  bool m_scheduled = false;
  bool m_closed = false;
};

} // namespace lunso::shell
