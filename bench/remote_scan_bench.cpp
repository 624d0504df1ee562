// A sequential scan of 100,000 records through record blocks: locally, and through a server on
// loopback TCP (REQUEST_READFIRSTRECORDBLOCK, then REQUEST_READNEXTRECORDBLOCK until EOF),
// reported as records per second, with the requests and the client's heap allocations per scan.
//
//   build/release/bench/remote_scan_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/remote_session.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"
#include "engine/util/request_codes.h"
#include "server/data_server.h"

using namespace varsek;

namespace {

// Each benchmark checks its scans against this count: the records read must equal kRecords times
// the iterations run, or the run is skipped as a "short scan".
constexpr uint32_t kRecords = 100000;

// The size stays 0 unless given; of the fields built below, only the String field passes one (24).
TFieldDescriptor Field(int number, std::string name, uint8_t type, uint16_t size = 0) {
  TFieldDescriptor field;
  field.FieldNumber = int16_t(number);
  field.FieldName = std::move(name);
  field.FieldType = type;
  field.FieldSize = size;
  return field;
}

// A table "scan" of kRecords records (ID, Name String[24], Amount Integer, Price Float) in a
// directory of its own, made once per run; the primary index (on RecordID) orders the scan.
class ScanData {
 public:
  // Builds the table in a fresh temporary directory through a local engine, then closes the cursor
  // and frees the session so that the benchmarks can open the files afresh.
  ScanData() {
    char name[] = "/tmp/varsek-scan-XXXXXX";
    path_ = mkdtemp(name);
    TDataEngine engine;
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    TDataDirectory& directory = session.OpenDataDirectory("db", path_ + "/", false);
    TTableDefinition definition;
    definition.Info.IndexPageSize = 4096;
    definition.Info.BlobBlockSize = 512;
    definition.Fields = {Field(1, "ID", kTypeInteger), Field(2, "Name", kTypeString, 24),
                         Field(3, "Amount", kTypeInteger), Field(4, "Price", kTypeFloat)};
    directory.CreateTable("scan", false, definition);
    TDataCursor cursor(directory);
    cursor.SetTableName("scan");
    cursor.OpenCursor({.Exclusive = true});
    std::vector<uint8_t> record(cursor.RecordSize());
    const TDataFile& file = cursor.Table()->DataFile();
    // All appends share one transaction, committed once after the last record.
    directory.StartTransaction();
    for (uint32_t i = 1; i <= kRecords; ++i) {
      cursor.InitRecord(record.data());
      PutInt(record.data(), *file.FieldDescriptor(1), i);
      // Names do not follow ID order: for i = 1 the name is "name 7919", for i = 13 it is 13 *
      // 7919 % 100000 = 2947. 7919 shares no factor with 100000, so all 100,000 names are
      // distinct, from 0 to 99999.
      PutString(record.data(), *file.FieldDescriptor(2),
                "name " + std::to_string(i * 7919 % kRecords), nullptr);
      // Amount runs 0 to 999 and repeats (i = 1000 gives 0); Price is a quarter of the ID (i = 3
      // gives 0.75).
      PutInt(record.data(), *file.FieldDescriptor(3), i % 1000);
      PutDouble(record.data(), *file.FieldDescriptor(4), i * 0.25);
      cursor.AppendRecord(record.data());
    }
    directory.Commit();
    cursor.CloseCursor();
    engine.FreeSession(&session);
  }
  ~ScanData() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Built on first call and shared by every benchmark in the process; the destructor removes the
// directory at exit.
ScanData& Data() {
  static ScanData data;
  return data;
}

void BM_LocalScan(benchmark::State& state) {
  // Argument 0 is the number of records asked for per block read.
  const uint32_t block = uint32_t(state.range(0));
  TDataEngine engine;
  engine.Startup("varsek.lck");
  TDataSession& session = *engine.CreateSession();
  TDataDirectory& directory = session.OpenDataDirectory("db", Data().Path() + "/", false);
  TDataCursor cursor(directory);
  cursor.SetTableName("scan");
  cursor.OpenCursor();
  // Both buffers are sized for one record and one bookmark more than a block.
  std::vector<uint8_t> records((block + 1) * cursor.RecordSize());
  std::vector<uint8_t> bookmarks((block + 1) * cursor.BookmarkSize());
  uint64_t total = 0;
  for (auto _ : state) {
    uint32_t filled = 0;
    // A status of 0 means more records remain. The records of every call are counted, the last one
    // included, so that with a block of 1000 the 100,000 records take at least 100 reads.
    uint16_t status = cursor.ReadFirstRecordBlock(block, records.data(), bookmarks.data(), filled);
    total += filled;
    while (status == 0) {
      status = cursor.ReadNextRecordBlock(block, records.data(), bookmarks.data(), filled);
      total += filled;
    }
  }
  if (total != uint64_t(kRecords) * state.iterations()) state.SkipWithError("short scan");
  state.SetItemsProcessed(int64_t(total));
  cursor.CloseCursor();
  engine.FreeSession(&session);
}
BENCHMARK(BM_LocalScan)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: records per block, compression level, encrypted.
void BM_RemoteScan(benchmark::State& state) {
  // Arguments, in order: records per block, compression level, encryption on if nonzero.
  const uint32_t block = uint32_t(state.range(0));
  TDataEngine server_engine;
  TServerSettings settings;
  settings.ServerMainAddress = "127.0.0.1";
  settings.ServerAdminAddress = "127.0.0.1";
  // Port 0 lets the server pick its ports; the client reads the chosen main port from
  // server.MainPort().
  settings.ServerMainPort = 0;
  settings.ServerAdminPort = 0;
  settings.ServerConfigFileName = Data().Path() + "/bench.scf";
  TDataServer server(server_engine, settings);
  server.Configuration().SetDatabase("Scan", Data().Path());
  server.StartServer();

  TDataEngine engine;
  TRemoteDataSession& session = *CreateRemoteSession(engine);
  session.RemoteSettings().Port = server.MainPort();
  session.RemoteSettings().User = "Admin";
  session.RemoteSettings().Password = "TwHelmo";
  session.RemoteSettings().Compression = uint8_t(state.range(1));
  session.RemoteSettings().Encryption = state.range(2) != 0;
  TRemoteSession& link = ConnectRemoteSession(session);
  // Writes a request's fields through the callback, then sends it and returns the reader for the
  // reply. Every use here holds a TRemoteRequestLock around it, and reads the reply before the
  // next exchange.
  auto exchange = [&](uint16_t code, auto&& fields) -> TWireReader& {
    fields(link.BeginRequest(code));
    return link.ExchangeRequest();
  };
  uint32_t directory = 0, cursor = 0;
  {
    TRemoteRequestLock lock(link);
    // Setup runs outside the timed loop. The directory handle from the reply goes into
    // CREATECURSOR, and the cursor handle into OPENCURSOR and every block request.
    directory = exchange(REQUEST_OPENDATADIR, [](TWireWriter& w) {
                  w.WriteString("Scan");
                  w.WriteBool(false);
                }).ReadU32();
    cursor =
        exchange(REQUEST_CREATECURSOR, [&](TWireWriter& w) { w.WriteU32(directory); }).ReadU32();
    exchange(REQUEST_OPENCURSOR, [&](TWireWriter& w) {
      w.WriteU32(cursor);
      w.WriteString("scan");
      w.WriteBool(false);
      w.WriteBool(false);
    });
  }
  std::vector<uint8_t> records;  // the client's copy of a block
  uint64_t total = 0, requests = 0;
  // The baseline is taken after setup, so the count covers the scan loop's allocations only.
  const uint64_t allocations = g_allocations.load();
  for (auto _ : state) {
    uint16_t code = REQUEST_READFIRSTRECORDBLOCK;
    // The first request is READFIRSTRECORDBLOCK; the loop's step switches the code to
    // READNEXTRECORDBLOCK, and the loop ends on the first reply whose status is nonzero.
    for (uint16_t status = 0; status == 0; code = REQUEST_READNEXTRECORDBLOCK) {
      TRemoteRequestLock lock(link);
      TWireReader& r = exchange(code, [&](TWireWriter& w) {
        w.WriteU32(cursor);
        w.WriteU32(block);
      });
      ++requests;
      // The reply is read field by field in wire order, discarding the unused ones, to reach the
      // block of records and then the bookmarks.
      status = r.ReadU16();
      uint32_t filled = r.ReadU32();
      for (int i = 0; i < 3; ++i) r.ReadU32();  // record number, physical, count
      r.ReadU32();
      r.ReadI32();
      r.ReadDouble();
      r.ReadI32();
      r.SkipField();  // bookmark
      r.ReadBool();
      r.ReadBool();
      std::span<const uint8_t> got = r.ReadField();
      // assign reuses the vector's capacity once it is large enough, so later copies of equal or
      // smaller blocks need no new allocation.
      records.assign(got.begin(), got.end());
      r.SkipField();  // bookmarks
      total += filled;
    }
  }
  if (total != uint64_t(kRecords) * state.iterations()) state.SkipWithError("short scan");
  state.SetItemsProcessed(int64_t(total));
  // With 1000 records per block a scan needs at least 100 requests.
  state.counters["requests/scan"] = double(requests) / double(state.iterations());
  state.counters["allocs/request"] =
      double(g_allocations.load() - allocations) / double(std::max<uint64_t>(requests, 1));
  {
    TRemoteRequestLock lock(link);
    // The server-side cursor is freed before the client session goes away.
    exchange(REQUEST_FREECURSOR, [&](TWireWriter& w) { w.WriteU32(cursor); });
  }
  engine.FreeSession(&session);
}
BENCHMARK(BM_RemoteScan)
    ->Args({100, 0, 0})
    ->Args({1000, 0, 0})
    ->Args({5000, 0, 0})
    ->Args({1000, 1, 0})
    ->Args({1000, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same scan through the client cursor of a remote session: GetNextRecord record by
// record, which reads ahead in record blocks growing to about 256 KB.
void BM_RemoteCursorScan(benchmark::State& state) {
  TDataEngine server_engine;
  TServerSettings settings;
  settings.ServerMainAddress = "127.0.0.1";
  settings.ServerAdminAddress = "127.0.0.1";
  settings.ServerMainPort = 0;
  settings.ServerAdminPort = 0;
  settings.ServerConfigFileName = Data().Path() + "/bench.scf";
  TDataServer server(server_engine, settings);
  server.Configuration().SetDatabase("Scan", Data().Path());
  server.StartServer();

  TDataEngine engine;
  TRemoteDataSession& session = *CreateRemoteSession(engine);
  session.RemoteSettings().Port = server.MainPort();
  session.RemoteSettings().User = "Admin";
  session.RemoteSettings().Password = "TwHelmo";
  uint64_t requests = 0;
  session.RemoteSettings().Trace = true;
  // Counts only the send events, one per request the client sends.
  session.Callbacks.OnRemoteTrace = [&requests](const TTraceRecord& record) {
    if (record.EventKind == TTraceEventKind::tkSend) ++requests;
  };
  ConnectRemoteSession(session);
  TDataDirectory& directory = session.OpenDataDirectory("Scan", "", false);
  {
    TDataCursor cursor(directory);
    cursor.SetTableName("scan");
    cursor.OpenCursor();
    std::vector<uint8_t> record(cursor.RecordSize());
    uint64_t total = 0;
    // Reset after the directory and cursor are opened, so requests/scan excludes the setup's
    // requests.
    requests = 0;
    for (auto _ : state) {
      // Each iteration goes back to the start and reads record by record until GetNextRecord
      // returns nonzero, counting each record read.
      cursor.SetToBegin();
      while (cursor.GetNextRecord(record.data()) == 0) ++total;
    }
    if (total != uint64_t(kRecords) * state.iterations()) state.SkipWithError("short scan");
    state.SetItemsProcessed(int64_t(total));
    state.counters["requests/scan"] = double(requests) / double(state.iterations());
    cursor.CloseCursor();
  }
  // The directory is closed after the cursor's scope has ended, then the session is freed.
  session.CloseDataDirectory(&directory);
  engine.FreeSession(&session);
}
BENCHMARK(BM_RemoteCursorScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
