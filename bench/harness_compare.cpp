// The harness workload side by side: VARSEK through the components (the harness form itself,
// headless) against SQLite through its C API (WAL journal, synchronous off, one commit per
// operation), in one run on fresh directories, printing times and ratios.
//   fill:  5000 inserts, each with a six-line memo, one commit each
//   test:  walk in key order; for 1000 records with key divisible by 3 find the record by key
//          through a second table object / connection, change two fields, read the memo, post
//   empty: remove every record
// `harness_compare floor` times only the system calls the fill's posts make under the lock
// protocol and flush order, on files of the same shape: the floor the engine's fill cannot pass.
// `harness_compare processes [RUNS]` times the same workload as whole processes instead: each run
// starts this program afresh for one engine (table creation, start-up and shut-down included),
// alternating the engines, and prints the median wall time of each.
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "bench/system_call_floor.h"
#include "framework/headless_widgets.h"
#include "harness/varsektest2_frm.h"
#include "harness/vorgang_table.h"
#include "platform/paths.h"

using namespace varsek;

namespace {

constexpr int kFillCount = 5000;
constexpr int kTestCount = 1000;

// Wall time, or with VARSEK_BENCH_CPU=1 the thread's processor time (user and system), which a
// machine shared with other work leaves closer to what the code itself costs.
double Seconds(const std::function<void()>& work) {
  static const bool cpu_time = std::getenv("VARSEK_BENCH_CPU") != nullptr;
  if (cpu_time) {
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    work();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9;
  }
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string FreshDirectory() {
  char name[] = "/tmp/varsek-compare-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  return name;
}

struct TTimes {
  double Fill = 0, Test = 0, Empty = 0;
  // Heap allocations (operator new) of the fill and of the test, VARSEK only.
  uint64_t FillAllocations = 0, TestAllocations = 0;
  double Total() const { return Fill + Test + Empty; }
};

TTimes RunVarsek(const std::string& directory) {
  CreateVorgangTableIfMissing(directory);
  platform::SetCurrentDirectory(directory);
  auto widgets = std::make_unique<THeadlessWidgetSet>();
  THeadlessWidgetSet& headless = *widgets;
  Application().SetWidgetSet(std::move(widgets));
  TForm1 form;
  form.Show(headless);
  TTimes times;
  uint64_t allocations = g_allocations.load();
  times.Fill = Seconds([&] { form.bFillTableClick(form); });
  times.FillAllocations = g_allocations.load() - allocations;
  allocations = g_allocations.load();
  times.Test = Seconds([&] { form.RunTest(kTestCount, 0); });
  times.TestAllocations = g_allocations.load() - allocations;
  if (form.Caption() != std::to_string(kTestCount) || form.Memo1->Lines().Count() != 0)
    throw std::runtime_error("VARSEK test run did not process " + std::to_string(kTestCount));
  times.Empty = Seconds([&] { form.bEmptyClick(form); });
  return times;
}

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

sqlite3* OpenSqlite(const std::string& file) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(file.c_str(), &db), db, "open");
  Check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;", nullptr, nullptr,
                     nullptr),
        db, "pragma");
  return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  Check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db, sql);
  return statement;
}

TTimes RunSqlite(const std::string& directory) {
  const std::string file = directory + "/vorgang.db";
  sqlite3* walker = OpenSqlite(file);
  Check(sqlite3_exec(walker,
                     "CREATE TABLE vorgang (vorgangsid INTEGER PRIMARY KEY, Status TEXT, "
                     "Status_Liefer_Nr INTEGER, TXT_Oben TEXT)",
                     nullptr, nullptr, nullptr),
        walker, "create");
  sqlite3* finder = OpenSqlite(file);
  std::string memo;
  for (int i = 0; i <= 5; ++i) memo += "line " + std::to_string(i) + "\r\n";

  TTimes times;
  times.Fill = Seconds([&] {
    sqlite3_stmt* insert =
        Prepare(walker, "INSERT INTO vorgang (vorgangsid, Status, TXT_Oben) VALUES (?, 'A', ?)");
    for (int n = 1; n <= kFillCount; ++n) {
      sqlite3_bind_int(insert, 1, n);
      sqlite3_bind_text(insert, 2, memo.data(), int(memo.size()), SQLITE_STATIC);
      Check(sqlite3_step(insert), walker, "insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  });
  times.Test = Seconds([&] {
    sqlite3_stmt* walk =
        Prepare(walker, "SELECT vorgangsid, Status FROM vorgang ORDER BY vorgangsid");
    sqlite3_stmt* find =
        Prepare(finder, "SELECT Status, TXT_Oben FROM vorgang WHERE vorgangsid = ?");
    sqlite3_stmt* update = Prepare(
        finder, "UPDATE vorgang SET Status = 'L', Status_Liefer_Nr = 200 WHERE vorgangsid = ?");
    int processed = 0;
    while (processed < kTestCount && sqlite3_step(walk) == SQLITE_ROW) {
      const int vid = sqlite3_column_int(walk, 0);
      const std::string status = reinterpret_cast<const char*>(sqlite3_column_text(walk, 1));
      if (vid % 3 != 0 || status == "L") continue;
      sqlite3_bind_int(find, 1, vid);
      if (sqlite3_step(find) == SQLITE_ROW) {
        (void)sqlite3_column_text(find, 1);
        sqlite3_reset(find);
        sqlite3_bind_int(update, 1, vid);
        Check(sqlite3_step(update), finder, "update");
        sqlite3_reset(update);
      } else {
        sqlite3_reset(find);
      }
      ++processed;
    }
    sqlite3_finalize(walk);
    sqlite3_finalize(find);
    sqlite3_finalize(update);
    if (processed != kTestCount) throw std::runtime_error("SQLite test run fell short");
  });
  times.Empty = Seconds([&] {
    Check(sqlite3_exec(walker, "DELETE FROM vorgang", nullptr, nullptr, nullptr), walker, "delete");
  });
  sqlite3_close(finder);
  sqlite3_close(walker);
  return times;
}

void PrintRow(const char* name, double varsek, double sqlite) {
  std::printf("%-6s %10.1f ms %10.1f ms   %6.2fx\n", name, varsek * 1000, sqlite * 1000,
              sqlite / varsek);
}

// One post of the fill as system calls: the slot's transaction byte and write region on the lock
// file, the new record's lock byte; the BLOB unit, the record, the data header, the leaves of the
// two indexes, the index header and the BLOB header; then the locks released in reverse.
double FillSystemCallFloor() {
  using namespace bench;
  enum { kLock, kData, kIndex, kBlob };
  TFloorFiles files(FreshDirectory(), {"varsek.lck", "vorgang.dat", "vorgang.idx", "vorgang.blb"});
  const std::vector<uint8_t> record(48, 1), header(512, 2), page(4096, 3), unit(512, 4);
  return Seconds([&] {
    for (int i = 1; i <= kFillCount; ++i) {
      files.Lock(kLock, kTransByte);
      files.Lock(kLock, kRegion, kRegionSize);
      files.Lock(kData, kRecordBytesTop - uint64_t(i));
      files.Write(kBlob, 512 + uint64_t(i - 1) * 512, unit);
      files.Write(kData, 512 + uint64_t(i - 1) * 48, record);
      files.Write(kData, 0, header);
      files.Write(kIndex, 4096 + uint64_t(i / 150) * 4096, page);
      files.Write(kIndex, 409600 + uint64_t(i / 300) * 4096, page);
      files.Write(kIndex, 0, header);
      files.Write(kBlob, 0, header);
      files.Unlock(kData, kRecordBytesTop - uint64_t(i));
      files.Unlock(kLock, kRegion, kRegionSize);
      files.Unlock(kLock, kTransByte);
    }
  });
}

// Runs `program one ENGINE DIR` in a fresh directory and returns its wall time.
double TimeProcess(const char* program, const char* engine) {
  const std::string directory = FreshDirectory();
  const char* argv[] = {program, "one", engine, directory.c_str(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    throw std::runtime_error("cannot start " + std::string(program));
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(std::string(engine) + " process failed");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(directory);
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int RunProcesses(const char* program, int runs) {
  std::vector<double> varsek, sqlite;
  for (int i = 0; i < runs; ++i) {
    varsek.push_back(TimeProcess(program, "varsek"));
    sqlite.push_back(TimeProcess(program, "sqlite"));
  }
  std::printf(
      "harness workload as whole processes (create, fill %d, test %d, empty), median of %d\n",
      kFillCount, kTestCount, runs);
  std::printf("%-6s %13s %13s   %s\n", "", "VARSEK", "SQLite", "SQLite/VARSEK");
  PrintRow("total", Median(varsek), Median(sqlite));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::strcmp(argv[1], "one") == 0) {
      if (std::strcmp(argv[2], "varsek") == 0)
        RunVarsek(argv[3]);
      else if (std::strcmp(argv[2], "sqlite") == 0)
        RunSqlite(argv[3]);
      else
        throw std::runtime_error("engine must be varsek or sqlite");
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "floor") == 0) {
      const double floor = FillSystemCallFloor();
      std::printf("system calls of the fill's %d posts alone: %.1f ms (%.2f us per post)\n",
                  kFillCount, floor * 1000, floor * 1e6 / kFillCount);
      return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "processes") == 0) {
      const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
      if (runs < 1) throw std::runtime_error("RUNS must be positive");
      return RunProcesses("/proc/self/exe", runs);
    }
    const std::string varsek_dir = FreshDirectory(), sqlite_dir = FreshDirectory();
    const TTimes varsek = RunVarsek(varsek_dir);
    const TTimes sqlite = RunSqlite(sqlite_dir);
    std::printf("harness workload (fill %d with memo, test %d, empty)\n", kFillCount, kTestCount);
    std::printf("%-6s %13s %13s   %s\n", "", "VARSEK", "SQLite", "SQLite/VARSEK");
    PrintRow("fill", varsek.Fill, sqlite.Fill);
    PrintRow("test", varsek.Test, sqlite.Test);
    PrintRow("empty", varsek.Empty, sqlite.Empty);
    PrintRow("total", varsek.Total(), sqlite.Total());
    std::printf("VARSEK heap allocations: %.1f per post of the fill, %.1f per test step\n",
                double(varsek.FillAllocations) / kFillCount,
                double(varsek.TestAllocations) / kTestCount);
    std::filesystem::remove_all(varsek_dir);
    std::filesystem::remove_all(sqlite_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "harness_compare: %s\n", e.what());
    return 1;
  }
  return 0;
}
