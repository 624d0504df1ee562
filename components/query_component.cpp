/*
 * Turns SQL text into runnable statements and runs them as the dataset's content. ReadQueryScript
 * splits a script and rewrites each statement so that every parameter becomes "?" while positions
 * stay, collecting the parameter names in order. TVARSEKQuery::RunScript walks those statements.
 * For each one, RunStatement prepares it (or reuses the prepared statement_), wires its hooks to
 * the query's events, binds params_ and keeps the result in result_. CreateHandle then exposes the
 * result's cursor as the open dataset, and DestroyHandle frees it and unprepares. The master data
 * link makes an open query close and reopen when its master opens or changes record.
 */
#include "components/query_component.h"

#include <cctype>

#include "components/database_component.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/remote_statement.h"
#include "engine/sql/parameter_block.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_query.h"
#include "engine/sql/sql_script.h"
#include "framework/errors.h"

namespace varsek {

namespace {

// Casting to uint8_t keeps isalnum's argument in range for negative chars. Any byte of 0x80 or
// above counts as a name character, so non-ASCII bytes are taken as part of a name.
bool IsNameChar(char c) { return std::isalnum(uint8_t(c)) || c == '_' || uint8_t(c) >= 0x80; }

// Copies a quoted run ('…', "…" or […]) starting at i, a doubled closing quote standing for
// itself; returns the position after it (the end of the text when it is left open).
size_t SkipQuoted(std::string_view text, size_t i) {
  // '[' is closed by ']'; a quote is closed by the same quote.
  const char close = text[i] == '[' ? ']' : text[i];
  for (++i; i < text.size(); ++i) {
    if (text[i] != close) continue;
    // Only quotes double: in 'it''s' the pair after "it" is skipped and the run ends at the last
    // quote. In brackets, "]]" still ends the run at the first ']'.
    if (close != ']' && i + 1 < text.size() && text[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return text.size();
}

// The name of a parameter after ":" at i: a run of name characters, or the text in "…" or […];
// `end` is the position after it. Empty when no name follows.
std::string ParamNameAt(std::string_view text, size_t i, size_t& end) {
  // Example: at ":id, x" with i after the colon, the name is "id" and end points at the comma. At
  // ": x" nothing follows, so the result is empty and end equals i.
  end = i;
  if (i >= text.size()) return {};
  if (text[i] == '"' || text[i] == '[') {
    end = SkipQuoted(text, i);
    const char close = text[i] == '[' ? ']' : '"';
    std::string name;
    // The closing quote is dropped only when the run was actually closed; an unclosed run takes
    // everything up to the end of the text.
    const size_t stop = end > i + 1 && text[end - 1] == close ? end - 1 : end;
    for (size_t k = i + 1; k < stop; ++k) {
      name += text[k];
      // Inside "…", a doubled quote adds one quote to the name: :"a""b" names a"b.
      if (close == '"' && text[k] == '"') ++k;  // a doubled quote inside
    }
    return name;
  }
  while (end < text.size() && IsNameChar(text[end])) ++end;
  return std::string(text.substr(i, end - i));
}

// Quoted runs and comments are copied whole, so a ':' or '?' inside a string or comment is never
// taken as a parameter. A bare '?' is copied unchanged and adds an unnamed parameter "". A ':'
// with no name after it (as in ": x") is copied as text.
TVARSEKScriptStatement ReadStatement(const TScriptStatement& part) {
  TVARSEKScriptStatement statement;
  statement.Line = part.Line;
  statement.Column = part.Column;
  const std::string_view text = part.Text;
  std::string& out = statement.Text;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    size_t next = i + 1;
    if (c == '\'' || c == '"' || c == '[') {
      next = SkipQuoted(text, i);
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      // The comment runs up to the newline but not including it; the newline is copied on the next
      // pass of the loop.
      next = text.find('\n', i);
      if (next == std::string_view::npos) next = text.size();
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      next = text.find("*/", i + 2);
      // An unclosed block comment takes the rest of the statement.
      next = next == std::string_view::npos ? text.size() : next + 2;
    } else if (c == '?') {
      statement.ParamNames.emplace_back();
    } else if (c == ':') {
      size_t end = 0;
      std::string name = ParamNameAt(text, i + 1, end);
      if (!name.empty()) {
        // "?" and blanks to the same length keep the positions of what follows on the line.
        out += '?';
        // The named parameter is replaced by padding. Example: ":id" at i spans 3 characters (end
        // = i + 3), so "?" plus end - i - 1 = 2 blanks replace it.
        out.append(end - i - 1, ' ');
        statement.ParamNames.push_back(std::move(name));
        i = end;
        continue;
      }
    }
    out.append(text.substr(i, next - i));
    i = next;
  }
  return statement;
}

}  // namespace

// Each part from SplitSqlScript keeps its line and column in the whole script, so messages about
// later statements point into the full text.
std::vector<TVARSEKScriptStatement> ReadQueryScript(const std::string& script) {
  std::vector<TVARSEKScriptStatement> statements;
  for (const TScriptStatement& part : SplitSqlScript(script))
    statements.push_back(ReadStatement(part));
  return statements;
}

// --- TVARSEKQueryDataLink ---

void TVARSEKQueryDataLink::ActiveChanged() {
  // Only a master that has become active triggers a rerun; a master that closes leaves the query
  // as it is.
  if (Active()) query_.MasterChanged();
}

void TVARSEKQueryDataLink::RecordChanged(TField* field) {
  // A field being edited is not yet another record; neither is a key being edited.
  if (field != nullptr || DataSet() == nullptr || DataSet()->State() == TDataSetState::dsSetKey)
    return;
  // This is a new current record on the master, so the query runs again with its new values.
  query_.MasterChanged();
}

// --- TVARSEKQuery ---

TVARSEKQuery::TVARSEKQuery(TComponent* owner) : TVARSEKDBDataSet(owner) {
  // Any edit of the SQL list closes the query, unprepares it and re-reads its parameters.
  sql_.OnChange = [this](TStringList&) { SQLChanged(); };
  params_.SetOwnerComponent(this);
}

TVARSEKQuery::~TVARSEKQuery() {
  BeginDestruction();
  try {
    Close();
    UnPrepare();
  } catch (...) {
    // A destructor must not throw.
  }
  // The master link is detached last, after Close and UnPrepare have run, whether or not they
  // threw.
  master_link_.SetDataSource(nullptr);
}

void TVARSEKQuery::SetMaxRowCount(int32_t value) {
  max_row_count_ = value;
  if (statement_ == nullptr) return;
  // The cast turns -1 (no limit) into the largest uint32_t.
  statement_->SetOption(uint32_t(value));
  // A server statement took the count when it was prepared: it is prepared again before it
  // next runs.
  if (statement_->IsRemote()) prepared_ = {};
}

void TVARSEKQuery::SetRequestLive(bool value) {
  CheckInactive();
  request_live_ = value;
}

void TVARSEKQuery::SetDatabaseName(const std::string& value) {
  UnPrepare();
  TVARSEKDBDataSet::SetDatabaseName(value);
}

void TVARSEKQuery::SetSessionName(const std::string& value) {
  UnPrepare();
  TVARSEKDBDataSet::SetSessionName(value);
}

void TVARSEKQuery::SetDataSource(TDataSource* source) {
  // Following the masters from the new source must not lead back to this query.
  TDataSet* dataset = source != nullptr ? source->DataSet() : nullptr;
  // Each step moves one master further up. The 1024-step cap ends the walk on a cycle that does
  // not pass through this query.
  for (int steps = 0; dataset != nullptr && steps < 1024; ++steps) {
    if (dataset == this) DatabaseError(dataset_msg::kCircularDataLinks);
    TDataSource* master = dataset->GetDataSource();
    dataset = master != nullptr ? master->DataSet() : nullptr;
  }
  master_link_.SetDataSource(source);
}

void TVARSEKQuery::FillParamsFromMaster() {
  TDataSet* master = master_link_.DataSet();
  if (master == nullptr || !master->Active()) return;
  for (int i = 0; i < params_.Count(); ++i) {
    TVARSEKParam& param = params_[i];
    // Parameters with their own value, and unnamed "?" parameters, are left alone; the master only
    // fills named, unbound ones.
    if (param.Bound() || param.Name().empty()) continue;
    TField* field = master->FindField(param.Name());
    if (field == nullptr) continue;
    // The field's type is taken only when the parameter has none, so a type set by the user stays.
    if (param.DataType() == TFieldType::ftUnknown) param.SetDataType(field->DataType());
    param.SetValue(field->Value());
    param.SetBound(false);
  }
}

void TVARSEKQuery::MasterChanged() {
  if (!Active()) return;
  DisableControls();
  // Controls are re-enabled on both paths, so a failing reopen does not leave bound controls
  // frozen.
  try {
    Close();
    Open();
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

void TVARSEKQuery::SetReadOnly(bool value) {
  CheckInactive();
  read_only_ = value;
}

// Both the query's own flag and the base dataset must allow edits.
bool TVARSEKQuery::GetCanModify() { return !read_only_ && TVARSEKDBDataSet::GetCanModify(); }

void TVARSEKQuery::SQLChanged() {
  // The query is closed before unpreparing, because DestroyHandle unprepares as well.
  Close();
  UnPrepare();
  ReadParams();
}

void TVARSEKQuery::ReadParams(const TVARSEKParams* values) {
  // With ParamCheck off, outside design time, Params stay exactly as the user built them.
  if (!param_check_ && !Designing()) return;
  const std::vector<TVARSEKScriptStatement> statements = ReadQueryScript(sql_.Text());
  TVARSEKParams fresh;
  // Only the first statement's names form Params. Example: with Params holding id=5 and new text
  // "where id = :id and n = :n", the result is id (value 5) and n (no value).
  if (!statements.empty())
    for (const std::string& name : statements.front().ParamNames)
      fresh.CreateParam(TFieldType::ftUnknown, name);
  fresh.AssignValues(values ? *values : params_);
  params_ = fresh;
}

void TVARSEKQuery::KeepScriptValues(TVARSEKParams& script_values) const {
  for (int i = 0; i < params_.Count(); ++i) {
    const TVARSEKParam& param = params_[i];
    if (param.Name().empty()) continue;
    TVARSEKParam* kept = script_values.FindParam(param.Name());
    // A name not seen yet in the run is added. Its type is always updated, but its value only when
    // the parameter is bound, so an unbound parameter keeps an earlier statement's value.
    if (kept == nullptr) kept = &script_values.CreateParam(param.DataType(), param.Name());
    kept->SetDataType(param.DataType());
    if (param.Bound()) kept->SetValue(param.Value());
  }
}

void TVARSEKQuery::CollectParams(const TVARSEKScriptStatement& statement,
                                 TVARSEKParams& script_values) {
  // With ParamCheck off, params_ stays the same object for every statement of the script.
  if (!param_check_) return;
  // The values given so far in this run, so that a name used again finds its value.
  KeepScriptValues(script_values);
  TVARSEKParams fresh;
  for (const std::string& name : statement.ParamNames)
    fresh.CreateParam(TFieldType::ftUnknown, name);
  fresh.AssignValues(script_values);
  params_ = fresh;
}

void TVARSEKQuery::Prepare() {
  CheckInactive();
  const std::vector<TVARSEKScriptStatement> statements = ReadQueryScript(sql_.Text());
  if (statements.empty()) DatabaseError(query_msg::kNoSqlStatement);
  // resolve is true here, so the statement is checked against its tables now rather than when it
  // runs.
  PrepareStatement(statements.front(), true);
}

void TVARSEKQuery::PrepareStatement(const TVARSEKScriptStatement& statement, bool resolve) {
  // A statement prepared for the same text runs again as it is, with new parameter values.
  if (statement_ != nullptr && prepared_.Text == statement.Text &&
      prepared_.Line == statement.Line && prepared_.Column == statement.Column)
    return;
  UnPrepare();
  // The statement lives in the database directory: the query holds the database meanwhile.
  SetDatabaseUse(duPrepared, true);
  try {
    statement_ = CreateQueryStatement(DataDirectory());
    statement_->SetRequestLive(request_live_);
    statement_->SetOption(uint32_t(max_row_count_));
    if (resolve)
      statement_->PrepareStatement(statement.Text, statement.Line, statement.Column);
    else
      statement_->ParseStatement(statement.Text, statement.Line, statement.Column);
    prepared_ = statement;
  } catch (...) {
    UnPrepare();
    throw;
  }
}

void TVARSEKQuery::UnPrepare() {
  if (statement_ != nullptr) {
    TQueryStatement* statement = statement_;
    // statement_ is cleared before the statement is freed, so the query never points at a freed
    // statement.
    statement_ = nullptr;
    TQueryStatement::FreeStatement(statement);
  }
  SetDatabaseUse(duPrepared, false);
}

void TVARSEKQuery::ExecSQL() {
  CheckInactive();
  TTableOperation use(*this);
  RunScript();
  // Open calls CreateHandle, which finds result_ already set and does not run the script again.
  if (result_) Open();  // CreateHandle takes the result over
}

TDataCursor* TVARSEKQuery::CreateHandle() {
  SetDatabaseUse(duCursorOpen, true);
  try {
    // Opening the query without ExecSQL runs the script here.
    if (!result_) RunScript();
    if (!result_) DatabaseError(dataset_msg::kErrorCreatingHandle);
  } catch (...) {
    // On failure the partial result is dropped and the cursor hold on the database released before
    // rethrowing.
    result_.reset();
    SetDatabaseUse(duCursorOpen, false);
    throw;
  }
  result_live_ = result_->IsLive();
  // read_only_ is only ever set here, never cleared, so it stays true after Close until
  // SetReadOnly clears it.
  if (result_->Cursor().ReadOnly()) read_only_ = true;
  return &result_->Cursor();
}

void TVARSEKQuery::DestroyHandle(TDataCursor* cursor) {
  (void)cursor;  // the result's own cursor: freed with the result
  result_.reset();
  result_live_ = false;
  // Close therefore also unprepares, releasing the duPrepared hold on the database.
  UnPrepare();
}

void TVARSEKQuery::RunScript() {
  const std::string script = sql_.Text();
  const std::vector<TVARSEKScriptStatement> statements = ReadQueryScript(script);
  if (statements.empty()) DatabaseError(query_msg::kNoSqlStatement);
  // Counters restart for every run and add up over its statements.
  rows_affected_ = 0;
  execution_time_ = 0;
  plan_.clear();
  result_.reset();
  bool opened_transaction = false;
  TVARSEKParams script_values;
  try {
    size_t next = 0;
    while (next < statements.size()) {
      const TVARSEKScriptStatement& statement = statements[next];
      // The first statement uses Params as they stand; each later one rebuilds params_ from its
      // own names.
      if (next > 0) CollectParams(statement, script_values);
      TVARSEKQueryErrorAction action = TVARSEKQueryErrorAction::aaContinue;
      try {
        RunStatement(statement, opened_transaction);
      } catch (const EAbort&) {
        throw;
      } catch (const std::exception& error) {
        result_.reset();
        UnPrepare();
        // Without a handler, or at design time, a failure rolls back a transaction the script
        // itself opened, then rethrows.
        if (!OnQueryError || Designing()) {
          if (opened_transaction) RollbackScriptTransaction();
          throw;
        }
        // action starts as aaContinue, so a handler that sets nothing skips the failed statement
        // and goes on with the next.
        OnQueryError(*this, error, action);
        if (action == TVARSEKQueryErrorAction::aaAbort) {
          if (opened_transaction) RollbackScriptTransaction();
          Abort();
        }
      }
      // After every run of a statement, a failed one whose retry follows included.
      if (AfterExecute) AfterExecute(*this);
      // aaRetry runs the same statement again without advancing.
      if (action == TVARSEKQueryErrorAction::aaRetry) continue;
      ++next;
    }
  } catch (...) {
    // After a multi-statement script params_ holds the last statement's parameters. This restores
    // the first statement's parameters, with the values the run gathered, on failure as on
    // success.
    if (statements.size() > 1) {
      KeepScriptValues(script_values);
      ReadParams(&script_values);
    }
    throw;
  }
  // The parameters of the first statement again, with their values, so that the script can
  // run again.
  if (statements.size() > 1) {
    KeepScriptValues(script_values);
    ReadParams(&script_values);
  }
}

void TVARSEKQuery::RunStatement(const TVARSEKScriptStatement& statement, bool& opened_transaction) {
  result_.reset();
  PrepareStatement(statement, false);
  // The kind is read after preparing, since only the prepared statement knows it.
  const auto kind = TStatementKind(statement_->Kind());
  WireStatement(*statement_);
  // Select through Delete are taken as a range, so the data statements rely on their order in
  // TStatementKind.
  const bool data_statement = kind >= TStatementKind::Select && kind <= TStatementKind::Delete;
  // OnGetParams and the master's values apply only to data statements with parameters. The
  // master's values come after OnGetParams, so they fill only what the handler left unbound.
  if (data_statement && params_.Count() > 0) {
    if (OnGetParams) OnGetParams(*this);
    FillParamsFromMaster();
  }
  if (BeforeExecute) BeforeExecute(*this);
  statement_->SetRequestLive(request_live_);
  BindParameters(*statement_, params_.ToBlock());
  result_ = statement_->ExecuteStatement(request_plan_);
  rows_affected_ += statement_->RowsAffected();
  execution_time_ += statement_->ExecutionTime();
  plan_ += statement_->PlanText();
  // The flag follows the script's own transaction statements: set by a start, cleared by a commit
  // or rollback. A later failure then rolls back only a transaction the script left open.
  if (kind == TStatementKind::StartTransaction) opened_transaction = true;
  if (kind == TStatementKind::Commit || kind == TStatementKind::Rollback)
    opened_transaction = false;
}

void TVARSEKQuery::RollbackScriptTransaction() {
  try {
    TVARSEKDatabase* database = Database();
    if (database != nullptr && database->InTransaction()) database->Rollback();
  } catch (...) {
    // The statement's own failure is the one to report.
  }
}

void TVARSEKQuery::WireStatement(TQueryStatement& statement) {
  // An empty event gives an empty hook. A set event gets a hook that reports the percent and
  // returns false, so these progress hooks never ask to stop.
  auto percent_of = [this](const TProgressEvent& event) -> std::function<bool(uint8_t)> {
    if (!event) return {};
    return [this, &event](uint8_t percent) {
      event(*this, percent);
      return false;
    };
  };
  auto stepped_of = [this](const TSteppedProgressEvent& event) {
    std::function<void(std::string_view, uint8_t)> hook;
    if (event)
      hook = [this, &event](std::string_view step, uint8_t percent) {
        event(*this, std::string(step), percent);
      };
    return hook;
  };
  auto log_of = [this](const TLogEvent& event) {
    std::function<void(const std::string&)> hook;
    if (event) hook = [this, &event](const std::string& line) { event(*this, line); };
    return hook;
  };
  switch (TStatementKind(statement.Kind())) {
    case TStatementKind::Select:
    case TStatementKind::Insert:
    case TStatementKind::Update:
    case TStatementKind::Delete:
      if (OnQueryProgress) {
        // Only query progress can stop a data statement: the handler's abort flag, false unless
        // set, is returned to the statement.
        statement.OnProgress = [this](uint8_t percent) {
          bool abort = false;
          OnQueryProgress(*this, percent, abort);
          return abort;
        };
      }
      break;
    case TStatementKind::AlterTable:
      statement.OnProgress = percent_of(OnAlterProgress);
      if (OnDataLost) {
        statement.OnDataLost = [this](uint8_t cause, const std::string& text, bool& stop_asking) {
          // go_on starts true, so a handler that sets nothing lets the alteration go on despite
          // the loss.
          bool go_on = true;
          OnDataLost(*this, TDataLossCause(cause), text, go_on, stop_asking);
          return go_on;
        };
      }
      break;
    case TStatementKind::OptimizeTable:
      statement.OnProgress = percent_of(OnOptimizeProgress);
      break;
    case TStatementKind::ExportTable:
      statement.OnProgress = percent_of(OnExportProgress);
      break;
    case TStatementKind::ImportTable:
      statement.OnProgress = percent_of(OnImportProgress);
      break;
    case TStatementKind::CreateIndex:
      statement.OnProgress = percent_of(OnIndexProgress);
      break;
    case TStatementKind::VerifyTable:
      statement.OnStepProgress = stepped_of(OnVerifyProgress);
      statement.OnLog = log_of(OnVerifyLog);
      break;
    case TStatementKind::RepairTable:
      statement.OnStepProgress = stepped_of(OnRepairProgress);
      statement.OnLog = log_of(OnRepairLog);
      break;
    case TStatementKind::UpgradeTable:
      statement.OnStepProgress = stepped_of(OnUpgradeProgress);
      statement.OnLog = log_of(OnUpgradeLog);
      break;
    default:
      break;
  }
}

// --- provider support ---

std::string TVARSEKQuery::ProviderTableName() {
  // The first statement is parsed into a statement of its own, without being resolved; statement_
  // and prepared_ stay untouched.
  const std::vector<TVARSEKScriptStatement> statements = ReadQueryScript(sql_.Text());
  if (statements.empty()) return {};
  TTableOperation use(*this);
  const std::unique_ptr<TQueryStatement> statement_made = MakeQueryStatement(DataDirectory());
  TQueryStatement& statement = *statement_made;
  statement.ParseStatement(statements.front().Text, statements.front().Line,
                           statements.front().Column);
  // A target table the statement names wins. Otherwise there is a name only when exactly one
  // source table is read, so a join gives "".
  if (!statement.TargetTableName().empty()) return statement.TargetTableName();
  const auto& sources = statement.TopQuery().SourceTables;
  return sources.size() == 1 ? sources.front()->TableName : std::string();
}

std::string TVARSEKQuery::ProviderDefaultOrder() {
  const std::vector<TVARSEKScriptStatement> statements = ReadQueryScript(sql_.Text());
  if (statements.empty()) return {};
  TTableOperation use(*this);
  const std::unique_ptr<TQueryStatement> statement_made = MakeQueryStatement(DataDirectory());
  TQueryStatement& statement = *statement_made;
  statement.ParseStatement(statements.front().Text, statements.front().Line,
                           statements.front().Column);
  std::string order;
  for (const TOrderByField& field : statement.TopQuery().OrderBy) {
    if (field.ColumnName.empty()) return {};  // by column number: no field name to give
    if (!order.empty()) order += ';';
    order += field.ColumnName;
  }
  return order;
}

std::string TVARSEKQuery::ProviderKeyFields() {
  // This works only on an open live result over a table; canned results give "".
  if (!result_live_ || cursor_ == nullptr || cursor_->Table() == nullptr) return {};
  // A projected result names the key by its own fields; a key it does not show is none.
  const TIndexDescriptor primary = cursor_->FieldsIndexDescriptor(0);
  std::string keys;
  // The loop is capped at kMaxIndexFields even if IndexFieldCount says more. One system, hidden or
  // unshown key field gives "" for the whole key, never a partial key.
  for (int i = 0; i < primary.IndexFieldCount && i < kMaxIndexFields; ++i) {
    const TFieldDescriptor* field =
        ::varsek::FieldByNumber(cursor_->Fields(), primary.IndexFields[size_t(i)]);
    if (field == nullptr || field->IsSystemField() || field->Hidden ||
        FindField(field->FieldName) == nullptr)
      return {};
    if (!keys.empty()) keys += ';';
    keys += field->FieldName;
  }
  return keys;
}

void TVARSEKQuery::ProviderSetParams(const std::vector<TVariant>& values) {
  // Values go to parameters by position; extra values or extra parameters are left out.
  for (size_t i = 0; i < values.size() && int(i) < params_.Count(); ++i)
    params_[int(i)].SetValue(values[i]);
}

std::vector<std::pair<std::string, TVariant>> TVARSEKQuery::ProviderGetParams() {
  std::vector<std::pair<std::string, TVariant>> values;
  for (int i = 0; i < params_.Count(); ++i)
    values.emplace_back(params_[i].Name(), params_[i].Value());
  return values;
}

// ---- import, export and streams ----

TVARSEKDataSet::TPercentHook TVARSEKQuery::PercentHookOf(const TProgressEvent& event) {
  // No event means no hook, so an operation with no handler reports no progress.
  if (!event) return {};
  return [this, &event](uint8_t percent) { event(*this, percent); };
}

TDataCursor& TVARSEKQuery::ResultCursor() {
  CheckActive();
  // CheckActive throws on a closed query before the cursor is read.
  return *Cursor();
}

void TVARSEKQuery::ExportTable(const std::string& file_name, const TVARSEKTextTransfer& format) {
  ExportThrough(ResultCursor(), file_name, format, PercentHookOf(OnExportProgress));
}

uint32_t TVARSEKQuery::ImportTable(const std::string& file_name,
                                   const TVARSEKTextTransfer& format) {
  return ImportThrough(ResultCursor(), file_name, format, PercentHookOf(OnImportProgress));
}

void TVARSEKQuery::SaveToStream(TStream& stream) {
  SaveThrough(ResultCursor(), stream, PercentHookOf(OnSaveToStreamProgress));
}

void TVARSEKQuery::LoadFromStream(TStream& stream) {
  LoadThrough(ResultCursor(), stream, PercentHookOf(OnLoadFromStreamProgress));
}

}  // namespace varsek
