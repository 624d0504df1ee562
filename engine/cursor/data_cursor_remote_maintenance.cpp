// The remote form of the whole-table operations that work on a table by name. Each sends one
// request with the server's handle of the directory and the table name, then waits for the
// final response, serving the callbacks the operation sends meanwhile: progress (kind 2, the
// percentage alone, reported under the operation's own caption; kind 4 with the caption),
// log lines (kind 5) and the data-loss question (kind 6), answered with the hook's continue
// and stop-asking flags.
//
// A hook that throws ends the operation for the caller: a data-loss question is answered
// with stop, and the response is still read to its end, so that the connection stays in step;
// then the hook's exception is raised. Progress and log callbacks carry no answer, so the server
// finishes such an operation regardless.
#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/remote_link.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/data_cursor_remote.h"
#include "engine/cursor/maintenance_wire.h"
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

// Begins a request with the server's handle of the directory and the table name.
TWireWriter& BeginNamedTableRequest(TRemoteLink& link, const TDataDirectory& directory,
                                    const std::string& table_name, uint16_t code) {
  TWireWriter& request = link.BeginRequest(code);
  request.WriteU32(directory.RemoteHandle());
  request.WriteString(table_name);
  return request;
}

}  // namespace

void TDataCursor::RemoteCreateTable(const TTableStructure& structure, bool overwrite) {
  if (open_) Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(directory_);
  TRemoteRequestLock lock(link);
  TWireWriter& request = BeginNamedTableRequest(link, directory_, table_name_, REQUEST_CREATETABLE);
  WriteTableStructure(request, structure);
  request.WriteBool(overwrite);
  link.ExchangeRequest();
}

bool TDataCursor::RemoteAlterTable(const TTableStructure& structure, bool no_backup) {
  if (open_) Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(directory_);
  TRemoteRequestLock lock(link);
  TWireWriter& request = BeginNamedTableRequest(link, directory_, table_name_, REQUEST_ALTERTABLE);
  WriteTableStructure(request, structure);
  request.WriteBool(no_backup);
  return ExchangeWithEvents(link, directory_.Engine(), *this, kAlterCaption).ReadBool();
}

bool TDataCursor::RemoteRepairTable(bool verify_only, bool force_index_rebuild) {
  if (open_) Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(directory_);
  TRemoteRequestLock lock(link);
  TWireWriter& request = BeginNamedTableRequest(link, directory_, table_name_, REQUEST_REPAIRTABLE);
  request.WriteBool(verify_only);
  request.WriteBool(force_index_rebuild);
  return ExchangeWithEvents(link, directory_.Engine(), *this, {}).ReadBool();
}

void TDataCursor::RemoteUpgradeTable() {
  if (open_) Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(directory_);
  TRemoteRequestLock lock(link);
  BeginNamedTableRequest(link, directory_, table_name_, REQUEST_UPGRADETABLE);
  ExchangeWithEvents(link, directory_.Engine(), *this, {});
}

void TDataCursor::RemoteDeleteTable() {
  if (open_) Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(directory_);
  TRemoteRequestLock lock(link);
  BeginNamedTableRequest(link, directory_, table_name_, REQUEST_DELETETABLE);
  link.ExchangeRequest();
}

void TDataCursor::RemoteRenameTable(std::string_view new_name) {
  if (open_) Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(directory_);
  TRemoteRequestLock lock(link);
  TWireWriter& request = BeginNamedTableRequest(link, directory_, table_name_, REQUEST_RENAMETABLE);
  request.WriteString(new_name);
  link.ExchangeRequest();
}

void TDataCursor::RemoteCopyTable(std::string_view new_name, std::string_view database_name) {
  if (open_) Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(directory_);
  TRemoteRequestLock lock(link);
  TWireWriter& request = BeginNamedTableRequest(link, directory_, table_name_, REQUEST_COPYTABLE);
  request.WriteString(new_name);
  request.WriteString(database_name);
  ExchangeWithEvents(link, directory_.Engine(), *this, kCopyCaption);
}

void TDataCursor::RemoteOptimizeTable(std::string_view index_name, bool no_backup) {
  if (open_) Raise(VARSEK_TABLEOPEN);
  TRemoteLink& link = LinkOf(directory_);
  TRemoteRequestLock lock(link);
  TWireWriter& request =
      BeginNamedTableRequest(link, directory_, table_name_, REQUEST_OPTIMIZETABLE);
  request.WriteString(index_name);
  request.WriteBool(no_backup);
  ExchangeWithEvents(link, directory_.Engine(), *this, kOptimizeCaption);
}

// --- operations on the open table ----------------------------------------------------------

void TDataCursor::RemoteEmptyTable() {
  RequireOpen();
  TRemoteRequestLock lock(Link());
  BeginRemote(REQUEST_EMPTYTABLE);
  DropReadAhead();
  TWireReader& response = ExchangeRemote();
  ReadRemoteState(response);
  SelectIndex(response.ReadU8());
}

// The server changed the table's indexes (or may have, when a hook failed on the way): the
// cursor opens again, which brings the new description; it then stands at the beginning of
// the primary index, as after a local index change.
void TDataCursor::RemoteReopenAfterIndexChange(const std::exception_ptr& failure) {
  const TCursorOpenOptions options{.Exclusive = exclusive_, .ReadOnly = read_only_};
  try {
    RemoteOpenCursor(options);
  } catch (...) {
    if (!failure) throw;
  }
  if (failure) std::rethrow_exception(failure);
}

void TDataCursor::RemoteAddIndex(const TIndexDescriptor& index, bool primary,
                                 bool drop_duplicates) {
  RequireOpen();
  std::exception_ptr failure;
  try {
    TRemoteRequestLock lock(Link());
    TWireWriter& request =
        BeginRemote(primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX);
    WriteClientPosition(request);
    WriteIndexDescriptor(request, index);
    request.WriteBool(drop_duplicates);
    ExchangeWithEvents(Link(), directory_.Engine(), *this, kIndexCaption,
                       [this](std::span<const uint8_t> record, uint32_t number) {
                         return RemoteJudge(record, number);
                       });
  } catch (...) {
    failure = std::current_exception();
  }
  RemoteReopenAfterIndexChange(failure);
}

void TDataCursor::RemoteDeleteIndex(std::string_view name, bool all) {
  RequireOpen();
  std::exception_ptr failure;
  try {
    TRemoteRequestLock lock(Link());
    TWireWriter& request = BeginRemote(all ? REQUEST_DELETEALLINDEXES : REQUEST_DELETEINDEX);
    WriteClientPosition(request);
    if (!all) request.WriteString(name);
    ExchangeRemote();
  } catch (...) {
    failure = std::current_exception();
  }
  RemoteReopenAfterIndexChange(failure);
}

uint64_t TDataCursor::RemoteTableSize() const {
  TRemoteLink& link = Link();
  TRemoteRequestLock lock(link);
  link.BeginRequest(REQUEST_TABLESIZE).WriteU32(remote_->Handle);
  return link.ExchangeRequest().ReadU64();
}

// The reply: the stop-word count (4), each stop word, the set of space characters (32) and the
// set of include characters (32).
void TDataCursor::RemoteGetTextIndexParams(TTextIndexParams& params) {
  TRemoteLink& link = Link();
  TRemoteRequestLock lock(link);
  link.BeginRequest(REQUEST_TEXTINDEXPARAMS).WriteU32(RemoteHandle());
  if (!ReadTextIndexParams(link.ExchangeRequest(), params)) Raise(VARSEK_REMOTEINVREQUEST);
}

// After the cursor's position: the file name (a file of the server's database directory), the
// delimiter (1), the field count (4) and each field descriptor, the field-names-first flag, the
// date format, the time format and the decimal separator (1). The import's reply carries the
// number of records imported; both replies the cursor state.
uint32_t TDataCursor::RemoteTextTransfer(bool import, std::string_view file_name,
                                         const TTextFormat& format,
                                         const TTransferProgress& progress) {
  RequireOpen();
  TMaintenanceEvents events = TransferEvents(progress);
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(import ? REQUEST_IMPORTTABLE : REQUEST_EXPORTTABLE);
  WriteClientPosition(request);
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
      ExchangeWithEvents(Link(), directory_.Engine(), events, {},
                         [this](std::span<const uint8_t> record, uint32_t number) {
                           return RemoteJudge(record, number);
                         });
  const uint32_t imported = import ? response.ReadU32() : 0;
  ReadRemoteState(response);
  return imported;
}

void TDataCursor::RemoteSaveToStream(uint8_t mode, std::vector<uint8_t>& stream,
                                     const TTransferProgress& progress) {
  RequireOpen();
  TMaintenanceEvents events = TransferEvents(progress);
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_SAVETOSTREAM);
  WriteClientPosition(request);
  request.WriteU8(mode);
  TWireReader& response =
      ExchangeWithEvents(Link(), directory_.Engine(), events, {},
                         [this](std::span<const uint8_t> record, uint32_t number) {
                           return RemoteJudge(record, number);
                         });
  const std::span<const uint8_t> bytes = response.ReadField();
  stream.assign(bytes.begin(), bytes.end());
  ReadRemoteState(response);
}

void TDataCursor::RemoteLoadFromStream(std::span<const uint8_t> stream, uint8_t mode,
                                       const TTransferProgress& progress) {
  RequireOpen();
  TMaintenanceEvents events = TransferEvents(progress);
  TRemoteRequestLock lock(Link());
  TWireWriter& request = BeginRemote(REQUEST_LOADFROMSTREAM);
  WriteClientPosition(request);
  request.WriteU8(mode);
  request.WriteField(stream);
  // Only a cursor with an error hook is asked about failed records; else the error ends the
  // load on the server as it would locally.
  request.WriteBool(bool(OnApplyError));
  TRemoteLink& link = Link();
  ReadRemoteState(ExchangeWithEvents(
      link, directory_.Engine(), events, {},
      [this](std::span<const uint8_t> record, uint32_t number) {
        return RemoteJudge(record, number);
      },
      [this, &link](TWireReader& fields) {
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
        if (kind > uint8_t(TApplyKind::Delete) || stream_record.size() != RecordSize() ||
            table_record.size() != RecordSize())
          directory_.Engine().RaiseEngineError(VARSEK_REMOTECALLBACKERR);
        // The hook may change the stream's record before a retry; the server keeps its own.
        std::vector<uint8_t> record(stream_record.begin(), stream_record.end());
        return OnApplyError(record_link, TApplyKind(kind), error, record.data(),
                            has_table_record ? table_record.data() : nullptr);
      }));
}

}  // namespace varsek
