// A data statement meets each qualifying row exactly once, whatever index its conditions are
// served by and whatever it changes: UPDATE of the key of that index (ascending, descending,
// unique, non-unique, compound, case-insensitive) or of the primary key, DELETE and UPDATE
// joining the table they change, INSERT ... SELECT reading its target; each with and without
// COMMIT INTERVAL, inside and outside the application's transaction. Every result is checked
// against a model of the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage/record_image.h"
#include "tests/sql/ddl_test_support.h"

namespace varsek::testing {
namespace {

struct WalkRow {
  int Id;
  int K;
  int U;  // unique
  std::string S;
};

using WalkModel = std::vector<WalkRow>;

constexpr int kWalkRows = 120;

WalkModel InitialRows() {
  WalkModel rows;
  for (int id = 1; id <= kWalkRows; ++id) {
    // Seven duplicate groups of k, mixed-case texts that are equal without regard to case.
    std::string s = (id % 2 ? "abc" : "ABC") + std::to_string(id % 5);
    rows.push_back({id, id % 7, 2 * id, s});
  }
  return rows;
}

std::string Upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct WalkCase {
  const char* Index;  // DDL of the index the conditions are served by (empty: none)
  const char* Sql;
  std::function<void(WalkModel&)> Expect;
};

class DmlRowOnceTest : public SqlDdlFixture {
 protected:
  void SetUp() override {
    SqlDdlFixture::SetUp();
    Run("CREATE TABLE seed (id INTEGER, k INTEGER, u INTEGER, s VARCHAR(20), PRIMARY KEY (id))");
    TDataCursor cursor(*directory_);
    cursor.SetTableName("seed");
    cursor.OpenCursor();
    const std::span<const TFieldDescriptor> fields = cursor.Table()->Fields();
    std::vector<uint8_t> record(cursor.RecordSize());
    for (const WalkRow& row : InitialRows()) {
      cursor.InitRecord(record.data());
      PutInt(record.data(), fields[0], row.Id);
      PutInt(record.data(), fields[1], row.K);
      PutInt(record.data(), fields[2], row.U);
      PutString(record.data(), fields[3], row.S, cursor.Locale());
      cursor.AppendRecord(record.data());
    }
  }

  void Reset(const std::string& index) {
    RunAll({"DROP TABLE IF EXISTS w",
            "CREATE TABLE w (id INTEGER, k INTEGER, u INTEGER, s VARCHAR(20), PRIMARY KEY (id))"});
    if (!index.empty()) Run(index);
    Run("INSERT INTO w SELECT * FROM seed");
  }

  std::vector<std::string> Table() {
    std::vector<std::string> rows;
    for (const auto& row : Rows("w"))
      rows.push_back(row[0] + "|" + row[1] + "|" + row[2] + "|" + row[3]);
    return rows;
  }

  static std::vector<std::string> Texts(WalkModel model) {
    std::sort(model.begin(), model.end(),
              [](const WalkRow& a, const WalkRow& b) { return a.Id < b.Id; });
    std::vector<std::string> rows;
    for (const WalkRow& r : model)
      rows.push_back(std::to_string(r.Id) + "|" + std::to_string(r.K) + "|" + std::to_string(r.U) +
                     "|" + r.S);
    return rows;
  }
};

TEST_F(DmlRowOnceTest, EachQualifyingRowOnce) {
  const auto update_where = [](auto pick, auto change) {
    return [=](WalkModel& rows) {
      for (WalkRow& r : rows)
        if (pick(r)) change(r);
    };
  };
  const auto delete_where = [](auto pick) {
    return [=](WalkModel& rows) { std::erase_if(rows, pick); };
  };
  const WalkCase cases[] = {
      // Ascending, non-unique: rows move forward past the rest of the range, and backward.
      {"CREATE INDEX wk ON w (k)", "UPDATE w SET k = k + 1 WHERE k >= 3",
       update_where([](const WalkRow& r) { return r.K >= 3; }, [](WalkRow& r) { ++r.K; })},
      {"CREATE INDEX wk ON w (k)", "UPDATE w SET k = k + 10 WHERE k = 3",
       update_where([](const WalkRow& r) { return r.K == 3; }, [](WalkRow& r) { r.K += 10; })},
      {"CREATE INDEX wk ON w (k)", "UPDATE w SET k = k - 1 WHERE k BETWEEN 2 AND 5",
       update_where([](const WalkRow& r) { return r.K >= 2 && r.K <= 5; },
                    [](WalkRow& r) { --r.K; })},
      // Descending.
      {"CREATE INDEX wk ON w (k DESC)", "UPDATE w SET k = k - 1 WHERE k <= 4",
       update_where([](const WalkRow& r) { return r.K <= 4; }, [](WalkRow& r) { --r.K; })},
      {"CREATE INDEX wk ON w (k DESC)", "UPDATE w SET k = k + 1 WHERE k > 2",
       update_where([](const WalkRow& r) { return r.K > 2; }, [](WalkRow& r) { ++r.K; })},
      // Unique.
      {"CREATE UNIQUE INDEX wu ON w (u)", "UPDATE w SET u = u + 1000 WHERE u > 40",
       update_where([](const WalkRow& r) { return r.U > 40; }, [](WalkRow& r) { r.U += 1000; })},
      {"CREATE UNIQUE INDEX wu ON w (u)", "UPDATE w SET u = 0 - u WHERE u < 100",
       update_where([](const WalkRow& r) { return r.U < 100; }, [](WalkRow& r) { r.U = -r.U; })},
      // Compound.
      {"CREATE INDEX wks ON w (k, s)", "UPDATE w SET s = s + 'z', k = k + 1 WHERE k = 2",
       update_where([](const WalkRow& r) { return r.K == 2; },
                    [](WalkRow& r) {
                      r.S += "z";
                      ++r.K;
                    })},
      // Case-insensitive.
      {"CREATE NOCASE INDEX ws ON w (s)", "UPDATE w SET s = 'zz' + s WHERE UPPER(s) >= 'ABC2'",
       update_where([](const WalkRow& r) { return Upper(r.S) >= "ABC2"; },
                    [](WalkRow& r) { r.S = "zz" + r.S; })},
      {"CREATE NOCASE INDEX ws ON w (s)", "UPDATE w SET s = LOWER(s) WHERE UPPER(s) = 'ABC1'",
       update_where([](const WalkRow& r) { return Upper(r.S) == "ABC1"; },
                    [](WalkRow& r) {
                      for (char& c : r.S) c = char(std::tolower(static_cast<unsigned char>(c)));
                    })},
      // The primary key.
      {"", "UPDATE w SET id = id + 1000 WHERE id > 30",
       update_where([](const WalkRow& r) { return r.Id > 30; }, [](WalkRow& r) { r.Id += 1000; })},
      {"", "UPDATE w SET id = 0 - id WHERE id <= 50",
       update_where([](const WalkRow& r) { return r.Id <= 50; }, [](WalkRow& r) { r.Id = -r.Id; })},
      // Joined with itself: every row takes its predecessor's value as it was before the
      // statement, and every row whose predecessor exists goes.
      {"CREATE INDEX wk ON w (k)", "UPDATE w SET k = x.k FROM w INNER JOIN w x ON x.id = w.id - 1",
       [](WalkModel& rows) {
         const WalkModel before = rows;
         for (size_t i = 1; i < rows.size(); ++i) rows[i].K = before[i - 1].K;
       }},
      {"", "DELETE FROM w INNER JOIN w x ON x.id = w.id - 1",
       delete_where([](const WalkRow& r) { return r.Id > 1; })},
      {"CREATE INDEX wk ON w (k)", "DELETE FROM w WHERE k IN (SELECT k FROM w WHERE id < 3)",
       delete_where([](const WalkRow& r) { return r.K == 1 || r.K == 2; })},
      {"CREATE INDEX wk ON w (k)", "DELETE FROM w WHERE k >= 5",
       delete_where([](const WalkRow& r) { return r.K >= 5; })},
      {"CREATE INDEX wk ON w (k)",
       "INSERT INTO w SELECT id + 1000, k, u + 1000, s FROM w WHERE k = 1",
       [](WalkModel& rows) {
         const WalkModel before = rows;
         for (const WalkRow& r : before)
           if (r.K == 1) rows.push_back({r.Id + 1000, r.K, r.U + 1000, r.S});
       }},
  };
  for (const bool in_transaction : {false, true}) {
    for (const char* interval : {"", " COMMIT INTERVAL 3"}) {
      for (const WalkCase& c : cases) {
        const std::string sql = std::string(c.Sql) + interval;
        SCOPED_TRACE(sql + (in_transaction ? " (in a transaction)" : ""));
        Reset(c.Index);
        WalkModel model = InitialRows();
        const size_t before = model.size();
        c.Expect(model);
        if (in_transaction) directory_->StartTransaction();
        const uint32_t affected = Run(sql);
        if (in_transaction) directory_->Commit();
        EXPECT_EQ(Table(), Texts(model));
        // Rows affected: the rows changed, removed or added.
        if (sql.starts_with("DELETE")) {
          EXPECT_EQ(affected, before - model.size());
        } else if (sql.starts_with("INSERT")) {
          EXPECT_EQ(affected, model.size() - before);
        }
      }
    }
  }
}

}  // namespace
}  // namespace varsek::testing
