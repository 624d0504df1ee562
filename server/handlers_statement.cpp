// Statement requests on the server. A statement belongs to the directory the client named at
// creation and is known to the client by its handle. An execution's reply carries the time,
// the rows affected and the plan when asked for, then what the kind adds: a SELECT's result
// (live flag, cursor handle, table name and the description an OPENCURSOR reply gives), the
// transaction state after START TRANSACTION, COMMIT and ROLLBACK. A result outlives its
// statement, as a local one does: the session keeps it until the client frees its cursor.
#include "server/handlers_statement.h"

#include <algorithm>
#include <memory>
#include <span>

#include "engine/core/data_directory.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/parameter_block.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/statement_wire.h"
#include "engine/util/error_codes.h"
#include "engine/util/request_codes.h"
#include "server/data_server.h"
#include "server/handlers_cursor.h"

namespace varsek {
namespace {

constexpr int64_t kVersionStatementPlan = 41100;
constexpr int64_t kVersionStatementCounts = 40400;
constexpr int64_t kVersionTargetTable = 40100;
constexpr int64_t kVersionTransactionTables = 40600;

TQueryStatement& ReadStatement(TRequestContext& c) {
  return c.Session.Handle<TQueryStatement>(c.Request.ReadU32());
}

// The statement's hooks call the client back through the running request's connection, for
// the events the client handles. Data statements ask whether to stop (kind 3); the others
// report their progress one way (kind 2).
void WireCallbacks(TRequestContext& c, TQueryStatement& statement,
                   const TStatementHookFlags& hooks) {
  TBaseThread& thread = c.Thread;
  const auto kind = TStatementKind(statement.Kind());
  const bool data_statement = kind >= TStatementKind::Select && kind <= TStatementKind::Delete;
  statement.OnProgress = nullptr;
  statement.OnStepProgress = nullptr;
  statement.OnLog = nullptr;
  statement.OnDataLost = nullptr;
  if (hooks.Progress) {
    if (data_statement) {
      statement.OnProgress = [&thread](uint8_t percent) {
        TWireReader& answer = thread.Callback(
            TCallbackKind::ckQueryProgress,
            [&](TWireWriter& w) {
              w.WriteU16(percent);
              w.WriteBool(false);
            },
            true);
        return answer.ReadBool();
      };
    } else {
      statement.OnProgress = [&thread](uint8_t percent) {
        thread.Callback(
            TCallbackKind::ckProgress, [&](TWireWriter& w) { w.WriteU16(percent); }, false);
        return false;
      };
    }
    statement.OnStepProgress = [&thread](std::string_view step, uint8_t percent) {
      thread.Callback(
          TCallbackKind::ckStepProgress,
          [&](TWireWriter& w) {
            w.WriteString(step);
            w.WriteU16(percent);
          },
          false);
    };
  }
  if (hooks.Log) {
    statement.OnLog = [&thread](const std::string& line) {
      thread.Callback(
          TCallbackKind::ckLog, [&](TWireWriter& w) { w.WriteString(line); }, false);
    };
  }
  if (hooks.DataLost) {
    statement.OnDataLost = [&thread](uint8_t cause, const std::string& text, bool& stop_asking) {
      TWireReader& answer = thread.Callback(
          TCallbackKind::ckDataLost,
          [&](TWireWriter& w) {
            w.WriteU8(cause);
            w.WriteString(text);
            w.WriteBool(true);
            w.WriteBool(stop_asking);
          },
          true);
      // No answer (a lost connection) counts as false: the data is not given up.
      const bool go_on = !answer.AtEnd() && answer.ReadBool();
      stop_asking = !answer.AtEnd() && answer.ReadBool();
      return go_on;
    };
  }
}

void ClearCallbacks(TQueryStatement& statement) {
  statement.OnProgress = nullptr;
  statement.OnStepProgress = nullptr;
  statement.OnLog = nullptr;
  statement.OnDataLost = nullptr;
}

void ExecuteStatement(TRequestContext& c) {
  TQueryStatement& statement = ReadStatement(c);
  std::span<const uint8_t> field = c.Request.ReadField();
  TParameterBlock block;
  size_t used = 0;
  if (!DecodeParameterBlock(field.data(), field.size(), block, used) || used != field.size() ||
      !block.Sound())
    throw ERemoteRejected{VARSEK_REMOTEINVREQUEST};
  const int64_t version = c.Thread.ClientVersion();
  const bool want_plan = version >= kVersionStatementPlan && c.Request.ReadBool();
  TStatementHookFlags hooks;
  hooks.Progress = c.Request.ReadBool();
  hooks.DataLost = c.Request.ReadBool();
  hooks.Log = c.Request.ReadBool();

  BindParameters(statement, block);
  WireCallbacks(c, statement, hooks);
  std::unique_ptr<TQueryResult> result;
  try {
    result = statement.ExecuteStatement(want_plan);
  } catch (...) {
    ClearCallbacks(statement);
    throw;
  }
  ClearCallbacks(statement);

  c.Response.WriteDouble(statement.ExecutionTime());
  c.Response.WriteU32(statement.RowsAffected());
  if (want_plan) c.Response.WriteString(statement.PlanText());
  TDataDirectory& directory = statement.Directory();
  switch (TStatementKind(statement.Kind())) {
    case TStatementKind::Select: {
      TDataCursor& cursor = result->Cursor();
      const uint32_t handle = c.Session.AddHandle(&cursor);
      c.Session.KeepResult(handle, std::move(result));
      c.Response.WriteBool(statement.ResultIsLive());
      c.Response.WriteU32(handle);
      c.Response.WriteString(cursor.TableName());
      WriteOpenCursorReply(c.Response, cursor);
      break;
    }
    case TStatementKind::StartTransaction: {
      c.Response.WriteBool(directory.InTransaction);
      if (version >= kVersionTransactionTables) {
        const auto& tables = statement.TopQuery().TransactionTables;
        c.Response.WriteU32(uint32_t(tables.size()));
        for (const TNamedItem& table : tables) c.Response.WriteString(table.Name);
      }
      break;
    }
    case TStatementKind::Commit:
    case TStatementKind::Rollback:
      c.Response.WriteBool(directory.InTransaction);
      break;
    default:
      break;
  }
}

}  // namespace

void InstallStatementHandlers(TDataServer& server) {
  server.SetRequestHandler(REQUEST_CREATESTMT, [](TRequestContext& c) {
    TDataDirectory& directory = c.Session.Handle<TDataDirectory>(c.Request.ReadU32());
    TQueryStatement* statement = TQueryStatement::CreateStatement(directory);
    c.Response.WriteU32(c.Session.AddHandle(statement));
  });
  server.SetRequestHandler(REQUEST_PREPARESTMT, [](TRequestContext& c) {
    TQueryStatement& statement = ReadStatement(c);
    const std::string text = c.Request.ReadString();
    statement.SetRequestLive(c.Request.ReadBool());
    statement.SetOption(c.Request.ReadU32());
    uint32_t line = 1;
    uint32_t column = 1;
    const int64_t version = c.Thread.ClientVersion();
    if (version >= kVersionErrorPosition) {
      line = c.Request.ReadU32();
      column = c.Request.ReadU32();
    }
    statement.PrepareStatement(text, line, column);
    c.Response.WriteU8(statement.Kind());
    c.Response.WriteBool(statement.RequestLive());
    c.Response.WriteBool(statement.CanModify());
    c.Response.WriteBool(statement.SelectsLastIdentity());
    if (version >= kVersionStatementCounts)
      c.Response.WriteU32(uint32_t(statement.ParameterCount()));
    if (statement.Kind() == uint8_t(TStatementKind::Select)) {
      WriteSelectDescription(c.Response, statement.TopQuery());
    } else if (version >= kVersionTargetTable) {
      c.Response.WriteString(statement.TargetTableName());
    }
  });
  server.SetRequestHandler(REQUEST_EXECUTESTMT, ExecuteStatement);
  server.SetRequestHandler(REQUEST_FREESTMT, [](TRequestContext& c) {
    const uint32_t handle = c.Request.ReadU32();
    TQueryStatement& statement = c.Session.Handle<TQueryStatement>(handle);
    c.Session.RemoveHandle(handle);
    TQueryStatement::FreeStatement(&statement);
  });
}

}  // namespace varsek
