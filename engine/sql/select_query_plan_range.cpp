// TSelectQuery: a table read through a range of one of its indexes, when conditions compare the
// index's first field with constants. A range that holds exactly the rows of a condition
// answers it (the condition is not tested again); a range that only holds them leaves the
// condition to test each row of the range.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_value.h"
#include "engine/sql/select_query.h"
#include "engine/sql/select_query_internal.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_key.h"
#include "engine/storage/record_image.h"
#include "engine/util/little_endian.h"

namespace varsek {

using namespace select_internal;

namespace {

// "5 < k" bounds k as "k > 5" does.
uint8_t Mirrored(uint8_t op) {
  return op == kOpLess           ? kOpGreater
         : op == kOpGreater      ? kOpLess
         : op == kOpLessEqual    ? kOpGreaterEqual
         : op == kOpGreaterEqual ? kOpLessEqual
                                 : op;
}

bool IsSameColumn(const TExpToken* c, const TExpToken& column) {
  return c && c->IsColumn() && c->SourceTable == column.SourceTable &&
         c->FieldNumber == column.FieldNumber;
}

// The comparison operator and constant of "column op constant" (either side), or BETWEEN
// (op kOpBetween, both constants); false for any other node.
bool ComparisonOf(const TExpToken& node, const TExpToken& column, uint8_t& op,
                  const TExpToken*& first, const TExpToken*& second) {
  if (node.TokenKind == kTokenKindExtended && node.OperatorCode == kOpBetween &&
      node.Arguments.size() == 3 && IsSameColumn(node.Arguments[0].get(), column)) {
    op = kOpBetween;
    first = node.Arguments[1].get();
    second = node.Arguments[2].get();
    return true;
  }
  if (node.TokenKind != kTokenKindBinary || !node.Left || !node.Right) return false;
  op = node.OperatorCode;
  if (op != kOpEqual && op != kOpLess && op != kOpLessEqual && op != kOpGreater &&
      op != kOpGreaterEqual)
    return false;
  if (IsSameColumn(node.Left.get(), column)) {
    first = node.Right.get();
  } else if (IsSameColumn(node.Right.get(), column)) {
    first = node.Left.get();
    op = Mirrored(op);
  } else {
    return false;
  }
  second = nullptr;
  return true;
}

// The value of a constant, or of a number constant under a unary minus ("-5" stays such a
// node); null for anything else.
std::unique_ptr<TExpToken> ConstantOf(const TExpToken* node) {
  if (!node) return nullptr;
  if (node->IsConstant()) return node->IsNull ? nullptr : node->Clone();
  if (node->TokenKind != kTokenKindUnary || node->OperatorCode != kOpNegate || !node->Left ||
      !node->Left->IsConstant() || node->Left->IsNull)
    return nullptr;
  std::unique_ptr<TExpToken> value = node->Left->Clone();
  if (IsIntegerKind(value->DataType)) {
    const int64_t number = IntegerOf(*value);
    if (number == INT64_MIN) return nullptr;
    value->DataType = kTypeLargeInt;
    StoreInteger(*value, -number);
  } else if (value->DataType == kTypeFloat) {
    StoreFloat(*value, -FloatOf(*value));
  } else if (value->DataType == kTypeBcd) {
    StoreBcd(*value, -BcdCurrencyOf(*value));
  } else {
    return nullptr;
  }
  return value;
}

// --- integer keys --------------------------------------------------------------------------------

// The bounds a comparison of an integer column with a number constant puts on the column:
// narrows [low, high] (both inclusive, in a long double, which holds every 64-bit integer and
// the integers next to a double exactly); false when the node is no such comparison. An integer
// meets a Float exactly (as the evaluator compares them), so that "k < 2.5" is "k <= 2".
bool NarrowBounds(const TExpToken& node, const TExpToken& column, long double& low,
                  long double& high) {
  uint8_t op = 0;
  const TExpToken* first = nullptr;
  const TExpToken* second = nullptr;
  if (!ComparisonOf(node, column, op, first, second)) return false;
  // The constant as a number, and whether it is a whole one.
  const auto number = [](const TExpToken* node, long double& value) {
    const std::unique_ptr<TExpToken> constant = ConstantOf(node);
    const TExpToken* c = constant.get();
    if (!c) return false;
    if (IsIntegerKind(c->DataType)) {
      value = static_cast<long double>(IntegerOf(*c));
      return true;
    }
    if (c->DataType != kTypeFloat) return false;
    const double d = FloatOf(*c);
    if (!std::isfinite(d)) return false;
    value = d;
    return true;
  };
  long double a = 0, b = 0;
  if (!number(first, a) || (second && !number(second, b))) return false;
  // The least integer not below, and the greatest not above, the constant.
  const auto at_least = [](long double v) { return std::ceil(v); };
  const auto at_most = [](long double v) { return std::floor(v); };
  switch (op) {
    case kOpBetween:
      low = std::max(low, at_least(a));
      high = std::min(high, at_most(b));
      return true;
    case kOpEqual:
      low = std::max(low, at_least(a));
      high = std::min(high, at_most(a));
      return true;
    case kOpGreaterEqual:
      low = std::max(low, at_least(a));
      return true;
    case kOpGreater:
      low = std::max(low, at_most(a) + 1);
      return true;
    case kOpLessEqual:
      high = std::min(high, at_most(a));
      return true;
    default:  // kOpLess
      high = std::min(high, at_least(a) - 1);
      return true;
  }
}

// --- other ordered keys --------------------------------------------------------------------------

// One end of a range: a value of the column's type, and whether the end excludes it.
struct TRangeEnd {
  std::unique_ptr<TExpToken> Value;
  bool Strict = false;
};

// Whether a key encoding orders as the evaluator compares the column's values, so that the
// range of a condition holds its rows exactly: texts only under a case-sensitive byte order,
// Decimals not at all (their keys keep four decimals).
bool ExactEncoding(const TKeyLayout& layout, const TKeySegment& segment) {
  switch (segment.Encoding) {
    case TKeyEncoding::String:
      return !layout.NoCase() && !segment.LocaleCompare;
    case TKeyEncoding::Int32:
    case TKeyEncoding::Word:
    case TKeyEncoding::Double:
      return true;
    default:
      return false;
  }
}

bool RangeEncoding(TKeyEncoding encoding) {
  return encoding == TKeyEncoding::String || encoding == TKeyEncoding::Int32 ||
         encoding == TKeyEncoding::Word || encoding == TKeyEncoding::Double ||
         encoding == TKeyEncoding::Bcd;
}

// A constant as a value of the column's type whose key orders as the evaluator compares it
// with the column: the same type (a text short enough for the key to hold all of it), or a
// number, date or time that converts into the column's type without loss; null otherwise.
std::unique_ptr<TExpToken> KeyValue(const TExpToken* node, const TExpToken& column,
                                    const TFieldDescriptor& field, const TKeySegment& segment) {
  const std::unique_ptr<TExpToken> value_of_node = ConstantOf(node);
  const TExpToken* constant = value_of_node.get();
  if (!constant || constant->DataType == 0) return nullptr;
  if (segment.Encoding == TKeyEncoding::String) {
    if (constant->DataType != kTypeString || constant->StringValue().size() + 1 > segment.Width)
      return nullptr;
    return constant->Clone();
  }
  std::unique_ptr<TExpToken> value = constant->Clone();
  if (constant->DataType != column.DataType) {
    if (IsTextType(constant->DataType)) return nullptr;
    TValueTarget target;
    target.DataType = field.FieldType;
    target.SubType = field.FieldSubType;
    target.Scale = field.FieldScale;
    std::string error;
    if (!ConvertsLosslessly(*constant, target) || !ConvertValue(*constant, *value, target, error))
      return nullptr;
  }
  if (value->IsNull || value->ValueSize() < segment.ValueSize) return nullptr;
  return value;
}

// The ends one comparison or BETWEEN of the column with constants sets; false when the node
// sets none. A text comparison orders as the index does only under the index's case rule.
bool ConditionEnds(const TExpToken& node, const TExpToken& column, const TFieldDescriptor& field,
                   const TKeyLayout& layout, TRangeEnd& low, TRangeEnd& high, uint8_t& op) {
  const TKeySegment& segment = layout.Segment(0);
  if (segment.Encoding == TKeyEncoding::String &&
      (node.CaseInsensitive != layout.NoCase() || node.PartialLength > 0))
    return false;
  const TExpToken* first = nullptr;
  const TExpToken* second = nullptr;
  if (!ComparisonOf(node, column, op, first, second)) return false;
  std::unique_ptr<TExpToken> a = KeyValue(first, column, field, segment);
  if (!a) return false;
  if (op == kOpBetween) {
    std::unique_ptr<TExpToken> b = KeyValue(second, column, field, segment);
    if (!b) return false;
    low = {std::move(a), false};
    high = {std::move(b), false};
    return true;
  }
  if (op == kOpEqual) {
    low = {a->Clone(), false};
    high = {std::move(a), false};
  } else if (op == kOpGreater || op == kOpGreaterEqual) {
    low = {std::move(a), op == kOpGreater};
  } else {
    high = {std::move(a), op == kOpLess};
  }
  return true;
}

// The next value above (up) or below a strict end, so that the end includes it; false when the
// type has no next value to give (texts, decimals, the end of the type's values).
bool StepPast(TExpToken& value, bool up, TKeyEncoding encoding) {
  switch (encoding) {
    case TKeyEncoding::Int32:
    case TKeyEncoding::Word: {
      const int64_t next = IntegerOf(value) + (up ? 1 : -1);
      const bool fits = encoding == TKeyEncoding::Int32
                            ? next >= INT32_MIN && next <= INT32_MAX
                            : next >= 0 && next <= (value.DataType == kTypeBoolean ? 1 : 65535);
      if (!fits) return false;
      StoreInteger(value, next);
      return true;
    }
    case TKeyEncoding::Double: {
      const double d = FloatOf(value);
      const double next = std::nextafter(d, up ? HUGE_VAL : -HUGE_VAL);
      if (!std::isfinite(next)) return false;
      StoreFloat(value, next);
      return true;
    }
    default:
      return false;
  }
}

// The lowest or highest key value of the type (the NULL keys lie beyond them), written into a
// record image's field; false for a type without such a value here.
bool PutExtreme(uint8_t* image, const TFieldDescriptor& field, bool highest, TKeyEncoding encoding,
                const platform::Locale* locale) {
  uint8_t bytes[8];
  switch (encoding) {
    case TKeyEncoding::Int32:
      le::PutI32(bytes, highest ? INT32_MAX : INT32_MIN);
      PutField(image, field, bytes, 4, locale);
      return true;
    case TKeyEncoding::Word:
      le::PutU16(bytes, highest ? 65535 : 0);
      PutField(image, field, bytes, 2, locale);
      return true;
    case TKeyEncoding::Double:
      le::PutF64(bytes, highest ? HUGE_VAL : -HUGE_VAL);
      PutField(image, field, bytes, 8, locale);
      return true;
    default:
      return false;
  }
}

}  // namespace

bool TSelectQuery::InstallOrderedRange(size_t t, const TExpToken& column,
                                       const TFieldDescriptor& field, TExpToken& candidate,
                                       std::vector<TExpToken*>& conditions,
                                       std::vector<TExpToken*>& row_tests) {
  TDataCursor& cursor = *tables_[t]->Cursor;
  const TIndexFile& file = cursor.Table()->IndexFile();
  for (int slot = 0; slot <= file.SecondaryIndexCount(); ++slot) {
    if (!RangeIndex(cursor, slot, column.FieldNumber)) continue;
    const TKeyLayout& layout = file.KeyLayout(slot);
    const TKeySegment& segment = layout.Segment(0);
    if (!RangeEncoding(segment.Encoding)) return false;
    TRangeEnd low, high;
    uint8_t op = 0;
    if (!ConditionEnds(candidate, column, field, layout, low, high, op)) continue;
    const bool no_case = layout.NoCase();
    const bool text = segment.Encoding == TKeyEncoding::String;
    // The tightest ends of all conditions on the column (a strict end beats an inclusive one
    // at the same value).
    const auto tighter = [&](TRangeEnd& end, TRangeEnd& other, bool lower) {
      if (!other.Value) return;
      if (!end.Value) {
        end = std::move(other);
        return;
      }
      const int order = evaluator_.CompareValues(*other.Value, *end.Value, no_case);
      if ((lower ? order > 0 : order < 0) || (order == 0 && other.Strict && !end.Strict))
        end = std::move(other);
    };
    std::vector<std::pair<TExpToken*, uint8_t>> bounded;  // conditions setting ends, their op
    for (TExpToken* c : conditions) {
      TRangeEnd l, h;
      uint8_t c_op = 0;
      if (!ConditionEnds(*c, column, field, layout, l, h, c_op)) continue;
      bounded.emplace_back(c, c_op);
      tighter(low, l, true);
      tighter(high, h, false);
    }
    if (low.Value && high.Value) {
      const int order = evaluator_.CompareValues(*low.Value, *high.Value, no_case);
      // No row can match: the conditions answer that as filters.
      if (order > 0 || (order == 0 && (low.Strict || high.Strict))) return true;
    }
    // A strict end becomes the next value where the type has one.
    if (low.Value && low.Strict && StepPast(*low.Value, true, segment.Encoding)) low.Strict = false;
    if (high.Value && high.Strict && StepPast(*high.Value, false, segment.Encoding))
      high.Strict = false;
    // A NULL text reads as empty: a lower end of the empty text must not depend on where the
    // NULL keys sort beside its key.
    if (text && low.Value && low.Value->StringValue().empty()) low = {};
    const auto image_of = [&](const TExpToken& value, std::vector<uint8_t>& image) {
      image.assign(cursor.RecordSize(), 0);
      if (text) {
        const std::string_view chars = value.StringValue();
        PutField(image.data(), field, reinterpret_cast<const uint8_t*>(chars.data()), chars.size(),
                 cursor.Locale());
      } else {
        PutField(image.data(), field, value.Value(), value.ValueSize(), cursor.Locale());
      }
    };
    std::vector<uint8_t> low_image, high_image;
    // Values at both ends keep the NULL keys (which no comparison of such a type selects)
    // outside the range; a text's open end keeps them in (a NULL text reads as empty).
    bool low_set = false, high_set = false;
    if (low.Value) {
      image_of(*low.Value, low_image);
      low_set = true;
    } else if (!text) {
      low_image.assign(cursor.RecordSize(), 0);
      low_set = PutExtreme(low_image.data(), field, false, segment.Encoding, cursor.Locale());
    }
    if (high.Value) {
      image_of(*high.Value, high_image);
      high_set = true;
    } else if (!text) {
      high_image.assign(cursor.RecordSize(), 0);
      high_set = PutExtreme(high_image.data(), field, true, segment.Encoding, cursor.Locale());
    }
    const uint8_t* from = low_set ? low_image.data() : nullptr;
    const uint8_t* to = high_set ? high_image.data() : nullptr;
    cursor.SetIndexName(slot == 0 ? std::string_view()
                                  : std::string_view(file.Descriptor(slot).IndexName));
    if (segment.Descending)
      cursor.SetRange(to, 1, from, 1);
    else
      cursor.SetRange(from, 1, to, 1);
    TSelectPlan::TTableAccess& access = plan_.Tables[t];
    access.RangeSlot = slot;
    for (const auto& [c, c_op] : bounded) access.RangeConditions.push_back(c);

    // A condition the range holds exactly is answered; the others on the column test each row
    // of the range. An end of the condition is met when the range's end lies within it.
    const bool exact = ExactEncoding(layout, segment) && (text || (low_set && high_set));
    const auto met = [&](const TRangeEnd& mine, const TRangeEnd& range, bool lower) {
      if (!mine.Value) return true;
      // An open end: only the empty text bounds nothing below (NULL texts read as empty).
      if (!range.Value) return lower && text && !mine.Strict && mine.Value->StringValue().empty();
      // A strict end of the range is kept by the condition that set it, which stays to test
      // the rows.
      const int order = evaluator_.CompareValues(*range.Value, *mine.Value, no_case);
      return (lower ? order > 0 : order < 0) || (order == 0 && !mine.Strict);
    };
    std::vector<TExpToken*> rest;
    for (TExpToken* c : conditions) {
      const auto found =
          std::find_if(bounded.begin(), bounded.end(), [c](const auto& b) { return b.first == c; });
      if (found == bounded.end()) {
        rest.push_back(c);
        continue;
      }
      TRangeEnd l, h;
      uint8_t c_op = 0;
      ConditionEnds(*c, column, field, layout, l, h, c_op);
      // A NULL text equals no text, not even the empty one, that the range's open end holds.
      const bool null_text = text && (c_op == kOpEqual || c_op == kOpBetween) && !low.Value;
      if (exact && !null_text && met(l, low, true) && met(h, high, false)) continue;
      row_tests.push_back(c);
    }
    conditions = std::move(rest);
    return true;
  }
  return false;
}

void TSelectQuery::ReadTargetInPrimaryOrder() {
  tables_[0]->Cursor->SetIndexName({});
  target_physical_ = false;
}

bool TSelectQuery::RangeIndex(const TDataCursor& cursor, int slot, int16_t field_number) const {
  const TIndexFile& file = cursor.Table()->IndexFile();
  if (!file.IndexUsable(slot)) return false;
  const TIndexDescriptor& index = file.Descriptor(slot);
  if (index.TextIndex || index.IndexFieldCount == 0 || index.IndexFields[0] != field_number)
    return false;
  if (file.KeyLayout(slot).Segment(0).SystemField) return false;
  // UPDATE walks no index whose key it changes: a row could move ahead of the walk.
  for (size_t k = 0; k < index.IndexFieldCount; ++k) {
    if (std::find(assigned_fields_.begin(), assigned_fields_.end(), index.IndexFields[k]) !=
        assigned_fields_.end())
      return false;
  }
  return true;
}

void TSelectQuery::InstallIndexRange(size_t t, std::vector<TExpToken*>& conditions,
                                     std::vector<TExpToken*>& row_tests) {
  TTableRun& table = *tables_[t];
  TDataCursor& cursor = *table.Cursor;
  const TIndexFile& file = cursor.Table()->IndexFile();
  // The first condition that bounds a column leading a usable index picks the column; every
  // condition bounding that column then narrows the range.
  for (TExpToken* candidate : conditions) {
    uint8_t op = 0;
    const TExpToken* first = nullptr;
    const TExpToken* second = nullptr;
    const TExpToken* column = nullptr;
    if (candidate->TokenKind == kTokenKindExtended && !candidate->Arguments.empty())
      column = candidate->Arguments[0].get();
    else if (candidate->TokenKind == kTokenKindBinary && candidate->Left && candidate->Right)
      column = candidate->Left->IsColumn() ? candidate->Left.get() : candidate->Right.get();
    if (!column || !column->IsColumn() || column->FieldNumber <= 0 ||
        !ComparisonOf(*candidate, *column, op, first, second))
      continue;
    const TFieldDescriptor* field = cursor.Table()->DataFile().FieldDescriptor(column->FieldNumber);
    if (!field || field->IsSystemField() || field->FieldType != column->DataType) continue;
    if (!IsIntegerKind(column->DataType)) {
      if (InstallOrderedRange(t, *column, *field, *candidate, conditions, row_tests)) return;
      continue;
    }
    int slot = -1;
    for (int s = 0; s <= file.SecondaryIndexCount() && slot < 0; ++s)
      if (RangeIndex(cursor, s, column->FieldNumber)) slot = s;
    if (slot < 0) continue;
    const auto [type_low, type_high] = IntegerRangeOf(field->FieldType);
    long double low = static_cast<long double>(type_low);
    long double high = static_cast<long double>(type_high);
    std::vector<TExpToken*> answered, rest;
    for (TExpToken* c : conditions) {
      if (NarrowBounds(*c, *column, low, high))
        answered.push_back(c);
      else
        rest.push_back(c);
    }
    if (answered.empty()) continue;
    // No record can match: the filters answer that as before.
    if (low > high) return;
    // Both ends are bounded by values, so that the NULL keys stay outside the range.
    std::vector<uint8_t> low_image(cursor.RecordSize(), 0), high_image(cursor.RecordSize(), 0);
    TExpToken value;
    value.DataType = field->FieldType;
    StoreInteger(value, static_cast<int64_t>(low));
    PutField(low_image.data(), *field, value.Value(), value.ValueSize(), cursor.Locale());
    StoreInteger(value, static_cast<int64_t>(high));
    PutField(high_image.data(), *field, value.Value(), value.ValueSize(), cursor.Locale());
    const TIndexDescriptor& index = file.Descriptor(slot);
    cursor.SetIndexName(slot == 0 ? std::string_view() : std::string_view(index.IndexName));
    if (index.DescFields[0] != 0)
      cursor.SetRange(high_image.data(), 1, low_image.data(), 1);
    else
      cursor.SetRange(low_image.data(), 1, high_image.data(), 1);
    plan_.Tables[t].RangeSlot = slot;
    plan_.Tables[t].RangeConditions.assign(answered.begin(), answered.end());
    conditions = std::move(rest);
    return;
  }
}

}  // namespace varsek
