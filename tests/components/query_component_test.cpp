// The query component on real files: scripts of several statements with positions in the whole
// script, parameters by name and by position run again with new values, live and canned
// results, the progress, log and data-loss events, error handling in scripts, the database's
// Execute and the provider statements that run through a temporary query.
#include "components/query_component.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "component_test_support.h"
#include "components/database_component.h"
#include "components/table_component.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "framework/field.h"

namespace varsek {
namespace {

using testing::ComponentTest;
using testing::DatabaseErrorOf;

TEST(QueryScriptTest, ParametersBecomeMarkersOutsideStringsNamesAndComments) {
  struct Case {
    const char* Script;
    std::vector<std::string> Texts;  // per statement, parameters as "?" padded with blanks
    std::vector<std::vector<std::string>> Names;
  };
  const Case cases[] = {
      {"SELECT :a, :b_2 FROM t", {"SELECT ? , ?    FROM t"}, {{"a", "b_2"}}},
      {"SELECT :\"my id\", :[my id], :\"say \"\"hi\"\"\" FROM t",
       {"SELECT ?       , ?       , ?             FROM t"},
       {{"my id", "my id", "say \"hi\""}}},
      // Strings, quoted names and comments keep their colons; a bare "?" has no name.
      {"SELECT ':x', \":y\", [:z] FROM t WHERE a = ? -- :c\n/* :d; */",
       {"SELECT ':x', \":y\", [:z] FROM t WHERE a = ?"},
       {{""}}},
      // A colon without a name is left for the parser to refuse.
      {"SELECT a : FROM t", {"SELECT a : FROM t"}, {{}}},
      {"INSERT INTO t VALUES (:p);\n  UPDATE t SET a = :q; ; -- end",
       {"INSERT INTO t VALUES (? )", "UPDATE t SET a = ? "},
       {{"p"}, {"q"}}},
  };
  for (const Case& c : cases) {
    const std::vector<TVARSEKScriptStatement> statements = ReadQueryScript(c.Script);
    ASSERT_EQ(statements.size(), c.Texts.size()) << c.Script;
    for (size_t i = 0; i < statements.size(); ++i) {
      EXPECT_EQ(statements[i].Text, c.Texts[i]) << c.Script;
      EXPECT_EQ(statements[i].ParamNames, c.Names[i]) << c.Script;
    }
  }
  // Positions count in the whole script.
  const auto statements = ReadQueryScript("SELECT 1;\r\n\r\n   SELECT 2");
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[1].Line, 3u);
  EXPECT_EQ(statements[1].Column, 4u);
}

class QueryComponentTest : public ComponentTest {
 protected:
  void SetUp() override {
    testing::CreateTable(scratch_.path(), "vorgang", testing::VorgangDefinition());
    Use(query_);
  }
  void Use(TVARSEKQuery& query) { query.SetDatabaseName(scratch_.path()); }

  // Runs the text through a query of its own; its rows affected.
  uint32_t Exec(const std::string& sql) {
    TVARSEKQuery query;
    Use(query);
    query.SetSQL(sql);
    query.ExecSQL();
    return query.RowsAffected();
  }

  // "id:Status" of every record of vorgang by key, read through a canned SELECT.
  std::vector<std::string> Rows(const std::string& where = "") {
    TVARSEKQuery query;
    Use(query);
    query.SetSQL("SELECT vorgangsid, Status FROM vorgang " + where + " ORDER BY vorgangsid");
    query.Open();
    std::vector<std::string> rows;
    for (query.First(); !query.Eof(); query.Next())
      rows.push_back(query.FieldByName("vorgangsid")->AsString() + ":" +
                     query.FieldByName("Status")->AsString());
    return rows;
  }

  TVARSEKQuery query_;
};

using Strings = std::vector<std::string>;

// The records a dataset shows, counted by walking them.
int Walk(TDataSet& dataset) {
  int count = 0;
  for (dataset.First(); !dataset.Eof(); dataset.Next()) ++count;
  return count;
}

TEST_F(QueryComponentTest, ScriptRunsEveryStatementAndSumsTheRows) {
  // ";" inside a string, a quoted name and comments does not split the script.
  query_.SetSQL(
      "INSERT INTO vorgang (vorgangsid, Status) VALUES (1, 'a;b');\n"
      "/* one; more */ INSERT INTO \"vorgang\" (vorgangsid, Status) VALUES (2, 'c') -- ;\n"
      ";\n"
      "INSERT INTO [vorgang] (vorgangsid, Status) VALUES (3, 'd');");
  int before = 0, after = 0;
  query_.BeforeExecute = [&](TVARSEKQuery&) { ++before; };
  query_.AfterExecute = [&](TVARSEKQuery&) { ++after; };
  query_.ExecSQL();
  EXPECT_EQ(query_.RowsAffected(), 3u);
  EXPECT_GE(query_.ExecutionTime(), 0.0);
  EXPECT_EQ(before, 3);
  EXPECT_EQ(after, 3);
  EXPECT_FALSE(query_.Active());
  EXPECT_EQ(Rows(), (Strings{"1:a;b", "2:c", "3:d"}));
}

TEST_F(QueryComponentTest, ErrorsArePlacedInTheWholeScriptAndStopIt) {
  struct Case {
    const char* Script;
    const char* Position;
  };
  const Case cases[] = {
      {"INSERT INTO vorgang (vorgangsid) VALUES (1);\n\n  SELEC x;\n"
       "INSERT INTO vorgang (vorgangsid) VALUES (2)",
       "line 3, column 3"},
      // After a parameter the column still counts the characters as written.
      {"INSERT INTO vorgang (vorgangsid) VALUES (1);\nSELECT * FROM vorgang WHERE vorgangsid = "
       ":long_name_here )",
       "line 2, column 58"},
  };
  for (const Case& c : cases) {
    TVARSEKQuery query;
    Use(query);
    query.SetSQL(c.Script);
    std::string message;
    uint16_t code = 0;
    try {
      query.ExecSQL();
    } catch (const EVARSEKEngineError& error) {
      message = error.what();
      code = error.ErrorCode();
    }
    EXPECT_EQ(code, VARSEK_SQLPARSE) << message;
    EXPECT_NE(message.find(c.Position), std::string::npos) << message;
    // The first statement ran, nothing after the failing one.
    EXPECT_EQ(Rows(), (Strings{"1:"})) << c.Script;
    Exec("EMPTY TABLE vorgang");
  }
}

TEST_F(QueryComponentTest, PrepareReportsSemanticErrors) {
  // An unknown column is the prepare's error, at its place in the text; nothing is prepared.
  TVARSEKQuery query;
  Use(query);
  query.SetSQL("SELECT vorgangsid,\n  nothere FROM vorgang");
  std::string message;
  uint16_t code = 0;
  try {
    query.Prepare();
  } catch (const EVARSEKEngineError& error) {
    message = error.what();
    code = error.ErrorCode();
  }
  EXPECT_EQ(code, VARSEK_SQLPARSE) << message;
  EXPECT_NE(message.find("Expected column name but instead found nothere"), std::string::npos)
      << message;
  EXPECT_NE(message.find("line 2, column 3"), std::string::npos) << message;
  EXPECT_FALSE(query.Prepared());
  // A statement with parameters prepares before they are bound.
  query.SetSQL("SELECT vorgangsid FROM vorgang WHERE vorgangsid = :id");
  query.Prepare();
  EXPECT_TRUE(query.Prepared());
}

TEST_F(QueryComponentTest, ParametersByNameAndPositionRunAgainWithNewValues) {
  query_.SetSQL(
      "INSERT INTO vorgang (vorgangsid, Status, TXT_Oben) VALUES (:id, :\"the status\", "
      ":[the status])");
  ASSERT_EQ(query_.ParamCount(), 3);
  EXPECT_EQ(query_.Params()[1].Name(), "the status");
  EXPECT_EQ(query_.Params()[2].Name(), "the status");
  query_.Prepare();
  EXPECT_TRUE(query_.Prepared());
  for (int32_t id = 1; id <= 3; ++id) {
    query_.ParamByName("ID").SetValue(TVariant(id));
    // The two names are one parameter.
    query_.Params()[1].SetValue(TVariant(std::to_string(id * 10)));
    query_.ExecSQL();
    EXPECT_EQ(query_.RowsAffected(), 1u);
  }
  EXPECT_EQ(Rows(), (Strings{"1:10", "2:20", "3:30"}));
  // Bare markers bind in order; a parameter left null passes NULL.
  TVARSEKQuery positional;
  Use(positional);
  positional.SetSQL("INSERT INTO vorgang (vorgangsid, Status) VALUES (?, ?)");
  ASSERT_EQ(positional.ParamCount(), 2);
  positional.Params()[0].SetValue(TVariant(int32_t(4)));
  positional.Params()[1].SetDataType(TFieldType::ftString);
  positional.ExecSQL();
  EXPECT_EQ(Rows("WHERE Status IS NULL"), (Strings{"4:"}));
  // A SELECT with a parameter, opened again with another value.
  TVARSEKQuery select;
  Use(select);
  select.SetSQL("SELECT * FROM vorgang WHERE vorgangsid >= :low");
  for (const auto& [low, count] : {std::pair{2, 3}, std::pair{4, 1}}) {
    select.ParamByName("low").SetValue(TVariant(int32_t(low)));
    select.Open();
    EXPECT_EQ(select.RecordCount(), count) << low;
    select.Close();
  }
  // Not prepared by the caller, the query unprepares when it closes.
  EXPECT_FALSE(select.Prepared());
  // Prepared by the caller, it runs with each new value and unprepares when it closes; a
  // table changed in between is read as it now is.
  for (const auto& [low, count] : {std::pair{1, 4}, std::pair{3, 2}, std::pair{9, 0}}) {
    select.Prepare();
    select.ParamByName("low").SetValue(TVariant(int32_t(low)));
    select.Open();
    EXPECT_EQ(select.RecordCount(), count) << low;
    select.Close();
    EXPECT_FALSE(select.Prepared());
    if (low == 3) Exec("ALTER TABLE vorgang ADD COLUMN Extra INTEGER AT 1");
  }
  select.ParamByName("low").SetValue(TVariant(int32_t(4)));
  select.Open();
  EXPECT_EQ(select.RecordCount(), 1);
  EXPECT_EQ(select.FieldByName("vorgangsid")->AsInteger(), 4);
  EXPECT_TRUE(select.FieldByName("Extra")->IsNull());
  select.Close();
  // Changing the text keeps the values of parameters that keep their name.
  select.SetSQL("SELECT * FROM vorgang WHERE vorgangsid < :low OR Status = :other");
  EXPECT_FALSE(select.Prepared());
  EXPECT_EQ(select.ParamByName("low").Value(), TVariant(int32_t(4)));
  EXPECT_FALSE(select.ParamByName("other").Bound());
}

TEST_F(QueryComponentTest, EveryParameterTypeReachesItsColumn) {
  Exec(
      "CREATE TABLE typed (id INTEGER, s SMALLINT, w WORD, b BOOLEAN, f FLOAT, m MONEY, "
      "d DECIMAL(10, 2), dt DATE, tm TIME, ts TIMESTAMP, l LARGEINT, c CHAR(6), v MEMO, "
      "me MEMO, bl BLOB, PRIMARY KEY (id))");
  const TDateTime when = EncodeDate(2024, 2, 29) + EncodeTime(8, 30, 5, 0);
  const std::string long_text(600, 'z');
  TVARSEKQuery insert;
  Use(insert);
  insert.SetSQL(
      "INSERT INTO typed VALUES (:id, :s, :w, :b, :f, :m, :d, :dt, :tm, :ts, :l, :c, :v, :me, "
      ":bl)");
  auto set = [&](const char* name, TFieldType type, const TVariant& value) {
    TVARSEKParam& param = insert.ParamByName(name);
    param.SetDataType(type);
    param.SetValue(value);
  };
  set("id", TFieldType::ftInteger, TVariant(int32_t(1)));
  set("s", TFieldType::ftSmallint, TVariant(int32_t(-12)));
  set("w", TFieldType::ftWord, TVariant(int32_t(65000)));
  set("b", TFieldType::ftBoolean, TVariant(true));
  set("f", TFieldType::ftFloat, TVariant(2.5));
  set("m", TFieldType::ftCurrency, TVariant(12.25));
  set("d", TFieldType::ftBCD, TVariant(123.45));
  set("dt", TFieldType::ftDate, TVariant::FromDateTime(when));
  set("tm", TFieldType::ftTime, TVariant::FromDateTime(when));
  set("ts", TFieldType::ftDateTime, TVariant::FromDateTime(when));
  set("l", TFieldType::ftLargeint, TVariant(int64_t(9000000000)));
  set("c", TFieldType::ftFixedChar, TVariant("ab"));
  set("v", TFieldType::ftString, TVariant(long_text));  // passed as a memo BLOB
  set("me", TFieldType::ftMemo, TVariant("memo text"));
  set("bl", TFieldType::ftBlob, TVariant(std::string("a\0b", 3)));
  insert.ExecSQL();
  ASSERT_EQ(insert.RowsAffected(), 1u);

  TVARSEKQuery read;
  Use(read);
  read.SetRequestLive(true);
  read.SetSQL("SELECT * FROM typed");
  read.Open();
  ASSERT_EQ(read.RecordCount(), 1);
  EXPECT_EQ(read.FieldByName("s")->AsInteger(), -12);
  EXPECT_EQ(read.FieldByName("w")->AsInteger(), 65000);
  EXPECT_TRUE(read.FieldByName("b")->AsBoolean());
  EXPECT_DOUBLE_EQ(read.FieldByName("f")->AsFloat(), 2.5);
  EXPECT_DOUBLE_EQ(read.FieldByName("m")->AsFloat(), 12.25);
  EXPECT_DOUBLE_EQ(read.FieldByName("d")->AsFloat(), 123.45);
  EXPECT_EQ(DateTimeToDateNumber(read.FieldByName("dt")->AsDateTime()), DateTimeToDateNumber(when));
  EXPECT_EQ(DateTimeToTimeMSecs(read.FieldByName("tm")->AsDateTime()), DateTimeToTimeMSecs(when));
  EXPECT_DOUBLE_EQ(DateTimeToTimeStamp(read.FieldByName("ts")->AsDateTime()),
                   DateTimeToTimeStamp(when));
  EXPECT_EQ(read.FieldByName("l")->AsLargeInt(), 9000000000);
  EXPECT_EQ(read.FieldByName("c")->AsString().substr(0, 2), "ab");
  EXPECT_EQ(read.FieldByName("v")->AsString(), long_text);
  EXPECT_EQ(read.FieldByName("me")->AsString(), "memo text");
  EXPECT_EQ(read.FieldByName("bl")->AsString(), std::string("a\0b", 3));
}

TEST_F(QueryComponentTest, LiveResultsSeeChangesAndEditTheTableCannedOnesDoNot) {
  Exec("INSERT INTO vorgang (vorgangsid, Status) VALUES (1, 'one')");
  Exec("INSERT INTO vorgang (vorgangsid, Status) VALUES (2, 'two')");
  TVARSEKQuery live, canned;
  Use(live);
  Use(canned);
  live.SetRequestLive(true);
  // Without a WHERE clause the live cursor has no filter whose records were found at opening.
  live.SetSQL("SELECT * FROM vorgang");
  canned.SetSQL("SELECT * FROM vorgang");
  live.Open();
  canned.SetRequestPlan(true);
  canned.ExecSQL();  // a SELECT opens the query
  ASSERT_TRUE(canned.Active());
  EXPECT_NE(canned.Plan().find("SQL statement (Executed with 4.22 Build 6)"), std::string::npos)
      << canned.Plan();
  EXPECT_TRUE(live.Plan().empty());
  EXPECT_TRUE(live.ResultIsLive());
  EXPECT_TRUE(live.CanModify());
  EXPECT_FALSE(canned.ResultIsLive());
  EXPECT_EQ(live.RecordCount(), 2);
  EXPECT_EQ(canned.RecordCount(), 2);

  Exec("INSERT INTO vorgang (vorgangsid, Status) VALUES (3, 'three')");
  live.Refresh();
  canned.Refresh();
  EXPECT_EQ(Walk(live), 3);
  EXPECT_EQ(Walk(canned), 2);
  EXPECT_EQ(live.RecordCount(), 3);
  EXPECT_EQ(canned.RecordCount(), 2);

  // Editing the live result writes the table.
  live.First();
  live.Edit();
  live.FieldByName("Status")->SetValue(TVariant("edited"));
  live.Post();
  EXPECT_EQ(Rows(), (Strings{"1:edited", "2:two", "3:three"}));
  // A result that cannot be live (an aggregate) is canned even when live is asked for.
  TVARSEKQuery counted;
  Use(counted);
  counted.SetRequestLive(true);
  counted.SetSQL("SELECT COUNT(*) AS n FROM vorgang");
  counted.Open();
  EXPECT_FALSE(counted.ResultIsLive());
  EXPECT_EQ(counted.FieldByName("n")->AsInteger(), 3);
  // A query set read-only refuses edits.
  live.Close();
  live.SetReadOnly(true);
  live.Open();
  EXPECT_FALSE(live.CanModify());
}

// A live result of some of the table's columns shows just those, under the result's names, and
// an edit of one of them writes the table's column.
TEST_F(QueryComponentTest, AProjectedLiveResultShowsItsColumnsAndEditsTheTable) {
  Exec("INSERT INTO vorgang (vorgangsid, Status) VALUES (1, 'one')");
  Exec("INSERT INTO vorgang (vorgangsid, Status) VALUES (2, 'two')");
  TVARSEKQuery live;
  Use(live);
  live.SetRequestLive(true);
  live.SetSQL("SELECT Status AS State, vorgangsid FROM vorgang WHERE vorgangsid > 1");
  live.Open();
  ASSERT_TRUE(live.ResultIsLive());
  ASSERT_EQ(live.FieldCount(), 2);
  EXPECT_EQ(live.Fields(0)->FieldName(), "State");
  EXPECT_EQ(live.Fields(1)->FieldName(), "vorgangsid");
  EXPECT_EQ(live.FindField("Status"), nullptr);
  EXPECT_EQ(live.RecordCount(), 1);
  EXPECT_EQ(live.FieldByName("State")->AsString(), "two");
  live.Edit();
  live.FieldByName("State")->SetValue(TVariant("second"));
  live.Post();
  EXPECT_EQ(Rows(), (Strings{"1:one", "2:second"}));
  EXPECT_EQ(live.ProviderKeyFields(), "vorgangsid");

  // A computed column is read-only and follows the field it is computed from while editing.
  TVARSEKQuery computed;
  Use(computed);
  computed.SetRequestLive(true);
  computed.SetSQL("SELECT vorgangsid, vorgangsid * 10 AS Tens FROM vorgang WHERE vorgangsid = 2");
  computed.Open();
  ASSERT_TRUE(computed.ResultIsLive());
  EXPECT_EQ(computed.FieldByName("Tens")->AsInteger(), 20);
  EXPECT_TRUE(computed.FieldByName("Tens")->ReadOnly());
  computed.Edit();
  EXPECT_THROW(computed.FieldByName("Tens")->SetValue(TVariant(int32_t(5))), EDatabaseError);
  computed.FieldByName("vorgangsid")->SetValue(TVariant(int32_t(7)));
  EXPECT_EQ(computed.FieldByName("Tens")->AsInteger(), 70);
  computed.Post();
  EXPECT_EQ(Rows(), (Strings{"1:one", "7:second"}));
}

// MaxRowCount limits the rows of a SELECT like a TOP (a smaller TOP stays), also when a live
// result is asked for; changed on a prepared query it takes effect at the next run.
TEST_F(QueryComponentTest, MaxRowCountLimitsTheRowsOfASelect) {
  for (int id = 1; id <= 6; ++id)
    Exec("INSERT INTO vorgang (vorgangsid, Status) VALUES (" + std::to_string(id) + ", 's')");
  struct Case {
    const char* sql;
    int32_t max_rows;
    bool live;
    int rows;
  };
  const Case cases[] = {
      {"SELECT * FROM vorgang", -1, false, 6},
      {"SELECT * FROM vorgang", 0, false, 6},
      {"SELECT * FROM vorgang", 4, false, 4},
      {"SELECT * FROM vorgang", 4, true, 4},
      {"SELECT * FROM vorgang", 10, false, 6},
      {"SELECT * FROM vorgang TOP 2", 4, false, 2},
      {"SELECT * FROM vorgang ORDER BY vorgangsid DESC TOP 5", 3, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " max " + std::to_string(c.max_rows));
    TVARSEKQuery query;
    Use(query);
    query.SetRequestLive(c.live);
    query.SetMaxRowCount(c.max_rows);
    query.SetSQL(c.sql);
    query.Open();
    EXPECT_EQ(Walk(query), c.rows);
  }
  // The highest keys first: the limit applies after the ordering.
  TVARSEKQuery ordered;
  Use(ordered);
  ordered.SetMaxRowCount(2);
  ordered.SetSQL("SELECT vorgangsid FROM vorgang ORDER BY vorgangsid DESC");
  ordered.Open();
  EXPECT_EQ(ordered.FieldByName("vorgangsid")->AsInteger(), 6);
  ordered.Last();
  EXPECT_EQ(ordered.FieldByName("vorgangsid")->AsInteger(), 5);
  ordered.Close();

  // Prepared once, run with a new count.
  query_.SetSQL("SELECT * FROM vorgang");
  query_.Prepare();
  query_.SetMaxRowCount(1);
  query_.Open();
  EXPECT_EQ(Walk(query_), 1);
  query_.Close();
  query_.Prepare();
  query_.SetMaxRowCount(-1);
  query_.Open();
  EXPECT_EQ(Walk(query_), 6);
}

// The open result exports, saves to a stream and takes records from one and from a text file:
// a canned result gives its own rows, a live one writes its table; a closed query refuses.
TEST_F(QueryComponentTest, ResultsExportImportAndStream) {
  for (int id = 1; id <= 5; ++id)
    Exec("INSERT INTO vorgang (vorgangsid, Status) VALUES (" + std::to_string(id) + ", 's" +
         std::to_string(id) + "')");
  const std::string file = scratch_.path() + "/result.txt";
  TVARSEKQuery canned;
  Use(canned);
  std::vector<int> progress;
  canned.OnExportProgress = [&](TVARSEKQuery&, int percent) { progress.push_back(percent); };
  EXPECT_EQ(DatabaseErrorOf([&] { canned.ExportTable(file); }),
            "Operation bei geschlossener Datenmenge nicht ausführbar");
  canned.SetSQL("SELECT * FROM vorgang WHERE vorgangsid > 3 ORDER BY vorgangsid");
  canned.Open();
  TVARSEKTextTransfer format;
  format.Fields = {"vorgangsid", "Status"};
  canned.ExportTable(file, format);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "4,\"s4\"\r\n5,\"s5\"\r\n");

  TMemoryStream stream;
  std::vector<int> saved;
  canned.OnSaveToStreamProgress = [&](TVARSEKQuery&, int percent) { saved.push_back(percent); };
  canned.SaveToStream(stream);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.back(), 100);
  canned.Close();

  // Into a live result of another table: the rows reach the table and the result shows them.
  testing::CreateTable(scratch_.path(), "copy", testing::VorgangDefinition());
  TVARSEKQuery live;
  Use(live);
  live.SetRequestLive(true);
  live.SetSQL("SELECT * FROM copy");
  live.Open();
  ASSERT_TRUE(live.ResultIsLive());
  std::vector<int> loaded;
  live.OnLoadFromStreamProgress = [&](TVARSEKQuery&, int percent) { loaded.push_back(percent); };
  live.LoadFromStream(stream);
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(live.RecordCount(), 2);
  live.Close();

  // The text file goes into a live result of a third table; the same keys again fail on the
  // first record.
  testing::CreateTable(scratch_.path(), "third", testing::VorgangDefinition());
  TVARSEKQuery third;
  Use(third);
  third.SetRequestLive(true);
  third.SetSQL("SELECT * FROM third");
  third.Open();
  std::vector<int> imported;
  third.OnImportProgress = [&](TVARSEKQuery&, int percent) { imported.push_back(percent); };
  EXPECT_EQ(third.ImportTable(file, format), 2u);
  ASSERT_FALSE(imported.empty());
  EXPECT_EQ(imported.back(), 100);
  EXPECT_EQ(third.RecordCount(), 2);
  third.Last();
  EXPECT_EQ(third.FieldByName("Status")->AsString(), "s5");
  EXPECT_EQ(testing::EngineCodeOf([&] { third.ImportTable(file, format); }), VARSEK_KEYVIOL);
  EXPECT_EQ(third.RecordCount(), 2);
}

TEST_F(QueryComponentTest, EmptyTextHasNoStatement) {
  for (const char* text : {"", "  -- only a comment\n", " ; ; "}) {
    TVARSEKQuery query;
    Use(query);
    query.SetSQL(text);
    EXPECT_EQ(DatabaseErrorOf([&] { query.Open(); }), "No SQL statement available") << text;
    EXPECT_EQ(DatabaseErrorOf([&] { query.ExecSQL(); }), "No SQL statement available") << text;
    EXPECT_EQ(DatabaseErrorOf([&] { query.Prepare(); }), "No SQL statement available") << text;
  }
  // A script whose last statement selects nothing cannot open.
  query_.SetSQL("INSERT INTO vorgang (vorgangsid) VALUES (9)");
  EXPECT_EQ(DatabaseErrorOf([&] { query_.Open(); }), "Error creating table handle");
  EXPECT_FALSE(query_.Active());
}

TEST_F(QueryComponentTest, MaintenanceStatementsReportThroughTheEvents) {
  Exec("INSERT INTO vorgang (vorgangsid, Status) VALUES (1, 'x')");
  Strings log;
  std::vector<std::string> steps;
  query_.OnVerifyLog = [&](TVARSEKQuery& sender, const std::string& line) {
    EXPECT_EQ(&sender, &query_);
    log.push_back(line);
  };
  query_.OnVerifyProgress = [&](TVARSEKQuery&, const std::string& step, int) {
    steps.push_back(step);
  };
  query_.SetSQL("VERIFY TABLE vorgang");
  query_.ExecSQL();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().find("Verification of table"), std::string::npos) << log.front();
  EXPECT_FALSE(steps.empty());

  // Dropping a column that holds data asks OnDataLost; saying no leaves the table as it was.
  std::vector<int> causes;
  bool go_on = false;
  query_.OnDataLost = [&](TVARSEKQuery&, TDataLossCause cause, const std::string&, bool& continue_,
                          bool&) {
    causes.push_back(cause);
    continue_ = go_on;
  };
  int altered = 0;
  query_.OnAlterProgress = [&](TVARSEKQuery&, int) { ++altered; };
  query_.SetSQL("ALTER TABLE vorgang DROP COLUMN Status");
  try {
    query_.ExecSQL();
  } catch (const std::exception&) {
    // Whether a refused loss raises is the statement's business; the table must stay whole.
  }
  ASSERT_FALSE(causes.empty());
  EXPECT_EQ(causes.front(), dlFieldDeletion);
  EXPECT_EQ(Rows(), (Strings{"1:x"}));
  go_on = true;
  query_.ExecSQL();
  EXPECT_GT(altered, 0);
  TVARSEKQuery read;
  Use(read);
  read.SetSQL("SELECT * FROM vorgang");
  read.Open();
  EXPECT_EQ(read.FindField("Status"), nullptr);
}

TEST_F(QueryComponentTest, QueryErrorHandlerDecidesAboutAFailingStatement) {
  const std::string script =
      "INSERT INTO vorgang (vorgangsid) VALUES (1);\n"
      "INSERT INTO missing (x) VALUES (1);\n"
      "INSERT INTO vorgang (vorgangsid) VALUES (2)";
  // Continue: the failing statement is skipped, the rest runs. AfterExecute follows every run
  // of a statement, a failed one too.
  query_.SetSQL(script);
  int errors = 0;
  int before = 0, after = 0;
  query_.BeforeExecute = [&](TVARSEKQuery&) { ++before; };
  query_.AfterExecute = [&](TVARSEKQuery&) { ++after; };
  query_.OnQueryError = [&](TVARSEKQuery&, const std::exception&, TVARSEKQueryErrorAction& a) {
    ++errors;
    a = TVARSEKQueryErrorAction::aaContinue;
  };
  query_.ExecSQL();
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(before, 3);
  EXPECT_EQ(after, 3);
  EXPECT_EQ(query_.RowsAffected(), 2u);
  EXPECT_EQ(Rows(), (Strings{"1:", "2:"}));
  Exec("EMPTY TABLE vorgang");

  // Retry: the handler mends the cause and the same statement runs again.
  query_.OnQueryError = [&](TVARSEKQuery&, const std::exception&, TVARSEKQueryErrorAction& a) {
    ++errors;
    Exec("CREATE TABLE missing (x INTEGER)");
    a = TVARSEKQueryErrorAction::aaRetry;
  };
  before = after = 0;
  query_.ExecSQL();
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(query_.RowsAffected(), 3u);
  // Four runs: the second statement failed once and ran again.
  EXPECT_EQ(before, 4);
  EXPECT_EQ(after, 4);
  query_.BeforeExecute = query_.AfterExecute = nullptr;
  Exec("EMPTY TABLE vorgang");
  Exec("DROP TABLE missing");

  // Abort inside the script's own transaction: rolled back, and silent.
  query_.SetSQL("START TRANSACTION;\n" + script);
  query_.OnQueryError = [&](TVARSEKQuery&, const std::exception&, TVARSEKQueryErrorAction& a) {
    a = TVARSEKQueryErrorAction::aaAbort;
  };
  EXPECT_THROW(query_.ExecSQL(), EAbort);
  EXPECT_EQ(Rows(), Strings{});

  // No handler: the script's transaction is rolled back before the error reaches the caller.
  query_.OnQueryError = nullptr;
  EXPECT_NE(testing::EngineCodeOf([&] { query_.ExecSQL(); }), 0);
  EXPECT_EQ(Rows(), Strings{});
  // The database is not left in the transaction: a new one starts.
  EXPECT_EQ(Exec("START TRANSACTION; INSERT INTO vorgang (vorgangsid) VALUES (5); COMMIT"), 1u);
  EXPECT_EQ(Rows(), (Strings{"5:"}));
}

TEST_F(QueryComponentTest, GetParamsIsAskedBeforeADataStatement) {
  query_.SetSQL("INSERT INTO vorgang (vorgangsid, Status) VALUES (:id, 'p')");
  int asked = 0;
  query_.OnGetParams = [&](TVARSEKQuery& sender) {
    ++asked;
    sender.ParamByName("id").SetValue(TVariant(int32_t(40 + asked)));
  };
  query_.ExecSQL();
  query_.ExecSQL();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Rows(), (Strings{"41:p", "42:p"}));
  // Each statement of a script gets the parameters of its own text, same names sharing values.
  query_.OnGetParams = nullptr;
  query_.SetSQL(
      "INSERT INTO vorgang (vorgangsid, Status) VALUES (:a, 'x');\n"
      "INSERT INTO vorgang (vorgangsid, Status) VALUES (:b, 'y');\n"
      "INSERT INTO vorgang (vorgangsid, Status) VALUES (:b + 1, 'z')");
  ASSERT_EQ(query_.ParamCount(), 1);  // the first statement's
  query_.ParamByName("a").SetValue(TVariant(int32_t(1)));
  query_.OnGetParams = [&](TVARSEKQuery& sender) {
    if (TVARSEKParam* b = sender.Params().FindParam("b")) b->SetValue(TVariant(int32_t(7)));
  };
  query_.ExecSQL();
  EXPECT_EQ(Rows("WHERE vorgangsid < 40"), (Strings{"1:x", "7:y", "8:z"}));
  // Afterwards the first statement's parameters are back with their values, ready for another
  // run.
  ASSERT_EQ(query_.ParamCount(), 1);
  EXPECT_EQ(query_.Params()[0].Name(), "a");
  EXPECT_EQ(query_.Params()[0].Value(), TVariant(int32_t(1)));
}

TEST_F(QueryComponentTest, DatabaseExecuteRunsThroughATemporaryOrTheGivenQuery) {
  TVARSEKDatabase database;
  database.SetDatabaseName("ExecDb");
  database.SetDirectory(scratch_.path());
  TVARSEKParams params;
  params.CreateParam(TFieldType::ftInteger, "id").SetValue(TVariant(int32_t(11)));
  params.CreateParam(TFieldType::ftString, "st").SetValue(TVariant("ex"));
  EXPECT_EQ(database.Execute("INSERT INTO vorgang (vorgangsid, Status) VALUES (:id, :st)", &params),
            1u);
  EXPECT_TRUE(database.Connected());
  EXPECT_EQ(Rows(), (Strings{"11:ex"}));
  // With a query of the caller's: it stays, open on the SELECT's result.
  TVARSEKQuery mine;
  EXPECT_EQ(database.Execute("SELECT * FROM vorgang", nullptr, &mine), 1u);
  EXPECT_TRUE(mine.Active());
  EXPECT_EQ(mine.DatabaseName(), "ExecDb");
  EXPECT_EQ(mine.FieldByName("Status")->AsString(), "ex");
  mine.Close();
  // A failure reaches the caller.
  EXPECT_EQ(testing::EngineCodeOf([&] { database.Execute("INSERT INTO nowhere VALUES (1)"); }),
            VARSEK_OSENOENT);
}

TEST_F(QueryComponentTest, ProviderDescribesTheQueryAndRunsStatements) {
  Exec("INSERT INTO vorgang (vorgangsid, Status) VALUES (1, 'one')");
  query_.SetRequestLive(true);
  query_.SetSQL("SELECT * FROM vorgang WHERE vorgangsid >= :low ORDER BY vorgangsid");
  TProviderSupport& provider = query_;
  EXPECT_TRUE(provider.ProviderSQLSupported());
  EXPECT_EQ(provider.ProviderQuoteChar(), "\"");
  EXPECT_EQ(provider.ProviderTableName(), "vorgang");
  EXPECT_EQ(provider.ProviderDefaultOrder(), "vorgangsid");
  // Parameters in and out.
  provider.ProviderSetParams({TVariant(int32_t(1))});
  const auto out = provider.ProviderGetParams();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, "low");
  EXPECT_EQ(out[0].second, TVariant(int32_t(1)));
  // Statements run through a temporary query with the provider's values in order.
  EXPECT_EQ(
      provider.ProviderExecuteCommand("INSERT INTO vorgang (vorgangsid, Status) VALUES (?, ?)",
                                      {TVariant(int32_t(2)), TVariant("two")}),
      1u);
  EXPECT_FALSE(query_.Active());
  // Fetching and applying updates through the live result, keyed by the primary index.
  query_.Open();
  ASSERT_TRUE(query_.ResultIsLive());
  EXPECT_EQ(provider.ProviderKeyFields(), "vorgangsid");
  EXPECT_EQ(FetchProviderRecords(query_).size(), 2u);
  const std::vector<TProviderUpdate> updates = {
      {TUpdateKind::ukModify,
       {{"vorgangsid", TVariant(int32_t(2))}},
       {{"Status", TVariant("zwei")}}},
      {TUpdateKind::ukInsert, {}, {{"vorgangsid", TVariant(int32_t(3))}}},
      {TUpdateKind::ukDelete, {{"vorgangsid", TVariant(int32_t(1))}}, {}}};
  EXPECT_EQ(ApplyProviderUpdates(query_, provider, updates), 3);
  EXPECT_EQ(Rows(), (Strings{"2:zwei", "3:"}));
  // A key violation comes back as the update error with the engine's code.
  const std::vector<TProviderUpdate> duplicate = {
      {TUpdateKind::ukInsert, {}, {{"vorgangsid", TVariant(int32_t(3))}}}};
  try {
    ApplyProviderUpdates(query_, provider, duplicate);
    ADD_FAILURE() << "no update error";
  } catch (const EUpdateError& error) {
    EXPECT_EQ(error.ErrorCode(), VARSEK_KEYVIOL);
  }
  EXPECT_EQ(Rows(), (Strings{"2:zwei", "3:"}));
}

TEST_F(QueryComponentTest, TableRunsProviderStatementsThroughATemporaryQuery) {
  TVARSEKTable table;
  table.SetDatabaseName(scratch_.path());
  table.SetTableName("vorgang");
  TProviderSupport& provider = table;
  EXPECT_EQ(provider.ProviderExecuteCommand("INSERT INTO vorgang (vorgangsid) VALUES (?)",
                                            {TVariant(int32_t(8))}),
            1u);
  EXPECT_EQ(Rows(), (Strings{"8:"}));
  // A failing statement raises the engine's error and leaves no database use behind.
  EXPECT_EQ(testing::EngineCodeOf([&] {
              provider.ProviderExecuteCommand("INSERT INTO vorgang (vorgangsid) VALUES (8)", {});
            }),
            VARSEK_KEYVIOL);
  EXPECT_EQ(table.Database(), nullptr);
}

TEST_F(QueryComponentTest, APreparedStatementEndsWithItsDatabase) {
  query_.SetSQL("INSERT INTO vorgang (vorgangsid) VALUES (:id)");
  query_.Prepare();
  ASSERT_TRUE(query_.Prepared());
  ASSERT_NE(query_.Database(), nullptr);
  // Disconnecting the database frees the directory the statement lives in.
  query_.Database()->Close();
  EXPECT_FALSE(query_.Prepared());
  EXPECT_EQ(query_.Database(), nullptr);
  query_.ParamByName("id").SetValue(TVariant(int32_t(1)));
  query_.ExecSQL();
  EXPECT_TRUE(query_.Prepared());
  EXPECT_EQ(Rows(), (Strings{"1:"}));
  // Another database unprepares, and the next run goes there.
  testing::ComponentScratchDirectory other;
  testing::CreateTable(other.path(), "vorgang", testing::VorgangDefinition());
  query_.SetDatabaseName(other.path());
  EXPECT_FALSE(query_.Prepared());
  query_.ParamByName("id").SetValue(TVariant(int32_t(2)));
  query_.ExecSQL();
  EXPECT_EQ(Rows(), (Strings{"1:"}));
  query_.UnPrepare();
  EXPECT_EQ(query_.Database(), nullptr);
}

// The Prepare / ExecSQL / Open cycle of data statements: prepared once, run with new values, a
// value of another type and a table altered in between.
TEST_F(QueryComponentTest, APreparedUpdateAndDeleteRunAgainWithNewValues) {
  for (int id = 1; id <= 6; ++id)
    Exec("INSERT INTO vorgang (vorgangsid, Status) VALUES (" + std::to_string(id) + ", 'new')");
  query_.SetSQL("UPDATE vorgang SET Status = :status WHERE vorgangsid = :id");
  query_.Prepare();
  for (int32_t id = 1; id <= 3; ++id) {
    query_.ParamByName("status").SetValue(TVariant("s" + std::to_string(id)));
    query_.ParamByName("id").SetValue(TVariant(id));
    query_.ExecSQL();
    EXPECT_TRUE(query_.Prepared());
    EXPECT_EQ(query_.RowsAffected(), 1u);
  }
  // A number for the text column is converted as a fresh query converts it.
  query_.ParamByName("status").SetValue(TVariant(int32_t(44)));
  query_.ParamByName("id").SetValue(TVariant(int32_t(4)));
  query_.ExecSQL();
  EXPECT_EQ(query_.RowsAffected(), 1u);
  Exec("ALTER TABLE vorgang ADD COLUMN Extra INTEGER AT 1");
  query_.ParamByName("status").SetValue(TVariant(std::string("s5")));
  query_.ParamByName("id").SetValue(TVariant(int32_t(5)));
  query_.ExecSQL();
  EXPECT_EQ(query_.RowsAffected(), 1u);
  EXPECT_EQ(Rows(), (Strings{"1:s1", "2:s2", "3:s3", "4:44", "5:s5", "6:new"}));

  TVARSEKQuery remove;
  Use(remove);
  remove.SetSQL("DELETE FROM vorgang WHERE vorgangsid >= :low AND Status = :status");
  remove.Prepare();
  for (const auto& [low, status, count] :
       {std::tuple{1, "s1", 1u}, std::tuple{1, "s1", 0u}, std::tuple{3, "new", 1u}}) {
    remove.ParamByName("low").SetValue(TVariant(int32_t(low)));
    remove.ParamByName("status").SetValue(TVariant(std::string(status)));
    remove.ExecSQL();
    EXPECT_EQ(remove.RowsAffected(), count) << low << status;
  }
  // A SELECT of the same query object after the data statements opens on its result.
  remove.SetSQL("SELECT * FROM vorgang WHERE vorgangsid > :low");
  remove.Prepare();
  remove.ParamByName("low").SetValue(TVariant(int32_t(3)));
  remove.Open();
  EXPECT_EQ(remove.RecordCount(), 2);
  remove.Close();
  EXPECT_EQ(Rows(), (Strings{"2:s2", "3:s3", "4:44", "5:s5"}));
}

TEST_F(QueryComponentTest, MasterFieldsFeedParametersAndMovesRunTheQueryAgain) {
  for (int id = 1; id <= 3; ++id)
    Exec("INSERT INTO vorgang (vorgangsid) VALUES (" + std::to_string(id) + ")");
  Exec("CREATE TABLE pos (vorgangsid INTEGER, n INTEGER, PRIMARY KEY (vorgangsid, n))");
  Exec(
      "INSERT INTO pos VALUES (1, 1); INSERT INTO pos VALUES (1, 2); INSERT INTO pos VALUES (2, "
      "1)");
  TVARSEKTable master;
  master.SetDatabaseName(scratch_.path());
  master.SetTableName("vorgang");
  TDataSource source;
  source.SetDataSet(&master);
  query_.SetSQL("SELECT * FROM pos WHERE vorgangsid = :vorgangsid");
  query_.SetDataSource(&source);
  master.Open();
  query_.Open();
  EXPECT_EQ(Walk(query_), 2);
  master.Next();
  EXPECT_TRUE(query_.Active());
  EXPECT_EQ(Walk(query_), 1);
  master.Next();
  EXPECT_EQ(Walk(query_), 0);
  // A value of the query's own wins over the master's.
  query_.Close();
  query_.ParamByName("vorgangsid").SetValue(TVariant(int32_t(1)));
  query_.Open();
  EXPECT_EQ(Walk(query_), 2);
  // A source that leads back to the query is refused.
  TDataSource own;
  own.SetDataSet(&query_);
  EXPECT_EQ(DatabaseErrorOf([&] { query_.SetDataSource(&own); }),
            "Circular data links are not allowed");
  query_.Close();
  query_.SetDataSource(nullptr);
}

}  // namespace
}  // namespace varsek
