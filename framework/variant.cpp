/*
 * Implements TVariant's conversions. Each As… method switches on the stored type, reading i_ for
 * Booleans and integers, d_ for doubles and date-times and s_ for texts. When no conversion
 * applies it raises through CastError, naming the source and target type. Doubles, date-times and
 * numeric texts reach integers through RoundToInt64, and equality compares the stored fields
 * directly rather than converting.
 */
#include "framework/variant.h"

#include <cmath>
#include <limits>

#include "framework/errors.h"
#include "framework/strings.h"

namespace varsek {

TVariant TVariant::Null() {
  TVariant v;
  // The default constructor gives Empty, so null needs its own type tag.
  v.type_ = TVarType::varNull;
  return v;
}

TVariant TVariant::FromDateTime(TDateTime value) {
  TVariant v;
  v.type_ = TVarType::varDate;
  // The date-time sits in d_ like a double; the varDate tag makes AsString format it as date-time
  // text.
  v.d_ = value;
  return v;
}

bool TVariant::IsNumeric() const {
  switch (type_) {
    // Booleans count as numeric; date-times do not.
    case TVarType::varBoolean:
    case TVarType::varSmallint:
    case TVarType::varInteger:
    case TVarType::varInt64:
    case TVarType::varDouble:
      return true;
    default:
      return false;
  }
}

const char* TVariant::TypeName() const {
  switch (type_) {
    case TVarType::varEmpty:
      return "Empty";
    case TVarType::varNull:
      return "Null";
    case TVarType::varBoolean:
      return "Boolean";
    case TVarType::varSmallint:
      return "Smallint";
    case TVarType::varInteger:
      return "Integer";
    case TVarType::varInt64:
      return "Int64";
    case TVarType::varDouble:
      return "Double";
    case TVarType::varDate:
      return "Date";
    case TVarType::varString:
      return "String";
    case TVarType::varArray:
      return "Array";
  }
  return "Unknown";
}

void TVariant::CastError(const char* target) const {
  throw EVariantError(FormatMessage(msg::kVarTypeCast, {TypeName(), target}));
}

namespace {
// Doubles round half to even, as the framework's variant conversion does.
int64_t RoundToInt64(double d) {
  // Written as a negated range test so NaN fails too; 2^63 itself is excluded because it exceeds
  // int64.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
    throw EVariantError(msg::kVarOverflow);
  // Under the default rounding mode nearbyint rounds ties to even: 2.5 gives 2, 3.5 gives 4.
  return static_cast<int64_t>(std::nearbyint(d));
}
}  // namespace

int64_t TVariant::AsInt64() const {
  switch (type_) {
    case TVarType::varEmpty:
      return 0;
    case TVarType::varBoolean:
      // i_ holds 1 for true, and AsDouble also turns it into -1.
      return i_ ? -1 : 0;  // a true Boolean is -1 as a number
    case TVarType::varSmallint:
    case TVarType::varInteger:
    case TVarType::varInt64:
      return i_;
    case TVarType::varDouble:
    case TVarType::varDate:
      return RoundToInt64(d_);
    case TVarType::varString: {
      int64_t v;
      // Integer text is tried first, then float text: "12" gives 12, "2.5" gives 2.
      if (TryStrToInt64(s_, v)) return v;
      double d;
      if (TryStrToFloat(s_, d)) return RoundToInt64(d);
      CastError("Int64");
    }
    default:
      // Null and arrays reach here.
      CastError("Int64");
  }
}

int32_t TVariant::AsInteger() const {
  // Null and arrays fail before the other checks. Texts convert here and every other type through
  // AsInt64, and both are then range-checked: an Int64 of 3000000000 overflows.
  if (type_ == TVarType::varNull || type_ == TVarType::varArray) CastError("Integer");
  if (type_ == TVarType::varString) {
    int64_t v;
    double d;
    if (!TryStrToInt64(s_, v)) {
      if (!TryStrToFloat(s_, d)) CastError("Integer");
      v = RoundToInt64(d);
    }
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      throw EVariantError(msg::kVarOverflow);
    return static_cast<int32_t>(v);
  }
  const int64_t v = AsInt64();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw EVariantError(msg::kVarOverflow);
  return static_cast<int32_t>(v);
}

double TVariant::AsDouble() const {
  switch (type_) {
    case TVarType::varEmpty:
      return 0;
    case TVarType::varBoolean:
      return i_ ? -1 : 0;
    case TVarType::varSmallint:
    case TVarType::varInteger:
    case TVarType::varInt64:
      return static_cast<double>(i_);
    case TVarType::varDouble:
    case TVarType::varDate:
      return d_;
    case TVarType::varString: {
      double d;
      // Float text is tried first here, the reverse of AsInt64.
      if (TryStrToFloat(s_, d)) return d;
      int64_t v;
      if (TryStrToInt64(s_, v)) return static_cast<double>(v);
      CastError("Double");
    }
    default:
      CastError("Double");
  }
}

bool TVariant::AsBoolean() const {
  switch (type_) {
    case TVarType::varEmpty:
      return false;
    case TVarType::varBoolean:
    case TVarType::varSmallint:
    case TVarType::varInteger:
    case TVarType::varInt64:
      // Any nonzero integer is true; a true Boolean holds 1.
      return i_ != 0;
    case TVarType::varDouble:
    case TVarType::varDate:
      return d_ != 0;
    case TVarType::varString: {
      if (SameText(s_, "True")) return true;
      if (SameText(s_, "False")) return false;
      double d;
      // Other texts are read as numbers, nonzero meaning true.
      if (TryStrToFloat(s_, d)) return d != 0;
      int64_t v;
      if (TryStrToInt64(s_, v)) return v != 0;
      CastError("Boolean");
    }
    default:
      CastError("Boolean");
  }
}

TDateTime TVariant::AsDateTime() const {
  switch (type_) {
    case TVarType::varString: {
      TDateTime d;
      if (TryStrToDateTime(s_, d)) return d;
      CastError("Date");
    }
    case TVarType::varNull:
    case TVarType::varArray:
      CastError("Date");
    default:
      // Numeric types become the date-time with the same double value, so the integer 2 gives 2.0
      // and Empty gives 0.
      return AsDouble();
  }
}

std::string TVariant::AsString() const {
  switch (type_) {
    case TVarType::varEmpty:
      return std::string();
    case TVarType::varBoolean:
      return i_ ? "True" : "False";
    case TVarType::varSmallint:
    case TVarType::varInteger:
    case TVarType::varInt64:
      return std::to_string(i_);
    case TVarType::varDouble:
      return FloatToStr(d_);
    case TVarType::varDate:
      return DateTimeToStr(d_);
    case TVarType::varString:
      return s_;
    default:
      // Null and arrays have no text form and fail.
      CastError("String");
  }
}

bool operator==(const TVariant& a, const TVariant& b) {
  if (a.type_ != b.type_) {
    // integers of different widths compare by value
    const bool ai = a.type_ == TVarType::varSmallint || a.type_ == TVarType::varInteger ||
                    a.type_ == TVarType::varInt64;
    const bool bi = b.type_ == TVarType::varSmallint || b.type_ == TVarType::varInteger ||
                    b.type_ == TVarType::varInt64;
    // Only integer widths cross types: int16 5 equals int64 5, but Integer 5 differs from Double
    // 5.0 and from a Boolean.
    return ai && bi && a.i_ == b.i_;
  }
  switch (a.type_) {
    case TVarType::varEmpty:
    case TVarType::varNull:
      return true;
    case TVarType::varDouble:
    case TVarType::varDate:
      return a.d_ == b.d_;
    case TVarType::varString:
      return a.s_ == b.s_;
    case TVarType::varArray:
      // Arrays compare element by element with this same operator, so nested arrays compare
      // recursively.
      return a.items_ == b.items_;
    default:
      // Booleans and same-width integers compare i_.
      return a.i_ == b.i_;
  }
}

}  // namespace varsek
