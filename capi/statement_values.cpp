// Parameter values in and column values out: the C types turned into the engine's field
// encodings for the parameter block, and the row image's fields read back as C values.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "capi/capi_handles.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/bcd.h"
#include "engine/util/date_time_text.h"
#include "engine/util/little_endian.h"
#include "platform/date_time.h"
#include "tools/varsek_sql_output.h"

namespace varsek::capi {

namespace {

// Texts longer than this bind as a memo blob. It is also the upper bound of varsek_bind_bytes.
constexpr size_t kLongestStringValue = 512;  // longer texts travel as a memo

TBoundValue& Parameter(varsek_stmt& stmt, int index) {
  // Parameters are numbered from 1. With three parameters, index 4 fails as "parameter 4 is out of
  // range (1..3)".
  if (index < 1 || size_t(index) > stmt.Bound.size())
    throw TMisuse{"parameter " + std::to_string(index) + " is out of range (1.." +
                  std::to_string(stmt.Bound.size()) + ")"};
  return stmt.Bound[size_t(index - 1)];
}

void SetValue(TBoundValue& bound, uint8_t type, uint8_t subtype, const void* bytes, size_t size,
              uint8_t scale = 0) {
  // The bytes are copied into the bound value, so the caller's buffer is not needed after the call
  // returns.
  bound.Bytes.assign(static_cast<const char*>(bytes), size);
  bound.Type = type;
  bound.SubType = subtype;
  bound.Scale = scale;
}

// Runs a bind call: the statement checked, the body given the parameter.
template <class Body>
int Bind(varsek_stmt* stmt, int index, Body&& body) {
  // A bad handle returns MISUSE without touching any error record. Otherwise a thrown TMisuse
  // becomes the statement's error. Each body checks its input before changing the value, so a
  // rejected bind keeps the previous value.
  if (stmt == nullptr || stmt->Tag != kStatementTag) return VARSEK_MISUSE;
  return CallGuarded(stmt->Error, [&] {
    body(Parameter(*stmt, index));
    return VARSEK_OK;
  });
}

void BindInt32(TBoundValue& bound, uint8_t type, int32_t value) {
  uint8_t bytes[4];
  // The value is stored as four little-endian bytes, the form BuildParameterBlock copies into the
  // block.
  le::PutU32(bytes, uint32_t(value));
  SetValue(bound, type, kSubtypeNone, bytes, 4);
}

void BindDouble(TBoundValue& bound, uint8_t type, double value) {
  uint8_t bytes[8];
  le::PutF64(bytes, value);
  SetValue(bound, type, kSubtypeNone, bytes, 8);
}

double EncodedDate(int year, int month, int day) {
  double date_time = 0;
  // TryEncodeDate turns the parts into the platform's date-time number; an impossible date such as
  // month 13 becomes a misuse.
  if (!platform::TryEncodeDate(year, month, day, date_time))
    throw TMisuse{"the date " + std::to_string(year) + "-" + std::to_string(month) + "-" +
                  std::to_string(day) + " is not valid"};
  return date_time;
}

double EncodedTime(int hour, int minute, int second, int millisecond) {
  double date_time = 0;
  if (!platform::TryEncodeTime(hour, minute, second, millisecond, date_time))
    throw TMisuse{"the time of day is not valid"};
  return date_time;
}

// --- reading ---

// The current row's column, or a misuse.
const TFieldDescriptor& Column(varsek_stmt& stmt, int col) {
  // Columns are numbered from 0, unlike parameters. The range is checked before the row, so an
  // index out of range is reported even when there is no row.
  if (col < 0 || size_t(col) >= stmt.Columns.size())
    throw TMisuse{"column " + std::to_string(col) + " is out of range (0.." +
                  std::to_string(stmt.Columns.size()) + ")"};
  if (!stmt.HasRow) throw TMisuse{"there is no current row"};
  return stmt.Columns[size_t(col)];
}

// The C type comes from the column's declared engine type. Memo blobs report text, and any type
// not listed reports blob.
int TypeCodeOf(const TFieldDescriptor& field) {
  switch (field.FieldType) {
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt:
      return VARSEK_TYPE_INTEGER;
    case kTypeFloat:
      return VARSEK_TYPE_FLOAT;
    case kTypeBcd:
      return VARSEK_TYPE_DECIMAL;
    case kTypeString:
      return VARSEK_TYPE_TEXT;
    case kTypeBlob:
      return field.FieldSubType == kSubtypeMemo ? VARSEK_TYPE_TEXT : VARSEK_TYPE_BLOB;
    case kTypeBoolean:
      return VARSEK_TYPE_BOOLEAN;
    case kTypeDate:
      return VARSEK_TYPE_DATE;
    case kTypeTime:
      return VARSEK_TYPE_TIME;
    case kTypeTimestamp:
      return VARSEK_TYPE_TIMESTAMP;
    default:
      return VARSEK_TYPE_BLOB;  // Bytes, VarBytes
  }
}

// The value's bytes as text or raw bytes, kept in the column's cache for the current row.
const std::string& ValueBytes(varsek_stmt& stmt, int col) {
  const TFieldDescriptor& field = Column(stmt, col);
  std::string& text = stmt.ValueCache[size_t(col)];
  // The cache is keyed by RowSerial, so repeated reads of one column on the same row convert the
  // value only once.
  if (stmt.ValueCacheRow[size_t(col)] == stmt.RowSerial) return text;
  // Raw mode returns binary columns as their bytes rather than as printable text.
  tool::ResultValueText(stmt.Result->Cursor(), field, stmt.Row.data(), text,
                        tool::TBinaryText::Raw);
  stmt.ValueCacheRow[size_t(col)] = stmt.RowSerial;
  return text;
}

// The value of a number, date or time column as a double; NaN when it has none.
double NumericValue(varsek_stmt& stmt, int col) {
  const TFieldDescriptor& field = Column(stmt, col);
  const uint8_t* record = stmt.Row.data();
  const TFieldValue value = FieldValue(record, field);
  // NaN stands for NULL here; both callers turn it into 0.
  if (!value.Present) return std::numeric_limits<double>::quiet_NaN();
  switch (field.FieldType) {
    case kTypeFloat:
    case kTypeTimestamp:
      return GetDouble(record, field);
    case kTypeBcd:
      // The BCD-to-currency conversion is divided by 10000, so 12.5 arrives as 125000 and comes
      // back as 12.5.
      return double(BcdToCurrency(value.Data)) / 10000.0;
    case kTypeBoolean:
      // Any nonzero stored boolean reads as 1.
      return GetInt(record, field) != 0 ? 1 : 0;
    case kTypeString:
    case kTypeBlob:
      // Text is parsed with strtod, so a string with no leading number gives 0.
      return std::strtod(ValueBytes(stmt, col).c_str(), nullptr);
    default:
      // Integer kinds, dates and times return their stored integer.
      return double(GetInt(record, field));
  }
}

bool IsStatement(varsek_stmt* stmt) { return stmt != nullptr && stmt->Tag == kStatementTag; }

}  // namespace

}  // namespace varsek::capi

using namespace varsek;
using namespace varsek::capi;

extern "C" {

int varsek_bind_null(varsek_stmt* stmt, int index) {
  // Only the type changes; the old bytes stay until the next bind overwrites them.
  return Bind(stmt, index, [](TBoundValue& bound) { bound.Type = 0; });
}

int varsek_bind_int64(varsek_stmt* stmt, int index, int64_t value) {
  return Bind(stmt, index, [&](TBoundValue& bound) {
    // A value that fits in 32 bits binds as Integer, and anything wider binds as LargeInt:
    // 3000000000 takes eight bytes.
    if (value >= INT32_MIN && value <= INT32_MAX)
      return BindInt32(bound, kTypeInteger, int32_t(value));
    uint8_t bytes[8];
    le::PutU64(bytes, uint64_t(value));
    SetValue(bound, kTypeLargeInt, kSubtypeNone, bytes, 8);
  });
}

int varsek_bind_double(varsek_stmt* stmt, int index, double value) {
  return Bind(stmt, index, [&](TBoundValue& bound) { BindDouble(bound, kTypeFloat, value); });
}

int varsek_bind_bool(varsek_stmt* stmt, int index, int value) {
  return Bind(stmt, index, [&](TBoundValue& bound) {
    // Any nonzero int counts as true, stored as two 0xFF bytes.
    const uint8_t bytes[2] = {uint8_t(value ? 0xFF : 0), uint8_t(value ? 0xFF : 0)};
    SetValue(bound, kTypeBoolean, kSubtypeNone, bytes, 2);
  });
}

int varsek_bind_text(varsek_stmt* stmt, int index, const char* text, int length) {
  return Bind(stmt, index, [&](TBoundValue& bound) {
    if (text == nullptr) throw TMisuse{"varsek_bind_text: the text is NULL"};
    // A negative length means the text is measured with strlen.
    const size_t size = length < 0 ? std::strlen(text) : size_t(length);
    // A text of length 0 binds as NULL, a text of 512 bytes is stored with a trailing zero (513
    // bytes), and a text of 513 bytes becomes a memo with no trailing zero.
    if (size == 0) {
      bound.Type = 0;  // the engine's empty text is NULL
    } else if (size <= kLongestStringValue) {
      bound.Bytes.assign(text, size);
      bound.Bytes.push_back(0);
      bound.Type = kTypeString;
      bound.SubType = kSubtypeNone;
      bound.Scale = 0;
    } else {
      SetValue(bound, kTypeBlob, kSubtypeMemo, text, size);
    }
  });
}

int varsek_bind_blob(varsek_stmt* stmt, int index, const void* data, int length) {
  return Bind(stmt, index, [&](TBoundValue& bound) {
    if (length < 0 || (data == nullptr && length > 0))
      throw TMisuse{"varsek_bind_blob: the data pointer or length is not valid"};
    // A zero-length blob is a present, empty blob, not NULL; the "" pointer only gives SetValue
    // something to copy from.
    SetValue(bound, kTypeBlob, kSubtypeNone, length > 0 ? data : "", size_t(length));
  });
}

int varsek_bind_bytes(varsek_stmt* stmt, int index, const void* data, int length) {
  return Bind(stmt, index, [&](TBoundValue& bound) {
    if (data == nullptr || length < 1 || size_t(length) > kLongestStringValue)
      throw TMisuse{"varsek_bind_bytes: the data pointer or length (1..512) is not valid"};
    SetValue(bound, kTypeBytes, kSubtypeNone, data, size_t(length));
  });
}

int varsek_bind_decimal(varsek_stmt* stmt, int index, const char* text) {
  return Bind(stmt, index, [&](TBoundValue& bound) {
    // The text is read with four decimal places, and the scale of 4 is stored with the value.
    uint8_t bcd[bcd::kSize];
    if (text == nullptr || !TextToBcd(text, 4, bcd))
      throw TMisuse{std::string("varsek_bind_decimal: not a decimal number: ") +
                    (text == nullptr ? "NULL" : text)};
    SetValue(bound, kTypeBcd, kSubtypeNone, bcd, sizeof bcd, 4);
  });
}

int varsek_bind_date(varsek_stmt* stmt, int index, int year, int month, int day) {
  return Bind(stmt, index, [&](TBoundValue& bound) {
    // The C date passes through the platform encoding into the engine's 32-bit date value.
    BindInt32(bound, kTypeDate, DateTimeToDateValue(EncodedDate(year, month, day)));
  });
}

int varsek_bind_time(varsek_stmt* stmt, int index, int hour, int minute, int second,
                     int millisecond) {
  return Bind(stmt, index, [&](TBoundValue& bound) {
    BindInt32(bound, kTypeTime,
              DateTimeToTimeValue(EncodedTime(hour, minute, second, millisecond)));
  });
}

int varsek_bind_timestamp(varsek_stmt* stmt, int index, const varsek_datetime* value) {
  return Bind(stmt, index, [&](TBoundValue& bound) {
    if (value == nullptr) throw TMisuse{"varsek_bind_timestamp: the value is NULL"};
    // All seven parts are checked together, so a valid date with an invalid time still fails.
    const platform::DateTimeParts parts{value->year,       value->month,  value->day,
                                        value->hour,       value->minute, value->second,
                                        value->millisecond};
    double date_time = 0;
    if (!platform::TryEncodeDateTime(parts, date_time))
      throw TMisuse{"varsek_bind_timestamp: the date or time of day is not valid"};
    BindDouble(bound, kTypeTimestamp, DateTimeToTimestampValue(date_time));
  });
}

int varsek_bind_datetime_text(varsek_stmt* stmt, int index, int type, const char* text) {
  return Bind(stmt, index, [&](TBoundValue& bound) {
    double date_time = 0;
    // The type argument decides which parser runs; any other type code, or text that does not fit
    // it, is a misuse.
    const bool read =
        text != nullptr && ((type == VARSEK_TYPE_DATE && TextToDate(text, date_time)) ||
                            (type == VARSEK_TYPE_TIME && TextToTime(text, date_time)) ||
                            (type == VARSEK_TYPE_TIMESTAMP && TextToTimestamp(text, date_time)));
    if (!read)
      throw TMisuse{std::string("varsek_bind_datetime_text: not a date, time or timestamp of "
                                "the type given: ") +
                    (text == nullptr ? "NULL" : text)};
    if (type == VARSEK_TYPE_DATE)
      return BindInt32(bound, kTypeDate, DateTimeToDateValue(date_time));
    if (type == VARSEK_TYPE_TIME)
      return BindInt32(bound, kTypeTime, DateTimeToTimeValue(date_time));
    BindDouble(bound, kTypeTimestamp, DateTimeToTimestampValue(date_time));
  });
}

int varsek_column_count(varsek_stmt* stmt) {
  if (!IsStatement(stmt)) return -1;
  // The columns are read at execution, so before the first execution that yields a result set this
  // count is 0.
  return int(stmt->Columns.size());
}

const char* varsek_column_name(varsek_stmt* stmt, int col) {
  // Names and declared types can be read without a current row.
  if (!IsStatement(stmt) || col < 0 || size_t(col) >= stmt->Columns.size()) return nullptr;
  return stmt->Columns[size_t(col)].FieldName.c_str();
}

const char* varsek_column_decltype(varsek_stmt* stmt, int col) {
  if (!IsStatement(stmt) || col < 0 || size_t(col) >= stmt->DeclTypes.size()) return nullptr;
  return stmt->DeclTypes[size_t(col)].c_str();
}

int varsek_column_decltype_code(varsek_stmt* stmt, int col) {
  if (!IsStatement(stmt) || col < 0 || size_t(col) >= stmt->Columns.size()) return -1;
  return TypeCodeOf(stmt->Columns[size_t(col)]);
}

int varsek_column_type(varsek_stmt* stmt, int col) {
  if (!IsStatement(stmt)) return -1;
  // Returns -1 when there is no current row or the column index is out of range, and the NULL type
  // when the value is absent.
  int type = -1;
  CallGuarded(stmt->Error, [&] {
    const TFieldDescriptor& field = Column(*stmt, col);
    type = FieldValue(stmt->Row.data(), field).Present ? TypeCodeOf(field) : VARSEK_TYPE_NULL;
    return VARSEK_OK;
  });
  return type;
}

int64_t varsek_column_int64(varsek_stmt* stmt, int col) {
  if (!IsStatement(stmt)) return 0;
  int64_t result = 0;
  CallGuarded(stmt->Error, [&] {
    const TFieldDescriptor& field = Column(*stmt, col);
    const uint8_t* record = stmt->Row.data();
    const TFieldValue value = FieldValue(record, field);
    if (!value.Present) return VARSEK_OK;
    // Integer kinds, dates and times return their stored integer as is.
    if (IsIntegerKind(field.FieldType) || field.FieldType == kTypeDate ||
        field.FieldType == kTypeTime) {
      result = GetInt(record, field);
    } else if (field.FieldType == kTypeBoolean) {
      result = GetInt(record, field) != 0;
    } else if (field.FieldType == kTypeBcd) {
      // Integer division truncates toward zero: 12.75 is stored as 127500 and gives 12, and -12.75
      // gives -12.
      result = BcdToCurrency(value.Data) / 10000;
    } else if (field.FieldType == kTypeString || IsMemo(field.FieldType, field.FieldSubType)) {
      // The text is parsed in base 10, so "12abc" gives 12 and "abc" gives 0.
      result = std::strtoll(ValueBytes(*stmt, col).c_str(), nullptr, 10);
    } else {
      const double number = NumericValue(*stmt, col);
      // Floats and timestamps are kept within about ±9.2e18 before the cast, so a value beyond
      // int64 range, or NaN for NULL, leaves the result at 0.
      if (std::isfinite(number) && number >= -9.2e18 && number <= 9.2e18) result = int64_t(number);
    }
    return VARSEK_OK;
  });
  return result;
}

double varsek_column_double(varsek_stmt* stmt, int col) {
  if (!IsStatement(stmt)) return 0;
  double result = 0;
  CallGuarded(stmt->Error, [&] {
    const double number = NumericValue(*stmt, col);
    // NULL reads as 0.0.
    if (!std::isnan(number)) result = number;
    return VARSEK_OK;
  });
  return result;
}

const char* varsek_column_text(varsek_stmt* stmt, int col) {
  if (!IsStatement(stmt)) return nullptr;
  const char* result = nullptr;
  CallGuarded(stmt->Error, [&] {
    const TFieldDescriptor& field = Column(*stmt, col);
    // The pointer is into the column's cache and stays valid until this column is read for a later
    // row, or the columns are read afresh. NULL gives nullptr.
    if (FieldValue(stmt->Row.data(), field).Present) result = ValueBytes(*stmt, col).c_str();
    return VARSEK_OK;
  });
  return result;
}

// The cache holds raw bytes, so the blob and the text of a column are the same buffer.
const void* varsek_column_blob(varsek_stmt* stmt, int col) { return varsek_column_text(stmt, col); }

int varsek_column_bytes(varsek_stmt* stmt, int col) {
  if (!IsStatement(stmt)) return 0;
  int result = 0;
  CallGuarded(stmt->Error, [&] {
    const TFieldDescriptor& field = Column(*stmt, col);
    // The size of the cached bytes, which counts no trailing zero; NULL gives 0.
    if (FieldValue(stmt->Row.data(), field).Present) result = int(ValueBytes(*stmt, col).size());
    return VARSEK_OK;
  });
  return result;
}

int varsek_column_datetime(varsek_stmt* stmt, int col, varsek_datetime* value) {
  if (!IsStatement(stmt)) return VARSEK_MISUSE;
  return CallGuarded(stmt->Error, [&] {
    if (value == nullptr) throw TMisuse{"varsek_column_datetime: the value pointer is NULL"};
    const TFieldDescriptor& field = Column(*stmt, col);
    const uint8_t* record = stmt->Row.data();
    // Unlike the other readers, a NULL value is reported as an error here rather than returned as
    // a zero value.
    if (!FieldValue(record, field).Present) throw TMisuse{"the value is NULL"};
    double date_time = 0;
    bool valid = false;
    if (field.FieldType == kTypeDate)
      valid = DateValueToDateTime(int32_t(GetInt(record, field)), date_time);
    else if (field.FieldType == kTypeTime)
      valid = TimeValueToDateTime(int32_t(GetInt(record, field)), date_time);
    else if (field.FieldType == kTypeTimestamp)
      valid = TimestampValueToDateTime(GetDouble(record, field), date_time);
    else
      throw TMisuse{"the column is no date, time or timestamp"};
    platform::DateTimeParts parts;
    if (!valid || !platform::DecodeDateTime(date_time, parts))
      throw TMisuse{"the stored value is no valid date or time"};
    // A time column has no date, so its date parts are set to year 1, month 1, day 1.
    if (field.FieldType == kTypeTime) parts.year = parts.month = parts.day = 1;
    *value = {parts.year,   parts.month,  parts.day,        parts.hour,
              parts.minute, parts.second, parts.millisecond};
    return VARSEK_OK;
  });
}

}  // extern "C"
