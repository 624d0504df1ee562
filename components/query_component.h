// TVARSEKQuery: the dataset of SQL text. The text (SQL, a string list) may hold a script of
// statements separated by ";"; each runs in turn through a TQueryStatement on the database
// directory, and a SELECT at the end of the script makes the query an open dataset on its
// result: live (the source table itself, editable) when RequestLive asks for it and the
// statement allows it, else canned (a copy in the session's in-memory database). Parameters are
// written ":name" (or a bare "?") and supplied through Params; each statement binds them in
// order of appearance through the parameter block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/dataset_component.h"
#include "components/query_params.h"
#include "components/table_component.h"
#include "framework/data_source.h"
#include "framework/strings.h"

namespace varsek {

class TQueryResult;
class TQueryStatement;

namespace query_msg {
inline constexpr const char* kNoSqlStatement = "No SQL statement available";
}  // namespace query_msg

// What OnQueryError decides about a failed statement of a script.
enum class TVARSEKQueryErrorAction { aaContinue, aaRetry, aaAbort };

// One statement of a script as the query runs it: the text with every parameter as "?" (padded
// with blanks to the length of what it replaced, so that positions in messages stay right), its
// position in the whole script and its parameter names in order ("" for a bare "?").
struct TVARSEKScriptStatement {
  std::string Text;
  uint32_t Line = 1;
  uint32_t Column = 1;
  std::vector<std::string> ParamNames;
};
// The statements of a script in order (those with no token left out).
std::vector<TVARSEKScriptStatement> ReadQueryScript(const std::string& script);

class TVARSEKQuery;

// The query's link to its master: when the master opens or moves to another record, the query
// runs again with the master's field values for its parameters.
class TVARSEKQueryDataLink : public TDataLink {
 public:
  explicit TVARSEKQueryDataLink(TVARSEKQuery& query) : query_(query) {}

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;

 private:
  TVARSEKQuery& query_;
};

class TVARSEKQuery : public TVARSEKDBDataSet {
 public:
  using TNotifyEvent = std::function<void(TVARSEKQuery& sender)>;
  using TQueryProgressEvent =
      std::function<void(TVARSEKQuery& sender, int percent_done, bool& abort)>;
  using TQueryErrorEvent = std::function<void(TVARSEKQuery& sender, const std::exception& error,
                                              TVARSEKQueryErrorAction& action)>;
  using TProgressEvent = std::function<void(TVARSEKQuery& sender, int percent_done)>;
  using TSteppedProgressEvent =
      std::function<void(TVARSEKQuery& sender, const std::string& step, int percent_done)>;
  using TLogEvent = std::function<void(TVARSEKQuery& sender, const std::string& log_message)>;
  using TDataLostEvent =
      std::function<void(TVARSEKQuery& sender, TDataLossCause cause,
                         const std::string& context_info, bool& continue_, bool& stop_asking)>;

  explicit TVARSEKQuery(TComponent* owner = nullptr);
  ~TVARSEKQuery() override;

  // ---- properties ----
  // The SQL text; changing it closes and unprepares the query and re-reads the parameters.
  TStringList& SQL() { return sql_; }
  void SetSQL(const std::string& text) { sql_.SetText(text); }
  TVARSEKParams& Params() { return params_; }
  TVARSEKParam& ParamByName(const std::string& name) { return params_.ParamByName(name); }
  int ParamCount() const { return params_.Count(); }
  bool ParamCheck() const { return param_check_; }
  void SetParamCheck(bool value) { param_check_ = value; }
  // Both unprepare (the prepared statement belongs to the database it was prepared in).
  void SetDatabaseName(const std::string& value);
  void SetSessionName(const std::string& value);
  bool RequestLive() const { return request_live_; }
  void SetRequestLive(bool value);
  // The most rows a SELECT returns (-1, or 0: no limit); handed to a prepared statement at once.
  int32_t MaxRowCount() const { return max_row_count_; }
  void SetMaxRowCount(int32_t value);
  // Inactive only; also set when the result cursor is read-only.
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value);
  // The master whose fields of the same names give values to parameters that have none;
  // "Circular data links are not allowed" when it leads back to this query.
  TDataSource* DataSource() const { return master_link_.DataSource(); }
  void SetDataSource(TDataSource* source);
  TDataSource* GetDataSource() const override { return master_link_.DataSource(); }
  // Ask each statement for its plan text (collected in Plan()).
  bool RequestPlan() const { return request_plan_; }
  void SetRequestPlan(bool value) { request_plan_ = value; }

  // ---- results of the last run ----
  // The rows all statements of the script affected, and the sum of their execution times in
  // seconds.
  uint32_t RowsAffected() const { return rows_affected_; }
  double ExecutionTime() const { return execution_time_; }
  // The plan texts of the script's statements (RequestPlan), one after the other.
  const std::string& Plan() const { return plan_; }
  // While open: whether the result is the source table itself.
  bool ResultIsLive() const { return result_live_; }
  bool Prepared() const { return statement_ != nullptr; }

  // ---- statements ----
  // Inactive only: prepares the first statement ("No SQL statement available" when there is
  // none). A prepared statement keeps its database open and runs again without being parsed
  // anew while its text stays (ExecSQL in a loop resolves it once); Close unprepares.
  void Prepare();
  void UnPrepare();
  // Runs the script; when the last statement is a SELECT the query opens on its result.
  void ExecSQL();

  // ---- import, export and record streams on the open result (an inactive query fails with
  // the framework's closed-dataset error); the dataset shows the result anew afterwards.
  // Progress to OnExportProgress, OnImportProgress, OnSaveToStreamProgress and
  // OnLoadFromStreamProgress. ----
  void ExportTable(const std::string& file_name, const TVARSEKTextTransfer& format = {});
  uint32_t ImportTable(const std::string& file_name, const TVARSEKTextTransfer& format = {});
  void SaveToStream(TStream& stream);
  void LoadFromStream(TStream& stream);

  // ---- events ----
  TQueryProgressEvent OnQueryProgress;
  TNotifyEvent OnGetParams, BeforeExecute, AfterExecute;
  TQueryErrorEvent OnQueryError;
  TProgressEvent OnAlterProgress, OnOptimizeProgress, OnExportProgress, OnImportProgress,
      OnIndexProgress, OnSaveToStreamProgress, OnLoadFromStreamProgress;
  TSteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TDataLostEvent OnDataLost;

  // ---- provider support ----
  // The table the statement names (prepares the first statement when needed).
  std::string ProviderTableName() override;
  // The ORDER BY columns of the first statement (";"-separated), when it names them.
  std::string ProviderDefaultOrder() override;
  // The fields of the primary index of a live result's table, else none.
  std::string ProviderKeyFields() override;
  // The values go to the parameters in order (params in).
  void ProviderSetParams(const std::vector<TVariant>& values) override;
  // The parameters with their values (params out).
  std::vector<std::pair<std::string, TVariant>> ProviderGetParams() override;

 protected:
  TDataCursor* CreateHandle() override;
  void DestroyHandle(TDataCursor* cursor) override;
  bool GetCanModify() override;

 private:
  friend class TVARSEKQueryDataLink;
  void SQLChanged();
  // Parameters without a value take the master's field of the same name (and stay without a
  // value of their own, so that the next record of the master gives the next value).
  void FillParamsFromMaster();
  // The master opened or moved: an open query runs again.
  void MasterChanged();
  // Params from the first statement, keeping the values of same-named parameters of `values`
  // (null: of the old Params).
  void ReadParams(const TVARSEKParams* values = nullptr);
  // Adds the named parameters' types and values to those the running script has seen.
  void KeepScriptValues(TVARSEKParams& script_values) const;
  // Runs every statement of the script; the last result (of a SELECT) stays in result_.
  void RunScript();
  void RunStatement(const TVARSEKScriptStatement& statement, bool& opened_transaction);
  // With `resolve` (an explicit Prepare) the statement is checked against its tables now;
  // a statement run at once is checked by its execution.
  void PrepareStatement(const TVARSEKScriptStatement& statement, bool resolve);
  // The statement's hooks relay to the events its kind reports to.
  void WireStatement(TQueryStatement& statement);
  // The parameters of a later statement of the script (ParamCheck on), with the values the
  // script's parameters of the same names had so far.
  void CollectParams(const TVARSEKScriptStatement& statement, TVARSEKParams& script_values);
  void RollbackScriptTransaction();
  TPercentHook PercentHookOf(const TProgressEvent& event);
  // The open result's cursor (CheckActive first).
  TDataCursor& ResultCursor();

  TVARSEKQueryDataLink master_link_{*this};
  TStringList sql_;
  TVARSEKParams params_;
  bool param_check_ = true;
  bool request_live_ = false;
  bool request_plan_ = false;
  int32_t max_row_count_ = -1;
  bool read_only_ = false;
  TQueryStatement* statement_ = nullptr;
  TVARSEKScriptStatement prepared_;  // the statement statement_ was prepared for
  std::unique_ptr<TQueryResult> result_;
  bool result_live_ = false;
  uint32_t rows_affected_ = 0;
  double execution_time_ = 0;
  std::string plan_;
};

}  // namespace varsek
