// The remote form of a statement: the server parses and runs it on its own session; this side
// keeps the server's handle, what the prepare reply told of the parse, the bound parameters in
// their wire form and, after an execution, the rows affected, the time, the plan and a SELECT's
// result cursor. The hooks of the statement run here when the server calls back.
#include <algorithm>
#include <optional>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/parameter_block.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/statement_wire.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"

namespace varsek {

namespace {

constexpr int64_t kVersionStatementCounts = 40400;  // parameter count in the prepare reply
constexpr int64_t kVersionTargetTable = 40100;      // target table name in the prepare reply
constexpr int64_t kVersionTransactionTables = 40600;
constexpr int64_t kVersionStatementPlan = 41100;  // plan byte and plan text

TRemoteLink& LinkOf(const TDataDirectory& directory) {
  TRemoteLink* link = directory.Session().RemoteLink();
  // A remote session without a connection cannot have a statement on a server.
  if (!link) throw ERemoteAbort();
  return *link;
}

// A SELECT's result: the server cursor the reply names (its handle, table name and
// description), read through a remote cursor. Freeing that cursor frees the server's result.
std::unique_ptr<TQueryResult> RemoteResult(TDataDirectory& directory, TWireReader& response,
                                           bool live) {
  const uint32_t handle = response.ReadU32();
  const std::string table_name = CutShortText(response.ReadString());
  TDataCursor* cursor = TDataCursor::CreateCursor(directory);
  try {
    cursor->AttachRemoteCursor(handle, table_name, response, !live);
    return std::make_unique<TQueryResult>(cursor, live);
  } catch (...) {
    TDataCursor::FreeCursor(cursor);
    throw;
  }
}

}  // namespace

// --- the SELECT description both sides lay out ---

void WriteSelectDescription(TWireWriter& writer, const TDataQuery& query) {
  writer.WriteU32(uint32_t(query.SourceTables.size()));
  for (const auto& table : query.SourceTables) writer.WriteString(table->TableName);
  writer.WriteU32(uint32_t(query.OrderBy.size()));
  for (const TOrderByField& field : query.OrderBy) {
    writer.WriteString(field.ColumnName);
    writer.WriteU32(field.ColumnNumber);
    writer.WriteBool(field.Descending);
  }
}

void ReadSelectDescription(TWireReader& reader, TDataQuery& query) {
  const uint32_t tables = reader.ReadU32();
  for (uint32_t i = 0; i < tables; ++i) {
    auto table = std::make_unique<TSourceTable>();
    table->Query = &query;
    table->TableName = CutShortText(reader.ReadString());
    table->CorrelationName = table->TableName;
    table->SequenceNumber = uint16_t(i + 1);
    query.SourceTables.push_back(std::move(table));
  }
  const uint32_t order = reader.ReadU32();
  for (uint32_t i = 0; i < order; ++i) {
    TOrderByField field;
    field.ColumnName = CutShortText(reader.ReadString());
    field.ColumnNumber = reader.ReadU32();
    field.Descending = reader.ReadBool();
    query.OrderBy.push_back(std::move(field));
  }
}

// --- the statement's requests ---

void TQueryStatement::CreateRemote() {
  TRemoteLink& link = LinkOf(directory_);
  TRemoteRequestLock lock(link);
  link.BeginRequest(REQUEST_CREATESTMT).WriteU32(directory_.RemoteHandle());
  remote_handle_ = link.ExchangeRequest().ReadU32();
}

void TQueryStatement::FreeRemote() noexcept {
  if (remote_handle_ == 0) return;
  const uint32_t handle = remote_handle_;
  remote_handle_ = 0;
  try {
    TRemoteLink& link = LinkOf(directory_);
    if (!link.LoggedIn()) return;
    TRemoteRequestLock lock(link);
    link.BeginRequest(REQUEST_FREESTMT).WriteU32(handle);
    link.ExchangeRequest();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the server frees it with the session anyway
  }
}

void TQueryStatement::PrepareRemote(std::string_view text, uint32_t line, uint32_t column) {
  TRemoteLink& link = LinkOf(directory_);
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_PREPARESTMT);
  request.WriteU32(remote_handle_);
  request.WriteString(text);
  request.WriteBool(request_live_);
  request.WriteU32(option_);
  if (link.PeerVersion() >= kVersionErrorPosition) {
    request.WriteU32(line);
    request.WriteU32(column);
  }
  TWireReader& response = link.ExchangeRequest();
  const uint8_t kind = response.ReadU8();
  if (kind < uint8_t(TStatementKind::Select) || kind > uint8_t(TStatementKind::Commit))
    Directory().Engine().RaiseEngineError(VARSEK_REMOTEINVREQUEST);
  response.ReadBool();  // live: known only once the statement has run
  can_modify_ = response.ReadBool();
  selects_last_identity_ = response.ReadBool();
  if (link.PeerVersion() >= kVersionStatementCounts) remote_parameter_count_ = response.ReadU32();
  kind_ = TStatementKind(kind);
  top_query_->Kind = kind_;
  top_query_->SelectsLastIdentity = selects_last_identity_;
  if (kind_ == TStatementKind::Select) {
    ReadSelectDescription(response, *top_query_);
  } else if (link.PeerVersion() >= kVersionTargetTable) {
    target_table_name_ = CutShortText(response.ReadString());
    top_query_->Table.Name = target_table_name_;
  }
  prepared_ = true;
}

void TQueryStatement::SetRemoteParameters(const TParameterBlock& block) {
  remote_parameters_ = EncodeParameterBlock(block);
}

std::unique_ptr<TQueryResult> TQueryStatement::ExecuteRemote(bool want_plan) {
  TRemoteLink& link = LinkOf(directory_);
  TRemoteRequestLock lock(link);
  const bool with_plan_byte = link.PeerVersion() >= kVersionStatementPlan;
  TStatementHookFlags hooks;
  hooks.Progress = bool(OnProgress) || bool(OnStepProgress);
  hooks.DataLost = bool(OnDataLost);
  hooks.Log = bool(OnLog);
  TWireWriter& request = link.BeginRequest(REQUEST_EXECUTESTMT);
  request.WriteU32(remote_handle_);
  if (remote_parameters_.empty()) {
    request.WriteField(EncodeParameterBlock(TParameterBlock{}));
  } else {
    request.WriteField(remote_parameters_);
  }
  if (with_plan_byte) request.WriteBool(want_plan);
  request.WriteBool(hooks.Progress);
  request.WriteBool(hooks.DataLost);
  request.WriteBool(hooks.Log);

  // The server calls back while the statement runs; each callback is handled here and the
  // final response awaited again.
  link.SendRequest();
  while (std::optional<TCallbackKind> callback = link.ReceiveResponse()) {
    TWireReader& fields = link.Response();
    switch (*callback) {
      case TCallbackKind::ckProgress: {
        const uint16_t percent = fields.ReadU16();
        if (OnProgress) OnProgress(uint8_t(std::min<uint16_t>(percent, 100)));
        break;
      }
      case TCallbackKind::ckQueryProgress: {
        const uint16_t percent = fields.ReadU16();
        bool abort = fields.ReadBool();
        if (OnProgress) abort = OnProgress(uint8_t(std::min<uint16_t>(percent, 100))) || abort;
        link.BeginRequest(REQUEST_CALLBACKRESPONSE).WriteBool(abort);
        link.SendRequest();
        break;
      }
      case TCallbackKind::ckStepProgress: {
        const std::string step = fields.ReadString();
        const uint16_t percent = fields.ReadU16();
        if (OnStepProgress) OnStepProgress(step, uint8_t(std::min<uint16_t>(percent, 100)));
        break;
      }
      case TCallbackKind::ckLog: {
        const std::string line = fields.ReadString();
        if (OnLog) OnLog(line);
        break;
      }
      case TCallbackKind::ckDataLost: {
        const uint8_t cause = fields.ReadU8();
        const std::string text = fields.ReadString();
        bool go_on = fields.ReadBool();
        bool stop_asking = fields.ReadBool();
        if (OnDataLost) go_on = OnDataLost(cause, text, stop_asking);
        TWireWriter& answer = link.BeginRequest(REQUEST_CALLBACKRESPONSE);
        answer.WriteBool(go_on);
        answer.WriteBool(stop_asking);
        link.SendRequest();
        break;
      }
      default:
        // A kind an execution never sends: the exchange is out of step.
        Directory().Engine().RaiseEngineError(VARSEK_REMOTECALLBACKERR);
    }
  }
  link.CheckResponse();
  TWireReader& response = link.Response();
  execution_time_ = response.ReadDouble();
  rows_affected_ = response.ReadU32();
  plan_text_.clear();
  if (with_plan_byte && want_plan) plan_text_ = response.ReadString();
  std::unique_ptr<TQueryResult> result;
  switch (kind_) {
    case TStatementKind::Select:
      result_live_ = response.ReadBool();
      result = RemoteResult(directory_, response, result_live_);
      break;
    case TStatementKind::StartTransaction: {
      directory_.InTransaction = response.ReadBool();
      uint32_t restricted = 0;
      if (link.PeerVersion() >= kVersionTransactionTables) {
        restricted = response.ReadU32();
        for (uint32_t i = 0; i < restricted; ++i) response.ReadString();
      }
      directory_.RestrictedTransaction = directory_.InTransaction && restricted > 0;
      break;
    }
    case TStatementKind::Commit:
    case TStatementKind::Rollback:
      directory_.InTransaction = response.ReadBool();
      if (!directory_.InTransaction) directory_.RestrictedTransaction = false;
      break;
    default:
      break;
  }
  return result;
}

}  // namespace varsek
