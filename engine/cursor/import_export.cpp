// Export of a cursor's visible records into delimited text and import of such text as new
// records.
//
// Text forms: Strings are written in double quotes (a double quote inside doubled); wide
// Strings as UTF-8; Float and Currency as the shortest text that reads back as the same value,
// BCD as its currency value, both with the format's decimal separator; Date, Time and Timestamp
// by the format's date and time texts; Booleans "TRUE"/"FALSE"; Bytes and VarBytes as
// hexadecimal digits (trailing zero bytes left out); BLOB fields and NULLs as empty values.
// Any other value whose text holds the delimiter, a quote or a line end, or begins with a
// blank, is quoted as well, so that every file written here reads back as it was written.
#include "engine/cursor/import_export.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_access.h"
#include "engine/cursor/table_operations.h"
#include "engine/cursor/transfer_progress.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/named_engine_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/date_time_text.h"
#include "engine/util/engine_error.h"
#include "engine/util/little_endian.h"
#include "engine/util/utf8_text.h"

namespace varsek {

namespace {

constexpr std::string_view kImportContext = "import data";
constexpr std::string_view kExportValueError = "Error exporting data value";
// Raw text kept of one value: enough for every field's text (a wide String of 256 characters
// as UTF-8, a 512-byte Bytes value as hexadecimal digits); the rest of a longer text is cut.
constexpr size_t kMaxRawValueLength = 4 * TDataCursor::kMaxImportValueLength;
// Value texts quoted in messages are cut to this many characters.
constexpr size_t kMaxMessageValueLength = 100;

bool IsQuote(int c) { return c == '"' || c == '\''; }
bool IsLineEnd(int c) { return c == '\r' || c == '\n'; }

// A delimiter that cannot be told apart from a value's text or a line end is refused.
bool UsableDelimiter(char c) { return c != 0 && !IsLineEnd(c) && !IsQuote(c); }

// --- Bytes as hexadecimal digits -------------------------------------------------------------

std::string BytesToHex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  while (size > 1 && data[size - 1] == 0) --size;  // read back as zero padding
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An even number of hexadecimal digits, blanks around them ignored; more bytes than `size`
// are cut as Strings are.
bool HexToBytes(std::string_view text, uint8_t* out, size_t size, size_t& length) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty() || text.size() % 2 != 0) return false;
  length = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    if (length < size) out[length++] = uint8_t(high * 16 + low);
  }
  return true;
}

// --- values as text ----------------------------------------------------------------------------

// The text of a present value; false when it has none. `quoted` tells Strings.
bool ValueText(const TFieldDescriptor& field, const uint8_t* record,
               const TDataCursor::TTextFormat& format, const TFormatSettings& settings,
               std::string& out, bool& quoted) {
  quoted = false;
  out.clear();
  const TFieldValue value = FieldValue(record, field);
  switch (field.FieldType) {
    case kTypeString:
      quoted = true;
      if (field.FieldSubType == kSubtypeWideChar)
        out = WideToUtf8(GetWideString(record, field));
      else
        out.assign(GetString(record, field));
      return true;
    case kTypeDate: {
      double date_time = 0;
      return DateValueToDateTime(int32_t(GetInt(record, field)), date_time) &&
             FormatDateTime(format.DateFormat, date_time, settings, out);
    }
    case kTypeTime: {
      double date_time = 0;
      return TimeValueToDateTime(int32_t(GetInt(record, field)), date_time) &&
             FormatDateTime(format.TimeFormat, date_time, settings, out);
    }
    case kTypeTimestamp: {
      double date_time = 0;
      return TimestampValueToDateTime(GetDouble(record, field), date_time) &&
             FormatTimestamp(format.DateFormat, format.TimeFormat, date_time, settings, out);
    }
    case kTypeBoolean:
      out.assign(BooleanToText(GetInt(record, field) != 0));
      return true;
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt:
      out = std::to_string(GetInt(record, field));
      return true;
    case kTypeFloat: {
      const double number = GetDouble(record, field);
      if (!std::isfinite(number)) return false;
      out = FloatToText(number, format.DecimalSeparator);
      return true;
    }
    case kTypeBcd:
      out = BcdToText(value.Data, format.DecimalSeparator);
      return true;
    case kTypeBytes:
    case kTypeVarBytes:
      out = BytesToHex(value.Data, value.Size);
      return true;
    default:
      return false;
  }
}

bool NeedsQuotes(std::string_view text, char delimiter) {
  if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) return true;
  for (char c : text)
    if (c == delimiter || IsQuote(c) || IsLineEnd(c)) return true;
  return false;
}

// Export text gathered into pieces of kTextChunkSize bytes for the sink.
class TTextWriter {
 public:
  explicit TTextWriter(const TDataCursor::TTextSink& sink) : sink_(sink) {
    buffer_.reserve(TDataCursor::kTextChunkSize);
  }
  void Put(char c) {
    buffer_ += c;
    if (buffer_.size() == TDataCursor::kTextChunkSize) Flush();
  }
  void Put(std::string_view text) {
    while (!text.empty()) {
      const size_t room = TDataCursor::kTextChunkSize - buffer_.size();
      const size_t count = std::min(room, text.size());
      buffer_.append(text.substr(0, count));
      text.remove_prefix(count);
      if (buffer_.size() == TDataCursor::kTextChunkSize) Flush();
    }
  }
  void PutQuoted(std::string_view text) {
    Put('"');
    for (size_t at = 0;;) {
      const size_t quote = text.find('"', at);
      Put(text.substr(at, quote == std::string_view::npos ? quote : quote - at));
      if (quote == std::string_view::npos) break;
      Put("\"\"");
      at = quote + 1;
    }
    Put('"');
  }
  void PutValue(std::string_view text, bool quoted, char delimiter) {
    if (quoted || NeedsQuotes(text, delimiter))
      PutQuoted(text);
    else
      Put(text);
  }
  void Flush() {
    if (buffer_.empty()) return;
    sink_(buffer_);
    buffer_.clear();
  }

 private:
  const TDataCursor::TTextSink& sink_;
  std::string buffer_;
};

// --- reading text --------------------------------------------------------------------------------

// The import file read chunk by chunk, byte by byte, counting lines and columns. CR LF, LF and
// CR each end a line.
class TTextReader {
 public:
  TTextReader(TEngineFile& file, TTransferProgressReporter& progress)
      : file_(file), progress_(progress), size_(uint64_t(std::max<int64_t>(file.FileSize(), 0))) {
    chunk_.resize(TDataCursor::kTextChunkSize);
  }

  // The next byte, -1 at the end of the file.
  int Peek() {
    if (at_ == length_ && !Fill()) return -1;
    return uint8_t(chunk_[at_]);
  }
  void Advance() {
    const char c = chunk_[at_++];
    if (c == '\r') {
      // CR LF: the LF ends the line.
      if (Peek() == '\n') {
        ++column_;
        return;
      }
    }
    if (IsLineEnd(c)) {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
  }
  uint32_t Line() const { return line_; }
  uint32_t Column() const { return column_; }
  bool AtEnd() { return Peek() < 0; }

 private:
  bool Fill() {
    const size_t count = file_.ReadBuffer(chunk_.data(), chunk_.size(), true);
    read_ += count;
    at_ = 0;
    length_ = count;
    progress_.Report(read_, size_);
    return count > 0;
  }

  TEngineFile& file_;
  TTransferProgressReporter& progress_;
  uint64_t size_;
  uint64_t read_ = 0;
  std::vector<char> chunk_;
  size_t at_ = 0;
  size_t length_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 1;
};

enum class TValueEnd : uint8_t { Delimiter, Line, File };

struct TTextValue {
  std::string Text;
  bool Quoted = false;
  uint32_t Line = 1;
  uint32_t Column = 1;

  // Nothing at all: no quotes and nothing but blanks.
  bool Empty() const { return !Quoted && Text.find_first_not_of(" \t") == std::string::npos; }
};

std::string MessageText(std::string_view text) {
  return std::string(text.substr(0, kMaxMessageValueLength));
}

// Malformed import text: the message and where it was found.
struct TImportFault {
  std::string Detail;
  uint32_t Line;
  uint32_t Column;
};

// The import parser: values of a line, one after another.
class TImportParser {
 public:
  TImportParser(TTextReader& reader, char delimiter) : reader_(reader), delimiter_(delimiter) {}

  // Reads the next value and what ended it.
  TValueEnd ReadValue(TTextValue& value) {
    value.Text.clear();
    value.Quoted = false;
    SkipBlanks();
    value.Line = reader_.Line();
    value.Column = reader_.Column();
    int c = reader_.Peek();
    if (IsQuote(c)) {
      const char quote = char(c);
      value.Quoted = true;
      reader_.Advance();
      for (;;) {
        c = reader_.Peek();
        if (c < 0)
          Fail("Missing " + std::string(1, quote) + " in " + std::string(kImportContext),
               value.Line, value.Column);
        reader_.Advance();
        if (c == quote) {
          if (reader_.Peek() != quote) break;
          reader_.Advance();
        }
        Keep(value, char(c));
      }
      SkipBlanks();
      c = reader_.Peek();
      if (c >= 0 && c != delimiter_ && !IsLineEnd(c))
        Fail("Expected " + std::string(1, delimiter_) + " but instead found " +
                 std::string(1, char(c)) + " in " + std::string(kImportContext),
             reader_.Line(), reader_.Column());
    } else {
      while (c >= 0 && c != delimiter_ && !IsLineEnd(c)) {
        Keep(value, char(c));
        reader_.Advance();
        c = reader_.Peek();
      }
    }
    if (c < 0) return TValueEnd::File;
    reader_.Advance();
    return c == delimiter_ ? TValueEnd::Delimiter : TValueEnd::Line;
  }

  [[noreturn]] static void Fail(std::string detail, uint32_t line, uint32_t column) {
    throw TImportFault{std::move(detail), line, column};
  }

 private:
  void SkipBlanks() {
    for (int c = reader_.Peek(); (c == ' ' || c == '\t') && c != delimiter_; c = reader_.Peek())
      reader_.Advance();
  }
  static void Keep(TTextValue& value, char c) {
    if (value.Text.size() < kMaxRawValueLength) value.Text += c;
  }

  TTextReader& reader_;
  char delimiter_;
};

}  // namespace

// --- the cursor's side ---------------------------------------------------------------------------

void RaiseTransferError(const TDataCursor& cursor, uint16_t code, std::string_view detail,
                        int32_t line, int32_t column) {
  const std::string name = cursor.Table() ? cursor.Table()->DisplayName() : cursor.TableName();
  cursor.Directory().Engine().RaiseEngineError(
      code, {.TableName = name, .DetailMessage = detail, .Line = line, .Column = column});
}

std::vector<const TFieldDescriptor*> TTextTransfer::ResolveColumns(
    uint16_t code, const std::vector<TFieldDescriptor>& fields) {
  if (fields.empty()) {
    if (code == VARSEK_IMPORTERROR)
      RaiseTransferError(cursor_, code, "No fields specified in " + std::string(kImportContext));
    RaiseTransferError(cursor_, code, "No fields specified");
  }
  std::vector<const TFieldDescriptor*> columns;
  columns.reserve(fields.size());
  for (const TFieldDescriptor& wanted : fields) {
    const TFieldDescriptor* field = cursor_.Table()->DataFile().FieldDescriptor(wanted.FieldNumber);
    if (!field || field->Computed) cursor_.Raise(VARSEK_INVALIDFIELDNAME, {}, wanted.FieldName);
    columns.push_back(field);
  }
  return columns;
}

void TTextTransfer::ExportTable(std::string_view file_name, const TDataCursor::TTextFormat& format,
                                const TDataCursor::TTransferProgress& progress) {
  cursor_.RequireOpen();
  ResolveColumns(VARSEK_EXPORTERROR, format.Fields);  // refused before the file is replaced
  if (!UsableDelimiter(format.Delimiter))
    RaiseTransferError(cursor_, VARSEK_EXPORTERROR, "Invalid delimiter");
  TNamedEngineFile file(cursor_.Directory().Engine(), file_name,
                        cursor_.Directory().Session().ConfinedToDatabases);
  file.Create();
  ExportTable([&](std::string_view piece) { file.WriteBuffer(piece.data(), piece.size()); }, format,
              progress);
  file.Close();
}

void TTextTransfer::ExportTable(const TDataCursor::TTextSink& sink,
                                const TDataCursor::TTextFormat& format,
                                const TDataCursor::TTransferProgress& progress) {
  cursor_.RequireOpen();
  const std::vector<const TFieldDescriptor*> columns =
      ResolveColumns(VARSEK_EXPORTERROR, format.Fields);
  if (!UsableDelimiter(format.Delimiter))
    RaiseTransferError(cursor_, VARSEK_EXPORTERROR, "Invalid delimiter");
  const TFormatSettings& settings = ProcessFormatSettings();
  TTextWriter writer(sink);
  if (format.FieldNamesFirst) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) writer.Put(format.Delimiter);
      writer.PutValue(columns[i]->FieldName, false, format.Delimiter);
    }
    writer.Put("\r\n");
  }
  TTransferProgressReporter reporter(progress, cursor_.Directory().Session().ProgressStep());
  const uint32_t total = cursor_.RecordCount();
  uint32_t done = 0;
  std::vector<uint8_t> record(cursor_.RecordSize());
  std::string text;
  cursor_.SetToBegin();
  while (cursor_.GetNextRecord(record.data()) == 0) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) writer.Put(format.Delimiter);
      const TFieldDescriptor& field = *columns[i];
      if (field.IsBlob() || !FieldValue(record.data(), field).Present) continue;
      bool quoted = false;
      if (!ValueText(field, record.data(), format, settings, text, quoted))
        cursor_.Directory().Engine().RaiseEngineError(VARSEK_EXPORTERROR,
                                                      {.FieldName = field.FieldName,
                                                       .TableName = cursor_.Table()->DisplayName(),
                                                       .DetailMessage = kExportValueError});
      writer.PutValue(text, quoted, format.Delimiter);
    }
    writer.Put("\r\n");
    reporter.Report(++done, total);
  }
  writer.Flush();
  reporter.Finish();
}

namespace {

// Stores the text of one value into its field; false when it does not read as a value of the
// field's type.
bool PutValueText(uint8_t* record, const TFieldDescriptor& field, std::string_view text,
                  const TDataCursor::TTextFormat& format, const TFormatSettings& settings,
                  const platform::Locale* locale) {
  switch (field.FieldType) {
    case kTypeString:
      if (field.FieldSubType == kSubtypeWideChar) {
        std::u16string wide = Utf8ToWide(text);
        if (wide.size() > TDataCursor::kMaxImportValueLength)
          wide.resize(TDataCursor::kMaxImportValueLength);
        PutWideString(record, field, wide);
      } else {
        PutString(record, field, text.substr(0, TDataCursor::kMaxImportValueLength), locale);
      }
      return true;
    case kTypeDate: {
      double date_time = 0;
      if (!ParseDateTime(text, format.DateFormat, settings, date_time)) return false;
      return PutInt(record, field, DateTimeToDateValue(date_time));
    }
    case kTypeTime: {
      double date_time = 0;
      if (!ParseDateTime(text, format.TimeFormat, settings, date_time)) return false;
      return PutInt(record, field, DateTimeToTimeValue(date_time));
    }
    case kTypeTimestamp: {
      double date_time = 0;
      if (!ParseTimestamp(text, format.DateFormat, format.TimeFormat, settings, date_time))
        return false;
      return PutDouble(record, field, DateTimeToTimestampValue(date_time));
    }
    case kTypeBoolean: {
      bool value = false;
      return TextToBoolean(text, value) && PutInt(record, field, value ? 1 : 0);
    }
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt: {
      int64_t low = INT64_MIN, high = INT64_MAX;
      if (field.FieldType == kTypeSmallInt) low = INT16_MIN, high = INT16_MAX;
      if (field.FieldType == kTypeWord) low = 0, high = UINT16_MAX;
      if (field.FieldType == kTypeInteger) low = INT32_MIN, high = INT32_MAX;
      int64_t value = 0;
      return TextToInteger(text, low, high, value) && PutInt(record, field, value);
    }
    case kTypeFloat: {
      double value = 0;
      return TextToFloat(text, value, format.DecimalSeparator) && PutDouble(record, field, value);
    }
    case kTypeBcd: {
      std::array<uint8_t, kBcdRecordSize> bcd{};
      if (!TextToBcd(text, field.FieldScale, bcd.data(), format.DecimalSeparator)) return false;
      PutField(record, field, bcd.data(), bcd.size(), locale);
      return true;
    }
    case kTypeBytes:
    case kTypeVarBytes: {
      std::array<uint8_t, kMaxFieldSize> bytes{};
      size_t length = 0;
      if (!HexToBytes(text, bytes.data(), std::min<size_t>(field.PhysicalSize, bytes.size()),
                      length))
        return false;
      PutField(record, field, bytes.data(), length, locale);
      return true;
    }
    default:
      return false;
  }
}

// The appends of an import run in one restricted transaction on the table: a record costs no
// write of its own, and the caches keep the pages the import works on. When the caches hold
// ImportBatchBytes of units used since the last write, the transaction writes what it has (an
// intermediate commit) and goes on, so memory stays bounded; other processes see the table grow
// batch by batch. A crash loses the batch being filled, as a transaction that did not commit; the
// batches before stay, as the records before a failing one do. Inside a transaction of the session
// the appends join it.
class TImportBatches {
 public:
  explicit TImportBatches(TDataCursor& cursor)
      : directory_(cursor.Directory()),
        table_(*cursor.Table()),
        batch_bytes_(cursor.ImportBatchBytes) {
    own_ = !directory_.InTransaction && !table_.ReadOnly();
  }
  // Gives back a transaction that neither Finish nor Fail ended.
  ~TImportBatches() {
    if (running_) {
      try {
        directory_.Rollback();
      } catch (...) {
        // A destructor, run while another error is on its way.
      }
    }
  }
  TImportBatches(const TImportBatches&) = delete;
  TImportBatches& operator=(const TImportBatches&) = delete;

  // Before each append.
  void BeforeAppend() {
    if (!own_ || running_) return;
    directory_.StartTransaction({table_.TableName()});
    // Nothing starts while the directory's locking is disabled: the appends flush one by one.
    running_ = directory_.InTransaction;
    if (!running_) own_ = false;
  }
  void Appended() {
    if (!running_ || ++appended_ % 64 != 0 || TouchedBytes() < batch_bytes_) return;
    directory_.Commit(false, false);
  }
  void Finish() {
    if (running_) End();
  }
  // An append or the text failed: the records before it stay, unless the failure interrupted
  // an append half way through the caches, which only a rollback undoes.
  void Fail() {
    if (!running_) return;
    if (table_.TransactionDamaged()) {
      running_ = false;
      directory_.Rollback();
    } else {
      End();
    }
  }

 private:
  // Writes as a post outside a transaction does (the OS buffers only under ForceBufferFlush).
  void End() {
    directory_.Commit(false, true);
    running_ = false;
  }
  // What the caches hold of units used since the last write: mostly the batch's changes.
  uint64_t TouchedBytes() const {
    uint64_t bytes = uint64_t(table_.DataFile().TouchedCount()) * table_.RecordSize();
    if (table_.IndexFile().IsOpen())
      bytes += uint64_t(table_.IndexFile().TouchedCount()) * table_.IndexFile().IndexPageSize();
    if (table_.BlobFileOpen())
      bytes += uint64_t(table_.BlobFile().TouchedCount()) * table_.BlobFile().BlockSize();
    return bytes;
  }

  TDataDirectory& directory_;
  TDataTable& table_;
  const uint64_t batch_bytes_;
  bool own_ = false;
  bool running_ = false;
  uint32_t appended_ = 0;
};

}  // namespace

uint32_t TTextTransfer::ImportTable(std::string_view file_name,
                                    const TDataCursor::TTextFormat& format,
                                    const TDataCursor::TTransferProgress& progress) {
  cursor_.RequireWritable();
  if (!UsableDelimiter(format.Delimiter))
    RaiseTransferError(cursor_, VARSEK_IMPORTERROR, "Invalid delimiter");
  std::vector<const TFieldDescriptor*> columns;
  if (!format.FieldNamesFirst) columns = ResolveColumns(VARSEK_IMPORTERROR, format.Fields);

  TNamedEngineFile file(cursor_.Directory().Engine(), file_name,
                        cursor_.Directory().Session().ConfinedToDatabases);
  file.SetReadOnly(true);
  file.Open();
  TTransferProgressReporter reporter(progress, cursor_.Directory().Session().ProgressStep());
  TTextReader reader(file, reporter);
  TImportParser parser(reader, format.Delimiter);
  try {
    TTextValue value;
    TValueEnd end = TValueEnd::Line;

    if (format.FieldNamesFirst) {
      do {
        end = parser.ReadValue(value);
        if (value.Empty() && end != TValueEnd::Delimiter && columns.empty()) break;
        const std::string_view name = TrimName(value.Text);
        const int number = name.empty() ? 0 : cursor_.Table()->DataFile().FieldNumber(name);
        const TFieldDescriptor* field = cursor_.Table()->DataFile().FieldDescriptor(number);
        if (!field || field->Computed)
          parser.Fail("Expected field name but instead found " + MessageText(value.Text) + " in " +
                          std::string(kImportContext),
                      value.Line, value.Column);
        columns.push_back(field);
      } while (end == TValueEnd::Delimiter);
      if (columns.empty()) {
        if (end == TValueEnd::File) return 0;  // an empty file
        parser.Fail("No fields specified in " + std::string(kImportContext), value.Line,
                    value.Column);
      }
    }

    const TFormatSettings& settings = ProcessFormatSettings();
    std::vector<uint8_t> record(cursor_.RecordSize());
    uint32_t imported = 0;
    TImportBatches batches(cursor_);
    try {
      while (end != TValueEnd::File && !reader.AtEnd()) {
        cursor_.InitRecord(record.data());
        bool any_value = false;
        size_t column = 0;
        do {
          end = parser.ReadValue(value);
          if (!value.Empty()) {
            if (column >= columns.size())
              parser.Fail("Invalid number of fields in " + std::string(kImportContext), value.Line,
                          value.Column);
            any_value = true;
            const TFieldDescriptor& field = *columns[column];
            // BLOB columns take no text, and the system fields are the engine's to set.
            if (field.IsBlob()) {
              PutFieldNull(record.data(), field);
            } else if (!field.IsSystemField() &&
                       !PutValueText(record.data(), field, value.Text, format, settings,
                                     cursor_.Locale())) {
              parser.Fail("Invalid expression " + MessageText(value.Text) + " found in " +
                              std::string(kImportContext),
                          value.Line, value.Column);
            }
          }
          ++column;
        } while (end == TValueEnd::Delimiter);
        if (!any_value) continue;  // a line without any value
        batches.BeforeAppend();
        cursor_.AppendRecord(record.data(), false);
        batches.Appended();
        ++imported;
      }
      batches.Finish();
    } catch (...) {
      batches.Fail();
      throw;
    }
    reporter.Finish();
    file.Close();
    return imported;
  } catch (const TImportFault& fault) {
    RaiseTransferError(cursor_, VARSEK_IMPORTERROR, fault.Detail, int32_t(fault.Line),
                       int32_t(fault.Column));
  }
}

// --- the local form and the cursor's entry points
// -------------------------------------------------------------------

void TLocalTableOperations::ExportTable(TDataCursor& cursor, std::string_view file_name,
                                        const TTextFormat& format,
                                        const TTransferProgress& progress) {
  TTextTransfer(cursor).ExportTable(file_name, format, progress);
}
uint32_t TLocalTableOperations::ImportTable(TDataCursor& cursor, std::string_view file_name,
                                            const TTextFormat& format,
                                            const TTransferProgress& progress) {
  TTableAccess(cursor).RequireRights(kRightInsert);
  return TTextTransfer(cursor).ImportTable(file_name, format, progress);
}

void TDataCursor::ExportTable(std::string_view file_name, const TTextFormat& format,
                              const TTransferProgress& progress) {
  operations_->ExportTable(*this, file_name, format, progress);
}
void TDataCursor::ExportLocalFile(std::string_view file_name, const TTextFormat& format,
                                  const TTransferProgress& progress) {
  TTextTransfer(*this).ExportTable(file_name, format, progress);
}
void TDataCursor::ExportTable(const TTextSink& sink, const TTextFormat& format,
                              const TTransferProgress& progress) {
  TTextTransfer(*this).ExportTable(sink, format, progress);
}
uint32_t TDataCursor::ImportTable(std::string_view file_name, const TTextFormat& format,
                                  const TTransferProgress& progress) {
  return operations_->ImportTable(*this, file_name, format, progress);
}
uint32_t TDataCursor::ImportLocalFile(std::string_view file_name, const TTextFormat& format,
                                      const TTransferProgress& progress) {
  return TTextTransfer(*this).ImportTable(file_name, format, progress);
}

}  // namespace varsek
