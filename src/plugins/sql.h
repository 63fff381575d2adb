#pragma once
// The SQL plug-in's core: the interface keeps its own SQLite databases through it. Pages name
// a database "sqlite:<name>", where <name> is a file under the application's configuration
// folder; every value reaches SQLite as a bound parameter, never as part of the SQL text.
// No display is needed here; the shell wires these calls to "plugin:sql|<command>".
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace lunso::shell::plugins {

using base::Json;

class SqlPlugin {
 public:
  // `config_dir` is the application's configuration folder; it is created (mode 0700) on the
  // first load when missing.
  explicit SqlPlugin(std::string config_dir);
  // Closes whatever is still open.
  ~SqlPlugin();
  SqlPlugin(const SqlPlugin&) = delete;
  SqlPlugin& operator=(const SqlPlugin&) = delete;

  // Opens (creating when missing) the database named "sqlite:<name>" and answers that same
  // string, the key of every later call. Loading a database that is already open keeps the
  // open connection. An absolute name, or one with a ".." component, is refused: databases
  // stay inside the configuration folder.
  std::expected<std::string, std::string> load(std::string_view db);

  // Runs every statement of `query` in order and answers [rowsAffected, lastInsertId]: the
  // rows changed by the statements themselves (not by triggers) and the connection's last
  // inserted row id. `values` (an array, or null for none) is bound to each statement: "?",
  // "?NNN", "$NNN", ":NNN" and "@NNN" take the value at that 1-based position ("?" counts
  // within its own statement); a parameter with another name takes the position SQLite gives
  // it. Objects and arrays are bound as their JSON text, booleans as 0 and 1. The first
  // failing statement stops the run; the statements before it stay applied, except that a
  // transaction the run itself began is rolled back. ATTACH (and VACUUM INTO) may name only
  // in-memory and temporary databases.
  std::expected<Json, std::string> execute(std::string_view db, std::string_view query,
                                           const Json& values);

  // Runs `query` as `execute` does and answers the rows of all its statements, each an object
  // of column name to value: NULL as null, INTEGER as a number, REAL as a number (a float),
  // TEXT as a string and BLOB as an array of bytes.
  std::expected<Json, std::string> select(std::string_view db, std::string_view query,
                                          const Json& values);

  // Closes one database, or every open one when `db` is none. Answers false when no database
  // was closed; a name that is not open is an error.
  std::expected<bool, std::string> close(std::optional<std::string_view> db);

  // The plug-in's exit work: closes every database, stopping queries still running on them.
  void close_all();

  // A call of one of the commands "load", "execute", "select" and "close" with its JSON
  // arguments ({"db", "query", "values"} as each command needs). Never throws.
  std::expected<Json, std::string> invoke(std::string_view command, const Json& args);

  // The version of the SQLite built into the program.
  static std::string library_version();

 private:
  struct Database;
  std::expected<std::shared_ptr<Database>, std::string> find(std::string_view db) const;
  std::expected<bool, std::string> close_databases(std::optional<std::string_view> db, bool stop_running);
  std::expected<Json, std::string> run(std::string_view db, std::string_view query,
                                       const Json& values, bool collect_rows);

  std::string m_config_dir;
  mutable std::mutex m_mutex;  // guards the map only; never held across a query
  std::map<std::string, std::shared_ptr<Database>, std::less<>> m_databases;
};

} // namespace lunso::shell::plugins
