// SQL statements through a real server on loopback: every statement of a script run on a
// remote session gives what it gives on a local session (rows affected, kind, target table,
// plan, errors with their codes, messages and positions); parameters travel in their block; a
// SELECT's result is read through the cursor handle the server gave out; the progress, log and
// data-lost hooks run on the client and a progress hook can stop a statement.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/remote_statement.h"
#include "engine/sql/parameter_block.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "server_program_support.h"
#include "server_test_support.h"
#include "tools/tool_test_support.h"

namespace varsek::testing {
namespace {

// What one statement gave.
struct Outcome {
  uint16_t Code = 0;
  std::string Message;
  int32_t Line = 0;
  int32_t Column = 0;
  uint8_t Kind = 0;
  std::string Target;
  uint32_t Rows = 0;
  bool HasPlan = false;
  bool InTransaction = false;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{code " << o.Code << " '" << o.Message << "' at " << o.Line << ":" << o.Column
             << " kind " << int(o.Kind) << " target '" << o.Target << "' rows " << o.Rows
             << " plan " << o.HasPlan << " transaction " << o.InTransaction << "}";
}

constexpr uint16_t kAnyError = 0xFFFF;  // the statement fails; the code is the engine's

// One Integer and one String parameter (an empty optional is null).
TParameterBlock Block(std::optional<int32_t> id, std::optional<std::string> name) {
  TParameterBlock block;
  auto add = [&](uint8_t type, uint16_t size, const uint8_t* value) {
    TFieldDescriptor d;
    d.FieldNumber = int16_t(block.Descriptors.size() + 1);
    d.FieldName = "p" + std::to_string(d.FieldNumber);
    d.FieldType = type;
    d.PhysicalSize = size;
    d.FieldOffset = uint16_t(block.Values.size());
    block.Descriptors.push_back(d);
    block.Values.push_back(value ? 1 : 0);
    for (uint16_t i = 0; i < size; ++i) block.Values.push_back(value ? value[i] : 0);
  };
  uint8_t number[4];
  le::PutI32(number, id.value_or(0));
  add(kTypeInteger, 4, id ? number : nullptr);
  std::string text = name.value_or("");
  add(kTypeString, uint16_t(text.size() + 1),
      name ? reinterpret_cast<const uint8_t*>(text.c_str()) : nullptr);
  return block;
}

// A server with the database "Shop", a local session on a directory of its own with the same
// history, and a remote client session on "Shop".
class RemoteSqlTest : public ::testing::Test {
 protected:
  RemoteSqlTest()
      : fixture_(false, [this](TConfigData& data) {
          fs::create_directories(fixture_dir() + "/shop");
          data.Databases.push_back({"Shop", "", fixture_dir() + "/shop", {}});
        }) {
    fs::create_directories(LocalPath());
    local_ = local_engine_.CreateSession();
    client_ = CreateRemoteSession(client_engine_);
    TRemoteSettings& settings = client_->RemoteSettings();
    settings.Address = "127.0.0.1";
    settings.Port = fixture_.Port();
    settings.User = "Admin";
    settings.Password = "TwHelmo";
    settings.Timeout = 20;
    ConnectRemoteSession(*client_);
  }
  ~RemoteSqlTest() override {
    client_engine_.FreeSession(client_);
    local_engine_.FreeSession(local_);
  }

  std::string fixture_dir() const { return fixture_.Dir().Path().string(); }
  std::string LocalPath() const { return fixture_.Dir().File("local"); }
  TDataDirectory& Local() { return local_->OpenDataDirectory("Local", LocalPath(), false); }
  TDataDirectory& Remote() { return client_->OpenDataDirectory("Shop", "", false); }

  static Outcome Run(TDataDirectory& directory, const std::string& sql,
                     const TParameterBlock* params = nullptr,
                     std::unique_ptr<TQueryResult>* result = nullptr) {
    Outcome o;
    try {
      const std::unique_ptr<TQueryStatement> statement_made = MakeQueryStatement(directory);
      TQueryStatement& statement = *statement_made;
      statement.PrepareStatement(sql, 3, 5);
      o.Kind = statement.Kind();
      o.Target = statement.TargetTableName();
      if (params) BindParameters(statement, *params);
      std::unique_ptr<TQueryResult> rows = statement.ExecuteStatement(true);
      o.Rows = statement.RowsAffected();
      o.HasPlan = statement.PlanText().find("rows affected in") != std::string::npos;
      if (result) *result = std::move(rows);
    } catch (const EVARSEKEngineError& error) {
      o.Code = error.ErrorCode();
      o.Message = error.what();
      o.Line = error.Line();
      o.Column = error.Column();
    }
    o.InTransaction = directory.InTransaction;
    return o;
  }

  // Runs the statement on both sides; they must agree.
  Outcome Both(const std::string& sql, const TParameterBlock* params = nullptr) {
    Outcome local = Run(Local(), sql, params);
    Outcome remote = Run(Remote(), sql, params);
    // Messages that name a file name the directory of each side.
    if (size_t at = local.Message.find("/local/"); at != std::string::npos)
      local.Message.replace(at, 7, "/shop/");
    EXPECT_EQ(remote, local) << sql;
    return remote;
  }

  ServerFixture fixture_;
  TDataEngine local_engine_;
  TDataSession* local_ = nullptr;
  TDataEngine client_engine_;
  TRemoteDataSession* client_ = nullptr;
};

TEST_F(RemoteSqlTest, StatementsGiveTheLocalResults) {
  struct Case {
    const char* Sql;
    uint16_t Code;  // expected error, 0 for success
    uint32_t Rows;
  };
  const Case cases[] = {
      {"CREATE TABLE items (ID INTEGER, Name VARCHAR(20), Price FLOAT, PRIMARY KEY (ID))", 0, 0},
      {"INSERT INTO items VALUES (1, 'apple', 1.5)", 0, 1},
      {"INSERT INTO items VALUES (2, 'pear', 2.5)", 0, 1},
      {"INSERT INTO items (ID, Name, Price) VALUES (3, 'plum', 0.5)", 0, 1},
      {"INSERT INTO items VALUES (1, 'again', 9)", VARSEK_KEYVIOL, 0},
      {"UPDATE items SET Price = Price * 2 WHERE Price < 2", 0, 2},
      {"CREATE INDEX ByName ON items (Name)", 0, 0},
      {"INSERT INTO items SELECT ID + 10, Name, Price FROM items", 0, 3},
      {"DELETE FROM items WHERE ID > 10", 0, 3},
      {"DELETE FROM items WHERE ID = 2", 0, 1},
      {"START TRANSACTION", 0, 0},
      {"INSERT INTO items VALUES (4, 'fig', 3)", 0, 1},
      {"ROLLBACK", 0, 0},
      {"DELETE FROM items WHERE ID = 4", 0, 0},
      {"SELEC * FROM items", VARSEK_SQLPARSE, 0},
      {"SELECT * FROM items WHERE", VARSEK_SQLPARSE, 0},
      {"UPDATE items SET Nothing = 1", VARSEK_SQLPARSE, 0},
      {"INSERT INTO nosuch VALUES (1)", kAnyError, 0},
      {"ALTER TABLE items ADD COLUMN Stock INTEGER", 0, 0},
      {"VERIFY TABLE items", 0, 0},
      {"OPTIMIZE TABLE items", 0, 2},
      {"RENAME TABLE items TO goods", 0, 0},
      {"EMPTY TABLE goods", 0, 2},
      {"DROP INDEX goods.ByName", 0, 0},
      {"DROP TABLE goods", 0, 0},
      {"DROP TABLE goods", kAnyError, 0},
  };
  for (const Case& c : cases) {
    Outcome o = Both(c.Sql);
    if (c.Code == kAnyError) {
      EXPECT_NE(o.Code, 0) << c.Sql;
    } else {
      EXPECT_EQ(o.Code, c.Code) << c.Sql << ": " << o.Message;
    }
    if (c.Code == 0) {
      EXPECT_EQ(o.Rows, c.Rows) << c.Sql;
      EXPECT_TRUE(o.HasPlan) << c.Sql;
    }
    if (c.Code == VARSEK_SQLPARSE) {
      // Positions count from the line and column the statement started at.
      EXPECT_GE(o.Line, 3) << c.Sql;
      EXPECT_NE(o.Message.find("SQL parsing error"), std::string::npos) << o.Message;
    }
  }
  // The transaction of the script ended on both sides.
  EXPECT_FALSE(Remote().InTransaction);
}

TEST_F(RemoteSqlTest, ParametersTravelInTheirBlock) {
  Both("CREATE TABLE people (ID INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))");
  const TParameterBlock rows[] = {Block(1, "ann"), Block(2, "bob"), Block(3, std::nullopt)};
  for (const TParameterBlock& block : rows) {
    Outcome o = Both("INSERT INTO people VALUES (?, ?)", &block);
    EXPECT_EQ(o.Code, 0u) << o.Message;
    EXPECT_EQ(o.Rows, 1u);
  }
  // A null parameter compares with nothing; a value finds its row.
  const TParameterBlock find_bob = Block(0, "bob");
  EXPECT_EQ(Both("UPDATE people SET ID = ID + 100 WHERE ID = ? OR Name = ?", &find_bob).Rows, 1u);
  const TParameterBlock none = Block(std::nullopt, std::nullopt);
  EXPECT_EQ(Both("DELETE FROM people WHERE Name = ? OR ID = ?", &none).Rows, 0u);
  // Missing values leave the markers null; surplus values are ignored.
  EXPECT_EQ(Both("DELETE FROM people WHERE ID = ?", &find_bob).Rows, 0u);
  EXPECT_EQ(Both("DELETE FROM people WHERE Name IS NULL").Rows, 1u);

  // The prepare reply tells the marker count and the target table.
  const std::unique_ptr<TQueryStatement> statement_made = MakeQueryStatement(Remote());
  TQueryStatement& statement = *statement_made;
  statement.PrepareStatement("UPDATE people SET Name = ? WHERE ID = ?");
  EXPECT_EQ(statement.ParameterCount(), 2u);
  EXPECT_EQ(statement.TargetTableName(), "people");
  EXPECT_EQ(statement.Kind(), uint8_t(TStatementKind::Update));
  // ... and for a SELECT its source tables and ORDER BY.
  statement.PrepareStatement("SELECT Name FROM people p WHERE ID > ? ORDER BY Name DESC, 1");
  EXPECT_EQ(statement.ParameterCount(), 1u);
  const TDataQuery& query = statement.TopQuery();
  ASSERT_EQ(query.SourceTables.size(), 1u);
  EXPECT_EQ(query.SourceTables[0]->TableName, "people");
  ASSERT_EQ(query.OrderBy.size(), 2u);
  EXPECT_EQ(query.OrderBy[0].ColumnName, "Name");
  EXPECT_TRUE(query.OrderBy[0].Descending);
  EXPECT_EQ(query.OrderBy[1].ColumnNumber, 1u);
  // A failed prepare leaves the statement unprepared.
  EXPECT_THROW(statement.PrepareStatement("SELECT FROM"), EVARSEKEngineError);
  EXPECT_FALSE(statement.Prepared());
}

// The rows a result cursor reads, each as its columns' names, null flags and value bytes.
std::vector<std::string> RowsOf(TQueryResult& result) {
  TDataCursor& cursor = result.Cursor();
  std::vector<std::string> rows;
  std::vector<uint8_t> record(cursor.RecordSize());
  std::vector<uint8_t> value(cursor.RecordSize());
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == 0) {
    std::string row;
    for (const TFieldDescriptor& field : cursor.Fields()) {
      if (field.IsSystemField() || field.Hidden) continue;
      const bool has = GetField(record.data(), field, value.data());
      row += field.FieldName + (has ? "=" : " null");
      if (has) row.append(reinterpret_cast<const char*>(value.data()), field.PhysicalSize);
      row += ';';
    }
    rows.push_back(row);
  }
  return rows;
}

TEST_F(RemoteSqlTest, SelectResultsGiveTheLocalRows) {
  Both("CREATE TABLE items (ID AUTOINC, Name VARCHAR(20), Kind INTEGER, PRIMARY KEY (ID))");
  Both("CREATE INDEX ByName ON items (Name)");
  const char* names[] = {"pear", "apple", "fig", "plum", "kiwi", "date", "lime"};
  for (int i = 0; i < 7; ++i)
    Both(std::string("INSERT INTO items (Name, Kind) VALUES ('") + names[i] + "', " +
         std::to_string(i % 3) + ")");
  const TParameterBlock kind_one = Block(1, std::nullopt);
  struct Case {
    const char* Sql;
    bool Live;
    const TParameterBlock* Params;
  };
  const Case cases[] = {
      {"SELECT * FROM items", true, nullptr},
      {"SELECT * FROM items WHERE Kind = ? ORDER BY Name", true, &kind_one},
      {"SELECT Name, Kind * 10 AS Tens FROM items WHERE ID > 2 ORDER BY Tens DESC, Name", false,
       nullptr},
      {"SELECT Kind, COUNT(*) AS N, MIN(Name) AS First FROM items GROUP BY Kind", false, nullptr},
      {"SELECT DISTINCT Kind FROM items", false, nullptr},
      {"SELECT * FROM items WHERE Name = 'none'", true, nullptr},
      {"SELECT Name AS Fruit, ID FROM items WHERE Kind = ? ORDER BY Name", true, &kind_one},
      {"SELECT a.Name, b.Name AS Other FROM items a JOIN items b ON a.Kind = b.Kind "
       "WHERE a.ID < b.ID",
       false, nullptr},
      {"SELECT @@IDENTITY", false, nullptr},
  };
  for (const Case& c : cases) {
    for (const bool live : {false, true}) {
      SCOPED_TRACE(std::string(c.Sql) + (live ? " (live asked)" : ""));
      auto run = [&](TDataDirectory& directory, bool& result_live) {
        const std::unique_ptr<TQueryStatement> statement_made = MakeQueryStatement(directory);
        TQueryStatement& statement = *statement_made;
        statement.SetRequestLive(live);
        statement.PrepareStatement(c.Sql);
        if (c.Params) BindParameters(statement, *c.Params);
        std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
        result_live = statement.ResultIsLive();
        EXPECT_EQ(result->RowCount(), statement.RowsAffected());
        return RowsOf(*result);
      };
      bool local_live = false;
      bool remote_live = false;
      const std::vector<std::string> local = run(Local(), local_live);
      const std::vector<std::string> remote = run(Remote(), remote_live);
      EXPECT_EQ(remote, local);
      EXPECT_EQ(remote_live, local_live);
      EXPECT_EQ(remote_live, live && c.Live);
    }
  }
  // The statements went with their scopes.
  EXPECT_TRUE(Remote().Statements().empty());
}

// A statement built directly is the local form: on a remote directory it is refused with the
// engine's error instead of running against files the client does not have.
TEST_F(RemoteSqlTest, TheLocalFormOfAStatementRefusesARemoteDirectory) {
  try {
    TQueryStatement statement(Remote());
    FAIL() << "a local statement was made on a remote directory";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_SQLEXEC);
    EXPECT_NE(std::string(error.what()).find("remote form"), std::string::npos) << error.what();
  }
  ASSERT_EQ(Run(Remote(), "CREATE TABLE forms (ID INTEGER, PRIMARY KEY (ID))").Code, 0);
  const std::unique_ptr<TQueryStatement> remote = MakeQueryStatement(Remote());
  remote->PrepareStatement("SELECT COUNT(*) FROM forms");
  EXPECT_TRUE(remote->IsRemote());
}

// A live result that shows some of its table's columns under its own names: the client reads,
// filters, locates and edits it by its own fields, and a cursor on the table beside it keeps
// the table's description.
TEST_F(RemoteSqlTest, AProjectedLiveResultIsEditedThroughTheServer) {
  Run(Remote(),
      "CREATE TABLE stock (ID INTEGER, Name VARCHAR(20), Qty INTEGER, Note VARCHAR(10), "
      "PRIMARY KEY (ID))");
  for (const char* row : {"(1, 'pear', 5, 'a')", "(2, 'fig', 7, 'b')", "(3, 'kiwi', 9, 'c')"})
    ASSERT_EQ(Run(Remote(), std::string("INSERT INTO stock VALUES ") + row).Code, 0);
  const std::unique_ptr<TQueryStatement> statement_made = MakeQueryStatement(Remote());
  TQueryStatement& statement = *statement_made;
  statement.SetRequestLive(true);
  statement.PrepareStatement("SELECT Qty AS Amount, Name, Qty * 10 AS Tens FROM stock");
  std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
  ASSERT_TRUE(statement.ResultIsLive());
  TDataCursor& cursor = result->Cursor();
  ASSERT_TRUE(cursor.IsRemote());
  ASSERT_GE(cursor.Fields().size(), 2u);
  EXPECT_EQ(cursor.Fields()[0].FieldName, "Amount");
  EXPECT_EQ(cursor.Fields()[1].FieldName, "Name");
  EXPECT_FALSE(cursor.Fields()[1].Hidden);
  EXPECT_TRUE(cursor.Fields()[2].Computed);
  for (size_t i = 3; i < cursor.Fields().size(); ++i) EXPECT_TRUE(cursor.Fields()[i].Hidden);

  // A cursor on the table itself, opened beside the result, has the table's four fields.
  TDataCursor table(Remote());
  table.SetTableName("stock");
  table.OpenCursor();
  EXPECT_EQ(table.Fields().size(), 4u);
  EXPECT_EQ(table.Fields()[0].FieldName, "ID");

  // Locate by the shown name, then edit the count of that row.
  std::vector<uint8_t> image(cursor.RecordSize());
  cursor.InitRecord(image.data());
  const std::string fig = "fig";
  cursor.PutField(2, image.data(), reinterpret_cast<const uint8_t*>(fig.data()), fig.size());
  const int16_t name_field[] = {2};
  std::vector<uint8_t> found(cursor.RecordSize());
  ASSERT_TRUE(cursor.Locate(name_field, image.data(), false, 0, found.data()));
  image = found;
  ASSERT_EQ(cursor.GetCurRecord(image.data(), true), 0);
  uint8_t count[4];
  le::PutI32(count, 70);
  cursor.PutField(1, image.data(), count, 4);
  cursor.ModifyRecord(image.data());

  // A filter names the result's columns; one the result does not show is unknown.
  TFilter* filter = cursor.AddExprFilter("Amount > 6");
  cursor.ActivateFilter(filter);
  std::vector<std::string> names;
  cursor.SetToBegin();
  std::vector<uint8_t> value(cursor.RecordSize());
  std::vector<int64_t> tens;
  while (cursor.GetNextRecord(image.data()) == 0) {
    ASSERT_TRUE(cursor.GetField(2, image.data(), value.data()));
    names.emplace_back(reinterpret_cast<const char*>(value.data()));
    tens.push_back(GetInt(image.data(), cursor.Fields()[2]));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"fig", "kiwi"}));
  EXPECT_EQ(tens, (std::vector<int64_t>{700, 90}));
  cursor.DropFilter(filter);
  EXPECT_THROW(cursor.AddExprFilter("Qty > 6"), EVARSEKEngineError);

  // The table has the new count and kept the columns the result does not show.
  std::vector<uint8_t> row(table.RecordSize());
  table.SetToBegin();
  ASSERT_EQ(table.GetNextRecord(row.data()), 0);
  ASSERT_EQ(table.GetNextRecord(row.data()), 0);
  const TFieldDescriptor& qty = table.Fields()[2];
  const TFieldDescriptor& note = table.Fields()[3];
  EXPECT_EQ(GetInt(row.data(), qty), 70);
  EXPECT_EQ(std::string(GetString(row.data(), note)), "b");
  table.CloseCursor();
}

// The raw requests of a SELECT: its result cursor is a handle of the session that the cursor
// requests read; freeing it frees the result once; forged handles are refused.
TEST_F(RemoteSqlTest, APreparedHandleRunsAgainWithNewValuesAndSeesAnAlteredTable) {
  Both("CREATE TABLE people (ID INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))");
  for (const TParameterBlock& block : {Block(1, "ann"), Block(2, "bob"), Block(3, "cy")})
    Both("INSERT INTO people VALUES (?, ?)", &block);
  const std::unique_ptr<TQueryStatement> local_made = MakeQueryStatement(Local());
  TQueryStatement& local = *local_made;
  const std::unique_ptr<TQueryStatement> remote_made = MakeQueryStatement(Remote());
  TQueryStatement& remote = *remote_made;
  const char* const kSql = "SELECT * FROM people WHERE ID = ? OR Name = ?";
  local.PrepareStatement(kSql);
  remote.PrepareStatement(kSql);
  const auto rows_of = [](TQueryStatement& statement, const TParameterBlock& block) {
    BindParameters(statement, block);
    std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
    return RowsOf(*result);
  };
  const TParameterBlock runs[] = {Block(1, "cy"), Block(2, std::nullopt), Block(9, "bob"),
                                  Block(std::nullopt, "ann")};
  for (size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::string> rows = rows_of(local, runs[i]);
    EXPECT_EQ(rows.size(), i == 0 ? 2u : 1u);
    EXPECT_EQ(rows_of(remote, runs[i]), rows);
    if (i == 1) Both("ALTER TABLE people ADD COLUMN Extra VARCHAR(4) DEFAULT 'x'");
  }
  const std::vector<std::string> rows = rows_of(remote, Block(3, "none"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find(";Extra=x"), std::string::npos) << rows[0];
}

TEST_F(RemoteSqlTest, SelectResultIsACursorHandle) {
  Both("CREATE TABLE items (ID INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))");
  for (int i = 1; i <= 5; ++i)
    Both("INSERT INTO items VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "')");
  TDataDirectory& remote = Remote();
  TRemoteLink& link = *client_->RemoteLink();
  auto exchange = [&](uint16_t code, const std::function<void(TWireWriter&)>& fields,
                      const std::function<void(TWireReader&)>& read = {}) -> uint16_t {
    try {
      TRemoteRequestLock lock(link);
      fields(link.BeginRequest(code));
      TWireReader& response = link.ExchangeRequest();
      if (read) read(response);
    } catch (const EVARSEKEngineError& error) {
      return error.ErrorCode();
    }
    return 0;
  };
  for (const bool live : {true, false}) {
    const std::string sql = live ? "SELECT * FROM items WHERE ID > 2"
                                 : "SELECT Name, COUNT(*) AS N FROM items GROUP BY Name";
    uint32_t statement = 0;
    ASSERT_EQ(exchange(
                  REQUEST_CREATESTMT, [&](TWireWriter& w) { w.WriteU32(remote.RemoteHandle()); },
                  [&](TWireReader& r) { statement = r.ReadU32(); }),
              0);
    ASSERT_EQ(exchange(
                  REQUEST_PREPARESTMT,
                  [&](TWireWriter& w) {
                    w.WriteU32(statement);
                    w.WriteString(sql);
                    w.WriteBool(live);
                    w.WriteU32(0);
                    w.WriteU32(1);
                    w.WriteU32(1);
                  },
                  [&](TWireReader& r) { EXPECT_EQ(r.ReadU8(), 1); }),
              0);
    uint32_t cursor = 0;
    bool result_live = !live;
    std::string table_name;
    ASSERT_EQ(exchange(
                  REQUEST_EXECUTESTMT,
                  [&](TWireWriter& w) {
                    w.WriteU32(statement);
                    w.WriteField(EncodeParameterBlock({}));
                    w.WriteBool(false);  // no plan
                    w.WriteBool(false);
                    w.WriteBool(false);
                    w.WriteBool(false);
                  },
                  [&](TWireReader& r) {
                    r.ReadDouble();
                    EXPECT_EQ(r.ReadU32(), live ? 3u : 5u);
                    result_live = r.ReadBool();
                    cursor = r.ReadU32();
                    table_name = r.ReadString();
                  }),
              0);
    EXPECT_EQ(result_live, live) << sql;
    EXPECT_EQ(table_name == "items", live) << table_name;
    // The rows through the record-block request of the cursor handle.
    uint32_t filled = 0;
    ASSERT_EQ(exchange(
                  REQUEST_READFIRSTRECORDBLOCK,
                  [&](TWireWriter& w) {
                    w.WriteU32(cursor);
                    w.WriteU32(10);
                  },
                  [&](TWireReader& r) {
                    r.ReadU16();
                    filled = r.ReadU32();
                  }),
              0);
    EXPECT_EQ(filled, live ? 3u : 5u) << sql;
    // The statement can go first: the result stays until its cursor is freed, once.
    EXPECT_EQ(exchange(REQUEST_FREESTMT, [&](TWireWriter& w) { w.WriteU32(statement); }), 0);
    EXPECT_EQ(exchange(REQUEST_FREESTMT, [&](TWireWriter& w) { w.WriteU32(statement); }),
              VARSEK_REMOTEINVREQUEST);
    EXPECT_EQ(exchange(REQUEST_READFIRSTRECORDBLOCK,
                       [&](TWireWriter& w) {
                         w.WriteU32(cursor);
                         w.WriteU32(1);
                       }),
              0);
    EXPECT_EQ(exchange(REQUEST_FREECURSOR, [&](TWireWriter& w) { w.WriteU32(cursor); }), 0);
    EXPECT_EQ(exchange(REQUEST_FREECURSOR, [&](TWireWriter& w) { w.WriteU32(cursor); }),
              VARSEK_REMOTEINVREQUEST);
  }
  // A malformed parameter block and a forged statement handle are refused.
  uint32_t statement = 0;
  exchange(
      REQUEST_CREATESTMT, [&](TWireWriter& w) { w.WriteU32(remote.RemoteHandle()); },
      [&](TWireReader& r) { statement = r.ReadU32(); });
  exchange(REQUEST_PREPARESTMT, [&](TWireWriter& w) {
    w.WriteU32(statement);
    w.WriteString("DELETE FROM items");
    w.WriteBool(false);
    w.WriteU32(0);
    w.WriteU32(1);
    w.WriteU32(1);
  });
  EXPECT_EQ(exchange(REQUEST_EXECUTESTMT,
                     [&](TWireWriter& w) {
                       w.WriteU32(statement);
                       const uint8_t claim[] = {5, 0, 1, 2};  // five descriptors, none there
                       w.WriteField(claim, sizeof claim);
                       for (int i = 0; i < 4; ++i) w.WriteBool(false);
                     }),
            VARSEK_REMOTEINVREQUEST);
  EXPECT_EQ(exchange(REQUEST_EXECUTESTMT,
                     [&](TWireWriter& w) {
                       w.WriteU32(statement ^ 0x5a5a);
                       w.WriteField(EncodeParameterBlock({}));
                       for (int i = 0; i < 4; ++i) w.WriteBool(false);
                     }),
            VARSEK_REMOTEINVREQUEST);
  EXPECT_EQ(
      exchange(REQUEST_PREPARESTMT, [&](TWireWriter& w) { w.WriteU32(remote.RemoteHandle()); }),
      VARSEK_REMOTEINVREQUEST);
  // Nothing was deleted by the refused requests.
  EXPECT_EQ(Run(remote, "DELETE FROM items WHERE ID < 0").Code, 0);
  EXPECT_EQ(Run(remote, "DELETE FROM items").Rows, 5u);
}

// A result whose directory the client closes under it, and a session that ends with a result
// still held, leave the server serving.
TEST_F(RemoteSqlTest, ResultsOutlivedByTheirDirectory) {
  Both("CREATE TABLE items (ID INTEGER, PRIMARY KEY (ID))");
  Both("INSERT INTO items VALUES (1)");
  {
    TRemoteDataSession* other = CreateRemoteSession(client_engine_);
    other->RemoteSettings() = client_->RemoteSettings();
    ConnectRemoteSession(*other);
    TDataDirectory& directory = other->OpenDataDirectory("Shop", "", false);
    TRemoteLink& link = *other->RemoteLink();
    uint32_t statement = 0;
    {
      TRemoteRequestLock lock(link);
      link.BeginRequest(REQUEST_CREATESTMT).WriteU32(directory.RemoteHandle());
      statement = link.ExchangeRequest().ReadU32();
    }
    for (const char* sql : {"SELECT * FROM items", "SELECT COUNT(*) FROM items"}) {
      TRemoteRequestLock lock(link);
      TWireWriter& w = link.BeginRequest(REQUEST_PREPARESTMT);
      w.WriteU32(statement);
      w.WriteString(sql);
      w.WriteBool(true);
      w.WriteU32(0);
      w.WriteU32(1);
      w.WriteU32(1);
      link.ExchangeRequest();
      TWireWriter& e = link.BeginRequest(REQUEST_EXECUTESTMT);
      e.WriteU32(statement);
      e.WriteField(EncodeParameterBlock({}));
      for (int i = 0; i < 4; ++i) e.WriteBool(false);
      link.ExchangeRequest();
    }
    other->CloseDataDirectory(&directory);
    client_engine_.FreeSession(other);
  }
  EXPECT_EQ(Run(Remote(), "INSERT INTO items VALUES (2)").Rows, 1u);
}

// The hooks run on the client while the server executes: progress of a data statement (which
// can stop it), the stepped progress and log of VERIFY TABLE.
TEST_F(RemoteSqlTest, HooksRunOnTheClient) {
  Both("CREATE TABLE items (ID INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))");
  Both("INSERT INTO items VALUES (1, 'a')");
  {
    // Enough rows that an update reports progress several times.
    for (int i = 2; i <= 20; ++i) {
      const TParameterBlock block = Block(i, "n" + std::to_string(i));
      Both("INSERT INTO items VALUES (?, ?)", &block);
    }
    for (int shift : {20, 40, 80, 160})
      Both("INSERT INTO items SELECT ID + " + std::to_string(shift) + ", Name FROM items");
  }
  auto progress_of = [](TDataDirectory& directory, bool stop, std::vector<uint8_t>& seen) {
    const std::unique_ptr<TQueryStatement> statement_made = MakeQueryStatement(directory);
    TQueryStatement& statement = *statement_made;
    statement.PrepareStatement("UPDATE items SET Name = 'x'");
    statement.OnProgress = [&](uint8_t percent) {
      seen.push_back(percent);
      return stop && percent >= 20;
    };
    Outcome o;
    try {
      statement.ExecuteStatement();
      o.Rows = statement.RowsAffected();
    } catch (const EVARSEKEngineError& error) {
      o.Code = error.ErrorCode();
      o.Message = error.what();
    }
    return o;
  };
  for (const bool stop : {false, true}) {
    std::vector<uint8_t> local_seen;
    std::vector<uint8_t> remote_seen;
    Outcome local = progress_of(Local(), stop, local_seen);
    Outcome remote = progress_of(Remote(), stop, remote_seen);
    EXPECT_EQ(remote, local) << "stop " << stop;
    EXPECT_EQ(remote_seen, local_seen) << "stop " << stop;
    EXPECT_FALSE(remote_seen.empty());
    if (stop) {
      EXPECT_LT(remote.Rows, 320u);
    } else {
      EXPECT_EQ(remote.Rows, 320u);
    }
  }
  // VERIFY TABLE: the same log lines and steps on both sides.
  auto verify_of = [](TDataDirectory& directory, std::vector<std::string>& lines) {
    const std::unique_ptr<TQueryStatement> statement_made = MakeQueryStatement(directory);
    TQueryStatement& statement = *statement_made;
    statement.PrepareStatement("VERIFY TABLE items");
    // The log's lines end with the time they were written.
    statement.OnLog = [&](const std::string& line) {
      lines.push_back("log " + line.substr(0, line.find(" at ")));
    };
    statement.OnStepProgress = [&](std::string_view step, uint8_t percent) {
      lines.push_back("step " + std::string(step) + " " + std::to_string(percent));
    };
    statement.ExecuteStatement();
  };
  std::vector<std::string> local_lines;
  std::vector<std::string> remote_lines;
  verify_of(Local(), local_lines);
  verify_of(Remote(), remote_lines);
  EXPECT_EQ(remote_lines, local_lines);
  EXPECT_FALSE(remote_lines.empty());

  // ALTER TABLE asks before it drops a column's values: a refusal keeps the table as it was,
  // an answer to go on drops it; stop-asking comes back from the client.
  for (const bool go_on : {false, true}) {
    auto alter_of = [go_on](TDataDirectory& directory, std::vector<std::string>& asked) {
      const std::unique_ptr<TQueryStatement> statement_made = MakeQueryStatement(directory);
      TQueryStatement& statement = *statement_made;
      statement.PrepareStatement("ALTER TABLE items DROP COLUMN Name");
      statement.OnDataLost = [&](uint8_t cause, const std::string& text, bool& stop_asking) {
        asked.push_back(std::to_string(cause) + " " + text);
        stop_asking = true;
        return go_on;
      };
      Outcome o;
      try {
        statement.ExecuteStatement();
      } catch (const EVARSEKEngineError& error) {
        o.Code = error.ErrorCode();
      }
      return o;
    };
    std::vector<std::string> local_asked;
    std::vector<std::string> remote_asked;
    Outcome local = alter_of(Local(), local_asked);
    Outcome remote = alter_of(Remote(), remote_asked);
    EXPECT_EQ(remote, local) << "go on " << go_on;
    EXPECT_EQ(remote_asked, local_asked) << "go on " << go_on;
    EXPECT_EQ(remote_asked.size(), 1u) << "go on " << go_on;
  }
  EXPECT_NE(Both("SELECT Name FROM items").Code, 0);  // the column is gone on both sides
}

// varsek sql --remote as a real process against a varsekserver process: the statements run on
// the server's database, an error ends the run with the engine's message and status 2.
// A user who may only read the database runs SELECTs through the server, and every statement
// that would change it is refused with VARSEK_REMOTENOTAUTH, leaving the table as it was.
TEST_F(RemoteSqlTest, StatementsNeedTheRightsOfWhatTheyDo) {
  fixture_.Server().Configuration().Change([](TConfigData& data) {
    data.Users.push_back({"reader", "", "pw", "", false, 100, 0});
    data.FindDatabase("Shop")->Users.push_back({"reader", 1});  // read
  });
  ASSERT_EQ(
      Run(Remote(), "CREATE TABLE items (ID INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))").Code, 0);
  ASSERT_EQ(Run(Remote(), "INSERT INTO items VALUES (1, 'one')").Code, 0);
  ASSERT_EQ(Run(Remote(), "INSERT INTO items VALUES (2, 'two')").Code, 0);

  TDataEngine engine;
  TRemoteDataSession* reader = CreateRemoteSession(engine);
  TRemoteSettings& settings = reader->RemoteSettings();
  settings.Address = "127.0.0.1";
  settings.Port = fixture_.Port();
  settings.User = "reader";
  settings.Password = "pw";
  settings.Timeout = 20;
  ConnectRemoteSession(*reader);
  TDataDirectory& shop = reader->OpenDataDirectory("Shop", "", false);
  std::unique_ptr<TQueryResult> rows;
  const Outcome read = Run(shop, "SELECT * FROM items", nullptr, &rows);
  EXPECT_EQ(read.Code, 0) << read;
  const char* const refused[] = {
      "INSERT INTO items VALUES (3, 'three')",
      "UPDATE items SET Name = 'x'",
      "DELETE FROM items",
      "CREATE TABLE more (ID INTEGER)",
      "ALTER TABLE items ADD COLUMN Extra INTEGER",
      "DROP TABLE items",
      "RENAME TABLE items TO things",
      "REPAIR TABLE items",
      "SELECT * INTO copied FROM items",
  };
  for (const char* sql : refused) {
    const Outcome outcome = Run(shop, sql);
    EXPECT_EQ(outcome.Code, VARSEK_REMOTENOTAUTH) << sql << " " << outcome;
  }
  rows.reset();
  reader->CloseDataDirectory(&shop);
  engine.FreeSession(reader);
  std::unique_ptr<TQueryResult> after;
  ASSERT_EQ(Run(Remote(), "SELECT * FROM items", nullptr, &after).Code, 0);
  EXPECT_EQ(after->Cursor().RecordCount(), 2u);
}

TEST(RemoteSqlTool, StatementsRunThroughTheServer) {
  TempDirectory dir;
  const std::string shop = dir.File("shop");
  fs::create_directories(shop);
  fs::create_directories(dir.File("scratch"));
  Program server;
  const uint16_t port = StartServerProgram(server, dir.Path().string(), {"Shop=" + shop});
  ASSERT_NE(port, 0);
  const auto sql = [&](const std::string& text) {
    return RunTool({"--remote", "127.0.0.1:" + std::to_string(port), "--user", "Admin",
                    "--password", "TwHelmo", "sql", "Shop", "-c", text},
                   dir.File("scratch"));
  };
  TToolResult made =
      sql("CREATE TABLE orders (ID INTEGER, Item VARCHAR(10), PRIMARY KEY (ID));"
          "INSERT INTO orders VALUES (1, 'nut'); INSERT INTO orders VALUES (2, 'bolt');"
          "UPDATE orders SET Item = 'screw' WHERE ID > 0");
  EXPECT_EQ(made.Status, 0) << made.Err;
  EXPECT_TRUE(Contains(made.Out, "2 rows affected")) << made.Out;
  // The table is in the server's directory, not in the tool's.
  EXPECT_TRUE(fs::exists(fs::path(shop) / "orders.dat"));
  EXPECT_FALSE(fs::exists(fs::path(dir.File("scratch")) / "orders.dat"));
  TToolResult selected = sql("SELECT Item, COUNT(*) AS N FROM orders GROUP BY Item");
  EXPECT_EQ(selected.Status, 0) << selected.Err;
  EXPECT_TRUE(Contains(selected.Out, "screw")) << selected.Out;
  EXPECT_TRUE(Contains(selected.Out, "2")) << selected.Out;

  TToolResult failed = sql("DELETE FROM orders WHERE ID = 1;\nDELETE FROM orders WHER ID = 2");
  EXPECT_EQ(failed.Status, 2) << failed.Out;
  EXPECT_TRUE(Contains(failed.Out, "1 rows affected")) << failed.Out;
  EXPECT_TRUE(Contains(failed.Err, "SQL parsing error")) << failed.Err;
  EXPECT_TRUE(Contains(failed.Err, "line 2")) << failed.Err;
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace varsek::testing
