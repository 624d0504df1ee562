/*
 * Implements the expression-tree node declared in expression_token.h: name lookups for operator
 * codes, the node's value buffer, typed constant setters and getters, deep copy, field-by-field
 * comparison and the search for the leftmost node. Each node owns its value bytes through value_,
 * with value_size_ bytes meaningful out of value_capacity_ allocated. Setters encode numbers with
 * the little-endian helpers, and getters decode them, returning 0 when the buffer is too short.
 * Destruction, cloning and comparison all walk Left, Right and Arguments; destruction uses a work
 * list, while cloning and comparison recurse.
 */
#include "engine/expr/expression_token.h"

#include <algorithm>
#include <cstring>

#include "engine/expr/expression_function_table.h"
#include "engine/storage/field_types.h"
#include "engine/util/little_endian.h"

namespace varsek {

namespace {

// The operators; the functions' names are in their descriptors (expression_function_table.h).
struct TOperatorNameEntry {
  uint8_t Code;
  std::string_view Name;
};

// Searched linearly by OperatorName; several codes share a spelling (kOpNegate and kOpSubtract are
// both "-"), so a name does not lead back to one code.
constexpr TOperatorNameEntry kOperatorNames[] = {
    {kOpEqual, "="},
    {kOpNotEqual, "<>"},
    {kOpGreater, ">"},
    {kOpLess, "<"},
    {kOpGreaterEqual, ">="},
    {kOpLessEqual, "<="},
    {kOpNot, "NOT"},
    {kOpAnd, "AND"},
    {kOpOr, "OR"},
    {kOpNegate, "-"},
    {kOpPlusSign, "+"},
    {kOpAdd, "+"},
    {kOpSubtract, "-"},
    {kOpMultiply, "*"},
    {kOpDivide, "/"},
    {kOpLike, "LIKE"},
    {kOpIn, "IN"},
    {kOpInSubQuery, "IN SELECT"},
    {kOpBetween, "BETWEEN"},
    {kOpNotBetween, "NOT BETWEEN"},
    {kOpNotLike, "NOT LIKE"},
    {kOpNotIn, "NOT IN"},
    {kOpNotInSubQuery, "NOT IN SELECT"},
};

}  // namespace

// The operator table is searched first and the function descriptors only for codes it lacks, e.g.
// kOpMod (72) is absent here and takes its name from FindFunction.
std::string_view OperatorName(uint8_t code) {
  for (const TOperatorNameEntry& entry : kOperatorNames) {
    if (entry.Code == code) return entry.Name;
  }
  const TFunctionDescriptor* function = FindFunction(code);
  return function != nullptr ? function->Name : std::string_view();
}

std::string_view ExtractPartName(uint8_t code) {
  const TFunctionDescriptor* function = FindFunction(code);
  // Only descriptors rendered as EXTRACT carry a part; every other function, and every unknown
  // code, yields an empty view.
  if (function == nullptr || function->Text != TFunctionText::Extract) return {};
  return function->Part;
}

std::string_view OptimizeLevelName(uint8_t level) {
  switch (level) {
    case kPartiallyOptimized:
      return "PARTIALLY-OPTIMIZED";
    case kOptimized:
      return "OPTIMIZED";
    default:
      return "UN-OPTIMIZED";
  }
}

TExpToken::TExpToken(uint8_t kind, uint8_t code, std::string_view text, uint32_t line,
                     uint32_t column)
    : TokenText(text),
      TokenKind(kind),
      OperatorCode(code),
      SourceLine(line),
      SourceColumn(column) {}

TExpToken::~TExpToken() {
  // A leaf returns at once, without building a work list.
  if (!Left && !Right && Arguments.empty()) return;
  // Children are moved onto a work list and freed once they have no children of their own.
  std::vector<std::unique_ptr<TExpToken>> pending;
  auto take_children = [&pending](TExpToken& node) {
    if (node.Left) pending.push_back(std::move(node.Left));
    if (node.Right) pending.push_back(std::move(node.Right));
    for (std::unique_ptr<TExpToken>& argument : node.Arguments) {
      if (argument) pending.push_back(std::move(argument));
    }
    node.Arguments.clear();
  };
  // Every node popped below has its children moved out before it is destroyed at the end of its
  // iteration, so its own destructor takes the early return and the stack never grows with the
  // tree's height.
  take_children(*this);
  while (!pending.empty()) {
    std::unique_ptr<TExpToken> node = std::move(pending.back());
    pending.pop_back();
    take_children(*node);
  }
}

void TExpToken::SetValueSize(uint32_t size) {
  // Example: capacity 0, size 10 gives a zeroed 1016-byte buffer; then size 20 only zeroes bytes
  // 10 to 19; size 2000 reallocates to exactly 2000 and copies the old bytes. A smaller size keeps
  // the buffer and its bytes.
  if (size > value_capacity_) {
    uint32_t capacity = std::max(size, kMinValueBufferSize);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]());
    if (value_size_ > 0) std::memcpy(buffer.get(), value_.get(), value_size_);
    value_ = std::move(buffer);
    value_capacity_ = capacity;
  } else if (size > value_size_) {
    std::memset(value_.get() + value_size_, 0, size - value_size_);
  }
  value_size_ = size;
}

void TExpToken::SetValue(const void* bytes, uint32_t size) {
  // The old bytes are not copied because the new ones overwrite them; a large enough buffer is
  // reused, and bytes past size keep their earlier contents.
  if (size > value_capacity_) {
    value_.reset(new uint8_t[size]);
    value_capacity_ = size;
  }
  if (size > 0) std::memcpy(value_.get(), bytes, size);
  value_size_ = size;
}

void TExpToken::SetNullValue() {
  DataType = 0;
  SubType = kSubtypeNone;
  Scale = 0;
  // The buffer and its capacity are kept; only the size drops to 0.
  value_size_ = 0;
  IsNull = true;
}

void TExpToken::SetStringValue(std::string_view text) {
  DataType = kTypeString;
  SubType = kSubtypeNone;
  Scale = 0;
  // One extra byte for the terminating zero: "abc" gives value_size_ 4 with bytes 'a','b','c',0,
  // and an empty string gives a single zero byte.
  if (text.size() + 1 > value_capacity_) {
    value_.reset(new uint8_t[text.size() + 1]);
    value_capacity_ = uint32_t(text.size() + 1);
  }
  if (!text.empty()) std::memcpy(value_.get(), text.data(), text.size());
  value_[text.size()] = 0;
  value_size_ = uint32_t(text.size() + 1);
  IsNull = false;
}

void TExpToken::SetScalarValue(const uint8_t* bytes, uint32_t size, uint8_t data_type) {
  SetValue(bytes, size);
  DataType = data_type;
  SubType = kSubtypeNone;
  Scale = 0;
  IsNull = false;
}

void TExpToken::SetBooleanValue(bool value) {
  uint8_t bytes[2];
  // Two bytes, 1 or 0 in little-endian order.
  le::PutU16(bytes, value ? 1 : 0);
  SetScalarValue(bytes, sizeof bytes, kTypeBoolean);
}

void TExpToken::SetIntegerValue(int32_t value) {
  uint8_t bytes[4];
  le::PutI32(bytes, value);
  SetScalarValue(bytes, sizeof bytes, kTypeInteger);
}

void TExpToken::SetLargeIntValue(int64_t value) {
  uint8_t bytes[8];
  le::PutI64(bytes, value);
  SetScalarValue(bytes, sizeof bytes, kTypeLargeInt);
}

void TExpToken::SetFloatValue(double value) {
  uint8_t bytes[8];
  le::PutF64(bytes, value);
  SetScalarValue(bytes, sizeof bytes, kTypeFloat);
}

std::string_view TExpToken::StringValue() const {
  if (value_size_ == 0) return {};
  const char* text = reinterpret_cast<const char*>(value_.get());
  // Stops at the first zero byte; when no zero is found the view covers all value_size_ bytes.
  const void* zero = std::memchr(text, 0, value_size_);
  return std::string_view(text, zero ? static_cast<const char*>(zero) - text : value_size_);
}

// Any nonzero 16-bit value reads as true.
bool TExpToken::BooleanValue() const { return value_size_ >= 2 && le::GetU16(value_.get()) != 0; }

int32_t TExpToken::IntegerValue() const { return value_size_ >= 4 ? le::GetI32(value_.get()) : 0; }

int64_t TExpToken::LargeIntValue() const { return value_size_ >= 8 ? le::GetI64(value_.get()) : 0; }

double TExpToken::FloatValue() const { return value_size_ >= 8 ? le::GetF64(value_.get()) : 0.0; }

std::unique_ptr<TExpToken> TExpToken::Clone() const {
  auto copy =
      std::make_unique<TExpToken>(TokenKind, OperatorCode, TokenText, SourceLine, SourceColumn);
  // Parent is not copied, so the copy is a root; SourceTable and SubQuery are copied as pointers
  // and so point at the same objects as the original.
  copy->OptimizeLevel = OptimizeLevel;
  copy->ColumnName = ColumnName;
  copy->FieldNumber = FieldNumber;
  copy->TableQualifier = TableQualifier;
  copy->SourceTable = SourceTable;
  copy->SubQuery = SubQuery;
  copy->IsNull = IsNull;
  copy->PartialLength = PartialLength;
  copy->CaseInsensitive = CaseInsensitive;
  copy->SpareFlag = SpareFlag;
  copy->DataType = DataType;
  copy->SubType = SubType;
  copy->Scale = Scale;
  if (value_size_ > 0) copy->SetValue(value_.get(), value_size_);
  if (Left) {
    copy->Left = Left->Clone();
    copy->Left->Parent = copy.get();
  }
  if (Right) {
    copy->Right = Right->Clone();
    copy->Right->Parent = copy.get();
  }
  copy->Arguments.reserve(Arguments.size());
  for (const std::unique_ptr<TExpToken>& argument : Arguments) {
    // Null argument slots stay null so that argument positions match the original.
    copy->Arguments.push_back(argument ? argument->Clone() : nullptr);
    if (argument) copy->Arguments.back()->Parent = copy.get();
  }
  return copy;
}

bool TExpToken::SameFields(const TExpToken& other) const {
  // SourceLine, SourceColumn, TableQualifier, SourceTable, SubQuery and Parent are left out, so
  // two nodes parsed at different positions still compare equal.
  return TokenText == other.TokenText && TokenKind == other.TokenKind &&
         OperatorCode == other.OperatorCode && OptimizeLevel == other.OptimizeLevel &&
         ColumnName == other.ColumnName && FieldNumber == other.FieldNumber &&
         value_size_ == other.value_size_ &&
         (value_size_ == 0 || std::memcmp(value_.get(), other.value_.get(), value_size_) == 0) &&
         IsNull == other.IsNull && PartialLength == other.PartialLength &&
         CaseInsensitive == other.CaseInsensitive && SpareFlag == other.SpareFlag &&
         DataType == other.DataType && SubType == other.SubType && Scale == other.Scale;
}

bool SameTree(const TExpToken* a, const TExpToken* b) {
  if (a == nullptr || b == nullptr) return a == b;
  // The argument counts are checked before recursing so that the loop below can index both
  // vectors; recursion makes the stack depth follow the tree's height.
  if (!a->SameFields(*b) || a->Arguments.size() != b->Arguments.size()) return false;
  if (!SameTree(a->Left.get(), b->Left.get()) || !SameTree(a->Right.get(), b->Right.get())) {
    return false;
  }
  for (size_t i = 0; i < a->Arguments.size(); ++i) {
    if (!SameTree(a->Arguments[i].get(), b->Arguments[i].get())) return false;
  }
  return true;
}

const TExpToken& LeftmostToken(const TExpToken& node) {
  const TExpToken* current = &node;
  for (;;) {
    // Binary and compare nodes follow Left and extended nodes their first argument; unary nodes
    // and functions stop, since their own text comes first. Example: for a + b * c the root's Left
    // is a, which is returned; for x BETWEEN 1 AND 2 the first argument x is returned.
    if ((current->TokenKind == kTokenKindBinary || current->TokenKind == kTokenKindCompare) &&
        current->Left) {
      current = current->Left.get();
    } else if (current->TokenKind == kTokenKindExtended && !current->Arguments.empty() &&
               current->Arguments.front()) {
      current = current->Arguments.front().get();
    } else {
      return *current;
    }
  }
}

}  // namespace varsek
