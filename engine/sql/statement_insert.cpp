// INSERT ... VALUES: the columns resolved against the target table, each value verified against
// its column, evaluated, converted into the column's type and written into a new record that
// starts with the table's defaults; then one append.
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_value.h"
#include "engine/expr/expression_verifier.h"
#include "engine/sql/insert_plan.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/statement_support.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"

namespace varsek {

namespace {

bool NamesTarget(const TSourceTable& target, std::string_view qualifier) {
  return SameName(qualifier, target.TableName) || SameName(qualifier, target.CorrelationName);
}

}  // namespace

std::vector<const TFieldDescriptor*> ResolveUpdateColumns(
    TQueryStatement& statement, TDataQuery& query, const TSourceTable& target,
    std::span<const TFieldDescriptor> fields) {
  std::vector<const TFieldDescriptor*> columns;
  for (TUpdateField& column : query.UpdateFields) {
    if (column.AllColumns) {
      for (const TFieldDescriptor& field : fields) columns.push_back(&field);
      continue;
    }
    if (!column.TableQualifier.empty() && !NamesTarget(target, column.TableQualifier)) {
      RaiseStatementMessage(statement,
                            "Only columns from the table being updated can be assigned a value",
                            column.Line, column.Column);
    }
    const int index = FieldIndexOf(fields, column.ColumnName);
    if (index < 0) RaiseUnknownColumn(statement, column.ColumnName, column.Line, column.Column);
    const TFieldDescriptor& field = fields[size_t(index)];
    column.FieldNumber = field.FieldNumber;
    column.DataType = field.FieldType;
    column.SubType = field.FieldSubType;
    column.Size = field.FieldSize;
    column.Scale = field.FieldScale;
    columns.push_back(&field);
  }
  return columns;
}

void CheckValueCount(TQueryStatement& statement, size_t columns, size_t values, uint32_t line,
                     uint32_t column) {
  if (columns == values) return;
  RaiseStatementMessage(statement, "The number of columns must match match the number of values",
                        line, column);
}

namespace {

// One resolved column with the value assigned to it.
struct TAssignment {
  const TFieldDescriptor* Field = nullptr;
  TUpdateValue* Value = nullptr;
};

// The column list resolved against the table and paired with the values.
std::vector<TAssignment> ResolveAssignments(TQueryStatement& statement, TDataQuery& query,
                                            const TSourceTable& target,
                                            std::span<const TFieldDescriptor> fields) {
  const std::vector<const TFieldDescriptor*> columns =
      ResolveUpdateColumns(statement, query, target, fields);
  uint32_t line = query.Line, column = query.Column;
  if (!query.UpdateValues.empty() && query.UpdateValues[0].Expression) {
    const TExpToken& first = LeftmostToken(*query.UpdateValues[0].Expression);
    line = first.SourceLine;
    column = first.SourceColumn;
  }
  CheckValueCount(statement, columns.size(), query.UpdateValues.size(), line, column);
  std::vector<TAssignment> assignments;
  assignments.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i)
    assignments.push_back({columns[i], &query.UpdateValues[i]});
  return assignments;
}

// A BLOB column takes the value's bytes: a String without its terminating zero, a BLOB value
// without the zero evaluation puts after its bytes (zeros inside it are data), Bytes as they
// are, anything else in its text form.
void WriteBlobValue(TDataCursor& cursor, uint8_t* record, const TFieldDescriptor& field,
                    const TExpToken& value) {
  std::string text;
  std::string_view bytes;
  if (value.DataType == kTypeBlob) {
    bytes = TextBytesOf(value);
  } else if (IsTextType(value.DataType)) {
    bytes = TextOf(value);
  } else if (value.DataType == kTypeBytes || value.DataType == kTypeVarBytes) {
    bytes = BytesOf(value);
  } else {
    text = ValueToText(value);
    bytes = text;
  }
  if (bytes.empty()) {
    cursor.PutField(field.FieldNumber, record, nullptr, 0);
    return;
  }
  cursor.OpenBlob(field.FieldNumber, record, TBlobOpenMode::ReadWrite);
  cursor.TruncateBlob(field.FieldNumber, record, 0);
  cursor.PutBlob(field.FieldNumber, record, 0, uint32_t(bytes.size()),
                 reinterpret_cast<const uint8_t*>(bytes.data()));
}

}  // namespace

void WriteColumnValue(TQueryStatement& statement, TDataCursor& cursor, uint8_t* record,
                      const TFieldDescriptor& field, const TExpToken& value, TExpToken& scratch,
                      std::string_view kind) {
  if (value.IsNull || value.DataType == 0) {
    cursor.PutField(field.FieldNumber, record, nullptr, 0);
    return;
  }
  if (field.IsBlob()) {
    WriteBlobValue(cursor, record, field, value);
    return;
  }
  TValueTarget target;
  target.DataType = field.FieldType;
  target.SubType = field.FieldSubType;
  target.Scale = field.FieldScale;
  if (field.FieldType == kTypeString)
    target.Size = uint32_t(field.FieldSize) + 1;
  else if (field.FieldType == kTypeBytes || field.FieldType == kTypeVarBytes)
    target.Size = field.FieldSize;
  std::string error;
  if (!ConvertValue(value, scratch, target, error)) {
    RaiseExecutionError(statement, "Internal error: type mismatch between column " +
                                       field.FieldName + " and constant value " +
                                       ValueToText(value) + " in " + std::string(kind) +
                                       " statement");
  }
  if (scratch.IsNull) {
    cursor.PutField(field.FieldNumber, record, nullptr, 0);
  } else if (IsWideString(field.FieldType, field.FieldSubType)) {
    // The converted value holds UTF-16 units; the record layer widens narrow text itself and
    // applies the column's character case on the way.
    PutString(record, field, ValueToText(scratch), cursor.Locale());
  } else if (field.FieldType == kTypeString) {
    PutString(record, field, TextOf(scratch), cursor.Locale());
  } else {
    cursor.PutField(field.FieldNumber, record, scratch.Value(), scratch.ValueSize());
  }
}

bool IsAutoIncField(const TFieldDescriptor& field) {
  return field.FieldType == kTypeInteger && field.FieldSubType == kSubtypeAutoInc;
}

namespace {

// The target's columns paired with their values, every value verified (parameters and
// constants only) and checked assignable to its column: the errors a prepare reports, raised
// again word for word when the table changed in between.
std::vector<TAssignment> CheckAssignments(TQueryStatement& statement, TDataQuery& query,
                                          const TSourceTable& target,
                                          std::span<const TFieldDescriptor> fields) {
  std::vector<TAssignment> assignments = ResolveAssignments(statement, query, target, fields);
  TExpressionVerifier& verifier = statement.Verifier();
  verifier.SetErrorCode(VARSEK_SQLPARSE);
  verifier.OnColumn = [](TExpToken&) { return false; };
  verifier.OnSubQuery = nullptr;
  verifier.OnTableFunction = nullptr;
  verifier.SetTableName(target.TableName);
  for (TAssignment& assignment : assignments) {
    std::unique_ptr<TExpToken>& value = assignment.Value->Expression;
    verifier.SetFieldName(assignment.Field->FieldName);
    verifier.VerifyExpression(value, true, false);
    verifier.CheckAssignable(*value, assignment.Field->FieldType, assignment.Field->FieldSubType,
                             true);
  }
  verifier.SetFieldName({});
  return assignments;
}

const TSourceTable& InsertTarget(TQueryStatement& statement) {
  TDataQuery& query = statement.TopQuery();
  if (query.SourceTables.empty()) RaiseExecutionError(statement, "INSERT statement has no table");
  return *query.SourceTables[0];
}

}  // namespace

namespace {

// Resolves the column list and verifies the values against the target's columns as they are
// now (the errors of a fresh statement), noting the types of the bound values around it.
std::unique_ptr<TInsertPlan> ResolveInsert(TQueryStatement& statement, const TSourceTable& target,
                                           std::span<const TFieldDescriptor> fields) {
  statement.NoteBoundParameters();
  const std::vector<TAssignment> assignments =
      CheckAssignments(statement, statement.TopQuery(), target, fields);
  statement.NoteResolvedParameters();
  auto plan = std::make_unique<TInsertPlan>(statement.Directory().Engine());
  plan->Fields.assign(fields.begin(), fields.end());
  for (const TAssignment& assignment : assignments)
    plan->Columns.push_back(size_t(assignment.Field - fields.data()));
  return plan;
}

}  // namespace

void CheckInsertValues(TQueryStatement& statement) {
  const TSourceTable& target = InsertTarget(statement);
  const TTableTarget table(statement, target.TableName);
  std::unique_ptr<TDataCursor> cursor = table.Cursor();
  cursor->OpenCursor();
  statement.KeepInsertPlan(ResolveInsert(statement, target, cursor->Table()->Fields()));
}

void ExecuteInsertValues(TQueryStatement& statement) {
  TDataQuery& query = statement.TopQuery();
  const TSourceTable& target = InsertTarget(statement);
  const TTableTarget table(statement, target.TableName);
  TDataDirectory& directory = table.Directory();

  // The resolution an earlier execution (or the prepare) made serves while the values keep
  // their types and the target its columns.
  std::unique_ptr<TInsertPlan> plan = statement.TakeInsertPlan();
  std::unique_ptr<TDataCursor> cursor = table.Cursor();
  TCursorOpenOptions open;
  open.Exclusive = target.Exclusive;
  cursor->OpenCursor(open);
  const std::span<const TFieldDescriptor> fields = cursor->Table()->Fields();
  if (plan && !SameColumns(fields, plan->Fields)) plan.reset();
  const bool fresh = plan == nullptr;
  if (fresh) plan = ResolveInsert(statement, target, fields);

  TExpressionEvaluator& evaluator = plan->Evaluator;
  evaluator.SetTableName(target.TableName);
  evaluator.SetLocale(cursor->Locale());
  std::vector<uint8_t> record(cursor->RecordSize());
  cursor->InitRecord(record.data());
  TExpToken scratch;
  for (size_t i = 0; i < plan->Columns.size(); ++i) {
    std::unique_ptr<TExpToken> compiled =
        evaluator.CompileExpression(*query.UpdateValues[i].Expression);
    evaluator.EvaluateExpression(*compiled);
    WriteColumnValue(statement, *cursor, record.data(), fields[plan->Columns[i]], *compiled,
                     scratch, "INSERT");
  }

  // The AutoInc columns the engine numbers (those left NULL).
  const TFieldDescriptor* numbered = nullptr;
  for (const TFieldDescriptor& field : fields) {
    if (IsAutoIncField(field) && !FieldValue(record.data(), field).Present) {
      numbered = &field;
      break;
    }
  }

  // With a COMMIT clause and no transaction of the application's, the row goes in a
  // transaction of the statement's own, committed (and flushed when asked) at the end. Inside
  // the application's transaction only an explicit interval of one row commits.
  const bool commit_clause = query.CommitFlush || query.CommitInterval.has_value();
  const bool own_transaction = commit_clause && !directory.InTransaction;
  if (own_transaction) directory.StartTransaction({cursor->TableName()});
  try {
    cursor->AppendRecord(record.data());
    if (own_transaction) {
      directory.Commit(query.CommitFlush, true);
    } else if (directory.InTransaction && query.CommitInterval && *query.CommitInterval <= 1) {
      directory.Commit(query.CommitFlush, false);
    }
  } catch (...) {
    cursor->FreeAllBlobs(true);
    if (own_transaction && directory.InTransaction) directory.Rollback();
    throw;
  }
  if (numbered != nullptr) {
    directory.Session().SetLastIdentity(int32_t(GetInt(cursor->CurrentRecord(), *numbered)));
  }
  statement.SetRowsAffected(1);
  statement.KeepInsertPlan(std::move(plan), fresh);
}

}  // namespace varsek
