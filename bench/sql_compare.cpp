// SQL side by side with SQLite (its C API, WAL journal, synchronous off) on the same data in
// one run: "big" with 100,000 rows (an indexed column k, a non-indexed column v) and "small"
// with 1,000 rows to join through big's index. Each query runs the same SQL text on both,
// every row is read, and the row counts must agree. Prints milliseconds per query (wall clock,
// then the thread's CPU time) and the ratios VARSEK / SQLite.
//
//   sql_compare [ROWS [QUERY [REPEAT]]]   (default 100000 rows; QUERY: only the queries whose
//   name contains it; REPEAT: runs of each query multiplied, for profiling)
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/sql/query_statement.h"
#include "sql_bench_tables.h"

#include "engine/sql/query_result.h"

using namespace varsek;

namespace {

constexpr int kSmallRows = 1000;

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double Seconds(const std::function<void()>& work, double* cpu_seconds = nullptr) {
  const double cpu_start = ThreadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  work();
  if (cpu_seconds) *cpu_seconds = ThreadCpuSeconds() - cpu_start;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Check(int code, sqlite3* db, const std::string& what) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW)
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

// A query of the comparison: the SQL of its i-th run and how often it runs.
struct TQuery {
  const char* Name;
  std::function<std::string(int run)> Sql;
  int Runs;
};

uint64_t SqliteRows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), db, sql);
  uint64_t rows = 0;
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(statement); ++i) sqlite3_column_value(statement, i);
    ++rows;
  }
  Check(code, db, sql);
  sqlite3_finalize(statement);
  return rows;
}

uint64_t VarsekRows(TDataDirectory& directory, const std::string& sql) {
  // Run at once, as the query component's ExecSQL and `varsek sql` do: the execution resolves
  // the statement against its tables (an explicit prepare would resolve it a second time).
  TQueryStatement statement(directory);
  statement.ParseStatement(sql);
  const std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
  return result ? bench::ConsumeRows(result->Cursor()) : 0;
}

int Run(int rows, const std::string& only, int repeat) {
  std::mt19937 random(20261213);
  std::vector<bench::TBigRow> big;
  big.reserve(size_t(rows));
  std::vector<int32_t> keys(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) keys[size_t(i)] = i;
  std::shuffle(keys.begin(), keys.end(), random);
  for (int id = 1; id <= rows; ++id)
    big.push_back({id, keys[size_t(id - 1)], int32_t(random() % 1000000), id % 100,
                   "name " + std::to_string(id % 1000)});

  char name[] = "/tmp/varsek-sqlcmp-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  const std::string directory_path = name;

  TDataEngine engine;
  engine.Startup("varsek.lck");
  // VARSEK_KEEP_TABLES_OPEN=1: the directory keeps its shared tables (and their caches) open
  // between statements, as SQLite keeps its database file and page cache.
  const char* keep = std::getenv("VARSEK_KEEP_TABLES_OPEN");
  const bool keep_tables_open = keep && *keep == '1';
  TDataDirectory& directory = engine.CreateSession()->OpenDataDirectory(
      "bench", directory_path + "/", keep_tables_open);
  const double varsek_load = Seconds([&] { bench::CreateTables(directory, big, kSmallRows); });

  sqlite3* db = nullptr;
  Check(sqlite3_open((directory_path + "/bench.db").c_str(), &db), db, "open");
  const double sqlite_load = Seconds([&] {
    Check(sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                       "CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER,"
                       " grp INTEGER, name VARCHAR(20));"
                       "CREATE INDEX ByK ON big (k);"
                       "CREATE TABLE small (sid INTEGER PRIMARY KEY, label VARCHAR(20));"
                       "BEGIN",
                       nullptr, nullptr, nullptr),
          db, "create");
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO big VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr),
          db, "insert");
    for (const bench::TBigRow& row : big) {
      sqlite3_bind_int(insert, 1, row.Id);
      sqlite3_bind_int(insert, 2, row.K);
      sqlite3_bind_int(insert, 3, row.V);
      sqlite3_bind_int(insert, 4, row.Grp);
      sqlite3_bind_text(insert, 5, row.Name.c_str(), -1, SQLITE_TRANSIENT);
      Check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    for (int sid = 0; sid < kSmallRows; ++sid) {
      const std::string sql = "INSERT INTO small VALUES (" + std::to_string(sid * 100) +
                              ", 'label " + std::to_string(sid) + "')";
      Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql);
    }
    Check(sqlite3_exec(db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr), db, "commit");
  });
  std::printf("%d rows in big, %d in small; loading: VARSEK %.0f ms (cursor), SQLite %.0f ms%s\n",
              rows, kSmallRows, varsek_load * 1000, sqlite_load * 1000,
              keep_tables_open ? "; tables kept open" : "");

  const auto key_of = [rows](int run) { return (run * 7919) % rows; };
  const auto key = [&](int run) { return std::to_string(key_of(run)); };
  const TQuery queries[] = {
      {"point query through an index",
       [&](int run) { return "SELECT id, v, name FROM big WHERE k = " + key(run); }, 1000},
      {"range query (1,000 keys)",
       [&](int run) {
         return "SELECT id, v FROM big WHERE k >= " + key(run) + " AND k < " +
                std::to_string(key_of(run) + 1000);
       },
       100},
      {"full scan, non-indexed condition",
       [](int run) { return "SELECT id FROM big WHERE v < " + std::to_string(1000 + run); }, 10},
      {"GROUP BY with four aggregates",
       [](int) {
         return std::string("SELECT grp, COUNT(*), SUM(v), MIN(v), MAX(v) FROM big GROUP BY grp");
       },
       5},
      {"ORDER BY a non-indexed column",
       [](int) { return std::string("SELECT id, v FROM big ORDER BY v"); }, 3},
      {"join through an index",
       [](int) {
         return std::string("SELECT s.label, b.v FROM small s INNER JOIN big b ON b.k = s.sid");
       },
       20},
      {"COUNT(*)", [](int) { return std::string("SELECT COUNT(*) FROM big"); }, 100},
  };

  int status = 0;
  // Beside the wall-clock times the thread's CPU times, steadier on a machine shared with other
  // work.
  std::printf("%-34s %12s %12s %8s %10s %10s %10s\n", "query", "VARSEK ms", "SQLite ms", "ratio",
              "CPU ratio", "VARSEK CPU", "SQLite CPU");
  for (TQuery query : queries) {
    if (!only.empty() && std::string(query.Name).find(only) == std::string::npos) continue;
    query.Runs *= repeat;
    uint64_t sqlite_rows = 0;
    double sqlite_cpu = 0, varsek_cpu = 0;
    const double sqlite_time = Seconds(
        [&] {
          for (int run = 0; run < query.Runs; ++run) sqlite_rows += SqliteRows(db, query.Sql(run));
        },
        &sqlite_cpu);
    uint64_t varsek_rows = 0;
    const double varsek_time = Seconds(
        [&] {
          for (int run = 0; run < query.Runs; ++run)
            varsek_rows += VarsekRows(directory, query.Sql(run));
        },
        &varsek_cpu);
    const double varsek_ms = varsek_time * 1000 / query.Runs;
    const double sqlite_ms = sqlite_time * 1000 / query.Runs;
    std::printf("%-34s %12.3f %12.3f %8.2f %10.2f %10.3f %10.3f%s\n", query.Name, varsek_ms,
                sqlite_ms, sqlite_ms > 0 ? varsek_ms / sqlite_ms : 0.0,
                sqlite_cpu > 0 ? varsek_cpu / sqlite_cpu : 0.0, varsek_cpu * 1000 / query.Runs,
                sqlite_cpu * 1000 / query.Runs,
                varsek_rows == sqlite_rows ? "" : "  ROW COUNTS DIFFER");
    if (varsek_rows != sqlite_rows) status = 1;
  }
  sqlite3_close(db);
  engine.Shutdown();
  std::error_code error;
  std::filesystem::remove_all(directory_path, error);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000, argc > 2 ? argv[2] : "",
               argc > 3 ? std::max(1, std::atoi(argv[3])) : 1);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
