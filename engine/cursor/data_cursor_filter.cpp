// The cursor's filters: adding, activating and dropping them, the optimizer that serves
// conditions through the indexes, the bitmaps of the visible records, the sorted key list of a
// small result, navigation among the visible records, and Locate through a temporary filter.
//
// A filter's bitmap is built by evaluating its expression tree into a candidate set: every
// node narrows the records it is given to those that satisfy it. Comparisons of a column's
// first-field index with a constant take the records straight from the index's key ranges;
// NOT, AND and OR combine their operands' sets; any other node is evaluated on the candidate
// records it is given (a scan in physical order). So an AND whose one side an index serves
// reads only the records that side leaves. Navigation re-tests every record it lands on, so
// records changed since the activation are judged by their present values.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/data_cursor_remote.h"
#include "engine/cursor/data_cursor_run.h"
#include "engine/cursor/text_index.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_value.h"
#include "engine/expr/expression_verifier.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "engine/util/request_codes.h"
#include "platform/os_locale.h"

namespace varsek {

namespace {

constexpr std::string_view kFilterContext = "filter expression";

bool IsComparisonOperator(uint8_t code) { return code >= kOpEqual && code <= kOpLessEqual; }

bool IsComparisonNode(const TExpToken& node) {
  return (node.TokenKind == kTokenKindBinary || node.TokenKind == kTokenKindCompare) &&
         IsComparisonOperator(node.OperatorCode) && node.Left && node.Right;
}

// The operator seen from the other side: 5 < x is x > 5.
uint8_t MirroredOperator(uint8_t code) {
  switch (code) {
    case kOpGreater:
      return kOpLess;
    case kOpLess:
      return kOpGreater;
    case kOpGreaterEqual:
      return kOpLessEqual;
    case kOpLessEqual:
      return kOpGreaterEqual;
    default:
      return code;
  }
}

// The column a comparison side names: the column itself, or UPPER/LOWER of it.
const TExpToken* ColumnOf(const TExpToken* side, uint8_t& case_function) {
  case_function = 0;
  if (!side) return nullptr;
  if (side->IsColumn() && !side->IsStar()) return side;
  if (side->TokenKind == kTokenKindFunction &&
      (side->OperatorCode == kFnUpper || side->OperatorCode == kFnLower) &&
      side->Arguments.size() == 1 && side->Arguments[0] && side->Arguments[0]->IsColumn()) {
    case_function = side->OperatorCode;
    return side->Arguments[0].get();
  }
  return nullptr;
}

// A range of sequence numbers (1-based) in an index; empty when First is 0 or beyond Last.
struct TSeqRange {
  uint32_t First = 0;
  uint32_t Last = 0;
  bool Empty() const { return First == 0 || Last < First; }
  uint64_t Size() const { return Empty() ? 0 : uint64_t(Last) - First + 1; }
};

}  // namespace

// --- the record source of a filter --------------------------------------------------------------

// Column values from the records of the cursor's table; TEXTSEARCH splits texts with the
// table's own full-text parameters, as its index does.
class TFilterRecordSource : public TRecordSource {
 public:
  TFilterRecordSource(TDataCursor& cursor, TDataEngine& engine,
                      std::span<const TFieldDescriptor> fields)
      : TRecordSource(engine, fields), cursor_(cursor) {}

  const TTextSearchParams* TextSearchParams(const TExpToken& column) override;

 protected:
  // BLOB and memo values come from the table's BLOB file.
  void FetchBlob(const TFieldDescriptor& field, TExpToken& column) override;

 private:
  TDataCursor& cursor_;
  TTextSearchParams params_;
  std::vector<uint8_t> stored_, value_;  // reused between records
};

// --- the optimizer and the bitmap builder -----------------------------------------------------

// How a comparison is served by an index: the index, the operator as seen from the column, the
// constant(s) and the compared length.
struct TServedCompare {
  int Slot = -1;
  uint8_t Operator = 0;
  const TExpToken* Column = nullptr;
  bool StringField = false;
  uint32_t PartialLength = 0;
};

class TFilterBuilder {
 public:
  TFilterBuilder(TDataCursor& cursor, TFilter& filter) : cursor_(cursor), filter_(filter) {}

  // The optimizer: levels (and estimates) of every node, bottom-up; returns the root's level.
  uint8_t Optimize() {
    plans_.clear();
    return Plan(*filter_.Expression).Level;
  }

  // Narrows `bits` to the records that satisfy the filter.
  void Build(TRecordsBitmap& bits) {
    if (filter_.IsCallback) return Scan(nullptr, bits);
    Build(*filter_.Expression, bits);
  }

 private:
  struct TPlan {
    uint8_t Level = kUnOptimized;
    uint64_t Count = 0;
    uint64_t Cost = 0;
  };

  TDataTable& Table() const { return *cursor_.table_; }
  TIndexFile& IndexFile() const { return Table().IndexFile(); }
  uint64_t PhysicalCount() const { return Table().DataFile().UnitCount(); }
  uint64_t RecordSize() const { return cursor_.record_size_; }
  TPlan ScanPlan() const { return {kUnOptimized, PhysicalCount(), PhysicalCount() * RecordSize()}; }

  TPlan Plan(TExpToken& node) {
    TPlan plan = PlanNode(node);
    node.OptimizeLevel = plan.Level;
    plans_[&node] = plan;
    return plan;
  }

  TPlan PlanNode(TExpToken& node) {
    if (IsRowFree(node, false)) return {kOptimized, PhysicalCount(), 0};
    const uint8_t code = node.OperatorCode;
    if (node.TokenKind == kTokenKindUnary && node.Left) {
      TPlan operand = Plan(*node.Left);
      if (code != kOpNot) return operand;
      if (operand.Level == kUnOptimized) return ScanPlan();
      const uint64_t outside = PhysicalCount() - std::min(PhysicalCount(), operand.Count);
      return {kPartiallyOptimized, outside, operand.Cost + outside * RecordSize()};
    }
    if (node.TokenKind == kTokenKindBinary && (code == kOpAnd || code == kOpOr) && node.Left &&
        node.Right) {
      TPlan left = Plan(*node.Left);
      TPlan right = Plan(*node.Right);
      if (code == kOpOr) {
        if (left.Level == kUnOptimized || right.Level == kUnOptimized) return ScanPlan();
        const uint8_t level = left.Level == kOptimized && right.Level == kOptimized
                                  ? kOptimized
                                  : kPartiallyOptimized;
        return {level, std::min(PhysicalCount(), left.Count + right.Count), left.Cost + right.Cost};
      }
      // AND: reading the candidates of the cheaper side may beat the costlier side's index.
      if (left.Level != kUnOptimized && right.Level != kUnOptimized) {
        const bool left_cheaper = left.Cost <= right.Cost;
        TExpToken& costlier = left_cheaper ? *node.Right : *node.Left;
        TPlan& cheap = left_cheaper ? left : right;
        TPlan& dear = left_cheaper ? right : left;
        const uint64_t reading = cheap.Count * RecordSize();
        if (reading < dear.Cost) {
          dear = {kUnOptimized, cheap.Count, reading};
          Demote(costlier, dear);
        }
      }
      if (left.Level == kUnOptimized && right.Level == kUnOptimized) return ScanPlan();
      const uint8_t level =
          left.Level == kOptimized && right.Level == kOptimized ? kOptimized : kPartiallyOptimized;
      return {level, std::min(left.Count, right.Count), left.Cost + right.Cost};
    }
    if (TextSearchOf(node)) {
      // Served by the full-text index (its candidates are then confirmed record by record).
      const uint64_t estimate = PhysicalCount() / 100 + 1;
      return {kOptimized, estimate, estimate * (TKeyLayout::kTextRecordIDOffset + 4)};
    }
    uint64_t count = 0;
    const uint8_t level = ServedLevel(node, &count);
    if (level == kUnOptimized) return ScanPlan();
    const TKeyLayout& layout = IndexFile().KeyLayout(ServedSlot(node));
    const uint64_t per_key =
        uint64_t(layout.KeyLength()) * (layout.Compression() != 0 ? 130 : 140) / 100;
    return {level, count, count * per_key};
  }

  void Demote(TExpToken& node, const TPlan& plan) {
    node.OptimizeLevel = kUnOptimized;
    plans_[&node] = plan;
  }

  // --- comparisons served by an index ---

  // The first index (primary, then secondaries) whose first field is the column, with the
  // wanted case sensitivity for String fields; -1 when there is none.
  int IndexFor(const TExpToken& column, bool no_case) const {
    const TIndexFile& file = IndexFile();
    for (int slot = 0; slot <= file.SecondaryIndexCount(); ++slot) {
      if (!file.IndexUsable(slot)) continue;
      const TKeyLayout& layout = file.KeyLayout(slot);
      if (layout.IsTextIndex() || layout.FieldCount() < 1) continue;
      const TKeySegment& segment = layout.Segment(0);
      if (segment.FieldNumber != column.FieldNumber || segment.SystemField) continue;
      if (segment.Encoding == TKeyEncoding::String) {
        if (layout.NoCase() != no_case) continue;
      } else if (no_case && column.DataType == kTypeString) {
        continue;
      }
      return slot;
    }
    return -1;
  }

  // Whether a constant can be put into a key of the column's first-field segment exactly as
  // the evaluator compares it.
  bool KeyableConstant(const TExpToken& constant, const TExpToken& column, int slot) const {
    if (!constant.IsConstant()) return false;
    if (constant.IsNull) return true;
    if (constant.DataType != column.DataType) return false;
    const TKeySegment& segment = IndexFile().KeyLayout(slot).Segment(0);
    switch (segment.Encoding) {
      case TKeyEncoding::String:
        // A text longer than the key holds would be cut: its order is not the key's.
        return constant.StringValue().size() + 1 <= segment.Width;
      case TKeyEncoding::Int16:
      case TKeyEncoding::Word:
      case TKeyEncoding::Int32:
      case TKeyEncoding::Int64:
      case TKeyEncoding::Double:
        return constant.ValueSize() >= segment.ValueSize;
      default:
        return false;  // wide texts, BCD and raw bytes are compared by scanning
    }
  }

  // A comparison of a column (or UPPER/LOWER of it) with a constant that an index serves.
  bool ServeComparison(const TExpToken& node, TServedCompare& served) const {
    if (!IsComparisonNode(node)) return false;
    uint8_t case_function = 0;
    const TExpToken* column = ColumnOf(node.Left.get(), case_function);
    const TExpToken* constant = node.Right.get();
    uint8_t op = node.OperatorCode;
    if (!column || !constant->IsConstant()) {
      column = ColumnOf(node.Right.get(), case_function);
      constant = node.Left.get();
      op = MirroredOperator(op);
      if (!column || !constant->IsConstant()) return false;
    }
    const bool string_field = column->DataType == kTypeString;
    if (case_function != 0 && !string_field) return false;
    bool no_case = node.CaseInsensitive && string_field;
    if (case_function != 0 && !node.CaseInsensitive) {
      // UPPER(column) compared plainly equals the case-insensitive key only for a constant
      // that upper-casing leaves as it is; LOWER has no such key.
      if (case_function != kFnUpper) return false;
      if (!constant->IsNull) {
        const std::string_view text = constant->StringValue();
        if (Locale().ToUpper(text) != text) return false;
      }
      no_case = true;
    }
    if (node.PartialLength > 0 && !string_field) return false;
    const int slot = IndexFor(*column, no_case);
    if (slot < 0 || !KeyableConstant(*constant, *column, slot)) return false;
    served = {slot, op, column, string_field, node.PartialLength};
    constant_ = constant;
    return true;
  }

  // IN / NOT IN over constants, BETWEEN / NOT BETWEEN with constant bounds, of an indexed
  // column.
  bool ServeExtended(const TExpToken& node, TServedCompare& served) const {
    if (node.TokenKind != kTokenKindExtended || node.Arguments.size() < 2) return false;
    const uint8_t code = node.OperatorCode;
    const bool between = code == kOpBetween || code == kOpNotBetween;
    if (code != kOpIn && code != kOpNotIn && !between) return false;
    if (between && node.Arguments.size() != 3) return false;
    for (const auto& argument : node.Arguments)
      if (!argument) return false;
    uint8_t case_function = 0;
    const TExpToken* column = ColumnOf(node.Arguments[0].get(), case_function);
    if (!column || case_function != 0) return false;
    if (node.PartialLength > 0) return false;
    const bool string_field = column->DataType == kTypeString;
    const int slot = IndexFor(*column, node.CaseInsensitive && string_field);
    if (slot < 0) return false;
    for (size_t i = 1; i < node.Arguments.size(); ++i)
      if (!KeyableConstant(*node.Arguments[i], *column, slot)) return false;
    served = {slot, code, column, string_field, 0};
    return true;
  }

  int ServedSlot(const TExpToken& node) const {
    TServedCompare served;
    if (ServeComparison(node, served) || ServeExtended(node, served)) return served.Slot;
    return 0;
  }

  // The level of a comparison-like node; its estimated count when served.
  uint8_t ServedLevel(const TExpToken& node, uint64_t* count) {
    TServedCompare served;
    if (ServeComparison(node, served)) {
      if (count) *count = IndexRecords(node, nullptr);
      return served.Operator == kOpNotEqual && served.PartialLength > 0 ? kPartiallyOptimized
                                                                        : kOptimized;
    }
    if (ServeExtended(node, served)) {
      if (count) *count = IndexRecords(node, nullptr);
      return kOptimized;
    }
    return kUnOptimized;
  }

  const platform::Locale& Locale() const {
    const platform::Locale* locale = cursor_.locale_ ? cursor_.locale_ : platform::Locale::Get(0);
    return *locale;
  }

  // The key of a constant in the column's first-field segment (or the NULL key).
  void ConstantKey(int slot, const TExpToken& constant, uint8_t* key) {
    const TKeyLayout& layout = IndexFile().KeyLayout(slot);
    const TKeySegment& segment = layout.Segment(0);
    scratch_.assign(cursor_.record_size_, 0);
    if (!constant.IsNull) {
      scratch_[segment.NullOffset] = 1;
      if (segment.Encoding == TKeyEncoding::String) {
        const std::string_view text = constant.StringValue();
        std::memcpy(scratch_.data() + segment.ValueOffset, text.data(),
                    std::min<size_t>(text.size(), segment.ValueSize));
      } else {
        std::memcpy(scratch_.data() + segment.ValueOffset, constant.Value(),
                    std::min<size_t>(constant.ValueSize(), segment.ValueSize));
      }
    }
    layout.BuildKey(scratch_.data(), key);
  }

  // The keys equal to `key` over `length` bytes: their sequence range; `below_end` and
  // `above_start` bound the keys before and after them.
  void EqualBlock(TIndexTree& tree, const uint8_t* key, size_t length, uint32_t count,
                  TSeqRange& equal, TSeqRange& before, TSeqRange& after) {
    TKeyPosition lo, hi;
    const bool has_lo = cursor_.Check(tree.SeekAtOrAfter(key, length, lo));
    const bool has_hi = cursor_.Check(tree.SeekAtOrBefore(key, length, hi));
    equal = has_lo && has_hi ? TSeqRange{lo.Sequence, hi.Sequence} : TSeqRange{};
    before = has_lo ? TSeqRange{1, lo.Sequence - 1} : TSeqRange{1, count};
    after = has_hi ? TSeqRange{hi.Sequence + 1, count} : TSeqRange{1, count};
  }

  // The sequence ranges of the keys a comparison of the column with `constant` selects (at
  // most two ranges); the NULL keys are removed by the caller where they must be.
  void CompareRanges(int slot, uint8_t op, const TExpToken& constant, uint32_t partial,
                     std::array<TSeqRange, 2>& ranges) {
    ranges = {};
    const TKeyLayout& layout = IndexFile().KeyLayout(slot);
    TIndexTree tree(IndexFile(), uint8_t(slot), &cursor_);
    uint32_t count = 0;
    cursor_.Check(tree.CountKeys(count));
    if (count == 0) return;
    std::array<uint8_t, kMaxKeyLength> key{};
    ConstantKey(slot, constant, key.data());
    const size_t length =
        partial > 0 ? layout.PartialKeyLength(0, int(partial)) : layout.PartialKeyLength(1, 0);
    TSeqRange equal, before, after;
    EqualBlock(tree, key.data(), length, count, equal, before, after);
    const bool descending = layout.Segment(0).Descending;
    const TSeqRange at_or_before = {1, equal.Empty() ? before.Last : equal.Last};
    const TSeqRange at_or_after = {equal.Empty() ? after.First : equal.First, count};
    switch (op) {
      case kOpEqual:
        ranges[0] = equal;
        break;
      case kOpNotEqual:
        ranges = {before, after};
        break;
      case kOpLess:
        ranges[0] = descending ? after : before;
        break;
      case kOpGreater:
        ranges[0] = descending ? before : after;
        break;
      case kOpLessEqual:
        ranges[0] = descending ? at_or_after : at_or_before;
        break;
      case kOpGreaterEqual:
        ranges[0] = descending ? at_or_before : at_or_after;
        break;
      default:
        break;
    }
  }

  // Sets the records of the keys in a sequence range; returns their number.
  uint64_t AddRange(int slot, const TSeqRange& range, TRecordsBitmap* out) {
    if (range.Empty()) return 0;
    if (!out) return range.Size();
    TIndexTree tree(IndexFile(), uint8_t(slot), &cursor_);
    TKeyPosition position;
    if (!cursor_.Check(tree.SeekSequence(range.First, position))) return 0;
    cursor_.Check(tree.ReadRecords(position, uint32_t(range.Size()), records_));
    for (const uint32_t record : records_) out->Set(record);
    return range.Size();
  }

  // The records of one comparison of the column with a constant, with the evaluator's NULL
  // rules: an ordering comparison of non-String values never holds when either side is NULL
  // (so a NULL constant selects nothing); Strings read NULL as empty, which is where the NULL
  // keys sort anyway.
  uint64_t CompareRecords(int slot, uint8_t op, const TExpToken& constant, bool string_field,
                          uint32_t partial, TRecordsBitmap* out) {
    if (!string_field && constant.IsNull && op != kOpEqual && op != kOpNotEqual) return 0;
    std::array<TSeqRange, 2> ranges;
    CompareRanges(slot, op, constant, partial, ranges);
    uint64_t count = AddRange(slot, ranges[0], out) + AddRange(slot, ranges[1], out);
    if (!string_field && op != kOpEqual && op != kOpNotEqual) {
      // The NULL keys lie at one end of the ordering ranges.
      TExpToken null_constant;
      null_constant.SetNullValue();
      std::array<TSeqRange, 2> nulls;
      CompareRanges(slot, kOpEqual, null_constant, 0, nulls);
      uint64_t null_count = 0;
      for (const TSeqRange& range : ranges) {
        const uint32_t first = std::max(range.First, nulls[0].First);
        const uint32_t last = std::min(range.Last, nulls[0].Last);
        if (!range.Empty() && !nulls[0].Empty() && first <= last) null_count += last - first + 1;
      }
      if (null_count > 0) {
        count -= std::min(count, null_count);
        if (out) {
          TRecordsBitmap null_records(out->Size());
          AddRange(slot, nulls[0], &null_records);
          out->Subtract(null_records);
        }
      }
    }
    return count;
  }

  // The records an index-served node selects (out null: only their estimated number).
  uint64_t IndexRecords(const TExpToken& node, TRecordsBitmap* out) {
    TServedCompare served;
    if (ServeComparison(node, served)) {
      const TExpToken& constant = *constant_;
      return CompareRecords(served.Slot, served.Operator, constant, served.StringField,
                            served.PartialLength, out);
    }
    if (!ServeExtended(node, served)) return 0;
    const auto& args = node.Arguments;
    const uint8_t code = node.OperatorCode;
    if (code == kOpIn || code == kOpNotIn) {
      // The union of the "=" sets; NOT IN is its complement (the caller subtracts).
      TRecordsBitmap* target = out;
      uint64_t count = 0;
      for (size_t i = 1; i < args.size(); ++i)
        count += CompareRecords(served.Slot, kOpEqual, *args[i], served.StringField, 0, target);
      return std::min<uint64_t>(count, PhysicalCount());
    }
    // BETWEEN: at or above the low bound and at or below the high one; NOT BETWEEN is its
    // complement (the caller subtracts).
    if (!out) {
      const uint64_t low =
          CompareRecords(served.Slot, kOpGreaterEqual, *args[1], served.StringField, 0, nullptr);
      const uint64_t high =
          CompareRecords(served.Slot, kOpLessEqual, *args[2], served.StringField, 0, nullptr);
      const uint64_t total = PhysicalCount();
      return low + high > total ? low + high - total : 0;
    }
    TRecordsBitmap high(out->Size());
    CompareRecords(served.Slot, kOpGreaterEqual, *args[1], served.StringField, 0, out);
    CompareRecords(served.Slot, kOpLessEqual, *args[2], served.StringField, 0, &high);
    out->Intersect(high);
    return out->Count();
  }

  // --- TEXTSEARCH through the full-text index ---

  // The TEXTSEARCH call of a node that is true exactly when the search is (the call itself,
  // "= TRUE" or "<> FALSE"), with constant words over a String column of the full-text index;
  // nullptr otherwise.
  const TExpToken* TextSearchOf(const TExpToken& node) const {
    const TExpToken* search = nullptr;
    if (node.TokenKind == kTokenKindFunction && node.OperatorCode == kFnTextSearch) {
      search = &node;
    } else if (IsComparisonNode(node) &&
               (node.OperatorCode == kOpEqual || node.OperatorCode == kOpNotEqual)) {
      for (const TExpToken* side : {node.Left.get(), node.Right.get()}) {
        const TExpToken* other = side == node.Left.get() ? node.Right.get() : node.Left.get();
        if (side->TokenKind != kTokenKindFunction || side->OperatorCode != kFnTextSearch) continue;
        if (!other->IsConstant() || other->IsNull || other->DataType != kTypeBoolean) continue;
        if (other->BooleanValue() == (node.OperatorCode == kOpEqual)) search = side;
      }
    }
    if (!search || search->Arguments.size() < 2 || !search->Arguments[0] || !search->Arguments[1])
      return nullptr;
    const TExpToken& words = *search->Arguments[0];
    const TExpToken& column = *search->Arguments[1];
    if (!words.IsConstant() || words.IsNull || words.DataType != kTypeString) return nullptr;
    if (!column.IsColumn() || column.DataType != kTypeString) return nullptr;
    if (!cursor_.TextIndexer()) return nullptr;
    const TIndexDescriptor& text = IndexFile().Descriptor(kTextIndexSlot);
    for (int i = 0; i < text.IndexFieldCount; ++i)
      if (text.IndexFields[size_t(i)] == column.FieldNumber) return search;
    return nullptr;
  }

  // The records that the full-text index lists for every word of the search in the column (a
  // word ending in "*" as a prefix); none when no word but stop words remains.
  void TextCandidates(const TExpToken& search, TRecordsBitmap& out) {
    TTextIndexer& indexer = *cursor_.TextIndexer();
    indexer.LoadParams();
    const TExpToken& column = *search.Arguments[1];
    TSortedStringList words(Locale().Id(), false);
    cursor_.directory_.Engine().SplitTextIntoWords(
        Table().DisplayName(), column.ColumnName, true, true, indexer.IncludeChars(),
        indexer.SpaceChars(), words, search.Arguments[0]->StringValue());
    const TKeyLayout& layout = IndexFile().KeyLayout(kTextIndexSlot);
    TIndexTree tree(IndexFile(), uint8_t(kTextIndexSlot), &cursor_);
    std::array<uint8_t, kMaxKeyLength> key{}, entry{};
    bool any = false;
    TRecordsBitmap word_records(out.Size());
    for (size_t i = 0; i < words.Count(); ++i) {
      std::string_view word = words[i];
      if (indexer.StopWords().Contains(word)) continue;
      const bool prefix = !word.empty() && word.back() == '*';
      while (!word.empty() && word.back() == '*') word.remove_suffix(1);
      if (word.empty()) continue;
      if (word.size() > TKeyLayout::kTextWordLimit)
        word = word.substr(0, TKeyLayout::kTextWordLimit);
      layout.BuildTextKey(uint16_t(column.FieldNumber), word, 0, key.data());
      const size_t length =
          prefix ? layout.PartialKeyLength(0, int(word.size())) : layout.PartialKeyLength(0, 0);
      word_records.ClearAll();
      TKeyPosition position;
      bool more = cursor_.Check(tree.SeekAtOrAfter(key.data(), length, position));
      while (more) {
        uint32_t record = 0;
        cursor_.Check(tree.ReadEntry(position, entry.data(), record));
        if (layout.CompareKeys(entry.data(), key.data(), length) != 0) break;
        word_records.Set(record);
        more = cursor_.Check(tree.Next(position));
      }
      if (!any) {
        out.CopyFrom(word_records);
        any = true;
      } else {
        out.Intersect(word_records);
      }
    }
    if (!any) out.ClearAll();
  }

  // --- evaluation into a candidate set ---

  void Build(TExpToken& node, TRecordsBitmap& bits) {
    if (bits.Empty()) return;
    if (node.OptimizeLevel == kUnOptimized) return Scan(&node, bits);
    if (IsRowFree(node, false)) {
      // A constant: evaluated once, without reading a record.
      if (!filter_.AcceptsNode(node, cursor_.current_.data())) bits.ClearAll();
      return;
    }
    const uint8_t code = node.OperatorCode;
    if (node.TokenKind == kTokenKindUnary && code == kOpNot && node.Left) {
      TRecordsBitmap inside;
      inside.CopyFrom(bits);
      Build(*node.Left, inside);
      bits.Subtract(inside);
      return;
    }
    if (node.TokenKind == kTokenKindBinary && code == kOpAnd && node.Left && node.Right) {
      // The better served side first, so that the other looks only at its candidates.
      TExpToken* first = node.Left.get();
      TExpToken* second = node.Right.get();
      if (Better(*second, *first)) std::swap(first, second);
      Build(*first, bits);
      Build(*second, bits);
      return;
    }
    if (node.TokenKind == kTokenKindBinary && code == kOpOr && node.Left && node.Right) {
      TRecordsBitmap left, rest;
      left.CopyFrom(bits);
      Build(*node.Left, left);
      rest.CopyFrom(bits);
      rest.Subtract(left);
      Build(*node.Right, rest);
      bits.CopyFrom(left);
      bits.Unite(rest);
      return;
    }
    if (const TExpToken* search = TextSearchOf(node)) {
      TRecordsBitmap candidates(bits.Size());
      TextCandidates(*search, candidates);
      bits.Intersect(candidates);
      return Scan(&node, bits);
    }
    TServedCompare served;
    const bool compare = ServeComparison(node, served);
    if (!compare && !ServeExtended(node, served)) return Scan(&node, bits);
    TRecordsBitmap selected(bits.Size());
    // "<>", NOT IN and NOT BETWEEN keep what the positive form does not select.
    const bool complement =
        (compare && served.Operator == kOpNotEqual) || code == kOpNotIn || code == kOpNotBetween;
    if (compare && complement) {
      CompareRecords(served.Slot, kOpEqual, *constant_, served.StringField, served.PartialLength,
                     &selected);
    } else if (!compare && complement) {
      TExpToken positive;
      // The positive form of the same list or bounds.
      const uint8_t saved = node.OperatorCode;
      node.OperatorCode = code == kOpNotIn ? kOpIn : kOpBetween;
      try {
        IndexRecords(node, &selected);
      } catch (...) {
        node.OperatorCode = saved;
        throw;
      }
      node.OperatorCode = saved;
    } else {
      IndexRecords(node, &selected);
    }
    if (complement)
      bits.Subtract(selected);
    else
      bits.Intersect(selected);
  }

  // Whether node a should be evaluated before node b.
  bool Better(const TExpToken& a, const TExpToken& b) const {
    if (a.OptimizeLevel != b.OptimizeLevel) return a.OptimizeLevel > b.OptimizeLevel;
    const auto pa = plans_.find(&a), pb = plans_.find(&b);
    if (pa == plans_.end() || pb == plans_.end()) return false;
    return pa->second.Cost < pb->second.Cost;
  }

  // Evaluates the node (or the callback) on every candidate record, in physical order; the
  // table read lock is given up every so often so that writers get in during a long pass.
  void Scan(TExpToken* node, TRecordsBitmap& bits) {
    const uint32_t to_visit = bits.Count();
    if (to_visit == 0) return;
    const uint32_t max_locks =
        std::max<uint32_t>(1, cursor_.directory_.Engine().TableMaxReadLockCount());
    const uint32_t release_every = std::max<uint32_t>(1, to_visit / max_locks);
    std::vector<uint8_t>& image = cursor_.filter_image_;
    image.resize(cursor_.record_size_);
    uint32_t visited = 0;
    // A pass over most records reads ahead in physical order; a sparse one reads what it needs.
    struct TReadAhead {
      uint32_t& Count;
      ~TReadAhead() { Count = 0; }
    } read_ahead{cursor_.filter_scan_ahead_};
    read_ahead.Count = uint64_t(to_visit) * 2 > bits.Size() ? to_visit : 0;
    for (uint32_t n = bits.NextSet(0); n != 0; n = bits.NextSet(n)) {
      cursor_.ReadRecord(n, TReadDirection::Forward, image.data());
      ++cursor_.filter_records_read_;
      bool keep = false;
      if (RecordStatusOf(image.data()) == kRecordActive) {
        try {
          keep = node ? filter_.AcceptsNode(*node, image.data()) : filter_.Accepts(image.data(), n);
        } catch (const EVARSEKEngineError& error) {
          if (error.ErrorCode() != VARSEK_KEYORRECDELETED) throw;
        }
      }
      if (!keep) bits.Clear(n);
      if (++visited % release_every == 0 && visited < to_visit) Table().ReadUnlockTable();
    }
    std::fill(image.begin(), image.end(), uint8_t(0));
  }

  TDataCursor& cursor_;
  TFilter& filter_;
  std::unordered_map<const TExpToken*, TPlan> plans_;
  std::vector<uint8_t> scratch_;
  std::vector<uint32_t> records_;  // of the index range being added
  mutable const TExpToken* constant_ = nullptr;
};

// --- the operation frame -------------------------------------------------------------------------

// The filter operations run in the cursor's operation frame: change check, body, a restart when
// a read found the table changed by another process, the read lock released at the end.
class TFilterOperation {
 public:
  template <class Body>
  static void Run(TDataCursor& cursor, Body&& body) {
    cursor.RequireOpen();
    try {
      for (;;) {
        const TDataCursor::TSnapshot snapshot = cursor.Snap();
        try {
          cursor.CheckForChanges(cursor.force_strict_check_ ||
                                 cursor.directory_.Session().StrictChangeDetection());
          body();
          cursor.ReleaseReadLock(false);
          return;
        } catch (const TDataCursor::TRestart&) {
          cursor.Restore(snapshot);
          cursor.refresh_pending_ = true;
        }
      }
    } catch (...) {
      cursor.ReleaseReadLock(true);
      throw;
    }
  }
};

const TTextSearchParams* TFilterRecordSource::TextSearchParams(const TExpToken& /*column*/) {
  TTextIndexer* indexer = cursor_.TextIndexer();
  if (!indexer) return nullptr;
  indexer->LoadParams();
  params_.StopWords = &indexer->StopWords();
  params_.SpaceChars = indexer->SpaceChars();
  params_.IncludeChars = indexer->IncludeChars();
  return &params_;
}

void TFilterRecordSource::FetchBlob(const TFieldDescriptor& field, TExpToken& column) {
  const TBlobRef ref = BlobRefOf(Record(), field);
  TDataTable& table = *cursor_.table_;
  if (ref.FirstBlock == 0 || !table.BlobFileOpen()) return TRecordSource::FetchBlob(field, column);
  TBlobFile& file = table.BlobFile();
  // A chain that does not carry the record's stamp (twice: the first miss may be a cache that
  // was emptied on the way) belongs to a record changed meanwhile: the record has vanished.
  if (!file.ReadChain(ref.FirstBlock, ref.Stamp, stored_) &&
      !file.ReadChain(ref.FirstBlock, ref.Stamp, stored_)) {
    engine_.RaiseEngineError(VARSEK_KEYORRECDELETED, {.TableName = table.DisplayName()});
  }
  const std::vector<uint8_t>* bytes = &stored_;
  if (field.Compression > 0 && !stored_.empty()) {
    // Bounded by what deflate can produce from the stored bytes, so that a damaged stream
    // cannot make it allocate without limit.
    const uint64_t limit = std::min<uint64_t>(kMaxBlobSize, uint64_t(stored_.size()) * 1032 + 1024);
    engine_.Decompress(stored_.data(), stored_.size(), value_, size_t(limit));
    bytes = &value_;
  }
  StoreText(column, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// --- adding and dropping filters --------------------------------------------------------------

TFilter* TDataCursor::InsertFilter(std::unique_ptr<TFilter> filter) {
  if (filters_.size() >= kMaxFilters) Raise(VARSEK_INTERNALLIMIT);
  // Ordered-last filters stay behind every other.
  auto place = filters_.end();
  if (!filter->OrderedLast) {
    place = std::find_if(filters_.begin(), filters_.end(),
                         [](const std::unique_ptr<TFilter>& f) { return f->OrderedLast; });
  }
  TFilter* added = filter.get();
  filters_.insert(place, std::move(filter));
  return added;
}

TFilter* TDataCursor::AddExprFilter(std::string_view text, const TExprFilterOptions& options) {
  RequireOpen();
  // A remote cursor parses here too: the tree travels, and a parse error is the same as local.
  TDataEngine& engine = directory_.Engine();
  TExpressionParser parser(engine);
  parser.SetErrorCode(VARSEK_INVALIDFILTER);
  parser.SetContextName(kFilterContext);
  parser.SetTableName(table_->DisplayName());
  parser.SetSource(text);
  parser.NextToken();
  std::unique_ptr<TExpToken> tree = parser.ParseExpression(kAllowPredicates);
  if (!parser.AtEnd())
    parser.RaiseInvalid(parser.TokenText(), parser.TokenLine(), parser.TokenColumn());
  return AddExprFilter(*tree, options, true);
}

TFilter* TDataCursor::AddExprFilter(const TExpToken& tree, const TExprFilterOptions& options,
                                    bool owns_expression) {
  return AddFilterExpression(tree, options, owns_expression, true);
}

TFilter* TDataCursor::AddFilterExpression(const TExpToken& tree, const TExprFilterOptions& options,
                                          bool owns_expression, bool by_caller_names) {
  RequireOpen();
  if (IsRemote()) return RemoteAddExprFilter(tree, options, owns_expression);
  if (filters_.size() >= kMaxFilters) Raise(VARSEK_INTERNALLIMIT);
  TDataEngine& engine = directory_.Engine();
  const std::span<const TFieldDescriptor> fields = table_->DataFile().Fields();
  std::unique_ptr<TExpToken> verified = tree.Clone();
  TExpressionVerifier verifier(engine);
  verifier.SetErrorCode(VARSEK_INVALIDFILTER);
  verifier.SetContextName(kFilterContext);
  verifier.SetTableName(table_->DisplayName());
  if (view_ && by_caller_names)
    verifier.OnColumn = [this](TExpToken& column) { return BindViewColumn(column); };
  else
    verifier.OnColumn = [fields](TExpToken& column) { return BindFieldColumn(column, fields); };
  verifier.VerifyExpression(verified, true, true);
  if (verified->DataType != kTypeBoolean) {
    engine.RaiseEngineError(VARSEK_INVALIDFILTER,
                            {.TableName = table_->DisplayName(),
                             .DetailMessage = "filter expression must be a boolean expression",
                             .Line = int32_t(verified->SourceLine),
                             .Column = int32_t(verified->SourceColumn)});
  }
  auto filter = std::make_unique<TFilter>(this);
  filter->OwnsExpression = owns_expression;
  filter->OrderedLast = options.OrderedLast;
  filter->RecordSize = record_size_;
  filter->Source = std::make_unique<TFilterRecordSource>(*this, engine, fields);
  filter->Source->SetTableName(table_->DisplayName());
  filter->Evaluator = std::make_unique<TExpressionEvaluator>(engine);
  filter->Evaluator->SetErrorCode(VARSEK_INVALIDFILTER);
  filter->Evaluator->SetTableName(table_->DisplayName());
  filter->Evaluator->SetLocale(locale_);
  filter->Evaluator->SetSource(filter->Source.get());
  filter->Expression = filter->Evaluator->CompileExpression(
      *verified,
      {.NoPartialCompare = options.NoPartialCompare, .CaseInsensitive = options.CaseInsensitive});
  TFilterOperation::Run(*this,
                        [&] { filter->OptimizeLevel = TFilterBuilder(*this, *filter).Optimize(); });
  return InsertFilter(std::move(filter));
}

TFilter* TDataCursor::AddCallbackFilter(TFilterCallback callback, void* object, bool ordered_last) {
  RequireOpen();
  if (!callback) Raise(VARSEK_INVALIDFILTER);
  auto filter = std::make_unique<TFilter>(this);
  filter->IsCallback = true;
  filter->Callback = std::move(callback);
  filter->CallbackObject = object;
  filter->OrderedLast = ordered_last;
  filter->RecordSize = record_size_;
  filter->OptimizeLevel = kUnOptimized;
  if (IsRemote()) return RemoteAddCallbackFilter(std::move(filter));
  return InsertFilter(std::move(filter));
}

size_t TDataCursor::FilterSlot(const TFilter* filter) const {
  for (size_t i = 0; i < filters_.size(); ++i)
    if (filters_[i].get() == filter) return i;
  Raise(VARSEK_NOSUCHFILTER);
}

uint8_t TDataCursor::GetFilterOptimizeLevel(const TFilter* filter) const {
  const TFilter& own = *filters_[FilterSlot(filter)];
  // A remote expression filter keeps the level the server's ADDEXPRFILTER reply gave.
  if (IsRemote() && own.IsCallback) return RemoteFilterOptimizeLevel(filter);
  return own.OptimizeLevel;
}

void TDataCursor::DropFilter(TFilter* filter) {
  if (IsRemote()) return RemoteFilterRequest(REQUEST_DROPFILTER, filter);
  RequireOpen();
  if (filter) FilterSlot(filter);
  // Gone before the operation, which may start again after a change by another process.
  if (filter)
    filters_.erase(filters_.begin() + ptrdiff_t(FilterSlot(filter)));
  else
    filters_.clear();
  TFilterOperation::Run(*this, [&] { RecomputeFilterState(); });
}

void TDataCursor::ActivateFilter(TFilter* filter) {
  if (IsRemote()) return RemoteFilterRequest(REQUEST_ACTIVATEFILTER, filter);
  RequireOpen();
  if (filter) FilterSlot(filter);
  const auto start = std::chrono::steady_clock::now();
  std::vector<TFilter*> activated;
  for (auto& f : filters_)
    if ((!filter || f.get() == filter) && !f->Active) activated.push_back(f.get());
  try {
    TFilterOperation::Run(*this, [&] {
      for (auto& f : filters_) {
        if (filter && f.get() != filter) continue;
        f->Active = true;
      }
      // In list order, so that an ordered-last filter sees the bitmaps of those before it.
      for (auto& f : filters_)
        if (f->Active && (!filter || f.get() == filter)) BuildFilterBitmap(*f);
      RecomputeFilterState();
    });
  } catch (...) {
    // A failed activation leaves the filters it activated inactive.
    for (TFilter* f : activated) f->Active = false;
    try {
      TFilterOperation::Run(*this, [&] { RecomputeFilterState(); });
    } catch (...) {
      // The activation's own failure is on its way; a failing clean-up must not replace it.
    }
    throw;
  }
  activation_seconds_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void TDataCursor::DeactivateFilter(TFilter* filter) {
  if (IsRemote()) return RemoteFilterRequest(REQUEST_DEACTIVATEFILTER, filter);
  RequireOpen();
  if (filter) FilterSlot(filter);
  TFilterOperation::Run(*this, [&] {
    bool dropped = false;
    for (auto& f : filters_) {
      if (filter && f.get() != filter) continue;
      dropped = dropped || f->Active;
      f->Active = false;
    }
    // An ordered-last filter that looked only at the records of the filters before it must
    // look again now that one of them is gone.
    if (dropped) {
      for (auto& f : filters_)
        if (f->Active && f->OrderedLast && f->OptimizeLevel != kOptimized) BuildFilterBitmap(*f);
    }
    RecomputeFilterState();
  });
}

void TDataCursor::ResetFilters() {
  filters_.clear();
  filter_active_ = false;
  records_bitmap_.SetSize(0);
  range_bitmap_.SetSize(0);
  filtered_count_ = 0;
  key_list_.clear();
  key_list_count_ = 0;
  key_list_valid_ = false;
  key_list_index_ = kNoIndex;
  ++filter_generation_;
}

// --- bitmaps
// --------------------------------------------------------------------------------------

void TDataCursor::LiveRecords(TRecordsBitmap& out) {
  out.SetSize(table_->DataFile().UnitCount());
  out.SetAll();
  ClearFreeChain(out);
}

void TDataCursor::BuildFilterBitmap(TFilter& filter) {
  TRecordsBitmap bits;
  LiveRecords(bits);
  if (filter.OrderedLast) {
    for (auto& before : filters_) {
      if (before.get() == &filter) break;
      if (before->Active) bits.Intersect(before->Bitmap);
    }
  }
  TFilterBuilder builder(*this, filter);
  if (!filter.IsCallback) filter.OptimizeLevel = builder.Optimize();
  builder.Build(bits);
  filter.Bitmap.CopyFrom(bits);
}

void TDataCursor::ComputeCursorBitmap() {
  ++filter_generation_;
  filter_active_ = std::any_of(filters_.begin(), filters_.end(),
                               [](const std::unique_ptr<TFilter>& f) { return f->Active; });
  if (!filter_active_) {
    records_bitmap_.SetSize(0);
    range_bitmap_.SetSize(0);
    filtered_count_ = 0;
    // Physical order navigates the active records: all of them again.
    if (PhysicalOrder()) ComputeActiveRecords();
    return;
  }
  LiveRecords(records_bitmap_);
  const uint32_t size = records_bitmap_.Size();
  range_bitmap_.SetSize(0);
  if (range_active_ && !PhysicalOrder()) {
    range_bitmap_.SetSize(size);
    if (!RangeEmpty()) {
      TIndexTree tree = Tree();
      TKeyPosition position;
      std::array<uint8_t, kMaxKeyLength> key;
      if (Check(tree.SeekSequence(range_start_, position))) {
        for (;;) {
          uint32_t record = 0;
          Check(tree.ReadEntry(position, key.data(), record));
          range_bitmap_.Set(record);
          if (position.Sequence >= range_end_ || !Check(tree.Next(position))) break;
        }
      }
    }
    records_bitmap_.Intersect(range_bitmap_);
  }
  for (auto& f : filters_) {
    if (!f->Active) continue;
    // Records added since the activation are not in the bitmap: the size grows with clear bits.
    if (f->Bitmap.Size() < size) f->Bitmap.SetSize(size);
    records_bitmap_.Intersect(f->Bitmap);
  }
  filtered_count_ = records_bitmap_.Count();
  if (PhysicalOrder()) {
    ComputeActiveRecords();
    ApplyFilterToActiveRecords();
  }
}

void TDataCursor::ApplyFilterToActiveRecords() {
  if (!filter_active_) return;
  // Bits beyond the filter bitmap's size count as clear.
  active_.Intersect(records_bitmap_);
  active_count_ = active_.Count();
}

void TDataCursor::RefreshFiltersAfterTableChange() {
  if (filters_.empty()) return;
  TFilterOperation::Run(*this, [&] {
    for (auto& f : filters_)
      if (!f->IsCallback) f->OptimizeLevel = TFilterBuilder(*this, *f).Optimize();
    for (auto& f : filters_)
      if (f->Active) BuildFilterBitmap(*f);
    RecomputeFilterState();
  });
}

void TDataCursor::RecomputeFilterState() {
  ComputeBounds();
  ComputeCursorBitmap();
  BuildKeyList();
  Refind();
}

// --- the key list
// ---------------------------------------------------------------------------------

bool TDataCursor::UsingKeyList() const {
  return key_list_valid_ && key_list_index_ == index_ && !range_active_ && filter_active_;
}

bool TDataCursor::KeyListActive() const { return open_ && UsingKeyList(); }

void TDataCursor::BuildKeyList() {
  key_list_.clear();
  key_list_count_ = 0;
  key_list_valid_ = false;
  key_list_index_ = kNoIndex;
  if (!filter_active_ || PhysicalOrder() || range_active_) return;
  const uint64_t physical = records_bitmap_.Size();
  const uint64_t threshold = directory_.Engine().TableFilterIndexThreshhold();
  if (uint64_t(filtered_count_) * 100 > threshold * physical) return;
  const size_t length = KeyLength();
  const size_t stride = length + 4;
  key_list_.resize(size_t(filtered_count_) * stride);
  std::vector<uint8_t>& image = filter_image_;
  image.resize(record_size_);
  size_t count = 0;
  for (uint32_t n = records_bitmap_.NextSet(0); n != 0 && count < filtered_count_;
       n = records_bitmap_.NextSet(n)) {
    ReadRecord(n, TReadDirection::Forward, image.data());
    if (RecordStatusOf(image.data()) != kRecordActive) continue;
    uint8_t* entry = key_list_.data() + count * stride;
    layout_->BuildKey(image.data(), entry);
    le::PutU32(entry + length, n);
    ++count;
  }
  std::fill(image.begin(), image.end(), uint8_t(0));
  key_list_.resize(count * stride);
  // Sorted through an index of entries, then laid out again in that order.
  std::vector<uint32_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = uint32_t(i);
  const uint8_t* base = key_list_.data();
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return layout_->CompareKeys(base + a * stride, base + b * stride, length) < 0;
  });
  std::vector<uint8_t> sorted(count * stride);
  for (size_t i = 0; i < count; ++i)
    std::memcpy(sorted.data() + i * stride, base + order[i] * stride, stride);
  key_list_.swap(sorted);
  key_list_count_ = count;
  key_list_valid_ = true;
  key_list_index_ = index_;
}

size_t TDataCursor::KeyListLowerBound(const uint8_t* key, size_t length) const {
  const size_t stride = size_t(KeyLength()) + 4;
  size_t lo = 0, hi = key_list_count_;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (layout_->CompareKeys(key_list_.data() + mid * stride, key, length) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Positions on the list entry's key in the index and loads it; false when the key is gone.
bool TDataCursor::KeyListPosition(size_t i) {
  const size_t stride = size_t(KeyLength()) + 4;
  const uint8_t* entry = key_list_.data() + i * stride;
  TKeyPosition position;
  if (!Check(Tree().FindEntry(entry, le::GetU32(entry + KeyLength()), position))) return false;
  position_ = position;
  bof_ = eof_ = false;
  LoadCurrent();
  return true;
}

// --- navigation among the visible records --------------------------------------------------------

bool TDataCursor::FilterVisible() {
  const uint32_t n = physical_;
  auto hide = [&] {
    if (records_bitmap_.Test(n)) {
      records_bitmap_.Clear(n);
      if (filtered_count_ > 0) --filtered_count_;
      ++filter_generation_;
    }
    return false;
  };
  if (RecordStatusOf(current_.data()) != kRecordActive) {
    for (auto& f : filters_) f->Bitmap.Clear(n);
    range_bitmap_.Clear(n);
    return hide();
  }
  for (auto& f : filters_) {
    if (!f->Active) continue;
    bool passes = false;
    try {
      passes = f->Accepts(current_.data(), n);
    } catch (const EVARSEKEngineError& error) {
      if (error.ErrorCode() != VARSEK_KEYORRECDELETED) throw;
    }
    if (passes) {
      f->Bitmap.Set(n);
    } else {
      f->Bitmap.Clear(n);
      return hide();
    }
  }
  return true;
}

bool TDataCursor::FilterStepFrom(TKeyPosition position, bool forward, bool inclusive) {
  const TKeyPosition saved = position_;
  const bool had_record = HasCurrentRecord();
  TIndexTree tree = Tree();
  std::array<uint8_t, kMaxKeyLength> key;
  bool moved = false;
  for (bool first = true;; first = false) {
    if (!first || !inclusive) {
      if (!Check(forward ? tree.Next(position) : tree.Prior(position))) break;
    }
    if (position.Sequence > range_end_ || position.Sequence < range_start_) break;
    uint32_t record = 0;
    Check(tree.ReadEntry(position, key.data(), record));
    if (!records_bitmap_.Test(record)) continue;
    position_ = position;
    moved = true;
    LoadCurrent();
    if (FilterVisible()) {
      bof_ = eof_ = false;
      return true;
    }
  }
  // Nothing visible that way: the cursor keeps the record it stood on.
  if (moved && had_record && saved.Valid()) {
    position_ = saved;
    LoadCurrent();
  }
  return false;
}

bool TDataCursor::FilterStep(bool forward) {
  if (!UsingKeyList()) return FilterStepFrom(position_, forward, false);
  const TKeyPosition saved = position_;
  const size_t length = KeyLength();
  size_t i = KeyListLowerBound(current_key_.data(), length);
  const bool on_entry =
      i < key_list_count_ &&
      layout_->CompareKeys(key_list_.data() + i * (length + 4), current_key_.data(), length) == 0;
  bool moved = false;
  if (forward) {
    for (size_t j = on_entry ? i + 1 : i; j < key_list_count_; ++j) {
      if (!KeyListPosition(j)) continue;
      moved = true;
      if (FilterVisible()) return true;
    }
  } else {
    for (size_t j = i; j-- > 0;) {
      if (!KeyListPosition(j)) continue;
      moved = true;
      if (FilterVisible()) return true;
    }
  }
  if (moved && saved.Valid()) {
    position_ = saved;
    LoadCurrent();
  }
  return false;
}

bool TDataCursor::FilterEdge(bool last) {
  if (RangeEmpty()) return false;
  if (UsingKeyList()) {
    if (!last) {
      for (size_t j = 0; j < key_list_count_; ++j)
        if (KeyListPosition(j) && FilterVisible()) return true;
    } else {
      for (size_t j = key_list_count_; j-- > 0;)
        if (KeyListPosition(j) && FilterVisible()) return true;
    }
    return false;
  }
  TKeyPosition position;
  if (!Check(Tree().SeekSequence(last ? range_end_ : range_start_, position))) return false;
  position_ = {};
  return FilterStepFrom(position, !last, true);
}

bool TDataCursor::FilterGoToKey(const uint8_t* key, size_t length) {
  if (RangeEmpty()) {
    SetNoRecord();
    return false;
  }
  bool positioned = false;
  if (UsingKeyList()) {
    for (size_t j = KeyListLowerBound(key, length); j < key_list_count_ && !positioned; ++j)
      positioned = KeyListPosition(j) && FilterVisible();
  } else {
    TKeyPosition position;
    if (Check(Tree().SeekAtOrAfter(key, length, position)) && position.Sequence <= range_end_) {
      if (position.Sequence < range_start_) {
        BeginInternal();
        return false;
      }
      position_ = {};
      positioned = FilterStepFrom(position, true, true);
    }
  }
  if (!positioned) {
    // Beyond every visible key: after the last one.
    EndInternal();
    return false;
  }
  bof_ = eof_ = false;
  return layout_->CompareKeys(current_key_.data(), key, length) == 0;
}

void TDataCursor::FilterPositionOnNumber(uint32_t n) {
  if (UsingKeyList()) {
    // The n-th entry, or the next visible one after it when its record no longer passes.
    for (size_t j = n - 1; j < key_list_count_; ++j)
      if (KeyListPosition(j) && FilterVisible()) return;
    return EndInternal();
  }
  // The n-th key whose record is in the bitmap, found through the index entries alone; the
  // record is then loaded and tested like any other.
  TIndexTree tree = Tree();
  TKeyPosition position;
  std::array<uint8_t, kMaxKeyLength> key;
  uint32_t seen = 0;
  bool more = Check(tree.SeekSequence(range_start_, position));
  while (more && position.Sequence <= range_end_) {
    uint32_t record = 0;
    Check(tree.ReadEntry(position, key.data(), record));
    if (records_bitmap_.Test(record) && ++seen == n) {
      position_ = {};
      if (!FilterStepFrom(position, true, true)) EndInternal();
      return;
    }
    more = Check(tree.Next(position));
  }
  EndInternal();
}

// Keys of the sequence range [first, last] whose record is in the bitmap (index entries only);
// false when the tree could not be read (it changed meanwhile).
bool TDataCursor::CountVisibleKeys(uint32_t first, uint32_t last, uint32_t& count) const {
  count = 0;
  if (first > last) return true;
  TIndexTree tree = Tree();
  TKeyPosition position;
  std::array<uint8_t, kMaxKeyLength> key;
  if (tree.SeekSequence(first, position) != TTreeStep::Ok) return false;
  for (;;) {
    uint32_t record = 0;
    if (tree.ReadEntry(position, key.data(), record) != TTreeStep::Ok) return false;
    if (records_bitmap_.Test(record)) ++count;
    if (position.Sequence >= last) return true;
    if (tree.Next(position) != TTreeStep::Ok) return false;
  }
}

uint32_t TDataCursor::FilteredRecordNumber() const {
  if (!HasCurrentRecord()) return 0;
  const size_t length = KeyLength();
  if (UsingKeyList()) {
    const size_t i = KeyListLowerBound(current_key_.data(), length);
    return i < key_list_count_ ? uint32_t(i + 1) : 0;
  }
  const uint32_t sequence = position_.Sequence;
  if (sequence < range_start_) return 0;
  // From the number of a position seen before when that is nearer than the range start: a
  // cursor walking the records counts only the keys it passed.
  const bool cached = number_cache_generation_ == filter_generation_ &&
                      number_cache_changes_ == index_changes_ && number_cache_sequence_ != 0;
  uint32_t number = 0, passed = 0;
  if (cached && sequence == number_cache_sequence_) return number_cache_value_;
  if (cached && sequence > number_cache_sequence_ &&
      sequence - number_cache_sequence_ < sequence - range_start_) {
    if (!CountVisibleKeys(number_cache_sequence_ + 1, sequence, passed)) return 0;
    number = number_cache_value_ + passed;
  } else if (cached && sequence < number_cache_sequence_ &&
             number_cache_sequence_ - sequence < sequence - range_start_) {
    if (!CountVisibleKeys(sequence + 1, number_cache_sequence_, passed)) return 0;
    number = number_cache_value_ - std::min(number_cache_value_, passed);
  } else if (!CountVisibleKeys(range_start_, sequence, number)) {
    return 0;
  }
  number_cache_generation_ = filter_generation_;
  number_cache_changes_ = index_changes_;
  number_cache_sequence_ = sequence;
  number_cache_value_ = number;
  return number;
}

uint32_t TDataCursor::FilteredRecordCount() const {
  if (!open_) return 0;
  if (filter_active_) return filtered_count_;
  return UnfilteredRecordCount();
}

uint32_t TDataCursor::UnfilteredRecordCount() const {
  if (!open_) return 0;
  if (PhysicalOrder()) return uint32_t(table_->DataFile().RecordCount());
  return RangeEmpty() ? 0 : range_end_ - range_start_ + 1;
}

// --- upkeep after this cursor's own writes ------------------------------------------------------

void TDataCursor::FilterRecordWritten(uint32_t number, const uint8_t* old_image,
                                      const uint8_t* new_image) {
  if (!filter_active_) return;
  ++filter_generation_;
  const uint32_t size = table_->DataFile().UnitCount();
  if (records_bitmap_.Size() < size) records_bitmap_.SetSize(size);
  if (range_bitmap_.Size() > 0 && range_bitmap_.Size() < size) range_bitmap_.SetSize(size);
  const bool was_visible = records_bitmap_.Test(number);
  bool visible = new_image != nullptr;
  if (new_image) {
    if (range_active_ && !PhysicalOrder()) {
      std::array<uint8_t, kMaxKeyLength> key;
      layout_->BuildKey(new_image, key.data());
      const uint16_t length = KeyLength();
      const bool inside = layout_->CompareKeys(key.data(), range_start_key_.data(), length) >= 0 &&
                          layout_->CompareKeys(key.data(), range_end_key_.data(), length) <= 0;
      if (inside)
        range_bitmap_.Set(number);
      else
        range_bitmap_.Clear(number);
      visible = inside;
    }
    for (auto& f : filters_) {
      if (f->Bitmap.Size() < size) f->Bitmap.SetSize(size);
      if (!f->Active) continue;
      // The write is done: a filter that fails on the new record just does not show it.
      bool passes = false;
      try {
        passes = f->Accepts(new_image, number);
      } catch (const EVARSEKEngineError&) {
        // Not shown: the write stands whatever the filter says.
      }
      if (passes)
        f->Bitmap.Set(number);
      else
        f->Bitmap.Clear(number);
      visible = visible && passes;
    }
  } else {
    for (auto& f : filters_) f->Bitmap.Clear(number);
    range_bitmap_.Clear(number);
  }
  if (visible)
    records_bitmap_.Set(number);
  else
    records_bitmap_.Clear(number);
  if (visible && !was_visible) ++filtered_count_;
  if (!visible && was_visible && filtered_count_ > 0) --filtered_count_;
  if (!key_list_valid_ || key_list_index_ != index_) return;
  // The key list: the record's old entry goes, its new key comes in at its sorted place.
  const size_t length = KeyLength();
  const size_t stride = length + 4;
  (void)old_image;
  for (size_t i = 0; i < key_list_count_; ++i) {
    if (le::GetU32(key_list_.data() + i * stride + length) != number) continue;
    key_list_.erase(key_list_.begin() + ptrdiff_t(i * stride),
                    key_list_.begin() + ptrdiff_t((i + 1) * stride));
    --key_list_count_;
    break;
  }
  if (!visible) return;
  std::array<uint8_t, kMaxKeyLength + 4> entry{};
  layout_->BuildKey(new_image, entry.data());
  le::PutU32(entry.data() + length, number);
  const size_t at = KeyListLowerBound(entry.data(), length);
  key_list_.insert(key_list_.begin() + ptrdiff_t(at * stride), entry.begin(),
                   entry.begin() + ptrdiff_t(stride));
  ++key_list_count_;
}

// --- Locate through a temporary filter
// ------------------------------------------------------------

bool TDataCursor::LocateByFilter(int field_count, const int* field_numbers, const uint8_t* values,
                                 bool case_insensitive, int partial_length, uint8_t* result) {
  RequireOpen();
  if (field_count < 1 || field_count > 128 || !field_numbers || !values) Raise(VARSEK_INVALIDKEY);
  const std::span<const TFieldDescriptor> fields = table_->DataFile().Fields();
  // One equality per located field, ANDed in the given order; the filter names the table's
  // fields (a projected cursor's callers number their own).
  std::unique_ptr<TExpToken> tree;
  std::vector<uint8_t> value(record_size_ + 1);
  for (int i = 0; i < field_count; ++i) {
    const TFieldDescriptor* field = CallerField(field_numbers[i])
                                        ? FieldByNumber(fields, TableFieldNumber(field_numbers[i]))
                                        : nullptr;
    if (!field || field->IsSystemField())
      Raise(VARSEK_INVALIDFIELDNAME, {}, std::to_string(field_numbers[i]));
    if (field->IsBlob()) Raise(VARSEK_INVALIDFIELDNAME, {}, field->FieldName);
    auto column = std::make_unique<TExpToken>(kTokenKindColumn, 0, field->FieldName);
    column->ColumnName = field->FieldName;
    auto constant = std::make_unique<TExpToken>(kTokenKindConstant, 0, "");
    const TFieldValue stored = FieldValue(values, *field);
    if (!stored.Present) {
      constant->SetNullValue();
      constant->TokenText = "NULL";
    } else if (field->FieldType == kTypeString && field->FieldSubType != kSubtypeWideChar) {
      constant->SetStringValue(GetString(values, *field));
      constant->TokenText = std::string(GetString(values, *field));
    } else {
      constant->DataType = field->FieldType;
      constant->SubType = field->FieldSubType;
      constant->Scale = field->FieldScale;
      constant->SetValue(stored.Data, stored.Size);
      constant->TokenText = field->FieldName;
    }
    auto compare = std::make_unique<TExpToken>(kTokenKindBinary, kOpEqual, "=");
    compare->Left = std::move(column);
    compare->Right = std::move(constant);
    if (!tree) {
      tree = std::move(compare);
    } else {
      auto conjunction = std::make_unique<TExpToken>(kTokenKindBinary, kOpAnd, "AND");
      conjunction->Left = std::move(tree);
      conjunction->Right = std::move(compare);
      tree = std::move(conjunction);
    }
  }
  // The partial length of the last String field and the case flag go onto its comparison after
  // compilation, where the compare node exists.
  const TFieldDescriptor* last =
      FieldByNumber(fields, TableFieldNumber(field_numbers[field_count - 1]));
  const bool last_string = last->FieldType == kTypeString && partial_length > 0;

  std::vector<uint8_t> bookmark(std::max<size_t>(BookmarkSize(), 4));
  const size_t bookmark_size = GetBookmark(bookmark.data());
  const bool was_bof = bof_, was_eof = eof_;
  TFilter* filter = AddFilterExpression(
      *tree, {.NoPartialCompare = true, .CaseInsensitive = case_insensitive, .OrderedLast = true},
      false, false);
  bool found = false;
  try {
    // The compiled tree: the last comparison is the root, or the right side of the root AND.
    TExpToken* last_compare = filter->Expression.get();
    if (last_compare->OperatorCode == kOpAnd && last_compare->Right)
      last_compare = last_compare->Right.get();
    if (IsComparisonNode(*last_compare)) {
      last_compare->TokenKind = kTokenKindCompare;
      if (case_insensitive && last->FieldType == kTypeString) last_compare->CaseInsensitive = true;
      if (last_string) {
        last_compare->PartialLength = uint32_t(partial_length);
      }
      // Every comparison of a String field ignores case as asked.
      std::vector<TExpToken*> stack{filter->Expression.get()};
      while (!stack.empty()) {
        TExpToken* node = stack.back();
        stack.pop_back();
        if (IsComparisonNode(*node) && node->Left && node->Left->DataType == kTypeString &&
            case_insensitive) {
          node->TokenKind = kTokenKindCompare;
          node->CaseInsensitive = true;
        }
        if (node->OperatorCode == kOpAnd && node->TokenKind == kTokenKindBinary) {
          if (node->Left) stack.push_back(node->Left.get());
          if (node->Right) stack.push_back(node->Right.get());
        }
      }
      TFilterOperation::Run(
          *this, [&] { filter->OptimizeLevel = TFilterBuilder(*this, *filter).Optimize(); });
    }
    ActivateFilter(filter);
    SetToBegin();
    std::vector<uint8_t> record(RecordSize());
    found = GetNextRecord(record.data()) == 0;
    if (found && result) std::memcpy(result, record.data(), record.size());
  } catch (...) {
    try {
      DropFilter(filter);
    } catch (...) {
      // The search's own failure is on its way; a failing clean-up must not replace it.
    }
    throw;
  }
  // With the filter gone the cursor stands on the found record, which keeps its key.
  DropFilter(filter);
  if (!found) {
    if (bookmark_size > 0) {
      SetToBookmark({bookmark.data(), bookmark_size});
    } else if (was_bof && !was_eof) {
      SetToBegin();
    } else if (was_eof && !was_bof) {
      SetToEnd();
    } else {
      SetToBegin();
    }
    if (result) std::memset(result, 0, RecordSize());
  }
  return found;
}

}  // namespace varsek
