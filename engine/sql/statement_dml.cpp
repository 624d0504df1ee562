// INSERT ... SELECT, UPDATE and DELETE: one row loop over the selected rows, committed in
// batches. The selection is planned and run by the SELECT executor (the target table of UPDATE
// and DELETE drives every join); each qualifying row appends, rewrites or deletes one record of
// the target through its cursor.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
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
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/select_plan.h"
#include "engine/sql/select_query.h"
#include "engine/sql/select_query_internal.h"
#include "engine/sql/statement_execute.h"
#include "engine/sql/statement_support.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"

namespace varsek {

namespace {

// The statement's transactions and batches. Without a transaction of the application's the
// statement runs its own, restricted to the target table, and commits it every interval rows;
// inside the application's it commits (keeping the transaction) only when COMMIT INTERVAL was
// given. Rollback drops only the running batch: committed batches stay.
class TBatchRun {
 public:
  TBatchRun(TDataDirectory& directory, const std::string& table, uint32_t record_size,
            const TDataQuery& query)
      : directory_(directory),
        table_(table),
        flush_(query.CommitFlush),
        explicit_interval_(query.CommitInterval.has_value()) {
    const TDataEngine& engine = directory.Engine();
    if (query.CommitInterval) {
      interval_ = *query.CommitInterval;
    } else {
      const uint64_t by_size =
          2 * uint64_t(std::max(engine.MaxTableDataBufferSize(), 0)) / std::max(record_size, 1u);
      interval_ = uint32_t(
          std::min<uint64_t>(by_size, uint64_t(std::max(engine.MaxTableDataBufferCount(), 0))));
    }
    interval_ = std::max(interval_, 1u);
    own_ = !directory_.InTransaction;
    if (own_) directory_.StartTransaction({table_});
  }

  void RowDone() {
    ++rows_;
    ++batch_;
  }

  // Before the next row is changed: commits the batch when it is full. (Not right after the
  // last change: a commit then would make the cursor find its place again from a record that
  // has just been deleted.)
  void CommitIfFull() {
    if (batch_ < interval_) return;
    if (own_) {
      directory_.Commit(flush_, true);
      committed_ = rows_;
      batch_ = 0;
      directory_.StartTransaction({table_});
    } else if (explicit_interval_) {
      directory_.Commit(flush_, false);
      committed_ = rows_;
      batch_ = 0;
    }
  }

  void Finish() {
    if (own_ && directory_.InTransaction) directory_.Commit(flush_, true);
    committed_ = rows_;
  }

  // The running batch of the statement's own transaction is dropped.
  void Rollback() {
    if (own_ && directory_.InTransaction) directory_.Rollback();
  }

  uint32_t Rows() const { return rows_; }
  // The rows that stay after a stop: the committed ones in the statement's own transaction.
  uint32_t Kept() const { return own_ ? committed_ : rows_; }

 private:
  TDataDirectory& directory_;
  std::string table_;
  bool flush_;
  bool explicit_interval_;
  bool own_ = false;
  uint32_t interval_ = 1;
  uint32_t rows_ = 0;
  uint32_t batch_ = 0;
  uint32_t committed_ = 0;
};

// Runs `loop` under the batches: commits at the end, or on a stop or an exception rolls the
// running batch back (re-raising the exception); returns the rows that stay.
template <typename Loop>
uint32_t RunBatched(TBatchRun& batches, TDataCursor& target, Loop&& loop) {
  bool stopped = false;
  try {
    stopped = loop();
    if (!stopped) batches.Finish();
  } catch (...) {
    target.FreeAllBlobs(true);
    batches.Rollback();
    throw;
  }
  if (stopped) batches.Rollback();
  return batches.Kept();
}

// Without a plan: resolves and verifies the statement against its tables and returns before a
// row is read (the checks of a prepare).
void InsertSelect(TQueryStatement& statement, TPlanText* plan) {
  const bool check_only = plan == nullptr;
  TDataQuery& query = statement.TopQuery();
  const TSourceTable& target = *query.SourceTables[0];
  const TTableTarget table(statement, target.TableName);
  std::unique_ptr<TDataCursor> cursor = table.Cursor();
  cursor->OpenCursor({.Exclusive = target.Exclusive && !check_only});
  const std::span<const TFieldDescriptor> fields = cursor->Table()->Fields();
  const std::vector<const TFieldDescriptor*> columns =
      ResolveUpdateColumns(statement, query, target, fields);

  // The SELECT runs to its end into a result table before the first row goes in, so that a
  // SELECT reading the target never meets the rows this statement adds.
  TDataQuery& select = *query.InsertQuery;
  TSelectQuery selection(statement.Directory(), statement.Verifier(), select, true);
  selection.Prepare();
  CheckValueCount(statement, columns.size(), selection.ResultColumns().size(), select.Line,
                  select.Column);
  TDataEngine& engine = statement.Directory().Engine();
  std::vector<std::unique_ptr<TExpToken>> values;
  TExpressionVerifier& verifier = statement.Verifier();
  verifier.SetTableName(target.TableName);
  for (size_t i = 0; i < columns.size(); ++i) {
    const TFieldDescriptor& result = selection.ResultColumns()[i];
    values.push_back(std::make_unique<TExpToken>(kTokenKindColumn, 0, result.FieldName, select.Line,
                                                 select.Column));
    TExpToken& value = *values.back();
    value.DataType = result.FieldType;
    value.SubType = result.FieldSubType;
    value.Scale = result.FieldScale;
    verifier.SetFieldName(columns[i]->FieldName);
    verifier.CheckAssignable(value, columns[i]->FieldType, columns[i]->FieldSubType, true);
  }
  verifier.SetFieldName({});
  if (check_only) return;
  std::unique_ptr<TQueryResult> rows = selection.Execute(false, *plan);
  TDataCursor& source_cursor = rows->Cursor();
  const TDataFile& result_file = source_cursor.Table()->DataFile();
  for (size_t i = 0; i < columns.size(); ++i) {
    // Names may repeat in a result: the column is the field at its position.
    TExpToken& value = *values[i];
    value.ColumnName = result_file.FieldDescriptor(int(i + 1))->FieldName;
    value.FieldNumber = int16_t(i + 1);
  }
  select_internal::TCursorRecordSource source(source_cursor, engine);
  std::vector<uint8_t> row(source_cursor.RecordSize());
  source.SetRecord(row.data());

  const TFieldDescriptor* numbered = nullptr;
  for (const TFieldDescriptor& field : fields) {
    if (IsAutoIncField(field) &&
        std::find(columns.begin(), columns.end(), &field) == columns.end()) {
      numbered = &field;
      break;
    }
  }
  TBatchRun batches(cursor->Directory(), cursor->TableName(), cursor->RecordSize(), query);
  TStatementProgress progress(statement, rows->RowCount());
  std::vector<uint8_t> record(cursor->RecordSize());
  TExpToken scratch;
  const uint32_t kept = RunBatched(batches, *cursor, [&] {
    uint32_t done = 0;
    source_cursor.SetToBegin();
    while (source_cursor.GetNextRecord(row.data()) == 0) {
      if (progress.Advance(done++)) return true;
      batches.CommitIfFull();
      cursor->InitRecord(record.data());
      for (size_t i = 0; i < columns.size(); ++i) {
        source.FetchColumn(*values[i]);
        WriteColumnValue(statement, *cursor, record.data(), *columns[i], *values[i], scratch,
                         "INSERT");
      }
      cursor->AppendRecord(record.data());
      if (numbered != nullptr) {
        statement.Directory().Session().SetLastIdentity(
            int32_t(GetInt(cursor->CurrentRecord(), *numbered)));
      }
      batches.RowDone();
    }
    progress.Finish();
    return false;
  });
  statement.SetRowsAffected(kept);
}

// Whether UPDATE assigns a field of the target's primary index: the record would then move in
// the order the target is read in.
bool AssignsPrimaryKey(const TDataCursor& cursor, const TDataQuery& query) {
  const TIndexDescriptor& primary = cursor.Table()->IndexFile().Descriptor(0);
  const std::span<const TFieldDescriptor> fields = cursor.Table()->Fields();
  for (const TUpdateField& column : query.UpdateFields) {
    if (column.AllColumns) return primary.IndexFieldCount > 0;
    const int index = FieldIndexOf(fields, column.ColumnName);
    if (index < 0) continue;
    for (size_t k = 0; k < primary.IndexFieldCount; ++k) {
      if (primary.IndexFields[k] == fields[size_t(index)].FieldNumber) return true;
    }
  }
  return false;
}

void UpdateOrDelete(TQueryStatement& statement, TPlanText* plan, bool update) {
  const bool check_only = plan == nullptr;
  TDataQuery& query = statement.TopQuery();
  // The selection an earlier execution (or the prepare) resolved runs again, its tables opened
  // anew, while they keep their columns and the values their types. It is resolved afresh when
  // the primary key changed under an UPDATE so that the target must be read another way.
  std::unique_ptr<TSelectQuery> selection = statement.TakeSelectPlan();
  if (selection && update &&
      AssignsPrimaryKey(selection->SourceCursor(0), query) !=
          selection->ReadsTargetInPhysicalOrder())
    selection.reset();
  const bool fresh = selection == nullptr;
  if (fresh) {
    statement.NoteBoundParameters();
    selection =
        std::make_unique<TSelectQuery>(statement.Directory(), statement.Verifier(), query, true);
    // The target is read in its primary index, unless UPDATE changes that key: then in
    // physical order, where a rewritten record keeps its place. (Physical order is not the
    // default: each change there makes the cursor walk the table's deleted records again.)
    // UPDATE opens it in physical order and, its fields known, goes over to the primary index
    // where it may.
    selection->SetTargetDrives(update);
    selection->Prepare();
    if (update && !AssignsPrimaryKey(selection->SourceCursor(0), query))
      selection->ReadTargetInPrimaryOrder();
  }
  TDataCursor& cursor = selection->SourceCursor(0);
  const std::span<const TFieldDescriptor> fields = cursor.Table()->Fields();

  // UPDATE: each SET value is verified against the query's tables once, and compiled at each
  // execution (with the values bound then); it is evaluated on each row before the record
  // changes.
  std::vector<const TFieldDescriptor*> columns;
  std::vector<std::unique_ptr<TExpToken>> values;
  if (update) {
    const TSourceTable& target = *query.SourceTables[0];
    columns = ResolveUpdateColumns(statement, query, target, fields);
    if (fresh) {
      TExpressionVerifier& verifier = statement.Verifier();
      verifier.SetTableName(target.TableName);
      for (size_t i = 0; i < columns.size(); ++i) {
        std::unique_ptr<TExpToken>& value = query.UpdateValues[i].Expression;
        verifier.SetFieldName(columns[i]->FieldName);
        selection->VerifyExpression(value);
        verifier.CheckAssignable(*value, columns[i]->FieldType, columns[i]->FieldSubType, true);
      }
      verifier.SetFieldName({});
      std::vector<int16_t> assigned;
      for (const TFieldDescriptor* column : columns) assigned.push_back(column->FieldNumber);
      selection->SetAssignedFields(std::move(assigned));
    }
  }
  if (fresh) statement.NoteResolvedParameters();
  if (check_only) {
    selection->CloseTables();
    statement.KeepSelectPlan(std::move(selection));
    return;
  }
  for (size_t i = 0; i < columns.size(); ++i)
    values.push_back(selection->Evaluator().CompileExpression(*query.UpdateValues[i].Expression));

  // A statement that joins its target with itself reads rows it changes: the rows and their
  // new values are then all taken first and changed afterwards, so that every row is judged,
  // and every value computed, from the table as it was before the statement.
  bool reads_target = false;
  for (size_t t = 1; t < query.SourceTables.size(); ++t)
    reads_target = reads_target || selection->SourceCursor(t).Table() == cursor.Table();
  TBatchRun batches(cursor.Directory(), cursor.TableName(), cursor.RecordSize(), query);
  // The total is the driver's rows as its filters leave them, known once the loop began.
  TStatementProgress progress(statement, 0);
  std::vector<uint8_t> work(cursor.RecordSize());
  TExpToken scratch;
  // Taken first (reads_target): the record numbers and, for UPDATE, their new values.
  std::vector<uint32_t> taken;
  std::vector<std::unique_ptr<TExpToken>> taken_values;
  // A target row met again through several join combinations changes once.
  uint32_t driver_rows = 0, acted_on = 0;
  bool stopped = false;
  const auto change = [&](TDataCursor& target, const TExpToken* const* new_values) {
    if (!update) {
      target.DeleteRecord(work.data());
      batches.RowDone();
      return;
    }
    target.GetCurRecord(work.data(), true);
    try {
      for (size_t i = 0; i < columns.size(); ++i)
        WriteColumnValue(statement, target, work.data(), *columns[i], *new_values[i], scratch,
                         "UPDATE");
      target.ModifyRecord(work.data());
    } catch (...) {
      target.CancelRecord();
      throw;
    }
    batches.RowDone();
  };
  std::vector<const TExpToken*> evaluated(columns.size());
  const auto act = [&] {
    if (acted_on == driver_rows) return;
    acted_on = driver_rows;
    std::memcpy(work.data(), selection->SourceRecord(0), work.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      selection->Evaluator().EvaluateExpression(*values[i]);
      evaluated[i] = values[i].get();
    }
    if (reads_target) {
      taken.push_back(cursor.PhysicalRecordNumber());
      for (const TExpToken* value : evaluated) taken_values.push_back(value->Clone());
      return;
    }
    change(cursor, evaluated.data());
  };
  const uint32_t kept = RunBatched(batches, cursor, [&] {
    selection->RunRows(*plan, act, [&] {
      if (driver_rows == 0) progress.SetTotal(cursor.RecordCount());
      if (progress.Advance(driver_rows)) {
        stopped = true;
        return true;
      }
      batches.CommitIfFull();
      ++driver_rows;
      return false;
    });
    if (stopped) return true;
    if (reads_target) {
      // Each taken record is found again by its number in physical order.
      const TTableTarget table(statement, query.SourceTables[0]->TableName);
      std::unique_ptr<TDataCursor> target = table.Cursor();
      target->OpenCursor({.PhysicalOrder = true});
      std::array<uint8_t, TDataCursor::kPhysicalBookmarkSize> bookmark;
      for (size_t row = 0; row < taken.size(); ++row) {
        batches.CommitIfFull();
        le::PutU32(bookmark.data(), taken[row]);
        if (!target->SetToBookmark(bookmark) || target->GetCurRecord(work.data()) != 0)
          RaiseExecutionError(statement, "Internal error: a selected row has vanished");
        for (size_t i = 0; i < columns.size(); ++i)
          evaluated[i] = taken_values[row * columns.size() + i].get();
        change(*target, evaluated.data());
      }
    }
    progress.Finish();
    return false;
  });
  statement.SetRowsAffected(kept);
  selection->CloseTables();
  statement.KeepSelectPlan(std::move(selection), fresh);
}

// Without a plan the statement is only checked.
void RunDataStatement(TQueryStatement& statement, TPlanText* plan) {
  TDataQuery& query = statement.TopQuery();
  const TStatementKind kind = TStatementKind(statement.Kind());
  if (query.SourceTables.empty())
    RaiseExecutionError(statement,
                        std::string(StatementKindName(kind)) + " statement has no table");
  statement.Verifier().SetErrorCode(VARSEK_SQLPARSE);
  if (plan != nullptr) statement.SetRowsAffected(0);
  if (kind == TStatementKind::Insert)
    InsertSelect(statement, plan);
  else
    UpdateOrDelete(statement, plan, kind == TStatementKind::Update);
}

}  // namespace

void ExecuteDataStatement(TQueryStatement& statement, TPlanText& plan) {
  RunDataStatement(statement, &plan);
}

void CheckDataStatement(TQueryStatement& statement) { RunDataStatement(statement, nullptr); }

}  // namespace varsek
