#include "plugins/sql.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace lunso::shell::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The value of a call that must succeed; a failure is reported with SQLite's message.
template <typename T>
T must(std::expected<T, std::string> result) {
  if (!result) {
    ADD_FAILURE() << "unexpected error: " << result.error();
    return T{};
  }
  return std::move(*result);
}

template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? "(no error)"s : result.error();
}

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_made.path().empty());
    // Two levels that do not exist yet: load creates them.
    m_config = m_root / "config" / "app";
    m_sql = std::make_unique<SqlPlugin>(m_config.string());
  }
  void TearDown() override { m_sql.reset(); }

  std::string open(const std::string& name = "test.db") { return must(m_sql->load("sqlite:" + name)); }
  Json exec(const std::string& db, const std::string& q, const Json& values = Json::array()) {
    return must(m_sql->execute(db, q, values));
  }
  Json rows(const std::string& db, const std::string& q, const Json& values = Json::array()) {
    return must(m_sql->select(db, q, values));
  }

  lunso::test_support::TempDir m_made{"lunso-sql"};
  fs::path m_root = m_made.path();
  fs::path m_config;
  std::unique_ptr<SqlPlugin> m_sql;
};

TEST_F(SqlTest, BuiltInEngineIsTheVendoredVersionWithTheNeededOptions) {
  EXPECT_EQ(SqlPlugin::library_version(), "3.46.1");
  const auto db = open();
  EXPECT_EQ(rows(db, "SELECT sqlite_version() AS v"), Json::parse(R"([{"v":"3.46.1"}])"));

  std::set<std::string> options;
  for (const auto& row : rows(db, "PRAGMA compile_options")) {
    options.insert(row["compile_options"].get<std::string>());
  }
  for (const char* needed : {"ENABLE_FTS3", "ENABLE_FTS3_PARENTHESIS", "ENABLE_FTS4", "ENABLE_FTS5",
                             "ENABLE_RTREE", "ENABLE_STAT4", "ENABLE_COLUMN_METADATA",
                             "ENABLE_DBSTAT_VTAB", "ENABLE_UNLOCK_NOTIFY", "THREADSAFE=1"}) {
    EXPECT_TRUE(options.contains(needed)) << needed;
  }
  EXPECT_FALSE(options.contains("OMIT_LOAD_EXTENSION"));

  // The C functions behind column metadata and unlock-notify are there and work.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE m(id INTEGER PRIMARY KEY, name TEXT NOT NULL)", nullptr,
                         nullptr, nullptr), SQLITE_OK);
  const char* type = nullptr;
  int not_null = 0, primary = 0;
  EXPECT_EQ(sqlite3_table_column_metadata(raw, "main", "m", "name", &type, nullptr, &not_null,
                                          &primary, nullptr), SQLITE_OK);
  EXPECT_STREQ(type, "TEXT");
  EXPECT_EQ(not_null, 1);
  EXPECT_EQ(sqlite3_unlock_notify(raw, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  // DBSTAT answers for a real file.
  exec(db, "CREATE TABLE s(x)");
  EXPECT_FALSE(rows(db, "SELECT name FROM dbstat WHERE name = 's'").empty());
}

TEST_F(SqlTest, ExtensionLoadingIsCompiledInButClosedToQueries) {
  const auto db = open();
  const auto r = m_sql->select(db, "SELECT load_extension('/nonexistent/ext')", Json::array());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not authorized"), std::string::npos) << r.error();
}

TEST_F(SqlTest, ValuesRoundTripWithTheirTypes) {
  const auto db = open();
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  struct Case {
    const char* what;
    Json value;
    Json back;
  };
  const Case cases[] = {
      {"null", nullptr, nullptr},
      {"integer", 42, 42},
      {"negative 64-bit", INT64_MIN, INT64_MIN},
      {"float", 1.5, 1.5},
      {"unsigned beyond int64 (as a float)", UINT64_MAX, static_cast<double>(UINT64_MAX)},
      {"true", true, 1},
      {"false", false, 0},
      {"text", "héllo\n\"world\"", "héllo\n\"world\""},
      {"empty text", "", ""},
      {"object (JSON text)", Json::parse(R"({"a":1,"b":[true]})"), R"({"a":1,"b":[true]})"},
      {"array (JSON text)", Json::parse("[1,2,255]"), "[1,2,255]"},
  };
  for (const auto& c : cases) {
    exec(db, "DELETE FROM t");
    EXPECT_EQ(exec(db, "INSERT INTO t(v) VALUES ($1)", Json::array({c.value}))[0], 1) << c.what;
    const Json got = rows(db, "SELECT v FROM t");
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0]["v"], c.back) << c.what;
    // The JSON type, not only the value: 1.0 and 1 differ for a page.
    EXPECT_EQ(got[0]["v"].type_name(), c.back.type_name()) << c.what;
  }
  // A BLOB comes back as its bytes; REAL stays a float even when whole.
  const Json row = rows(db, "SELECT x'00ff10' AS b, x'' AS e, 2.0 AS r, 7 AS i")[0];
  EXPECT_EQ(row["b"], Json::parse("[0,255,16]"));
  EXPECT_EQ(row["e"], Json::array());
  EXPECT_TRUE(row["r"].is_number_float());
  EXPECT_TRUE(row["i"].is_number_integer());
}

TEST_F(SqlTest, ExecuteAnswersRowsAffectedAndLastInsertId) {
  const auto db = open();
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  EXPECT_EQ(exec(db, "INSERT INTO t(v) VALUES (?), (?), (?)", Json::array({"a", "b", "c"})),
            Json::parse("[3,3]"));
  EXPECT_EQ(exec(db, "UPDATE t SET v = 'x' WHERE id > ?", Json::array({1})), Json::parse("[2,3]"));
  // A statement that changes no rows does not repeat the last statement's count.
  EXPECT_EQ(exec(db, "CREATE TABLE u(x)")[0], 0);
  EXPECT_EQ(exec(db, "SELECT * FROM t")[0], 0);
  // Rows written by a trigger are not counted.
  exec(db, "CREATE TABLE log(x); CREATE TRIGGER tr AFTER DELETE ON t BEGIN INSERT INTO log VALUES (old.id); END");
  EXPECT_EQ(exec(db, "DELETE FROM t WHERE id = ?", Json::array({2}))[0], 1);
  EXPECT_EQ(rows(db, "SELECT x FROM log"), Json::parse(R"([{"x":2}])"));
}

TEST_F(SqlTest, ParameterHoldingSqlIsStoredVerbatim) {
  const auto db = open();
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)");
  const std::string evil = "'); DROP TABLE t; --";
  const std::string evil2 = "x\" OR 1=1; DELETE FROM t; SELECT \"";
  exec(db, "INSERT INTO t(name) VALUES ($1)", Json::array({evil}));
  exec(db, "INSERT INTO t(name) VALUES (?)", Json::array({evil2}));
  EXPECT_EQ(rows(db, "SELECT name FROM t ORDER BY id"),
            Json::array({Json{{"name", evil}}, Json{{"name", evil2}}}));
  EXPECT_EQ(rows(db, "SELECT id FROM t WHERE name = ?", Json::array({evil})), Json::parse(R"([{"id":1}])"));
  EXPECT_EQ(rows(db, "SELECT count(*) AS n FROM sqlite_schema WHERE name = 't'"),
            Json::parse(R"([{"n":1}])"));
}

TEST_F(SqlTest, ParametersTakeTheValueAtTheirPosition) {
  const auto db = open();
  exec(db, "CREATE TABLE t(a, b)");
  struct Case {
    const char* sql;
    Json values;
    const char* expected;  // rows of SELECT a, b
  };
  const Case cases[] = {
      // SQLite numbers "$2" first by appearance; the value must still be the second one.
      {"INSERT INTO t VALUES ($2, $1)", {"x", "y"}, R"([{"a":"y","b":"x"}])"},
      {"INSERT INTO t VALUES (?2, ?1)", {"x", "y"}, R"([{"a":"y","b":"x"}])"},
      {"INSERT INTO t VALUES (:2, @1)", {"x", "y"}, R"([{"a":"y","b":"x"}])"},
      {"INSERT INTO t VALUES (?, ?)", {"x", "y"}, R"([{"a":"x","b":"y"}])"},
      {"INSERT INTO t VALUES ($1, $1)", {"x"}, R"([{"a":"x","b":"x"}])"},
      // Named parameters take their order of first appearance.
      {"INSERT INTO t VALUES (:first, :second)", {"x", "y"}, R"([{"a":"x","b":"y"}])"},
      // Values no parameter uses are left over.
      {"INSERT INTO t VALUES ($1, 'k')", {"x", "unused"}, R"([{"a":"x","b":"k"}])"},
  };
  for (const auto& c : cases) {
    exec(db, "DELETE FROM t");
    exec(db, c.sql, c.values);
    EXPECT_EQ(rows(db, "SELECT a, b FROM t"), Json::parse(c.expected)) << c.sql;
  }
  // A parameter without a value is an error, not a silent NULL.
  for (const char* sql : {"INSERT INTO t VALUES ($1, $3)", "INSERT INTO t VALUES (?, ?, ?)",
                          "INSERT INTO t VALUES ($0, 1)"}) {
    const auto r = m_sql->execute(db, sql, Json::array({1, 2}));
    EXPECT_FALSE(r) << sql;
  }
  EXPECT_FALSE(m_sql->execute(db, "INSERT INTO t VALUES (?, ?)", Json::array()));
}

TEST_F(SqlTest, SeveralStatementsRunInOrderWithTheSameValues) {
  const auto db = open();
  EXPECT_EQ(exec(db,
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, v);\n"
                 "INSERT INTO t(v) VALUES ($1); -- a comment\n"
                 "INSERT INTO t(v) VALUES ($1 + 1);",
                 Json::array({7})),
            Json::parse("[2,2]"));
  EXPECT_EQ(rows(db, "SELECT v FROM t ORDER BY id"), Json::parse(R"([{"v":7},{"v":8}])"));
  // select answers the rows of every statement.
  EXPECT_EQ(rows(db, "SELECT 1 AS a; SELECT 2 AS b"), Json::parse(R"([{"a":1},{"b":2}])"));
  // The first failing statement stops the run; what ran before it stays.
  const auto r = m_sql->execute(db, "INSERT INTO t(v) VALUES (1); INSERT INTO nowhere VALUES (1); INSERT INTO t(v) VALUES (2)",
                                Json::array());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no such table: nowhere"), std::string::npos) << r.error();
  EXPECT_EQ(rows(db, "SELECT count(*) AS n FROM t"), Json::parse(R"([{"n":3}])"));
  // Only space and comments: nothing runs.
  EXPECT_EQ(exec(db, "  -- nothing\n ;; ")[0], 0);
  EXPECT_EQ(rows(db, ""), Json::array());
}

TEST_F(SqlTest, FullTextSearchAndRTree) {
  const auto db = open();
  exec(db, "CREATE VIRTUAL TABLE docs USING fts5(title, body)");
  const Json docs = Json::parse(R"([["Tide tables", "high water at noon"],
                                     ["Rope work", "knots for sailing boats"],
                                     ["Sailing", "boats, wind and water"]])");
  for (const auto& d : docs) exec(db, "INSERT INTO docs(title, body) VALUES (?, ?)", d);
  EXPECT_EQ(rows(db, "SELECT title FROM docs WHERE docs MATCH ? ORDER BY rank", Json::array({"water"})).size(), 2u);
  EXPECT_EQ(rows(db, "SELECT title FROM docs WHERE docs MATCH ? ORDER BY title",
                 Json::array({"boats NOT wind"})),
            Json::parse(R"([{"title":"Rope work"}])"));
  EXPECT_EQ(rows(db, "SELECT highlight(docs, 0, '[', ']') AS h FROM docs WHERE docs MATCH ?",
                 Json::array({"title:tide"})),
            Json::parse(R"([{"h":"[Tide] tables"}])"));
  // FTS4 with its parenthesised query syntax.
  exec(db, "CREATE VIRTUAL TABLE notes USING fts4(body)");
  exec(db, "INSERT INTO notes(body) VALUES (?), (?)", Json::array({"red apple", "green pear"}));
  EXPECT_EQ(rows(db, "SELECT body FROM notes WHERE body MATCH ?", Json::array({"(apple OR plum) AND red"})),
            Json::parse(R"([{"body":"red apple"}])"));

  exec(db, "CREATE VIRTUAL TABLE boxes USING rtree(id, min_x, max_x, min_y, max_y)");
  exec(db, "INSERT INTO boxes VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30), (3, 5, 25, 5, 25)");
  EXPECT_EQ(rows(db, "SELECT id FROM boxes WHERE max_x >= ? AND min_x <= ? AND max_y >= ? AND min_y <= ? ORDER BY id",
                 Json::array({8, 12, 8, 12})),
            Json::parse(R"([{"id":1},{"id":3}])"));
}

TEST_F(SqlTest, AnalyzeWritesStat4) {
  const auto db = open();
  exec(db, "CREATE TABLE t(k INTEGER, v TEXT); CREATE INDEX t_k ON t(k)");
  exec(db, "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 49) "
           "INSERT INTO t SELECT i % 5, ? FROM c", Json::array({"v"}));
  exec(db, "ANALYZE");
  const Json n = rows(db, "SELECT count(*) AS n FROM sqlite_stat4 WHERE idx = 't_k'");
  EXPECT_GT(n[0]["n"].get<int>(), 0);
}

TEST_F(SqlTest, BadCallsAreErrorsWithAPlainMessage) {
  const auto db = open();
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY)");
  struct Case {
    const char* what;
    std::expected<Json, std::string> result;
    const char* message_part;
  };
  const Case cases[] = {
      {"bad SQL", m_sql->execute(db, "SELEC 1", Json::array()), "syntax error"},
      {"missing table", m_sql->select(db, "SELECT * FROM nope", Json::array()), "no such table: nope"},
      {"constraint", m_sql->execute(db, "INSERT INTO t VALUES (1), (1)", Json::array()), "UNIQUE constraint failed"},
      {"unknown db", m_sql->select("sqlite:other.db", "SELECT 1", Json::array()), "not loaded"},
      {"values not an array", m_sql->execute(db, "SELECT 1", Json{{"a", 1}}), "array"},
      // Text after a NUL byte would be dropped by SQLite: "DELETE FROM t" alone would run.
      {"NUL in the query", m_sql->execute(db, "DELETE FROM t\0 WHERE id = 1"s, Json::array()), "NUL"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_NE(c.result.error().find(c.message_part), std::string::npos) << c.what << ": " << c.result.error();
  }
  // Null values mean none.
  EXPECT_EQ(must(m_sql->select(db, "SELECT 1 AS one", nullptr)), Json::parse(R"([{"one":1}])"));
}

TEST_F(SqlTest, DatabaseNamesStayInsideTheConfigurationFolder) {
  const std::vector<std::string> refused = {
      "sqlite:/tmp/escape.db", "sqlite:../escape.db", "sqlite:a/../../escape.db", "sqlite:a/../b.db",
      "sqlite:..", "sqlite:", "sqlite:a\0b.db"s, "postgres://localhost/x", "test.db"};
  for (const auto& name : refused) {
    const auto r = m_sql->load(name);
    EXPECT_FALSE(r) << name;
  }
  EXPECT_FALSE(fs::exists(m_root / "config" / "escape.db"));
  EXPECT_FALSE(fs::exists(m_root / "escape.db"));

  // A plain name lands in the configuration folder, which is made private.
  EXPECT_EQ(open("app.db"), "sqlite:app.db");
  EXPECT_TRUE(fs::is_regular_file(m_config / "app.db"));
  struct stat st {};
  ASSERT_EQ(::stat(m_config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A folder inside it may hold databases.
  fs::create_directory(m_config / "sub");
  EXPECT_EQ(open("sub/x.db"), "sqlite:sub/x.db");
  EXPECT_TRUE(fs::is_regular_file(m_config / "sub" / "x.db"));
  // A file that is not a database is refused at load.
  {
    std::FILE* f = std::fopen((m_config / "junk.db").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a database file, just text that is long enough to be read", f);
    std::fclose(f);
  }
  EXPECT_NE(error_of(m_sql->load("sqlite:junk.db")).find("not a database"), std::string::npos);
}

// ATTACH and VACUUM INTO would open or create database files anywhere, the web engine's own
// stores included; only in-memory and temporary databases may be attached.
TEST_F(SqlTest, SqlCannotReachFilesOutsideTheConfigurationFolder) {
  const auto db = open();
  exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  const std::string outside = (m_root / "outside.db").string();
  const std::string refused[] = {
      "ATTACH DATABASE '" + outside + "' AS o",
      "ATTACH DATABASE 'relative.db' AS o",
      "ATTACH DATABASE 'file:" + outside + "?mode=rwc' AS o",
      "VACUUM INTO '" + outside + "'",
  };
  for (const auto& query : refused) {
    EXPECT_FALSE(m_sql->execute(db, query, Json::array())) << query;
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists("relative.db"));
  // Scratch databases stay available.
  exec(db, "ATTACH DATABASE ':memory:' AS scratch; CREATE TABLE scratch.s(y); DETACH DATABASE scratch");
  exec(db, "ATTACH DATABASE '' AS temp2; DETACH DATABASE temp2");
}

// A batch that fails inside the transaction it began rolls it back: later writes are not swallowed
// by a transaction nobody ends. A transaction an earlier call began stays open for its caller.
TEST_F(SqlTest, AFailedCallNeverLeavesItsOwnTransactionOpen) {
  const auto db = open();
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  EXPECT_FALSE(m_sql->execute(db, "BEGIN; INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (1, 'dup'); COMMIT",
                              Json::array()));
  exec(db, "INSERT INTO t VALUES (2, 'later')");
  must(m_sql->close(db));
  open();
  EXPECT_EQ(rows(db, "SELECT id, v FROM t"), Json::parse(R"([{"id":2,"v":"later"}])"));

  exec(db, "BEGIN");
  EXPECT_FALSE(m_sql->execute(db, "INSERT INTO t VALUES (2, 'dup')", Json::array()));
  exec(db, "INSERT INTO t VALUES (3, 'in the transaction'); COMMIT");
  EXPECT_EQ(rows(db, "SELECT count(*) AS n FROM t"), Json::parse(R"([{"n":2}])"));
}

// Exit closes every database at once, also one on which an endless query runs.
TEST_F(SqlTest, ClosingStopsARunningQuery) {
  using namespace std::chrono_literals;
  const auto db = open();
  std::expected<Json, std::string> result;
  std::thread query([&] {
    result = m_sql->select(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
                           Json::array());
  });
  // The query runs once its thread has spent a while computing (a stop asked before it runs is
  // not one of a running query).
  clockid_t clock{};
  const bool running = ::pthread_getcpuclockid(query.native_handle(), &clock) == 0 &&
                       test_support::wait_until(
                           [clock] {
                             timespec used{};
                             return ::clock_gettime(clock, &used) == 0 && used.tv_sec * 1s + used.tv_nsec * 1ns >= 50ms;
                           },
                           10s);
  const auto start = std::chrono::steady_clock::now();
  m_sql->close_all();
  query.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(running);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "interrupted");
}

TEST_F(SqlTest, LoadCloseAndExitWork) {
  const auto a = open("a.db");
  const auto b = open("b.db");
  exec(a, "CREATE TEMP TABLE scratch(x); INSERT INTO scratch VALUES (1)");
  exec(a, "CREATE TABLE kept(x); INSERT INTO kept VALUES (5)");
  // Loading again keeps the open connection (its temporary table is still there).
  EXPECT_EQ(open("a.db"), a);
  EXPECT_EQ(rows(a, "SELECT x FROM scratch").size(), 1u);

  EXPECT_EQ(must(m_sql->close(a)), true);
  EXPECT_NE(error_of(m_sql->select(a, "SELECT 1", Json::array())).find("not loaded"), std::string::npos);
  EXPECT_NE(error_of(m_sql->close(a)).find("not loaded"), std::string::npos);
  EXPECT_NE(error_of(m_sql->close("sqlite:never.db")).find("not loaded"), std::string::npos);
  // b is untouched by closing a.
  EXPECT_EQ(rows(b, "SELECT 1 AS one"), Json::parse(R"([{"one":1}])"));

  // The data is in the file.
  open("a.db");
  EXPECT_EQ(rows(a, "SELECT x FROM kept"), Json::parse(R"([{"x":5}])"));

  // Exit work closes every database; a second closing finds nothing.
  m_sql->close_all();
  EXPECT_FALSE(m_sql->execute(a, "SELECT 1", Json::array()));
  EXPECT_FALSE(m_sql->execute(b, "SELECT 1", Json::array()));
  EXPECT_EQ(must(m_sql->close(std::nullopt)), false);
  // Closing frees the file: with every connection gone, it can be removed and made anew.
  fs::remove(m_config / "a.db");
  open("a.db");
  EXPECT_EQ(rows(a, "SELECT count(*) AS n FROM sqlite_schema"), Json::parse(R"([{"n":0}])"));
}

TEST_F(SqlTest, InvokeReadsTheCommandArguments) {
  const std::string db = "sqlite:inv.db";
  EXPECT_EQ(must(m_sql->invoke("load", Json{{"db", db}})), db);
  EXPECT_EQ(must(m_sql->invoke("execute", Json{{"db", db}, {"query", "CREATE TABLE t(v)"}})), Json::parse("[0,0]"));
  EXPECT_EQ(must(m_sql->invoke("execute", Json{{"db", db}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", {"x"}}})),
            Json::parse("[1,1]"));
  EXPECT_EQ(must(m_sql->invoke("select", Json{{"db", db}, {"query", "SELECT v FROM t"}, {"values", nullptr}})),
            Json::parse(R"([{"v":"x"}])"));
  EXPECT_EQ(must(m_sql->invoke("close", Json{{"db", db}})), true);
  EXPECT_EQ(must(m_sql->invoke("close", Json::object())), false);

  struct Case {
    const char* command;
    Json args;
  };
  const Case bad[] = {
      {"load", Json::object()},
      {"load", Json{{"db", 5}}},
      {"execute", Json{{"db", db}}},
      {"select", Json{{"query", "SELECT 1"}}},
      {"select", Json{{"db", db}, {"query", "SELECT 1"}, {"values", "x"}}},
      {"close", Json{{"db", true}}},
      {"load", Json::array({db})},
      {"drop_everything", Json::object()},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(m_sql->invoke(c.command, c.args)) << c.command << " " << c.args.dump();
  }
}

TEST_F(SqlTest, ConcurrentCallsNeitherLoseRowsNorCrash) {
  const auto db = open();
  const auto other = open("other.db");
  exec(db, "CREATE TABLE t(v)");
  exec(other, "CREATE TABLE t(v)");
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < 50; ++i) {
        (void)m_sql->execute(n % 2 == 0 ? db : other, "INSERT INTO t VALUES (?)", Json::array({i}));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rows(db, "SELECT count(*) AS n FROM t"), Json::parse(R"([{"n":100}])"));
  EXPECT_EQ(rows(other, "SELECT count(*) AS n FROM t"), Json::parse(R"([{"n":100}])"));

  // Closing while others query: each call either runs or reports the database closed.
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  threads.clear();
  for (int n = 0; n < 3; ++n) {
    threads.emplace_back([&] {
      while (!stop) {
        auto r = m_sql->select(db, "SELECT count(*) FROM t", Json::array());
        if (!r && r.error().find("not loaded") == std::string::npos) ++failures;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    (void)m_sql->close(db);
    (void)m_sql->load(db);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

// WebKit loads the system libsqlite3 into the same process. This binary exports its symbols
// as the GTK program does (--export-dynamic), so a visible copy of ours would take over the
// system library's calls and data.
TEST(SqlCoexistence, SystemLibraryKeepsItsOwnCode) {
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "sqlite3_libversion"), nullptr) << "the built-in SQLite is visible to other libraries";

  void* sys = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(sys, nullptr) << dlerror();
  using VersionFn = const char* (*)();
  using NumberFn = int (*)();
  using OpenFn = int (*)(const char*, sqlite3**);
  using ExecFn = int (*)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);
  using CloseFn = int (*)(sqlite3*);
  auto sys_version = reinterpret_cast<VersionFn>(dlsym(sys, "sqlite3_libversion"));
  auto sys_number = reinterpret_cast<NumberFn>(dlsym(sys, "sqlite3_libversion_number"));
  auto sys_open = reinterpret_cast<OpenFn>(dlsym(sys, "sqlite3_open"));
  auto sys_exec = reinterpret_cast<ExecFn>(dlsym(sys, "sqlite3_exec"));
  auto sys_close = reinterpret_cast<CloseFn>(dlsym(sys, "sqlite3_close"));
  ASSERT_TRUE(sys_version && sys_number && sys_open && sys_exec && sys_close);

  // The version text is a data symbol; its number is code. Both must be the system's.
  const int number = sys_number();
  const std::string expected = std::to_string(number / 1000000) + "." + std::to_string(number / 1000 % 1000) +
                               "." + std::to_string(number % 1000);
  EXPECT_EQ(std::string(sys_version()), expected);
  EXPECT_NE(std::string(sys_version()), SqlPlugin::library_version());
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "sqlite3_libversion"), reinterpret_cast<void*>(sys_version));

  // The system library runs a query of its own while ours runs another.
  sqlite3* sys_db = nullptr;
  ASSERT_EQ(sys_open(":memory:", &sys_db), SQLITE_OK);
  std::string sys_seen;
  auto collect = [](void* out, int, char** values, char**) {
    *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
    return 0;
  };
  EXPECT_EQ(sys_exec(sys_db, "SELECT sqlite_version()", collect, &sys_seen, nullptr), SQLITE_OK);
  EXPECT_EQ(sys_seen, expected);

  const lunso::test_support::TempDir made("lunso-sql");
  ASSERT_FALSE(made.path().empty());
  {
    SqlPlugin ours(made.path());
    const auto db = must(ours.load("sqlite:both.db"));
    EXPECT_EQ(must(ours.select(db, "SELECT sqlite_version() AS v", Json::array())),
              Json::parse(R"([{"v":"3.46.1"}])"));
    EXPECT_FALSE(must(ours.select(db, "PRAGMA compile_options", Json::array())).empty());
  }
  EXPECT_EQ(SqlPlugin::library_version(), "3.46.1");
  sys_close(sys_db);
}

} // namespace
} // namespace lunso::shell::plugins
