// The C interface against the engine's own classes: one prepared point query ("SELECT Name,
// Amount FROM points WHERE Id = ?" on the primary key) executed many times with a new
// parameter each time and its row read, through libvarsek.so (bind, step, column, reset)
// and through TQueryStatement directly (BindParameters, ExecuteStatement, the result's
// cursor). Each side has its own copy of the table in a directory of its own. Rounds
// alternate between the sides and the best round of each counts; the C interface should
// stay within 10% of the engine classes. With VARSEK_BENCH_CPU=1 the thread's processor time
// counts instead of wall time, steadier on a machine shared with other work.
//   capi_compare [LOOKUPS]      (default 10000)
#include <time.h>
#include <unistd.h>
#include <varsek/varsek.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/inspection.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/parameter_block.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/little_endian.h"
#include "platform/paths.h"

namespace {

// Seconds on the wall clock, or of the thread's processor time with VARSEK_BENCH_CPU=1.
double Now() {
  static const bool cpu_time = std::getenv("VARSEK_BENCH_CPU") != nullptr;
  if (cpu_time) {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr int kRows = 1000;
constexpr int kRounds = 5;
constexpr const char* kQuery = "SELECT Name, Amount FROM points WHERE Id = ?";

int KeyOf(int lookup) { return lookup * 7919 % kRows + 1; }

[[noreturn]] void Fail(const char* what, const char* message) {
  std::fprintf(stderr, "capi_compare: %s: %s\n", what, message);
  std::exit(1);
}

// The table, made through the C interface so that both copies are alike.
void Fill(const std::string& directory) {
  varsek_conn* conn = nullptr;
  if (varsek_open(directory.c_str(), VARSEK_OPEN_CREATE, &conn) != VARSEK_OK)
    Fail("open", varsek_errmsg(nullptr));
  varsek_stmt* stmt = nullptr;
  if (varsek_prepare(conn,
                     "CREATE TABLE points (Id INTEGER, Name VARCHAR(20), Amount FLOAT, "
                     "PRIMARY KEY (Id))",
                     0, &stmt) != VARSEK_OK ||
      varsek_step(stmt) != VARSEK_DONE)
    Fail("create", varsek_errmsg(conn));
  varsek_finalize(stmt);
  varsek_begin(conn);
  if (varsek_prepare(conn, "INSERT INTO points VALUES (?, ?, ?)", 0, &stmt) != VARSEK_OK)
    Fail("prepare insert", varsek_errmsg(conn));
  for (int id = 1; id <= kRows; ++id) {
    const std::string name = "point " + std::to_string(id);
    varsek_bind_int64(stmt, 1, id);
    varsek_bind_text(stmt, 2, name.c_str(), -1);
    varsek_bind_double(stmt, 3, id * 0.5);
    if (varsek_step(stmt) != VARSEK_DONE) Fail("insert", varsek_stmt_errmsg(stmt));
    varsek_reset(stmt);
  }
  varsek_finalize(stmt);
  if (varsek_commit(conn) != VARSEK_OK) Fail("commit", varsek_errmsg(conn));
  varsek_close(conn);
}

struct Outcome {
  double Seconds = 0;
  long Found = 0;
  double Checksum = 0;
};

Outcome RunCapi(varsek_stmt* stmt, int lookups) {
  Outcome outcome;
  const double start = Now();
  for (int lookup = 0; lookup < lookups; ++lookup) {
    varsek_bind_int64(stmt, 1, KeyOf(lookup));
    int result;
    while ((result = varsek_step(stmt)) == VARSEK_ROW) {
      const char* name = varsek_column_text(stmt, 0);
      outcome.Checksum +=
          double(std::char_traits<char>::length(name)) + varsek_column_double(stmt, 1);
      ++outcome.Found;
    }
    if (result != VARSEK_DONE) Fail("step", varsek_stmt_errmsg(stmt));
    varsek_reset(stmt);
  }
  outcome.Seconds = Now() - start;
  return outcome;
}

Outcome RunEngine(varsek::TQueryStatement& statement, int lookups) {
  using namespace varsek;
  TParameterBlock block;
  TFieldDescriptor& parameter = block.Descriptors.emplace_back();
  parameter.FieldNumber = 1;
  parameter.FieldType = kTypeInteger;
  parameter.PhysicalSize = 4;
  block.Values.assign(5, 0);
  block.Values[0] = 1;
  std::vector<uint8_t> row;
  Outcome outcome;
  const double start = Now();
  for (int lookup = 0; lookup < lookups; ++lookup) {
    le::PutU32(block.Values.data() + 1, uint32_t(KeyOf(lookup)));
    BindParameters(statement, block);
    const std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
    TDataCursor& cursor = result->Cursor();
    const auto fields = TableFields(*cursor.Table());
    row.resize(cursor.RecordSize());
    while (cursor.GetNextRecord(row.data()) == 0) {
      outcome.Checksum +=
          double(GetString(row.data(), fields[0]).size()) + GetDouble(row.data(), fields[1]);
      ++outcome.Found;
    }
  }
  outcome.Seconds = Now() - start;
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varsek;
  const int lookups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("varsek_capi_compare_" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  const std::string capi_directory = (base / "capi").string();
  const std::string engine_directory = (base / "engine").string();
  Fill(capi_directory);
  Fill(engine_directory);

  varsek_conn* conn = nullptr;
  varsek_stmt* stmt = nullptr;
  if (varsek_open(capi_directory.c_str(), 0, &conn) != VARSEK_OK ||
      varsek_prepare(conn, kQuery, 0, &stmt) != VARSEK_OK)
    Fail("C interface", varsek_errmsg(conn));

  TDataEngine engine;
  engine.Startup(kDefaultLockFileName);
  TDataSession& session = *engine.CreateSession();
  TDataDirectory& directory = session.OpenDataDirectory(
      "engine", platform::FromOsPath(std::filesystem::absolute(engine_directory).string()) + "\\",
      false);
  Outcome best_capi, best_engine;
  bool sound = true;
  {
    TQueryStatement statement(directory);
    statement.PrepareStatement(kQuery);
    for (int round = 0; round < kRounds; ++round) {
      // Either side goes first in turn, so that neither always finds the machine warmed.
      Outcome engine_round, capi_round;
      if (round % 2 == 0) {
        engine_round = RunEngine(statement, lookups);
        capi_round = RunCapi(stmt, lookups);
      } else {
        capi_round = RunCapi(stmt, lookups);
        engine_round = RunEngine(statement, lookups);
      }
      sound = sound && engine_round.Found == lookups && capi_round.Found == lookups &&
              engine_round.Checksum == capi_round.Checksum;
      if (round == 0 || engine_round.Seconds < best_engine.Seconds) best_engine = engine_round;
      if (round == 0 || capi_round.Seconds < best_capi.Seconds) best_capi = capi_round;
    }
  }
  varsek_finalize(stmt);
  varsek_close(conn);
  engine.Shutdown();
  std::filesystem::remove_all(base);

  const double ratio = best_capi.Seconds / best_engine.Seconds;
  std::printf("prepared point query, %d executions, best of %d rounds\n", lookups, kRounds);
  std::printf("  engine classes  %8.3f ms  %7.2f us/query\n", best_engine.Seconds * 1e3,
              best_engine.Seconds * 1e6 / lookups);
  std::printf("  C interface     %8.3f ms  %7.2f us/query\n", best_capi.Seconds * 1e3,
              best_capi.Seconds * 1e6 / lookups);
  std::printf("  ratio C interface / engine classes: %.3f (target at most 1.10)\n", ratio);
  if (!sound) {
    std::fprintf(stderr, "capi_compare: the two sides did not find the same rows\n");
    return 1;
  }
  return 0;
}
