// Whole-table operations through a real server on the loopback interface. Each operation on a
// table by name runs through a remote session on the server's database and, locally, on a twin
// directory made the same way: the tables, their records byte for byte, their structure, the
// result and the log lines must come out equal. Progress and data-loss callbacks arrive, a
// data-loss answer stops an alter, a throwing hook ends the operation without losing the
// connection, errors arrive with their codes; the requests on an open table are driven over the
// wire with a cursor handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/cursor_test_support.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/cursor/maintenance_wire.h"
#include "engine/remote/remote_session.h"
#include "engine/util/error_codes.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

constexpr int kRows = 40;

uint16_t ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVARSEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

int ResponseCode(const std::optional<Response>& response) {
  return response ? int(response->Code) : -1;
}

// What an operation reported through the cursor's callbacks.
struct Events {
  std::vector<std::string> Log;
  std::vector<std::pair<std::string, int>> Progress;
  std::vector<std::pair<int, std::string>> DataLost;
};

// The whole contents of a file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A log line without its time stamp and with the directory's own name replaced, so that the
// lines of the two directories compare.
std::string Normalized(std::string line, const std::string& directory) {
  for (const char* at : {"started at ", "completed at "}) {
    const size_t found = line.find(at);
    if (found != std::string::npos) line = line.substr(0, found + std::string(at).size()) + "T";
  }
  for (size_t found; (found = line.find(directory)) != std::string::npos;)
    line.replace(found, directory.size(), "DIR");
  return line;
}

void Attach(TDataCursor& cursor, Events& events, bool stop_on_loss = false) {
  cursor.OnLog = [&events](const std::string& line) { events.Log.push_back(line); };
  cursor.OnProgress = [&events](std::string_view step, int percent) {
    events.Progress.emplace_back(std::string(step), percent);
  };
  cursor.OnDataLost = [&events, stop_on_loss](TMaintenanceEvents::TDataLossCause cause,
                                              const std::string& text, bool& go_on, bool&) {
    events.DataLost.emplace_back(int(cause), text);
    if (stop_on_loss) go_on = false;
  };
}

std::string Describe(const TTableStructure& structure) {
  std::string text;
  for (const auto& field : structure.Fields)
    text += field.FieldName + ":" + std::to_string(field.FieldType) + ":" +
            std::to_string(field.FieldSize) + " ";
  text += "| primary " + std::to_string(structure.PrimaryIndex.has_value());
  for (const auto& index : structure.SecondaryIndexes) text += " " + index.IndexName;
  text += " | " + structure.Description;
  return text;
}

// A server with the database "Shop", a local session on its directory and on a twin
// directory, and a remote client session on "Shop".
class RemoteMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Path("shop"));
    fs::create_directories(Path("twin"));
    fs::create_directories(Path("other"));
    fixture_.Server().Configuration().SetDatabase("Shop", Path("shop"));
    fixture_.Server().Configuration().SetDatabase("Other", Path("other"));
    local_engine_.Startup("varsek.lck");
    local_ = local_engine_.CreateSession();
    shop_ = &local_->OpenDataDirectory("Shop", Path("shop") + "/", false);
    twin_ = &local_->OpenDataDirectory("Twin", Path("twin") + "/", false);
    other_ = &local_->OpenDataDirectory("Other", Path("other") + "/", false);
    client_ = CreateRemoteSession(client_engine_);
    client_->SetProgressSteps(10);
    TRemoteSettings& settings = client_->RemoteSettings();
    settings.Address = "127.0.0.1";
    settings.Port = fixture_.Port();
    settings.User = "Admin";
    settings.Password = "TwHelmo";
    settings.Timeout = 20;
    ConnectRemoteSession(*client_);
    remote_ = &client_->OpenDataDirectory("Shop", "", false);
    local_->SetProgressSteps(10);
  }
  void TearDown() override {
    client_engine_.FreeSession(client_);
    local_engine_.FreeSession(local_);
  }

  std::string Path(const std::string& name) const { return fixture_.Dir().File(name); }

  // The items table with rows, two of them deleted, in a directory.
  static void MakeItems(TDataDirectory& directory, const std::string& name = "items") {
    directory.CreateTable(name, false, ItemsDefinition());
    TDataTable& table = directory.OpenTable(name);
    std::vector<Row> rows;
    for (int i = 1; i <= kRows; ++i)
      rows.push_back({i, "N" + std::to_string((i * 7) % kRows + 100), i % 5, (i * 13) % kRows});
    InsertRows(table, rows);
    DeleteRow(table, 3);
    DeleteRow(table, 17);
    directory.CloseTable(table, false);
  }

  // A record's value changed on disk without its hash and index keys: verify finds it.
  static void Damage(TDataDirectory& directory, const std::string& name) {
    TDataTable& table = directory.OpenTable(name);
    table.WriteLockTable();
    TDataFile& file = table.DataFile();
    TRecord* record = nullptr;
    file.GetRecord(nullptr, 5, TReadDirection::None, false, record);
    PutInt(record->Data(), *file.FieldDescriptor(4), 999);
    record->Dirty = true;
    file.ReleaseBuffer(record);
    table.FlushChanges();
    table.WriteUnlockTable();
    directory.CloseTable(table, false);
  }

  // Every table of the directory with its structure and its records in physical order.
  static std::string Contents(TDataDirectory& directory) {
    std::vector<std::string> names;
    directory.TableNames(names, false);
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) {
      TDataCursor cursor(directory);
      cursor.SetTableName(name);
      cursor.OpenCursor({.PhysicalOrder = true});
      TTableStructure structure;
      cursor.GetTableStructure(structure);
      text += name + " [" + Describe(structure) + "]";
      std::vector<uint8_t> record(cursor.RecordSize());
      static constexpr char kHex[] = "0123456789abcdef";
      while (cursor.GetNextRecord(record.data()) == 0) {
        text += "\n  ";
        for (uint8_t byte : record) {
          text += kHex[byte >> 4];
          text += kHex[byte & 15];
        }
      }
      text += "\n";
      cursor.CloseCursor();
    }
    return text;
  }

  ServerFixture fixture_;
  TDataEngine local_engine_;
  TDataEngine client_engine_;
  TDataSession* local_ = nullptr;
  TRemoteDataSession* client_ = nullptr;
  TDataDirectory* shop_ = nullptr;
  TDataDirectory* twin_ = nullptr;
  TDataDirectory* other_ = nullptr;
  TDataDirectory* remote_ = nullptr;
};

// One operation on the cursor naming "items"; its result (when it has one) as a number. What it
// must report besides: log lines, progress, data-loss questions (so that equal reports are
// not merely two empty ones).
struct Case {
  std::string Name;
  std::function<int(TDataCursor&)> Run;
  bool Damaged = false;
  bool Logs = false;
  bool Progresses = false;
  bool LosesData = false;
};

TEST_F(RemoteMaintenanceTest, OperationsByNameMatchLocal) {
  const std::vector<Case> cases = {
      {"create",
       [](TDataCursor& c) {
         TTableStructure structure;
         structure.Fields = {CursorField(1, "Code", kTypeString, 12),
                             CursorField(2, "Qty", kTypeInteger)};
         structure.Description = "fresh";
         c.SetTableName("fresh");
         c.CreateTable(structure);
         return 0;
       }},
      {"optimize",
       [](TDataCursor& c) {
         c.OptimizeTable("ByVal", true);
         return 0;
       },
       false, false, true},
      {"optimize keeping backup",
       [](TDataCursor& c) {
         c.OptimizeTable("", false);
         return 0;
       },
       false, false, true},
      {"verify sound", [](TDataCursor& c) { return int(c.RepairTable(true)); }, false, true, true},
      {"verify damaged", [](TDataCursor& c) { return int(c.RepairTable(true)); }, true, true, true},
      {"repair damaged", [](TDataCursor& c) { return int(c.RepairTable(false)); }, true, true,
       true},
      {"repair forced", [](TDataCursor& c) { return int(c.RepairTable(false, true)); }, false, true,
       true},
      {"upgrade",
       [](TDataCursor& c) {
         c.UpgradeTable();
         return 0;
       },
       false, true},
      {"rename",
       [](TDataCursor& c) {
         c.RenameTable("goods");
         return 0;
       }},
      {"copy",
       [](TDataCursor& c) {
         c.CopyTable("copied");
         return 0;
       },
       false, false, true},
      {"delete",
       [](TDataCursor& c) {
         c.DeleteTable();
         return 0;
       }},
      {"alter",
       [](TDataCursor& c) {
         TTableStructure structure;
         structure.Fields = {
             CursorField(1, "ID", kTypeInteger), CursorField(2, "Name", kTypeString, 8),
             CursorField(4, "Val", kTypeLargeInt), CursorField(5, "Note", kTypeString, 5)};
         structure.Description = "altered";
         structure.LastAutoInc = -1;
         structure.IndexPageSize = 1024;
         return int(c.AlterTable(structure, true));
       },
       false, false, true, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    for (TDataDirectory* directory : {shop_, twin_}) {
      std::vector<std::string> names;
      directory->TableNames(names, true);
      for (const auto& name : names) directory->DeleteTable(name);
      // Backup files an optimize kept go too; the lock file stays.
      for (const auto& entry :
           fs::directory_iterator(directory == shop_ ? Path("shop") : Path("twin")))
        if (entry.path().filename() != "varsek.lck") fs::remove(entry.path());
      MakeItems(*directory);
      if (test.Damaged) Damage(*directory, "items");
    }

    Events remote_events, local_events;
    TDataCursor remote(*remote_);
    remote.SetTableName("items");
    Attach(remote, remote_events);
    TDataCursor local(*twin_);
    local.SetTableName("items");
    Attach(local, local_events);
    const int remote_result = test.Run(remote);
    const int local_result = test.Run(local);

    EXPECT_EQ(remote_result, local_result);
    EXPECT_EQ(Contents(*shop_), Contents(*twin_));
    std::vector<std::string> remote_log, local_log;
    for (const auto& line : remote_events.Log) remote_log.push_back(Normalized(line, "shop"));
    for (const auto& line : local_events.Log) local_log.push_back(Normalized(line, "twin"));
    EXPECT_EQ(remote_log, local_log);
    EXPECT_EQ(remote_events.Progress, local_events.Progress);
    EXPECT_EQ(remote_events.DataLost, local_events.DataLost);
    EXPECT_EQ(!remote_events.Log.empty(), test.Logs);
    EXPECT_EQ(!remote_events.DataLost.empty(), test.LosesData);
    if (test.Progresses) {
      ASSERT_FALSE(remote_events.Progress.empty());
      EXPECT_EQ(remote_events.Progress.back().second, 100);
    }
  }
}

// An alter whose conversion fails asks the data-loss question; the client's "stop" ends the pass
// and leaves the table as it was, remotely as locally.
TEST_F(RemoteMaintenanceTest, DataLossAnswerStopsAlter) {
  MakeItems(*shop_);
  MakeItems(*twin_);
  const std::string before = Contents(*shop_);
  TTableStructure structure;
  structure.Fields = {CursorField(1, "ID", kTypeInteger), CursorField(2, "Name", kTypeInteger),
                      CursorField(3, "Grp", kTypeInteger), CursorField(4, "Val", kTypeInteger)};
  structure.LastAutoInc = -1;
  structure.IndexPageSize = 1024;
  Events remote_events, local_events;
  TDataCursor remote(*remote_), local(*twin_);
  remote.SetTableName("items");
  local.SetTableName("items");
  Attach(remote, remote_events, true);
  Attach(local, local_events, true);
  EXPECT_FALSE(remote.AlterTable(structure, true));
  EXPECT_FALSE(local.AlterTable(structure, true));
  ASSERT_EQ(remote_events.DataLost.size(), 1u);
  EXPECT_EQ(remote_events.DataLost[0],
            std::make_pair(int(TMaintenanceEvents::dlFieldConversion), std::string("Name")));
  EXPECT_EQ(remote_events.DataLost, local_events.DataLost);
  EXPECT_EQ(Contents(*shop_), before);
  EXPECT_EQ(Contents(*shop_), Contents(*twin_));
}

// A hook that throws ends the operation for the caller with its exception; the rest of the
// exchange is still read, so the session goes on in step with the server.
TEST_F(RemoteMaintenanceTest, ThrowingHookEndsOperationConnectionStays) {
  MakeItems(*shop_);
  const std::string before = Contents(*shop_);
  TDataCursor cursor(*remote_);
  cursor.SetTableName("items");
  int calls = 0;
  cursor.OnProgress = [&calls](std::string_view, int) {
    ++calls;
    throw std::runtime_error("stopped by the application");
  };
  EXPECT_THROW(cursor.OptimizeTable("ByVal", true), std::runtime_error);
  EXPECT_EQ(calls, 1);  // later events are not handed to a hook that failed
  // Progress carries no answer: the server finished the optimize, and the session is in step.
  const std::string optimized = Contents(*shop_);
  EXPECT_NE(optimized, before);
  EXPECT_TRUE(remote_->TableExists("items"));

  // A data-loss hook that throws answers "stop": the alter is undone.
  cursor.OnProgress = nullptr;
  cursor.OnDataLost = [](TMaintenanceEvents::TDataLossCause, const std::string&, bool&, bool&) {
    throw std::runtime_error("no");
  };
  TTableStructure structure;
  structure.Fields = {CursorField(1, "ID", kTypeInteger)};
  structure.LastAutoInc = -1;
  structure.IndexPageSize = 1024;
  EXPECT_THROW(cursor.AlterTable(structure, true), std::runtime_error);
  EXPECT_EQ(Contents(*shop_), optimized);
  EXPECT_TRUE(cursor.RepairTable(true));
}

TEST_F(RemoteMaintenanceTest, ErrorsArriveWithTheirCodes) {
  MakeItems(*shop_);
  MakeItems(*twin_);
  TTableStructure reserved;
  reserved.Fields = {CursorField(1, "RecordID", kTypeInteger)};
  TTableStructure plain;
  plain.Fields = {CursorField(1, "A", kTypeInteger)};
  struct ErrorCase {
    std::string Name;
    std::function<void(TDataCursor&)> Run;
    uint16_t Code;
    bool SameLocally;
  };
  const std::vector<ErrorCase> cases = {
      {"create existing", [&](TDataCursor& c) { c.CreateTable(plain); }, VARSEK_TABLEEXISTS, true},
      {"reserved field name",
       [&](TDataCursor& c) {
         c.SetTableName("other");
         c.CreateTable(reserved);
       },
       VARSEK_INVALIDFIELDNAME, true},
      {"optimize missing",
       [](TDataCursor& c) {
         c.SetTableName("missing");
         c.OptimizeTable("");
       },
       VARSEK_OSENOENT, true},
      {"unknown index", [](TDataCursor& c) { c.OptimizeTable("NoSuch"); }, VARSEK_INVALIDINDEXNAME,
       true},
      {"rename onto existing",
       [&](TDataCursor& c) {
         c.SetTableName("spare");
         c.CreateTable(plain);
         c.SetTableName("items");
         c.RenameTable("spare");
       },
       VARSEK_TABLEEXISTS, true},
      {"rename into a path", [](TDataCursor& c) { c.RenameTable("../elsewhere"); },
       VARSEK_REMOTEINVREQUEST, false},
      {"copy to an unknown database", [](TDataCursor& c) { c.CopyTable("c2", "Nowhere"); },
       VARSEK_REMOTENODB, false},
  };
  for (const ErrorCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TDataCursor remote(*remote_);
    remote.SetTableName("items");
    EXPECT_EQ(ErrorOf([&] { test.Run(remote); }), test.Code);
    if (!test.SameLocally) continue;
    TDataCursor local(*twin_);
    local.SetTableName("items");
    EXPECT_EQ(ErrorOf([&] { test.Run(local); }), test.Code);
  }
  // Nothing was lost on the way.
  TDataCursor check(*remote_);
  check.SetTableName("items");
  EXPECT_TRUE(check.RepairTable(true));

  // A copy into another of the server's databases, named by the database.
  check.CopyTable("copied", "Other");
  EXPECT_TRUE(other_->TableExists("copied"));
}

// The session's in-memory tables go at once; one a cursor holds open stays.
TEST_F(RemoteMaintenanceTest, DeleteAllMemoryTables) {
  TDataDirectory& memory = client_->OpenDataDirectory("Memory", "", false);
  TTableStructure structure;
  structure.Fields = {CursorField(1, "A", kTypeInteger)};
  for (const char* name : {"m1", "m2", "kept"}) {
    TDataCursor cursor(memory);
    cursor.SetTableName(name);
    cursor.CreateTable(structure);
  }
  TDataCursor holder(memory);
  holder.SetTableName("kept");
  holder.OpenCursor();
  TRemoteLink& link = *client_->RemoteLink();
  uint32_t deleted = 0;
  {
    TRemoteRequestLock lock(link);
    link.BeginRequest(REQUEST_DELALLMEMTABLES);
    deleted = link.ExchangeRequest().ReadU32();
  }
  EXPECT_EQ(deleted, 2u);
  EXPECT_FALSE(memory.TableExists("m1"));
  EXPECT_FALSE(memory.TableExists("m2"));
  EXPECT_TRUE(memory.TableExists("kept"));
}

// Requests a client could forge: a handle it was not given, a structure with absurd counts.
TEST_F(RemoteMaintenanceTest, ForgedRequestsAreRefused) {
  TRemoteLink& link = *client_->RemoteLink();
  auto send = [&](uint16_t code, const std::function<void(TWireWriter&)>& fields) {
    return ErrorOf([&] {
      TRemoteRequestLock lock(link);
      fields(link.BeginRequest(code));
      link.ExchangeRequest();
    });
  };
  EXPECT_EQ(send(REQUEST_DELETETABLE,
                 [](TWireWriter& w) {
                   w.WriteU32(987654321);
                   w.WriteString("items");
                 }),
            VARSEK_REMOTEINVREQUEST);
  EXPECT_EQ(send(REQUEST_CREATETABLE,
                 [&](TWireWriter& w) {
                   w.WriteU32(remote_->RemoteHandle());
                   w.WriteString("big");
                   w.WriteU32(5000000);  // fields claimed, none sent
                 }),
            VARSEK_REMOTEINVREQUEST);
  EXPECT_EQ(send(REQUEST_CREATETABLE,
                 [&](TWireWriter& w) {
                   w.WriteU32(remote_->RemoteHandle());
                   w.WriteString("short");
                   w.WriteU32(1);
                   w.WriteField(std::vector<uint8_t>(100, 0));  // not a whole descriptor
                 }),
            VARSEK_REMOTEINVREQUEST);
  EXPECT_FALSE(shop_->TableExists("big"));
  EXPECT_FALSE(shop_->TableExists("short"));
}

// The operations on an open table through a remote cursor, side by side with a local cursor on
// the twin: index changes with their data-loss questions, the table size, record streams and
// empty give the same tables and answers.
TEST_F(RemoteMaintenanceTest, OpenTableOperationsMatchLocal) {
  MakeItems(*shop_);
  MakeItems(*twin_);
  std::vector<TFieldDescriptor> fields = ItemsDefinition().Fields;
  uint16_t record_size = 0, blobs = 0;
  ASSERT_FALSE(LayoutFields(fields, record_size, blobs).Failed());
  const TIndexDescriptor by_grp = CursorIndex("ByGrp", {3}, true, {}, fields, 1024);

  Events remote_events, local_events;
  TDataCursor remote(*remote_), local(*twin_);
  std::vector<uint8_t> remote_stream, local_stream;
  for (auto [cursor, events] : {std::pair{&remote, &remote_events}, {&local, &local_events}}) {
    cursor->SetTableName("items");
    Attach(*cursor, *events);
    cursor->OpenCursor({.Exclusive = true});
    EXPECT_EQ(ErrorOf([&] { cursor->AddSecondaryIndex(by_grp); }), VARSEK_KEYVIOL);
    cursor->AddSecondaryIndex(by_grp, true);
    EXPECT_EQ(cursor->RecordCount(), 5u);
    cursor->SetIndexName("ByGrp");  // the new index is known to the cursor
    EXPECT_EQ(ErrorOf([&] { cursor->DeleteIndex("NoSuch"); }), VARSEK_INVALIDINDEXNAME);
    cursor->DeleteIndex("ByVal");
    EXPECT_EQ(cursor->IndexNumber(), 0);
    EXPECT_EQ(ErrorOf([&] { cursor->SetIndexName("ByVal"); }), VARSEK_INVALIDINDEXNAME);
    cursor->SaveToStream(0, cursor == &remote ? remote_stream : local_stream);
    cursor->EmptyTable();
    EXPECT_EQ(cursor->RecordCount(), 0u);
    cursor->LoadFromStream(cursor == &remote ? remote_stream : local_stream, 0);
    EXPECT_EQ(cursor->RecordCount(), 5u);
  }
  EXPECT_EQ(remote.TableSize(), local.TableSize());
  EXPECT_GT(remote.TableSize(), 0u);
  remote.CloseCursor();
  local.CloseCursor();
  EXPECT_EQ(remote.TableSize(), 0u);
  EXPECT_EQ(remote_stream, local_stream);
  EXPECT_EQ(Contents(*shop_), Contents(*twin_));
  EXPECT_EQ(remote_events.DataLost.size(), size_t(kRows - 2 - 5));
  EXPECT_EQ(remote_events.DataLost, local_events.DataLost);
  EXPECT_EQ(remote_events.Progress, local_events.Progress);
}

// A remote cursor's text export and import name a file in the server's database directory and
// run there, with the same file, records and progress as locally; the local-file forms read and
// write a file of the client's machine through the remote cursor.
TEST_F(RemoteMaintenanceTest, TextFilesOfARemoteCursorAreTheServers) {
  MakeItems(*shop_);
  MakeItems(*twin_);
  for (TDataDirectory* directory : {shop_, twin_})
    directory->CreateTable("copy", false, ItemsDefinition());
  std::vector<std::pair<std::string, int>> remote_progress, local_progress;
  TDataCursor remote(*remote_), local(*twin_);
  TDataCursor::TTextFormat format;
  format.FieldNamesFirst = true;
  for (auto [cursor, progress] :
       {std::pair{&remote, &remote_progress}, std::pair{&local, &local_progress}}) {
    cursor->SetTableName("items");
    cursor->OpenCursor();
    cursor->SetToRecNo(4);  // the export still starts at the beginning
    const auto fields = cursor->Table()->Fields();
    format.Fields.assign(fields.begin(), fields.end());
    const auto note = [progress = progress](uint8_t percent) {
      progress->emplace_back("export", percent);
    };
    // A remote cursor names a file of its database; a local one a path.
    const std::string file = cursor == &remote ? "items.txt" : Path("twin") + "/items.txt";
    cursor->ExportTable(file, format, note);
    cursor->CloseCursor();
    cursor->SetTableName("copy");
    cursor->OpenCursor();
    EXPECT_EQ(cursor->ImportTable(file, format), uint32_t(kRows - 2));
    EXPECT_EQ(cursor->RecordCount(), uint32_t(kRows - 2));
    cursor->CloseCursor();
  }
  const std::string exported = ReadFile(Path("shop") + "/items.txt");
  EXPECT_EQ(exported, ReadFile(Path("twin") + "/items.txt"));
  EXPECT_GT(std::count(exported.begin(), exported.end(), '\n'), kRows - 2);
  EXPECT_EQ(remote_progress, local_progress);
  EXPECT_FALSE(remote_progress.empty());
  EXPECT_EQ(Contents(*shop_), Contents(*twin_));
  // A name outside the server's database directory is refused.
  remote.SetTableName("copy");
  remote.OpenCursor();
  EXPECT_EQ(ErrorOf([&] { remote.ImportTable("../twin/items.txt", format); }),
            VARSEK_REMOTEINVREQUEST);
  remote.CloseCursor();

  // The client's own file: written and read on this side.
  const std::string client_file = Path("client.txt");
  remote.SetTableName("items");
  remote.OpenCursor();
  remote.ExportLocalFile(client_file, format);
  remote.CloseCursor();
  EXPECT_EQ(ReadFile(client_file), exported);
  remote.SetTableName("copy");
  remote.OpenCursor({.Exclusive = true});
  remote.EmptyTable();
  EXPECT_EQ(remote.ImportLocalFile(client_file, format), uint32_t(kRows - 2));
  remote.CloseCursor();
}

// A record of a record stream that fails while loading by record headers is offered to the
// cursor's error hook through the server as locally: the same link, kind, error, records and
// answers (retry, then fail; abort; no hook).
TEST_F(RemoteMaintenanceTest, LoadErrorsReachTheClientsHook) {
  MakeItems(*shop_);
  MakeItems(*twin_);
  struct Call {
    int32_t Link;
    TDataCursor::TApplyKind Kind;
    uint16_t Code;
    std::vector<uint8_t> StreamRecord;
    bool HasTableRecord;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls[2];
  uint16_t codes[2][3] = {};
  TDataCursor remote(*remote_), local(*twin_);
  int side = 0;
  for (TDataCursor* cursor : {&remote, &local}) {
    std::vector<Call>& seen = calls[side];
    cursor->SetTableName("items");
    cursor->OpenCursor({.Exclusive = true});
    // In a table the records marked as changed are the deleted ones: applying them again
    // deletes records that are gone.
    std::vector<uint8_t> stream;
    cursor->SaveToStream(TDataCursor::kStreamPhysicalChanges, stream);
    size_t answered = 0;
    TErrorAction answers[] = {TErrorAction::daRetry, TErrorAction::daFail};
    cursor->OnApplyError = [&](int32_t link, TDataCursor::TApplyKind kind,
                               const std::exception_ptr& error, const uint8_t* stream_record,
                               const uint8_t* table_record) {
      seen.push_back({link, kind, ErrorOf([&] { std::rethrow_exception(error); }),
                      std::vector<uint8_t>(stream_record, stream_record + cursor->RecordSize()),
                      table_record != nullptr});
      return answers[std::min<size_t>(answered++, 1)];
    };
    codes[side][0] =
        ErrorOf([&] { cursor->LoadFromStream(stream, TDataCursor::kStreamPhysicalChanges); });
    cursor->OnApplyError = [&](int32_t link, TDataCursor::TApplyKind kind,
                               const std::exception_ptr&, const uint8_t*, const uint8_t*) {
      seen.push_back({link, kind, 0, {}, false});
      return TErrorAction::daAbort;
    };
    codes[side][1] =
        ErrorOf([&] { cursor->LoadFromStream(stream, TDataCursor::kStreamPhysicalChanges); });
    cursor->OnApplyError = nullptr;
    codes[side][2] =
        ErrorOf([&] { cursor->LoadFromStream(stream, TDataCursor::kStreamPhysicalChanges); });
    ++side;
  }
  ASSERT_GE(calls[1].size(), 3u) << "the fixture's stream must fail locally";
  EXPECT_NE(calls[1][0].Code, 0);
  EXPECT_EQ(calls[0], calls[1]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(codes[0][i], codes[1][i]) << i;
  EXPECT_NE(codes[1][0], 0);
  EXPECT_EQ(codes[1][1], 0);  // abort ends the load silently
  EXPECT_NE(codes[1][2], 0);  // without a hook the error ends the load
  remote.CloseCursor();
  local.CloseCursor();
  EXPECT_EQ(Contents(*shop_), Contents(*twin_));
}

// The requests on an open table, sent as a client cursor sends them: the cursor's handle, the
// operation's fields; the reply's cursor state and active index follow the change.
class OpenTableRequestsTest : public RemoteMaintenanceTest {
 protected:
  void SetUp() override {
    RemoteMaintenanceTest::SetUp();
    MakeItems(*shop_);
    ASSERT_TRUE(wire_.Open());
    auto opened = wire_.Exchange(REQUEST_OPENDATADIR, [](TWireWriter& w) {
      w.WriteString("Shop");
      w.WriteBool(false);
    });
    ASSERT_EQ(ResponseCode(opened), 0);
    const uint32_t directory = opened->Reader().ReadU32();
    auto created =
        wire_.Exchange(REQUEST_CREATECURSOR, [&](TWireWriter& w) { w.WriteU32(directory); });
    ASSERT_EQ(ResponseCode(created), 0);
    cursor_ = created->Reader().ReadU32();
    auto open = Call(REQUEST_OPENCURSOR, [](TWireWriter& w) {
      w.WriteString("items");
      w.WriteBool(true);  // exclusive
      w.WriteBool(false);
    });
    ASSERT_EQ(open.Code, 0);
    // The position a client holds at the start: before the first record.
    Response begun = Call(REQUEST_SETTOBEGIN);
    ASSERT_EQ(begun.Code, 0);
    TWireReader r = begun.Reader();
    for (int i = 0; i < 4; ++i) r.ReadU32();  // record numbers and counts
    r.ReadI32();
    r.ReadDouble();
    r.ReadI32();
    const std::span<const uint8_t> bookmark = r.ReadField();
    opened_bookmark_.assign(bookmark.begin(), bookmark.end());
    opened_bof_ = r.ReadBool();
    opened_eof_ = r.ReadBool();
    ASSERT_TRUE(opened_bof_);
  }

  // The final response; progress callbacks on the way are counted.
  // The index, import, export and stream requests carry the client's position after the
  // handle: here the one the cursor had when it was opened.
  static bool CarriesPosition(uint16_t code) {
    switch (code) {
      case REQUEST_ADDPRIMARYINDEX:
      case REQUEST_ADDSECONDARYINDEX:
      case REQUEST_DELETEINDEX:
      case REQUEST_DELETEALLINDEXES:
      case REQUEST_IMPORTTABLE:
      case REQUEST_EXPORTTABLE:
      case REQUEST_SAVETOSTREAM:
      case REQUEST_LOADFROMSTREAM:
        return true;
      default:
        return false;
    }
  }
  void WritePosition(TWireWriter& w) const {
    w.WriteField(opened_bookmark_);
    w.WriteBool(opened_bof_);
    w.WriteBool(opened_eof_);
  }

  Response Call(uint16_t code, const std::function<void(TWireWriter&)>& fields = {}) {
    EXPECT_TRUE(wire_.Send(code, [&](TWireWriter& w) {
      w.WriteU32(cursor_);
      if (CarriesPosition(code)) WritePosition(w);
      if (fields) fields(w);
    }));
    for (;;) {
      auto response = wire_.Receive();
      EXPECT_TRUE(response.has_value());
      if (!response) return Response{};
      if (response->Code != VARSEK_REMOTECALLBACK) return *response;
      EXPECT_EQ(response->Reader().ReadU16(), uint16_t(TCallbackKind::ckProgress));
      ++progress_callbacks_;
    }
  }

  // The record count of the cursor state and the active index after it.
  static std::pair<uint32_t, int> CountAndIndex(TWireReader& r) {
    r.ReadU32();
    r.ReadU32();
    const uint32_t count = r.ReadU32();
    r.ReadU32();
    r.ReadI32();
    r.ReadDouble();
    r.ReadI32();
    r.ReadField();
    r.ReadBool();
    r.ReadBool();
    return {count, r.ReadU8()};
  }

  static TIndexDescriptor GrpIndex(bool unique) {
    std::vector<TFieldDescriptor> fields = ItemsDefinition().Fields;
    uint16_t size = 0, blobs = 0;
    EXPECT_FALSE(LayoutFields(fields, size, blobs).Failed());
    return CursorIndex("ByGrp", {3}, unique, {}, fields, 1024);
  }

  WireClient wire_{fixture_.Port()};
  uint32_t cursor_ = 0;
  std::vector<uint8_t> opened_bookmark_;
  bool opened_bof_ = false;
  bool opened_eof_ = false;
  int progress_callbacks_ = 0;
};

TEST_F(OpenTableRequestsTest, IndexesEmptyAndSizes) {
  const uint64_t on_disk =
      fs::file_size(Path("shop") + "/items.dat") + fs::file_size(Path("shop") + "/items.idx") +
      (fs::exists(Path("shop") + "/items.blb") ? fs::file_size(Path("shop") + "/items.blb") : 0);
  Response size = Call(REQUEST_TABLESIZE);
  ASSERT_EQ(size.Code, 0);
  EXPECT_EQ(size.Reader().ReadU64(), on_disk);

  // The defaults of a table without parameters of its own.
  Response params = Call(REQUEST_TEXTINDEXPARAMS);
  ASSERT_EQ(params.Code, 0);
  TWireReader params_reader = params.Reader();
  TTextIndexParams got, expected;
  ASSERT_TRUE(ReadTextIndexParams(params_reader, got));
  TDataEngine::GetDefaultTextIndexParams(expected.StopWords, expected.SpaceChars,
                                         expected.IncludeChars);
  EXPECT_EQ(got.StopWords, expected.StopWords);
  EXPECT_EQ(got.SpaceChars, expected.SpaceChars);
  EXPECT_EQ(got.IncludeChars, expected.IncludeChars);

  // A unique index over duplicates fails without dropping them.
  const TIndexDescriptor unique = GrpIndex(true);
  Response refused = Call(REQUEST_ADDSECONDARYINDEX, [&](TWireWriter& w) {
    WriteIndexDescriptor(w, unique);
    w.WriteBool(false);
  });
  EXPECT_EQ(refused.Code, VARSEK_KEYVIOL);

  // Dropping them: the data-loss question comes as a callback for each duplicate and is
  // answered; the records left are one per group.
  ASSERT_TRUE(wire_.Send(REQUEST_ADDSECONDARYINDEX, [&](TWireWriter& w) {
    w.WriteU32(cursor_);
    WritePosition(w);
    WriteIndexDescriptor(w, unique);
    w.WriteBool(true);
  }));
  int questions = 0;
  std::optional<Response> reply;
  for (;;) {
    reply = wire_.Receive();
    ASSERT_TRUE(reply.has_value());
    if (reply->Code != VARSEK_REMOTECALLBACK) break;
    TWireReader r = reply->Reader();
    const uint16_t kind = r.ReadU16();
    if (kind != uint16_t(TCallbackKind::ckDataLost)) continue;  // progress
    EXPECT_EQ(r.ReadU8(), TMaintenanceEvents::dlKeyViolation);
    EXPECT_EQ(r.ReadString(), "ByGrp");
    ++questions;
    ASSERT_TRUE(wire_.Send(REQUEST_CALLBACKRESPONSE, [](TWireWriter& w) {
      w.WriteBool(true);
      w.WriteBool(false);
    }));
  }
  ASSERT_EQ(reply->Code, 0);
  EXPECT_EQ(questions, kRows - 2 - 5);
  TWireReader added = reply->Reader();
  EXPECT_EQ(CountAndIndex(added), std::make_pair(5u, 0));

  Response dropped = Call(REQUEST_DELETEINDEX, [](TWireWriter& w) { w.WriteString("ByGrp"); });
  ASSERT_EQ(dropped.Code, 0);
  EXPECT_EQ(Call(REQUEST_DELETEINDEX, [](TWireWriter& w) { w.WriteString("ByGrp"); }).Code,
            VARSEK_INVALIDINDEXNAME);

  // A stream of the records, the table emptied, the stream loaded back.
  Response saved = Call(REQUEST_SAVETOSTREAM, [](TWireWriter& w) { w.WriteU8(0); });
  ASSERT_EQ(saved.Code, 0);
  TWireReader saved_reader = saved.Reader();
  std::span<const uint8_t> field = saved_reader.ReadField();
  const std::vector<uint8_t> stream(field.begin(), field.end());
  Response emptied = Call(REQUEST_EMPTYTABLE);
  ASSERT_EQ(emptied.Code, 0);
  TWireReader emptied_reader = emptied.Reader();
  EXPECT_EQ(CountAndIndex(emptied_reader).first, 0u);
  Response loaded = Call(REQUEST_LOADFROMSTREAM, [&](TWireWriter& w) {
    w.WriteU8(0);
    w.WriteField(stream);
    w.WriteBool(false);  // no error hook on the client
  });
  ASSERT_EQ(loaded.Code, 0);
  EXPECT_EQ(Call(REQUEST_DELETEALLINDEXES).Code, 0);
  EXPECT_EQ(Call(REQUEST_SAVETOSTREAM, [](TWireWriter& w) { w.WriteU8(7); }).Code,
            VARSEK_REMOTEINVREQUEST);
}

TEST_F(OpenTableRequestsTest, TextFilesStayInTheDatabaseDirectory) {
  auto format = [](TWireWriter& w) {
    w.WriteU8(',');
    std::vector<TFieldDescriptor> fields = ItemsDefinition().Fields;
    uint16_t size = 0, blobs = 0;
    EXPECT_FALSE(LayoutFields(fields, size, blobs).Failed());
    w.WriteU32(uint32_t(fields.size()));
    std::vector<uint8_t> bytes(field_descriptor::kSize);
    for (const auto& field : fields) {
      field.Encode(bytes.data());
      w.WriteField(bytes);
    }
    w.WriteBool(false);
    w.WriteString(kDefaultDateFormat);
    w.WriteString(kDefaultTimeFormat);
    w.WriteU8('.');
  };
  Response exported = Call(REQUEST_EXPORTTABLE, [&](TWireWriter& w) {
    w.WriteString("items.txt");
    format(w);
  });
  ASSERT_EQ(exported.Code, 0);
  EXPECT_GT(progress_callbacks_, 0);
  EXPECT_TRUE(fs::exists(Path("shop") + "/items.txt"));
  for (const char* name : {"../items.txt", "/tmp/items.txt", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Call(REQUEST_IMPORTTABLE,
                   [&](TWireWriter& w) {
                     w.WriteString(name);
                     format(w);
                   })
                  .Code,
              VARSEK_REMOTEINVREQUEST);
  }
  Response imported = Call(REQUEST_IMPORTTABLE, [&](TWireWriter& w) {
    w.WriteString("items.txt");
    format(w);
  });
  ASSERT_EQ(imported.Code, VARSEK_KEYVIOL);  // the IDs are there already
}

}  // namespace
}  // namespace varsek::testing
