// SQL side by side with SQLite (its C API, WAL journal, synchronous off) on the same data in
// one run: "big" with 100,000 rows (an indexed column k, a non-indexed column v, a string column
// name indexed after the load) and "small" with 1,000 rows to join through big's index. Each
// workload does the same work on both: the queries run the same SQL text, every row is read,
// and the row counts (rows read, or rows changed) must agree; the prepared point query is
// prepared once and executed with a new "?" value each time (on SQLite prepare, then bind, step
// and reset). The changing workloads run last, and the contents of "big" are compared at the
// end. Prints milliseconds per run (wall clock, then the thread's CPU time) and the ratios
// VARSEK / SQLite.
//
//   sql_compare [ROWS [QUERY [REPEAT]]]   (default 100000 rows; QUERY: only the workloads whose
//   name contains it; REPEAT: runs of each workload multiplied, for profiling)
//   sql_compare check                     (2,000 rows and a few runs of each workload: checks
//   that the workloads still agree, its timings mean nothing)
//
// VARSEK_KEEP_TABLES_OPEN=1 keeps the directory's shared tables open between statements;
// VARSEK_REQUEST_LIVE=1 asks every SELECT for a live result.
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
#include <utility>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/expr/expression_token.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "sql_bench_tables.h"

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

bool EnvironmentFlag(const char* name) {
  const char* value = std::getenv(name);
  return value && *value == '1';
}

void Check(int code, sqlite3* db, const std::string& what) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW)
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

// The rows a statement read (a query) or changed (INSERT, UPDATE, DELETE).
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
  if (sqlite3_column_count(statement) == 0) rows = uint64_t(sqlite3_changes(db));
  sqlite3_finalize(statement);
  return rows;
}

// A statement whose count means nothing here (BEGIN, COMMIT, CREATE INDEX).
void SqliteExec(sqlite3* db, const std::string& sql) {
  Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql);
}

// One step of a prepared statement already bound: the rows it read or changed; then reset.
uint64_t SqliteStep(sqlite3* db, sqlite3_stmt* statement) {
  uint64_t rows = 0;
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(statement); ++i) sqlite3_column_value(statement, i);
    ++rows;
  }
  Check(code, db, "step");
  if (sqlite3_column_count(statement) == 0) rows = uint64_t(sqlite3_changes(db));
  sqlite3_reset(statement);
  return rows;
}

// The statement's rows read or changed once executed (its parameters bound beforehand).
uint64_t VarsekExecute(TQueryStatement& statement) {
  const std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
  return result ? bench::ConsumeRows(result->Cursor()) : statement.RowsAffected();
}

uint64_t VarsekRows(TDataDirectory& directory, const std::string& sql, bool request_live) {
  // Run at once, as the query component's ExecSQL and `varsek sql` do: the execution resolves
  // the statement against its tables (an explicit prepare would resolve it a second time).
  TQueryStatement statement(directory);
  statement.SetRequestLive(request_live);
  statement.ParseStatement(sql);
  return VarsekExecute(statement);
}

// A workload of the comparison: how often it runs, and its run on each engine, returning the
// rows it read or changed.
struct TWorkload {
  const char* Name;
  int Runs;
  std::function<uint64_t(int run)> Sqlite;
  std::function<uint64_t(int run)> Varsek;
};

// The big table's contents folded into one number that does not depend on the row order:
// SELECT id, k, v FROM big, each row mixed and summed.
uint64_t MixRow(int64_t id, int64_t k, int64_t v) {
  return uint64_t(id) * 0x9E3779B97F4A7C15u ^ uint64_t(k) * 0xC2B2AE3D27D4EB4Fu ^
         (uint64_t(v) + 0x165667B19E3779F9u) * 0x27D4EB2F165667C5u;
}

constexpr const char* kContentsSql = "SELECT id, k, v FROM big";

std::pair<uint64_t, uint64_t> SqliteContents(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  Check(sqlite3_prepare_v2(db, kContentsSql, -1, &statement, nullptr), db, kContentsSql);
  uint64_t rows = 0, sum = 0;
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    sum += MixRow(sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1),
                  sqlite3_column_int64(statement, 2));
    ++rows;
  }
  Check(code, db, kContentsSql);
  sqlite3_finalize(statement);
  return {rows, sum};
}

std::pair<uint64_t, uint64_t> VarsekContents(TDataDirectory& directory) {
  TQueryStatement statement(directory);
  statement.ParseStatement(kContentsSql);
  const std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
  uint64_t sum = 0;
  const uint64_t rows = bench::ForEachIntRow(
      result->Cursor(), [&](int64_t id, int64_t k, int64_t v) { sum += MixRow(id, k, v); });
  return {rows, sum};
}

int Run(int rows, const std::string& only, int repeat, bool check) {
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
  const bool keep_tables_open = EnvironmentFlag("VARSEK_KEEP_TABLES_OPEN");
  const bool request_live = EnvironmentFlag("VARSEK_REQUEST_LIVE");
  TDataDirectory& directory =
      engine.CreateSession()->OpenDataDirectory("bench", directory_path + "/", keep_tables_open);
  const double varsek_load = Seconds([&] { bench::CreateTables(directory, big, kSmallRows); });

  sqlite3* db = nullptr;
  Check(sqlite3_open((directory_path + "/bench.db").c_str(), &db), db, "open");
  const double sqlite_load = Seconds([&] {
    SqliteExec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
               "CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER,"
               " grp INTEGER, name VARCHAR(20));"
               "CREATE INDEX ByK ON big (k);"
               "CREATE TABLE small (sid INTEGER PRIMARY KEY, label VARCHAR(20));"
               "BEGIN");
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
    for (int sid = 0; sid < kSmallRows; ++sid)
      SqliteExec(db, "INSERT INTO small VALUES (" + std::to_string(sid * 100) + ", 'label " +
                         std::to_string(sid) + "')");
    SqliteExec(db, "COMMIT; ANALYZE");
  });
  std::printf("%d rows in big, %d in small; loading: VARSEK %.0f ms (cursor), SQLite %.0f ms%s%s\n",
              rows, kSmallRows, varsek_load * 1000, sqlite_load * 1000,
              keep_tables_open ? "; tables kept open" : "",
              request_live ? "; live results requested" : "");

  // The string index of the string-key range, made by SQL on both after the timed load (so the
  // load figures stay those of two indexes).
  const char* const name_index = "CREATE INDEX ByName ON big (name)";
  const double varsek_index = Seconds([&] { VarsekRows(directory, name_index, request_live); });
  const double sqlite_index = Seconds([&] {
    SqliteExec(db, name_index);
    SqliteExec(db, "ANALYZE");
  });
  std::printf("index on name: VARSEK %.0f ms (SQL), SQLite %.0f ms (with ANALYZE)\n",
              varsek_index * 1000, sqlite_index * 1000);

  // A check run does a few runs of each workload (at least one) in small transactions.
  const auto runs = [check](int full) { return check ? std::max(1, full / 50) : full; };
  const int transaction_rows = check ? 200 : 10000;
  const auto key_of = [rows](int run) { return (run * 7919) % rows; };
  const auto key = [&](int run) { return std::to_string(key_of(run)); };
  // The same SQL text on both engines.
  const auto same_sql = [&](const char* workload, int full_runs,
                            std::function<std::string(int run)> sql) {
    return TWorkload{workload, runs(full_runs),
                     [db, sql](int run) { return SqliteRows(db, sql(run)); },
                     [&directory, request_live, sql](int run) {
                       return VarsekRows(directory, sql(run), request_live);
                     }};
  };
  // The rows inserted by run `run` of an INSERT workload get ids (and keys) from `base` on, far
  // above the loaded ones and apart for each run and workload.
  const auto insert_values = [](int32_t id) {
    return std::to_string(id) + ", " + std::to_string(id) + ", " + std::to_string(id % 1000000) +
           ", " + std::to_string(id % 100) + ", 'name " + std::to_string(id % 1000) + "'";
  };
  const auto insert_id = [transaction_rows](int32_t base, int run, int row) {
    return base + run * transaction_rows + row;
  };

  std::vector<TWorkload> workloads;
  workloads.push_back(same_sql("point query through an index", 1000, [&](int run) {
    return "SELECT id, v, name FROM big WHERE k = " + key(run);
  }));
  workloads.push_back(same_sql("range query (1,000 keys)", 100, [&](int run) {
    return "SELECT id, v FROM big WHERE k >= " + key(run) + " AND k < " +
           std::to_string(key_of(run) + 1000);
  }));
  workloads.push_back(same_sql("full scan, non-indexed condition", 10, [](int run) {
    return "SELECT id FROM big WHERE v < " + std::to_string(1000 + run);
  }));
  workloads.push_back(same_sql("GROUP BY with four aggregates", 5, [](int) {
    return std::string("SELECT grp, COUNT(*), SUM(v), MIN(v), MAX(v) FROM big GROUP BY grp");
  }));
  workloads.push_back(same_sql("ORDER BY a non-indexed column", 3, [](int) {
    return std::string("SELECT id, v FROM big ORDER BY v");
  }));
  workloads.push_back(same_sql("join through an index", 20, [](int) {
    return std::string("SELECT s.label, b.v FROM small s INNER JOIN big b ON b.k = s.sid");
  }));
  workloads.push_back(
      same_sql("COUNT(*)", 100, [](int) { return std::string("SELECT COUNT(*) FROM big"); }));
  // Names run from "name 0" to "name 999", each on every thousandth row: from "name S" (S of
  // three digits) up to "name S+10" lie ten names, a thousand rows of 100,000.
  workloads.push_back(same_sql("string-key range (10 keys, 1,000 rows)", 100, [](int run) {
    const int start = 100 + (run * 37) % 890;
    return "SELECT id, v FROM big WHERE name >= 'name " + std::to_string(start) +
           "' AND name < 'name " + std::to_string(start + 10) + "'";
  }));
  // Prepared once, then executed with a new key each time; the preparation is timed with the
  // first run. Both statements are freed after the workloads, before their databases close.
  const char* const point_sql = "SELECT id, v, name FROM big WHERE k = ?";
  sqlite3_stmt* sqlite_point = nullptr;
  std::unique_ptr<TQueryStatement> varsek_point;
  workloads.push_back(TWorkload{
      "prepared point query", runs(10000),
      [&](int run) {
        if (!sqlite_point)
          Check(sqlite3_prepare_v2(db, point_sql, -1, &sqlite_point, nullptr), db, point_sql);
        sqlite3_bind_int(sqlite_point, 1, key_of(run));
        return SqliteStep(db, sqlite_point);
      },
      [&](int run) {
        if (!varsek_point) {
          varsek_point = std::make_unique<TQueryStatement>(directory);
          varsek_point->SetRequestLive(request_live);
          varsek_point->PrepareStatement(point_sql);
        }
        varsek_point->Parameters().at(0)->SetIntegerValue(key_of(run));
        return VarsekExecute(*varsek_point);
      }});
  workloads.push_back(same_sql("UPDATE by key", 1000, [&](int run) {
    return "UPDATE big SET v = v + 1 WHERE id = " + std::to_string(1 + key_of(run));
  }));
  // Prepared once, then executed with a new value and key each time.
  const char* const update_sql = "UPDATE big SET v = ? WHERE id = ?";
  sqlite3_stmt* sqlite_update = nullptr;
  std::unique_ptr<TQueryStatement> varsek_update;
  const auto updated_value = [](int run) { return 2000000 + run; };
  workloads.push_back(TWorkload{
      "prepared UPDATE by key", runs(1000),
      [&](int run) {
        if (!sqlite_update)
          Check(sqlite3_prepare_v2(db, update_sql, -1, &sqlite_update, nullptr), db, update_sql);
        sqlite3_bind_int(sqlite_update, 1, updated_value(run));
        sqlite3_bind_int(sqlite_update, 2, 1 + key_of(run));
        return SqliteStep(db, sqlite_update);
      },
      [&](int run) {
        if (!varsek_update) {
          varsek_update = std::make_unique<TQueryStatement>(directory);
          varsek_update->PrepareStatement(update_sql);
        }
        varsek_update->Parameters().at(0)->SetIntegerValue(updated_value(run));
        varsek_update->Parameters().at(1)->SetIntegerValue(1 + key_of(run));
        return VarsekExecute(*varsek_update);
      }});
  workloads.push_back(TWorkload{
      "INSERT 10,000 rows, one transaction", runs(1),
      [db, transaction_rows, insert_values, insert_id](int run) {
        uint64_t inserted = 0;
        SqliteExec(db, "BEGIN");
        for (int row = 0; row < transaction_rows; ++row)
          inserted += SqliteRows(db, "INSERT INTO big VALUES (" +
                                         insert_values(insert_id(1000000000, run, row)) + ")");
        SqliteExec(db, "COMMIT");
        return inserted;
      },
      [&directory, request_live, transaction_rows, insert_values, insert_id](int run) {
        uint64_t inserted = 0;
        VarsekRows(directory, "START TRANSACTION", request_live);
        for (int row = 0; row < transaction_rows; ++row)
          inserted += VarsekRows(
              directory,
              "INSERT INTO big VALUES (" + insert_values(insert_id(1000000000, run, row)) + ")",
              request_live);
        VarsekRows(directory, "COMMIT", request_live);
        return inserted;
      }});
  workloads.push_back(
      TWorkload{"INSERT 10,000 rows prepared, one transaction", runs(1),
                [db, transaction_rows, insert_id](int run) {
                  const char* const sql = "INSERT INTO big VALUES (?, ?, ?, ?, ?)";
                  sqlite3_stmt* insert = nullptr;
                  Check(sqlite3_prepare_v2(db, sql, -1, &insert, nullptr), db, sql);
                  uint64_t inserted = 0;
                  SqliteExec(db, "BEGIN");
                  for (int row = 0; row < transaction_rows; ++row) {
                    const int32_t id = insert_id(1500000000, run, row);
                    const std::string name = "name " + std::to_string(id % 1000);
                    sqlite3_bind_int(insert, 1, id);
                    sqlite3_bind_int(insert, 2, id);
                    sqlite3_bind_int(insert, 3, id % 1000000);
                    sqlite3_bind_int(insert, 4, id % 100);
                    sqlite3_bind_text(insert, 5, name.c_str(), -1, SQLITE_TRANSIENT);
                    inserted += SqliteStep(db, insert);
                  }
                  SqliteExec(db, "COMMIT");
                  sqlite3_finalize(insert);
                  return inserted;
                },
                [&directory, transaction_rows, insert_id](int run) {
                  TQueryStatement insert(directory);
                  insert.PrepareStatement("INSERT INTO big VALUES (?, ?, ?, ?, ?)");
                  const auto& values = insert.Parameters();
                  uint64_t inserted = 0;
                  VarsekRows(directory, "START TRANSACTION", false);
                  for (int row = 0; row < transaction_rows; ++row) {
                    const int32_t id = insert_id(1500000000, run, row);
                    values.at(0)->SetIntegerValue(id);
                    values.at(1)->SetIntegerValue(id);
                    values.at(2)->SetIntegerValue(id % 1000000);
                    values.at(3)->SetIntegerValue(id % 100);
                    values.at(4)->SetStringValue("name " + std::to_string(id % 1000));
                    inserted += VarsekExecute(insert);
                  }
                  VarsekRows(directory, "COMMIT", false);
                  return inserted;
                }});
  // The first rows copied under new ids and keys: the SELECT reads the table it fills.
  workloads.push_back(same_sql("INSERT ... SELECT 10,000 rows", 3, [transaction_rows](int run) {
    const std::string base = std::to_string(1200000000 + run * transaction_rows);
    return "INSERT INTO big SELECT id + " + base + ", k + " + base +
           ", v, grp, name FROM big WHERE id < " + std::to_string(transaction_rows);
  }));
  workloads.push_back(same_sql("DELETE by range (100 keys)", 20, [rows](int run) {
    const int start = (run * 1000) % rows;
    return "DELETE FROM big WHERE k >= " + std::to_string(start) + " AND k < " +
           std::to_string(start + 100);
  }));

  int status = 0;
  // Beside the wall-clock times the thread's CPU times, steadier on a machine shared with other
  // work.
  std::printf("%-44s %10s %10s %8s %10s %10s %10s\n", "workload (ms per run)", "VARSEK ms",
              "SQLite ms", "ratio", "CPU ratio", "VARSEK CPU", "SQLite CPU");
  for (TWorkload workload : workloads) {
    if (!only.empty() && std::string(workload.Name).find(only) == std::string::npos) continue;
    workload.Runs *= repeat;
    uint64_t sqlite_rows = 0;
    double sqlite_cpu = 0, varsek_cpu = 0;
    const double sqlite_time = Seconds(
        [&] {
          for (int run = 0; run < workload.Runs; ++run) sqlite_rows += workload.Sqlite(run);
        },
        &sqlite_cpu);
    uint64_t varsek_rows = 0;
    const double varsek_time = Seconds(
        [&] {
          for (int run = 0; run < workload.Runs; ++run) varsek_rows += workload.Varsek(run);
        },
        &varsek_cpu);
    const double varsek_ms = varsek_time * 1000 / workload.Runs;
    const double sqlite_ms = sqlite_time * 1000 / workload.Runs;
    std::printf("%-44s %10.3f %10.3f %8.2f %10.2f %10.3f %10.3f%s\n", workload.Name, varsek_ms,
                sqlite_ms, sqlite_ms > 0 ? varsek_ms / sqlite_ms : 0.0,
                sqlite_cpu > 0 ? varsek_cpu / sqlite_cpu : 0.0, varsek_cpu * 1000 / workload.Runs,
                sqlite_cpu * 1000 / workload.Runs,
                varsek_rows == sqlite_rows ? "" : "  ROW COUNTS DIFFER");
    if (varsek_rows != sqlite_rows) {
      std::printf("  rows: VARSEK %llu, SQLite %llu\n", (unsigned long long)varsek_rows,
                  (unsigned long long)sqlite_rows);
      status = 1;
    }
  }
  const auto sqlite_contents = SqliteContents(db);
  const auto varsek_contents = VarsekContents(directory);
  if (sqlite_contents == varsek_contents) {
    std::printf("contents of big agree: %llu rows\n", (unsigned long long)sqlite_contents.first);
  } else {
    std::printf("CONTENTS OF BIG DIFFER: VARSEK %llu rows, SQLite %llu rows\n",
                (unsigned long long)varsek_contents.first,
                (unsigned long long)sqlite_contents.first);
    status = 1;
  }
  sqlite3_finalize(sqlite_point);
  sqlite3_finalize(sqlite_update);
  varsek_point.reset();
  varsek_update.reset();
  sqlite3_close(db);
  engine.Shutdown();
  std::error_code error;
  std::filesystem::remove_all(directory_path, error);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 2 && std::string(argv[1]) == "check") return Run(2000, "", 1, true);
    return Run(argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000, argc > 2 ? argv[2] : "",
               argc > 3 ? std::max(1, std::atoi(argv[3])) : 1, false);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
