// Rights, address lists, login and connection limits through a real server on the loopback
// interface: a user holds only the rights of its first matching user entry, every refused
// operation is answered with VARSEK_REMOTENOTAUTH naming the user and the database and leaves
// the table as it was; blocked and unlisted addresses, deny logins and the connection limits
// of the server and of a user are enforced at connect, reconnect and login.
#include "server/server_rights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cursor/cursor_test_support.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/remote_statement.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/util/error_codes.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

constexpr int kRows = 20;

int ResponseCode(const std::optional<Response>& response) {
  return response ? int(response->Code) : -1;
}

// --- the rights table and the mask of a user -----------------------------------------------------

TEST(ServerRights, RequestTable) {
  struct Case {
    uint16_t code;
    uint32_t rights;
  } cases[] = {
      {REQUEST_OPENDATADIR, kRightRead},
      {REQUEST_OPENCURSOR, kRightRead},
      {REQUEST_APPENDRECORD, kRightInsert},
      {REQUEST_IMPORTTABLE, kRightInsert},
      {REQUEST_LOADFROMSTREAM, kRightInsert},
      {REQUEST_ADDRECORDBLOCK, kRightInsert},
      {REQUEST_MODIFYRECORD, kRightUpdate},
      {REQUEST_UPDATERECORDBLOCK, kRightUpdate},
      {REQUEST_DELETERECORD, kRightDelete},
      {REQUEST_DELETERECORDBLOCK, kRightDelete},
      {REQUEST_EMPTYTABLE, kRightDelete},
      {REQUEST_CREATETABLE, kRightCreate},
      {REQUEST_COPYTABLE, kRightCreate},
      {REQUEST_ADDPRIMARYINDEX, kRightCreate},
      {REQUEST_ADDSECONDARYINDEX, kRightCreate},
      {REQUEST_SAVERESULT, kRightCreate},
      {REQUEST_ALTERTABLE, kRightAlter},
      {REQUEST_DELETETABLE, kRightDrop},
      {REQUEST_DELETEINDEX, kRightDrop},
      {REQUEST_DELETEALLINDEXES, kRightDrop},
      {REQUEST_RENAMETABLE, kRightRename},
      {REQUEST_REPAIRTABLE, kRightMaintain},
      {REQUEST_UPGRADETABLE, kRightMaintain},
      {REQUEST_OPTIMIZETABLE, kRightMaintain},
      {REQUEST_BACKUP, kRightBackup},
      {REQUEST_RESTORE, kRightRestore},
      {REQUEST_BACKUPINFO, kRightRestore},
      // Reading, positioning and closing need nothing beyond the open database.
      {REQUEST_GETNEXTRECORD, 0},
      {REQUEST_CLOSECURSOR, 0},
      {REQUEST_EXPORTTABLE, 0},
      {REQUEST_STARTTRANS, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestRights(c.code), c.rights) << RequestName(c.code);
  EXPECT_EQ(kRightNames[8], "maintain");
  EXPECT_EQ(kRightRestore, 1u << 10);
}

TEST(ServerRights, StatementKinds) {
  using K = TStatementKind;
  struct Case {
    K kind;
    uint32_t rights;
  } cases[] = {
      {K::Select, kRightRead},
      {K::Insert, kRightInsert},
      {K::Update, kRightUpdate},
      {K::Delete, kRightDelete},
      {K::EmptyTable, kRightDelete},
      {K::CreateTable, kRightCreate},
      {K::CreateIndex, kRightCreate},
      {K::AlterTable, kRightAlter},
      {K::DropTable, kRightDrop},
      {K::DropIndex, kRightDrop},
      {K::RenameTable, kRightRename},
      {K::RepairTable, kRightMaintain},
      {K::OptimizeTable, kRightMaintain},
      {K::UpgradeTable, kRightMaintain},
      {K::ImportTable, kRightInsert},
      {K::ExportTable, kRightRead},
      {K::VerifyTable, kRightRead},
      {K::Commit, 0},
      {K::None, kAllDatabaseRights},  // a statement of no known kind is never let through
  };
  for (const Case& c : cases) EXPECT_EQ(StatementRights(c.kind), c.rights) << int(c.kind);
  TDataQuery select_into;
  select_into.Kind = K::Select;
  select_into.IntoTable.emplace();
  EXPECT_EQ(StatementRights(select_into), kRightRead | kRightCreate);  // saves a result table
}

TEST(ServerRights, FirstMatchingEntryInNameOrder) {
  // Stored out of order on purpose: the name order decides, not the order of the list.
  std::vector<TConfigRightsUser> entries = {
      {"bert", 0x7FF}, {"*", 0x400}, {"B*", 0x3}, {"a*x", 0x9}, {"carl", 0x5}};
  struct Case {
    const char* user;
    uint32_t rights;
  } cases[] = {
      {"bert", 0x400},  // "*" sorts first and matches everyone
      {"anna", 0x400},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchingEntryRights(entries, c.user), c.rights) << c.user;

  entries.erase(entries.begin() + 1);  // without "*"
  struct Case2 {
    const char* user;
    uint32_t rights;
  } cases2[] = {
      {"anna", 0},                                 // "a*x" does not match
      {"AlEx", 0x9},                               // patterns and names compare without case
      {"bert", 0x3},                               // "B*" sorts before "bert"
      {"Bob", 0x3},  {"carl", 0x5}, {"carla", 0},  // no "*": the whole name must match
      {"", 0},
  };
  for (const Case2& c : cases2) EXPECT_EQ(MatchingEntryRights(entries, c.user), c.rights) << c.user;
}

TEST(ServerRights, MaskOfAUserOnDatabasesAndProcedures) {
  TConfigData data = TConfigData::Defaults();
  data.Users.push_back({"bert", "", "pw", "", false, 100, 0});
  data.Databases.push_back({"Sales", "", "/srv/sales", {{"b*", kRightRead | kRightInsert}}});
  data.Procedures.push_back({"Report", {{"bert", kRightRead}}});
  uint32_t rights = 99;
  EXPECT_TRUE(DatabaseRightsOf(data, "BERT", "sales", rights));
  EXPECT_EQ(rights, kRightRead | kRightInsert);
  EXPECT_TRUE(DatabaseRightsOf(data, "admin", "Sales", rights));  // administrators: everything
  EXPECT_EQ(rights, kAllDatabaseRights);
  EXPECT_TRUE(DatabaseRightsOf(data, "nobody", "Memory", rights));  // the in-memory database
  EXPECT_EQ(rights, kAllDatabaseRights);
  EXPECT_TRUE(DatabaseRightsOf(data, "carl", "Sales", rights));
  EXPECT_EQ(rights, 0u);
  EXPECT_FALSE(DatabaseRightsOf(data, "bert", "Nowhere", rights));
  EXPECT_EQ(rights, 0u);
  EXPECT_TRUE(ProcedureRightsOf(data, "bert", "report", rights));
  EXPECT_EQ(rights, kRightRead);
  EXPECT_TRUE(ProcedureRightsOf(data, "carl", "Report", rights));
  EXPECT_EQ(rights, 0u);
  EXPECT_TRUE(ProcedureRightsOf(data, "Admin", "Report", rights));
  EXPECT_EQ(rights, kAllDatabaseRights);
  EXPECT_FALSE(ProcedureRightsOf(data, "Admin", "Missing", rights));
}

// --- over TCP ------------------------------------------------------------------------------------

struct State {
  std::vector<uint8_t> Bookmark;
  bool Bof = false;
  bool Eof = false;
  uint32_t RecordCount = 0;
};

State ReadState(TWireReader& r) {
  State s;
  r.ReadU32();
  r.ReadU32();
  s.RecordCount = r.ReadU32();
  r.ReadU32();
  r.ReadI32();
  r.ReadDouble();
  r.ReadI32();
  auto bookmark = r.ReadField();
  s.Bookmark.assign(bookmark.begin(), bookmark.end());
  s.Bof = r.ReadBool();
  s.Eof = r.ReadBool();
  return s;
}

// The user and database names an error response carries.
TWireError ErrorOf(const std::optional<Response>& response) {
  if (!response) return {};
  TWireReader r = response->Reader();
  return ReadErrorResponse(r, kEngineVersion);
}

class ServerRightsTest : public ::testing::Test {
 protected:
  static void Configure(TConfigData& data) {
    auto user = [&](const char* name, uint16_t max_connections = 100) {
      data.Users.push_back({name, "", "pw", "", false, max_connections, 0});
    };
    user("reader");
    user("writer");
    user("bob");
    user("bert");
    user("carl");
    user("solo", 1);
    TConfigDatabase sales;
    sales.Name = "Sales";
    // "b*" sorts before "bert": bert holds read and insert only.
    sales.Users = {{"reader", kRightRead},
                   {"w*", kAllDatabaseRights},
                   {"bert", kAllDatabaseRights},
                   {"b*", kRightRead | kRightInsert},
                   {"solo", kRightRead}};
    data.Databases.push_back(sales);
  }

  void SetUp() override {
    data_dir_ = fixture_.Dir().Path() / "sales";
    std::filesystem::create_directories(data_dir_);
    local_engine_.Startup("varsek.lck");
    local_session_ = local_engine_.CreateSession();
    TDataDirectory& directory =
        local_session_->OpenDataDirectory("sales", data_dir_.string() + "/", false);
    directory.CreateTable("items", false, ItemsDefinition());
    TDataTable& table = directory.OpenTable("items");
    record_size_ = table.RecordSize();
    for (int i = 1; i <= kRows; ++i) rows_.push_back({i, "N" + std::to_string(i), i % 3, i * 10});
    InsertRows(table, rows_);
    new_row_ = RowImage(table, {1000, "New", 1, 1});
    directory.CloseTable(table, false);
    local_session_->CloseDataDirectory(&directory);
    fixture_.Server().Configuration().SetDatabase("Sales", data_dir_.string());
  }

  // The table's rows as a local session reads them now.
  std::vector<std::pair<int32_t, int32_t>> StoredRows() {
    TDataDirectory& directory =
        local_session_->OpenDataDirectory("sales", data_dir_.string() + "/", false);
    std::vector<std::pair<int32_t, int32_t>> rows;
    {
      TDataCursor cursor(directory);
      cursor.SetTableName("items");
      cursor.OpenCursor();
      const TDataFile& file = cursor.Table()->DataFile();
      std::vector<uint8_t> image(cursor.RecordSize());
      while (cursor.GetNextRecord(image.data()) == 0)
        rows.emplace_back(int32_t(GetInt(image.data(), *file.FieldDescriptor(1))),
                          int32_t(GetInt(image.data(), *file.FieldDescriptor(4))));
    }
    local_session_->CloseDataDirectory(&directory);
    return rows;
  }
  std::vector<std::pair<int32_t, int32_t>> OriginalRows() const {
    std::vector<std::pair<int32_t, int32_t>> rows;
    for (const Row& row : rows_) rows.emplace_back(row.Id, row.Val);
    return rows;
  }

  // Opens "Sales" and a cursor on "items" positioned on its first record; the handles.
  struct Opened {
    uint32_t Directory = 0;
    uint32_t Cursor = 0;
    State Position;
    std::vector<uint8_t> Current;  // the first record
  };
  Opened OpenItems(WireClient& client) {
    Opened opened;
    auto database = client.Exchange(REQUEST_OPENDATADIR, [](TWireWriter& w) {
      w.WriteString("Sales");
      w.WriteBool(false);
    });
    EXPECT_EQ(ResponseCode(database), 0);
    if (ResponseCode(database) != 0) return opened;
    opened.Directory = database->Reader().ReadU32();
    auto created = client.Exchange(REQUEST_CREATECURSOR,
                                   [&](TWireWriter& w) { w.WriteU32(opened.Directory); });
    EXPECT_EQ(ResponseCode(created), 0);
    opened.Cursor = created->Reader().ReadU32();
    auto open = client.Exchange(REQUEST_OPENCURSOR, [&](TWireWriter& w) {
      w.WriteU32(opened.Cursor);
      w.WriteString("items");
      w.WriteBool(false);
      w.WriteBool(false);
    });
    EXPECT_EQ(ResponseCode(open), 0);
    auto next = client.Exchange(REQUEST_GETNEXTRECORD, [&](TWireWriter& w) {
      w.WriteU32(opened.Cursor);
      w.WriteField(std::vector<uint8_t>{});
      w.WriteBool(true);
      w.WriteBool(false);
      w.WriteU32(1);
    });
    EXPECT_EQ(ResponseCode(next), 0);
    if (ResponseCode(next) != 0) return opened;
    TWireReader r = next->Reader();
    EXPECT_EQ(r.ReadU16(), 0);
    opened.Position = ReadState(r);
    auto record = r.ReadField();
    opened.Current.assign(record.begin(), record.end());
    return opened;
  }

  // The client's position, then the record: what append, modify and delete begin with.
  static void Positioned(TWireWriter& w, const Opened& o, const std::vector<uint8_t>& record) {
    w.WriteU32(o.Cursor);
    w.WriteField(o.Position.Bookmark);
    w.WriteBool(o.Position.Bof);
    w.WriteBool(o.Position.Eof);
    w.WriteField(record);
  }
  std::optional<Response> Append(WireClient& client, const Opened& o) {
    return client.Exchange(REQUEST_APPENDRECORD, [&](TWireWriter& w) {
      Positioned(w, o, new_row_);
      w.WriteBool(false);
      w.WriteU32(0);  // no BLOBs
    });
  }
  std::optional<Response> Delete(WireClient& client, const Opened& o) {
    return client.Exchange(REQUEST_DELETERECORD, [&](TWireWriter& w) {
      Positioned(w, o, o.Current);
      w.WriteBool(false);
    });
  }

  ServerFixture fixture_{false, Configure};
  std::filesystem::path data_dir_;
  TDataEngine local_engine_;
  TDataSession* local_session_ = nullptr;
  std::vector<Row> rows_;
  std::vector<uint8_t> new_row_;
  size_t record_size_ = 0;
};

TEST_F(ServerRightsTest, ReadOnlyUserCanReadButChangesNothing) {
  WireClient client(fixture_.Port());
  ASSERT_TRUE(client.Open("reader", "pw"));
  Opened o = OpenItems(client);
  ASSERT_NE(o.Cursor, 0u);
  EXPECT_EQ(o.Position.RecordCount, uint32_t(kRows));

  std::vector<uint8_t> changed = o.Current;
  changed.back() ^= 1;
  const std::vector<uint8_t> bookmark = o.Position.Bookmark;
  struct Case {
    const char* what;
    uint16_t code;
    std::function<void(TWireWriter&)> fields;
  } cases[] = {
      {"append", REQUEST_APPENDRECORD,
       [&](TWireWriter& w) {
         Positioned(w, o, new_row_);
         w.WriteBool(false);
         w.WriteU32(0);
       }},
      {"modify", REQUEST_MODIFYRECORD,
       [&](TWireWriter& w) {
         Positioned(w, o, changed);
         w.WriteBool(true);
         w.WriteBool(false);
         w.WriteU32(0);
       }},
      {"delete", REQUEST_DELETERECORD,
       [&](TWireWriter& w) {
         Positioned(w, o, o.Current);
         w.WriteBool(false);
       }},
      {"add block", REQUEST_ADDRECORDBLOCK,
       [&](TWireWriter& w) {
         w.WriteU32(o.Cursor);
         w.WriteField(new_row_);
         w.WriteField(std::vector<uint8_t>{});
       }},
      {"update block", REQUEST_UPDATERECORDBLOCK,
       [&](TWireWriter& w) {
         w.WriteU32(o.Cursor);
         w.WriteField(changed);
         w.WriteField(std::vector<uint8_t>{});
         w.WriteField(bookmark);
       }},
      {"delete block", REQUEST_DELETERECORDBLOCK,
       [&](TWireWriter& w) {
         w.WriteU32(o.Cursor);
         w.WriteU32(1);
         w.WriteField(o.Current);
         w.WriteField(bookmark);
       }},
      {"back up", REQUEST_BACKUP,
       [&](TWireWriter& w) {
         w.WriteU32(o.Directory);
         w.WriteString("sales.bak");
         w.WriteString("");
         w.WriteU8(0);
         w.WriteU32(0);
       }},
      {"restore", REQUEST_RESTORE,
       [&](TWireWriter& w) {
         w.WriteU32(o.Directory);
         w.WriteString("sales.bak");
         w.WriteU32(0);
       }},
      {"backup information", REQUEST_BACKUPINFO,
       [&](TWireWriter& w) {
         w.WriteU32(o.Directory);
         w.WriteString("sales.bak");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = client.Exchange(c.code, c.fields);
    ASSERT_EQ(ResponseCode(response), VARSEK_REMOTENOTAUTH);
    TWireError error = ErrorOf(response);
    EXPECT_EQ(error.UserName, "reader");
    EXPECT_EQ(error.DatabaseName, "Sales");
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "sales.bak"));

  // Reading goes on: the next record, and a second cursor.
  auto next = client.Exchange(REQUEST_GETNEXTRECORD, [&](TWireWriter& w) {
    w.WriteU32(o.Cursor);
    w.WriteField(o.Position.Bookmark);
    w.WriteBool(o.Position.Bof);
    w.WriteBool(o.Position.Eof);
    w.WriteU32(1);
  });
  ASSERT_EQ(ResponseCode(next), 0);
  EXPECT_EQ(next->Reader().ReadU16(), 0);
  EXPECT_NE(OpenItems(client).Cursor, 0u);
  client.Exchange(REQUEST_LOGOUT);

  EXPECT_EQ(StoredRows(), OriginalRows());  // the table as it was

  // The same requests pass the check for a user holding the rights.
  WireClient writer(fixture_.Port());
  ASSERT_TRUE(writer.Open("writer", "pw"));
  Opened w = OpenItems(writer);
  EXPECT_EQ(ResponseCode(Append(writer, w)), 0);
  auto backup = writer.Exchange(REQUEST_BACKUP, [&](TWireWriter& f) {
    f.WriteU32(w.Directory);
    f.WriteString("sales.bak");
    f.WriteString("");
    f.WriteU8(0);
    f.WriteU32(0);
  });
  EXPECT_EQ(ResponseCode(backup), 0);
  EXPECT_TRUE(std::filesystem::exists(data_dir_ / "sales.bak"));
  writer.Exchange(REQUEST_LOGOUT);
  EXPECT_EQ(StoredRows().size(), size_t(kRows + 1));
}

// The requests whose handlers other parts of the server provide (table maintenance, indexes,
// saving a result): dispatch refuses them before the handler runs, with any handle of the
// database. A stand-in handler shows whether it ran.
TEST_F(ServerRightsTest, RefusedBeforeTheHandlerRuns) {
  std::atomic<int> ran{0};
  const uint16_t codes[] = {
      REQUEST_CREATETABLE,       REQUEST_ALTERTABLE,     REQUEST_REPAIRTABLE,
      REQUEST_UPGRADETABLE,      REQUEST_EMPTYTABLE,     REQUEST_DELETETABLE,
      REQUEST_RENAMETABLE,       REQUEST_OPTIMIZETABLE,  REQUEST_COPYTABLE,
      REQUEST_IMPORTTABLE,       REQUEST_LOADFROMSTREAM, REQUEST_ADDPRIMARYINDEX,
      REQUEST_ADDSECONDARYINDEX, REQUEST_DELETEINDEX,    REQUEST_DELETEALLINDEXES,
      REQUEST_SAVERESULT,
  };
  for (uint16_t code : codes)
    fixture_.Server().SetRequestHandler(code, [&ran](TRequestContext&) { ++ran; });

  WireClient reader(fixture_.Port());
  ASSERT_TRUE(reader.Open("reader", "pw"));
  Opened o = OpenItems(reader);
  for (uint16_t code : codes) {
    SCOPED_TRACE(RequestName(code));
    for (uint32_t handle : {o.Cursor, o.Directory}) {
      auto response = reader.Exchange(code, [&](TWireWriter& w) {
        w.WriteU32(handle);
        w.WriteString("items");
      });
      EXPECT_EQ(ResponseCode(response), VARSEK_REMOTENOTAUTH);
      EXPECT_EQ(ErrorOf(response).UserName, "reader");
    }
    // Without a live handle nothing is known to check against: refused all the same.
    EXPECT_EQ(ResponseCode(reader.Exchange(code, [](TWireWriter& w) { w.WriteU32(424242); })),
              VARSEK_REMOTEINVREQUEST);
    EXPECT_EQ(ResponseCode(reader.Exchange(code, [](TWireWriter& w) { w.WriteString("items"); })),
              VARSEK_REMOTEINVREQUEST);
  }
  EXPECT_EQ(ran.load(), 0);

  // bob holds read and insert through "b*": insert-only requests run, the rest do not.
  WireClient bob(fixture_.Port());
  ASSERT_TRUE(bob.Open("bob", "pw"));
  Opened b = OpenItems(bob);
  for (uint16_t code : codes) {
    SCOPED_TRACE(RequestName(code));
    int before = ran.load();
    auto response = bob.Exchange(code, [&](TWireWriter& w) { w.WriteU32(b.Cursor); });
    bool insert = RequestRights(code) == kRightInsert;
    EXPECT_EQ(ResponseCode(response), insert ? 0 : VARSEK_REMOTENOTAUTH);
    EXPECT_EQ(ran.load() - before, insert ? 1 : 0);
  }

  WireClient writer(fixture_.Port());
  ASSERT_TRUE(writer.Open("writer", "pw"));
  Opened w = OpenItems(writer);
  ran = 0;
  for (uint16_t code : codes)
    EXPECT_EQ(ResponseCode(writer.Exchange(code, [&](TWireWriter& f) { f.WriteU32(w.Directory); })),
              0)
        << RequestName(code);
  EXPECT_EQ(ran.load(), int(std::size(codes)));
}

TEST_F(ServerRightsTest, UserEntriesInNameOrder) {
  auto rights_of = [](WireClient& client, const char* database, const char* user) {
    return client.Exchange(REQUEST_GETDBUSER, [&](TWireWriter& w) {
      w.WriteString(database);
      w.WriteString(user);
    });
  };
  struct Case {
    const char* user;
    uint32_t rights;
  } cases[] = {
      {"reader", kRightRead},
      {"writer", kAllDatabaseRights},
      {"bob", kRightRead | kRightInsert},
      {"bert", kRightRead | kRightInsert},  // "b*" comes before the entry "bert"
      {"carl", 0},  // no right: answered as for a database the server does not publish
      {"Admin", kAllDatabaseRights},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    WireClient client(fixture_.Port());
    ASSERT_TRUE(c.user == std::string("Admin") ? client.Open() : client.Open(c.user, "pw"));
    auto response = rights_of(client, "sales", c.user);
    if (c.rights == 0) {
      EXPECT_EQ(ResponseCode(response), VARSEK_REMOTENODB);
    } else {
      ASSERT_EQ(ResponseCode(response), 0);
      EXPECT_EQ(response->Reader().ReadU32(), c.rights);
    }
    auto memory = rights_of(client, "Memory", c.user);
    ASSERT_EQ(ResponseCode(memory), 0);
    EXPECT_EQ(memory->Reader().ReadU32(), kAllDatabaseRights);
    auto unknown = rights_of(client, "Nowhere", c.user);
    EXPECT_EQ(ResponseCode(unknown), VARSEK_REMOTENODB);
    EXPECT_EQ(ErrorOf(unknown).DatabaseName, "Nowhere");
    // Only one's own rights.
    EXPECT_EQ(ResponseCode(rights_of(client, "Sales", "somebody")), VARSEK_REMOTEINVREQUEST);
  }

  // bert can insert but not delete; carl, without any right, cannot even open the database.
  WireClient bert(fixture_.Port());
  ASSERT_TRUE(bert.Open("bert", "pw"));
  Opened o = OpenItems(bert);
  EXPECT_EQ(ResponseCode(Append(bert, o)), 0);
  auto deleted = Delete(bert, o);
  EXPECT_EQ(ResponseCode(deleted), VARSEK_REMOTENOTAUTH);
  EXPECT_EQ(ErrorOf(deleted).UserName, "bert");
  bert.Exchange(REQUEST_LOGOUT);
  WireClient carl(fixture_.Port());
  ASSERT_TRUE(carl.Open("carl", "pw"));
  auto opened = carl.Exchange(REQUEST_OPENDATADIR, [](TWireWriter& w) {
    w.WriteString("Sales");
    w.WriteBool(false);
  });
  EXPECT_EQ(ResponseCode(opened), VARSEK_REMOTENODB);
  EXPECT_EQ(ErrorOf(opened).DatabaseName, "Sales");
  auto memory = carl.Exchange(REQUEST_OPENDATADIR, [](TWireWriter& w) {
    w.WriteString("Memory");
    w.WriteBool(false);
  });
  EXPECT_EQ(ResponseCode(memory), 0);  // every right on the session's own in-memory database
  carl.Exchange(REQUEST_LOGOUT);
  EXPECT_EQ(StoredRows().size(), size_t(kRows + 1));

  // A revoked right is refused from the next request on, on a database already open.
  WireClient writer(fixture_.Port());
  ASSERT_TRUE(writer.Open("writer", "pw"));
  Opened w = OpenItems(writer);
  fixture_.Server().Configuration().Change([](TConfigData& data) {
    data.FindDatabase("Sales")->Users.push_back({"*riter", kRightRead});  // sorts before "w*"
  });
  EXPECT_EQ(ResponseCode(Append(writer, w)), VARSEK_REMOTENOTAUTH);
}

// The rights hook a server session gives its local engine session, and the check of a
// prepared statement by what it does.
TEST_F(ServerRightsTest, RightsHookAndStatements) {
  TServerSession session(fixture_.Server(), 1u << 30, fixture_.Engine(),
                         fixture_.Dir().Path().string());
  session.UserName = "bob";
  TDataSession& local = session.Local();
  ASSERT_TRUE(local.OnCheckRights);
  TDataDirectory& directory = local.OpenDataDirectory("Sales", data_dir_.string() + "/", false);
  EXPECT_NO_THROW(local.OnCheckRights(directory, kRightRead | kRightInsert));
  try {
    local.OnCheckRights(directory, kRightDelete);
    ADD_FAILURE() << "delete allowed";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_REMOTENOTAUTH);
    EXPECT_NE(std::string(error.what()).find("'bob'"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("'Sales'"), std::string::npos) << error.what();
  }

  struct Case {
    const char* sql;
    bool allowed;
  } cases[] = {
      {"SELECT * FROM items", true},
      {"INSERT INTO items (ID, Name) VALUES (5000, 'x')", true},
      {"UPDATE items SET Val = 1", false},
      {"DELETE FROM items", false},
      {"DROP TABLE items", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TQueryStatement* statement = TQueryStatement::CreateStatement(directory);
    statement->PrepareStatement(c.sql);
    uint16_t code = 0;
    try {
      CheckStatementRights(session, *statement);
    } catch (const EVARSEKEngineError& error) {
      code = error.ErrorCode();
    }
    EXPECT_EQ(code, c.allowed ? 0 : VARSEK_REMOTENOTAUTH);
    TQueryStatement::FreeStatement(statement);
  }
  local.CloseDataDirectory(&directory);
  EXPECT_EQ(StoredRows(), OriginalRows());
}

// --- statements through a remote session: every database they touch --------------------------

bool HasText(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A remote client session of the fixture's server as `user`.
struct RemoteClient {
  RemoteClient(uint16_t port, const char* user) {
    session = CreateRemoteSession(engine);
    TRemoteSettings& settings = session->RemoteSettings();
    settings.Address = "127.0.0.1";
    settings.Port = port;
    settings.User = user;
    settings.Password = "pw";
    settings.Timeout = 20;
    ConnectRemoteSession(*session);
  }
  ~RemoteClient() { engine.FreeSession(session); }
  // The statement's error code, 0 when it ran; the message in `message`.
  uint16_t Run(const std::string& database, const std::string& sql) {
    message.clear();
    TDataDirectory& directory = session->OpenDataDirectory(database, "", false);
    uint16_t code = 0;
    try {
      const std::unique_ptr<TQueryStatement> statement_made = MakeQueryStatement(directory);
      TQueryStatement& statement = *statement_made;
      statement.PrepareStatement(sql);
      statement.ExecuteStatement(false);
    } catch (const EVARSEKEngineError& error) {
      code = error.ErrorCode();
      message = error.what();
    }
    session->CloseDataDirectory(&directory);
    return code;
  }
  TDataEngine engine;
  TRemoteDataSession* session = nullptr;
  std::string message;
};

// Files of the fixture's directory tree (relative names), to show that nothing outside the
// databases changed.
std::vector<std::string> FilesBelow(const std::filesystem::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.path().filename() != "varsek.lck")
      files.push_back(std::filesystem::relative(entry.path(), root).string());
  std::sort(files.begin(), files.end());
  return files;
}

// "reader" holds only the read right on Sales. Statements prepared on its in-memory database
// (where it holds every right) reach Sales only with the rights Sales grants, and no name or
// file reaches beyond the databases.
TEST_F(ServerRightsTest, StatementsNeedTheRightsOfEveryDatabaseTheyTouch) {
  std::filesystem::create_directories(fixture_.Dir().Path() / "outside");
  const std::vector<std::string> files_before = FilesBelow(fixture_.Dir().Path());
  RemoteClient reader(fixture_.Port(), "reader");
  ASSERT_EQ(reader.Run("Memory", "CREATE TABLE lines (L VARCHAR(250))"), 0) << reader.message;
  ASSERT_EQ(reader.Run("Memory",
                       "CREATE TABLE m (ID INTEGER, Name VARCHAR(20), Grp INTEGER, "
                       "Val INTEGER)"),
            0);
  const std::string outside = (fixture_.Dir().Path() / "outside" / "x.txt").string();
  struct Case {
    std::string database;
    std::string sql;
    uint16_t code;
  } cases[] = {
      // reading is allowed, in the statement and as the source of another database's change
      {"Memory", "SELECT COUNT(*) FROM Sales\\items", 0},
      {"Memory", "INSERT INTO m SELECT * FROM Sales\\items", 0},
      {"Memory", "SELECT * INTO copy FROM Sales\\items", 0},
      // changing Sales is not, whatever database the statement was prepared on
      {"Memory", "DELETE FROM Sales\\items", VARSEK_REMOTENOTAUTH},
      {"Memory", "INSERT INTO Sales\\items (ID, Name) VALUES (5000, 'x')", VARSEK_REMOTENOTAUTH},
      {"Memory", "INSERT INTO Sales\\items SELECT ID + 100, Name, Grp, Val FROM m",
       VARSEK_REMOTENOTAUTH},
      {"Memory", "UPDATE Sales\\items SET Val = 1", VARSEK_REMOTENOTAUTH},
      {"Memory", "CREATE TABLE Sales\\made (ID INTEGER)", VARSEK_REMOTENOTAUTH},
      {"Memory", "SELECT * INTO Sales\\made FROM m", VARSEK_REMOTENOTAUTH},
      {"Memory", "CREATE INDEX ByGrp ON Sales\\items (Grp)", VARSEK_REMOTENOTAUTH},
      {"Memory", "ALTER TABLE Sales\\items ADD COLUMN X INTEGER", VARSEK_REMOTENOTAUTH},
      {"Memory", "EMPTY TABLE Sales\\items", VARSEK_REMOTENOTAUTH},
      {"Memory", "OPTIMIZE TABLE Sales\\items", VARSEK_REMOTENOTAUTH},
      {"Memory", "REPAIR TABLE Sales\\items", VARSEK_REMOTENOTAUTH},
      {"Memory", "UPGRADE TABLE Sales\\items", VARSEK_REMOTENOTAUTH},
      {"Memory", "RENAME TABLE Sales\\items TO gone", VARSEK_REMOTENOTAUTH},
      {"Memory", "DROP INDEX Sales\\items.ByName", VARSEK_REMOTENOTAUTH},
      {"Memory", "DROP TABLE Sales\\items", VARSEK_REMOTENOTAUTH},
      {"Memory", "IMPORT TABLE Sales\\items FROM \"in.txt\"", VARSEK_REMOTENOTAUTH},
      {"Sales", "DELETE FROM items", VARSEK_REMOTENOTAUTH},
      // a transaction or a lock would keep the writers of Sales out
      {"Sales", "START TRANSACTION", VARSEK_REMOTENOTAUTH},
      {"Sales", "SELECT * FROM items EXCLUSIVE", VARSEK_REMOTENOTAUTH},
      // no table name or file reaches beyond the databases
      {"Memory", "IMPORT TABLE lines FROM \"" + outside + "\" DELIMITER '|'", VARSEK_OSEACCES},
      {"Memory", "IMPORT TABLE lines FROM \"/etc/passwd\" DELIMITER '|'", VARSEK_OSEACCES},
      {"Memory", "EXPORT TABLE lines TO \"" + outside + "\"", VARSEK_OSEACCES},
      {"Memory", "EXPORT TABLE lines TO \"../outside/x.txt\"", VARSEK_OSEACCES},
      {"Memory", "EXPORT TABLE lines TO \"x.txt\"", VARSEK_OSEACCES},
      {"Sales", "EXPORT TABLE items TO \"../outside/x.txt\"", VARSEK_OSEACCES},
      {"Sales", "EXPORT TABLE items TO \"" + outside + "\"", VARSEK_OSEACCES},
      {"Memory", "SELECT * FROM \"../sales/items\"", VARSEK_SQLPARSE},
      {"Memory", "RENAME TABLE lines TO \"../outside/x\"", VARSEK_SQLPARSE},
      {"Memory", "RENAME TABLE lines TO [..\\outside\\x]", VARSEK_SQLPARSE},
      {"Memory", "CREATE TABLE \"../outside/t\" (ID INTEGER)", VARSEK_SQLPARSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database + ": " + c.sql);
    EXPECT_EQ(reader.Run(c.database, c.sql), c.code) << reader.message;
    if (c.code == VARSEK_REMOTENOTAUTH) {
      EXPECT_TRUE(HasText(reader.message, "'reader'")) << reader.message;
      EXPECT_TRUE(HasText(reader.message, "'Sales'")) << reader.message;
    }
    // Messages name databases and tables, never the server's directories (a path the
    // statement itself gave may come back).
    EXPECT_FALSE(HasText(reader.message, data_dir_.string())) << reader.message;
  }
  EXPECT_EQ(reader.Run("Memory", "SELECT COUNT(*) FROM copy"), 0) << reader.message;
  EXPECT_EQ(StoredRows(), OriginalRows());
  EXPECT_EQ(FilesBelow(fixture_.Dir().Path()), files_before);

  // A user holding the rights on Sales changes it from a statement of its in-memory database,
  // and a plain file name is a file of Sales.
  RemoteClient writer(fixture_.Port(), "writer");
  // Held open between the statements, so that the transaction outlives each of them.
  TDataDirectory& sales = writer.session->OpenDataDirectory("Sales", "", false);
  EXPECT_EQ(writer.Run("Memory",
                       "INSERT INTO Sales\\items (ID, Name, Grp, Val) VALUES (1000, "
                       "'New', 1, 1)"),
            0)
      << writer.message;
  EXPECT_EQ(writer.Run("Sales", "EXPORT TABLE items TO \"items.txt\""), 0) << writer.message;
  EXPECT_TRUE(std::filesystem::exists(data_dir_ / "items.txt"));
  // A file of the database that is missing is named by its name, not the server's path.
  EXPECT_EQ(writer.Run("Sales", "IMPORT TABLE items FROM \"missing.txt\""), VARSEK_OSENOENT);
  EXPECT_TRUE(HasText(writer.message, "'missing.txt'")) << writer.message;
  EXPECT_EQ(writer.Run("Sales", "START TRANSACTION"), 0) << writer.message;
  EXPECT_EQ(writer.Run("Sales", "ROLLBACK"), 0) << writer.message;
  writer.session->CloseDataDirectory(&sales);
  EXPECT_EQ(StoredRows().size(), size_t(kRows + 1));
}

// Each client's in-memory database is its own: no other session lists, reads, changes or drops
// its tables, and removing the unused in-memory tables removes only the caller's.
TEST_F(ServerRightsTest, EachSessionHasItsOwnInMemoryDatabase) {
  RemoteClient a(fixture_.Port(), "writer");
  RemoteClient b(fixture_.Port(), "reader");
  ASSERT_EQ(a.Run("Memory", "CREATE TABLE mine (ID INTEGER)"), 0) << a.message;
  ASSERT_EQ(a.Run("Memory", "INSERT INTO mine VALUES (1)"), 0) << a.message;
  ASSERT_EQ(b.Run("Memory", "CREATE TABLE theirs (ID INTEGER)"), 0) << b.message;
  auto names = [](RemoteClient& client) {
    TDataDirectory& memory = client.session->OpenDataDirectory("Memory", "", false);
    std::vector<std::string> list;
    memory.TableNames(list, false);
    client.session->CloseDataDirectory(&memory);
    return list;
  };
  EXPECT_EQ(names(a), std::vector<std::string>{"mine"});
  EXPECT_EQ(names(b), std::vector<std::string>{"theirs"});
  for (const char* sql :
       {"SELECT * FROM mine", "UPDATE mine SET ID = 2", "DELETE FROM mine", "DROP TABLE mine",
        "RENAME TABLE mine TO taken", "SELECT * FROM Memory\\mine"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(b.Run("Memory", sql), VARSEK_OSENOENT) << b.message;
  }
  TDataDirectory& b_memory = b.session->OpenDataDirectory("Memory", "", false);
  EXPECT_FALSE(b_memory.TableExists("mine"));
  b.session->CloseDataDirectory(&b_memory);
  // Removing the unused in-memory tables: b's go, a's stay.
  auto removed = [](RemoteClient& client) {
    TRemoteLink& link = *client.session->RemoteLink();
    TRemoteRequestLock lock(link);
    link.BeginRequest(REQUEST_DELALLMEMTABLES);
    return link.ExchangeRequest().ReadU32();
  };
  EXPECT_EQ(removed(b), 1u);
  EXPECT_TRUE(names(b).empty());
  EXPECT_EQ(names(a), std::vector<std::string>{"mine"});
  EXPECT_EQ(a.Run("Memory", "SELECT * FROM mine"), 0) << a.message;
}

// GETDBUSER answers as for an unknown database where the user holds no right, TABLEEXISTS
// takes no path, and opening a database does not tell where the server keeps it.
TEST_F(ServerRightsTest, RepliesTellNoMoreThanTheUserMayKnow) {
  fixture_.Server().Configuration().SetDatabase("Hidden", data_dir_.string());
  WireClient client(fixture_.Port());
  ASSERT_TRUE(client.Open("reader", "pw"));
  auto rights_on = [&](const char* database) {
    return client.Exchange(REQUEST_GETDBUSER, [&](TWireWriter& w) {
      w.WriteShortString(database);
      w.WriteShortString("reader");
    });
  };
  auto sales = rights_on("Sales");
  ASSERT_EQ(ResponseCode(sales), 0);
  EXPECT_EQ(sales->Reader().ReadU32(), kRightRead);
  EXPECT_EQ(ResponseCode(rights_on("Hidden")), VARSEK_REMOTENODB);
  EXPECT_EQ(ResponseCode(rights_on("Missing")), VARSEK_REMOTENODB);

  auto database = client.Exchange(REQUEST_OPENDATADIR, [](TWireWriter& w) {
    w.WriteString("Sales");
    w.WriteBool(false);
  });
  ASSERT_EQ(ResponseCode(database), 0);
  TWireReader reply = database->Reader();
  const uint32_t handle = reply.ReadU32();
  const std::string directory = reply.ReadString();
  EXPECT_EQ(directory, "Sales");
  for (const char* name : {"../sales/items", "/etc/passwd", "..", "sub\\items"}) {
    SCOPED_TRACE(name);
    auto exists = client.Exchange(REQUEST_TABLEEXISTS, [&](TWireWriter& w) {
      w.WriteU32(handle);
      w.WriteString(name);
    });
    EXPECT_EQ(ResponseCode(exists), VARSEK_REMOTEINVREQUEST);
  }
  auto exists = client.Exchange(REQUEST_TABLEEXISTS, [&](TWireWriter& w) {
    w.WriteU32(handle);
    w.WriteString("items");
  });
  ASSERT_EQ(ResponseCode(exists), 0);
  EXPECT_TRUE(exists->Reader().ReadBool());
  // Locking a table needs a right that writes.
  auto cursor = client.Exchange(REQUEST_CREATECURSOR, [&](TWireWriter& w) { w.WriteU32(handle); });
  ASSERT_EQ(ResponseCode(cursor), 0);
  const uint32_t cursor_handle = cursor->Reader().ReadU32();
  auto open = client.Exchange(REQUEST_OPENCURSOR, [&](TWireWriter& w) {
    w.WriteU32(cursor_handle);
    w.WriteString("items");
    w.WriteBool(false);
    w.WriteBool(false);
  });
  ASSERT_EQ(ResponseCode(open), 0);
  auto lock =
      client.Exchange(REQUEST_LOCKTABLE, [&](TWireWriter& w) { w.WriteU32(cursor_handle); });
  EXPECT_EQ(ResponseCode(lock), VARSEK_REMOTENOTAUTH);
  auto transaction = client.Exchange(REQUEST_STARTTRANS, [&](TWireWriter& w) {
    w.WriteU32(handle);
    w.WriteU32(0);
  });
  EXPECT_EQ(ResponseCode(transaction), VARSEK_REMOTENOTAUTH);
}

// --- addresses, logins and connection limits -----------------------------------------------------

TEST_F(ServerRightsTest, BlockedAndUnlistedAddresses) {
  auto set_lists = [&](std::vector<std::string> authorized, std::vector<std::string> blocked) {
    fixture_.Server().Configuration().Change([&](TConfigData& data) {
      data.AuthorizedAddresses = authorized;
      data.BlockedAddresses = blocked;
    });
  };
  // A session that can later try to come back.
  WireClient first(fixture_.Port());
  ASSERT_TRUE(first.Open("reader", "pw"));

  struct Case {
    const char* what;
    std::vector<std::string> authorized, blocked;
    bool allowed;
  } cases[] = {
      {"blocked exactly", {"*"}, {"127.0.0.1"}, false},
      {"blocked by pattern", {"*"}, {"127.*"}, false},
      {"not listed", {"10.*", "192.168.*"}, {}, false},
      {"listed by pattern", {"10.*", "127.0.*"}, {"127.0.0.2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_lists(c.authorized, c.blocked);
    WireClient client(fixture_.Port());
    auto connected = client.Connect();
    EXPECT_EQ(ResponseCode(connected), c.allowed ? 0 : VARSEK_REMOTEADDRESSBLOCK);
    if (!c.allowed) {
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
  EXPECT_TRUE(fixture_.Log().WaitFor("Connection rejected, address is blocked"));

  // A reconnect is checked too.
  int32_t session_id = first.SessionId;
  first.Close();
  set_lists({"*"}, {"127.0.0.1"});
  WireClient again(fixture_.Port());
  again.SessionId = session_id;
  again.Secret = first.Secret;
  again.Identity = first.Identity;
  again.ThreadId = first.ThreadId;
  EXPECT_EQ(ResponseCode(again.Reconnect()), VARSEK_REMOTEADDRESSBLOCK);
  EXPECT_TRUE(fixture_.Log().WaitFor("Re-connection rejected, address is blocked"));
  set_lists({"*"}, {});
  WireClient back(fixture_.Port());
  back.SessionId = session_id;
  back.Secret = first.Secret;
  back.Identity = first.Identity;
  back.ThreadId = first.ThreadId;
  EXPECT_EQ(ResponseCode(back.Reconnect()), 0);
}

// Tries a login until the server has noticed an ended connection (its thread releases the
// user's connection after the socket closed).
int LoginSoon(WireClient& client, const char* user) {
  int code = -1;
  for (int i = 0; i < 500; ++i) {
    code = ResponseCode(client.Login(user, "pw"));
    if (code != VARSEK_REMOTEMAXCONNECT) break;
    ::usleep(20 * 1000);
  }
  return code;
}

TEST_F(ServerRightsTest, UserLimitedToOneConnection) {
  WireClient first(fixture_.Port());
  ASSERT_TRUE(first.Open("solo", "pw"));
  WireClient second(fixture_.Port());
  ASSERT_EQ(ResponseCode(second.Connect()), 0);
  EXPECT_EQ(ResponseCode(second.Login("solo", "pw")), VARSEK_REMOTEMAXCONNECT);
  EXPECT_TRUE(fixture_.Log().WaitFor("Connection rejected, max user connections reached"));
  EXPECT_EQ(ResponseCode(second.Login("reader", "pw")), 0);  // other users are not limited by it
  second.Exchange(REQUEST_LOGOUT);

  // After a logout the user may log in again.
  EXPECT_EQ(ResponseCode(first.Exchange(REQUEST_LOGOUT)), 0);
  WireClient third(fixture_.Port());
  ASSERT_EQ(ResponseCode(third.Connect()), 0);
  EXPECT_EQ(ResponseCode(third.Login("solo", "pw")), 0);

  // A dropped connection gives its connection back; its dead session cannot then come back
  // while another login holds the only connection.
  int32_t dropped_id = third.SessionId;
  const std::string dropped_secret = third.Secret;
  third.Close();
  WireClient fourth(fixture_.Port());
  ASSERT_EQ(ResponseCode(fourth.Connect()), 0);
  EXPECT_EQ(LoginSoon(fourth, "solo"), 0);
  WireClient returning(fixture_.Port());
  returning.SessionId = dropped_id;
  returning.Secret = dropped_secret;
  EXPECT_EQ(ResponseCode(returning.Reconnect()), VARSEK_REMOTEMAXCONNECT);
  // Once that one is gone too, the dead session may reconnect and counts again.
  fourth.Close();
  int code = -1;
  for (int i = 0; i < 500 && code != 0; ++i) {
    WireClient retry(fixture_.Port());
    retry.SessionId = dropped_id;
    retry.Secret = dropped_secret;
    code = ResponseCode(retry.Reconnect());
    if (code == 0) {
      WireClient fifth(fixture_.Port());
      ASSERT_EQ(ResponseCode(fifth.Connect()), 0);
      EXPECT_EQ(ResponseCode(fifth.Login("solo", "pw")), VARSEK_REMOTEMAXCONNECT);
      break;
    }
    ::usleep(20 * 1000);
  }
  EXPECT_EQ(code, 0);
}

TEST_F(ServerRightsTest, ServerConnectionLimitAndDenyLogins) {
  // The maximum counts logged-in connections: one that has not logged in takes nothing, and
  // its login is refused once another took the only connection.
  fixture_.Server().Configuration().Change([](TConfigData& data) { data.MaxConnections = 1; });
  WireClient waiting(fixture_.Port());
  ASSERT_EQ(ResponseCode(waiting.Connect()), 0);
  WireClient occupant(fixture_.Port());
  ASSERT_TRUE(occupant.Open("reader", "pw"));
  EXPECT_EQ(ResponseCode(waiting.Login("Admin", "TwHelmo")), VARSEK_REMOTEMAXCONNECT);
  WireClient second(fixture_.Port());
  EXPECT_EQ(ResponseCode(second.Connect()), VARSEK_REMOTEMAXCONNECT);
  EXPECT_TRUE(second.ClosedByServer());
  EXPECT_TRUE(fixture_.Log().WaitFor("Connection rejected, max connections reached"));
  EXPECT_EQ(ResponseCode(occupant.Exchange(REQUEST_LOGOUT)), 0);

  fixture_.Server().Configuration().Change([](TConfigData& data) {
    data.MaxConnections = 100;
    data.DenyLogins = true;
  });
  WireClient first(fixture_.Port());
  ASSERT_EQ(ResponseCode(first.Connect()), 0);
  for (auto [user, password] :
       {std::pair{"reader", "pw"}, std::pair{"Admin", "TwHelmo"}, std::pair{"reader", "wrong"}}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(ResponseCode(first.Login(user, password)), VARSEK_REMOTENOLOGIN);
  }
  EXPECT_TRUE(fixture_.Log().WaitFor("Login denied"));
  // Nothing runs without a login.
  EXPECT_EQ(ResponseCode(first.Exchange(REQUEST_OPENDATADIR,
                                        [](TWireWriter& w) {
                                          w.WriteString("Sales");
                                          w.WriteBool(false);
                                        })),
            VARSEK_REMOTEINVREQUEST);
  fixture_.Server().Configuration().Change([](TConfigData& data) { data.DenyLogins = false; });
  EXPECT_EQ(ResponseCode(first.Login("reader", "wrong")), VARSEK_REMOTEINVLOGIN);
  EXPECT_EQ(ResponseCode(first.Login("reader", "pw")), 0);
}

TEST_F(ServerRightsTest, OwnPasswordChange) {
  constexpr uint16_t kChangeOwnPassword = 840;
  WireClient client(fixture_.Port());
  ASSERT_TRUE(client.Open("reader", "pw"));
  auto change = [&](const char* user, const char* password) {
    return ResponseCode(client.Exchange(kChangeOwnPassword, [&](TWireWriter& w) {
      w.WriteString(user);
      w.WriteString(password);
    }));
  };
  EXPECT_EQ(change("writer", "stolen"), VARSEK_REMOTEINVREQUEST);  // only one's own
  EXPECT_EQ(change("READER", "n3w"), 0);

  // Saved at once: a configuration read from the file knows it.
  TConfiguration reread(fixture_.Server().Configuration().FileName(), "quilmarsode");
  reread.Load();
  TConfigData data = reread.Snapshot();
  ASSERT_NE(data.FindUser("reader"), nullptr);
  EXPECT_EQ(data.FindUser("reader")->Password, "n3w");
  EXPECT_EQ(data.FindUser("writer")->Password, "pw");

  client.Exchange(REQUEST_LOGOUT);
  WireClient old_password(fixture_.Port());
  ASSERT_EQ(ResponseCode(old_password.Connect()), 0);
  EXPECT_EQ(ResponseCode(old_password.Login("reader", "pw")), VARSEK_REMOTEINVLOGIN);
  EXPECT_EQ(ResponseCode(old_password.Login("reader", "n3w")), 0);
  WireClient writer(fixture_.Port());
  EXPECT_TRUE(writer.Open("writer", "pw"));
}

}  // namespace
}  // namespace varsek::testing
