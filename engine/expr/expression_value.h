// Values of expression nodes: reading a node's value in the domain an operation needs, writing a
// result in the node's own type, converting between types (CAST, assignments, the results of
// IF and its kin, folded constants) and the text form of a value.
//
// A node's Value holds the record-field encoding of its DataType (expression_token.h); during
// evaluation a BLOB-typed node (BLOB, Memo, Graphic) holds the BLOB's bytes followed by a zero
// byte instead of the record's block reference, so that a Memo reads like a long String.
// Readers never look beyond ValueSize: a buffer that is too short reads as zero or empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/expr/expression_token.h"

namespace varsek {

// --- evaluation messages (the detail of the owner's SQL execution or filter error)
// ----------------

inline constexpr std::string_view kDivisionByZeroMessage = "Division by zero";
inline constexpr std::string_view kNumericOverflowMessage = "Numeric overflow";
inline constexpr std::string_view kInvalidFloatMessage = "Invalid floating point operation";
inline constexpr std::string_view kDateTimeRangeMessage = "Date and time value out of range";
inline constexpr std::string_view kStringTooLongMessage = "Maximum string length exceeded";
inline constexpr std::string_view kInvalidConversionMessage = "Invalid type conversion";

// Text results longer than this raise kStringTooLongMessage (REPEAT, REPLACE, concatenation).
inline constexpr size_t kMaxExpressionTextLength = size_t(64) << 20;

// Milliseconds of a day and of the 365-day year of the ...FROMMSECS functions.
inline constexpr int64_t kMSecsPerDayValue = 86400000;
inline constexpr int64_t kMSecsPerYearValue = 365 * kMSecsPerDayValue;
// The last valid Date value (9999-12-31) counted from 0001-01-01 as day 1.
inline constexpr int32_t kMaxDateValue = 3652059;

// --- type facts
// -------------------------------------------------------------------------------------

// The smallest and largest value an integer-stored field type holds (Boolean: 0 and 1).
struct TIntegerRange {
  int64_t Min;
  int64_t Max;
};
TIntegerRange IntegerRangeOf(uint8_t type);

// Value bytes of a fixed-width type (0 for String, BLOB, Bytes and VarBytes).
uint32_t FixedValueSize(uint8_t type);
// String and BLOB values are texts.
inline bool IsTextType(uint8_t type) { return type == 1 || type == 3; }
// Boolean and the integer kinds are read as 64-bit integers.
bool IsIntegerStored(uint8_t type);

// --- reading
// -------------------------------------------------------------------------------------------

// A String's or BLOB's bytes up to the first zero (empty for NULL); Bytes and VarBytes: all
// ValueSize bytes.
std::string_view TextOf(const TExpToken& node);
std::string_view BytesOf(const TExpToken& node);
// A String's or BLOB's whole value (zero bytes inside it included) without the zero that
// StoreText puts after it; empty for NULL.
std::string_view TextBytesOf(const TExpToken& node);
// Boolean (0 or 1), SmallInt, Word, Integer, LargeInt, Date (day number), Time (milliseconds);
// Float and Timestamp truncated toward zero and held at the 64-bit limits; BCD its whole part.
int64_t IntegerOf(const TExpToken& node);
// Any numeric, Boolean, date or time value as a double (BCD through its currency value).
double FloatOf(const TExpToken& node);
// A BCD as a currency integer (value x 10,000).
int64_t BcdCurrencyOf(const TExpToken& node);
// A Date, Time or Timestamp as milliseconds from 0001-01-01 counted as day 1 (a Time on that
// day), the scale on which the three compare with one another.
double TimestampMsOf(const TExpToken& node);

// --- writing (in the node's DataType, which the caller has set)
// -----------------------------------

// Writes the integer in the width of Boolean, SmallInt, Word, Integer, LargeInt, Date or Time.
void StoreInteger(TExpToken& node, int64_t value);
// Writes a Float or Timestamp.
void StoreFloat(TExpToken& node, double value);
// Writes a BCD of the node's Scale from a currency integer.
void StoreBcd(TExpToken& node, int64_t currency);
// Writes a text into a String or BLOB node (with its terminating zero); an empty text is NULL.
void StoreText(TExpToken& node, std::string_view text);
// Makes the node NULL: a zero-filled value of its type's width.
void StoreNull(TExpToken& node);

// --- comparison
// ------------------------------------------------------------------------------------------

// Orders two non-NULL values of comparable types (what verification lets meet): numbers of any
// kind with one another and with Booleans, dates and timestamps, times, Bytes with VarBytes.
// Texts are not compared here (see the evaluator: they need the locale). NaN is equal to NaN
// and below every other number. Returns -1, 0 or 1.
int CompareScalars(const TExpToken& a, const TExpToken& b);

// --- conversion
// --------------------------------------------------------------------------------------------

// What a conversion needs besides the value.
struct TValueTarget {
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint32_t Size = 0;  // String: characters + 1 (0: no limit); Bytes, VarBytes: bytes (0: as given)
  uint8_t Scale = 0;  // BCD
};

// Converts the value of `from` into `to` in the target type (`to` takes DataType, SubType and
// Scale from the target; `from` and `to` may be the same node). NULL stays NULL. On failure
// returns false with the message in `error` ("'x' is not a valid date", kNumericOverflowMessage,
// ...) and leaves `to` unchanged. Texts are read with "." as the decimal separator.
bool ConvertValue(const TExpToken& from, TExpToken& to, const TValueTarget& target,
                  std::string& error);

// True when the conversion gives back exactly the same value (numbers, Booleans, dates and
// times only): used when a constant is folded into the type of the operand it stands against.
bool ConvertsLosslessly(const TExpToken& value, const TValueTarget& target);

// The text form of a value: Date "yyyy-mm-dd", Time "hh:mm[:ss[.zzz]]" with " AM"/" PM" unless
// twenty_four_hour, Timestamp both, Boolean "TRUE"/"FALSE", numbers with "." as the decimal
// separator, texts as they are; empty for NULL.
std::string ValueToText(const TExpToken& node, bool twenty_four_hour = false);

// A new GUID text: "{" 8-4-4-4-12 upper-case hexadecimal digits "}" (38 characters, version 4).
std::string NewGuidText();

}  // namespace varsek
