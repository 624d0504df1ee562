// The shared-table protocol side by side with SQLite (WAL journal, synchronous off, one commit per
// operation: the same durability as a flush without an OS flush), in one run on fresh
// directories: append, modify in key order, find-then-modify by random key, positioning by record
// number, a sequential scan and every record modified in one transaction. Prints operations per
// second and the ratio.
//
//   shared_table_compare [N]            the comparison (N records, default 20000); with
//                                       VARSEK_BENCH_CACHE_KB=K the table caches K KB each
//   shared_table_compare append-only N  only N appends on a shared table, for counting system
//                                       calls: strace -f -c shared_table_compare append-only 10000
//   shared_table_compare modify-only N  N appends, then every record modified in key order (one
//                                       post each): its count less append-only's is the modifies'
//   shared_table_compare commit-only N  N appends, then every record modified in one
//                                       transaction: less append-only's, the one commit's calls
//   shared_table_compare floor N        only the system calls of N appends (the byte-range locks
//                                       and writes the lock protocol and the flush order make
//                                       for one post), without the engine: the floor of append
//   shared_table_compare profile N      N appends, ten scans (VARSEK_BENCH_SCANS scans when
//                                       set), a modifying walk and one in a transaction, with
//                                       time and heap allocations per record: for perf record
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "bench/system_call_floor.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_header.h"
#include "platform/paths.h"

using namespace varsek;

namespace {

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
  char name[] = "/tmp/varsek-shared-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  return name;
}

TFieldDescriptor Field(int number, const char* name, uint8_t type, uint16_t size = 0) {
  TFieldDescriptor field;
  field.FieldNumber = int16_t(number);
  field.FieldName = name;
  field.FieldType = type;
  field.FieldSize = size;
  return field;
}

TTableDefinition ItemDefinition() {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 4096;
  definition.Info.BlobBlockSize = 512;
  definition.Fields = {Field(1, "id", kTypeInteger), Field(2, "name", kTypeString, 20),
                       Field(3, "amount", kTypeInteger)};
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blob_fields = 0;
  if (LayoutFields(laid_out, record_size, blob_fields).Failed())
    throw std::runtime_error("bad definition");
  TIndexDescriptor primary;
  primary.Unique = true;
  primary.IndexFieldCount = 1;
  primary.IndexFields[0] = 1;
  if (ValidateIndexFields(primary, laid_out, definition.Info.IndexPageSize).Failed())
    throw std::runtime_error("bad index");
  definition.PrimaryIndex = primary;
  return definition;
}

struct TResults {
  double Append = 0, Modify = 0, FindModify = 0, RecNo = 0, Scan = 0, Transaction = 0;
};

// The engine with one session on a fresh directory and one shared cursor on table "item".
class TVarsekTable {
 public:
  explicit TVarsekTable(const std::string& directory) {
    // VARSEK_BENCH_CACHE_KB=2000 gives the table's data and index caches SQLite's default page
    // cache budget each, instead of the engine's defaults (32 KB of records, 64 KB of pages).
    if (const char* kb = std::getenv("VARSEK_BENCH_CACHE_KB"); kb && std::atoi(kb) > 0) {
      engine_.SetMaxTableDataBufferSize(std::atoi(kb) * 1024);
      engine_.SetMaxTableIndexBufferSize(std::atoi(kb) * 1024);
    }
    engine_.Startup("varsek.lck");
    TDataSession* session = engine_.CreateSession();
    database_ = &session->OpenDataDirectory("bench", platform::FromOsPath(directory), false);
    database_->CreateTable("item", false, ItemDefinition());
    cursor_ = TDataCursor::CreateCursor(*database_);
    cursor_->SetTableName("item");
    cursor_->OpenCursor();  // shared: every change goes through the lock protocol
    record_.resize(cursor_->RecordSize());
    search_.resize(cursor_->RecordSize());
  }
  ~TVarsekTable() { TDataCursor::FreeCursor(cursor_); }

  void Append(int32_t id) {
    cursor_->InitRecord(record_.data());
    cursor_->PutField(1, record_.data(), reinterpret_cast<const uint8_t*>(&id), sizeof id);
    cursor_->PutField(2, record_.data(), reinterpret_cast<const uint8_t*>("some item name"), 14);
    cursor_->PutField(3, record_.data(), reinterpret_cast<const uint8_t*>(&id), sizeof id);
    cursor_->AppendRecord(record_.data());
  }
  void ChangeCurrent(int32_t amount) {
    cursor_->GetCurRecord(record_.data(), true);
    cursor_->PutField(3, record_.data(), reinterpret_cast<const uint8_t*>(&amount), sizeof amount);
    cursor_->ModifyRecord(record_.data());
  }
  void ModifyAll() {
    cursor_->SetToBegin();
    int32_t amount = 0;
    while (cursor_->GetNextRecord(record_.data()) == 0) ChangeCurrent(++amount);
  }
  // Every record changed in one transaction: its changes stay in the caches until the commit.
  void ModifyAllInTransaction() {
    database_->StartTransaction();
    ModifyAll();
    database_->Commit();
  }
  bool FindModify(int32_t id) {
    cursor_->InitRecord(search_.data());
    cursor_->PutField(1, search_.data(), reinterpret_cast<const uint8_t*>(&id), sizeof id);
    if (!cursor_->Find(search_.data(), false, 1, false, 0, record_.data())) return false;
    ChangeCurrent(-id);
    return true;
  }
  void Position(int64_t n) {
    if (!cursor_->SetToRecNo(n) || cursor_->GetCurRecord(record_.data()) != 0)
      throw std::runtime_error("record number " + std::to_string(n) + " missing");
  }
  int Scan() {
    int count = 0;
    cursor_->SetToBegin();
    while (cursor_->GetNextRecord(record_.data()) == 0) ++count;
    return count;
  }

 private:
  TDataEngine engine_;
  TDataDirectory* database_ = nullptr;
  TDataCursor* cursor_ = nullptr;
  std::vector<uint8_t> record_, search_;
};

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  Check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db, sql);
  return statement;
}

void StepAndReset(sqlite3* db, sqlite3_stmt* statement, const char* what) {
  Check(sqlite3_step(statement), db, what);
  sqlite3_reset(statement);
}

TResults RunVarsek(const std::string& directory, int n, const std::vector<int32_t>& keys,
                   const std::vector<int64_t>& positions) {
  TVarsekTable table(directory);
  TResults r;
  r.Append = Seconds([&] {
    for (int32_t id = 1; id <= n; ++id) table.Append(id);
  });
  r.Modify = Seconds([&] { table.ModifyAll(); });
  r.FindModify = Seconds([&] {
    for (int32_t id : keys)
      if (!table.FindModify(id)) throw std::runtime_error("key not found");
  });
  r.RecNo = Seconds([&] {
    for (int64_t position : positions) table.Position(position);
  });
  r.Scan = Seconds([&] {
    if (table.Scan() != n) throw std::runtime_error("scan fell short");
  });
  r.Transaction = Seconds([&] { table.ModifyAllInTransaction(); });
  return r;
}

TResults RunSqlite(const std::string& directory, int n, const std::vector<int32_t>& keys,
                   const std::vector<int64_t>& positions) {
  sqlite3* db = nullptr;
  Check(sqlite3_open((directory + "/item.db").c_str(), &db), db, "open");
  Check(sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; CREATE TABLE item (id "
                     "INTEGER PRIMARY KEY, name TEXT, amount INTEGER)",
                     nullptr, nullptr, nullptr),
        db, "create");
  TResults r;
  r.Append = Seconds([&] {
    sqlite3_stmt* insert = Prepare(db, "INSERT INTO item VALUES (?, 'some item name', ?)");
    for (int32_t id = 1; id <= n; ++id) {
      sqlite3_bind_int(insert, 1, id);
      sqlite3_bind_int(insert, 2, id);
      StepAndReset(db, insert, "insert");
    }
    sqlite3_finalize(insert);
  });
  r.Modify = Seconds([&] {
    // A walk in key order that changes each record with its own commit, as the cursor does.
    sqlite3_stmt* walk = Prepare(db, "SELECT id FROM item ORDER BY id");
    sqlite3_stmt* update = Prepare(db, "UPDATE item SET amount = ? WHERE id = ?");
    int32_t amount = 0;
    while (sqlite3_step(walk) == SQLITE_ROW) {
      sqlite3_bind_int(update, 1, ++amount);
      sqlite3_bind_int(update, 2, sqlite3_column_int(walk, 0));
      StepAndReset(db, update, "update");
    }
    sqlite3_finalize(walk);
    sqlite3_finalize(update);
  });
  r.FindModify = Seconds([&] {
    sqlite3_stmt* find = Prepare(db, "SELECT id, name, amount FROM item WHERE id = ?");
    sqlite3_stmt* update = Prepare(db, "UPDATE item SET amount = ? WHERE id = ?");
    for (int32_t id : keys) {
      sqlite3_bind_int(find, 1, id);
      if (sqlite3_step(find) != SQLITE_ROW) throw std::runtime_error("key not found");
      sqlite3_reset(find);
      sqlite3_bind_int(update, 1, -id);
      sqlite3_bind_int(update, 2, id);
      StepAndReset(db, update, "update");
    }
    sqlite3_finalize(find);
    sqlite3_finalize(update);
  });
  r.RecNo = Seconds([&] {
    // The n-th row in key order: SQLite has no positioning by rank, so OFFSET walks to it.
    sqlite3_stmt* nth =
        Prepare(db, "SELECT id, name, amount FROM item ORDER BY id LIMIT 1 OFFSET ?");
    for (int64_t position : positions) {
      sqlite3_bind_int64(nth, 1, position - 1);
      if (sqlite3_step(nth) != SQLITE_ROW) throw std::runtime_error("row missing");
      sqlite3_reset(nth);
    }
    sqlite3_finalize(nth);
  });
  r.Scan = Seconds([&] {
    sqlite3_stmt* scan = Prepare(db, "SELECT id, name, amount FROM item ORDER BY id");
    int count = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) ++count;
    sqlite3_finalize(scan);
    if (count != n) throw std::runtime_error("scan fell short");
  });
  r.Transaction = Seconds([&] {
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* walk = Prepare(db, "SELECT id FROM item ORDER BY id");
    sqlite3_stmt* update = Prepare(db, "UPDATE item SET amount = ? WHERE id = ?");
    int32_t amount = 0;
    while (sqlite3_step(walk) == SQLITE_ROW) {
      sqlite3_bind_int(update, 1, ++amount);
      sqlite3_bind_int(update, 2, sqlite3_column_int(walk, 0));
      StepAndReset(db, update, "update");
    }
    sqlite3_finalize(walk);
    sqlite3_finalize(update);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  });
  sqlite3_close(db);
  return r;
}

// The system calls one append on a shared table makes, on files of the same shape, through the
// platform layer: the slot's transaction byte and write region on the lock file, the record's
// lock byte, the record, the data header, the index leaf and the index header, then the locks
// released in reverse. What the engine adds above this is its own work.
double SystemCallFloor(int n) {
  using namespace bench;
  enum { kLock, kData, kIndex };
  TFloorFiles files(FreshDirectory(), {"varsek.lck", "item.dat", "item.idx"});
  const std::vector<uint8_t> record(64, 1), header(512, 2), page(4096, 3);
  return Seconds([&] {
    for (int i = 1; i <= n; ++i) {
      files.Lock(kLock, kTransByte);
      files.Lock(kLock, kRegion, kRegionSize);
      files.Lock(kData, kRecordBytesTop - uint64_t(i));
      files.Write(kData, 512 + uint64_t(i - 1) * 64, record);
      files.Write(kData, 0, header);
      files.Write(kIndex, 4096 + uint64_t(i / 200) * 4096, page);
      files.Write(kIndex, 0, header);
      files.Unlock(kData, kRecordBytesTop - uint64_t(i));
      files.Unlock(kLock, kRegion, kRegionSize);
      files.Unlock(kLock, kTransByte);
    }
  });
}

// The system calls of one modify of a record in key order: the edit's read lock (a byte of the
// slot's region) around the record lock, then the slot's transaction byte and write region, the
// record and the data header written, and the locks released in reverse.
double ModifySystemCallFloor(int n) {
  using namespace bench;
  enum { kLock, kData };
  TFloorFiles files(FreshDirectory(), {"varsek.lck", "item.dat"});
  const std::vector<uint8_t> record(64, 1), header(512, 2);
  return Seconds([&] {
    for (int i = 1; i <= n; ++i) {
      const uint64_t read_byte = kRegion + uint64_t(i % 65535);
      files.Lock(kLock, read_byte);
      files.Lock(kData, kRecordBytesTop - uint64_t(i));
      files.Unlock(kLock, read_byte);
      files.Lock(kLock, kTransByte);
      files.Lock(kLock, kRegion, kRegionSize);
      files.Write(kData, 512 + uint64_t(i - 1) * 64, record);
      files.Write(kData, 0, header);
      files.Unlock(kData, kRecordBytesTop - uint64_t(i));
      files.Unlock(kLock, kRegion, kRegionSize);
      files.Unlock(kLock, kTransByte);
    }
  });
}

void PrintRow(const char* name, int operations, double varsek, double sqlite) {
  std::printf("%-24s %8d %12.0f/s %12.0f/s   %6.2fx\n", name, operations, operations / varsek,
              operations / sqlite, sqlite / varsek);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 &&
        (std::strcmp(argv[1], "append-only") == 0 || std::strcmp(argv[1], "modify-only") == 0 ||
         std::strcmp(argv[1], "commit-only") == 0)) {
      const int n = std::atoi(argv[2]);
      const std::string directory = FreshDirectory();
      {
        TVarsekTable table(directory);
        for (int32_t id = 1; id <= n; ++id) table.Append(id);
        if (std::strcmp(argv[1], "modify-only") == 0) table.ModifyAll();
        if (std::strcmp(argv[1], "commit-only") == 0) table.ModifyAllInTransaction();
      }
      std::filesystem::remove_all(directory);
      return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "floor") == 0) {
      const int n = std::atoi(argv[2]);
      if (n < 1) throw std::runtime_error("N must be positive");
      std::printf("system calls of one append alone: %.2f us\n", SystemCallFloor(n) * 1e6 / n);
      std::printf("system calls of one modify alone: %.2f us\n",
                  ModifySystemCallFloor(n) * 1e6 / n);
      return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "profile") == 0) {
      // N appends, ten scans and one modifying walk, with time and heap allocations per record:
      // a workload for perf record.
      const int n = std::atoi(argv[2]);
      if (n < 1) throw std::runtime_error("N must be positive");
      const std::string directory = FreshDirectory();
      {
        TVarsekTable table(directory);
        uint64_t allocations = g_allocations;
        const double append = Seconds([&] {
          for (int32_t id = 1; id <= n; ++id) table.Append(id);
        });
        const double append_allocations = double(g_allocations - allocations) / n;
        allocations = g_allocations;
        const char* scans_text = std::getenv("VARSEK_BENCH_SCANS");
        const int scans = scans_text && std::atoi(scans_text) > 0 ? std::atoi(scans_text) : 10;
        const double scan = Seconds([&] {
          for (int i = 0; i < scans; ++i)
            if (table.Scan() != n) throw std::runtime_error("scan fell short");
        });
        const double scan_allocations = double(g_allocations - allocations) / (double(scans) * n);
        allocations = g_allocations;
        const double modify = Seconds([&] { table.ModifyAll(); });
        const double modify_allocations = double(g_allocations - allocations) / n;
        allocations = g_allocations;
        const double transaction = Seconds([&] { table.ModifyAllInTransaction(); });
        const double transaction_allocations = double(g_allocations - allocations) / n;
        std::printf("per record:   append %6.2f us %5.2f allocations\n", append * 1e6 / n,
                    append_allocations);
        std::printf("              scan   %6.2f us %5.2f allocations\n",
                    scan * 1e6 / (double(scans) * n), scan_allocations);
        std::printf("              modify %6.2f us %5.2f allocations\n", modify * 1e6 / n,
                    modify_allocations);
        std::printf("  modify in one transaction %6.2f us %5.2f allocations\n",
                    transaction * 1e6 / n, transaction_allocations);
      }
      std::filesystem::remove_all(directory);
      return 0;
    }
    const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (n < 1) throw std::runtime_error("N must be positive");
    std::mt19937 random(42);
    std::vector<int32_t> keys(n / 2);
    for (int32_t& key : keys) key = int32_t(random() % n) + 1;
    std::vector<int64_t> positions(2000);
    for (int64_t& position : positions) position = int64_t(random() % n) + 1;

    const std::string varsek_dir = FreshDirectory(), sqlite_dir = FreshDirectory();
    const TResults v = RunVarsek(varsek_dir, n, keys, positions);
    const TResults s = RunSqlite(sqlite_dir, n, keys, positions);
    std::printf("shared table, %d records, one commit per change\n", n);
    std::printf("%-24s %8s %14s %14s   %s\n", "", "ops", "VARSEK", "SQLite", "VARSEK/SQLite");
    PrintRow("append", n, v.Append, s.Append);
    PrintRow("modify in key order", n, v.Modify, s.Modify);
    PrintRow("find then modify", int(keys.size()), v.FindModify, s.FindModify);
    PrintRow("position by recno", int(positions.size()), v.RecNo, s.RecNo);
    PrintRow("sequential scan", n, v.Scan, s.Scan);
    PrintRow("modify, one transaction", n, v.Transaction, s.Transaction);
    // The lock protocol's and the flush order's system calls alone, against SQLite's append.
    PrintRow("append, calls alone", n, SystemCallFloor(n), s.Append);
    PrintRow("modify, calls alone", n, ModifySystemCallFloor(n), s.Modify);
    std::filesystem::remove_all(varsek_dir);
    std::filesystem::remove_all(sqlite_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shared_table_compare: %s\n", e.what());
    return 1;
  }
  return 0;
}
