/*
 * Field classes that turn typed values into the raw buffers a dataset exchanges through
 * GetFieldData and SetFieldData, and back. Each typed accessor packs or unpacks little-endian
 * bytes in a local buffer and passes it to GetData or SetData, and a false GetData means the value
 * is null. The base TField accessors raise a type-mismatch error, so each subclass overrides only
 * the conversions it supports. Number texts go through TNumericField::SetAsString to the integer
 * or float setters, and BLOB values go through streams the dataset creates. Changing a field's
 * settings needs the dataset closed, and CreateFieldForType picks the class for a field type.
 */
#include "framework/field.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/util/ascii_text.h"
#include "framework/dataset.h"
#include "framework/errors.h"
#include "framework/stream.h"
#include "framework/strings.h"

namespace varsek {

namespace {

// Builds the value lowest byte first, so buffers read the same on any host; bytes 0x34, 0x12 read
// as int16_t give 0x1234. Shifting in the unsigned type keeps bits out of the sign, and the final
// cast restores negative values.
template <typename T>
T GetLE(const uint8_t* p) {
  std::make_unsigned_t<T> v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

// Writes sizeof(T) bytes, lowest first; a negative value is stored as its two's-complement bits,
// so int16_t -2 gives 0xFE, 0xFF.
template <typename T>
void PutLE(T value, uint8_t* p) {
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// memcpy moves the little-endian bit pattern into a double without reinterpreting the pointer.
double GetDouble(const uint8_t* p) {
  const uint64_t bits = GetLE<uint64_t>(p);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void PutDouble(double d, uint8_t* p) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  PutLE(bits, p);
}

std::string IntText(int64_t v) { return std::to_string(v); }

}  // namespace

// Indexes by the enum's numeric value, so the table order must follow TFieldType's declaration
// order; values past the table give "Unknown".
const char* FieldTypeName(TFieldType type) {
  static const char* const kNames[] = {
      "Unknown",     "String",    "SmallInt",  "Integer",    "Word",     "Boolean",    "Float",
      "Currency",    "BCD",       "Date",      "Time",       "DateTime", "Bytes",      "VarBytes",
      "AutoInc",     "Blob",      "Memo",      "Graphic",    "FmtMemo",  "ParadoxOle", "DBaseOle",
      "TypedBinary", "Cursor",    "FixedChar", "WideString", "LargeInt", "ADT",        "Array",
      "Reference",   "DataSet",   "OraBlob",   "OraClob",    "Variant",  "Interface",  "IDispatch",
      "Guid",        "TimeStamp", "FMTBcd"};
  const size_t i = static_cast<size_t>(type);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

// Each type listed here is mapped by CreateFieldForType to TBlobField, TMemoField or
// TGraphicField, whose values travel through streams.
bool IsBlobType(TFieldType type) {
  switch (type) {
    case TFieldType::ftBlob:
    case TFieldType::ftMemo:
    case TFieldType::ftGraphic:
    case TFieldType::ftFmtMemo:
    case TFieldType::ftParadoxOle:
    case TFieldType::ftDBaseOle:
    case TFieldType::ftTypedBinary:
    case TFieldType::ftOraBlob:
    case TFieldType::ftOraClob:
      return true;
    default:
      return false;
  }
}

// ---------------- TField ----------------

TField::TField(TComponent* owner) : TComponent(owner) {}

// Unregistering keeps the dataset's field list from holding a pointer to a destroyed field.
TField::~TField() {
  if (dataset_) dataset_->RemoveField(this);
}

// A field without a dataset always passes.
void TField::CheckInactive() const {
  if (dataset_ && dataset_->Active()) DatabaseError(msg::kDataSetOpen);
}

// Every check runs before anything changes, so a failure leaves the field in its old dataset. The
// old dataset and the new one must both be closed, and the new one must not already hold a field
// of this name.
void TField::SetDataSet(TDataSet* dataset) {
  if (dataset == dataset_) return;
  CheckInactive();
  if (dataset) {
    if (dataset->Active()) DatabaseError(msg::kDataSetOpen);
    if (dataset->FindField(field_name_)) DatabaseError(msg::kDuplicateFieldName, {field_name_});
  }
  if (dataset_) dataset_->RemoveField(this);
  dataset_ = dataset;
  if (dataset_) dataset_->AddField(this);
}

// An empty name skips the duplicate check, and finding the field itself is allowed, so setting the
// same name again passes.
void TField::SetFieldName(const std::string& name) {
  CheckInactive();
  if (dataset_ && !name.empty()) {
    TField* other = dataset_->FindField(name);
    if (other && other != this) DatabaseError(msg::kDuplicateFieldName, {name});
  }
  field_name_ = name;
}

void TField::SetFieldKind(TFieldKind kind) {
  CheckInactive();
  field_kind_ = kind;
}

// The subclass's CheckTypeSize decides which sizes are valid; a rejected size leaves the old one
// in place.
void TField::SetSize(int size) {
  CheckInactive();
  CheckTypeSize(size);
  size_ = size;
}

// Types with no width accept only 0; sized types override this.
void TField::CheckTypeSize(int size) const {
  if (size != 0) DatabaseError(msg::kInvalidFieldSize);
}

// Linear search of the dataset's fields; -1 when there is no dataset or the field is not in its
// list.
int TField::Index() const {
  if (!dataset_) return -1;
  for (int i = 0; i < dataset_->FieldCount(); ++i)
    if (dataset_->Fields(i) == this) return i;
  return -1;
}

// Calculated and lookup fields are writable even when the dataset cannot modify; only read_only_
// or a missing dataset blocks them.
bool TField::CanModify() const {
  if (read_only_ || !dataset_) return false;
  if (field_kind_ == TFieldKind::fkCalculated || field_kind_ == TFieldKind::fkLookup) return true;
  return dataset_->CanModify();
}

void TField::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
}

void TField::AccessError(const char* type_name) const {
  DatabaseError(msg::kFieldTypeMismatch, {DisplayName(), type_name});
}

// The values are formatted with FloatToStr, so the message uses the decimal separator of the
// format settings.
void TField::RangeError(double value, double min, double max) const {
  DatabaseError(msg::kFieldRangeError,
                {FloatToStr(value), DisplayName(), FloatToStr(min), FloatToStr(max)});
}

// The dataset's answer is the result, and false means null. IsNull calls this with a null buffer
// to learn only that.
bool TField::GetData(void* buffer) const {
  if (!dataset_) DatabaseError(msg::kNoDataSet);
  return dataset_->GetFieldData(const_cast<TField*>(this), buffer);
}

// Clear calls this with a null buffer.
void TField::SetData(const void* buffer) {
  if (!dataset_) DatabaseError(msg::kNoDataSet);
  dataset_->SetFieldData(this, buffer);
}

void TField::Validate(const void*) {
  if (OnValidate) OnValidate(*this);
}

void TField::Change() {
  if (OnChange) OnChange(*this);
}

void TField::FocusControl() {
  // The field's address travels as the event's integer argument.
  if (dataset_) dataset_->DataEvent(TDataEvent::deFocusControl, reinterpret_cast<intptr_t>(this));
}

bool TField::IsNull() const { return !GetData(nullptr); }

void TField::Clear() { SetData(nullptr); }

// Each base accessor raises a type mismatch naming the asked type; subclasses override the ones
// they support.
std::string TField::AsString() const { AccessError("String"); }
void TField::SetAsString(const std::string&) { AccessError("String"); }
int32_t TField::AsInteger() const { AccessError("Integer"); }
void TField::SetAsInteger(int32_t) { AccessError("Integer"); }
double TField::AsFloat() const { AccessError("Float"); }
void TField::SetAsFloat(double) { AccessError("Float"); }
bool TField::AsBoolean() const { AccessError("Boolean"); }
void TField::SetAsBoolean(bool) { AccessError("Boolean"); }
TDateTime TField::AsDateTime() const { AccessError("DateTime"); }
void TField::SetAsDateTime(TDateTime) { AccessError("DateTime"); }
// The 64-bit accessors default to the 32-bit ones, so the setter rejects values outside int32
// first; 3000000000 raises a range error.
int64_t TField::AsLargeInt() const { return AsInteger(); }
void TField::SetAsLargeInt(int64_t value) {
  if (value < INT32_MIN || value > INT32_MAX)
    RangeError(static_cast<double>(value), INT32_MIN, INT32_MAX);
  SetAsInteger(static_cast<int32_t>(value));
}
TVariant TField::AsVariant() const { AccessError("Variant"); }
void TField::SetAsVariant(const TVariant&) { AccessError("Variant"); }

// OldValue and NewValue ask the dataset for the field's value in the dsOldValue or dsNewValue
// state.
TVariant TField::OldValue() const {
  if (!dataset_) DatabaseError(msg::kNoDataSet);
  return dataset_->GetStateFieldValue(TDataSetState::dsOldValue, const_cast<TField*>(this));
}

TVariant TField::NewValue() const {
  if (!dataset_) DatabaseError(msg::kNoDataSet);
  return dataset_->GetStateFieldValue(TDataSetState::dsNewValue, const_cast<TField*>(this));
}

// An OnGetText handler replaces AsString entirely; it gets true as its third argument.
std::string TField::DisplayText() const {
  std::string text;
  if (OnGetText) {
    OnGetText(const_cast<TField&>(*this), text, true);
    return text;
  }
  return AsString();
}

// Copying through a variant lets source and target be of different field types; a null source
// clears the target.
void TField::AssignValue(const TField& source) {
  if (source.IsNull())
    Clear();
  else
    SetAsVariant(source.AsVariant());
}

// ---------------- TStringField ----------------

TStringField::TStringField(TComponent* owner) : TField(owner) {
  // SetSize validates through this class's CheckTypeSize, which allows 20.
  SetDataType(TFieldType::ftString);
  SetSize(20);
}

void TStringField::CheckTypeSize(int size) const {
  if (size < 1 || size > 8192) DatabaseError(msg::kInvalidFieldSize);
}

// Reads a buffer of DataSize bytes and cuts it at the first zero byte. A null value gives an empty
// string, the same as an empty text.
std::string TStringField::AsString() const {
  std::string buf(static_cast<size_t>(DataSize()), '\0');
  if (!GetData(buf.data())) return std::string();
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// The buffer is zero-filled, and at most Size() bytes are copied, so a 25-character value in a
// size-20 field keeps its first 20.
void TStringField::SetAsString(const std::string& value) {
  std::string buf(static_cast<size_t>(DataSize()), '\0');
  std::memcpy(buf.data(), value.data(), std::min<size_t>(value.size(), Size()));
  SetData(buf.data());
}

// Empty text gives 0; any other text that is not an integer raises EConvertError through StrToInt.
int32_t TStringField::AsInteger() const {
  const std::string s = AsString();
  return s.empty() ? 0 : StrToInt(s);
}
void TStringField::SetAsInteger(int32_t value) { SetAsString(IntText(value)); }
double TStringField::AsFloat() const {
  const std::string s = AsString();
  return s.empty() ? 0 : StrToFloat(s);
}
void TStringField::SetAsFloat(double value) { SetAsString(FloatToStr(value)); }
// Only the first character counts, in any case: T, Y and J give true, so "ja" is true and "no" or
// an empty text is false.
bool TStringField::AsBoolean() const {
  const std::string s = AsString();
  if (s.empty()) return false;
  const char c = UpperAscii(s[0]);
  return c == 'T' || c == 'Y' || c == 'J';
}
// Writes "T" or "F", which AsBoolean reads back.
void TStringField::SetAsBoolean(bool value) { SetAsString(value ? "T" : "F"); }
TDateTime TStringField::AsDateTime() const {
  const std::string s = AsString();
  return s.empty() ? 0 : StrToDateTime(s);
}
void TStringField::SetAsDateTime(TDateTime value) { SetAsString(DateTimeToStr(value)); }
int64_t TStringField::AsLargeInt() const {
  const std::string s = AsString();
  return s.empty() ? 0 : StrToInt64(s);
}
void TStringField::SetAsLargeInt(int64_t value) { SetAsString(IntText(value)); }
TVariant TStringField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant(AsString());
}
void TStringField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull())
    Clear();
  else
    SetAsString(value.AsString());
}

TWideStringField::TWideStringField(TComponent* owner) : TStringField(owner) {
  SetDataType(TFieldType::ftWideString);
}

// A GUID field holds exactly 38 characters, and its CheckTypeSize refuses any other size.
TGuidField::TGuidField(TComponent* owner) : TStringField(owner) {
  SetDataType(TFieldType::ftGuid);
  SetSize(38);
}

void TGuidField::CheckTypeSize(int size) const {
  if (size != 38) DatabaseError(msg::kInvalidFieldSize);
}

// ---------------- numbers ----------------

void TNumericField::CheckTypeSize(int size) const {
  if (size != 0) DatabaseError(msg::kInvalidFieldSize);
}

// Integer types give decimal text from AsLargeInt; the others use FloatToStr with the format
// settings' separator.
std::string TNumericField::AsString() const {
  if (IsNull()) return std::string();
  return IsInteger() ? IntText(AsLargeInt()) : FloatToStr(AsFloat());
}

// Only spaces are trimmed, and a blank text clears the value. The error message quotes the
// untrimmed text. IsInteger picks the parser, so " 42 " on an integer field becomes 42 through
// SetAsLargeInt, which range-checks it.
void TNumericField::SetAsString(const std::string& value) {
  std::string_view text = value;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) {
    Clear();
    return;
  }
  if (IsInteger()) {
    int64_t v;
    if (!TryStrToInt64(text, v)) DatabaseError(msg::kInvalidIntegerValue, {value, DisplayName()});
    SetAsLargeInt(v);
  } else {
    double d;
    if (!TryStrToFloat(text, d)) DatabaseError(msg::kInvalidFloatValue, {value, DisplayName()});
    SetAsFloat(d);
  }
}

TIntegerField::TIntegerField(TComponent* owner) : TNumericField(owner) {
  SetDataType(TFieldType::ftInteger);
}

// Every integer path reads and writes through ReadStored and WriteStored, so subclasses with
// another width override only these two.
int64_t TIntegerField::ReadStored(const uint8_t* data) const { return GetLE<int32_t>(data); }
void TIntegerField::WriteStored(int64_t value, uint8_t* data) const {
  PutLE(static_cast<int32_t>(value), data);
}

// The type limits apply, narrowed by min_ and max_ when either is nonzero; both zero means no
// custom range. With type limits -32768 to 32767 and min_ 0, max_ 100, the range becomes 0 to 100,
// and 150 raises a range error.
void TIntegerField::CheckRange(int64_t value) const {
  int64_t lo = type_min_, hi = type_max_;
  if (min_ != 0 || max_ != 0) {
    lo = std::max(lo, min_);
    hi = std::min(hi, max_);
  }
  if (value < lo || value > hi)
    RangeError(static_cast<double>(value), static_cast<double>(lo), static_cast<double>(hi));
}

// An 8-byte zeroed buffer is large enough for every integer width; a null value reads as 0.
int32_t TIntegerField::AsInteger() const {
  uint8_t data[8] = {};
  if (!GetData(data)) return 0;
  return static_cast<int32_t>(ReadStored(data));
}

void TIntegerField::SetAsInteger(int32_t value) { SetAsLargeInt(value); }

// CheckRange runs first, so a value out of range raises before any data is written.
void TIntegerField::SetAsLargeInt(int64_t value) {
  CheckRange(value);
  uint8_t data[8] = {};
  WriteStored(value, data);
  SetData(data);
}

void TIntegerField::SetAsFloat(double value) {
  if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18)
    RangeError(value, static_cast<double>(type_min_), static_cast<double>(type_max_));
  SetAsLargeInt(static_cast<int64_t>(std::nearbyint(value)));
}

TVariant TIntegerField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant(AsInteger());
}

// Strings go through text parsing, so "$1F" is accepted as hexadecimal; other variants convert
// through AsInt64.
void TIntegerField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull()) {
    Clear();
  } else if (value.Type() == TVarType::varString) {
    SetAsString(value.AsString());
  } else {
    SetAsLargeInt(value.AsInt64());
  }
}

TSmallintField::TSmallintField(TComponent* owner) : TIntegerField(owner) {
  SetDataType(TFieldType::ftSmallint);
  SetRange(INT16_MIN, INT16_MAX);
}
int64_t TSmallintField::ReadStored(const uint8_t* data) const { return GetLE<int16_t>(data); }
void TSmallintField::WriteStored(int64_t value, uint8_t* data) const {
  PutLE(static_cast<int16_t>(value), data);
}

TWordField::TWordField(TComponent* owner) : TIntegerField(owner) {
  SetDataType(TFieldType::ftWord);
  SetRange(0, UINT16_MAX);
}
// Reading as uint16_t makes 0xFFFF give 65535, not -1.
int64_t TWordField::ReadStored(const uint8_t* data) const { return GetLE<uint16_t>(data); }
void TWordField::WriteStored(int64_t value, uint8_t* data) const {
  PutLE(static_cast<uint16_t>(value), data);
}

TAutoIncField::TAutoIncField(TComponent* owner) : TIntegerField(owner) {
  SetDataType(TFieldType::ftAutoInc);
}

TLargeintField::TLargeintField(TComponent* owner) : TNumericField(owner) {
  SetDataType(TFieldType::ftLargeint);
}

// All 8 bytes are used, and no custom range applies; null reads as 0.
int64_t TLargeintField::AsLargeInt() const {
  uint8_t data[8] = {};
  if (!GetData(data)) return 0;
  return GetLE<int64_t>(data);
}

void TLargeintField::SetAsLargeInt(int64_t value) {
  uint8_t data[8];
  PutLE(value, data);
  SetData(data);
}

// Narrowing raises a range error for values outside int32.
int32_t TLargeintField::AsInteger() const {
  const int64_t v = AsLargeInt();
  if (v < INT32_MIN || v > INT32_MAX) RangeError(static_cast<double>(v), INT32_MIN, INT32_MAX);
  return static_cast<int32_t>(v);
}

void TLargeintField::SetAsFloat(double value) {
  if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18)
    RangeError(value, -9.2e18, 9.2e18);
  SetAsLargeInt(static_cast<int64_t>(std::nearbyint(value)));
}

TVariant TLargeintField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant(AsLargeInt());
}

void TLargeintField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull())
    Clear();
  else if (value.Type() == TVarType::varString)
    SetAsString(value.AsString());
  else
    SetAsLargeInt(value.AsInt64());
}

TFloatField::TFloatField(TComponent* owner) : TNumericField(owner) {
  SetDataType(TFieldType::ftFloat);
}

// The value is the 8-byte little-endian double; null reads as 0.
double TFloatField::AsFloat() const {
  uint8_t data[8] = {};
  if (!GetData(data)) return 0;
  return GetDouble(data);
}

void TFloatField::SetAsFloat(double value) {
  // The range is checked only when min_ or max_ is nonzero.
  if ((min_ != 0 || max_ != 0) && (value < min_ || value > max_)) RangeError(value, min_, max_);
  uint8_t data[8];
  PutDouble(value, data);
  SetData(data);
}

// The ±0.5 margins admit values that round into int32: 2147483647.4 passes, 2147483647.5 raises.
// The negated test also sends NaN to the range error.
int32_t TFloatField::AsInteger() const {
  const double d = AsFloat();
  if (!(d >= INT32_MIN - 0.5 && d < INT32_MAX + 0.5)) RangeError(d, INT32_MIN, INT32_MAX);
  return static_cast<int32_t>(std::nearbyint(d));
}

int64_t TFloatField::AsLargeInt() const {
  const double d = AsFloat();
  if (!(d >= -9.2e18 && d <= 9.2e18)) RangeError(d, -9.2e18, 9.2e18);
  return static_cast<int64_t>(std::nearbyint(d));
}

TVariant TFloatField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant(AsFloat());
}

void TFloatField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull())
    Clear();
  else if (value.Type() == TVarType::varString)
    SetAsString(value.AsString());
  else
    SetAsFloat(value.AsDouble());
}

TCurrencyField::TCurrencyField(TComponent* owner) : TFloatField(owner) {
  SetDataType(TFieldType::ftCurrency);
  SetCurrency(true);
}

// ---------------- BCD ----------------

bool EncodeBcd(double value, int scale, uint8_t* out) {
  // Layout of the 34-byte buffer: byte 0 holds the digit count, byte 1 the scale with 0x80 as the
  // minus sign, and then the digits follow, two per byte, high nibble first. Non-finite values, a
  // scale outside 0 to 32 and more than 64 digits give false.
  std::memset(out, 0, 34);
  if (!std::isfinite(value) || scale < 0 || scale > 32) return false;
  char text[400];
  // Prints the magnitude rounded to scale decimals; collecting only digits then drops the decimal
  // point.
  std::snprintf(text, sizeof text, "%.*f", scale, std::fabs(value));
  std::string digits;
  for (const char* p = text; *p; ++p)
    if (*p >= '0' && *p <= '9') digits.push_back(*p);
  // strip leading zeros of the integer part (keep the scale digits)
  size_t lead = 0;
  while (lead + scale < digits.size() && lead < digits.size() - 1 && digits[lead] == '0') ++lead;
  // 0.05 at scale 2 prints "0.05", giving digits "005"; the loop stops at one zero, so "05"
  // remains, keeping at least scale digits and never fewer than one.
  digits.erase(0, lead);
  if (digits.size() > 64) return false;
  out[0] = static_cast<uint8_t>(digits.size());
  bool nonzero = digits.find_first_not_of('0') != std::string::npos;
  // The sign is set only for nonzero digits, so -0.001 at scale 2 ("0.00") stores no negative
  // zero.
  out[1] = static_cast<uint8_t>(scale) | ((value < 0 && nonzero) ? 0x80 : 0);
  for (size_t i = 0; i < digits.size(); ++i) {
    const uint8_t d = static_cast<uint8_t>(digits[i] - '0');
    // Even positions fill the high nibble, so digits "1234" give bytes 0x12, 0x34.
    out[2 + i / 2] |= (i % 2 == 0) ? static_cast<uint8_t>(d << 4) : d;
  }
  return true;
}

std::string DecodeBcdText(const uint8_t* in) {
  // The count is clamped to 64 and the scale, from the low six bits, to the count; nibbles above 9
  // are folded by % 10.
  const int precision = std::min<int>(in[0], 64);
  const int scale = std::min<int>(in[1] & 0x3F, precision);
  std::string digits;
  for (int i = 0; i < precision; ++i) {
    const uint8_t b = in[2 + i / 2];
    digits.push_back(static_cast<char>('0' + ((i % 2 == 0) ? (b >> 4) : (b & 0x0F)) % 10));
  }
  // Digits "012340" at scale 3 split into "012" and "340", trim to "12" and "34", and give
  // "12.34". The minus sign is added only when the result is not zero.
  std::string int_part = digits.substr(0, precision - scale);
  std::string frac = digits.substr(precision - scale);
  size_t nz = int_part.find_first_not_of('0');
  int_part = nz == std::string::npos ? "0" : int_part.substr(nz);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string out = ((in[1] & 0x80) && (int_part != "0" || !frac.empty())) ? "-" : "";
  out += int_part;
  if (!frac.empty()) out += "." + frac;
  return out;
}

TBCDField::TBCDField(TComponent* owner) : TNumericField(owner) {
  SetDataType(TFieldType::ftBCD);
  // For this type the size is the scale EncodeBcd rounds to: 4 decimal places.
  SetSize(4);
}

// The limit matches the 0 to 32 scale that EncodeBcd accepts.
void TBCDField::CheckTypeSize(int size) const {
  if (size < 0 || size > 32) DatabaseError(msg::kInvalidFieldSize);
}

double TBCDField::AsFloat() const {
  uint8_t data[34] = {};
  if (!GetData(data)) return 0;
  return std::strtod(DecodeBcdText(data).c_str(), nullptr);
}

void TBCDField::SetAsFloat(double value) {
  uint8_t data[34];
  // An encoding failure is reported as a range error with ±1e32 as bounds.
  if (!EncodeBcd(value, Size(), data)) RangeError(value, -1e32, 1e32);
  SetData(data);
}

int32_t TBCDField::AsInteger() const {
  const double d = AsFloat();
  if (!(d >= INT32_MIN - 0.5 && d < INT32_MAX + 0.5)) RangeError(d, INT32_MIN, INT32_MAX);
  return static_cast<int32_t>(std::nearbyint(d));
}

int64_t TBCDField::AsLargeInt() const { return static_cast<int64_t>(std::nearbyint(AsFloat())); }

// The decoded text uses '.', replaced by the format settings' separator, so "12.34" becomes
// "12,34" with the defaults.
std::string TBCDField::AsString() const {
  uint8_t data[34] = {};
  if (!GetData(data)) return std::string();
  std::string s = DecodeBcdText(data);
  for (char& c : s)
    if (c == '.') c = FormatSettings().DecimalSeparator;
  return s;
}

TVariant TBCDField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant(AsFloat());
}

void TBCDField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull())
    Clear();
  else if (value.Type() == TVarType::varString)
    SetAsString(value.AsString());
  else
    SetAsFloat(value.AsDouble());
}

// ---------------- Boolean ----------------

TBooleanField::TBooleanField(TComponent* owner) : TField(owner) {
  SetDataType(TFieldType::ftBoolean);
}

// Two little-endian bytes; any nonzero value is true, and null reads as false.
bool TBooleanField::AsBoolean() const {
  uint8_t data[2] = {};
  if (!GetData(data)) return false;
  return GetLE<uint16_t>(data) != 0;
}

void TBooleanField::SetAsBoolean(bool value) {
  uint8_t data[2];
  PutLE<uint16_t>(value ? 1 : 0, data);
  SetData(data);
}

std::string TBooleanField::AsString() const {
  if (IsNull()) return std::string();
  return AsBoolean() ? true_text_ : false_text_;
}

// Text matches when it is a case-insensitive prefix of the true or false text, or is "1" or "0".
// True is tried first, so a prefix of both gives true. With "Ja" and "Nein", "j" gives true, "N"
// gives false and "x" raises an error; an empty display word never matches.
void TBooleanField::SetAsString(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  auto starts = [&](const std::string& word) {
    return !word.empty() && value.size() <= word.size() &&
           SameText(std::string_view(word).substr(0, value.size()), value);
  };
  if (starts(true_text_) || value == "1")
    SetAsBoolean(true);
  else if (starts(false_text_) || value == "0")
    SetAsBoolean(false);
  else
    DatabaseError(msg::kInvalidBoolValue, {value, DisplayName()});
}

// "Ja;Nein" splits at the first ';'. Without a ';' the false text is empty, so only "0" sets false
// through text.
void TBooleanField::SetDisplayValues(const std::string& values) {
  const size_t semi = values.find(';');
  true_text_ = values.substr(0, semi);
  false_text_ = semi == std::string::npos ? std::string() : values.substr(semi + 1);
}

TVariant TBooleanField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant(AsBoolean());
}

void TBooleanField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull())
    Clear();
  else if (value.Type() == TVarType::varString)
    SetAsString(value.AsString());
  else
    SetAsBoolean(value.AsBoolean());
}

// ---------------- date and time ----------------

TDateTimeField::TDateTimeField(TComponent* owner) : TField(owner) {
  SetDataType(TFieldType::ftDateTime);
}

// The stored form is the timestamp double: day number * 86400000 + milliseconds.
TDateTime TDateTimeField::Decode(const uint8_t* data) const {
  return TimeStampToDateTime(GetDouble(data));
}
void TDateTimeField::Encode(TDateTime value, uint8_t* data) const {
  PutDouble(DateTimeToTimeStamp(value), data);
}

TDateTime TDateTimeField::AsDateTime() const {
  uint8_t data[8] = {};
  if (!GetData(data)) return 0;
  return Decode(data);
}

void TDateTimeField::SetAsDateTime(TDateTime value) {
  // Non-finite values and values outside -693593 to 2958466 are refused before encoding.
  if (!std::isfinite(value) || value < -693593 || value > 2958466)
    DatabaseError(msg::kInvalidDateTimeValue, {FloatToStr(value), DisplayName()});
  uint8_t data[8] = {};
  Encode(value, data);
  SetData(data);
}

std::string TDateTimeField::AsString() const {
  if (IsNull()) return std::string();
  return Format(AsDateTime());
}

// Empty text clears; any other text must parse as "d.m.yyyy", "h:n[:s]" or both.
void TDateTimeField::SetAsString(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  TDateTime d;
  if (!TryStrToDateTime(value, d))
    DatabaseError(msg::kInvalidDateTimeValue, {value, DisplayName()});
  SetAsDateTime(d);
}

TVariant TDateTimeField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant::FromDateTime(AsDateTime());
}

void TDateTimeField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull())
    Clear();
  else if (value.Type() == TVarType::varString)
    SetAsString(value.AsString());
  else
    SetAsDateTime(value.AsDateTime());
}

TDateField::TDateField(TComponent* owner) : TDateTimeField(owner) {
  SetDataType(TFieldType::ftDate);
}
// The date is stored as a 4-byte day number, so any time part is lost on writing.
TDateTime TDateField::Decode(const uint8_t* data) const {
  return DateNumberToDateTime(GetLE<int32_t>(data));
}
void TDateField::Encode(TDateTime value, uint8_t* data) const {
  PutLE(DateTimeToDateNumber(value), data);
}

TTimeField::TTimeField(TComponent* owner) : TDateTimeField(owner) {
  SetDataType(TFieldType::ftTime);
}
// The time is stored as 4-byte milliseconds since midnight, so any date part is lost on writing.
TDateTime TTimeField::Decode(const uint8_t* data) const {
  return TimeMSecsToDateTime(GetLE<int32_t>(data));
}
void TTimeField::Encode(TDateTime value, uint8_t* data) const {
  PutLE(DateTimeToTimeMSecs(value), data);
}

// ---------------- bytes ----------------

TBytesField::TBytesField(TComponent* owner) : TField(owner) {
  SetDataType(TFieldType::ftBytes);
  SetSize(16);
}

void TBytesField::CheckTypeSize(int size) const {
  if (size < 1 || size > 65533) DatabaseError(msg::kInvalidFieldSize);
}

// The value is the whole DataSize buffer, zero bytes included.
std::string TBytesField::AsString() const {
  std::string buf(static_cast<size_t>(DataSize()), '\0');
  if (!GetData(buf.data())) return std::string();
  return buf;
}

// Values are cut to DataSize bytes or padded with zeros.
void TBytesField::SetAsString(const std::string& value) {
  std::string buf(static_cast<size_t>(DataSize()), '\0');
  std::memcpy(buf.data(), value.data(), std::min<size_t>(value.size(), buf.size()));
  SetData(buf.data());
}

TVariant TBytesField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant(AsString());
}

void TBytesField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull())
    Clear();
  else
    SetAsString(value.AsString());
}

TVarBytesField::TVarBytesField(TComponent* owner) : TBytesField(owner) {
  SetDataType(TFieldType::ftVarBytes);
}

// The first two bytes hold the little-endian length and the data follows; the length is clamped to
// Size().
std::string TVarBytesField::AsString() const {
  std::string buf(static_cast<size_t>(DataSize()), '\0');
  if (!GetData(buf.data())) return std::string();
  const size_t len = std::min<size_t>(GetLE<uint16_t>(reinterpret_cast<uint8_t*>(buf.data())),
                                      static_cast<size_t>(Size()));
  return buf.substr(2, len);
}

// Writes the clamped length, then that many bytes, so longer values are cut to Size().
void TVarBytesField::SetAsString(const std::string& value) {
  std::string buf(static_cast<size_t>(DataSize()), '\0');
  const size_t len = std::min<size_t>(value.size(), static_cast<size_t>(Size()));
  PutLE(static_cast<uint16_t>(len), reinterpret_cast<uint8_t*>(buf.data()));
  std::memcpy(buf.data() + 2, value.data(), len);
  SetData(buf.data());
}

// ---------------- BLOBs ----------------

TBlobField::TBlobField(TComponent* owner) : TField(owner) { SetDataType(TFieldType::ftBlob); }

void TBlobField::CheckTypeSize(int size) const {
  if (size < 0) DatabaseError(msg::kInvalidFieldSize);
}

// Each call asks the dataset for a new stream. A missing dataset raises kNoDataSet, and a dataset
// that gives no stream raises a "Blob" type mismatch.
std::unique_ptr<TStream> TBlobField::OpenStream(TBlobStreamMode mode) const {
  if (!DataSet()) DatabaseError(msg::kNoDataSet);
  std::unique_ptr<TStream> stream =
      DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), mode);
  if (!stream) AccessError("Blob");
  return stream;
}

std::string TBlobField::AsString() const {
  auto stream = OpenStream(TBlobStreamMode::bmRead);
  // The value's size is known: one read into a string of that size, no chunk copies.
  std::string value(static_cast<size_t>(std::max<int64_t>(0, stream->Size())), '\0');
  // Read may deliver fewer bytes than asked, so the string is cut to the count read.
  value.resize(static_cast<size_t>(stream->Read(value.data(), int64_t(value.size()))));
  value += stream->ReadAll();  // nothing, unless the value grew since its size was asked
  return value;
}

void TBlobField::SetAsString(const std::string& value) {
  auto stream = OpenStream(TBlobStreamMode::bmWrite);
  stream->WriteBuffer(value.data(), static_cast<int64_t>(value.size()));
}

// While modified_ is set, null means empty, measured through a new read stream; otherwise the
// record's null state decides.
bool TBlobField::IsNull() const {
  if (modified_) return BlobSize() == 0;
  return TField::IsNull();
}

// Clearing writes an empty value through the stream, which the modified branch of IsNull then
// reports as null.
void TBlobField::Clear() { SetAsString(std::string()); }

int64_t TBlobField::BlobSize() const { return OpenStream(TBlobStreamMode::bmRead)->Size(); }

TVariant TBlobField::AsVariant() const {
  if (IsNull()) return TVariant::Null();
  return TVariant(AsString());
}

void TBlobField::SetAsVariant(const TVariant& value) {
  if (value.IsEmptyOrNull())
    Clear();
  else
    SetAsString(value.AsString());
}

// The lines are joined by TStrings::Text and stored as one value.
void TBlobField::Assign(const TStrings& lines) { SetAsString(lines.Text()); }

void TBlobField::AssignTo(TStrings& lines) const { lines.SetText(AsString()); }

// The source is rewound, so its whole content from the start becomes the BLOB value.
void TBlobField::LoadFromStream(TStream& stream) {
  auto blob = OpenStream(TBlobStreamMode::bmWrite);
  stream.SetPosition(0);
  blob->CopyFrom(stream, 0);
}

// The BLOB is read into memory in full, then written at the destination's current position.
void TBlobField::SaveToStream(TStream& stream) const {
  auto blob = OpenStream(TBlobStreamMode::bmRead);
  const std::string data = blob->ReadAll();
  stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
}

TMemoField::TMemoField(TComponent* owner) : TBlobField(owner) { SetDataType(TFieldType::ftMemo); }

TGraphicField::TGraphicField(TComponent* owner) : TBlobField(owner) {
  SetDataType(TFieldType::ftGraphic);
}

// Fixed-length strings become string fields with the fixed flag set, and memo-like types become
// memo fields. Types with no case here, such as ADT or Array, give nullptr, which callers must
// check.
std::unique_ptr<TField> CreateFieldForType(TFieldType type, TComponent* owner) {
  switch (type) {
    case TFieldType::ftString:
      return std::make_unique<TStringField>(owner);
    case TFieldType::ftFixedChar: {
      auto f = std::make_unique<TStringField>(owner);
      f->SetFixedChar(true);
      return f;
    }
    case TFieldType::ftWideString:
      return std::make_unique<TWideStringField>(owner);
    case TFieldType::ftGuid:
      return std::make_unique<TGuidField>(owner);
    case TFieldType::ftSmallint:
      return std::make_unique<TSmallintField>(owner);
    case TFieldType::ftInteger:
      return std::make_unique<TIntegerField>(owner);
    case TFieldType::ftWord:
      return std::make_unique<TWordField>(owner);
    case TFieldType::ftAutoInc:
      return std::make_unique<TAutoIncField>(owner);
    case TFieldType::ftLargeint:
      return std::make_unique<TLargeintField>(owner);
    case TFieldType::ftBoolean:
      return std::make_unique<TBooleanField>(owner);
    case TFieldType::ftFloat:
      return std::make_unique<TFloatField>(owner);
    case TFieldType::ftCurrency:
      return std::make_unique<TCurrencyField>(owner);
    case TFieldType::ftBCD:
      return std::make_unique<TBCDField>(owner);
    case TFieldType::ftDate:
      return std::make_unique<TDateField>(owner);
    case TFieldType::ftTime:
      return std::make_unique<TTimeField>(owner);
    case TFieldType::ftDateTime:
      return std::make_unique<TDateTimeField>(owner);
    case TFieldType::ftBytes:
      return std::make_unique<TBytesField>(owner);
    case TFieldType::ftVarBytes:
      return std::make_unique<TVarBytesField>(owner);
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo:
    case TFieldType::ftOraClob:
      return std::make_unique<TMemoField>(owner);
    case TFieldType::ftGraphic:
      return std::make_unique<TGraphicField>(owner);
    case TFieldType::ftBlob:
    case TFieldType::ftParadoxOle:
    case TFieldType::ftDBaseOle:
    case TFieldType::ftTypedBinary:
    case TFieldType::ftOraBlob:
      return std::make_unique<TBlobField>(owner);
    default:
      return nullptr;
  }
}

}  // namespace varsek
