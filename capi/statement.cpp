// Statements of the C interface: prepare, execute and step through the rows, reset and
// finalize, parameters, rows affected, the plan and the AutoInc value of an INSERT.
#include <algorithm>
#include <cstring>
#include <string>

#include "capi/capi_handles.h"
#include "capi/named_parameters.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/inspection.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_parser.h"
#include "engine/remote/remote_statement.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/ascii_text.h"
#include "engine/util/little_endian.h"
#include "tools/varsek_sql_output.h"

namespace varsek::capi {

namespace {

// "VARCHAR(20)", "DECIMAL(10,2)", "INTEGER": the column's type as a definition writes it.
std::string DeclaredType(const TFieldDescriptor& field) {
  // SqlTypeName gives the bare type name. Only types that IsSizedType accepts get a "(size)"
  // suffix; a decimal gets its "(size,scale)" from the next check instead, so a BCD field of size
  // 10 and scale 2 ends as "...(10,2)".
  std::string text(SqlTypeName(field.FieldType, field.FieldSubType));
  if (IsSizedType(field.FieldType)) text += "(" + std::to_string(field.FieldSize) + ")";
  // A result table keeps no precision for a computed decimal (size 0).
  if (field.FieldType == kTypeBcd && field.FieldSize > 0)
    text += "(" + std::to_string(field.FieldSize) + "," + std::to_string(field.FieldScale) + ")";
  return text;
}

// The parameter block from the bound values: one descriptor and one entry per parameter, the
// storage of the previous execution reused.
void BuildParameterBlock(varsek_stmt& stmt) {
  // Descriptors was sized once at prepare to one per parameter, the same count as Bound, so index
  // i is always in range; only Values and Blobs are rebuilt, and clearing them keeps their
  // capacity.
  TParameterBlock& block = stmt.Block;
  block.Values.clear();
  block.Blobs.clear();
  for (size_t i = 0; i < stmt.Bound.size(); ++i) {
    const TBoundValue& bound = stmt.Bound[i];
    TFieldDescriptor& descriptor = block.Descriptors[i];
    descriptor.FieldType = bound.Type;  // 0: a NULL of no type, which fits any column
    descriptor.FieldSubType = bound.SubType;
    descriptor.ScaleCopy = bound.Scale;
    // Each entry in Values is one flag byte followed by PhysicalSize data bytes, and FieldOffset
    // points at the flag byte.
    descriptor.FieldOffset = uint16_t(block.Values.size());
    // A NULL takes two bytes, flag 0 and a zero data byte, with PhysicalSize 1.
    if (bound.Type == 0) {
      descriptor.PhysicalSize = 1;
      block.Values.insert(block.Values.end(), {0, 0});
      continue;
    }
    // Flag 1 marks a present value.
    block.Values.push_back(1);
    // A blob's data lives in Blobs; Values holds an 8-byte reference, the length in the low four
    // bytes and the Blobs index in the high four. For example, the second blob bound, 300 bytes
    // long, is written as (300, 1).
    if (bound.Type == kTypeBlob) {
      descriptor.PhysicalSize = 8;
      uint8_t reference[8];
      le::PutU32(reference, uint32_t(bound.Bytes.size()));
      le::PutU32(reference + 4, uint32_t(block.Blobs.size()));
      block.Values.insert(block.Values.end(), reference, reference + 8);
      block.Blobs.push_back(bound.Bytes);
    } else {
      // Other types are copied as the bind call encoded them, so the data length is the encoded
      // size: 4 for an integer, or 4 for the text "abc" with its trailing zero byte.
      descriptor.PhysicalSize = uint16_t(bound.Bytes.size());
      block.Values.insert(block.Values.end(), bound.Bytes.begin(), bound.Bytes.end());
    }
  }
}

// Whether the result shows the columns read before (names, types and places in the row).
bool SameColumns(const TDataCursor& cursor, const std::vector<TFieldDescriptor>& columns) {
  // Visible columns are compared in order with the cached list, and an extra or a missing column
  // counts as a difference.
  size_t next = 0;
  for (const TFieldDescriptor& field : cursor.Fields()) {
    if (field.Hidden || tool::IsHiddenResultColumn(field.FieldName)) continue;
    if (next == columns.size()) return false;
    const TFieldDescriptor& known = columns[next++];
    if (field.FieldType != known.FieldType || field.FieldSubType != known.FieldSubType ||
        field.FieldSize != known.FieldSize || field.FieldScale != known.FieldScale ||
        field.FieldOffset != known.FieldOffset || field.FieldName != known.FieldName)
      return false;
  }
  // The requirement next > 0 makes an empty cached list never match, so the first execution always
  // reads the columns, and so does every execution of a result with no visible columns.
  return next == columns.size() && next > 0;
}

// The parameter block is built and bound before each execution. Changes and the plan are recorded
// even when the statement yields no result set.
void Execute(varsek_stmt& stmt) {
  TQueryStatement& statement = *stmt.Statement;
  BuildParameterBlock(stmt);
  BindParameters(statement, stmt.Block);
  stmt.Result = statement.ExecuteStatement(stmt.WantPlan);
  stmt.Changes = statement.RowsAffected();
  if (stmt.WantPlan) stmt.Plan = statement.PlanText();
  if (!stmt.Result) return;
  TDataCursor& cursor = stmt.Result->Cursor();
  // A table altered between two executions changes the columns: they are read afresh.
  if (!SameColumns(cursor, stmt.Columns)) {
    stmt.Columns = tool::ResultColumns(cursor);
    stmt.DeclTypes.clear();
    for (const TFieldDescriptor& column : stmt.Columns)
      stmt.DeclTypes.push_back(DeclaredType(column));
    stmt.ValueCache.assign(stmt.Columns.size(), std::string());
    stmt.ValueCacheRow.assign(stmt.Columns.size(), 0);
  }
  // The row buffer is resized on every execution, whether or not the columns changed.
  stmt.Row.resize(cursor.RecordSize());
}

// Whether the INSERT's table numbers its rows with an AutoInc column, asked once per statement.
bool TargetHasAutoInc(varsek_stmt& stmt) {
  // A negative AutoIncTable means the table has not been asked yet; the bool result stores 1 or 0.
  // A read-only cursor is opened only to read the field list. The answer is kept for the
  // statement's life.
  if (stmt.AutoIncTable < 0) {
    TDataCursor cursor(*stmt.Connection->Directory);
    cursor.SetTableName(stmt.Statement->TargetTableName());
    cursor.OpenCursor({.ReadOnly = true});
    const auto fields = TableFields(*cursor.Table());
    stmt.AutoIncTable = std::any_of(fields.begin(), fields.end(), [](const TFieldDescriptor& f) {
      return f.FieldType == kTypeInteger && f.FieldSubType == kSubtypeAutoInc;
    });
    cursor.CloseCursor();
  }
  return stmt.AutoIncTable == 1;
}

// A local directory answers from its own session. A remote one runs SELECT @@IDENTITY and reads
// the first field of the first row, giving 0 when no row comes back.
int64_t LastIdentity(varsek_stmt& stmt) {
  TDataDirectory& directory = *stmt.Connection->Directory;
  if (!directory.IsRemote()) return directory.Session().LastIdentity();
  // The server's session numbered the row: ask it.
  const std::unique_ptr<TQueryStatement> identity_made = MakeQueryStatement(directory);
  TQueryStatement& identity = *identity_made;
  identity.PrepareStatement("SELECT @@IDENTITY");
  const std::unique_ptr<TQueryResult> result = identity.ExecuteStatement();
  TDataCursor& cursor = result->Cursor();
  std::vector<uint8_t> row(cursor.RecordSize());
  if (cursor.GetNextRecord(row.data()) != 0) return 0;
  return GetInt(row.data(), cursor.Fields()[0]);
}

// Erase-remove drops every entry equal to this statement's address from the connection's list.
void Unregister(varsek_stmt& stmt) {
  auto& list = stmt.Connection->Statements;
  list.erase(std::remove(list.begin(), list.end(), &stmt), list.end());
}

}  // namespace

// The result is freed before the statement, each in its own try block, so a throw from the first
// still lets the second go and nothing escapes this noexcept function.
void ReleaseStatement(varsek_stmt& stmt) noexcept {
  try {
    stmt.Result.reset();
  } catch (...) {
    // Freeing a result closes its cursor; the statement goes anyway.
  }
  try {
    stmt.Statement.reset();
  } catch (...) {
    // As above: a remote statement whose server is gone cannot be freed there.
  }
}

}  // namespace varsek::capi

using namespace varsek;
using namespace varsek::capi;

extern "C" {

int varsek_prepare(varsek_conn* conn, const char* sql, int flags, varsek_stmt** stmt) {
  // Clearing the out pointer first means the caller sees a null pointer after any failure. A bad
  // connection returns MISUSE without writing an error to the connection.
  if (stmt != nullptr) *stmt = nullptr;
  if (conn == nullptr || conn->Tag != kConnectionTag) return VARSEK_MISUSE;
  return CallGuarded(conn->Error, [&] {
    if (sql == nullptr) throw TMisuse{"varsek_prepare: the SQL text is NULL"};
    if (stmt == nullptr) throw TMisuse{"varsek_prepare: the statement pointer is NULL"};
    // Held in a unique_ptr, the new statement is freed if anything below throws. It is registered
    // with the connection and handed out only after everything has succeeded.
    auto made = std::make_unique<varsek_stmt>();
    made->Connection = conn;
    made->WantPlan = (flags & VARSEK_PREPARE_PLAN) != 0;
    // The engine sees only "?" markers; the names are kept apart, in marker order.
    TParameterText text = ReadParameters(sql);
    made->Statement = MakeQueryStatement(*conn->Directory);
    made->Statement->PrepareStatement(text.Text);
    made->ParameterNames = std::move(text.Names);
    // The engine counts the markers it parsed; a "?" our reading took for a marker but the
    // engine did not (there is none such in the dialect) would leave a value unbound.
    made->ParameterNames.resize(made->Statement->ParameterCount());
    made->Bound.resize(made->ParameterNames.size());
    made->Block.Descriptors.resize(made->ParameterNames.size());
    for (size_t i = 0; i < made->Block.Descriptors.size(); ++i) {
      TFieldDescriptor& descriptor = made->Block.Descriptors[i];
      // Parameter descriptors are numbered from 1, and their names are cut to 60 characters.
      descriptor.FieldNumber = int16_t(i + 1);
      descriptor.FieldName = made->ParameterNames[i].substr(0, 60);
    }
    conn->Statements.push_back(made.get());
    *stmt = made.release();
    return VARSEK_OK;
  });
}

// A null pointer is accepted and does nothing. The engine objects are freed, the statement is
// taken off the connection's list and its tag is cleared before the memory goes.
int varsek_finalize(varsek_stmt* stmt) {
  if (stmt == nullptr) return VARSEK_OK;
  if (stmt->Tag != kStatementTag) return VARSEK_MISUSE;
  ReleaseStatement(*stmt);
  Unregister(*stmt);
  stmt->Tag = 0;
  delete stmt;
  return VARSEK_OK;
}

int varsek_step(varsek_stmt* stmt) {
  if (stmt == nullptr || stmt->Tag != kStatementTag) return VARSEK_MISUSE;
  return CallGuarded(stmt->Error, [&] {
    using TState = varsek_stmt::TState;
    // The states: Failed refuses until reset, Done keeps answering DONE, Ready executes and then
    // fetches, and Rows fetches the next row.
    switch (stmt->State) {
      case TState::Failed:
        throw TMisuse{"varsek_step: the last execution failed; reset the statement first"};
      case TState::Done:
        return int(VARSEK_DONE);
      case TState::Ready:
        // Setting Failed before the call means an exception from Execute, caught by CallGuarded,
        // leaves the statement Failed.
        stmt->State = TState::Failed;  // until the execution has succeeded
        stmt->HasRow = false;
        Execute(*stmt);
        // A statement without a result set is done after one step.
        if (!stmt->Result) {
          stmt->State = TState::Done;
          return int(VARSEK_DONE);
        }
        stmt->State = TState::Rows;
        break;
      case TState::Rows:
        break;
    }
    // The same guard applies to the fetch: an exception while reading leaves the state Failed.
    stmt->State = TState::Failed;
    stmt->HasRow = false;
    if (stmt->Result->Cursor().GetNextRecord(stmt->Row.data()) == 0) {
      stmt->HasRow = true;
      // Bumping RowSerial marks every column's cached value as belonging to an earlier row.
      ++stmt->RowSerial;
      stmt->State = TState::Rows;
      return int(VARSEK_ROW);
    }
    // The last row was read: the result's cursor (and the locks it holds) goes now.
    stmt->Result.reset();
    stmt->State = TState::Done;
    return int(VARSEK_DONE);
  });
}

// Bindings are kept. Dropping the result and returning to Ready makes the next step execute again.
int varsek_reset(varsek_stmt* stmt) {
  if (stmt == nullptr || stmt->Tag != kStatementTag) return VARSEK_MISUSE;
  return CallGuarded(stmt->Error, [&] {
    stmt->HasRow = false;
    stmt->State = varsek_stmt::TState::Ready;
    stmt->Result.reset();
    return VARSEK_OK;
  });
}

int varsek_clear_bindings(varsek_stmt* stmt) {
  if (stmt == nullptr || stmt->Tag != kStatementTag) return VARSEK_MISUSE;
  // Type 0 binds NULL; the old bytes stay and are overwritten by the next bind. The error is
  // cleared directly, without CallGuarded.
  for (TBoundValue& bound : stmt->Bound) bound.Type = 0;
  stmt->Error.Clear();
  return VARSEK_OK;
}

int64_t varsek_changes(varsek_stmt* stmt) {
  if (stmt == nullptr || stmt->Tag != kStatementTag) return -1;
  // The rows affected by the last execution; -1 only for a bad handle.
  return stmt->Changes;
}

const char* varsek_plan(varsek_stmt* stmt) {
  if (stmt == nullptr || stmt->Tag != kStatementTag) return nullptr;
  // An empty string unless the statement was prepared with VARSEK_PREPARE_PLAN and has run.
  return stmt->Plan.c_str();
}

int varsek_stmt_kind(varsek_stmt* stmt) {
  if (stmt == nullptr || stmt->Tag != kStatementTag) return -1;
  return stmt->Statement->Kind();
}

int varsek_insert_id(varsek_stmt* stmt, int64_t* id) {
  // Returns 1 with *id set, 0 when the target table has no AutoInc integer column, and -1 for a
  // bad handle or a misuse. The INSERT must have been stepped to Done first.
  if (stmt == nullptr || stmt->Tag != kStatementTag) return -1;
  int found = 0;
  const int result = CallGuarded(stmt->Error, [&] {
    if (id == nullptr) throw TMisuse{"varsek_insert_id: the id pointer is NULL"};
    if (stmt->Statement->Kind() != VARSEK_STMT_INSERT)
      throw TMisuse{"varsek_insert_id: the statement is not an INSERT"};
    if (stmt->State != varsek_stmt::TState::Done)
      throw TMisuse{"varsek_insert_id: the INSERT has not run"};
    if (TargetHasAutoInc(*stmt)) {
      *id = LastIdentity(*stmt);
      found = 1;
    }
    return VARSEK_OK;
  });
  return result == VARSEK_OK ? found : -1;
}

int varsek_stmt_errcode(varsek_stmt* stmt) {
  if (stmt == nullptr || stmt->Tag != kStatementTag) return 0;
  // Returns 0 for a bad handle, since there is no error record to read.
  return stmt->Error.Code;
}

const char* varsek_stmt_errmsg(varsek_stmt* stmt) {
  if (stmt == nullptr) return "the statement is NULL";
  if (stmt->Tag != kStatementTag) return "the handle is not a prepared statement";
  return stmt->Error.Message.c_str();
}

int varsek_parameter_count(varsek_stmt* stmt) {
  if (stmt == nullptr || stmt->Tag != kStatementTag) return -1;
  // This equals the engine's parameter count, fixed at prepare.
  return int(stmt->Bound.size());
}

const char* varsek_parameter_name(varsek_stmt* stmt, int index) {
  if (stmt == nullptr || stmt->Tag != kStatementTag) return nullptr;
  // Indexes are 1-based. A plain "?" gives an empty name, not nullptr.
  if (index < 1 || size_t(index) > stmt->ParameterNames.size()) return nullptr;
  return stmt->ParameterNames[size_t(index - 1)].c_str();
}

int varsek_parameter_index(varsek_stmt* stmt, const char* name) {
  if (stmt == nullptr || stmt->Tag != kStatementTag || name == nullptr) return -1;
  std::string_view wanted(name);
  // A leading colon is dropped, so ":id" and "id" look up the same name. An empty name returns 0,
  // which means not found.
  if (!wanted.empty() && wanted.front() == ':') wanted.remove_prefix(1);
  if (wanted.empty()) return 0;
  // The first match wins, so a name used twice gives the index of its first use.
  for (size_t i = 0; i < stmt->ParameterNames.size(); ++i) {
    const std::string& have = stmt->ParameterNames[i];
    if (SameName(have, wanted)) return int(i + 1);
  }
  return 0;
}

}  // extern "C"
