// A statement prepared once and executed many times with new "?" values: each execution gives
// what a statement prepared afresh with the same values gives, the resolved SELECT is kept
// between executions, and a table changed between two executions (here or by another process)
// is resolved again or reported as a fresh statement would report it.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/sql/parameter_block.h"
#include "engine/sql/query_result.h"
#include "engine/storage/field_types.h"
#include "engine/util/bcd.h"
#include "tests/child_process.h"
#include "tests/sql/ddl_test_support.h"
#include "tests/sql/select_test_support.h"

namespace varsek::testing {
namespace {

// One bound value: its engine type and its bytes in the parameter block's form; no type is a
// NULL.
struct Value {
  uint8_t Type = 0;
  std::vector<uint8_t> Bytes;
  uint8_t Scale = 0;
};

Value Int(int32_t v) {
  Value value{kTypeInteger, std::vector<uint8_t>(4)};
  std::memcpy(value.Bytes.data(), &v, 4);
  return value;
}

Value Text(std::string_view text) {
  Value value{kTypeString, std::vector<uint8_t>(text.begin(), text.end())};
  value.Bytes.push_back(0);
  return value;
}

// A date through the engine's own conversion of its text.
Value Date(std::string_view text) {
  TExpToken from, to;
  from.SetStringValue(text);
  std::string error;
  EXPECT_TRUE(ConvertValue(from, to, TValueTarget{.DataType = kTypeDate}, error)) << error;
  return Value{kTypeDate, std::vector<uint8_t>(to.Value(), to.Value() + to.ValueSize())};
}

Value Decimal(int64_t hundredths) {
  Value value{kTypeBcd, std::vector<uint8_t>(34), 4};
  CurrencyToBcd(hundredths * 100, 4, value.Bytes.data());
  return value;
}

Value Null() { return Value{}; }

TParameterBlock BlockOf(const std::vector<Value>& values) {
  TParameterBlock block;
  for (size_t i = 0; i < values.size(); ++i) {
    TFieldDescriptor descriptor;
    descriptor.FieldNumber = int16_t(i + 1);
    descriptor.FieldType = values[i].Type;
    descriptor.ScaleCopy = values[i].Scale;
    descriptor.FieldOffset = uint16_t(block.Values.size());
    if (values[i].Type == 0) {
      descriptor.PhysicalSize = 1;
      block.Values.insert(block.Values.end(), {0, 0});
    } else {
      descriptor.PhysicalSize = uint16_t(values[i].Bytes.size());
      block.Values.push_back(1);
      block.Values.insert(block.Values.end(), values[i].Bytes.begin(), values[i].Bytes.end());
    }
    block.Descriptors.push_back(descriptor);
  }
  return block;
}

class PreparedStatementTest : public SqlDdlFixture {
 protected:
  void SetUp() override {
    SqlDdlFixture::SetUp();
    CreateData();
  }

  void CreateData() {
    Execute(
        "CREATE TABLE p (id INTEGER, name VARCHAR(20), d DATE, amount DECIMAL(10,2), "
        "n INTEGER, PRIMARY KEY (id))");
    Execute("CREATE INDEX ByName ON p (name)");
    Execute("CREATE INDEX ByDate ON p (d)");
    for (int i = 1; i <= 40; ++i) {
      const std::string day = std::to_string(1 + i % 28);
      Execute("INSERT INTO p VALUES (" + std::to_string(i) + ", 'n" + (i < 10 ? "0" : "") +
              std::to_string(i) + "', '2024-01-" + (day.size() == 1 ? "0" : "") + day + "', " +
              std::to_string(i * 3) + ".25, " + (i % 5 == 0 ? "NULL" : std::to_string(i % 7)) +
              ")");
    }
  }

  void DropSecondaryIndexes() {
    Execute("DROP INDEX p.ByName");
    Execute("DROP INDEX p.ByDate");
  }

  // Runs a statement once (no parameters): its rows, or its rows affected as one text.
  std::vector<std::string> Execute(std::string_view sql) {
    TQueryStatement statement(*directory_);
    statement.PrepareStatement(sql);
    return Results(statement);
  }

  static std::vector<std::string> Results(TQueryStatement& statement,
                                          const std::vector<Value>& values = {}) {
    BindParameters(statement, BlockOf(values));
    const std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
    if (!result) return {"rows affected " + std::to_string(statement.RowsAffected())};
    return ReadRows(result->Cursor());
  }

  // What a statement prepared afresh gives for the same values.
  std::vector<std::string> Fresh(std::string_view sql, const std::vector<Value>& values,
                                 bool live = false) {
    TQueryStatement statement(*directory_);
    statement.SetRequestLive(live);
    statement.PrepareStatement(sql);
    return Results(statement, values);
  }

  // The engine error a statement prepared afresh raises at its execution ("" for none).
  std::string FreshFailure(std::string_view sql, const std::vector<Value>& values) {
    try {
      Fresh(sql, values);
    } catch (const EVARSEKEngineError& error) {
      return error.what();
    }
    return {};
  }
};

struct ReuseCase {
  const char* Sql;
  std::vector<std::vector<Value>> Runs;  // the values of each execution, in order
  bool Live = false;
};

TEST_F(PreparedStatementTest, EachExecutionGivesWhatAFreshStatementGives) {
  const ReuseCase cases[] = {
      {"SELECT id, name FROM p WHERE id = ?",
       {{Int(3)}, {Int(17)}, {Int(999)}, {Null()}, {Int(4)}}},
      {"SELECT * FROM p WHERE id = ?", {{Int(3)}, {Int(8)}, {Null()}, {Int(9)}}, true},
      {"SELECT id FROM p WHERE id > ? AND id <= ?",
       {{Int(5), Int(9)}, {Int(30), Int(35)}, {Int(9), Int(5)}, {Int(-4), Int(2)}}},
      {"SELECT id, name FROM p WHERE name = ?", {{Text("n07")}, {Text("zz")}, {Text("n33")}}},
      {"SELECT id FROM p WHERE name >= ? AND name < ?",
       {{Text("n1"), Text("n2")}, {Text("n35"), Text("z")}, {Text(""), Text("n02")}}},
      {"SELECT id, d FROM p WHERE d = ?", {{Date("2024-01-05")}, {Date("2024-01-20")}}},
      // A text compared with a date column is read as a date, at every execution.
      {"SELECT id FROM p WHERE d >= ? AND d < ?",
       {{Text("2024-01-10"), Text("2024-01-13")}, {Text("2024-01-26"), Text("2024-02-01")}}},
      {"SELECT id, amount FROM p WHERE amount > ? AND amount <= ?",
       {{Decimal(3000), Decimal(4500)}, {Decimal(0), Decimal(1000)}, {Decimal(11000), Null()}}},
      {"SELECT id, n FROM p WHERE n = ? OR id = ?",
       {{Int(3), Int(5)}, {Null(), Int(10)}, {Int(6), Null()}}},
      // A NULL leaves id without a range, so the range comes from name; then id has one again.
      {"SELECT id FROM p WHERE id = ? AND name >= ?",
       {{Null(), Text("n10")}, {Int(12), Text("n00")}, {Int(12), Text("n20")}}},
      {"SELECT id FROM p WHERE id IN (?, ?, ?) ORDER BY id DESC",
       {{Int(1), Int(2), Int(3)}, {Int(40), Int(20), Int(99)}}},
      {"SELECT COUNT(*), MAX(amount) FROM p WHERE id BETWEEN ? AND ?",
       {{Int(1), Int(10)}, {Int(15), Int(40)}, {Int(50), Int(60)}}},
      {"SELECT a.id, b.id FROM p a INNER JOIN p b ON a.n = b.n WHERE a.id = ? AND b.id <> ?",
       {{Int(2), Int(2)}, {Int(7), Int(14)}}},
      {"SELECT id FROM p WHERE name LIKE ?", {{Text("n1%")}, {Text("%5")}}},
      // The type of a value changes: the statement is resolved again for it.
      {"SELECT id FROM p WHERE id = ?", {{Int(6)}, {Decimal(700)}, {Int(8)}}},
      // A run whose values the index range cannot hold (a text longer than the key, an empty
      // range) is planned afresh, and the next one reads through the range again.
      {"SELECT id, name FROM p WHERE name = ?",
       {{Text("n07")}, {Text("a text longer than the key")}, {Text("n12")}, {Text("n1*")}}},
      {"SELECT id FROM p WHERE id >= ? AND id <= ?",
       {{Int(3), Int(6)}, {Int(9), Int(5)}, {Int(38), Int(45)}, {Int(7), Int(7)}}},
      // The compiled select list, grouping and HAVING serve every run.
      {"SELECT n, COUNT(*), SUM(id), MIN(name) FROM p WHERE id BETWEEN ? AND ? GROUP BY n "
       "HAVING COUNT(*) > 1 ORDER BY n",
       {{Int(1), Int(20)}, {Int(15), Int(40)}, {Int(30), Int(10)}, {Int(1), Int(40)}}},
      {"SELECT MIN(name), MAX(id) FROM p WHERE id < ?", {{Int(10)}, {Int(0)}, {Int(41)}}},
      // A condition on no table is tested with each run's value.
      {"SELECT id FROM p WHERE ? = 1 AND id < ?",
       {{Int(1), Int(4)}, {Int(2), Int(4)}, {Int(1), Int(3)}}},
      {"SELECT id, name FROM p WHERE id > ? ORDER BY name DESC", {{Int(35)}, {Int(37)}, {Int(40)}}},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TQueryStatement prepared(*directory_);
    prepared.SetRequestLive(c.Live);
    prepared.PrepareStatement(c.Sql);
    for (size_t run = 0; run < c.Runs.size(); ++run) {
      SCOPED_TRACE("execution " + std::to_string(run + 1));
      EXPECT_EQ(Results(prepared, c.Runs[run]), Fresh(c.Sql, c.Runs[run], c.Live));
    }
  }
}

TEST_F(PreparedStatementTest, ASelectIsResolvedOnceAndKeptWhileItsValuesKeepTheirTypes) {
  TQueryStatement statement(*directory_);
  statement.PrepareStatement("SELECT id, name FROM p WHERE id = ? AND d >= ?");
  // The prepare's resolution is kept; the first values (other types) resolve it again.
  EXPECT_TRUE(statement.KeepsResolvedSelect());
  EXPECT_EQ(Results(statement, {Int(4), Text("2024-01-01")}), (std::vector<std::string>{"4|n04"}));
  EXPECT_TRUE(statement.KeepsResolvedSelect());
  EXPECT_EQ(Results(statement, {Int(5), Text("2024-01-01")}), (std::vector<std::string>{"5|n05"}));
  EXPECT_TRUE(statement.KeepsResolvedSelect());
  // A text that is no date is reported as a fresh statement reports it.
  const std::string expected =
      FreshFailure("SELECT id, name FROM p WHERE id = ? AND d >= ?", {Int(5), Text("no date")});
  ASSERT_FALSE(expected.empty());
  try {
    Results(statement, {Int(5), Text("no date")});
    ADD_FAILURE() << "no error";
  } catch (const EVARSEKEngineError& error) {
    EXPECT_EQ(std::string(error.what()), expected);
  }
  EXPECT_EQ(Results(statement, {Int(6), Text("2024-01-01")}), (std::vector<std::string>{"6|n06"}));

  // A "?" inside a computation is resolved again at every execution.
  TQueryStatement computed(*directory_);
  computed.PrepareStatement("SELECT id FROM p WHERE id + ? = 42");
  EXPECT_EQ(Results(computed, {Int(2)}), (std::vector<std::string>{"40"}));
  EXPECT_FALSE(computed.KeepsResolvedSelect());
  EXPECT_EQ(Results(computed, {Int(30)}), (std::vector<std::string>{"12"}));
  // A new text forgets the kept query.
  statement.ParseStatement("SELECT id FROM p WHERE id = ?");
  EXPECT_FALSE(statement.KeepsResolvedSelect());
}

TEST_F(PreparedStatementTest, UpdateAndDeleteReportTheirRowsAtEachExecution) {
  TQueryStatement update(*directory_);
  update.PrepareStatement("UPDATE p SET n = ? WHERE id >= ? AND id < ?");
  EXPECT_EQ(Results(update, {Int(100), Int(1), Int(6)}),
            (std::vector<std::string>{"rows affected 5"}));
  EXPECT_EQ(Results(update, {Int(200), Int(30), Int(99)}),
            (std::vector<std::string>{"rows affected 11"}));
  EXPECT_EQ(Results(update, {Null(), Int(50), Int(60)}),
            (std::vector<std::string>{"rows affected 0"}));
  EXPECT_EQ(Execute("SELECT COUNT(*) FROM p WHERE n = 100"), (std::vector<std::string>{"5"}));
  EXPECT_EQ(Execute("SELECT COUNT(*) FROM p WHERE n = 200"), (std::vector<std::string>{"11"}));

  TQueryStatement remove(*directory_);
  remove.PrepareStatement("DELETE FROM p WHERE id = ? OR name = ?");
  EXPECT_EQ(Results(remove, {Int(3), Text("n04")}), (std::vector<std::string>{"rows affected 2"}));
  EXPECT_EQ(Results(remove, {Int(3), Text("n04")}), (std::vector<std::string>{"rows affected 0"}));
  EXPECT_EQ(Results(remove, {Int(40), Null()}), (std::vector<std::string>{"rows affected 1"}));
  EXPECT_EQ(Execute("SELECT COUNT(*) FROM p"), (std::vector<std::string>{"37"}));
}

// A data statement, its table written "{t}": prepared once on p, and executed with the same
// values by statements prepared afresh on a twin of p.
struct DataCase {
  const char* Sql;
  std::vector<std::vector<Value>> Runs;
  bool Kept = true;  // whether the resolved selection is kept between executions
};

std::string OnTable(std::string_view sql, std::string_view table) {
  std::string text(sql);
  for (size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, table);
  return text;
}

TEST_F(PreparedStatementTest, PreparedUpdateAndDeleteChangeWhatFreshStatementsChange) {
  const DataCase cases[] = {
      {"UPDATE {t} SET n = ? WHERE id = ?",
       {{Int(100), Int(3)}, {Int(101), Int(17)}, {Int(102), Int(999)}, {Int(103), Int(3)}}},
      {"UPDATE {t} SET n = n + 1, name = ? WHERE id >= ? AND id < ?",
       {{Text("a"), Int(1), Int(6)}, {Text("b"), Int(4), Int(9)}, {Text("c"), Int(30), Int(99)}}},
      // The key it walks changes: the target is read in physical order, each row once.
      {"UPDATE {t} SET id = ? WHERE id = ?", {{Int(100), Int(30)}, {Int(1000), Int(100)}}},
      {"UPDATE {t} SET id = id + ? WHERE id > ?",
       {{Int(100), Int(30)}, {Int(1000), Int(0)}},
       false},
      {"UPDATE {t} SET amount = ?, d = ? WHERE name >= ? AND name < ?",
       {{Decimal(150), Text("2024-02-01"), Text("n1"), Text("n2")},
        {Decimal(275), Text("2024-03-02"), Text("n15"), Text("n3")}}},
      {"UPDATE {t} SET n = ? WHERE n = ? OR id = ?",
       {{Int(9), Int(3), Int(5)}, {Int(8), Int(9), Int(40)}}},
      {"DELETE FROM {t} WHERE id = ?", {{Int(3)}, {Int(3)}, {Int(40)}, {Int(-1)}, {Int(7)}}},
      {"DELETE FROM {t} WHERE id BETWEEN ? AND ? OR name = ?",
       {{Int(5), Int(8), Text("n30")},
        {Int(1), Int(6), Text("n31")},
        {Int(20), Int(10), Text("")}}},
      {"DELETE FROM {t} WHERE d = ?", {{Date("2024-01-05")}, {Date("2024-01-06")}}},
      // A "?" inside a computation is resolved again at every execution.
      {"UPDATE {t} SET n = n * ? WHERE id = ?", {{Int(3), Int(4)}, {Int(5), Int(4)}}, false},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Execute("DROP TABLE IF EXISTS p");
    Execute("DROP TABLE IF EXISTS twin");
    CreateData();
    Execute(
        "CREATE TABLE twin (id INTEGER, name VARCHAR(20), d DATE, amount DECIMAL(10,2), "
        "n INTEGER, PRIMARY KEY (id))");
    Execute("CREATE INDEX ByName ON twin (name)");
    Execute("CREATE INDEX ByDate ON twin (d)");
    Execute("INSERT INTO twin SELECT * FROM p");
    TQueryStatement prepared(*directory_);
    prepared.PrepareStatement(OnTable(c.Sql, "p"));
    for (size_t run = 0; run < c.Runs.size(); ++run) {
      SCOPED_TRACE("execution " + std::to_string(run + 1));
      EXPECT_EQ(Results(prepared, c.Runs[run]), Fresh(OnTable(c.Sql, "twin"), c.Runs[run]));
      EXPECT_EQ(prepared.KeepsResolvedSelect(), c.Kept);
      EXPECT_EQ(Execute("SELECT * FROM p ORDER BY id"), Execute("SELECT * FROM twin ORDER BY id"));
    }
  }
}

TEST_F(PreparedStatementTest, AValueOfAnotherTypeIsResolvedAgainOrReportedAsAFreshStatement) {
  const char* const kSql = "UPDATE p SET d = ? WHERE id = ?";
  TQueryStatement statement(*directory_);
  statement.PrepareStatement(kSql);
  EXPECT_EQ(Results(statement, {Date("2024-05-01"), Int(1)}),
            (std::vector<std::string>{"rows affected 1"}));
  EXPECT_TRUE(statement.KeepsResolvedSelect());
  // A text is read as a date; one that is none, and a number, fail as they fail afresh.
  EXPECT_EQ(Results(statement, {Text("2024-05-02"), Int(2)}),
            (std::vector<std::string>{"rows affected 1"}));
  for (const std::vector<Value>& values :
       {std::vector<Value>{Text("no date"), Int(3)}, std::vector<Value>{Int(5), Int(3)}}) {
    const std::string expected = FreshFailure(kSql, values);
    ASSERT_FALSE(expected.empty());
    try {
      Results(statement, values);
      ADD_FAILURE() << "no error";
    } catch (const EVARSEKEngineError& error) {
      EXPECT_EQ(std::string(error.what()), expected);
    }
  }
  EXPECT_EQ(Results(statement, {Null(), Int(4)}), (std::vector<std::string>{"rows affected 1"}));
  EXPECT_EQ(Results(statement, {Date("2024-05-03"), Int(5)}),
            (std::vector<std::string>{"rows affected 1"}));
  EXPECT_EQ(Execute("SELECT id, d FROM p WHERE id <= 5 ORDER BY id"),
            (std::vector<std::string>{"1|739007", "2|739008", "3|738889", "4|NULL", "5|739009"}));
}

// The prepared point query and what follows it between its executions.
struct ChangeCase {
  const char* Between;          // a statement run between two executions
  const char* Afterwards;       // a statement run after it, before the next execution ("" none)
  bool WithoutIndexes = false;  // the secondary indexes dropped before the statement is prepared
};

TEST_F(PreparedStatementTest, ATableChangedBetweenExecutionsIsResolvedAgainOrReported) {
  const char* const kSql = "SELECT * FROM p WHERE name = ? OR id = ?";
  const ChangeCase cases[] = {
      // (Columns that move behind an indexed column are altered without the secondary
      // indexes.)
      {"ALTER TABLE p ADD COLUMN first INTEGER DEFAULT 7 AT 1", "", true},
      {"ALTER TABLE p DROP COLUMN amount", ""},
      {"ALTER TABLE p REDEFINE name VARCHAR(40)", ""},
      {"ALTER TABLE p DROP COLUMN name", "", true},
      {"DROP INDEX p.ByName", ""},
      {"CREATE INDEX ByN ON p (n)", ""},
      {"EMPTY TABLE p", ""},
      {"DROP TABLE p", ""},
      {"DROP TABLE p", "CREATE TABLE p (id INTEGER, name INTEGER)"},
      {"RENAME TABLE p TO q", ""},
      {"INSERT INTO p (id, name) VALUES (41, 'n08')", ""},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.Between);
    Execute("DROP TABLE IF EXISTS p");
    Execute("DROP TABLE IF EXISTS q");
    CreateData();
    if (c.WithoutIndexes) DropSecondaryIndexes();
    TQueryStatement statement(*directory_);
    statement.PrepareStatement(kSql);
    EXPECT_EQ(Results(statement, {Text("n07"), Int(2)}), Fresh(kSql, {Text("n07"), Int(2)}));
    try {
      Execute(c.Between);
      if (*c.Afterwards) Execute(c.Afterwards);
    } catch (const EVARSEKEngineError& error) {
      ADD_FAILURE() << "the change failed: " << error.what();
      continue;
    }
    const std::vector<Value> values{Text("n08"), Int(3)};
    const std::string failure = FreshFailure(kSql, values);
    try {
      const std::vector<std::string> rows = Results(statement, values);
      EXPECT_EQ(failure, "");
      if (failure.empty()) {
        EXPECT_EQ(rows, Fresh(kSql, values));
      }
    } catch (const EVARSEKEngineError& error) {
      EXPECT_EQ(std::string(error.what()), failure);
    }
  }
}

VARSEK_CHILD(prepared_alter_table) {
  TDataEngine engine;
  engine.Startup("varsek.lck");
  TDataSession* session = engine.CreateSession();
  TDataDirectory& directory = session->OpenDataDirectory("db", args.at(0), false);
  TQueryStatement statement(directory);
  statement.PrepareStatement(args.at(1));
  statement.ExecuteStatement();
  return 0;
}

TEST_F(PreparedStatementTest, AnotherProcessChangingTheTableBetweenExecutionsIsSeen) {
  DropSecondaryIndexes();
  TQueryStatement statement(*directory_);
  const char* const kSql = "SELECT * FROM p WHERE id = ?";
  statement.PrepareStatement(kSql);
  EXPECT_EQ(Results(statement, {Int(2)}), Fresh(kSql, {Int(2)}));
  ASSERT_EQ(
      RunChild("prepared_alter_table",
               {scratch_.path() + "/",
                "ALTER TABLE p ADD COLUMN first VARCHAR(3) DEFAULT 'abc' AT 1, DROP COLUMN d"}),
      0);
  const std::vector<std::string> rows = Results(statement, {Int(3)});
  EXPECT_EQ(rows, Fresh(kSql, {Int(3)}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, 6), "abc|3|");
  ASSERT_EQ(RunChild("prepared_alter_table",
                     {scratch_.path() + "/", "UPDATE p SET name = 'changed' WHERE id = 4"}),
            0);
  EXPECT_EQ(Results(statement, {Int(4)}), Fresh(kSql, {Int(4)}));
  ASSERT_EQ(RunChild("prepared_alter_table", {scratch_.path() + "/", "DROP TABLE p"}), 0);
  EXPECT_THROW(Results(statement, {Int(4)}), EVARSEKEngineError);
}

// A prepared UPDATE and DELETE around a change of their table's structure, made by this session,
// another session or another process: each execution reads the table as it is then.
TEST_F(PreparedStatementTest, UpdateAndDeleteSeeTheTableChangedBetweenTheirExecutions) {
  const char* const changes[] = {
      "ALTER TABLE p ADD COLUMN first INTEGER DEFAULT 7 AT 1",
      "ALTER TABLE p DROP COLUMN amount",
      "ALTER TABLE p REDEFINE name VARCHAR(40)",
      // The updated column now leads the primary key: the walk goes over to physical order.
      // (Through the key every changed row would move to its end, and the walk with it.)
      "ALTER TABLE p REDEFINE PRIMARY KEY (n, id)",
  };
  enum By { kThisSession, kAnotherSession, kAnotherProcess };
  for (const By by : {kThisSession, kAnotherSession, kAnotherProcess}) {
    for (const char* change : changes) {
      SCOPED_TRACE(std::string(change) + (by == kAnotherSession   ? " (another session)"
                                          : by == kAnotherProcess ? " (another process)"
                                                                  : ""));
      Execute("DROP TABLE IF EXISTS p");
      CreateData();
      DropSecondaryIndexes();
      Execute("UPDATE p SET n = id");
      TQueryStatement update(*directory_);
      update.PrepareStatement("UPDATE p SET n = ? WHERE id >= ?");
      TQueryStatement remove(*directory_);
      remove.PrepareStatement("DELETE FROM p WHERE id = ?");
      const auto affected = [](int rows) {
        return std::vector<std::string>{"rows affected " + std::to_string(rows)};
      };
      EXPECT_EQ(Results(update, {Int(1001), Int(39)}), affected(2));
      EXPECT_EQ(Results(remove, {Int(1)}), affected(1));
      EXPECT_TRUE(update.KeepsResolvedSelect());
      EXPECT_TRUE(remove.KeepsResolvedSelect());
      if (by == kAnotherProcess) {
        ASSERT_EQ(RunChild("prepared_alter_table", {scratch_.path() + "/", change}), 0);
      } else if (by == kAnotherSession) {
        TDataSession* other = engine_.CreateSession();
        {
          TQueryStatement alter(other->OpenDataDirectory("other", scratch_.path() + "/", false));
          alter.PrepareStatement(change);
          alter.ExecuteStatement();
        }
        engine_.FreeSession(other);
      } else {
        Execute(change);
      }
      EXPECT_EQ(Results(update, {Int(2002), Int(37)}), affected(4));
      EXPECT_EQ(Results(remove, {Int(2)}), affected(1));
      EXPECT_EQ(Results(remove, {Int(2)}), affected(0));
      EXPECT_EQ(Execute("SELECT id, n FROM p WHERE n > 1000 ORDER BY id"),
                (std::vector<std::string>{"37|2002", "38|2002", "39|2002", "40|2002"}));
      EXPECT_EQ(Execute("SELECT COUNT(*) FROM p"), (std::vector<std::string>{"38"}));
    }
  }
}

// A prepared INSERT ... VALUES around a change of its table's columns (by this session, another
// session or another process) or of the types of its values: each execution writes the row a
// fresh statement writes, or fails as a fresh statement fails.
TEST_F(PreparedStatementTest, InsertSeesTheTableChangedBetweenItsExecutions) {
  struct InsertCase {
    const char* Change;  // nullptr: only the types of the values change
    const char* Sql;
    std::vector<Value> Before;  // the values of the execution before the change
    std::vector<Value> After;   // of the executions after it (the id is set by each)
  };
  const std::string long_name(30, 'w');
  const std::vector<Value> three = {Int(100), Text("y"), Int(6)};
  const InsertCase cases[] = {
      {"ALTER TABLE p ADD COLUMN first INTEGER DEFAULT 7 AT 1",
       "INSERT INTO p (id, name, n) VALUES (?, ?, ?)",
       three,
       {Int(0), Text("x"), Int(5)}},
      // All columns: one value fewer than there are columns now, then one more.
      {"ALTER TABLE p ADD COLUMN first INTEGER DEFAULT 7 AT 1",
       "INSERT INTO p VALUES (?, ?, NULL, NULL, ?)",
       three,
       {Int(0), Text("x"), Int(5)}},
      {"ALTER TABLE p DROP COLUMN amount",
       "INSERT INTO p VALUES (?, ?, NULL, NULL, ?)",
       three,
       {Int(0), Text("x"), Int(5)}},
      {"ALTER TABLE p DROP COLUMN n",
       "INSERT INTO p (id, name, n) VALUES (?, ?, ?)",
       three,
       {Int(0), Text("x"), Int(5)}},
      {"ALTER TABLE p REDEFINE name VARCHAR(40)",
       "INSERT INTO p (id, name, n) VALUES (?, ?, ?)",
       three,
       {Int(0), Text(long_name), Int(5)}},
      {"ALTER TABLE p REDEFINE n VARCHAR(10)",
       "INSERT INTO p (id, name, n) VALUES (?, ?, ?)",
       three,
       {Int(0), Text("x"), Text("12")}},
      {"ALTER TABLE p REDEFINE n VARCHAR(10)",
       "INSERT INTO p (id, name, n) VALUES (?, ?, ?)",
       three,
       {Int(0), Text("x"), Int(5)}},
      {nullptr,
       "INSERT INTO p (id, name, d) VALUES (?, ?, ?)",
       {Int(100), Text("y"), Date("2024-02-01")},
       {Int(0), Null(), Text("2024-02-03")}},
      {nullptr,
       "INSERT INTO p (id, name, d) VALUES (?, ?, ?)",
       {Int(100), Text("y"), Date("2024-02-01")},
       {Int(0), Int(12), Null()}},
      {nullptr,
       "INSERT INTO p (id, amount) VALUES (?, ?)",
       {Int(100), Decimal(250)},
       {Int(0), Text("abc")}},
      {nullptr,
       "INSERT INTO p (id, amount) VALUES (?, ?)",
       {Int(100), Decimal(250)},
       {Int(0), Decimal(1234)}},
  };
  enum By { kThisSession, kAnotherSession, kAnotherProcess };
  for (const InsertCase& c : cases) {
    for (const By by : {kThisSession, kAnotherSession, kAnotherProcess}) {
      if (!c.Change && by != kThisSession) continue;
      SCOPED_TRACE(std::string(c.Sql) + " / " + (c.Change ? c.Change : "new value types") +
                   (by == kAnotherSession   ? " (another session)"
                    : by == kAnotherProcess ? " (another process)"
                                            : ""));
      Execute("DROP TABLE IF EXISTS p");
      CreateData();
      TQueryStatement insert(*directory_);
      insert.PrepareStatement(c.Sql);
      EXPECT_EQ(Results(insert, c.Before), (std::vector<std::string>{"rows affected 1"}));
      EXPECT_TRUE(insert.KeepsResolvedInsert());
      if (c.Change == nullptr) {
        // Only the values change below.
      } else if (by == kAnotherProcess) {
        ASSERT_EQ(RunChild("prepared_alter_table", {scratch_.path() + "/", c.Change}), 0);
      } else if (by == kAnotherSession) {
        TDataSession* other = engine_.CreateSession();
        {
          TQueryStatement alter(other->OpenDataDirectory("other", scratch_.path() + "/", false));
          alter.PrepareStatement(c.Change);
          alter.ExecuteStatement();
        }
        engine_.FreeSession(other);
      } else {
        Execute(c.Change);
      }
      // Twice: the first execution after the change resolves it afresh, the second may take
      // what the first resolved.
      for (int32_t id : {101, 102}) {
        std::vector<Value> values = c.After;
        values[0] = Int(id);
        const std::string select = "SELECT * FROM p WHERE id = " + std::to_string(id);
        std::string failure;
        std::vector<std::string> row;
        try {
          Results(insert, values);
          row = Execute(select);
          Execute("DELETE FROM p WHERE id = " + std::to_string(id));
        } catch (const EVARSEKEngineError& error) {
          failure = error.what();
        }
        EXPECT_EQ(failure, FreshFailure(c.Sql, values)) << id;
        EXPECT_EQ(row, failure.empty() ? Execute(select) : std::vector<std::string>{}) << id;
        EXPECT_EQ(row.size(), failure.empty() ? 1u : 0u) << id;
      }
      // What the change made of the rows: the new column's default, the longer name.
      if (&c == &cases[0]) {
        EXPECT_EQ(Execute("SELECT first, name FROM p WHERE id = 102"),
                  (std::vector<std::string>{"7|x"}));
      }
      if (&c == &cases[4]) {
        EXPECT_EQ(Execute("SELECT name FROM p WHERE id = 102"),
                  (std::vector<std::string>{long_name}));
      }
    }
  }
  // A "?" inside an expression may shape how the value is verified: resolved at each execution.
  TQueryStatement computed(*directory_);
  computed.PrepareStatement("INSERT INTO p (id, n) VALUES (?, ? + 1)");
  for (int32_t id : {201, 202}) {
    EXPECT_EQ(Results(computed, {Int(id), Int(id)}), (std::vector<std::string>{"rows affected 1"}));
    EXPECT_FALSE(computed.KeepsResolvedInsert());
  }
  EXPECT_EQ(Execute("SELECT id, n FROM p WHERE id > 200"),
            (std::vector<std::string>{"201|202", "202|203"}));
}

}  // namespace
}  // namespace varsek::testing
