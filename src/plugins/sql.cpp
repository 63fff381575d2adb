#include "plugins/sql.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "base/paths.h"

namespace lunso::shell::plugins {

namespace {

constexpr std::string_view k_scheme = "sqlite:";
// Another connection holding a write lock makes a query wait this long before it fails.
constexpr int k_busy_timeout_ms = 5000;

struct StatementCloser {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// ATTACH (and VACUUM INTO, which attaches its target) would let a page's SQL open or create a
// database file anywhere, the web engine's own stores included; only in-memory and temporary
// databases may be attached.
int refuse_files_outside(void*, int action, const char* file, const char*, const char*, const char*) {
  if (action != SQLITE_ATTACH) return SQLITE_OK;
  if (file == nullptr || file[0] == '\0' || std::strcmp(file, ":memory:") == 0) return SQLITE_OK;
  return SQLITE_DENY;
}

std::string message_of(sqlite3* handle) {
  const char* text = handle != nullptr ? sqlite3_errmsg(handle) : nullptr;
  return text != nullptr ? std::string(text) : std::string("out of memory");
}

// Creates the folder and any missing parent, each 0700; folders already there keep their mode.
std::expected<void, std::string> make_private_dir(const std::string& dir) {
  std::string prefix;
  for (const auto& comp : base::path_components(dir)) {
    switch (comp.kind) {
      // assign(1, c), not `= "/"`: a bogus -Wrestrict of GCC 12 (bug 105329).
      case base::PathComponentKind::Root: prefix.assign(1, '/'); continue;
      case base::PathComponentKind::Current: prefix.assign(1, '.'); continue;
      default: prefix = base::join_path(prefix, comp.text); break;
    }
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot create the folder " + prefix + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("the configuration folder " + dir + " is not a folder");
  }
  return {};
}

// The file of a database name, inside the configuration folder.
std::expected<std::string, std::string> database_path(const std::string& config_dir,
                                                      std::string_view db) {
  if (!db.starts_with(k_scheme)) {
    return std::unexpected("unsupported database " + std::string(db) +
                           ": only \"sqlite:\" databases are supported");
  }
  const std::string_view name = db.substr(k_scheme.size());
  if (name.empty()) return std::unexpected(std::string("the database name is empty"));
  if (base::has_nul(name)) {
    return std::unexpected(std::string("the database name holds a NUL byte"));
  }
  if (base::is_absolute_path(name)) {
    return std::unexpected("the database " + std::string(db) +
                           " must be a name inside the configuration folder, not an absolute path");
  }
  for (const auto& comp : base::path_components(name)) {
    if (comp.kind == base::PathComponentKind::Parent) {
      return std::unexpected("the database " + std::string(db) +
                             " must not leave the configuration folder");
    }
  }
  if (config_dir.empty()) return std::unexpected(std::string("no configuration folder is known"));
  return base::join_path(config_dir, name);
}

// The 1-based position in the values array that a statement's parameter `index` takes.
std::size_t value_position(sqlite3_stmt* stmt, int index) {
  const char* name = sqlite3_bind_parameter_name(stmt, index);
  // "?" and "?NNN": SQLite's own index already is the position.
  if (name == nullptr || name[0] == '?') return static_cast<std::size_t>(index);
  // "$NNN", ":NNN" and "@NNN" name a position; SQLite numbers them by first appearance, so
  // "($2, $1)" would otherwise swap the values.
  std::string_view digits(name + 1);
  if (!digits.empty() && digits.size() <= 9 &&
      digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::size_t n = 0;
    for (char c : digits) n = n * 10 + static_cast<std::size_t>(c - '0');
    return n;
  }
  return static_cast<std::size_t>(index);
}

int bind_value(sqlite3_stmt* stmt, int index, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return sqlite3_bind_null(stmt, index);
    case Json::value_t::boolean:
      return sqlite3_bind_int(stmt, index, value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      return sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max())) {
        return sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(u));
      }
      return sqlite3_bind_double(stmt, index, static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return sqlite3_bind_double(stmt, index, value.get<double>());
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case Json::value_t::binary: {
      const auto& b = value.get_binary();
      return sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    case Json::value_t::array:
    case Json::value_t::object: {
      const std::string text = base::dump_json(value);
      return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
  }
  return sqlite3_bind_null(stmt, index);
}

std::expected<void, std::string> bind_all(sqlite3* handle, sqlite3_stmt* stmt, const Json& values) {
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    const std::size_t position = value_position(stmt, i);
    if (position == 0 || position > values.size()) {
      const char* name = sqlite3_bind_parameter_name(stmt, i);
      return std::unexpected("the query's parameter " + (name != nullptr ? std::string(name) : "?") +
                             " needs value " + std::to_string(position) + " but " +
                             std::to_string(values.size()) + " values were given");
    }
    if (bind_value(stmt, i, values[position - 1]) != SQLITE_OK) {
      return std::unexpected(message_of(handle));
    }
  }
  return {};
}

Json column_value(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, col);
    case SQLITE_TEXT: {
      const auto* text = sqlite3_column_text(stmt, col);
      const int size = sqlite3_column_bytes(stmt, col);
      if (text == nullptr) return std::string();
      return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, col));
      const int size = sqlite3_column_bytes(stmt, col);
      Json bytes = Json::array();
      for (int i = 0; i < size && data != nullptr; ++i) bytes.push_back(data[i]);
      return bytes;
    }
    default:
      return nullptr;
  }
}

} // namespace

struct SqlPlugin::Database {
  std::mutex mutex;  // one query at a time on this connection
  sqlite3* handle = nullptr;  // set before the connection is shared; cleared by its one closer

  // Stops a query running on the connection; safe from any thread while it is open.
  void interrupt() const {
    if (handle != nullptr) sqlite3_interrupt(handle);
  }

  ~Database() {
    if (handle != nullptr) sqlite3_close_v2(handle);
  }
};

SqlPlugin::SqlPlugin(std::string config_dir) : m_config_dir(std::move(config_dir)) {}

SqlPlugin::~SqlPlugin() { close_all(); }

std::string SqlPlugin::library_version() { return sqlite3_libversion(); }

std::expected<std::string, std::string> SqlPlugin::load(std::string_view db) {
  auto path = database_path(m_config_dir, db);
  if (!path) return std::unexpected(path.error());
  {
    std::lock_guard lock(m_mutex);
    if (m_databases.contains(db)) return std::string(db);
  }
  if (auto made = make_private_dir(m_config_dir); !made) return std::unexpected(made.error());

  auto database = std::make_shared<Database>();
  const int rc = sqlite3_open_v2(path->c_str(), &database->handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected("cannot open " + std::string(db) + ": " + message_of(database->handle));
  }
  sqlite3* h = database->handle;
  sqlite3_busy_timeout(h, k_busy_timeout_ms);
  // Pages must not load native code into the process through SQL.
  sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_set_authorizer(h, refuse_files_outside, nullptr);
  // Declared foreign keys are kept, so that ON DELETE rules do not leave orphaned rows.
  sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
  // Reading the schema now reports a file that is not a database at load, not at first use.
  if (sqlite3_exec(h, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected("cannot open " + std::string(db) + ": " + message_of(h));
  }

  std::lock_guard lock(m_mutex);
  // Another thread may have loaded the same name meanwhile: keep its connection.
  m_databases.try_emplace(std::string(db), std::move(database));
  return std::string(db);
}

std::expected<std::shared_ptr<SqlPlugin::Database>, std::string> SqlPlugin::find(
    std::string_view db) const {
  std::lock_guard lock(m_mutex);
  auto it = m_databases.find(db);
  if (it == m_databases.end()) {
    return std::unexpected("the database " + std::string(db) + " is not loaded");
  }
  return it->second;
}

std::expected<Json, std::string> SqlPlugin::run(std::string_view db, std::string_view query,
                                                 const Json& values, bool collect_rows) {
  if (!values.is_null() && !values.is_array()) {
    return std::unexpected(std::string("the values must be an array"));
  }
  static const Json k_none = Json::array();
  const Json& bound = values.is_array() ? values : k_none;
  // SQLite stops reading SQL text at a NUL byte: whatever followed it (a WHERE clause, say)
  // would silently be dropped.
  if (base::has_nul(query)) return std::unexpected(std::string("the query holds a NUL byte"));
  if (query.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string("the query is too long"));
  }

  auto database = find(db);
  if (!database) return std::unexpected(database.error());
  std::lock_guard lock((*database)->mutex);
  sqlite3* h = (*database)->handle;
  // Closed after this call looked it up.
  if (h == nullptr) return std::unexpected("the database " + std::string(db) + " is not loaded");

  // A call that fails inside a transaction it began itself ("BEGIN; ...; COMMIT") must not leave
  // that transaction open: every later write of the interface would join it and be lost when the
  // connection closes. A transaction begun by an earlier call stays the interface's to end.
  const bool began_outside = sqlite3_get_autocommit(h) != 0;
  auto failed = [&](std::string message, Statement& stmt) -> std::unexpected<std::string> {
    stmt.reset();
    if (began_outside && sqlite3_get_autocommit(h) == 0) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(message));
  };

  Json rows = Json::array();
  sqlite3_int64 affected = 0;
  const char* tail = query.data();
  const char* const end = query.data() + query.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    const int prepared = sqlite3_prepare_v2(h, tail, static_cast<int>(end - tail), &raw, &next);
    Statement stmt(raw);
    if (prepared != SQLITE_OK) return failed(message_of(h), stmt);
    if (next == nullptr || next <= tail) next = end;
    tail = next;
    if (!stmt) continue;  // only space or a comment

    if (auto bound_ok = bind_all(h, stmt.get(), bound); !bound_ok) return failed(bound_ok.error(), stmt);
    const sqlite3_int64 before = sqlite3_total_changes64(h);
    std::vector<std::string> names;
    for (;;) {
      const int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return failed(message_of(h), stmt);
      if (!collect_rows) continue;
      const int columns = sqlite3_column_count(stmt.get());
      if (names.empty()) {
        for (int c = 0; c < columns; ++c) {
          const char* name = sqlite3_column_name(stmt.get(), c);
          names.emplace_back(name != nullptr ? name : "");
        }
      }
      Json row = Json::object();
      for (int c = 0; c < columns; ++c) row[names[static_cast<std::size_t>(c)]] = column_value(stmt.get(), c);
      rows.push_back(std::move(row));
    }
    // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE, so a statement
    // that changed nothing (a CREATE, a SELECT) would repeat it.
    if (sqlite3_total_changes64(h) != before) affected += sqlite3_changes64(h);
  }
  if (collect_rows) return rows;
  return Json::array({affected, static_cast<std::int64_t>(sqlite3_last_insert_rowid(h))});
}

std::expected<Json, std::string> SqlPlugin::execute(std::string_view db, std::string_view query,
                                                    const Json& values) {
  return run(db, query, values, false);
}

std::expected<Json, std::string> SqlPlugin::select(std::string_view db, std::string_view query,
                                                   const Json& values) {
  return run(db, query, values, true);
}

std::expected<bool, std::string> SqlPlugin::close(std::optional<std::string_view> db) {
  return close_databases(db, false);
}

std::expected<bool, std::string> SqlPlugin::close_databases(std::optional<std::string_view> db, bool stop_running) {
  std::vector<std::shared_ptr<Database>> closing;
  {
    std::lock_guard lock(m_mutex);
    if (db) {
      auto it = m_databases.find(*db);
      if (it == m_databases.end()) {
        return std::unexpected("the database " + std::string(*db) + " is not loaded");
      }
      closing.push_back(std::move(it->second));
      m_databases.erase(it);
    } else {
      for (auto& [name, database] : m_databases) closing.push_back(std::move(database));
      m_databases.clear();
    }
  }
  // Each waits for a query still running on it; at exit that query is stopped first (it fails
  // with "interrupted"), so that quitting never waits for a long or endless query.
  for (auto& database : closing) {
    if (stop_running) database->interrupt();
    std::lock_guard lock(database->mutex);
    if (database->handle != nullptr) {
      sqlite3_close_v2(database->handle);
      database->handle = nullptr;
    }
  }
  return !closing.empty();
}

void SqlPlugin::close_all() { (void)close_databases(std::nullopt, true); }

std::expected<Json, std::string> SqlPlugin::invoke(std::string_view command, const Json& args) {
  try {
    const Json empty = Json::object();
    const Json& a = args.is_object() ? args : empty;
    if (!args.is_object() && !args.is_null()) {
      return std::unexpected(std::string("the arguments must be an object"));
    }
    auto text_arg = [&](std::string_view key) -> std::expected<std::string, std::string> {
      const Json* v = base::find_member(a, key);
      if (v == nullptr || !v->is_string()) {
        return std::unexpected(std::string(command) + " needs \"" + std::string(key) +
                               "\" as a string");
      }
      return v->get<std::string>();
    };
    auto values_arg = [&]() -> const Json& {
      const Json* v = base::find_member(a, "values");
      static const Json k_null;
      return v != nullptr ? *v : k_null;
    };

    if (command == "load") {
      auto db = text_arg("db");
      if (!db) return std::unexpected(db.error());
      auto loaded = load(*db);
      if (!loaded) return std::unexpected(loaded.error());
      return Json(*loaded);
    }
    if (command == "execute" || command == "select") {
      auto db = text_arg("db");
      if (!db) return std::unexpected(db.error());
      auto query = text_arg("query");
      if (!query) return std::unexpected(query.error());
      return run(*db, *query, values_arg(), command == "select");
    }
    if (command == "close") {
      const Json* v = base::find_member(a, "db");
      if (v != nullptr && !v->is_null() && !v->is_string()) {
        return std::unexpected(std::string("close needs \"db\" as a string or nothing"));
      }
      std::optional<std::string> db;
      if (v != nullptr && v->is_string()) db = v->get<std::string>();
      auto closed = db ? close(std::string_view(*db)) : close(std::nullopt);
      if (!closed) return std::unexpected(closed.error());
      return Json(*closed);
    }
    return std::unexpected("the SQL plug-in has no command " + std::string(command));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("SQL plug-in: ") + e.what());
  }
}

} // namespace lunso::shell::plugins
