/*
 * Routes the four database commands to one shared SqlPlugin and makes its results into replies.
 * The route and the exit step hold the same object, so the exit step closes the databases that the
 * commands opened.
 */
#include "plugins/sql_plugin.h"

#include "shell/app.h"
#include "plugins/plugin_args.h"
#include "plugins/plugin_set.h"

namespace lunso::shell::plugins {

CommandRoute sql_route(std::shared_ptr<SqlPlugin> sql) {
  return [sql](AppHandle& app, std::string_view command, Invoke&& call, Responder responder) {
    if (command != "load" && command != "execute" && command != "select" && command != "close") return false;
    const Json* body = std::get_if<Json>(&call.body);
    if (!body) {
      responder.reject(invalid_args_text("db", command, "command " + std::string(command) +
                                                            " expected a value for key db but the IPC call used a bytes payload"));
      return true;
    }
    // The command and arguments are copied because the work may run after this call returns, when
    // the view and the pointer into `call` may no longer hold.
    answer_blocking(app, std::move(responder), [sql, command = std::string(command), args = *body]() -> Reply {
      auto r = sql->invoke(command, args);
      if (!r) return reject(r.error());
      return Reply(std::move(*r));
    });
    return true;
  };
}

Plugin make_sql_plugin(std::shared_ptr<SqlPlugin> sql) {
  Plugin p = route_plugin("sql", sql_route(sql));
  p.on_exit = [sql](App&) { sql->close_all(); };
  return p;
}

} // namespace lunso::shell::plugins
