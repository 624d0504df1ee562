// Whole-table requests on the server.
//
// The operations that work on a table by name (create, alter, verify and repair, upgrade,
// delete, rename, optimize, copy) need no cursor of the client: their requests carry the
// directory handle and the table name, and the server runs the operation on a closed cursor of
// its own naming the table. The operations on an open table (empty, index changes, import and
// export, record streams, table size, text indexing parameters) carry the handle of the
// client's cursor; those that move the cursor answer with its state (as the cursor requests do)
// and its active index.
//
// While an operation runs, its events go to the client as callbacks: progress as kind 2 (the
// percentage) or, for verify, repair and upgrade, kind 4 (the step's caption and percentage);
// log lines as kind 5; the data-loss question as kind 6, whose answer (continue, stop asking)
// the operation goes on with, so that the client can stop an alter or an index build.
#include "server/handlers_maintenance.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/maintenance_wire.h"
#include "engine/remote/wire_message.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/util/plain_name.h"
#include "engine/util/request_codes.h"
#include "engine/util/short_text.h"
#include "server/data_server.h"
#include "server/handlers_cursor.h"
#include "server/server_rights.h"

namespace varsek {
namespace {

[[noreturn]] void InvalidRequest() { throw ERemoteRejected{VARSEK_REMOTEINVREQUEST}; }

// A table or file name a client gives: a plain name, which cannot reach beyond the database's
// directory.
std::string PlainName(const std::string& name) {
  if (!IsPlainName(name)) InvalidRequest();
  return CutShortText(name);
}

// A file of an import or export lives in the cursor's database directory; the in-memory
// database has none.
std::string TransferFileOf(const TDataCursor& cursor, const std::string& name) {
  const TDataDirectory& directory = cursor.Directory();
  if (directory.InMemory() || directory.DirectoryPath().empty()) InvalidRequest();
  return directory.DirectoryPath() + PlainName(name);
}

// The operation's events sent to the client for as long as the object lives; a cursor that
// outlives the request gets its own callbacks back.
class TClientEvents {
 public:
  TClientEvents(TRequestContext& c, TMaintenanceEvents& events, bool step_progress)
      : events_(events), saved_(events) {
    TBaseThread& thread = c.Thread;
    if (step_progress) {
      events.OnProgress = [&thread](std::string_view step, int percent) {
        thread.Callback(
            TCallbackKind::ckStepProgress,
            [&](TWireWriter& w) {
              w.WriteString(step);
              w.WriteU16(uint16_t(percent));
            },
            false);
      };
    } else {
      events.OnProgress = [&thread](std::string_view, int percent) {
        thread.Callback(
            TCallbackKind::ckProgress, [&](TWireWriter& w) { w.WriteU16(uint16_t(percent)); },
            false);
      };
    }
    events.OnLog = [&thread](const std::string& line) {
      thread.Callback(
          TCallbackKind::ckLog, [&](TWireWriter& w) { w.WriteString(line); }, false);
    };
    events.OnDataLost = [&thread](TMaintenanceEvents::TDataLossCause cause, const std::string& text,
                                  bool& go_on, bool& stop_asking) {
      TWireReader& answer = thread.Callback(
          TCallbackKind::ckDataLost,
          [&](TWireWriter& w) {
            w.WriteU8(uint8_t(cause));
            w.WriteString(text);
            w.WriteBool(go_on);
            w.WriteBool(stop_asking);
          },
          true);
      go_on = answer.ReadBool();
      stop_asking = answer.ReadBool();
    };
  }
  ~TClientEvents() {
    events_.OnProgress = std::move(saved_.OnProgress);
    events_.OnLog = std::move(saved_.OnLog);
    events_.OnDataLost = std::move(saved_.OnDataLost);
  }
  TClientEvents(const TClientEvents&) = delete;
  TClientEvents& operator=(const TClientEvents&) = delete;

 private:
  TMaintenanceEvents& events_;
  TMaintenanceEvents saved_;
};

// Progress of an import, export or record stream as kind 2 callbacks.
TDataCursor::TTransferProgress TransferProgress(TRequestContext& c) {
  TBaseThread& thread = c.Thread;
  return [&thread](uint8_t percent) {
    thread.Callback(
        TCallbackKind::ckProgress, [&](TWireWriter& w) { w.WriteU16(percent); }, false);
  };
}

// While a record stream loads: a record that fails is offered to the client's error hook
// (kind 8) when the client has one, and the client's answer decides; the cursor's own hook is
// put back afterwards.
class TLoadErrorCallback {
 public:
  TLoadErrorCallback(TRequestContext& c, TDataCursor& cursor, bool client_hook)
      : cursor_(cursor), saved_(std::move(cursor.OnApplyError)) {
    cursor.OnApplyError = nullptr;
    if (!client_hook) return;
    TBaseThread& thread = c.Thread;
    const uint16_t record_size = cursor.RecordSize();
    cursor.OnApplyError = [&thread, record_size](int32_t link, TDataCursor::TApplyKind kind,
                                                 const std::exception_ptr& error,
                                                 const uint8_t* stream_record,
                                                 const uint8_t* table_record) {
      uint16_t code = VARSEK_REMOTECALLBACKERR;
      TWireError fields;
      try {
        std::rethrow_exception(error);
      } catch (const EVARSEKEngineError& engine_error) {
        code = engine_error.ErrorCode();
        fields = TWireError::From(engine_error);
      } catch (...) {
        // Not an engine error: the client learns only that the record failed.
      }
      const std::vector<uint8_t> none(table_record ? 0 : record_size, 0);
      TWireReader& answer = thread.Callback(
          TCallbackKind::ckLoadError,
          [&](TWireWriter& w) {
            w.WriteField(stream_record, record_size);
            w.WriteField(table_record ? table_record : none.data(), record_size);
            w.WriteI32(link);
            w.WriteU8(uint8_t(kind));
            if (thread.ClientVersion() >= kVersionLoadErrorExtraByte)
              w.WriteBool(table_record != nullptr);
            w.WriteU16(code);
            WriteErrorResponse(w, fields, thread.ClientVersion());
          },
          true);
      const uint8_t action = answer.ReadU8();
      return action <= uint8_t(TErrorAction::daRetry) ? TErrorAction(action) : TErrorAction::daFail;
    };
  }
  ~TLoadErrorCallback() { cursor_.OnApplyError = std::move(saved_); }
  TLoadErrorCallback(const TLoadErrorCallback&) = delete;
  TLoadErrorCallback& operator=(const TLoadErrorCallback&) = delete;

 private:
  TDataCursor& cursor_;
  TDataCursor::TApplyErrorHook saved_;
};

// A closed cursor of the server naming the table of the request (directory handle, name).
class TNamedTable {
 public:
  explicit TNamedTable(TRequestContext& c)
      : cursor_(c.Session.Handle<TDataDirectory>(c.Request.ReadU32())) {
    cursor_.SetTableName(CutShortText(c.Request.ReadString()));
  }
  TDataCursor& Cursor() { return cursor_; }

 private:
  TDataCursor cursor_;
};

// The table size, text index parameters and empty requests do not carry the client's position;
// maintenance may move the cursor however it ends: the next request that carries it checks it.
TDataCursor& CursorOf(TRequestContext& c) {
  TDataCursor& cursor = c.Session.Handle<TDataCursor>(c.Request.ReadU32());
  cursor.ServerInStep = false;
  return cursor;
}

// The index, import, export and stream requests carry the client's position after the handle:
// the operation starts where the client stands.
TDataCursor& PositionedCursorOf(TRequestContext& c) {
  TDataCursor& cursor = CursorOf(c);
  FollowClient(c, cursor);
  cursor.ServerInStep = false;  // the operation may move it however it ends
  return cursor;
}

TTableStructure ReadStructure(TRequestContext& c) {
  TTableStructure structure;
  if (!ReadTableStructure(c.Request, structure)) InvalidRequest();
  return structure;
}

void WriteStateAndIndex(TRequestContext& c, const TDataCursor& cursor) {
  WriteCursorState(c.Response, cursor);
  c.Response.WriteU8(cursor.IndexNumber());
}

// Delimiter, columns (count and field descriptors), field-names flag, date and time formats,
// decimal separator.
TDataCursor::TTextFormat ReadTextFormat(TRequestContext& c) {
  TDataCursor::TTextFormat format;
  format.Delimiter = char(c.Request.ReadU8());
  const uint32_t count = c.Request.ReadU32();
  for (uint32_t i = 0; i < count; ++i) {
    std::span<const uint8_t> field = c.Request.ReadField();
    if (field.size() != field_descriptor::kSize) InvalidRequest();
    format.Fields.push_back(TFieldDescriptor::Decode(field.data()));
  }
  format.FieldNamesFirst = c.Request.ReadBool();
  format.DateFormat = CutShortText(c.Request.ReadString());
  format.TimeFormat = CutShortText(c.Request.ReadString());
  format.DecimalSeparator = char(c.Request.ReadU8());
  return format;
}

void InstallNamedTableRequests(TDataServer& server) {
  server.SetRequestHandler(REQUEST_CREATETABLE, [](TRequestContext& c) {
    TNamedTable table(c);
    TTableStructure structure = ReadStructure(c);
    const bool overwrite = c.Request.ReadBool();
    table.Cursor().CreateTable(structure, overwrite);
  });
  server.SetRequestHandler(REQUEST_ALTERTABLE, [](TRequestContext& c) {
    TNamedTable table(c);
    TTableStructure structure = ReadStructure(c);
    const bool no_backup = c.Request.ReadBool();
    TClientEvents events(c, table.Cursor(), false);
    c.Response.WriteBool(table.Cursor().AlterTable(structure, no_backup));
  });
  // Verify (verify-only flag) and repair are one request.
  server.SetRequestHandler(REQUEST_REPAIRTABLE, [](TRequestContext& c) {
    TNamedTable table(c);
    const bool verify_only = c.Request.ReadBool();
    const bool force_index_rebuild = c.Request.ReadBool();
    TClientEvents events(c, table.Cursor(), true);
    c.Response.WriteBool(table.Cursor().RepairTable(verify_only, force_index_rebuild));
  });
  server.SetRequestHandler(REQUEST_UPGRADETABLE, [](TRequestContext& c) {
    TNamedTable table(c);
    TClientEvents events(c, table.Cursor(), true);
    table.Cursor().UpgradeTable();
  });
  server.SetRequestHandler(REQUEST_DELETETABLE,
                           [](TRequestContext& c) { TNamedTable(c).Cursor().DeleteTable(); });
  server.SetRequestHandler(REQUEST_RENAMETABLE, [](TRequestContext& c) {
    TNamedTable table(c);
    table.Cursor().RenameTable(PlainName(c.Request.ReadString()));
  });
  server.SetRequestHandler(REQUEST_OPTIMIZETABLE, [](TRequestContext& c) {
    TNamedTable table(c);
    const std::string index_name = CutShortText(c.Request.ReadString());
    const bool no_backup = c.Request.ReadBool();
    TClientEvents events(c, table.Cursor(), false);
    table.Cursor().OptimizeTable(index_name, no_backup);
  });
  // The target is another of the server's databases, by name (empty: the same one); a client
  // names no directory of the server's file system.
  server.SetRequestHandler(REQUEST_COPYTABLE, [](TRequestContext& c) {
    TNamedTable table(c);
    const std::string new_name = PlainName(c.Request.ReadString());
    const std::string database = CutShortText(c.Request.ReadString());
    std::string target;
    if (!database.empty()) {
      if (table.Cursor().Directory().InMemory()) InvalidRequest();
      target = c.Session.Local().OnResolveDatabase(database);
      if (target.empty()) InvalidRequest();  // the in-memory database has no directory
      // The copy is a new table of the target database.
      CheckDatabaseRights(c.Session, database, kRightCreate);
    }
    TClientEvents events(c, table.Cursor(), false);
    table.Cursor().CopyTable(new_name, target);
  });
}

void InstallOpenTableRequests(TDataServer& server) {
  server.SetRequestHandler(
      REQUEST_TABLESIZE, [](TRequestContext& c) { c.Response.WriteU64(CursorOf(c).TableSize()); });
  server.SetRequestHandler(REQUEST_TEXTINDEXPARAMS, [](TRequestContext& c) {
    TTextIndexParams params;
    CursorOf(c).GetTextIndexParams(params);
    WriteTextIndexParams(c.Response, params);
  });
  server.SetRequestHandler(REQUEST_EMPTYTABLE, [](TRequestContext& c) {
    TDataCursor& cursor = CursorOf(c);
    cursor.EmptyTable();
    WriteStateAndIndex(c, cursor);
  });
  auto add_index = [](bool primary) {
    return [primary](TRequestContext& c) {
      TDataCursor& cursor = PositionedCursorOf(c);
      TIndexDescriptor index;
      if (!ReadIndexDescriptor(c.Request, index)) InvalidRequest();
      const bool drop_duplicates = c.Request.ReadBool();
      {
        TClientEvents events(c, cursor, false);
        primary ? cursor.AddPrimaryIndex(index, drop_duplicates)
                : cursor.AddSecondaryIndex(index, drop_duplicates);
      }
      WriteStateAndIndex(c, cursor);
    };
  };
  server.SetRequestHandler(REQUEST_ADDPRIMARYINDEX, add_index(true));
  server.SetRequestHandler(REQUEST_ADDSECONDARYINDEX, add_index(false));
  server.SetRequestHandler(REQUEST_DELETEINDEX, [](TRequestContext& c) {
    TDataCursor& cursor = PositionedCursorOf(c);
    cursor.DeleteIndex(CutShortText(c.Request.ReadString()));
    WriteStateAndIndex(c, cursor);
  });
  server.SetRequestHandler(REQUEST_DELETEALLINDEXES, [](TRequestContext& c) {
    TDataCursor& cursor = PositionedCursorOf(c);
    cursor.DeleteAllIndexes();
    WriteStateAndIndex(c, cursor);
  });

  // Files of imports and exports are named within the cursor's database directory.
  server.SetRequestHandler(REQUEST_EXPORTTABLE, [](TRequestContext& c) {
    TDataCursor& cursor = PositionedCursorOf(c);
    const std::string file = TransferFileOf(cursor, c.Request.ReadString());
    TDataCursor::TTextFormat format = ReadTextFormat(c);
    cursor.ExportTable(file, format, TransferProgress(c));
    WriteCursorState(c.Response, cursor);
  });
  server.SetRequestHandler(REQUEST_IMPORTTABLE, [](TRequestContext& c) {
    TDataCursor& cursor = PositionedCursorOf(c);
    const std::string file = TransferFileOf(cursor, c.Request.ReadString());
    TDataCursor::TTextFormat format = ReadTextFormat(c);
    c.Response.WriteU32(cursor.ImportTable(file, format, TransferProgress(c)));
    WriteCursorState(c.Response, cursor);
  });
  server.SetRequestHandler(REQUEST_SAVETOSTREAM, [](TRequestContext& c) {
    TDataCursor& cursor = PositionedCursorOf(c);
    const uint8_t mode = c.Request.ReadU8();
    if (mode > TDataCursor::kStreamPhysicalChanges) InvalidRequest();
    std::vector<uint8_t> stream;
    cursor.SaveToStream(mode, stream, TransferProgress(c));
    c.Response.WriteField(stream.data(), uint32_t(stream.size()));
    WriteCursorState(c.Response, cursor);
  });
  server.SetRequestHandler(REQUEST_LOADFROMSTREAM, [](TRequestContext& c) {
    TDataCursor& cursor = PositionedCursorOf(c);
    const uint8_t mode = c.Request.ReadU8();
    if (mode > TDataCursor::kStreamPhysicalChanges) InvalidRequest();
    std::span<const uint8_t> stream = c.Request.ReadField();
    const bool client_hook = c.Request.ReadBool();
    TLoadErrorCallback load_errors(c, cursor, client_hook);
    cursor.LoadFromStream(stream, mode, TransferProgress(c));
    WriteCursorState(c.Response, cursor);
  });
}

}  // namespace

void InstallMaintenanceHandlers(TDataServer& server) {
  InstallNamedTableRequests(server);
  InstallOpenTableRequests(server);
  // The tables of the session's in-memory database that nobody uses are deleted; the reply
  // is how many went.
  server.SetRequestHandler(REQUEST_DELALLMEMTABLES, [](TRequestContext& c) {
    TDataSession& local = c.Session.Local();
    TDataDirectory& memory = local.OpenDataDirectory(kMemoryDatabaseName, "", false);
    uint32_t deleted = 0;
    try {
      std::vector<std::string> names;
      memory.TableNames(names, false);
      for (const std::string& name : names) {
        try {
          memory.DeleteTable(name);
          ++deleted;
        } catch (const EVARSEKEngineError& error) {
          if (error.ErrorCode() != VARSEK_OSEACCES) throw;  // in use: it stays
        }
      }
    } catch (...) {
      local.CloseDataDirectory(&memory);
      throw;
    }
    local.CloseDataDirectory(&memory);
    c.Response.WriteU32(deleted);
  });
}

}  // namespace varsek
