// Pieces the executors of the non-SELECT statements share: raising their errors, a cursor on
// the statement's table that is freed on every path, and column lookup by name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"

namespace varsek {

// VARSEK_SQLEXEC with the message as detail.
[[noreturn]] void RaiseExecutionError(TQueryStatement& statement, std::string_view message);
// The verifier's "Expected column name but instead found <name>" at the name's position.
[[noreturn]] void RaiseUnknownColumn(TQueryStatement& statement, std::string_view name,
                                     uint32_t line, uint32_t column);
// A message of the statement's own (VARSEK_SQLPARSE, " in " and the statement's context).
[[noreturn]] void RaiseStatementMessage(TQueryStatement& statement, std::string_view message,
                                        uint32_t line, uint32_t column);

// The database a table name of a statement lies in, and the table's own name (trimmed). The
// name is a table of `own`, or "database\table": the in-memory database by "Memory", `own` by
// its name, else the directory the session's server resolves the name to (or, without one, a
// directory of that name in the current directory). Answers the directory opened for another
// database (one use, which the caller closes with CloseDataDirectory), or none for `own`. A
// name that is a path or reaches beyond a directory raises VARSEK_OSEACCES.
TDataDirectory* OpenTableDatabase(TDataDirectory& own, std::string_view name,
                                  std::string& table_name);

// The file an IMPORT or EXPORT on a table of `directory` reads or writes. A session confined to
// its databases (a server's) takes only a plain name, inside the database's directory
// (VARSEK_OSEACCES otherwise, and always for the in-memory database); a local session takes
// any path, as it runs with its own user's rights.
std::string TransferFileName(const TDataDirectory& directory, std::string_view file_name);

// The directory and table a table name of a statement names (OpenTableDatabase). A directory
// opened here is closed again with the target, so cursors made by Cursor must go first.
class TTableTarget {
 public:
  TTableTarget(TQueryStatement& statement, std::string_view name);
  ~TTableTarget();
  TTableTarget(const TTableTarget&) = delete;
  TTableTarget& operator=(const TTableTarget&) = delete;

  TDataDirectory& Directory() const { return *directory_; }
  const std::string& Name() const { return name_; }
  bool Exists() const;
  // A closed cursor naming the table; opened by the caller when the operation needs it.
  std::unique_ptr<TDataCursor> Cursor() const;

 private:
  TDataDirectory* directory_ = nullptr;
  bool opened_ = false;
  std::string name_;
};

// A table name that must stay in `directory` (the new name of RENAME TABLE, the tables of
// START TRANSACTION WITH): a plain name, or "database\name" for that directory's own
// database; the table name alone. Anything else would move a table or reach another database
// or directory: VARSEK_OSEACCES.
std::string TableNameIn(const TDataDirectory& directory, std::string_view name);

// The percentage of driver rows done, reported by the session's progress step and 100 at the
// end; the hook returns true to stop.
class TStatementProgress {
 public:
  TStatementProgress(TQueryStatement& statement, uint32_t total)
      : hook_(statement.OnProgress),
        step_(std::max<uint16_t>(statement.Directory().Session().ProgressStep(), 1)),
        total_(total) {}

  void SetTotal(uint32_t total) { total_ = total; }

  // Before row `done + 1`: true when the hook asks to stop.
  bool Advance(uint32_t done) {
    if (!hook_ || total_ == 0) return false;
    const uint32_t percent = uint32_t(std::min<uint64_t>(uint64_t(done) * 100 / total_, 99));
    if (percent < reported_ + step_) return false;
    reported_ = percent;
    return hook_(uint8_t(percent));
  }

  void Finish() {
    if (hook_) hook_(100);
  }

 private:
  const std::function<bool(uint8_t)>& hook_;
  uint32_t step_;
  uint32_t total_;
  uint32_t reported_ = 0;
};

// The position (0-based) of the stored field of that name (trimmed, without regard to case),
// or -1.
int FieldIndexOf(std::span<const TFieldDescriptor> fields, std::string_view name);

// Whether a table still has the columns a statement was resolved against: the same names,
// types, sizes and places in the record. A kept resolution (a SELECT's, the selection of UPDATE
// and DELETE, the columns of INSERT ... VALUES) is made afresh when they changed.
bool SameColumns(std::span<const TFieldDescriptor> now, const std::vector<TFieldDescriptor>& then);

// --- column and value resolution of INSERT and UPDATE (statement_insert.cpp) ---

// The columns the statement assigns, resolved against the target's fields ("*" expanded in
// table order); a column of another table or an unknown one is raised at its position.
std::vector<const TFieldDescriptor*> ResolveUpdateColumns(TQueryStatement& statement,
                                                          TDataQuery& query,
                                                          const TSourceTable& target,
                                                          std::span<const TFieldDescriptor> fields);
// "The number of columns must match match the number of values" unless the counts agree.
void CheckValueCount(TQueryStatement& statement, size_t columns, size_t values, uint32_t line,
                     uint32_t column);
// Converts an evaluated value into the column's type and stores it in the record (NULL, BLOB
// bytes or the converted value); `kind` ("INSERT", "UPDATE") names the statement in the
// type-mismatch message.
void WriteColumnValue(TQueryStatement& statement, TDataCursor& cursor, uint8_t* record,
                      const TFieldDescriptor& field, const TExpToken& value, TExpToken& scratch,
                      std::string_view kind);
bool IsAutoIncField(const TFieldDescriptor& field);

// Executes INSERT ... VALUES (statement_insert.cpp).
void ExecuteInsertValues(TQueryStatement& statement);
// Its columns and values resolved and verified against the target table, as a prepare does.
void CheckInsertValues(TQueryStatement& statement);

}  // namespace varsek
