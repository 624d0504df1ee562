/*
 * Reads, writes, compares and converts the values of expression nodes, each held as the
 * little-endian record-field encoding of its DataType. The readers decode a node's bytes into the
 * domain an operation needs: a 64-bit integer, a double, a currency integer scaled by 10,000, or
 * milliseconds. A buffer too short for its type reads as zero or empty. The store functions size
 * the buffer for the node's already-set DataType, write the value and set IsNull. CompareScalars
 * and ConvertValue are built on these readers and writers, and ValueToText and the text parsers
 * link values with their text form.
 */
#include "engine/expr/expression_value.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/util/date_time_text.h"
#include "engine/util/little_endian.h"
#include "platform/date_time.h"

namespace varsek {

namespace {

// 2^63 as a double: doubles at or beyond it do not fit a 64-bit integer.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Clamps instead of casting directly, since converting a NaN or an out-of-range double to int64_t
// is undefined. NaN gives 0, 1e19 gives INT64_MAX and -1e19 gives INT64_MIN.
int64_t TruncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= kTwoTo63) return INT64_MAX;
  if (value < -kTwoTo63) return INT64_MIN;
  return static_cast<int64_t>(value);
}

// The half-open range matches int64_t: -2^63 is representable and fits, while 2^63 is the first
// value that does not. NaN fails both comparisons and so never fits.
bool FitsInt64(double value) { return value >= -kTwoTo63 && value < kTwoTo63; }

// Its one caller passes kCurrencyScale minus a scale no larger than it, so the exponent is never
// negative. An exponent of 0 gives 1.
int64_t PowerOfTen(int exponent) {
  int64_t result = 1;
  for (int i = 0; i < exponent; ++i) result *= 10;
  return result;
}

// The raw bytes of a value as its field encoding (what Bytes and VarBytes targets take).
std::string_view RawBytesOf(const TExpToken& node) {
  // Text values give their bytes only up to the first zero, so the terminator StoreText appends is
  // not carried into a Bytes target.
  if (IsTextType(node.DataType)) return TextOf(node);
  return BytesOf(node);
}

// Wide strings hold UTF-16 units; expressions read and write them through the Latin-1 range,
// as the record layer maps their case.
std::string WideToNarrow(const TExpToken& node) {
  // Each UTF-16 unit at or above 256 becomes '?', and a zero unit ends the text. A trailing odd
  // byte is ignored because the loop needs two bytes per unit. Example: units 0x41, 0x3A9, 0 give
  // "A?".
  std::string text;
  const uint8_t* data = node.Value();
  for (uint32_t i = 0; i + 1 < node.ValueSize(); i += 2) {
    const char16_t unit = char16_t(le::GetU16(data + i));
    if (unit == 0) break;
    text += unit < 256 ? char(unit) : '?';
  }
  return text;
}

void StoreWideText(TExpToken& node, std::string_view text) {
  // An empty text becomes NULL, as in StoreText. Otherwise the value takes two bytes per character
  // plus a two-byte zero unit, so "ab" takes 6 bytes. Each char is widened through uint8_t, so
  // bytes 128 to 255 map to the same Latin-1 units that WideToNarrow reads back.
  if (text.empty()) {
    StoreNull(node);
    return;
  }
  node.SetValueSize(uint32_t(text.size() * 2 + 2));
  uint8_t* data = node.Value();
  for (size_t i = 0; i < text.size(); ++i) le::PutU16(data + 2 * i, uint8_t(text[i]));
  le::PutU16(data + 2 * text.size(), 0);
  node.IsNull = false;
}

bool IsWide(const TExpToken& node) {
  return node.DataType == kTypeString && node.SubType == kSubtypeWideChar;
}

// Quotes the offending text, e.g. "'abc' is not a valid integer value".
std::string NotValidNumber(std::string_view text, bool integer) {
  std::string message = "'";
  message.append(text);
  message.append(integer ? "' is not a valid integer value"
                         : "' is not a valid floating point value");
  return message;
}

// Reads a number written with "." into a 64-bit integer of the given range (a fraction is
// dropped).
bool TextToRangedInteger(std::string_view text, TIntegerRange range, int64_t& value,
                         std::string& error) {
  // The exact integer parse is tried first so large integers keep every digit; only when it fails
  // is the text read as a double and truncated. For SmallInt, "40000" parses but exceeds 32767 and
  // overflows. "12.9" fails the integer parse, reads as 12.9 and truncates to 12.
  if (TextToInteger(text, INT64_MIN, INT64_MAX, value)) {
    if (value < range.Min || value > range.Max) {
      error = kNumericOverflowMessage;
      return false;
    }
    return true;
  }
  double number = 0;
  if (!TextToFloat(text, number)) {
    error = NotValidNumber(text, true);
    return false;
  }
  number = std::trunc(number);
  // FitsInt64 is tested before the range so the int64_t cast below only ever sees a value inside
  // the 64-bit range. A NaN fails FitsInt64 and is reported as overflow here.
  if (!FitsInt64(number) || number < double(range.Min) || number > double(range.Max)) {
    error = kNumericOverflowMessage;
    return false;
  }
  value = int64_t(number);
  return true;
}

// The little-endian integer in the first bytes of a raw value.
int64_t RawInteger(std::string_view bytes, uint32_t width) {
  // Copies at most width bytes into a zeroed buffer, so a short value is zero-extended: the single
  // byte 0x05 read at width 4 gives 5. Widths other than 2 and 4 read all 8 bytes.
  uint8_t buffer[8] = {};
  std::memcpy(buffer, bytes.data(), std::min<size_t>(bytes.size(), width));
  switch (width) {
    case 2:
      return le::GetI16(buffer);
    case 4:
      return le::GetI32(buffer);
    default:
      return le::GetI64(buffer);
  }
}

// As in RawInteger, fewer than 8 bytes are padded with zero bytes before the double is read.
double RawFloat(std::string_view bytes) {
  uint8_t buffer[8] = {};
  std::memcpy(buffer, bytes.data(), std::min<size_t>(bytes.size(), 8));
  return le::GetF64(buffer);
}

// A currency integer (value x 10,000) from any numeric or Boolean value.
bool CurrencyOf(const TExpToken& from, int64_t& currency, std::string& error) {
  // BCD is already a currency integer. Integers are multiplied by 10,000 with an overflow check,
  // so 5 gives 50000. Anything else goes through its double, rounded to the nearest
  // ten-thousandth: 1.23456 gives round(12345.6) = 12346.
  if (from.DataType == kTypeBcd) {
    currency = BcdCurrencyOf(from);
    return true;
  }
  if (IsIntegerStored(from.DataType)) {
    if (__builtin_mul_overflow(IntegerOf(from), int64_t(10000), &currency)) {
      error = kNumericOverflowMessage;
      return false;
    }
    return true;
  }
  const double scaled = std::round(FloatOf(from) * 10000.0);
  if (!FitsInt64(scaled)) {
    // A NaN product also fails FitsInt64; it is told apart here so it reports an invalid float
    // operation instead of an overflow.
    error = std::isnan(scaled) ? kInvalidFloatMessage : kNumericOverflowMessage;
    return false;
  }
  currency = int64_t(scaled);
  return true;
}

}  // namespace

// --- type facts
// -------------------------------------------------------------------------------------

TIntegerRange IntegerRangeOf(uint8_t type) {
  // LargeInt and every type without a case of its own get the full 64-bit range.
  switch (type) {
    case kTypeSmallInt:
      return {INT16_MIN, INT16_MAX};
    case kTypeWord:
      return {0, UINT16_MAX};
    case kTypeInteger:
      return {INT32_MIN, INT32_MAX};
    case kTypeBoolean:
      return {0, 1};
    default:
      return {INT64_MIN, INT64_MAX};
  }
}

// The width each store function writes and StoreNull zero-fills. 0 marks the types whose size
// comes from the value itself.
uint32_t FixedValueSize(uint8_t type) {
  switch (type) {
    case kTypeBoolean:
    case kTypeSmallInt:
    case kTypeWord:
      return 2;
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime:
      return 4;
    case kTypeFloat:
    case kTypeTimestamp:
    case kTypeLargeInt:
      return 8;
    case kTypeBcd:
      return kBcdRecordSize;
    default:
      return 0;
  }
}

bool IsIntegerStored(uint8_t type) { return type == kTypeBoolean || IsIntegerKind(type); }

// --- reading
// -------------------------------------------------------------------------------------------

std::string_view TextOf(const TExpToken& node) {
  if (node.IsNull) return {};
  return node.StringValue();
}

std::string_view BytesOf(const TExpToken& node) {
  // A zero-sized value gives an empty view rather than one over a possibly empty buffer, so
  // callers may pass data() to memcmp with length zero.
  if (node.IsNull || node.ValueSize() == 0) return {};
  return std::string_view(reinterpret_cast<const char*>(node.Value()), node.ValueSize());
}

std::string_view TextBytesOf(const TExpToken& node) {
  std::string_view bytes = BytesOf(node);
  // Drops only one trailing zero, the one StoreText appends, so zero bytes inside the value stay.
  if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  return bytes;
}

int64_t IntegerOf(const TExpToken& node) {
  // Each case reads only when ValueSize covers its width; a shorter buffer gives 0 instead of
  // reading past the value. Date and Time share the 32-bit Integer encoding. BCD drops its
  // fraction by integer division, which truncates toward zero: currency -15000 (-1.5) gives -1.
  const uint8_t* data = node.Value();
  const uint32_t size = node.ValueSize();
  switch (node.DataType) {
    case kTypeBoolean:
      return size >= 2 && le::GetU16(data) != 0 ? 1 : 0;
    case kTypeSmallInt:
      return size >= 2 ? le::GetI16(data) : 0;
    case kTypeWord:
      return size >= 2 ? le::GetU16(data) : 0;
    case kTypeInteger:
    case kTypeDate:
    case kTypeTime:
      return size >= 4 ? le::GetI32(data) : 0;
    case kTypeLargeInt:
      return size >= 8 ? le::GetI64(data) : 0;
    case kTypeFloat:
    case kTypeTimestamp:
      return size >= 8 ? TruncateToInt64(le::GetF64(data)) : 0;
    case kTypeBcd:
      return BcdCurrencyOf(node) / 10000;
    default:
      return 0;
  }
}

double FloatOf(const TExpToken& node) {
  switch (node.DataType) {
    case kTypeFloat:
    case kTypeTimestamp:
      // Float-encoded types read their double directly. BCD divides its currency integer by
      // 10,000, so 12345 gives 1.2345. Every other type goes through IntegerOf.
      return node.ValueSize() >= 8 ? le::GetF64(node.Value()) : 0.0;
    case kTypeBcd:
      return double(BcdCurrencyOf(node)) / 10000.0;
    default:
      return double(IntegerOf(node));
  }
}

int64_t BcdCurrencyOf(const TExpToken& node) {
  // A value shorter than a BCD record reads as zero.
  if (node.ValueSize() < kBcdRecordSize) return 0;
  return BcdToCurrency(node.Value());
}

double TimestampMsOf(const TExpToken& node) {
  switch (node.DataType) {
    // A Date's day number is scaled to milliseconds. A Time is placed on day 1, so one hour
    // (3600000) gives 86400000 + 3600000 = 90000000. Timestamps are already milliseconds.
    case kTypeDate:
      return double(IntegerOf(node)) * double(kMSecsPerDayValue);
    case kTypeTime:
      return double(kMSecsPerDayValue + IntegerOf(node));
    default:
      return FloatOf(node);
  }
}

// --- writing
// -------------------------------------------------------------------------------------------

void StoreInteger(TExpToken& node, int64_t value) {
  // Each case sizes the value before writing, since SetValueSize may move Value. SmallInt and Word
  // share the 16-bit write, which keeps the low 16 bits. Float, Timestamp and BCD return early
  // because their own store functions set IsNull; BCD takes the whole number as a currency integer
  // (value x 10,000). The default writes LargeInt, and any other type, as 8 bytes.
  switch (node.DataType) {
    case kTypeBoolean:
      node.SetValueSize(2);
      le::PutU16(node.Value(), value != 0 ? 1 : 0);
      break;
    case kTypeSmallInt:
    case kTypeWord:
      node.SetValueSize(2);
      le::PutU16(node.Value(), uint16_t(value));
      break;
    case kTypeInteger:
    case kTypeDate:
    case kTypeTime:
      node.SetValueSize(4);
      le::PutI32(node.Value(), int32_t(value));
      break;
    case kTypeFloat:
    case kTypeTimestamp:
      StoreFloat(node, double(value));
      return;
    case kTypeBcd:
      StoreBcd(node, value * 10000);
      return;
    default:
      node.SetValueSize(8);
      le::PutI64(node.Value(), value);
      break;
  }
  node.IsNull = false;
}

void StoreFloat(TExpToken& node, double value) {
  // Sizes the value to 8 bytes whatever the node's DataType is.
  node.SetValueSize(8);
  le::PutF64(node.Value(), value);
  node.IsNull = false;
}

void StoreBcd(TExpToken& node, int64_t currency) {
  // The encoding is produced with the node's Scale, so Scale must be set before the call, as
  // ConvertValue does.
  node.SetValueSize(kBcdRecordSize);
  CurrencyToBcd(currency, node.Scale, node.Value());
  node.IsNull = false;
}

void StoreText(TExpToken& node, std::string_view text) {
  // An empty text still keeps a one-byte zero buffer, so readers find a terminator, but the node
  // is marked NULL.
  if (text.empty()) {
    node.SetValueSize(1);
    node.Value()[0] = 0;
    node.IsNull = true;
    return;
  }
  // The text may be a view into this node's own buffer (SUBSTRING, TRIM of a folded value):
  // remember its offset, since growing the buffer moves it.
  const uint8_t* old_data = node.Value();
  const auto* source = reinterpret_cast<const uint8_t*>(text.data());
  const bool own =
      old_data != nullptr && source >= old_data && source < old_data + node.ValueSize();
  const size_t offset = own ? size_t(source - old_data) : 0;
  // SetValueSize can move the buffer, so a source inside it is re-pointed through its saved
  // offset. memmove is used because source and destination may overlap: a SUBSTRING starting at
  // offset 3 is copied down to offset 0.
  node.SetValueSize(uint32_t(text.size() + 1));
  if (own) source = node.Value() + offset;
  std::memmove(node.Value(), source, text.size());
  node.Value()[text.size()] = 0;
  node.IsNull = false;
}

void StoreNull(TExpToken& node) {
  // Variable-width types get a single zero byte, which reads as empty text. Fixed types get a
  // zeroed value of their width, so readers that ignore IsNull see zero.
  uint32_t width = FixedValueSize(node.DataType);
  if (width == 0) width = 1;
  node.SetValueSize(width);
  std::memset(node.Value(), 0, width);
  node.IsNull = true;
}

// --- comparison
// ------------------------------------------------------------------------------------------

namespace {

template <typename T>
int Order(T a, T b) {
  // Uses only operator<, so it serves the __int128 scaled values and size_t lengths alike.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int OrderFloats(long double a, long double b) {
  // NaN is placed below every other number and equal to another NaN, which gives a total order:
  // (NaN, -inf) gives -1.
  const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? -1 : 1);
  return Order(a, b);
}

enum class TNumberKind { Integer, Float, Bcd };

// Boolean, Date, Time and every other type that is neither float nor BCD count as Integer here.
TNumberKind NumberKindOf(uint8_t type) {
  if (type == kTypeFloat || type == kTypeTimestamp) return TNumberKind::Float;
  if (type == kTypeBcd) return TNumberKind::Bcd;
  return TNumberKind::Integer;
}

long double ExactFloatOf(const TExpToken& node) {
  switch (NumberKindOf(node.DataType)) {
    case TNumberKind::Integer:
      return static_cast<long double>(IntegerOf(node));
    case TNumberKind::Bcd:
      return static_cast<long double>(BcdCurrencyOf(node)) / 10000.0L;
    default:
      return FloatOf(node);
  }
}

// Integer values are scaled by 10,000 in __int128 so they meet BCD currency integers on one scale
// without overflow; INT64_MAX times 10,000 still fits.
__int128 ScaledOf(const TExpToken& node) {
  if (node.DataType == kTypeBcd) return BcdCurrencyOf(node);
  return static_cast<__int128>(IntegerOf(node)) * 10000;
}

}  // namespace

int CompareScalars(const TExpToken& a, const TExpToken& b) {
  const uint8_t ta = a.DataType, tb = b.DataType;
  // Bytes and VarBytes compare byte by byte. When one value is a prefix of the other, the shorter
  // is lower, so 01 02 sorts before 01 02 00.
  if (ta == kTypeBytes || ta == kTypeVarBytes || tb == kTypeBytes || tb == kTypeVarBytes) {
    const std::string_view x = BytesOf(a), y = BytesOf(b);
    const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
    if (c != 0) return c < 0 ? -1 : 1;
    return Order(x.size(), y.size());
  }
  const bool a_date = ta == kTypeDate || ta == kTypeTimestamp;
  const bool b_date = tb == kTypeDate || tb == kTypeTimestamp;
  // Two Dates compare by day number. Any other pairing that involves a Date or Timestamp compares
  // on the millisecond scale of TimestampMsOf, so Date 2 equals the Timestamp 172800000.
  if (a_date || b_date) {
    if (ta == kTypeDate && tb == kTypeDate) return Order(IntegerOf(a), IntegerOf(b));
    return OrderFloats(TimestampMsOf(a), TimestampMsOf(b));
  }
  const TNumberKind ka = NumberKindOf(ta), kb = NumberKindOf(tb);
  // Boolean and Time fall in the Integer kind here, so they compare as 64-bit integers; two Times
  // compare by milliseconds.
  if (ka == TNumberKind::Integer && kb == TNumberKind::Integer) {
    return Order(IntegerOf(a), IntegerOf(b));
  }
  if (ka == TNumberKind::Float || kb == TNumberKind::Float) {
    // A BCD meets a Float as a double (as BCD with Float computes in Float); an integer meets it
    // exactly, which a long double holds.
    if (ka == TNumberKind::Bcd || kb == TNumberKind::Bcd)
      return OrderFloats(FloatOf(a), FloatOf(b));
    return OrderFloats(ExactFloatOf(a), ExactFloatOf(b));
  }
  // What is left is BCD with BCD, or BCD with an integer kind, ordered exactly as currency
  // integers.
  return Order(ScaledOf(a), ScaledOf(b));
}

// --- conversion
// --------------------------------------------------------------------------------------------

bool ConvertValue(const TExpToken& from, TExpToken& to, const TValueTarget& target,
                  std::string& error) {
  const uint8_t type = target.DataType;
  // A NULL or untyped source yields a NULL of the target type. The target's SubType and Scale are
  // copied too, so the NULL has the full target shape.
  if (from.IsNull || from.DataType == 0) {
    to.DataType = type;
    to.SubType = target.SubType;
    to.Scale = target.Scale;
    StoreNull(to);
    return true;
  }
  const uint8_t source = from.DataType;
  const bool source_text = IsTextType(source);
  // Everything is read before `to` is written: the two may be one node.
  switch (type) {
    case kTypeString:
    case kTypeBlob: {
      std::string text;
      // Raw bytes are cut at the first zero byte, so 41 42 00 43 gives "AB". Any other source goes
      // through its text form.
      if (source == kTypeBytes || source == kTypeVarBytes) {
        text.assign(BytesOf(from));
        text.resize(std::strlen(text.c_str()));
      } else {
        text = ValueToText(from);
      }
      if (type == kTypeString) {
        // Size counts the terminator, so a target Size of 11 keeps 10 characters. A Size of 0
        // keeps the whole text, and a GUID target keeps at most 38.
        size_t limit = target.Size > 0 ? target.Size - 1 : text.size();
        if (target.SubType == kSubtypeGuid) limit = std::min<size_t>(limit, 38);
        if (text.size() > limit) text.resize(limit);
      }
      to.DataType = type;
      to.SubType = target.SubType;
      to.Scale = 0;
      if (type == kTypeString && target.SubType == kSubtypeWideChar) {
        StoreWideText(to, text);
      } else {
        StoreText(to, text);
      }
      return true;
    }
    case kTypeBytes:
    case kTypeVarBytes: {
      // A target Size pads with zero bytes or cuts: "AB" into a Bytes of 4 gives 41 42 00 00. A
      // Size of 0 keeps the source length.
      std::string bytes(RawBytesOf(from));
      if (target.Size > 0) bytes.resize(target.Size, '\0');
      to.DataType = type;
      to.SubType = target.SubType;
      to.Scale = 0;
      to.SetValue(bytes.data(), uint32_t(bytes.size()));
      to.IsNull = false;
      return true;
    }
    case kTypeBoolean:
    case kTypeSmallInt:
    case kTypeWord:
    case kTypeInteger:
    case kTypeLargeInt: {
      const TIntegerRange range = IntegerRangeOf(type);
      int64_t value = 0;
      // Text is parsed: a Boolean target goes through TextToBoolean, any other through
      // TextToRangedInteger, which also checks the target range.
      if (source_text) {
        const std::string_view text = TextOf(from);
        if (type == kTypeBoolean) {
          bool flag = false;
          if (!TextToBoolean(text, flag)) {
            error = NotValidMessage(TValueTextKind::Boolean, text);
            return false;
          }
          value = flag ? 1 : 0;
        } else if (!TextToRangedInteger(text, range, value, error)) {
          return false;
        }
      } else if (source == kTypeBytes || source == kTypeVarBytes) {
        // Raw bytes are read in the target's width, never fewer than 2 bytes. Word keeps the
        // unsigned low 16 bits and Boolean becomes 0 or 1; no range check is made on this path.
        value = RawInteger(BytesOf(from), std::max<uint32_t>(FixedValueSize(type), 2));
        if (type == kTypeWord) value &= 0xFFFF;
        if (type == kTypeBoolean) value = value != 0;
      } else if (type == kTypeBoolean) {
        // Numbers become Booleans by a non-zero test in their own domain. A BCD of 0.5 (currency
        // 5000) is therefore TRUE, even though its whole part is 0.
        if (NumberKindOf(source) == TNumberKind::Float) {
          value = FloatOf(from) != 0.0;
        } else {
          value = source == kTypeBcd ? BcdCurrencyOf(from) != 0 : IntegerOf(from) != 0;
        }
      } else if (NumberKindOf(source) == TNumberKind::Float) {
        // Floats truncate toward zero (-3.7 gives -3) and must then fit the target range. NaN
        // reports an invalid float operation rather than an overflow.
        const double number = std::trunc(FloatOf(from));
        if (std::isnan(number)) {
          error = kInvalidFloatMessage;
          return false;
        }
        if (!FitsInt64(number) || number < double(range.Min) || number > double(range.Max)) {
          error = kNumericOverflowMessage;
          return false;
        }
        value = int64_t(number);
      } else {
        // Integer-stored sources, BCD (its whole part) and dates read through IntegerOf and are
        // range-checked: Integer 70000 into SmallInt overflows.
        value = IntegerOf(from);
        if (value < range.Min || value > range.Max) {
          error = kNumericOverflowMessage;
          return false;
        }
      }
      to.DataType = type;
      to.SubType = target.SubType;
      to.Scale = 0;
      StoreInteger(to, value);
      return true;
    }
    case kTypeFloat: {
      double value = 0;
      if (source_text) {
        if (!TextToFloat(TextOf(from), value)) {
          error = NotValidNumber(TextOf(from), false);
          return false;
        }
      } else if (source == kTypeBytes || source == kTypeVarBytes) {
        // Bytes shorter than 8 are zero-padded as in RawFloat. Every other source goes through
        // FloatOf, so a BCD arrives as currency / 10,000.
        value = RawFloat(BytesOf(from));
      } else {
        value = FloatOf(from);
      }
      to.DataType = type;
      to.SubType = target.SubType;
      to.Scale = 0;
      StoreFloat(to, value);
      return true;
    }
    case kTypeBcd: {
      int64_t currency = 0;
      if (source_text) {
        if (!TextToCurrency(TextOf(from), currency)) {
          error = NotValidNumber(TextOf(from), false);
          return false;
        }
      } else if (source == kTypeBytes || source == kTypeVarBytes) {
        // Raw bytes shorter than a BCD record leave the currency at 0 rather than failing.
        if (BytesOf(from).size() >= kBcdRecordSize) {
          currency = BcdToCurrency(reinterpret_cast<const uint8_t*>(BytesOf(from).data()));
        }
      } else if (!CurrencyOf(from, currency, error)) {
        return false;
      }
      to.DataType = type;
      to.SubType = target.SubType;
      // The target Scale is held to kCurrencyScale at most, the precision of the currency integer.
      to.Scale = std::min<uint8_t>(target.Scale, kCurrencyScale);
      StoreBcd(to, currency);
      return true;
    }
    case kTypeDate:
    case kTypeTime:
    case kTypeTimestamp: {
      double timestamp_ms = 0;  // for Timestamp targets
      int64_t value = 0;        // for Date and Time targets
      // Each target type has its own text parser and its own kind of error message.
      if (source_text) {
        const std::string_view text = TextOf(from);
        double date_time = 0;
        if (type == kTypeDate) {
          if (!TextToDate(text, date_time)) {
            error = NotValidMessage(TValueTextKind::Date, text);
            return false;
          }
          value = DateTimeToDateValue(date_time);
        } else if (type == kTypeTime) {
          if (!TextToTime(text, date_time)) {
            error = NotValidMessage(TValueTextKind::Time, text);
            return false;
          }
          value = DateTimeToTimeValue(date_time);
        } else {
          if (!TextToTimestamp(text, date_time)) {
            error = NotValidMessage(TValueTextKind::Timestamp, text);
            return false;
          }
          timestamp_ms = DateTimeToTimestampValue(date_time);
        }
      } else if (source == kTypeBytes || source == kTypeVarBytes) {
        // Raw bytes give a Timestamp its double directly, and give a Date or Time the 32-bit
        // integer in their first four bytes.
        if (type == kTypeTimestamp) {
          timestamp_ms = RawFloat(BytesOf(from));
        } else {
          value = RawInteger(BytesOf(from), 4);
        }
      } else {
        // Every other source is first placed on the millisecond scale, which a Timestamp target
        // takes as it is.
        const double ms = TimestampMsOf(from);
        if (type == kTypeTimestamp) {
          timestamp_ms = ms;
        } else if (source == type) {
          value = IntegerOf(from);
        } else if (source == kTypeTimestamp || source == kTypeDate) {
          // The milliseconds must fall on a day from 0 through kMaxDateValue. A Date target then
          // takes the whole days and a Time target the remainder: 176400000 gives Date 2 or Time
          // 3600000.
          if (!std::isfinite(ms) || ms < 0 || ms >= double(kMaxDateValue + 1) * kMSecsPerDayValue) {
            error = kDateTimeRangeMessage;
            return false;
          }
          const int64_t whole = int64_t(ms);
          value = type == kTypeDate ? whole / kMSecsPerDayValue : whole % kMSecsPerDayValue;
        } else {
          // The remaining sources give their integer directly as the day number or the millisecond
          // count.
          value = IntegerOf(from);
        }
      }
      to.DataType = type;
      to.SubType = target.SubType;
      to.Scale = 0;
      if (type == kTypeTimestamp) {
        StoreFloat(to, timestamp_ms);
      } else {
        StoreInteger(to, value);
      }
      return true;
    }
    default:
      // Target types with no case here, such as type 0, cannot be converted to.
      error = kInvalidConversionMessage;
      return false;
  }
}

bool ConvertsLosslessly(const TExpToken& value, const TValueTarget& target) {
  // NULL or untyped values give false.
  if (value.IsNull || value.DataType == 0) return false;
  const uint8_t source = value.DataType;
  const uint8_t type = target.DataType;
  const bool source_number = IsIntegerStored(source) || source == kTypeFloat || source == kTypeBcd;
  if (IsIntegerStored(type)) {
    if (!source_number) return false;
    const TIntegerRange range = IntegerRangeOf(type);
    // For an integer target, a Float must be finite, whole and inside the range: 3.0 into SmallInt
    // is lossless, but 3.5 and 40000.0 are not. A BCD must have no fraction digits.
    if (source == kTypeFloat) {
      const double number = FloatOf(value);
      return std::isfinite(number) && std::trunc(number) == number && FitsInt64(number) &&
             number >= double(range.Min) && number <= double(range.Max);
    }
    if (source == kTypeBcd && BcdCurrencyOf(value) % 10000 != 0) return false;
    const int64_t number = IntegerOf(value);
    return number >= range.Min && number <= range.Max;
  }
  if (type == kTypeFloat) {
    if (!source_number) return false;
    if (IsIntegerStored(source)) {
      const int64_t number = IntegerOf(value);
      // Integers convert exactly to a double only within plus or minus 2^53; 2^53 + 1 would round.
      return number >= -(int64_t(1) << 53) && number <= (int64_t(1) << 53);
    }
    return true;
  }
  if (type == kTypeBcd) {
    if (!source_number) return false;
    int64_t currency = 0;
    std::string ignored;
    // The value must become a currency integer, and a Float must come back equal after dividing by
    // 10,000. 1.23456 becomes 12346, which reads back as 1.2346, so it fails.
    if (!CurrencyOf(value, currency, ignored)) return false;
    if (source == kTypeFloat && double(currency) / 10000.0 != FloatOf(value)) return false;
    const int scale = std::min<int>(target.Scale, kCurrencyScale);
    // The digits below the target scale must be zero: with Scale s, the currency must be a
    // multiple of 10 to the power kCurrencyScale - s.
    return currency % PowerOfTen(kCurrencyScale - scale) == 0;
  }
  if (type == kTypeDate) {
    if (source == kTypeDate) return true;
    if (source != kTypeTimestamp) return false;
    const double ms = FloatOf(value);
    // A Timestamp narrows to a Date only when it is a whole number of days inside the Date range.
    return std::isfinite(ms) && ms >= 0 && ms < double(kMaxDateValue + 1) * kMSecsPerDayValue &&
           std::fmod(ms, double(kMSecsPerDayValue)) == 0;
  }
  // Dates widen to Timestamps exactly, and a Time is lossless only into Time.
  if (type == kTypeTimestamp) return source == kTypeDate || source == kTypeTimestamp;
  if (type == kTypeTime) return source == kTypeTime;
  return false;
}

std::string ValueToText(const TExpToken& node, bool twenty_four_hour) {
  // NULL and untyped values give an empty text, the same text as an empty string.
  if (node.IsNull || node.DataType == 0) return {};
  double date_time = 0;
  switch (node.DataType) {
    case kTypeString:
      if (IsWide(node)) return WideToNarrow(node);
      return std::string(TextOf(node));
    case kTypeBlob:
      return std::string(TextOf(node));
    case kTypeBoolean:
      return std::string(BooleanToText(IntegerOf(node) != 0));
    case kTypeSmallInt:
    case kTypeWord:
    case kTypeInteger:
    case kTypeLargeInt:
      return std::to_string(IntegerOf(node));
    case kTypeFloat:
      return FloatToText(FloatOf(node));
    case kTypeBcd:
      return CurrencyToText(BcdCurrencyOf(node));
    case kTypeDate:
      // A day or time number that cannot be turned into a date-time yields an empty text rather
      // than an error.
      if (!DateValueToDateTime(int32_t(IntegerOf(node)), date_time)) return {};
      return DateToText(date_time);
    case kTypeTime:
      if (!TimeValueToDateTime(int32_t(IntegerOf(node)), date_time)) return {};
      return TimeToText(date_time, twenty_four_hour);
    case kTypeTimestamp:
      if (!TimestampValueToDateTime(FloatOf(node), date_time)) return {};
      return TimestampToText(date_time, twenty_four_hour);
    default:
      // Bytes, VarBytes and any other type give their raw bytes unchanged.
      return std::string(BytesOf(node));
  }
}

std::string NewGuidText() {
  // One generator per thread, seeded once from std::random_device, so threads draw without sharing
  // state. The 128 bits are laid out low byte first from two 64-bit draws.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  uint8_t bytes[16];
  const uint64_t high = generator(), low = generator();
  for (int i = 0; i < 8; ++i) {
    bytes[i] = uint8_t(high >> (8 * i));
    bytes[8 + i] = uint8_t(low >> (8 * i));
  }
  bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // variant 1
  // 38 characters plus the terminator snprintf writes; the returned string leaves the terminator
  // out.
  char text[39];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return std::string(text, 38);
}

}  // namespace varsek
