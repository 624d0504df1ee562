// The remote form of the whole-table operations. Each sends one request (the operations by name
// with the server's handle of the directory and the table name, the others on the server
// cursor), then waits for the final response, serving the callbacks the operation sends
// meanwhile: progress (kind 2, the percentage alone, reported under the operation's own caption;
// kind 4 with the caption), log lines (kind 5), the data-loss question (kind 6), answered with
// the hook's continue and stop-asking flags, the cursor's callback filters (kind 1) and the
// failed records of a record stream being loaded (kind 8).
//
// A hook that throws ends the operation for the caller: a data-loss question is answered
// with stop, and the response is still read to its end, so that the connection stays in step;
// then the hook's exception is raised. Progress and log callbacks carry no answer, so the server
// finishes such an operation regardless.
#include "engine/remote/remote_table_operations.h"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/remote_link.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/data_cursor_remote.h"
#include "engine/cursor/maintenance_wire.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/table_header.h"
#include "engine/util/error_codes.h"

namespace varsek {

namespace {

// The captions the local operations report their percentages under.
constexpr std::string_view kAlterCaption = "Altering table";
constexpr std::string_view kOptimizeCaption = "Optimizing table";
constexpr std::string_view kCopyCaption = "Copying table";
constexpr std::string_view kIndexCaption = "Building index";

TRemoteLink& LinkOf(const TDataDirectory& directory) {
  TRemoteLink* link = directory.Session().RemoteLink();
  // A remote session without a connection cannot have opened anything on a server.
  if (!link) throw ERemoteAbort();
  return *link;
}

TMaintenanceEvents::TDataLossCause CauseOf(uint8_t value) {
  return value <= TMaintenanceEvents::dlFieldConversion ? TMaintenanceEvents::TDataLossCause(value)
                                                        : TMaintenanceEvents::dlUnknown;
}

// The progress of an import, export or stream operation as the events of a maintenance
// exchange (the step name is not shown).
TMaintenanceEvents TransferEvents(const TDataCursor::TTransferProgress& progress) {
  TMaintenanceEvents events;
  if (progress)
    events.OnProgress = [&progress](std::string_view, int percent) { progress(uint8_t(percent)); };
  return events;
}

// Judges a record for the cursor's callback filters (kind 1), which may run during an
// operation on the open table.
using TRemoteJudge = std::function<bool(std::span<const uint8_t> record, uint32_t number)>;
// Answers a failed record of a record stream being loaded (kind 8) from the callback's fields.
using TRemoteLoadError = std::function<TErrorAction(TWireReader& fields)>;

// Sends the request the link holds and serves its callbacks until the final response, whose
// error is raised; the reader then holds the result fields.
TWireReader& ExchangeWithEvents(TRemoteLink& link, TDataEngine& engine, TMaintenanceEvents& events,
                                std::string_view caption, const TRemoteJudge& judge = {},
                                const TRemoteLoadError& load_error = {}) {
  link.SendRequest();
  std::exception_ptr failure;
  // Runs a hook unless an earlier one failed; a failure is kept for the end.
  auto run = [&](auto&& hook) {
    if (failure) return;
    try {
      hook();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  while (std::optional<TCallbackKind> kind = link.ReceiveResponse()) {
    TWireReader& fields = link.Response();
    switch (*kind) {
      case TCallbackKind::ckProgress: {
        const int percent = fields.ReadU16();
        run([&] {
          if (events.OnProgress) events.OnProgress(caption, percent);
        });
        break;
      }
      case TCallbackKind::ckStepProgress: {
        const std::string step = fields.ReadString();
        const int percent = fields.ReadU16();
        run([&] {
          if (events.OnProgress) events.OnProgress(step, percent);
        });
        break;
      }
      case TCallbackKind::ckLog: {
        const std::string line = fields.ReadString();
        run([&] {
          if (events.OnLog) events.OnLog(line);
        });
        break;
      }
      case TCallbackKind::ckDataLost: {
        const TMaintenanceEvents::TDataLossCause cause = CauseOf(fields.ReadU8());
        const std::string text = fields.ReadString();
        bool go_on = fields.ReadBool();
        bool stop_asking = fields.ReadBool();
        // Without a hook the operation goes on as it would locally, and is not asked again.
        if (!events.OnDataLost) stop_asking = true;
        run([&] {
          if (events.OnDataLost) events.OnDataLost(cause, text, go_on, stop_asking);
        });
        if (failure) go_on = false;
        TWireWriter& answer = link.BeginRequest(REQUEST_CALLBACKRESPONSE);
        answer.WriteBool(go_on);
        answer.WriteBool(stop_asking);
        link.SendRequest();
        break;
      }
      case TCallbackKind::ckFilter: {
        if (!judge) engine.RaiseEngineError(VARSEK_REMOTECALLBACKERR);
        const std::span<const uint8_t> record = fields.ReadField();
        const uint32_t number = fields.ReadU32();
        bool passes = false;
        run([&] { passes = judge(record, number); });
        link.AnswerCallback(passes);
        break;
      }
      case TCallbackKind::ckLoadError: {
        if (!load_error) engine.RaiseEngineError(VARSEK_REMOTECALLBACKERR);
        TErrorAction action = TErrorAction::daFail;
        run([&] { action = load_error(fields); });
        // After a failed hook the load fails too; the hook's exception is the one raised.
        if (failure) action = TErrorAction::daFail;
        TWireWriter& answer = link.BeginRequest(REQUEST_CALLBACKRESPONSE);
        answer.WriteU8(uint8_t(action));
        link.SendRequest();
        break;
      }
      default:
        // A callback these operations do not have: the exchange cannot go on in step.
        engine.RaiseEngineError(VARSEK_REMOTECALLBACKERR);
    }
  }
  if (failure) std::rethrow_exception(failure);
  link.CheckResponse();
  return link.Response();
}

// Begins a request with the server's handle of the directory and the table name the cursor
// names.
TWireWriter& BeginNamedTableRequest(TRemoteLink& link, const TDataCursor& cursor, uint16_t code) {
  TWireWriter& request = link.BeginRequest(code);
  request.WriteU32(cursor.Directory().RemoteHandle());
  request.WriteString(cursor.TableName());
  return request;
}

TRemoteJudge JudgeOf(TDataCursor& cursor) {
  return [&cursor](std::span<const uint8_t> record, uint32_t number) {
    return TRemoteCursorRequests::Judge(cursor, record, number);
  };
}

// The server changed the table's indexes (or may have, when a hook failed on the way): the
// cursor opens again, which brings the new description; it then stands at the beginning of
// the primary index, as after a local index change. Then the change's failure is raised, when
// there was one.
void ReopenAfterIndexChange(TDataCursor& cursor, const std::exception_ptr& failure) {
  try {
    TRemoteCursorRequests::Reopen(cursor);
  } catch (...) {
    if (!failure) throw;
  }
  if (failure) std::rethrow_exception(failure);
}

// REQUEST_IMPORTTABLE or REQUEST_EXPORTTABLE: after the cursor's position, the file name (a file
// of the server's database directory), the delimiter (1), the field count (4) and each field
// descriptor, the field-names-first flag, the date format, the time format and the decimal
// separator (1). The import's reply carries the number of records imported; both replies the
// cursor state. Returns the number imported.
uint32_t TextTransfer(TDataCursor& cursor, bool import, std::string_view file_name,
                      const TDataCursor::TTextFormat& format,
                      const TDataCursor::TTransferProgress& progress) {
  cursor.RequireOpen();
  TMaintenanceEvents events = TransferEvents(progress);
  TRemoteRequestLock lock(TRemoteCursorRequests::Link(cursor));
  TWireWriter& request = TRemoteCursorRequests::BeginAtPosition(
      cursor, import ? REQUEST_IMPORTTABLE : REQUEST_EXPORTTABLE);
  request.WriteString(file_name);
  request.WriteU8(uint8_t(format.Delimiter));
  request.WriteU32(uint32_t(format.Fields.size()));
  std::array<uint8_t, field_descriptor::kSize> descriptor;
  for (const TFieldDescriptor& field : format.Fields) {
    descriptor.fill(0);
    field.Encode(descriptor.data());
    request.WriteField(descriptor.data(), uint32_t(descriptor.size()));
  }
  request.WriteBool(format.FieldNamesFirst);
  request.WriteString(format.DateFormat);
  request.WriteString(format.TimeFormat);
  request.WriteU8(uint8_t(format.DecimalSeparator));
  TWireReader& response =
      ExchangeWithEvents(TRemoteCursorRequests::Link(cursor), cursor.Directory().Engine(), events,
                         {}, JudgeOf(cursor));
  const uint32_t imported = import ? response.ReadU32() : 0;
  TRemoteCursorRequests::ReadState(cursor, response);
  return imported;
}

}  // namespace

using TRequests = TRemoteCursorRequests;

void TRemoteTableOperations::CreateTable(TDataCursor& cursor, const TTableStructure& structure,
                                         bool overwrite, bool /*open_next*/) {
  if (cursor.IsOpen()) cursor.Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(cursor.Directory());
  TRemoteRequestLock lock(link);
  TWireWriter& request = BeginNamedTableRequest(link, cursor, REQUEST_CREATETABLE);
  WriteTableStructure(request, structure);
  request.WriteBool(overwrite);
  link.ExchangeRequest();
}

bool TRemoteTableOperations::AlterTable(TDataCursor& cursor, const TTableStructure& structure,
                                        bool no_backup) {
  if (cursor.IsOpen()) cursor.Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(cursor.Directory());
  TRemoteRequestLock lock(link);
  TWireWriter& request = BeginNamedTableRequest(link, cursor, REQUEST_ALTERTABLE);
  WriteTableStructure(request, structure);
  request.WriteBool(no_backup);
  return ExchangeWithEvents(link, cursor.Directory().Engine(), cursor, kAlterCaption).ReadBool();
}

bool TRemoteTableOperations::RepairTable(TDataCursor& cursor, bool verify_only,
                                         bool force_index_rebuild) {
  if (cursor.IsOpen()) cursor.Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(cursor.Directory());
  TRemoteRequestLock lock(link);
  TWireWriter& request = BeginNamedTableRequest(link, cursor, REQUEST_REPAIRTABLE);
  request.WriteBool(verify_only);
  request.WriteBool(force_index_rebuild);
  return ExchangeWithEvents(link, cursor.Directory().Engine(), cursor, {}).ReadBool();
}

void TRemoteTableOperations::UpgradeTable(TDataCursor& cursor) {
  if (cursor.IsOpen()) cursor.Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(cursor.Directory());
  TRemoteRequestLock lock(link);
  BeginNamedTableRequest(link, cursor, REQUEST_UPGRADETABLE);
  ExchangeWithEvents(link, cursor.Directory().Engine(), cursor, {});
}

void TRemoteTableOperations::DeleteTable(TDataCursor& cursor) {
  if (cursor.IsOpen()) cursor.Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(cursor.Directory());
  TRemoteRequestLock lock(link);
  BeginNamedTableRequest(link, cursor, REQUEST_DELETETABLE);
  link.ExchangeRequest();
}

void TRemoteTableOperations::RenameTable(TDataCursor& cursor, std::string_view new_name) {
  if (cursor.IsOpen()) cursor.Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(cursor.Directory());
  TRemoteRequestLock lock(link);
  TWireWriter& request = BeginNamedTableRequest(link, cursor, REQUEST_RENAMETABLE);
  request.WriteString(new_name);
  link.ExchangeRequest();
}

void TRemoteTableOperations::CopyTable(TDataCursor& cursor, std::string_view new_name,
                                       std::string_view database_name) {
  if (cursor.IsOpen()) cursor.Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(cursor.Directory());
  TRemoteRequestLock lock(link);
  TWireWriter& request = BeginNamedTableRequest(link, cursor, REQUEST_COPYTABLE);
  request.WriteString(new_name);
  request.WriteString(database_name);
  ExchangeWithEvents(link, cursor.Directory().Engine(), cursor, kCopyCaption);
}

void TRemoteTableOperations::OptimizeTable(TDataCursor& cursor, std::string_view index_name,
                                           bool no_backup) {
  if (cursor.IsOpen()) cursor.Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(cursor.Directory());
  TRemoteRequestLock lock(link);
  TWireWriter& request = BeginNamedTableRequest(link, cursor, REQUEST_OPTIMIZETABLE);
  request.WriteString(index_name);
  request.WriteBool(no_backup);
  ExchangeWithEvents(link, cursor.Directory().Engine(), cursor, kOptimizeCaption);
}

// --- operations on the open table ----------------------------------------------------------

void TRemoteTableOperations::EmptyTable(TDataCursor& cursor) {
  cursor.RequireOpen();
  TRemoteRequestLock lock(TRequests::Link(cursor));
  TRequests::Begin(cursor, REQUEST_EMPTYTABLE);
  TRequests::DropReadAhead(cursor);
  TWireReader& response = TRequests::Exchange(cursor);
  TRequests::ReadState(cursor, response);
  TRequests::SelectIndex(cursor, response.ReadU8());
}

void TRemoteTableOperations::AddIndex(TDataCursor& cursor, const TIndexDescriptor& index,
                                      bool primary, bool drop_duplicates) {
  cursor.RequireOpen();
  std::exception_ptr failure;
  try {
    TRemoteRequestLock lock(TRequests::Link(cursor));
    TWireWriter& request = TRequests::BeginAtPosition(
        cursor, primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX);
    WriteIndexDescriptor(request, index);
    request.WriteBool(drop_duplicates);
    ExchangeWithEvents(TRequests::Link(cursor), cursor.Directory().Engine(), cursor, kIndexCaption,
                       JudgeOf(cursor));
  } catch (...) {
    failure = std::current_exception();
  }
  ReopenAfterIndexChange(cursor, failure);
}

void TRemoteTableOperations::DeleteIndex(TDataCursor& cursor, std::string_view name, bool all) {
  cursor.RequireOpen();
  std::exception_ptr failure;
  try {
    TRemoteRequestLock lock(TRequests::Link(cursor));
    TWireWriter& request =
        TRequests::BeginAtPosition(cursor, all ? REQUEST_DELETEALLINDEXES : REQUEST_DELETEINDEX);
    if (!all) request.WriteString(name);
    TRequests::Exchange(cursor);
  } catch (...) {
    failure = std::current_exception();
  }
  ReopenAfterIndexChange(cursor, failure);
}

uint64_t TRemoteTableOperations::TableSize(const TDataCursor& cursor) {
  TRemoteLink& link = TRequests::Link(cursor);
  TRemoteRequestLock lock(link);
  link.BeginRequest(REQUEST_TABLESIZE).WriteU32(TRequests::HeldHandle(cursor));
  return link.ExchangeRequest().ReadU64();
}

// The reply: the stop-word count (4), each stop word, the set of space characters (32) and the
// set of include characters (32).
void TRemoteTableOperations::GetTextIndexParams(TDataCursor& cursor, TTextIndexParams& params) {
  TRemoteLink& link = TRequests::Link(cursor);
  TRemoteRequestLock lock(link);
  link.BeginRequest(REQUEST_TEXTINDEXPARAMS).WriteU32(TRequests::Handle(cursor));
  if (!ReadTextIndexParams(link.ExchangeRequest(), params)) cursor.Raise(VARSEK_REMOTEINVREQUEST);
}

void TRemoteTableOperations::ExportTable(TDataCursor& cursor, std::string_view file_name,
                                         const TTextFormat& format,
                                         const TTransferProgress& progress) {
  TextTransfer(cursor, false, file_name, format, progress);
}

uint32_t TRemoteTableOperations::ImportTable(TDataCursor& cursor, std::string_view file_name,
                                             const TTextFormat& format,
                                             const TTransferProgress& progress) {
  return TextTransfer(cursor, true, file_name, format, progress);
}

void TRemoteTableOperations::SaveToStream(TDataCursor& cursor, uint8_t mode,
                                          std::vector<uint8_t>& stream,
                                          const TTransferProgress& progress) {
  cursor.RequireOpen();
  TMaintenanceEvents events = TransferEvents(progress);
  TRemoteRequestLock lock(TRequests::Link(cursor));
  TWireWriter& request = TRequests::BeginAtPosition(cursor, REQUEST_SAVETOSTREAM);
  request.WriteU8(mode);
  TWireReader& response = ExchangeWithEvents(TRequests::Link(cursor), cursor.Directory().Engine(),
                                             events, {}, JudgeOf(cursor));
  const std::span<const uint8_t> bytes = response.ReadField();
  stream.assign(bytes.begin(), bytes.end());
  TRequests::ReadState(cursor, response);
}

void TRemoteTableOperations::LoadFromStream(TDataCursor& cursor, std::span<const uint8_t> stream,
                                            uint8_t mode, const TTransferProgress& progress) {
  cursor.RequireOpen();
  TMaintenanceEvents events = TransferEvents(progress);
  TRemoteLink& link = TRequests::Link(cursor);
  TRemoteRequestLock lock(link);
  TWireWriter& request = TRequests::BeginAtPosition(cursor, REQUEST_LOADFROMSTREAM);
  request.WriteU8(mode);
  request.WriteField(stream);
  // Only a cursor with an error hook is asked about failed records; else the error ends the
  // load on the server as it would locally.
  request.WriteBool(bool(cursor.OnApplyError));
  TRequests::ReadState(
      cursor, ExchangeWithEvents(
                  link, cursor.Directory().Engine(), events, {}, JudgeOf(cursor),
                  [&cursor, &link](TWireReader& fields) {
                    const std::span<const uint8_t> stream_record = fields.ReadField();
                    const std::span<const uint8_t> table_record = fields.ReadField();
                    const int32_t record_link = fields.ReadI32();
                    const uint8_t kind = fields.ReadU8();
                    const bool has_table_record =
                        link.PeerVersion() >= kVersionLoadErrorExtraByte ? fields.ReadBool() : true;
                    const uint16_t code = fields.ReadU16();
                    std::exception_ptr error;
                    try {
                      link.RaiseErrorFields(code, fields);
                    } catch (...) {
                      error = std::current_exception();
                    }
                    if (kind > uint8_t(TDataCursor::TApplyKind::Delete) ||
                        stream_record.size() != cursor.RecordSize() ||
                        table_record.size() != cursor.RecordSize())
                      cursor.Directory().Engine().RaiseEngineError(VARSEK_REMOTECALLBACKERR);
                    // The hook may change the stream's record before a retry; the server keeps
                    // its own.
                    std::vector<uint8_t> record(stream_record.begin(), stream_record.end());
                    return cursor.OnApplyError(record_link, TDataCursor::TApplyKind(kind), error,
                                               record.data(),
                                               has_table_record ? table_record.data() : nullptr);
                  }));
}

// Through a buffer of the server cursor, opened on a copy of the image and freed again.
void TRemoteTableOperations::ReadBlobValue(TDataCursor& cursor, const TFieldDescriptor& field,
                                           const uint8_t* record, std::vector<uint8_t>& value) {
  std::vector<uint8_t> image(record, record + cursor.RecordSize());
  value.resize(cursor.OpenBlob(field.FieldNumber, image.data(), TBlobOpenMode::Read));
  value.resize(
      cursor.GetBlob(field.FieldNumber, image.data(), 0, uint32_t(value.size()), value.data()));
  cursor.FreeBlob(field.FieldNumber, image.data());
}

void InstallRemoteTableOperations() {
  static TRemoteTableOperations operations;
  SetRemoteTableOperations(operations);
}

}  // namespace varsek
