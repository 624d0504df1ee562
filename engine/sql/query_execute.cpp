// Placeholder until the SELECT planner lands: it completes TQueryExecState (so that TDataQuery's
// constructor and destructor, which destroy Exec, can be defined) and refuses execution.
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/sql/query_statement.h"
#include "engine/util/error_codes.h"

namespace varsek {

struct TQueryExecState {};

TDataQuery::TDataQuery() = default;
TDataQuery::~TDataQuery() = default;

std::unique_ptr<TQueryResult> TQueryStatement::ExecuteStatement(bool /*want_plan*/) {
  Directory().Engine().RaiseEngineError(
      VARSEK_SQLEXEC, TErrorSlots{.DetailMessage = "Statement not executed yet"});
}

}  // namespace varsek
