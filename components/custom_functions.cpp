/*
 * Keeps the application's custom function definitions as owned items, turns them into engine
 * descriptors, and converts values in both directions around a call. Descriptors map each
 * framework type through EngineFieldTypeOf and raise on an unmapped one, and the encoded table is
 * built from them. At call time FunctionArguments decodes each engine argument's little-endian
 * bytes into a named parameter, and FunctionResult encodes the handler's variant back into bytes.
 */
#include "components/custom_functions.h"

#include <algorithm>
#include <cstring>

#include "components/field_type_map.h"
#include "engine/storage/record_image.h"
#include "engine/util/little_endian.h"
#include "framework/date_time.h"
#include "framework/errors.h"
#include "framework/strings.h"

namespace varsek {

namespace {

constexpr size_t kMaxResultText = 512;  // the engine's value buffer holds 513 bytes

}  // namespace

TVARSEKFunction& TVARSEKFunctions::Add(const std::string& name, TFieldType result_type,
                                       const std::vector<TFieldType>& params) {
  auto function = std::make_unique<TVARSEKFunction>();
  function->SetName(name);
  function->SetResultType(result_type);
  for (TFieldType type : params) function->Params().Add().SetDataType(type);
  items_.push_back(std::move(function));
  // Items are held by unique_ptr, so the returned reference stays valid when more functions are
  // added; Delete or Clear invalidates it.
  return *items_.back();
}

TVARSEKFunction* TVARSEKFunctions::Find(const std::string& name) const {
  for (const auto& function : items_)
    if (SameText(function->Name(), name)) return function.get();
  return nullptr;
}

void TVARSEKFunctions::Assign(const TVARSEKFunctions& other) {
  // Self-assignment is skipped because clearing first would destroy the source; every item is then
  // deep-copied.
  if (&other == this) return;
  items_.clear();
  for (const auto& function : other.items_)
    items_.push_back(std::make_unique<TVARSEKFunction>(*function));
}

std::vector<TCustomFunctionDescriptor> CustomFunctionDescriptors(
    const TVARSEKFunctions& functions) {
  std::vector<TCustomFunctionDescriptor> descriptors;
  for (int i = 0; i < functions.Count(); ++i) {
    const TVARSEKFunction& function = functions[i];
    TCustomFunctionDescriptor descriptor;
    // Longer names are cut, not rejected, so two names equal in their first kMaxNameLength
    // characters give the same descriptor name.
    descriptor.Name = function.Name().substr(0, TCustomFunctionDescriptor::kMaxNameLength);
    const TEngineFieldType result = EngineFieldTypeOf(function.ResultType());
    // A Type of 0 means the framework type has no engine counterpart.
    if (result.Type == 0)
      DatabaseError("No function result type for function '%s'", {function.Name()});
    descriptor.ResultType = result.Type;
    descriptor.ResultSubType = result.SubType;
    for (int p = 0; p < function.Params().Count(); ++p) {
      const TEngineFieldType type = EngineFieldTypeOf(function.Params()[p].DataType());
      if (type.Type == 0)
        DatabaseError("Function parameter data type missing for function '%s'", {function.Name()});
      // Parameters past kMaxParams are still type-checked but left out of the descriptor.
      if (descriptor.Params.size() < TCustomFunctionDescriptor::kMaxParams)
        descriptor.Params.push_back({type.Type, type.SubType});
    }
    descriptors.push_back(std::move(descriptor));
  }
  return descriptors;
}

std::vector<uint8_t> BuildCustomFunctionTable(const TVARSEKFunctions& functions) {
  return EncodeCustomFunctionTable(CustomFunctionDescriptors(functions));
}

namespace {

// One argument's value as a variant (null for NULL and for data too short for its type).
TVariant ArgumentValue(const TCustomFunctionValue& argument) {
  TVariant value = TVariant::Null();
  const std::vector<uint8_t>& data = argument.Data;
  auto has = [&](size_t n) { return data.size() >= n; };
  if (!argument.IsNull) {
    switch (argument.DataType) {
      case kTypeString:
      case kTypeBlob: {
        // A string stops at its first zero byte, or takes all the data when there is none; a BLOB
        // keeps every byte, zeros included.
        const auto zero = std::find(data.begin(), data.end(), uint8_t(0));
        value = TVariant(
            std::string(data.begin(), argument.DataType == kTypeString ? zero : data.end()));
        break;
      }
      case kTypeSmallInt:
        if (has(2)) value = TVariant(le::GetI16(data.data()));
        break;
      case kTypeWord:
        if (has(2)) value = TVariant(int32_t(le::GetU16(data.data())));
        break;
      case kTypeInteger:
        if (has(4)) value = TVariant(le::GetI32(data.data()));
        break;
      case kTypeLargeInt:
        if (has(8)) value = TVariant(le::GetI64(data.data()));
        break;
      case kTypeBoolean:
        if (has(2)) value = TVariant(le::GetU16(data.data()) != 0);
        break;
      case kTypeFloat:
        if (has(8)) value = TVariant(le::GetF64(data.data()));
        break;
      case kTypeBcd:
        // BcdToCurrency gives a fixed-point count of ten-thousandths, so 123450 becomes 12.345.
        if (has(kBcdRecordSize)) value = TVariant(double(BcdToCurrency(data.data())) / 10000.0);
        break;
      case kTypeDate:
        // The engine's date is a day count shifted by kDateDelta onto the framework's date-time
        // scale.
        if (has(4)) value = TVariant::FromDateTime(le::GetI32(data.data()) - kDateDelta);
        break;
      case kTypeTime:
        if (has(4)) value = TVariant::FromDateTime(le::GetI32(data.data()) / kMSecsPerDay);
        break;
      case kTypeTimestamp:
        if (has(8))
          value = TVariant::FromDateTime(le::GetF64(data.data()) / kMSecsPerDay - kDateDelta);
        break;
      default:
        // Any other type passes its raw bytes through as a string.
        value = TVariant(std::string(data.begin(), data.end()));
        break;
    }
  }
  return value;
}

}  // namespace

TVARSEKParams FunctionArguments(const std::vector<TCustomFunctionValue>& arguments) {
  TVARSEKParams params;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const TCustomFunctionValue& argument = arguments[i];
    params
        .CreateParam(FrameworkFieldTypeOf(argument.DataType, argument.SubType),
                     "Param" + std::to_string(i + 1))
        .SetValue(ArgumentValue(argument));
  }
  return params;
}

TCustomFunctionValue FunctionResult(const TVariant& value,
                                    const TCustomFunctionDescriptor& function) {
  TCustomFunctionValue result;
  // The result starts as NULL and stays so for empty, null, array and unhandled variant types,
  // since only put clears IsNull.
  result.IsNull = true;
  if (value.IsEmptyOrNull() || value.IsArray()) return result;
  auto put = [&](uint8_t type, size_t size) {
    result.DataType = type;
    result.SubType = kSubtypeNone;
    result.IsNull = false;
    // put zero-fills the buffer, which supplies the terminating zero byte for the string cases
    // that allocate one byte more than the text.
    result.Data.assign(size, 0);
    return result.Data.data();
  };
  // For a BLOB result the declared subtype is carried over and only a string variant is accepted;
  // any other type gives NULL.
  if (function.ResultType == kTypeBlob) {
    if (value.Type() != TVarType::varString) return result;
    const std::string text = value.AsString();
    uint8_t* out = put(kTypeBlob, text.size() + 1);
    std::memcpy(out, text.data(), text.size());
    result.SubType = function.ResultSubType;
    return result;
  }
  switch (value.Type()) {
    case TVarType::varSmallint:
      le::PutI16(put(kTypeSmallInt, 2), int16_t(value.AsInteger()));
      break;
    case TVarType::varInteger:
      le::PutI32(put(kTypeInteger, 4), value.AsInteger());
      break;
    case TVarType::varInt64:
      le::PutI64(put(kTypeLargeInt, 8), value.AsInt64());
      break;
    case TVarType::varDouble:
      le::PutF64(put(kTypeFloat, 8), value.AsDouble());
      break;
    case TVarType::varDate:
      // Back to engine milliseconds: add kDateDelta, then scale by kMSecsPerDay, the inverse of
      // the timestamp decoding.
      le::PutF64(put(kTypeTimestamp, 8), (value.AsDateTime() + kDateDelta) * kMSecsPerDay);
      break;
    case TVarType::varBoolean:
      le::PutU16(put(kTypeBoolean, 2), value.AsBoolean() ? 1 : 0);
      break;
    case TVarType::varString: {
      std::string text = value.AsString();
      // Longer text is cut, e.g. 600 characters become the first 512 plus the zero byte, 513 bytes
      // in all.
      if (text.size() > kMaxResultText) text.resize(kMaxResultText);
      uint8_t* out = put(kTypeString, text.size() + 1);
      std::memcpy(out, text.data(), text.size());
      break;
    }
    default:
      break;
  }
  return result;
}

}  // namespace varsek
