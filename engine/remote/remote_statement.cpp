/*
 * Implements the remote statement through the session's TRemoteLink. The constructor gets a server
 * handle for the statement. ParseStatement sends the text and reads back the statement kind,
 * flags, parameter count, and either the SELECT description or the target table.
 * BindParameterBlock stores the parameters in their wire form, and ExecuteStatement sends them
 * with flags naming the hooks the server should call back. While it runs, ExecuteStatement serves
 * those callbacks, then reads the time, the rows affected, the plan, and either a result cursor or
 * the transaction state. Each exchange holds TRemoteRequestLock from the first write to the last
 * read, and fields that are newer in the protocol are written or read only when PeerVersion
 * reaches the matching constant.
 */
#include "engine/remote/remote_statement.h"

#include <algorithm>
#include <optional>
#include <string>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/parameter_block.h"
#include "engine/sql/query_result.h"
#include "engine/sql/statement_wire.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"

namespace varsek {

namespace {

// Each constant is the lowest peer version whose messages carry the field named beside it.
constexpr int64_t kVersionStatementCounts = 40400;  // parameter count in the prepare reply
constexpr int64_t kVersionTargetTable = 40100;      // target table name in the prepare reply
// From this version, a transaction's reply also lists the tables it is restricted to.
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
  // The handle and table name come first; AttachRemoteCursor reads the rest of the reply, so this
  // order must match the server's.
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

// --- the statement's requests ---

TRemoteQueryStatement::TRemoteQueryStatement(TDataDirectory& directory)
    : TQueryStatement(directory, true) {
  TRemoteLink& link = LinkOf(directory);
  TRemoteRequestLock lock(link);
  // The directory's server handle tells the server which directory the new statement belongs to.
  link.BeginRequest(REQUEST_CREATESTMT).WriteU32(directory.RemoteHandle());
  remote_handle_ = link.ExchangeRequest().ReadU32();
}

TRemoteQueryStatement::~TRemoteQueryStatement() { FreeOnServer(); }

void TRemoteQueryStatement::FreeOnServer() noexcept {
  // A handle of 0 means there is no statement on the server: none was created, or it has already
  // been freed.
  if (remote_handle_ == 0) return;
  const uint32_t handle = remote_handle_;
  // The handle is cleared before the request, so a failed request or a second call never frees it
  // twice.
  remote_handle_ = 0;
  try {
    TRemoteLink& link = LinkOf(Directory());
    // Without a login, no request can be sent, so the statement is left for the server to drop.
    if (!link.LoggedIn()) return;
    TRemoteRequestLock lock(link);
    link.BeginRequest(REQUEST_FREESTMT).WriteU32(handle);
    link.ExchangeRequest();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the server frees it with the session anyway
  }
}

void TRemoteQueryStatement::PrepareStatement(std::string_view text, uint32_t line,
                                             uint32_t column) {
  // In the remote form, preparing and parsing are the same request; the server does both.
  ParseStatement(text, line, column);
}

void TRemoteQueryStatement::ParseStatement(std::string_view text, uint32_t line, uint32_t column) {
  // The earlier parse and the bound parameters are dropped so that they never go out with the new
  // text.
  Reset();
  parameter_count_ = 0;
  parameters_.clear();
  TRemoteLink& link = LinkOf(Directory());
  TRemoteRequestLock lock(link);
  TWireWriter& request = link.BeginRequest(REQUEST_PREPARESTMT);
  request.WriteU32(remote_handle_);
  request.WriteString(text);
  request.WriteBool(RequestLive());
  request.WriteU32(Option());
  if (link.PeerVersion() >= kVersionErrorPosition) {
    request.WriteU32(line);
    request.WriteU32(column);
  }
  TWireReader& response = link.ExchangeRequest();
  const uint8_t kind = response.ReadU8();
  // Any kind outside the range from Select to Commit means the reply cannot be trusted to be read
  // further.
  if (kind < uint8_t(TStatementKind::Select) || kind > uint8_t(TStatementKind::Commit))
    Directory().Engine().RaiseEngineError(VARSEK_REMOTEINVREQUEST);
  // Read only to move past it in the reply.
  response.ReadBool();  // live: known only once the statement has run
  const bool can_modify = response.ReadBool();
  const bool selects_last_identity = response.ReadBool();
  // With an older peer, the parameter count stays at the 0 set above.
  if (link.PeerVersion() >= kVersionStatementCounts) parameter_count_ = response.ReadU32();
  TDataQuery& top_query = TopQuery();
  top_query.Kind = TStatementKind(kind);
  top_query.SelectsLastIdentity = selects_last_identity;
  std::string target_table_name;
  if (top_query.Kind == TStatementKind::Select) {
    // A SELECT reply carries the result's description in place of a target table name.
    ReadSelectDescription(response, top_query);
  } else if (link.PeerVersion() >= kVersionTargetTable) {
    target_table_name = CutShortText(response.ReadString());
    top_query.Table.Name = target_table_name;
  }
  SetParsed(top_query.Kind, can_modify, selects_last_identity, std::move(target_table_name));
}

void TRemoteQueryStatement::BindParameterBlock(const TParameterBlock& block) {
  parameters_ = EncodeParameterBlock(block);
}

std::unique_ptr<TQueryResult> TRemoteQueryStatement::ExecuteStatement(bool want_plan) {
  CheckPrepared();
  TRemoteLink& link = LinkOf(Directory());
  TRemoteRequestLock lock(link);
  const bool with_plan_byte = link.PeerVersion() >= kVersionStatementPlan;
  TStatementHookFlags hooks;
  // These flags tell the server which callbacks to send; either progress hook turns on progress
  // callbacks.
  hooks.Progress = bool(OnProgress) || bool(OnStepProgress);
  hooks.DataLost = bool(OnDataLost);
  hooks.Log = bool(OnLog);
  TWireWriter& request = link.BeginRequest(REQUEST_EXECUTESTMT);
  request.WriteU32(remote_handle_);
  if (parameters_.empty()) {
    // With nothing bound, an empty block's encoding is sent, so the field is always present in the
    // request.
    request.WriteField(EncodeParameterBlock(TParameterBlock{}));
  } else {
    request.WriteField(parameters_);
  }
  if (with_plan_byte) request.WriteBool(want_plan);
  request.WriteBool(hooks.Progress);
  request.WriteBool(hooks.DataLost);
  request.WriteBool(hooks.Log);

  // The server calls back while the statement runs; each callback is handled here and the
  // final response awaited again.
  link.SendRequest();
  // ReceiveResponse returns a callback kind while the statement is still running on the server,
  // and an empty value once the final response has arrived.
  while (std::optional<TCallbackKind> callback = link.ReceiveResponse()) {
    TWireReader& fields = link.Response();
    switch (*callback) {
      case TCallbackKind::ckProgress: {
        const uint16_t percent = fields.ReadU16();
        // The server's percentage is capped at 100 before it is narrowed (130 becomes 100).
        if (OnProgress) OnProgress(uint8_t(std::min<uint16_t>(percent, 100)));
        break;
      }
      case TCallbackKind::ckQueryProgress: {
        const uint16_t percent = fields.ReadU16();
        bool abort = fields.ReadBool();
        // The server waits for this answer. It aborts if the server's own flag is set or the hook
        // returns true; the hook is called in either case.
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
        // Without a hook, the server's own go_on and stop_asking values are sent back unchanged.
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
  // Raises the server's error, if any, before any result field is read.
  link.CheckResponse();
  TWireReader& response = link.Response();
  SetExecutionTime(response.ReadDouble());
  SetRowsAffected(response.ReadU32());
  // The plan text is in the reply only when the peer knows the plan byte and a plan was asked for.
  SetPlanText(with_plan_byte && want_plan ? response.ReadString() : std::string());
  TDataDirectory& directory = Directory();
  std::unique_ptr<TQueryResult> result;
  switch (TStatementKind(Kind())) {
    case TStatementKind::Select:
      SetResultIsLive(response.ReadBool());
      result = RemoteResult(directory, response, ResultIsLive());
      break;
    case TStatementKind::StartTransaction: {
      directory.InTransaction = response.ReadBool();
      uint32_t restricted = 0;
      if (link.PeerVersion() >= kVersionTransactionTables) {
        restricted = response.ReadU32();
        // The table names are only skipped; only their count is kept.
        for (uint32_t i = 0; i < restricted; ++i) response.ReadString();
      }
      // A transaction is marked restricted only if it actually started and named at least one
      // table; for example, a count of 2 with InTransaction true gives true.
      directory.RestrictedTransaction = directory.InTransaction && restricted > 0;
      break;
    }
    case TStatementKind::Commit:
    case TStatementKind::Rollback:
      directory.InTransaction = response.ReadBool();
      // The restricted mark is cleared only once no transaction remains open.
      if (!directory.InTransaction) directory.RestrictedTransaction = false;
      break;
    default:
      break;
  }
  return result;
}

std::unique_ptr<TQueryStatement> MakeQueryStatement(TDataDirectory& directory) {
  if (directory.IsRemote()) return std::make_unique<TRemoteQueryStatement>(directory);
  return std::make_unique<TQueryStatement>(directory);
}

TQueryStatement* CreateQueryStatement(TDataDirectory& directory) {
  // After release, the directory holds the statement and frees it.
  TQueryStatement* statement = MakeQueryStatement(directory).release();
  directory.AddStatement(statement);
  return statement;
}

}  // namespace varsek
