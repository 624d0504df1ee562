/*
 * Converts between a query's named parameters and the flat parameter block that a statement binds,
 * and keeps the per-name value, type and null state that parameters share. EntryOf turns each
 * parameter into a typed, sized entry. ToBlock lays the entries out as descriptors, a values
 * buffer of null flag plus bytes, and a list of BLOB data. FromBlock rebuilds parameters from a
 * block through ValueFromBlock. TVARSEKParam's accessors all go through Shared, so that every
 * parameter of a name reads and writes the first parameter with that name.
 */
#include "components/query_params.h"

#include <cmath>
#include <optional>

#include "components/field_type_map.h"
#include "engine/storage/field_types.h"
#include "engine/util/bcd.h"
#include "engine/util/little_endian.h"
#include "framework/date_time.h"
#include "framework/errors.h"
#include "framework/strings.h"

namespace varsek {

namespace {

inline constexpr const char* kValuesTooLarge = "Parameter values exceed %s bytes";
inline constexpr const char* kDamagedBlock = "Parameter block is damaged";
inline constexpr const char* kValueTooLarge = "Value of parameter '%s' is too large";

// Longer texts of the String types travel as memo BLOBs.
constexpr size_t kMaxStringParameter = 512;
// A BLOB parameter's slot in the values buffer holds two little-endian 32-bit numbers: the data
// length, then the index of the data in the block's Blobs list.
constexpr uint16_t kBlobValueSize = 8;
// BCD parameters carry four decimal places, which is why the conversions in both directions scale
// by 10000.
constexpr uint8_t kBcdParameterScale = 4;

// Picks a framework type for a parameter whose type is still ftUnknown when SetValue gives it its
// first value. Any variant type not listed here stays ftUnknown, and EntryOf then rejects the
// parameter.
TFieldType TypeOfVariant(const TVariant& value) {
  switch (value.Type()) {
    case TVarType::varSmallint:
      return TFieldType::ftSmallint;
    case TVarType::varInteger:
      return TFieldType::ftInteger;
    case TVarType::varInt64:
      return TFieldType::ftLargeint;
    case TVarType::varDouble:
      return TFieldType::ftFloat;
    case TVarType::varDate:
      return TFieldType::ftDateTime;
    case TVarType::varString:
      return TFieldType::ftString;
    case TVarType::varBoolean:
      return TFieldType::ftBoolean;
    default:
      return TFieldType::ftUnknown;
  }
}

bool IsTextType(TFieldType type) {
  return type == TFieldType::ftString || type == TFieldType::ftFixedChar ||
         type == TFieldType::ftWideString;
}

// Types that travel as a BLOB reference instead of inline bytes.
bool IsBlobParamType(TFieldType type) {
  switch (type) {
    case TFieldType::ftBlob:
    case TFieldType::ftMemo:
    case TFieldType::ftGraphic:
    case TFieldType::ftFmtMemo:
    case TFieldType::ftParadoxOle:
    case TFieldType::ftDBaseOle:
    case TFieldType::ftTypedBinary:
      return true;
    default:
      return false;
  }
}

// The bytes of a Bytes or VarBytes value: a variant array of byte values, or a text's bytes.
std::string BytesOf(const TVariant& value) {
  if (value.Type() == TVarType::varString) return value.AsString();
  std::string bytes;
  if (!value.IsArray()) return bytes;
  // Each item is cut to its low byte, so an item of 300 is stored as 44.
  for (const TVariant& item : value.Items()) bytes += char(uint8_t(item.AsInteger()));
  return bytes;
}

// One parameter as its block entry: the descriptor's type, subtype and size, and the bytes.
struct TEntry {
  uint8_t Type = 0;
  uint8_t SubType = 0;
  uint16_t Size = 0;
  bool HasValue = false;
  std::string Bytes;  // Size bytes, or the BLOB's data for a BLOB value
  bool Blob = false;
};

// A null parameter still gets the full fixed size, filled with zeros, so a parameter's slot in the
// block does not depend on whether it has a value.
TEntry EntryOf(const TVARSEKParam& param) {
  const TFieldType type = param.DataType();
  if (type == TFieldType::ftUnknown) DatabaseError(msg::kUnknownFieldType, {param.Name()});
  const TEngineFieldType engine = EngineFieldTypeOf(type);
  // The engine's own types only (the codes above VarBytes stand for types no field has, but
  // LargeInt); the Oracle BLOBs have no form a statement takes.
  const bool passable = engine.Type != 0 &&
                        (engine.Type <= kTypeVarBytes || engine.Type == kTypeLargeInt) &&
                        type != TFieldType::ftOraBlob && type != TFieldType::ftOraClob;
  if (!passable) DatabaseError(msg::kUnsupportedFieldType, {param.Name()});
  TEntry entry;
  entry.Type = engine.Type;
  entry.SubType = engine.SubType;
  const TVariant value = param.Value();
  const bool null = param.IsNull();
  // Sizes the entry and zero-fills its bytes, which the little-endian writers below then overwrite
  // in place.
  auto fixed = [&](uint16_t size) {
    entry.Size = size;
    entry.Bytes.assign(size, '\0');
  };
  auto bytes = [&] { return reinterpret_cast<uint8_t*>(entry.Bytes.data()); };
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftWord:
      fixed(2);
      if (!null) le::PutU16(bytes(), uint16_t(value.AsInteger()));
      break;
    case TFieldType::ftBoolean:
      fixed(2);
      // True is stored with every bit set, false as zero; reading back treats any nonzero value as
      // true.
      if (!null) le::PutU16(bytes(), value.AsBoolean() ? 0xFFFF : 0);
      break;
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
      fixed(4);
      if (!null) le::PutU32(bytes(), uint32_t(value.AsInteger()));
      break;
    case TFieldType::ftDate:
      fixed(4);
      if (!null) le::PutU32(bytes(), uint32_t(DateTimeToDateNumber(value.AsDateTime())));
      break;
    case TFieldType::ftTime:
      fixed(4);
      if (!null) le::PutU32(bytes(), uint32_t(DateTimeToTimeMSecs(value.AsDateTime())));
      break;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
      fixed(8);
      if (!null) le::PutF64(bytes(), value.AsDouble());
      break;
    case TFieldType::ftDateTime:
      fixed(8);
      if (!null) le::PutF64(bytes(), DateTimeToTimeStamp(value.AsDateTime()));
      break;
    case TFieldType::ftLargeint:
      fixed(8);
      if (!null) le::PutU64(bytes(), uint64_t(value.AsInt64()));
      break;
    case TFieldType::ftBCD:
      fixed(uint16_t(bcd::kSize));
      // Rounds to four decimals, for example 12.34567 becomes llround(123456.7) = 123457, which
      // stands for 12.3457.
      if (!null)
        CurrencyToBcd(int64_t(std::llround(value.AsDouble() * 10000.0)), kBcdParameterScale,
                      bytes());
      break;
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes: {
      // A null Bytes value has size 0, with no bytes in the buffer.
      std::string data = null ? std::string() : BytesOf(value);
      if (data.size() > UINT16_MAX) DatabaseError(kValueTooLarge, {param.Name()});
      entry.Size = uint16_t(data.size());
      entry.Bytes = std::move(data);
      break;
    }
    default:
      if (IsTextType(type) || type == TFieldType::ftGuid) {
        std::string text = null ? std::string() : value.AsString();
        // A text longer than kMaxStringParameter is turned into a memo BLOB. A GUID always stays
        // inline, whatever its length.
        if (type != TFieldType::ftGuid && text.size() > kMaxStringParameter) {
          entry.Type = kTypeBlob;
          entry.SubType = kSubtypeMemo;
          entry.Size = kBlobValueSize;
          entry.Blob = true;
          entry.Bytes = std::move(text);
        } else {
          // The slot holds the text plus a terminating zero, and its size must fit 16 bits, so a
          // text of 65535 characters is refused.
          if (text.size() >= UINT16_MAX) DatabaseError(kValueTooLarge, {param.Name()});
          entry.Size = uint16_t(text.size() + 1);
          entry.Bytes = std::move(text);
          entry.Bytes.resize(entry.Size, '\0');
        }
      } else if (IsBlobParamType(type)) {
        entry.Size = kBlobValueSize;
        entry.Blob = true;
        // A BLOB value's bytes are kept in the entry and moved to the block's Blobs list by
        // ToBlock.
        if (!null) entry.Bytes = value.AsString();
      } else {
        DatabaseError(msg::kUnsupportedFieldType, {param.Name()});
      }
      break;
  }
  entry.HasValue = !null;
  // A String value loses its trailing blanks (a fixed one keeps them) and an empty text
  // travels as null.
  if (!null && entry.Type == kTypeString && entry.SubType != kSubtypeFixedChar) {
    // The text ends at the first zero byte or at the end of the buffer. The zeros written over the
    // blanks keep the slot's size unchanged: "ab  " keeps size 5 but holds "ab".
    size_t length = entry.Bytes.find('\0');
    if (length == std::string::npos) length = entry.Bytes.size();
    while (length > 0 && entry.Bytes[length - 1] == ' ') entry.Bytes[--length] = '\0';
    // A text of blanks only, such as "   ", ends up with HasValue false and is written with a null
    // flag.
    entry.HasValue = length > 0;
  }
  return entry;
}

// The block's value of parameter i as a variant of the framework type.
TVariant ValueFromBlock(const TParameterBlock& block, size_t i, TFieldType type) {
  const TFieldDescriptor& descriptor = block.Descriptors[i];
  const uint8_t* value = block.ValueOf(i);
  const uint16_t size = descriptor.PhysicalSize;
  // A String entry that ToBlock turned into a memo still has a String parameter type, so the
  // block's BLOB test comes before the type switch.
  if (descriptor.FieldType == kTypeBlob && size == kBlobValueSize)
    return TVariant(std::string(block.BlobOf(i)));
  // A descriptor too short for its type gives a null variant instead of a read past the slot.
  auto need = [&](uint16_t bytes) { return size >= bytes; };
  switch (descriptor.FieldType) {
    case kTypeString: {
      std::string_view text(reinterpret_cast<const char*>(value), size);
      // The text is cut at its first zero byte, which removes the terminator and any padding that
      // EntryOf wrote.
      return TVariant(std::string(text.substr(0, text.find('\0'))));
    }
    case kTypeSmallInt:
      return need(2) ? TVariant(le::GetI16(value)) : TVariant::Null();
    case kTypeWord:
      return need(2) ? TVariant(int32_t(le::GetU16(value))) : TVariant::Null();
    case kTypeBoolean:
      return need(2) ? TVariant(le::GetU16(value) != 0) : TVariant::Null();
    case kTypeInteger:
      return need(4) ? TVariant(le::GetI32(value)) : TVariant::Null();
    case kTypeDate:
      return need(4) ? TVariant::FromDateTime(DateNumberToDateTime(le::GetI32(value)))
                     : TVariant::Null();
    case kTypeTime:
      return need(4) ? TVariant::FromDateTime(TimeMSecsToDateTime(le::GetI32(value)))
                     : TVariant::Null();
    case kTypeFloat:
      return need(8) ? TVariant(le::GetF64(value)) : TVariant::Null();
    case kTypeTimestamp:
      return need(8) ? TVariant::FromDateTime(TimeStampToDateTime(le::GetF64(value)))
                     : TVariant::Null();
    case kTypeLargeInt:
      return need(8) ? TVariant(le::GetI64(value)) : TVariant::Null();
    case kTypeBcd:
      return need(uint16_t(bcd::kSize)) ? TVariant(double(BcdToCurrency(value)) / 10000.0)
                                        : TVariant::Null();
    default:  // Bytes, VarBytes and anything else: the bytes as they are
      (void)type;
      return TVariant(std::string(reinterpret_cast<const char*>(value), size));
  }
}

}  // namespace

// --- TVARSEKParam
// ---------------------------------------------------------------------------------

TVARSEKParam& TVARSEKParam::Shared() {
  // An unnamed parameter, or one outside a collection, is its own shared parameter.
  if (owner_ == nullptr || name_.empty()) return *this;
  TVARSEKParam* first = owner_->FindParam(name_);
  return first ? *first : *this;
}

namespace {

// The value in the variant form of a type; none when the type has none or the value does not
// convert.
std::optional<TVariant> ConvertedValue(const TVariant& value, TFieldType type) {
  // The As* conversions can throw for a value of another form. The exception is caught here, so
  // SetDataType clears such a value instead of failing.
  try {
    switch (type) {
      case TFieldType::ftString:
      case TFieldType::ftFixedChar:
      case TFieldType::ftWideString:
      case TFieldType::ftMemo:
      case TFieldType::ftFmtMemo:
      case TFieldType::ftGuid:
        return TVariant(value.AsString());
      case TFieldType::ftSmallint:
        return TVariant(int16_t(value.AsInteger()));
      case TFieldType::ftInteger:
      case TFieldType::ftWord:
      case TFieldType::ftAutoInc:
        return TVariant(value.AsInteger());
      case TFieldType::ftLargeint:
        return TVariant(value.AsInt64());
      case TFieldType::ftFloat:
      case TFieldType::ftCurrency:
      case TFieldType::ftBCD:
        return TVariant(value.AsDouble());
      case TFieldType::ftBoolean:
        return TVariant(value.AsBoolean());
      case TFieldType::ftDate:
      case TFieldType::ftTime:
      case TFieldType::ftDateTime:
        return TVariant::FromDateTime(value.AsDateTime());
      default:
        return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;  // a value of another form: cleared
  }
}

}  // namespace

// The type is set on the shared parameter, so every parameter of that name changes type together.
void TVARSEKParam::SetDataType(TFieldType value) {
  TVARSEKParam& shared = Shared();
  shared.data_type_ = value;
  const TComponent* owner = owner_ != nullptr ? owner_->OwnerComponent() : nullptr;
  if (!shared.null_ && owner != nullptr && owner->Designing()) {
    if (std::optional<TVariant> converted = ConvertedValue(shared.value_, value)) {
      // null_ stays false, so the converted value keeps the parameter non-null.
      shared.value_ = *std::move(converted);
      return;
    }
  }
  shared.value_ = TVariant();
  shared.null_ = true;
}

TVariant TVARSEKParam::Value() const {
  const TVARSEKParam& shared = Shared();
  return shared.null_ ? TVariant::Null() : shared.value_;
}

void TVARSEKParam::SetValue(const TVariant& value) {
  TVARSEKParam& shared = Shared();
  // Only the first value decides the type of an untyped parameter. A later value of another
  // variant type keeps the earlier type.
  if (shared.data_type_ == TFieldType::ftUnknown) shared.data_type_ = TypeOfVariant(value);
  shared.null_ = value.IsEmptyOrNull();
  shared.value_ = shared.null_ ? TVariant() : value;
  // bound_ is set even when the new value is null.
  shared.bound_ = true;
}

void TVARSEKParam::Clear() {
  TVARSEKParam& shared = Shared();
  shared.value_ = TVariant();
  shared.null_ = true;
}

// --- TVARSEKParams
// --------------------------------------------------------------------------------

TVARSEKParam& TVARSEKParams::CreateParam(TFieldType data_type, const std::string& name) {
  // The new parameter points at this collection, so Shared looks names up here, and a copy made by
  // Assign refers to its own collection.
  return *items_.emplace_back(std::make_unique<TVARSEKParam>(this, name, data_type));
}

TVARSEKParam* TVARSEKParams::FindParam(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (const auto& item : items_)
    if (SameText(item->name_, name)) return item.get();
  return nullptr;
}

TVARSEKParam& TVARSEKParams::ParamByName(const std::string& name) const {
  TVARSEKParam* param = FindParam(name);
  if (param == nullptr) DatabaseError(msg::kParameterNotFound, {name});
  return *param;
}

// Each item's own fields are copied, including those of later duplicates, so the copy shares per
// name just as the source does.
void TVARSEKParams::Assign(const TVARSEKParams& other) {
  items_.clear();
  for (const auto& item : other.items_) {
    TVARSEKParam& copy = CreateParam(item->data_type_, item->name_);
    copy.value_ = item->value_;
    copy.null_ = item->null_;
    copy.bound_ = item->bound_;
  }
}

void TVARSEKParams::AssignValues(const TVARSEKParams& other) {
  for (const auto& item : items_) {
    const TVARSEKParam* source = other.FindParam(item->name_);
    // A later parameter of a duplicate name is skipped: its own fields are never read, and its
    // shared first parameter is updated in its own turn.
    if (source == nullptr || &item->Shared() != item.get()) continue;
    // The source is read through Shared, so a duplicate name in the other collection gives the
    // value of its first parameter.
    const TVARSEKParam& from = source->Shared();
    item->data_type_ = from.data_type_;
    item->value_ = from.value_;
    item->null_ = from.null_;
    item->bound_ = from.bound_;
  }
}

TParameterBlock TVARSEKParams::ToBlock() const {
  // Every entry is made (and so checked) before the first descriptor.
  std::vector<TEntry> entries;
  entries.reserve(items_.size());
  size_t total = 0;
  for (const auto& item : items_) {
    entries.push_back(EntryOf(*item));
    // Each entry takes its size plus one byte for the null flag that precedes it in the buffer.
    total += size_t(entries.back().Size) + 1;
  }
  // Offsets are 16-bit in a descriptor: a larger buffer cannot be described.
  if (total > UINT16_MAX + size_t(1))
    DatabaseError(kValuesTooLarge, {std::to_string(UINT16_MAX + 1)});
  TParameterBlock block;
  block.Values.reserve(total);
  for (size_t i = 0; i < entries.size(); ++i) {
    TEntry& entry = entries[i];
    TFieldDescriptor descriptor;
    descriptor.FieldNumber = int16_t(i + 1);
    // A descriptor's name holds at most 60 characters, so longer names are cut.
    descriptor.FieldName = items_[i]->name_.substr(0, 60);
    descriptor.FieldType = entry.Type;
    descriptor.FieldSubType = entry.SubType;
    descriptor.PhysicalSize = entry.Size;
    descriptor.ScaleCopy = entry.Type == kTypeBcd ? kBcdParameterScale : 0;
    // The offset points at the entry's null flag byte, and the value bytes follow it.
    descriptor.FieldOffset = uint16_t(block.Values.size());
    block.Values.push_back(entry.HasValue ? 1 : 0);
    if (entry.Blob) {
      // A null BLOB keeps a slot of eight zero bytes and adds nothing to Blobs.
      uint8_t value[kBlobValueSize] = {};
      if (entry.HasValue) {
        le::PutU32(value, uint32_t(entry.Bytes.size()));
        le::PutU32(value + 4, uint32_t(block.Blobs.size()));
        block.Blobs.push_back(std::move(entry.Bytes));
      }
      block.Values.insert(block.Values.end(), value, value + kBlobValueSize);
    } else {
      block.Values.insert(block.Values.end(), entry.Bytes.begin(), entry.Bytes.end());
    }
    block.Descriptors.push_back(std::move(descriptor));
  }
  return block;
}

void TVARSEKParams::FromBlock(const TParameterBlock& block) {
  // A block that fails Sound is refused before the collection is cleared, so the current
  // parameters survive a damaged block.
  if (!block.Sound()) DatabaseError(kDamagedBlock);
  items_.clear();
  for (size_t i = 0; i < block.Descriptors.size(); ++i) {
    const TFieldDescriptor& descriptor = block.Descriptors[i];
    TVARSEKParam& param = CreateParam(
        FrameworkFieldTypeOf(descriptor.FieldType, descriptor.FieldSubType), descriptor.FieldName);
    // A parameter without a value keeps the defaults from CreateParam: null and not bound.
    if (block.HasValue(i)) {
      param.value_ = ValueFromBlock(block, i, param.data_type_);
      param.null_ = false;
      param.bound_ = true;
    }
  }
}

}  // namespace varsek
