/*
 * Converts expression trees to and from the length-prefixed pre-order byte stream, and checks the
 * shape of single nodes. WriteExpressionTree walks the tree with an explicit stack. It leaves
 * 32-bit placeholders for child offsets and patches each one when that child's record is written.
 * ReadExpressionTree mirrors the walk with a stack of pending children and requires each record to
 * start exactly at the offset its parent gave. While building, it enforces depth, node-count and
 * length limits. Once the whole buffer is consumed, it walks the finished tree again in the same
 * order, applying HasValidShape and the CASE-list placement rules, so that each fault maps to its
 * own record offset.
 */
#include "engine/expr/expression_stream.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/expr/expression_function_table.h"
#include "engine/expr/expression_value.h"
#include "engine/storage/field_types.h"
#include "engine/util/little_endian.h"
#include "engine/util/short_text.h"

namespace varsek {

namespace {

// --- node shapes --------------------------------------------------------------------------------

constexpr uint32_t kAnyCount = kAnyArgumentCount;

// Inclusive bounds on a node's argument count; a Min above Max makes ArgumentsPresent reject every
// count.
struct TArgumentRange {
  uint32_t Min;
  uint32_t Max;
};

// Argument counts of function codes; {1, 0} marks a code that is no function.
TArgumentRange FunctionArguments(uint8_t code) {
  const TFunctionDescriptor* function = FindFunction(code);
  if (function == nullptr) return {1, 0};
  return {function->MinArguments, function->MaxArguments};
}

// Argument bounds of the extended operators: LIKE takes an optional third argument, IN any number
// after its first operand, and BETWEEN exactly three. Every other code gets the impossible {1, 0}.
TArgumentRange ExtendedArguments(uint8_t code) {
  switch (code) {
    case kOpLike:
    case kOpNotLike:
      return {2, 3};
    case kOpIn:
    case kOpNotIn:
      return {2, kAnyCount};
    case kOpInSubQuery:
    case kOpNotInSubQuery:
      return {2, 2};
    case kOpBetween:
    case kOpNotBetween:
      return {3, 3};
    default:
      return {1, 0};
  }
}

// Treats every code numbered from kOpEqual through kOpLessEqual as a comparison.
bool IsComparisonCode(uint8_t code) { return code >= kOpEqual && code <= kOpLessEqual; }

// A binary node accepts the comparison codes as well, while a compare node accepts only
// comparisons (see HasValidShape).
bool IsBinaryCode(uint8_t code) {
  return IsComparisonCode(code) || code == kOpAnd || code == kOpOr ||
         (code >= kOpAdd && code <= kOpDivide) || code == kOpMod;
}

// Subtypes a node may carry; any other value makes HasValidShape fail.
bool IsKnownSubtype(uint8_t sub_type) {
  switch (sub_type) {
    case kSubtypeNone:
    case kSubtypeCurrency:
    case kSubtypeMemo:
    case kSubtypeGraphic:
    case kSubtypeAutoInc:
    case kSubtypeFixedChar:
    case kSubtypeWideChar:
    case kSubtypeGuid:
    case kSubtypeRecordHash:
      return true;
    default:
      return false;
  }
}

// Bytes the value of a type needs at least (0: any length); a string holds at least its zero.
uint32_t MinimumValueSize(uint8_t data_type) {
  return data_type == kTypeString ? 1 : FixedValueSize(data_type);
}

// An absent node is never a CASE list, so callers can pass children and argument slots without
// checking them first.
bool IsCaseList(const TExpToken* node, uint8_t code) {
  return node != nullptr && node->TokenKind == kTokenKindFunction && node->OperatorCode == code;
}

// Fails on a count outside the range or on any empty slot, so after success every argument may be
// dereferenced.
bool ArgumentsPresent(const TExpToken& node, TArgumentRange range) {
  if (node.Arguments.size() < range.Min || node.Arguments.size() > range.Max) return false;
  for (const std::unique_ptr<TExpToken>& argument : node.Arguments) {
    if (!argument) return false;
  }
  return true;
}

// --- writing ------------------------------------------------------------------------------------

uint8_t LegacyKind(uint8_t kind) {
  // Renumbers a current kind for an old peer; kinds not listed keep their number. CurrentKind
  // undoes this for the listed values.
  switch (kind) {
    case kTokenKindExtended:
      return 12;
    case kTokenKindColumn:
      return 4;
    case kTokenKindConstant:
      return 5;
    case 7:
      return 6;
    case kTokenKindFunction:
      return 10;
    default:
      return kind;
  }
}

// Maps an old peer's kind number back. Kinds 1 to 3 are the same in both numberings, and anything
// unlisted becomes 0.
uint8_t CurrentKind(uint8_t legacy_kind) {
  switch (legacy_kind) {
    case 12:
      return kTokenKindExtended;
    case 4:
      return kTokenKindColumn;
    case 5:
      return kTokenKindConstant;
    case 6:
      return 7;
    case 10:
      return kTokenKindFunction;
    case 1:
    case 2:
    case 3:
      return legacy_kind;
    default:
      return 0;  // no kind: the reader refuses the node
  }
}

// Appends fields to a buffer the caller owns. Every value, even a single byte, is a 4-byte length
// followed by its bytes, so a U8 takes 5 bytes.
class TTreeWriter {
 public:
  explicit TTreeWriter(std::vector<uint8_t>& buffer) : buffer_(buffer) {}

  void Bytes(const void* bytes, size_t length) {
    // Grow resizes first, which may reallocate buffer_, so positions are kept as offsets rather
    // than pointers.
    size_t at = Grow(4 + length);
    le::PutU32(&buffer_[at], uint32_t(length));
    if (length > 0) std::memcpy(&buffer_[at + 4], bytes, length);
  }
  void Text(std::string_view text) { Bytes(text.data(), text.size()); }
  void U8(uint8_t value) { Bytes(&value, 1); }
  void U16(uint16_t value) {
    uint8_t bytes[2];
    le::PutU16(bytes, value);
    Bytes(bytes, 2);
  }
  void U32(uint32_t value) {
    uint8_t bytes[4];
    le::PutU32(bytes, value);
    Bytes(bytes, 4);
  }
  // Writes a 32-bit field to be filled in later; returns where its value stands.
  size_t Placeholder() {
    // The value sits after the 4-byte length prefix that U32 writes, hence the +4. For example, at
    // size 100 the field spans bytes 100 to 107 and 104 is returned.
    size_t at = buffer_.size() + 4;
    U32(0);
    return at;
  }
  // at must come from Placeholder, so the four bytes it overwrites already exist.
  void Patch(size_t at, uint32_t value) { le::PutU32(&buffer_[at], value); }
  size_t Size() const { return buffer_.size(); }

 private:
  size_t Grow(size_t length) {
    size_t at = buffer_.size();
    buffer_.resize(at + length);
    return at;
  }
  std::vector<uint8_t>& buffer_;
};

// --- reading ------------------------------------------------------------------------------------

class TTreeReader {
 public:
  // Reads fields in order from a span it does not own; a failed read leaves the position where it
  // was.
  explicit TTreeReader(std::span<const uint8_t> data) : data_(data) {}

  size_t Position() const { return position_; }
  bool AtEnd() const { return position_ == data_.size(); }
  size_t Remaining() const { return data_.size() - position_; }

  // One field: its length and bytes.
  bool Field(const uint8_t*& bytes, uint32_t& length) {
    // Comparing Remaining() - 4 against the length, instead of adding 4 to the length, avoids
    // overflow when a length is near 2^32.
    if (Remaining() < 4) return false;
    length = le::GetU32(&data_[position_]);
    if (Remaining() - 4 < length) return false;
    bytes = data_.data() + position_ + 4;
    position_ += 4 + size_t(length);
    return true;
  }
  // A field whose stored length differs from width is a fault, even when the buffer holds enough
  // bytes.
  bool Fixed(uint32_t width, const uint8_t*& bytes) {
    uint32_t length = 0;
    return Field(bytes, length) && length == width;
  }
  bool Text(std::string& text) {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (!Field(bytes, length)) return false;
    text.assign(reinterpret_cast<const char*>(bytes), length);
    return true;
  }
  bool U8(uint8_t& value) {
    const uint8_t* bytes = nullptr;
    if (!Fixed(1, bytes)) return false;
    value = bytes[0];
    return true;
  }
  bool U16(uint16_t& value) {
    const uint8_t* bytes = nullptr;
    if (!Fixed(2, bytes)) return false;
    value = le::GetU16(bytes);
    return true;
  }
  bool U32(uint32_t& value) {
    const uint8_t* bytes = nullptr;
    if (!Fixed(4, bytes)) return false;
    value = le::GetU32(bytes);
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  size_t position_ = 0;
};

// The links of a node record.
struct TNodeLinks {
  uint32_t LeftOffset = 0;
  uint32_t RightOffset = 0;
  uint32_t ArgumentCount = 0;
  uint32_t FirstArgumentOffset = 0;
};

// Reads the fields in the order WriteExpressionTree writes them. On false the node may be partly
// filled; the caller then discards it.
bool ReadNodeRecord(TTreeReader& reader, bool legacy_kinds, TExpToken& node, TNodeLinks& links) {
  uint8_t kind = 0;
  uint16_t field_number = 0;
  uint32_t value_size = 0;
  uint8_t flag = 0;
  const uint8_t* value = nullptr;
  // Fixed(value_size, value) makes the Value field's own length prefix agree with the separately
  // stored ValueSize.
  if (!reader.Text(node.TokenText) || !reader.U8(kind) || !reader.U8(node.OperatorCode) ||
      !reader.U8(node.OptimizeLevel) || !reader.Text(node.ColumnName) ||
      !reader.U16(field_number) || !reader.U32(value_size) || !reader.Fixed(value_size, value)) {
    return false;
  }
  // The kind is only mapped here; whether it is a real kind is decided later by HasValidShape.
  node.TokenKind = legacy_kinds ? CurrentKind(kind) : kind;
  node.FieldNumber = int16_t(field_number);
  // Column names longer than kMaxShortText are truncated rather than refused.
  if (node.ColumnName.size() > kMaxShortText) node.ColumnName.resize(kMaxShortText);
  // A zero ValueSize leaves the node's value unset.
  if (value_size > 0) node.SetValue(value, value_size);
  if (!reader.U8(flag)) return false;
  node.IsNull = flag != 0;
  if (!reader.U32(node.PartialLength) || !reader.U8(flag)) return false;
  node.CaseInsensitive = flag != 0;
  return reader.U8(node.SpareFlag) && reader.U8(node.DataType) && reader.U8(node.SubType) &&
         reader.U8(node.Scale) && reader.U32(links.LeftOffset) && reader.U32(links.RightOffset) &&
         reader.U32(links.ArgumentCount) && reader.U32(links.FirstArgumentOffset);
}

// A child still to be read: where it goes and, for all but the second and later arguments, the
// offset its parent's record gave for it.
struct TPendingChild {
  // Not owning: the parent already belongs to the tree being built, so it outlives this entry.
  TExpToken* Parent;
  int32_t Slot;  // -1 left, -2 right, else the argument index
  // False for the second and later arguments, which are placed by the pre-order sequence alone.
  bool HasOffset;
  uint32_t Offset;
  // The root is depth 1 and each level adds one.
  uint32_t Depth;  // of the child
};

}  // namespace

// Checks this node alone: operand presence for its kind, operator code, argument counts and a
// constant's value length. A DataType of 0 is accepted as unset.
bool HasValidShape(const TExpToken& node) {
  if (node.DataType != 0 && !IsKnownFieldType(node.DataType)) return false;
  if (!IsKnownSubtype(node.SubType)) return false;
  const bool left = node.Left != nullptr;
  const bool right = node.Right != nullptr;
  const bool arguments = !node.Arguments.empty();
  switch (node.TokenKind) {
    case kTokenKindUnary:
      return (node.OperatorCode == kOpNot || node.OperatorCode == kOpNegate ||
              node.OperatorCode == kOpPlusSign) &&
             left && !right && !arguments;
    case kTokenKindBinary:
      return IsBinaryCode(node.OperatorCode) && left && right && !arguments;
    case kTokenKindCompare:
      return IsComparisonCode(node.OperatorCode) && left && right && !arguments;
    case kTokenKindExtended: {
      // Extended nodes keep all operands in Arguments and never use Left or Right.
      if (left || right || !ArgumentsPresent(node, ExtendedArguments(node.OperatorCode))) {
        return false;
      }
      if (node.OperatorCode == kOpInSubQuery || node.OperatorCode == kOpNotInSubQuery) {
        // The second argument stands for the nested query and must be a column node.
        return node.Arguments[1]->TokenKind == kTokenKindColumn;
      }
      return true;
    }
    case kTokenKindFunction: {
      if (left || right || !ArgumentsPresent(node, FunctionArguments(node.OperatorCode))) {
        return false;
      }
      if (node.OperatorCode == kFnCase) {
        const TExpToken* conditions = node.Arguments[0].get();
        const TExpToken* results = node.Arguments[1].get();
        // Results hold one entry per WHEN plus the ELSE. For example, two WHEN conditions need
        // exactly three results, so a CASE without an ELSE fails here.
        return IsCaseList(conditions, kCaseWhenList) && IsCaseList(results, kCaseThenList) &&
               results->Arguments.size() == conditions->Arguments.size() + 1;
      }
      return true;
    }
    case kTokenKindColumn:
      return !left && !right && !arguments;
    case kTokenKindConstant:
      if (left || right || arguments) return false;
      // A null constant needs no value bytes.
      if (node.IsNull) return true;
      if (node.ValueSize() < MinimumValueSize(node.DataType)) return false;
      // A string value must end within its buffer.
      return node.DataType != kTypeString ||
             std::memchr(node.Value(), 0, node.ValueSize()) != nullptr;
    default:
      return false;
  }
}

// Offsets stored in the buffer count from its start, so the root's record always begins at 0.
std::vector<uint8_t> WriteExpressionTree(const TExpToken& root, bool legacy_kinds) {
  std::vector<uint8_t> buffer;
  TTreeWriter writer(buffer);
  // Pre-order with an explicit stack; each entry carries the 32-bit field that receives the
  // offset of the node's record (0: the record just follows the previous one).
  struct Work {
    const TExpToken* Node;
    size_t OffsetField;
  };
  // The root gets OffsetField 0 because no parent field points at it.
  std::vector<Work> stack{{&root, 0}};
  while (!stack.empty()) {
    Work work = stack.back();
    stack.pop_back();
    const TExpToken& node = *work.Node;
    // Fills the parent's placeholder with the offset at which this record begins.
    if (work.OffsetField != 0) writer.Patch(work.OffsetField, uint32_t(writer.Size()));

    writer.Text(node.TokenText);
    writer.U8(legacy_kinds ? LegacyKind(node.TokenKind) : node.TokenKind);
    writer.U8(node.OperatorCode);
    writer.U8(node.OptimizeLevel);
    writer.Text(node.ColumnName);
    writer.U16(uint16_t(node.FieldNumber));
    writer.U32(node.ValueSize());
    writer.Bytes(node.Value(), node.ValueSize());
    writer.U8(node.IsNull ? 1 : 0);
    writer.U32(node.PartialLength);
    writer.U8(node.CaseInsensitive ? 1 : 0);
    writer.U8(node.SpareFlag);
    writer.U8(node.DataType);
    writer.U8(node.SubType);
    writer.U8(node.Scale);
    size_t left_field = writer.Placeholder();
    size_t right_field = writer.Placeholder();
    // Only non-null arguments are counted, matching the ones pushed below, so the written tree has
    // no empty slots.
    uint32_t argument_count = 0;
    for (const std::unique_ptr<TExpToken>& argument : node.Arguments) {
      if (argument) ++argument_count;
    }
    writer.U32(argument_count);
    size_t first_argument_field = writer.Placeholder();

    // Pushed in reverse so that the left subtree is written first, then the right, then the
    // arguments in order.
    bool first = true;
    size_t pushed_from = stack.size();
    for (const std::unique_ptr<TExpToken>& argument : node.Arguments) {
      if (!argument) continue;
      // Only the first argument's offset is stored; the later ones follow the previous argument's
      // subtree and get 0.
      stack.push_back({argument.get(), first ? first_argument_field : 0});
      first = false;
    }
    // Reverses only this node's arguments, so the first is popped first; entries below pushed_from
    // belong to other nodes.
    std::reverse(stack.begin() + std::ptrdiff_t(pushed_from), stack.end());
    if (node.Right) stack.push_back({node.Right.get(), right_field});
    if (node.Left) stack.push_back({node.Left.get(), left_field});
  }
  return buffer;
}

// On failure error_offset holds the offset of the faulting record, or of the leftover bytes; on
// success it stays 0.
std::unique_ptr<TExpToken> ReadExpressionTree(std::span<const uint8_t> data, bool legacy_kinds,
                                              size_t& error_offset) {
  error_offset = 0;
  TTreeReader reader(data);
  std::unique_ptr<TExpToken> root;
  std::vector<TPendingChild> pending;
  uint32_t node_count = 0;
  std::vector<size_t> record_offsets;  // of each node, in pre-order
  auto fail = [&](size_t offset) {
    error_offset = offset;
    return nullptr;
  };

  bool reading_root = true;
  while (reading_root || !pending.empty()) {
    size_t start = reader.Position();
    // These defaults serve the root: no parent, depth 1, and no offset check.
    TPendingChild place{nullptr, 0, true, 0, 1};
    if (!reading_root) {
      place = pending.back();
      pending.pop_back();
      // Each record must stand exactly where the pre-order puts it.
      if (place.HasOffset && place.Offset != start) return fail(start);
    }
    // Limits are checked before each record is read, so an over-deep or oversized tree fails at
    // the first record past the limit.
    if (place.Depth > kMaxExpressionDepth || ++node_count > kMaxExpressionNodes) {
      return fail(start);
    }

    // Kept so that the shape pass below can report a fault at the record of its node.
    record_offsets.push_back(start);
    auto node = std::make_unique<TExpToken>();
    TNodeLinks links;
    // After the record is read, its argument count is bounded by what the remaining bytes could
    // hold at kTreeNodePrefixBytes per record (760 bytes left allow at most 10). The count and the
    // first-argument offset must be both zero or both nonzero.
    if (!ReadNodeRecord(reader, legacy_kinds, *node, links)) return fail(start);
    // Every further node needs a record of its own, which bounds the argument count.
    if (links.ArgumentCount > reader.Remaining() / kTreeNodePrefixBytes ||
        (links.ArgumentCount == 0) != (links.FirstArgumentOffset == 0)) {
      return fail(start);
    }
    TExpToken* raw = node.get();
    // Slots are created empty here and filled as each argument's record is read.
    if (links.ArgumentCount > 0) raw->Arguments.resize(links.ArgumentCount);
    if (reading_root) {
      root = std::move(node);
      reading_root = false;
    } else if (place.Slot == -1) {
      place.Parent->Left = std::move(node);
    } else if (place.Slot == -2) {
      place.Parent->Right = std::move(node);
    } else {
      place.Parent->Arguments[size_t(place.Slot)] = std::move(node);
    }

    uint32_t depth = place.Depth + 1;
    // Arguments are pushed in reverse and left last, so they pop in pre-order: left, right, then
    // the arguments from index 0.
    for (uint32_t i = links.ArgumentCount; i-- > 0;) {
      // Only argument 0 carries the first-argument offset; the later ones are checked by position
      // alone.
      pending.push_back({raw, int32_t(i), i == 0, links.FirstArgumentOffset, depth});
    }
    if (links.RightOffset != 0) pending.push_back({raw, -2, true, links.RightOffset, depth});
    if (links.LeftOffset != 0) pending.push_back({raw, -1, true, links.LeftOffset, depth});
  }
  // Bytes after the last record are a fault, reported at the offset where they start.
  if (!reader.AtEnd()) return fail(reader.Position());

  // Shapes, checked once every child is in place, in pre-order so that a fault is reported at
  // its node's record. The CASE lists stand only as CASE's arguments, and no sub-query is
  // accepted (the nested query does not travel).
  std::vector<const TExpToken*> stack{root.get()};
  // index walks record_offsets in step with this traversal, which visits nodes in the order their
  // records were read.
  size_t index = 0;
  while (!stack.empty()) {
    const TExpToken* node = stack.back();
    stack.pop_back();
    size_t offset = record_offsets[index++];
    if (!HasValidShape(*node) || node->OperatorCode == kOpInSubQuery ||
        node->OperatorCode == kOpNotInSubQuery) {
      return fail(offset);
    }
    // Every argument of CASE must be a WHEN or THEN list, and no argument of any other node may be
    // one.
    const bool is_case = node->TokenKind == kTokenKindFunction && node->OperatorCode == kFnCase;
    for (const TExpToken* child : {node->Left.get(), node->Right.get()}) {
      if (IsCaseList(child, kCaseWhenList) || IsCaseList(child, kCaseThenList)) {
        return fail(offset);
      }
    }
    for (size_t i = node->Arguments.size(); i-- > 0;) {
      const TExpToken* argument = node->Arguments[i].get();
      bool is_list = IsCaseList(argument, kCaseWhenList) || IsCaseList(argument, kCaseThenList);
      if (is_list != is_case) return fail(offset);
      stack.push_back(argument);
    }
    if (node->Right) stack.push_back(node->Right.get());
    if (node->Left) stack.push_back(node->Left.get());
  }
  // A lone list as the root is refused, reported at offset 0, where the root's record starts.
  if (IsCaseList(root.get(), kCaseWhenList) || IsCaseList(root.get(), kCaseThenList)) {
    return fail(0);
  }
  return root;
}

}  // namespace varsek
