// TVariant: the framework's value of any field type: empty (unassigned), null, Boolean, 16- and
// 32-bit integers, 64-bit integers, doubles, date-times, texts and arrays of variants. The As…
// conversions follow the framework's rules and raise EVariantError (or EConvertError for texts
// that are no number) when a value cannot take the asked type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/date_time.h"

namespace varsek {

enum class TVarType {
  varEmpty,
  varNull,
  varBoolean,
  varSmallint,
  varInteger,
  varInt64,
  varDouble,
  varDate,
  varString,
  varArray
};

class TVariant {
 public:
  TVariant() = default;
  TVariant(bool v) : type_(TVarType::varBoolean) { i_ = v; }
  TVariant(int16_t v) : type_(TVarType::varSmallint) { i_ = v; }
  TVariant(int32_t v) : type_(TVarType::varInteger) { i_ = v; }
  TVariant(int64_t v) : type_(TVarType::varInt64) { i_ = v; }
  TVariant(double v) : type_(TVarType::varDouble) { d_ = v; }
  TVariant(std::string v) : type_(TVarType::varString), s_(std::move(v)) {}
  TVariant(const char* v) : type_(TVarType::varString), s_(v) {}
  TVariant(std::vector<TVariant> items) : type_(TVarType::varArray), items_(std::move(items)) {}

  static TVariant Null();
  static TVariant FromDateTime(TDateTime v);

  TVarType Type() const { return type_; }
  bool IsEmpty() const { return type_ == TVarType::varEmpty; }
  bool IsNull() const { return type_ == TVarType::varNull; }
  bool IsEmptyOrNull() const { return IsEmpty() || IsNull(); }
  bool IsArray() const { return type_ == TVarType::varArray; }
  bool IsNumeric() const;  // integer, 64-bit integer, double, Boolean
  const std::vector<TVariant>& Items() const { return items_; }  // array elements

  // Empty converts to 0, "", False; null fails. Doubles round to the nearest integer (ties to
  // even); out-of-range integers fail with the overflow message.
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  double AsDouble() const;
  bool AsBoolean() const;  // texts "True"/"False" in any case, or a number
  TDateTime AsDateTime() const;
  std::string AsString() const;  // Booleans as "True"/"False", date-times as date-time text

  const char* TypeName() const;  // "Empty", "Null", "Boolean", "Smallint", "Integer", ...

  // Same type class and value; texts compare with case.
  friend bool operator==(const TVariant& a, const TVariant& b);

 private:
  [[noreturn]] void CastError(const char* target) const;

  TVarType type_ = TVarType::varEmpty;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<TVariant> items_;
};

// A one-dimensional variant array (one value per field in Locate and Lookup).
inline TVariant VarArrayOf(std::vector<TVariant> items) { return TVariant(std::move(items)); }

}  // namespace varsek
