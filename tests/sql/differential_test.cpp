// A randomized differential test: a small generator (fixed seed) makes SELECTs and data
// statements over three tables with NULLs, duplicate keys, mixed-case and wide strings, dates,
// decimals and several indexes, runs each on VARSEK and on SQLite, and compares the rows (and,
// after each data statement, the rows affected and the changed table's contents).
//
// The generator keeps to what the two dialects share; where this dialect has a rule of its own,
// the SQLite text is written so that it asks for the same thing (the rule is not hidden, it is
// spelled out here):
// - NULL is a value of its own in comparisons: "=" is true for two NULLs, "<>" for a NULL and
//   a value; "<", ">", "<=", ">=" and BETWEEN are false with a NULL (so NOT of them is true).
//   SQLite gets "IS", "IS NOT" and COALESCE(..., 0) around the others. The same holds for a
//   join condition (x.k IS y.k).
// - A NULL text reads as the empty text in "<", ">", "<=" and ">=" (NULL < 'c' is true):
//   SQLite gets COALESCE(s, '').
// - Wide strings are not compared (the verifier takes no WideChar operand): neither "=", "<",
//   IS NULL, MIN nor MAX takes one, and a String column is not assigned one. They are
//   selected, grouped, ordered, made distinct and stored (a String is assigned to them).
// - x [NOT] IN (sub-query) tests whether an equal non-NULL value is there: a NULL x is in no
//   sub-query. SQLite gets COALESCE(x IN (... WHERE y IS NOT NULL), 0).
// - Strings are joined with "+" (SQLite "||"; a NULL text joins as the empty one); texts
//   compare byte by byte in both, LIKE included (SQLite runs with case_sensitive_like). LIKE
//   with a NULL is false and NOT LIKE true: SQLite gets [NOT] COALESCE(s LIKE p, 0).
// - UPDATE and DELETE change the rows the statement selects as the table was before it, as in
//   SQLite; UPDATE ... FROM and joins in DELETE are this dialect's own (tests/sql/corpus/dml.test)
//   and are not generated.
// - Decimals are SQLite REALs: numbers compare with a tolerance of 1e-6. Dates are SQLite
//   texts: d + n is date(d, 'n days'), EXTRACT(MONTH FROM d) strftime('%m', d).
// - COMMIT INTERVAL (this dialect only) is added to some data statements; SQLite runs without.
//   Inside a transaction the application started, the interval's batches commit that
//   transaction too, so a ROLLBACK after it keeps them: a transaction in which a statement had
//   a COMMIT INTERVAL ends with COMMIT.
// - START TRANSACTION is SQLite's BEGIN. A statement that fails (a key violation) rolls back
//   only its own transaction: inside the application's transaction the rows it changed before
//   the failure stay there, and with COMMIT INTERVAL its committed batches stay. Failing
//   statements are generated outside transactions and without an interval only.
// - Decimal arithmetic keeps the operands' scale (DECIMAL(10,2) / 2 rounds to two places) and
//   SQLite keeps a whole decimal as an integer (so "/" divides as integers there): division
//   is not generated. ORDER BY names result columns only.
// - A set operation converts a later part's values to the first part's column types (a
//   decimal after an integer column loses its fraction): a decimal column comes first, an
//   integer one may follow it. INTERSECT ALL and EXCEPT ALL are this dialect's own
//   (tests/sql/corpus/setops.test) and are not generated.
// - FULL OUTER JOIN is refused ("Invalid expression FULL"); LEFT and RIGHT are generated.
// - RUNSUM is a running total over the result rows in their order (the groups' order, or the
//   ORDER BY), after HAVING; a group without values shows the total so far. SQLite gets
//   SUM(SUM(x)) OVER (ORDER BY the group column ROWS UNBOUNDED PRECEDING).
// - Unique keys are checked row by row in both, each in its own order: keys a statement makes
//   are kept clear of every key of the table, so that no order makes them collide.
//
// The short run is part of the sql tests; scripts/sql_differential.sh runs a long one
// (VARSEK_DIFFERENTIAL_STATEMENTS and VARSEK_DIFFERENTIAL_SEED choose its length and seed).
// VARSEK_DIFFERENTIAL_REPLAY names a file of statements to run on both sides instead, one a
// line, the SQLite text after "|||" where it differs, each outcome printed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/query_result.h"
#include "tests/sql/ddl_test_support.h"

namespace varsek::testing {
namespace {

// One statement in both dialects.
struct TwoTexts {
  std::string Varsek;
  std::string Sqlite;
};

TwoTexts Same(const std::string& text) { return {text, text}; }

TwoTexts operator+(const TwoTexts& a, const TwoTexts& b) {
  return {a.Varsek + b.Varsek, a.Sqlite + b.Sqlite};
}

struct TableShape {
  const char* Name;
  bool HasDate;
  bool HasDecimal;
  bool HasWide;
};

const TableShape kTables[] = {
    {"ta", true, true, true},
    {"tb", false, true, false},
    {"tc", true, false, false},
};

const char* const kWords[] = {"apple", "Apple", "APPLE", "pear", "Pear", "kiwi", "fig", "b", "Zed"};
const char* const kDates[] = {"2023-12-31", "2024-01-01", "2024-02-29", "2024-07-15", "2025-03-01"};
const char* const kDecimals[] = {"0.25", "1.50", "2.75", "-1.25", "10.00", "3.33"};

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  int Int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool Chance(int percent) { return Int(1, 100) <= percent; }
  template <class T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[size_t(Int(0, int(N) - 1))];
  }
  const TableShape& Table() { return Pick(kTables); }

  static std::string Quoted(const std::string& text) { return "'" + text + "'"; }

  // The rows of a table: ids 1..n, k with duplicates and NULLs, mixed-case words.
  std::vector<std::string> InsertRows(const TableShape& t, int n) {
    std::vector<std::string> rows;
    for (int id = 1; id <= n; ++id) {
      std::string values = std::to_string(id);
      values += ", " + (Chance(15) ? std::string("NULL") : std::to_string(Int(0, 6)));
      values += ", " + (Chance(15) ? std::string("NULL") : Quoted(Pick(kWords)));
      if (t.HasDate) values += ", " + (Chance(15) ? std::string("NULL") : Quoted(Pick(kDates)));
      if (t.HasDecimal) values += ", " + (Chance(15) ? std::string("NULL") : Pick(kDecimals));
      if (t.HasWide) values += ", " + (Chance(15) ? std::string("NULL") : Quoted(Pick(kWords)));
      rows.push_back(std::string("INSERT INTO ") + t.Name + " VALUES (" + values + ")");
    }
    return rows;
  }

  // A condition on the columns of table t (qualified by `q` when not empty): always TRUE or
  // FALSE in both dialects.
  TwoTexts Condition(const TableShape& t, const std::string& q, int depth = 0) {
    if (depth < 2 && Chance(35)) {
      const int kind = Int(0, 2);
      const TwoTexts left = Condition(t, q, depth + 1);
      if (kind == 2) return {"NOT (" + left.Varsek + ")", "NOT (" + left.Sqlite + ")"};
      const TwoTexts right = Condition(t, q, depth + 1);
      const std::string op = kind == 0 ? " AND " : " OR ";
      return {"(" + left.Varsek + op + right.Varsek + ")",
              "(" + left.Sqlite + op + right.Sqlite + ")"};
    }
    const std::string p = q.empty() ? "" : q + ".";
    switch (Int(0, 13)) {
      case 0:
        return Compare(p + "k", std::to_string(Int(-1, 7)));
      case 1:
        // A Float constant against the integer key.
        return Compare(p + "k", std::to_string(Int(-1, 7)) + (Chance(50) ? ".5" : ".0"));
      case 2:
        return Compare(p + "s", Quoted(Pick(kWords)), true);
      case 3:
        return Compare(p + "id", std::to_string(Int(0, 40)));
      case 4:
        return Same(p + (Chance(50) ? "k" : "s") + (Chance(50) ? " IS NULL" : " IS NOT NULL"));
      case 5: {
        const int low = Int(0, 5);
        const std::string between =
            p + "k BETWEEN " + std::to_string(low) + " AND " + std::to_string(low + Int(0, 3));
        return {between, "COALESCE(" + between + ", 0)"};
      }
      case 6: {
        const std::string in = p + "k IN (" + std::to_string(Int(0, 6)) + ", " +
                               std::to_string(Int(0, 6)) + ", " + std::to_string(Int(0, 6)) + ")";
        return {in, "COALESCE(" + in + ", 0)"};
      }
      case 7:
        if (t.HasDecimal) return Compare(p + "m", Pick(kDecimals));
        return {"UPPER(" + p + "s) = 'APPLE'", "COALESCE(UPPER(" + p + "s) = 'APPLE', 0)"};
      case 8:
        if (t.HasDate && Chance(30)) {
          const std::string between =
              p + "d BETWEEN " + Quoted(Pick(kDates)) + " AND " + Quoted(Pick(kDates));
          return {between, "COALESCE(" + between + ", 0)"};
        }
        if (t.HasDate) return Compare(p + "d", Quoted(Pick(kDates)));
        return Compare(p + "s", Quoted(Pick(kWords)), true);
      case 9:
        return {"UPPER(" + p + "s) = 'PEAR'", "COALESCE(UPPER(" + p + "s) = 'PEAR', 0)"};
      case 10: {
        // A NULL constant compares as a value; in a list it matches the NULL key.
        const std::string column = p + (Chance(50) ? "k" : "s");
        if (Chance(50)) {
          const bool equal = Chance(50);
          return {column + (equal ? " = NULL" : " <> NULL"),
                  column + (equal ? " IS NULL" : " IS NOT NULL")};
        }
        const std::string a = std::to_string(Int(0, 6));
        const std::string b = std::to_string(Int(0, 6));
        return {p + "k IN (" + a + ", NULL, " + b + ")",
                "(" + p + "k IS " + a + " OR " + p + "k IS NULL OR " + p + "k IS " + b + ")"};
      }
      case 11:
        // Two columns of one row, of different numeric types where the table has a decimal.
        return Compare(p + "k", p + (t.HasDecimal && Chance(60) ? "m" : "id"));
      case 12: {
        // Prefix patterns become compare operators, the others are matched.
        static const char* const kPatterns[] = {"'a%'",  "'A%'",   "'P%'", "'%e'", "'_ear'",
                                                "'%p%'", "'pe%r'", "'%'",  "'Zed'"};
        const std::string pattern = Pick(kPatterns);
        const std::string like = p + "s LIKE " + pattern;
        if (Chance(30)) return {p + "s NOT LIKE " + pattern, "NOT COALESCE(" + like + ", 0)"};
        return {like, "COALESCE(" + like + ", 0)"};
      }
      default:
        return Compare("COALESCE(" + p + "k, -1)", std::to_string(Int(-1, 6)));
    }
  }

  TwoTexts Compare(const std::string& column, const std::string& value, bool text = false) {
    static const char* const kOps[] = {"=", "<>", "<", ">", "<=", ">="};
    const std::string op = Pick(kOps);
    const std::string varsek = column + " " + op + " " + value;
    if (op == "=") return {varsek, column + " IS " + value};
    if (op == "<>") return {varsek, column + " IS NOT " + value};
    if (text) return {varsek, "COALESCE(" + column + ", '') " + op + " " + value};
    return {varsek, "COALESCE(" + varsek + ", 0)"};
  }

  std::string Columns(const TableShape& t, const std::string& q) {
    const std::string p = q.empty() ? "" : q + ".";
    std::string columns = p + "id, " + p + "k, " + p + "s";
    if (t.HasDate) columns += ", " + p + "d";
    if (t.HasDecimal) columns += ", " + p + "m";
    if (t.HasWide) columns += ", " + p + "w";
    return columns;
  }

  // A SELECT; `ordered` tells whether its rows come in a defined order.
  TwoTexts Select(bool& ordered) {
    ordered = false;
    order_keys_ = 0;
    const TableShape& t = Table();
    switch (Int(0, 16)) {
      case 15:
        return IndexOrder(t);
      case 0:
      case 1: {
        const TwoTexts c = Condition(t, "");
        return Same("SELECT " + Columns(t, "") + " FROM " + t.Name + " WHERE ") + c;
      }
      case 2: {
        // Joins of every kind on k (NULL joins NULL in this dialect).
        static const char* const kKinds[] = {"INNER JOIN", "LEFT OUTER JOIN", "RIGHT OUTER JOIN"};
        const TableShape& u = Table();
        const std::string kind = Pick(kKinds);
        const std::string sqlite_kind = kind == "INNER JOIN"        ? "INNER JOIN"
                                        : kind == "LEFT OUTER JOIN" ? "LEFT JOIN"
                                                                    : "RIGHT JOIN";
        const TwoTexts c = Chance(50) ? Condition(t, "x") : Condition(u, "y");
        return TwoTexts{"SELECT x.id, x.k, y.id, y.s FROM " + std::string(t.Name) + " x " + kind +
                            " " + u.Name + " y ON x.k = y.k WHERE ",
                        "SELECT x.id, x.k, y.id, y.s FROM " + std::string(t.Name) + " x " +
                            sqlite_kind + " " + u.Name + " y ON x.k IS y.k WHERE "} +
               c;
      }
      case 3: {
        const TableShape& u = Table();
        const TwoTexts c = Condition(u, "z");
        return TwoTexts{"SELECT x.id, z.id FROM " + std::string(t.Name) + " x, " + u.Name +
                            " z WHERE x.s = z.s AND ",
                        "SELECT x.id, z.id FROM " + std::string(t.Name) + " x, " + u.Name +
                            " z WHERE x.s IS z.s AND "} +
               c;
      }
      case 4: {
        const std::string group = Chance(50) ? "k" : Chance(60) ? "s" : "k, s";
        const std::string sum = t.HasDecimal ? "SUM(m)" : "SUM(k)";
        const TwoTexts c = Condition(t, "");
        TwoTexts having = Same("");
        if (Chance(40)) having = Same(" HAVING COUNT(*) > " + std::to_string(Int(0, 4)));
        return Same("SELECT " + group + ", COUNT(*), COUNT(k), " + sum + ", MIN(s), MAX(id) FROM " +
                    t.Name + " WHERE ") +
               c + Same(" GROUP BY " + group) + having;
      }
      case 5: {
        const TwoTexts c = Condition(t, "");
        return Same("SELECT DISTINCT k, s FROM " + std::string(t.Name) + " WHERE ") + c;
      }
      case 6: {
        ordered = true;
        const TwoTexts c = Condition(t, "");
        TwoTexts order = Same(Chance(50) ? "k DESC, id" : "s, id DESC");
        // Letters without regard to case (the words have no characters between the cases).
        if (Chance(25)) order = {"s, id NOCASE", "s COLLATE NOCASE, id"};
        const std::string top = std::to_string(Int(0, 8));
        return Same("SELECT id, k, s FROM " + std::string(t.Name) + " WHERE ") + c +
               Same(" ORDER BY ") + order +
               (Chance(30) ? TwoTexts{" TOP " + top, " LIMIT " + top} : Same(""));
      }
      case 7: {
        static const char* const kSetOps[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
        const TableShape& u = Table();
        const std::string column = Chance(50) ? "k" : "s";
        const TwoTexts c1 = Condition(t, "");
        const TwoTexts c2 = Condition(u, "");
        return Same("SELECT " + column + " FROM " + t.Name + " WHERE ") + c1 +
               Same(std::string(" ") + Pick(kSetOps) + " SELECT " + column + " FROM " + u.Name +
                    " WHERE ") +
               c2;
      }
      case 9:
        return WideSelect(ordered);
      case 10:
        return ConstantGroups(t);
      case 11:
        return RunningSum(t, ordered);
      case 12:
        return SetOperation(t, ordered);
      case 13:
        return Join(t);
      case 14:
        return Computed(t, ordered);
      default: {
        const TableShape& u = Table();
        const TwoTexts c = Condition(u, "");
        const bool negated = Chance(40);
        // The same column, or columns of different types that compare ("=" rules).
        std::string column = Chance(50) ? "k" : "s";
        std::string inner = column;
        if (Chance(40)) {
          switch (Int(0, 3)) {
            case 0:
              column = "k";
              inner = u.HasDecimal ? "m" : "id";
              break;
            case 1:
              column = t.HasDecimal ? "m" : "id";
              inner = "k";
              break;
            case 2:
              column = t.HasDate && u.HasDate ? "d" : "id";
              inner = t.HasDate && u.HasDate ? "d" : "k";
              break;
            default:
              column = "id";
              inner = u.HasDecimal ? "m" : "k";
              break;
          }
        }
        const TwoTexts in = InSubQuery(column, u, c, inner);
        return TwoTexts{"SELECT id FROM " + std::string(t.Name) + " WHERE " +
                            (negated ? "NOT " : "") + "(",
                        "SELECT id FROM " + std::string(t.Name) + " WHERE " +
                            (negated ? "NOT " : "") + "("} +
               in + Same(")");
      }
    }
  }

  // The number of leading columns the last SELECT is ordered by when rows with equal keys may
  // come in any order (0: the whole row is ordered, or none of it).
  size_t OrderKeys() const { return order_keys_; }

  // Ordered by the columns of an index (ascending, descending, compound, case-insensitive),
  // which may serve the order of a live result; rows with equal keys come in any order.
  TwoTexts IndexOrder(const TableShape& t) {
    const TwoTexts c = Condition(t, "");
    TwoTexts order;
    switch (Int(0, 4)) {
      case 0:
        order = Same(Chance(50) ? "k" : "k DESC");
        break;
      case 1:
        order = Same(t.HasDate ? (Chance(50) ? "d DESC" : "d") : "id DESC");
        break;
      case 2:
        order = Same(t.HasDecimal ? (Chance(50) ? "m" : "m DESC") : "k, s");
        break;
      case 3:
        order = {"s NOCASE", "s COLLATE NOCASE"};
        break;
      default:
        order = Same(t.HasDate ? "d, s" : "k, s");
        break;
    }
    // The key columns first: the columns named in the ORDER BY.
    std::string keys = order.Sqlite;
    for (const char* word : {" COLLATE NOCASE", " DESC"})
      for (size_t at; (at = keys.find(word)) != std::string::npos;) keys.erase(at, strlen(word));
    order_keys_ = size_t(std::count(keys.begin(), keys.end(), ',')) + 1;
    // Letters without regard to case compare as keys only in their upper-case form.
    if (order.Sqlite == "s COLLATE NOCASE")
      return Same("SELECT UPPER(s), s, id, k FROM " + std::string(t.Name) + " WHERE ") + c +
             Same(" ORDER BY ") + order;
    return Same("SELECT " + keys + ", id, k FROM " + std::string(t.Name) + " WHERE ") + c +
           Same(" ORDER BY ") + order;
  }

  // column IN (SELECT inner FROM u WHERE c); inner is column when not given.
  TwoTexts InSubQuery(const std::string& column, const TableShape& u, const TwoTexts& c,
                      std::string inner = "") {
    if (inner.empty()) inner = column;
    return {column + " IN (SELECT " + inner + " FROM " + u.Name + " WHERE " + c.Varsek + ")",
            "COALESCE(" + column + " IN (SELECT " + inner + " FROM " + u.Name + " WHERE " + inner +
                " IS NOT NULL AND (" + c.Sqlite + ")), 0)"};
  }

  // Wide strings grouped, ordered and made distinct (only ta has them).
  TwoTexts WideSelect(bool& ordered) {
    const TableShape& t = kTables[0];
    const TwoTexts c = Condition(t, "");
    switch (Int(0, 2)) {
      case 0:
        return Same("SELECT w, COUNT(*), COUNT(k), MIN(s), MAX(id) FROM ta WHERE ") + c +
               Same(" GROUP BY w");
      case 1:
        ordered = true;
        return Same("SELECT id, w, s FROM ta WHERE ") + c +
               Same(Chance(50) ? " ORDER BY w, id" : " ORDER BY w DESC, id DESC");
      default:
        return Same("SELECT DISTINCT w, k FROM ta WHERE ") + c;
    }
  }

  // Aggregates next to constant columns, over groups that are often empty: without GROUP BY
  // one row even when no row qualifies, with GROUP BY no row.
  TwoTexts ConstantGroups(const TableShape& t) {
    TwoTexts c = Condition(t, "");
    if (Chance(50)) c = c + Same(" AND id > 1000");
    const std::string sum = t.HasDecimal ? "SUM(m)" : "SUM(k)";
    const std::string extreme = t.HasDate ? "MAX(d)" : "MIN(k)";
    if (Chance(50))
      return Same("SELECT 'c', 7, COUNT(*), COUNT(s), MIN(s), " + sum + ", " + extreme + " FROM " +
                  t.Name + " WHERE ") +
             c;
    return Same("SELECT k, 'c', COUNT(*), " + sum + ", 7 FROM " + std::string(t.Name) + " WHERE ") +
           c + Same(" GROUP BY k");
  }

  // RUNSUM: a running total in result order (the group order, or the ORDER BY), after HAVING;
  // SQLite's window sum over the groups in the same order.
  TwoTexts RunningSum(const TableShape& t, bool& ordered) {
    static const char* const kGroups[] = {"k", "s", "id", "d"};
    std::string group = Pick(kGroups);
    if (group == "d" && !t.HasDate) group = "k";
    const std::string value = t.HasDecimal && Chance(50) ? "m" : Chance(50) ? "id" : "k";
    const TwoTexts c = Condition(t, "");
    const std::string having =
        Chance(30) ? " HAVING COUNT(*) > " + std::to_string(Int(0, 2)) : std::string();
    std::string order;
    if (Chance(50)) {
      ordered = true;
      order = Chance(50) ? " DESC" : "";
    }
    const std::string tail = " GROUP BY " + group + having;
    return TwoTexts{
               "SELECT " + group + ", RUNSUM(" + value + "), COUNT(*) FROM " + t.Name + " WHERE ",
               "SELECT " + group + ", SUM(SUM(" + value + ")) OVER (ORDER BY " + group + order +
                   " ROWS UNBOUNDED PRECEDING), COUNT(*) FROM " + t.Name + " WHERE "} +
           c + Same(tail + (ordered ? " ORDER BY " + group + order : ""));
  }

  // Two or three parts over columns of the same or of convertible types (a later part's
  // values take the first part's column type, so an integer column never comes first against
  // a decimal one), optionally ordered as a whole.
  TwoTexts SetOperation(const TableShape& t, bool& ordered) {
    static const char* const kSetOps[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
    const int parts = Chance(40) ? 3 : 2;
    std::vector<const TableShape*> tables = {&t};
    for (int i = 1; i < parts; ++i) tables.push_back(&Table());
    bool all_decimal = true, all_date = true;
    for (const TableShape* u : tables) {
      all_decimal = all_decimal && u->HasDecimal;
      all_date = all_date && u->HasDate;
    }
    std::vector<std::string> first;
    switch (Int(0, 4)) {
      case 0:
        first = {"k", "s"};
        break;
      case 1:
        first = {all_decimal ? "m" : "id"};
        break;
      case 2:
        first = {all_date ? "d" : "s", "k"};
        break;
      case 3:
        first = {"s"};
        break;
      default:
        first = {t.HasDecimal ? "m" : "k"};
        break;
    }
    TwoTexts sql = Same("");
    for (int i = 0; i < parts; ++i) {
      const TableShape& u = *tables[size_t(i)];
      std::string columns;
      for (size_t n = 0; n < first.size(); ++n) {
        std::string column = first[n];
        // A decimal first column takes the integer key of a later table.
        if (i > 0 && column == "m" && (!u.HasDecimal || Chance(30))) column = "k";
        columns += (n ? ", " : "") + column;
      }
      if (i > 0) sql = sql + Same(std::string(" ") + Pick(kSetOps) + " ");
      sql = sql + Same("SELECT " + columns + " FROM " + u.Name + " WHERE ") + Condition(u, "");
    }
    if (Chance(40)) {
      ordered = true;
      sql = sql + Same(first.size() == 2 ? " ORDER BY 1, 2" : " ORDER BY 1");
    }
    return sql;
  }

  // Joins with conditions in ON beside the key, on strings or on columns of different
  // numeric types, and chains of three tables.
  TwoTexts Join(const TableShape& t) {
    static const char* const kKinds[] = {"INNER JOIN", "LEFT OUTER JOIN", "RIGHT OUTER JOIN"};
    const auto sqlite_kind = [](const std::string& kind) {
      return kind == "INNER JOIN"        ? "INNER JOIN"
             : kind == "LEFT OUTER JOIN" ? "LEFT JOIN"
                                         : "RIGHT JOIN";
    };
    const TableShape& u = Table();
    const std::string kind = Pick(kKinds);
    std::string on = Chance(50) ? "k" : "s";
    std::string on_inner = on;
    if (on == "k" && u.HasDecimal && Chance(40)) on_inner = "m";
    TwoTexts sql{"SELECT x.id, x.k, y.id, y.s FROM " + std::string(t.Name) + " x " + kind + " " +
                     u.Name + " y ON x." + on + " = y." + on_inner,
                 "SELECT x.id, x.k, y.id, y.s FROM " + std::string(t.Name) + " x " +
                     sqlite_kind(kind) + " " + u.Name + " y ON x." + on + " IS y." + on_inner};
    if (Chance(20)) {
      // Conditions that no index lookup answers: an OR of two keys, a comparison of order.
      if (Chance(50))
        sql = sql + Same(" OR x.s = y.s");
      else
        sql =
            TwoTexts{sql.Varsek.substr(0, sql.Varsek.find(" ON ")) + " ON x.k > y.k",
                     sql.Sqlite.substr(0, sql.Sqlite.find(" ON ")) + " ON COALESCE(x.k > y.k, 0)"};
      sql.Sqlite.replace(sql.Sqlite.find(" ON ") + 4, 0, "(");
      sql = sql + TwoTexts{"", ")"};
      sql.Varsek.replace(sql.Varsek.find(" ON ") + 4, 0, "(");
      sql = sql + TwoTexts{")", ""};
    }
    if (Chance(50))
      sql = sql + Same(" AND ") + (Chance(50) ? Condition(u, "y") : Condition(t, "x"));
    if (Chance(40)) {
      // A third table joined to the first (the chain may not lead back to a right outer join).
      const TableShape& v = Table();
      const std::string third = kind == "RIGHT OUTER JOIN" ? "INNER JOIN" : Pick(kKinds);
      sql.Varsek =
          "SELECT x.id, x.k, y.id, y.s, z.id" + sql.Varsek.substr(sql.Varsek.find(" FROM"));
      sql.Sqlite =
          "SELECT x.id, x.k, y.id, y.s, z.id" + sql.Sqlite.substr(sql.Sqlite.find(" FROM"));
      sql =
          sql + TwoTexts{" " + third + " " + v.Name + " z ON x.k = z.k",
                         std::string(" ") + sqlite_kind(third) + " " + v.Name + " z ON x.k IS z.k"};
    }
    sql = sql + Same(" WHERE ") + (Chance(50) ? Condition(t, "x") : Condition(u, "y"));
    // A condition on both tables, evaluated on each joined row.
    if (Chance(25)) sql = sql + Same(Chance(50) ? " AND " : " OR ") + Compare("x.id", "y.id");
    return sql;
  }

  // Computed columns (date and decimal arithmetic, EXTRACT), HAVING over aggregates, and
  // DISTINCT and ORDER BY over dates and decimals.
  TwoTexts Computed(const TableShape& t, bool& ordered) {
    const TwoTexts c = Condition(t, "");
    switch (Int(0, 3)) {
      case 0: {
        TwoTexts columns = Same("id, k + 1, s + 'x'");
        columns.Sqlite = "id, k + 1, COALESCE(s, '') || 'x'";
        if (t.HasDate)
          columns = columns + TwoTexts{", d + 1, d - 31, d + k, EXTRACT(MONTH FROM d)",
                                       ", date(d, '+1 days'), date(d, '-31 days'), "
                                       "date(d, k || ' days'), CAST(strftime('%m', d) AS INTEGER)"};
        if (t.HasDecimal) columns = columns + Same(", m * 2, m + k, m - 0.25, -m");
        return Same("SELECT ") + columns + Same(" FROM " + std::string(t.Name) + " WHERE ") + c;
      }
      case 1: {
        // HAVING on aggregates of the result; a NULL text aggregate reads as empty there.
        const std::string group = Chance(50) ? "k" : "s";
        const std::string sum = t.HasDecimal ? "SUM(m)" : "SUM(id)";
        const std::string limit = t.HasDecimal ? Pick(kDecimals) : std::to_string(Int(1, 40));
        TwoTexts having;
        switch (Int(0, 2)) {
          case 0:
            having = {" HAVING " + sum + " > " + limit,
                      " HAVING COALESCE(" + sum + " > " + limit + ", 0)"};
            break;
          case 1: {
            const std::string word = Quoted(Pick(kWords));
            having = {" HAVING MIN(s) < " + word, " HAVING COALESCE(MIN(s), '') < " + word};
            break;
          }
          default:
            having = Same(" HAVING MAX(id) >= " + std::to_string(Int(1, 40)) + " AND COUNT(*) < 4");
            break;
        }
        return Same("SELECT " + group + ", " + sum + ", MIN(s), MAX(id), COUNT(*) FROM " + t.Name +
                    " WHERE ") +
               c + Same(" GROUP BY " + group) + having;
      }
      case 2: {
        std::string columns = "k";
        if (t.HasDate) columns += ", d";
        if (t.HasDecimal) columns += ", m";
        return Same("SELECT DISTINCT " + columns + " FROM " + std::string(t.Name) + " WHERE ") + c;
      }
      default: {
        ordered = true;
        std::string order = t.HasDate ? (Chance(50) ? "d DESC" : "d") : "k";
        if (t.HasDecimal) order += Chance(50) ? ", m" : ", m DESC";
        return Same("SELECT id, k" + std::string(t.HasDate ? ", d" : "") +
                    (t.HasDecimal ? ", m" : "") + " FROM " + t.Name + " WHERE ") +
               c + Same(" ORDER BY " + order + ", id");
      }
    }
  }

  // A data statement on table `t`; keys it makes are above `max_id`, the largest of the table,
  // so that they never meet one another (which of two colliding changes fails depends on the
  // order the rows are changed in, which the dialects do not share).
  TwoTexts DataStatement(const TableShape& t, int64_t max_id, int rows, bool in_transaction,
                         bool& interval_used) {
    const std::string name = t.Name;
    const std::string interval =
        Chance(20) ? " COMMIT INTERVAL " + std::to_string(Int(1, 4)) + (Chance(20) ? " FLUSH" : "")
                   : "";
    interval_used = !interval.empty();
    const TwoTexts c = Condition(t, "");
    if (!in_transaction && !interval_used && Chance(8)) {
      // A statement that fails on a key whichever row it changes first, and changes nothing:
      // every key it makes is taken, or two rows get the same one.
      if (Chance(50))
        return Same("INSERT INTO " + name + " (id, k, s) SELECT id, k, s FROM " + name +
                    " WHERE ") +
               c;
      const std::string id = std::to_string(Int(1, 40));
      return Same("UPDATE " + name + " SET id = " + id + " WHERE id <> " + id + " AND ") + c;
    }
    const std::string base = std::to_string(max_id + 1);
    const int kind = rows < 15 ? 3 : Int(0, 8);
    switch (kind) {
      case 0:
      case 1: {
        static const char* const kAssignments[] = {
            "k = k + 1",    "k = k - 2",    "k = 3",      "k = NULL",
            "s = UPPER(s)", "s = LOWER(s)", "s = 'Pear'", "k = k + 1, s = 'b'"};
        TwoTexts assignment = Same(Pick(kAssignments));
        if (Chance(15)) assignment = Same("id = id + " + base);
        if (t.HasDecimal && Chance(15)) assignment = Same(Chance(50) ? "m = m + 1.25" : "m = NULL");
        if (t.HasDate && Chance(15))
          assignment = Chance(50) ? TwoTexts{"d = d + 1", "d = date(d, '+1 days')"}
                                  : Same("d = NULL, k = 2");
        if (t.HasWide && Chance(15)) assignment = Same(Chance(50) ? "w = s" : "w = NULL");
        return Same("UPDATE " + name + " SET ") + assignment + Same(" WHERE ") + c +
               TwoTexts{interval, ""};
      }
      case 2:
        return Same("DELETE FROM " + name + " WHERE ") + c + TwoTexts{interval, ""};
      case 3: {
        const TableShape& u = Table();
        const TwoTexts cu = Condition(u, "");
        // The columns both tables have.
        std::string columns = "k, s";
        if (t.HasDate && u.HasDate && Chance(60)) columns += ", d";
        if (t.HasDecimal && u.HasDecimal && Chance(60)) columns += ", m";
        if (t.HasWide && u.HasWide && Chance(60)) columns += ", w";
        if (Chance(25))
          // One row per group, its key from the group's largest id.
          return Same("INSERT INTO " + name + " (id, k, s) SELECT MAX(id) + " + base +
                      ", k, MIN(s) FROM " + u.Name + " WHERE ") +
                 cu + Same(" GROUP BY k") + TwoTexts{interval, ""};
        return Same("INSERT INTO " + name + " (id, " + columns + ") SELECT id + " + base + ", " +
                    columns + " FROM " + u.Name + " WHERE ") +
               cu + TwoTexts{interval, ""};
      }
      case 4: {
        const TableShape& u = Table();
        const TwoTexts cu = Condition(u, "");
        return Same("DELETE FROM " + name + " WHERE ") + InSubQuery("k", u, cu) +
               TwoTexts{interval, ""};
      }
      case 5: {
        const TableShape& u = Table();
        const TwoTexts cu = Condition(u, "");
        return Same("UPDATE " + name + " SET s = 'Zed' WHERE ") + InSubQuery("s", u, cu) +
               TwoTexts{interval, ""};
      }
      default:
        return KeyWalk(t, base) + TwoTexts{interval, ""};
    }
  }

  // An UPDATE that changes the column its condition selects by, so that it walks the index it
  // changes (ascending, descending, unique, compound or case-insensitive): every selected row
  // is changed once, however its new key moves in the index.
  TwoTexts KeyWalk(const TableShape& t, const std::string& base) {
    const std::string update = "UPDATE " + std::string(t.Name) + " SET ";
    switch (Int(0, 4)) {
      case 0: {
        static const char* const kAssignments[] = {"k = k + 1", "k = k - 1", "k = 6 - k",
                                                   "k = k + 3, s = 'fig'"};
        TwoTexts c = Chance(30) ? Condition(t, "") : Compare("k", std::to_string(Int(0, 6)));
        // With a string condition beside it the compound index (k, s) serves.
        if (Chance(30)) c = c + Same(" AND ") + Compare("s", Quoted(Pick(kWords)), true);
        // The keys to change read from the table itself, before any of them changes.
        if (Chance(20)) c = InSubQuery("k", t, c);
        return Same(update + Pick(kAssignments) + " WHERE ") + c;
      }
      case 1: {
        static const char* const kAssignments[] = {"s = UPPER(s)", "s = LOWER(s)", "s = 'b'",
                                                   "s = 'apple'"};
        const TwoTexts c = Chance(40)
                               ? TwoTexts{"UPPER(s) = 'APPLE'", "COALESCE(UPPER(s) = 'APPLE', 0)"}
                               : Compare("s", Quoted(Pick(kWords)), true);
        return Same(update + Pick(kAssignments) + " WHERE ") + c;
      }
      case 2:
        if (t.HasDate) {
          const bool later = Chance(50);
          return TwoTexts{update + (later ? "d = d + 1" : "d = d - 30") + " WHERE ",
                          update + (later ? "d = date(d, '+1 days')" : "d = date(d, '-30 days')") +
                              " WHERE "} +
                 Compare("d", Quoted(Pick(kDates)));
        }
        [[fallthrough]];
      case 3:
        if (t.HasDecimal)
          return Same(update + (Chance(50) ? "m = m + 1.25" : "m = 0 - m") + " WHERE ") +
                 Compare("m", Pick(kDecimals));
        [[fallthrough]];
      default:
        return Same(update + "id = id + " + base + " WHERE ") +
               Compare("id", std::to_string(Int(0, 40)));
    }
  }

 private:
  std::mt19937 random_;
  size_t order_keys_ = 0;
};

struct Outcome {
  bool Failed = false;
  std::string Error;
  std::vector<std::string> Rows;
  uint32_t Affected = 0;
};

// Numbers compare as numbers; anything else as text.
bool SameValue(const std::string& a, const std::string& b) {
  if (a == b) return true;
  char* end_a = nullptr;
  char* end_b = nullptr;
  const double x = std::strtod(a.c_str(), &end_a);
  const double y = std::strtod(b.c_str(), &end_b);
  if (a.empty() || b.empty() || *end_a != 0 || *end_b != 0) return false;
  return std::fabs(x - y) <= 1e-6 * std::max(1.0, std::fabs(x));
}

bool SameRows(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Rows are values separated by "\x1f".
    std::vector<std::string> x, y;
    for (const auto& [row, out] : {std::pair{&a[i], &x}, std::pair{&b[i], &y}}) {
      size_t start = 0;
      for (;;) {
        const size_t at = row->find('\x1f', start);
        out->push_back(row->substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + 1;
      }
    }
    if (x.size() != y.size()) return false;
    for (size_t v = 0; v < x.size(); ++v)
      if (!SameValue(x[v], y[v])) return false;
  }
  return true;
}

// Numbers written alike on both sides, so that sorting puts equal rows together.
std::string Normal(const std::string& value) {
  char* end = nullptr;
  const double x = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != 0) return value;
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", x == 0 ? 0.0 : x);
  return text;
}

class SqlDifferential : public SqlDdlFixture {
 protected:
  void SetUp() override {
    SqlDdlFixture::SetUp();
    ASSERT_EQ(sqlite3_open(":memory:", &sqlite_), SQLITE_OK);
    // LIKE tells the case of letters apart in this dialect.
    ASSERT_EQ(sqlite3_exec(sqlite_, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(sqlite_); }

  Outcome RunVarsek(const std::string& sql, bool sorted) {
    Outcome outcome;
    try {
      TQueryStatement statement(*directory_);
      statement.PrepareStatement(sql);
      std::unique_ptr<TQueryResult> result = statement.ExecuteStatement();
      outcome.Affected = statement.RowsAffected();
      if (result) outcome.Rows = VarsekRows(result->Cursor());
    } catch (const EVARSEKEngineError& error) {
      outcome.Failed = true;
      outcome.Error = error.what();
    }
    if (sorted) std::sort(outcome.Rows.begin(), outcome.Rows.end());
    return outcome;
  }

  std::vector<std::string> VarsekRows(TDataCursor& cursor) {
    std::vector<TFieldDescriptor> fields;
    for (const TFieldDescriptor& field : cursor.Table()->Fields())
      if (!field.IsSystemField() && !field.Hidden) fields.push_back(field);
    TRecordSource source(engine_, fields);
    std::vector<uint8_t> record(cursor.RecordSize());
    std::vector<std::string> rows;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      source.SetRecord(record.data());
      std::string row;
      for (size_t i = 0; i < fields.size(); ++i) {
        TExpToken column(kTokenKindColumn, 0, fields[i].FieldName);
        column.ColumnName = fields[i].FieldName;
        BindFieldColumn(column, fields);
        source.FetchColumn(column);
        if (i > 0) row += '\x1f';
        row += column.IsNull ? std::string("NULL") : Normal(ValueToText(column, true));
      }
      rows.push_back(row);
    }
    return rows;
  }

  Outcome RunSqlite(const std::string& sql, bool sorted) {
    Outcome outcome;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(sqlite_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      outcome.Failed = true;
      outcome.Error = sqlite3_errmsg(sqlite_);
      return outcome;
    }
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) row += '\x1f';
        const unsigned char* text = sqlite3_column_text(statement, i);
        row += text ? Normal(reinterpret_cast<const char*>(text)) : std::string("NULL");
      }
      outcome.Rows.push_back(row);
    }
    if (step != SQLITE_DONE) {
      outcome.Failed = true;
      outcome.Error = sqlite3_errmsg(sqlite_);
    }
    sqlite3_finalize(statement);
    outcome.Affected = uint32_t(sqlite3_changes(sqlite_));
    if (sorted) std::sort(outcome.Rows.begin(), outcome.Rows.end());
    return outcome;
  }

  void Both(const std::string& sql) {
    ASSERT_FALSE(RunVarsek(sql, false).Failed) << sql;
    ASSERT_FALSE(RunSqlite(sql, false).Failed) << sql;
  }

  static std::string Shown(const Outcome& o) {
    if (o.Failed) return "error: " + o.Error;
    std::string text = std::to_string(o.Rows.size()) + " rows";
    for (size_t i = 0; i < o.Rows.size() && i < 12; ++i) {
      std::string row = o.Rows[i];
      std::replace(row.begin(), row.end(), '\x1f', '|');
      text += "\n    " + row;
    }
    return text;
  }

  // Compares one statement; a difference is recorded with both outcomes.
  void Compare(const TwoTexts& sql, bool ordered, bool data) {
    ++statements_;
    Record(sql, RunVarsek(sql.Varsek, !ordered), RunSqlite(sql.Sqlite, !ordered), data);
  }

  // Compares a SELECT ordered by its first `keys` columns only, whose rows with equal keys may
  // come in any order: the keys in row order, then the rows as a set.
  void CompareOrderedBy(const TwoTexts& sql, size_t keys) {
    ++statements_;
    Outcome mine = RunVarsek(sql.Varsek, false);
    Outcome theirs = RunSqlite(sql.Sqlite, false);
    const auto key_rows = [keys](const Outcome& o) {
      Outcome k = o;
      for (std::string& row : k.Rows) {
        size_t at = std::string::npos;
        for (size_t n = 0, from = 0; n < keys; ++n, from = at + 1)
          if ((at = row.find('\x1f', from)) == std::string::npos) break;
        if (at != std::string::npos) row.resize(at);
      }
      return k;
    };
    if (!Record(sql, key_rows(mine), key_rows(theirs), false)) return;
    std::sort(mine.Rows.begin(), mine.Rows.end());
    std::sort(theirs.Rows.begin(), theirs.Rows.end());
    Record(sql, mine, theirs, false);
  }

  // Records a difference between two outcomes of one statement; true when they agree.
  bool Record(const TwoTexts& sql, const Outcome& mine, const Outcome& theirs, bool data) {
    bool same = mine.Failed == theirs.Failed && (mine.Failed || SameRows(mine.Rows, theirs.Rows));
    if (data && same && !mine.Failed) same = mine.Affected == theirs.Affected;
    // Only a data statement may fail on both sides (a key violation); a query that fails on
    // both is a fault of the generator.
    if (!data && mine.Failed && theirs.Failed) same = false;
    if (same) return true;
    differences_.push_back(sql.Varsek + "\n  SQLite: " + sql.Sqlite + "\n  VARSEK " + Shown(mine) +
                           (data ? " (" + std::to_string(mine.Affected) + " affected)" : "") +
                           "\n  SQLite " + Shown(theirs) +
                           (data ? " (" + std::to_string(theirs.Affected) + " affected)" : ""));
    return false;
  }

  void CreateTables();
  void Replay(const char* file);

  sqlite3* sqlite_ = nullptr;
  uint32_t statements_ = 0;
  std::vector<std::string> differences_;
};

uint32_t EnvironmentNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text ? uint32_t(std::strtoul(text, nullptr, 10)) : fallback;
}

// The tables and indexes both sides start from.
void SqlDifferential::CreateTables() {
  Both(
      "CREATE TABLE ta (id INTEGER, k INTEGER, s VARCHAR(12), d DATE, m DECIMAL(10,2), "
      "w WIDECHAR(8), PRIMARY KEY (id))");
  Both("CREATE TABLE tb (id INTEGER, k INTEGER, s VARCHAR(12), m DECIMAL(10,2), PRIMARY KEY (id))");
  Both("CREATE TABLE tc (id INTEGER, k INTEGER, s VARCHAR(12), d DATE, PRIMARY KEY (id))");
  for (const char* index : {"CREATE INDEX ta_k ON ta (k)", "CREATE INDEX ta_s ON ta (s)",
                            "CREATE INDEX ta_ks ON ta (k, s)", "CREATE INDEX tb_k ON tb (k DESC)",
                            "CREATE INDEX tb_m ON tb (m)", "CREATE INDEX tc_ds ON tc (d, s)",
                            "CREATE INDEX ta_d ON ta (d DESC)", "CREATE INDEX ta_m ON ta (m)",
                            "CREATE UNIQUE INDEX tb_id ON tb (id DESC)",
                            "CREATE UNIQUE INDEX tc_ki ON tc (k DESC, id)"})
    Both(index);
  // Case-insensitive indexes are this dialect's own.
  ASSERT_FALSE(RunVarsek("CREATE NOCASE INDEX ta_sn ON ta (s)", false).Failed);
  ASSERT_FALSE(RunVarsek("CREATE NOCASE INDEX tc_s ON tc (s)", false).Failed);
}

// Replays the statements of the file `file` (one a line; a line may give the SQLite text after
// "|||") on the same empty tables and prints both outcomes, to look at a difference a run
// reported.
void SqlDifferential::Replay(const char* file) {
  CreateTables();
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t split = line.find("|||");
    const TwoTexts sql = split == std::string::npos
                             ? Same(line)
                             : TwoTexts{line.substr(0, split), line.substr(split + 3)};
    const bool ordered = sql.Varsek.find("ORDER BY") != std::string::npos;
    const bool data = sql.Varsek.rfind("SELECT", 0) != 0;
    const Outcome mine = RunVarsek(sql.Varsek, !ordered);
    const Outcome theirs = RunSqlite(sql.Sqlite, !ordered);
    const bool same = Record(sql, mine, theirs, data);
    std::printf("%s %s\n  VARSEK %s (%u affected)\n  SQLite %s (%u affected)\n",
                same ? "same" : "DIFFERENT", line.c_str(), Shown(mine).c_str(), mine.Affected,
                Shown(theirs).c_str(), theirs.Affected);
  }
  EXPECT_TRUE(differences_.empty()) << differences_.size() << " differences";
}

TEST_F(SqlDifferential, AgreesWithSqlite) {
  if (const char* file = std::getenv("VARSEK_DIFFERENTIAL_REPLAY")) return Replay(file);
  const uint32_t seed = EnvironmentNumber("VARSEK_DIFFERENTIAL_SEED", 20261214);
  const uint32_t count = EnvironmentNumber("VARSEK_DIFFERENTIAL_STATEMENTS", 200);
  Generator generator(seed);
  CreateTables();
  int rows[3] = {40, 30, 25};
  for (size_t t = 0; t < 3; ++t)
    for (const std::string& insert : generator.InsertRows(kTables[t], rows[t])) Both(insert);

  // Data statements run on their own or, now and then, a few of them in a transaction that
  // is committed or rolled back (committed when a statement had a COMMIT INTERVAL, whose
  // batches commit the application's transaction too).
  int transaction_left = 0;
  bool interval_inside = false;
  const auto restart = [&](size_t t) {
    // Both start again from the same rows, so that one difference is not counted again.
    Both(std::string("DELETE FROM ") + kTables[t].Name);
    for (const std::string& insert : generator.InsertRows(kTables[t], 30)) Both(insert);
    rows[t] = 30;
  };
  const auto end_transaction = [&](bool commit) {
    const size_t before = differences_.size();
    Compare(commit ? TwoTexts{"COMMIT", "COMMIT"} : TwoTexts{"ROLLBACK", "ROLLBACK"}, false, false);
    transaction_left = 0;
    for (size_t t = 0; t < 3; ++t) {
      const std::string all = std::string("SELECT * FROM ") + kTables[t].Name;
      Compare(Same(all), false, false);
      if (differences_.size() != before) restart(t);
      rows[t] = int(RunSqlite(all, false).Rows.size());
    }
  };
  for (uint32_t n = 0; n < count; ++n) {
    if (generator.Chance(30)) {
      if (transaction_left == 0 && generator.Chance(10)) {
        Compare(TwoTexts{"START TRANSACTION", "BEGIN"}, false, false);
        transaction_left = generator.Int(1, 5);
        interval_inside = false;
      }
      const size_t t = size_t(generator.Int(0, 2));
      const std::string all = std::string("SELECT * FROM ") + kTables[t].Name;
      const Outcome highest =
          RunSqlite(std::string("SELECT MAX(id) FROM ") + kTables[t].Name, false);
      const int64_t max_id = highest.Rows.empty() || highest.Rows[0] == "NULL"
                                 ? 0
                                 : int64_t(std::strtod(highest.Rows[0].c_str(), nullptr));
      if (max_id > 100000000) {
        // Keys stay in the Integer range: the table starts again.
        restart(t);
        continue;
      }
      bool interval_used = false;
      const TwoTexts statement =
          generator.DataStatement(kTables[t], max_id, rows[t], transaction_left > 0, interval_used);
      interval_inside = interval_inside || interval_used;
      const size_t before = differences_.size();
      Compare(statement, false, true);
      // The table as the statement left it.
      Compare(Same(all), false, false);
      if (differences_.size() != before) {
        if (transaction_left > 0) end_transaction(true);
        restart(t);
      }
      rows[t] = int(RunSqlite(all, false).Rows.size());
      if (transaction_left > 0 && --transaction_left == 0)
        end_transaction(interval_inside || generator.Chance(50));
      continue;
    }
    bool ordered = false;
    const TwoTexts select = generator.Select(ordered);
    if (generator.OrderKeys() > 0)
      CompareOrderedBy(select, generator.OrderKeys());
    else
      Compare(select, ordered, false);
  }
  if (transaction_left > 0) end_transaction(true);
  std::string report;
  for (size_t i = 0; i < differences_.size() && i < 20; ++i) report += differences_[i] + "\n\n";
  EXPECT_TRUE(differences_.empty()) << differences_.size() << " differences in " << statements_
                                    << " statements (seed " << seed << "):\n"
                                    << report;
  std::printf("differential: %u statements, %zu differences (seed %u)\n", statements_,
              differences_.size(), seed);
}

}  // namespace
}  // namespace varsek::testing
