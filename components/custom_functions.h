// Custom function definitions: the functions the application offers to filter and SQL
// expressions (TVARSEKFunctions of TVARSEKFunction items), the table of engine descriptors built
// from them at engine activation, and the conversion of arguments and results between the
// engine's value form and variants.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/query_params.h"
#include "engine/core/data_engine.h"
#include "framework/field_types.h"
#include "framework/variant.h"

namespace varsek {

class TVARSEKEngine;

class TVARSEKFunctionParam {
 public:
  TFieldType DataType() const { return data_type_; }
  void SetDataType(TFieldType v) { data_type_ = v; }

 private:
  TFieldType data_type_ = TFieldType::ftUnknown;
};

class TVARSEKFunctionParams {
 public:
  int Count() const { return int(items_.size()); }
  TVARSEKFunctionParam& Add() { return items_.emplace_back(); }
  TVARSEKFunctionParam& operator[](int index) { return items_.at(size_t(index)); }
  const TVARSEKFunctionParam& operator[](int index) const { return items_.at(size_t(index)); }
  void Clear() { items_.clear(); }

 private:
  std::vector<TVARSEKFunctionParam> items_;
};

class TVARSEKFunction {
 public:
  const std::string& Name() const { return name_; }
  void SetName(const std::string& v) { name_ = v; }
  TFieldType ResultType() const { return result_type_; }
  void SetResultType(TFieldType v) { result_type_ = v; }
  TVARSEKFunctionParams& Params() { return params_; }
  const TVARSEKFunctionParams& Params() const { return params_; }

 private:
  std::string name_;
  TFieldType result_type_ = TFieldType::ftUnknown;
  TVARSEKFunctionParams params_;
};

class TVARSEKFunctions {
 public:
  TVARSEKFunctions() = default;
  TVARSEKFunctions(const TVARSEKFunctions& other) { Assign(other); }
  TVARSEKFunctions& operator=(const TVARSEKFunctions& other) {
    Assign(other);
    return *this;
  }
  int Count() const { return int(items_.size()); }
  TVARSEKFunction& Add(const std::string& name, TFieldType result_type,
                       const std::vector<TFieldType>& params = {});
  TVARSEKFunction& operator[](int index) const { return *items_.at(size_t(index)); }
  // By name without regard to case; nullptr when absent.
  TVARSEKFunction* Find(const std::string& name) const;
  void Delete(int index) { items_.erase(items_.begin() + index); }
  void Clear() { items_.clear(); }
  void Assign(const TVARSEKFunctions& other);

 private:
  std::vector<std::unique_ptr<TVARSEKFunction>> items_;
};

// The engine's descriptor of each function (name cut to 128 characters, types mapped to the
// engine's): "No function result type for function '%s'" without a result type, "Function
// parameter data type missing for function '%s'" for a parameter without one.
std::vector<TCustomFunctionDescriptor> CustomFunctionDescriptors(const TVARSEKFunctions& functions);
// The table handed to the engine at activation (EncodeCustomFunctionTable's format).
std::vector<uint8_t> BuildCustomFunctionTable(const TVARSEKFunctions& functions);

// The arguments of a call as parameters: one per argument, named "Param1", "Param2", ..., with
// the argument's framework type and value (null when the engine passed NULL).
TVARSEKParams FunctionArguments(const std::vector<TCustomFunctionValue>& arguments);
// The handler's variant as the engine's result value: empty or null gives NULL; a BLOB or memo
// function accepts only a string (its bytes and a zero byte); otherwise by the variant's type
// (SmallInt, Integer, LargeInt, Float, Timestamp in milliseconds, Boolean, String of at most
// 512 characters). The engine converts it into the function's declared type.
TCustomFunctionValue FunctionResult(const TVariant& value,
                                    const TCustomFunctionDescriptor& function);

// The engine component's OnCustomFunction: the function's name, its arguments as parameters
// (ParamByName("Param1"), ...) and the result.
using TVARSEKCustomFunctionEvent =
    std::function<void(TVARSEKEngine& sender, const std::string& function_name,
                       TVARSEKParams& function_params, TVariant& result)>;

}  // namespace varsek
