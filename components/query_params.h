// TVARSEKParams: the parameters of a query (also of custom function calls and server
// procedures), a collection of TVARSEKParam items with a name, a framework type and a value.
// Parameters of the same name share one value, type and null flag: each refers to the first
// parameter of the collection with its name (compared without regard to case). A parameter
// without a name (a "?" written as such) stands for itself.
//
// ToBlock and FromBlock convert between the collection and the parameter block a statement
// binds (engine/sql/parameter_block.h).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/parameter_block.h"
#include "framework/component.h"
#include "framework/field_types.h"
#include "framework/variant.h"

namespace varsek {

class TVARSEKParams;

class TVARSEKParam {
 public:
  TVARSEKParam(TVARSEKParams* owner, std::string name, TFieldType data_type)
      : owner_(owner), name_(std::move(name)), data_type_(data_type) {}

  const std::string& Name() const { return name_; }
  void SetName(const std::string& value) { name_ = value; }
  TFieldType DataType() const { return Shared().data_type_; }
  // Clears the value; only at design time (of the component owning the collection) a value is
  // converted to the new type instead, and cleared when it does not convert or the type has no
  // variant form.
  void SetDataType(TFieldType value);
  // Null (TVariant::Null()) while the parameter has no value.
  TVariant Value() const;
  // An empty or null variant makes the parameter null; with DataType ftUnknown the type is
  // taken from the variant's.
  void SetValue(const TVariant& value);
  bool IsNull() const { return Shared().null_; }
  // Whether a value was ever assigned.
  bool Bound() const { return Shared().bound_; }
  void SetBound(bool value) { Shared().bound_ = value; }
  void Clear();

 private:
  friend class TVARSEKParams;
  // The first parameter of the collection with this name (this one when unnamed).
  TVARSEKParam& Shared();
  const TVARSEKParam& Shared() const { return const_cast<TVARSEKParam*>(this)->Shared(); }

  TVARSEKParams* owner_;
  std::string name_;
  TFieldType data_type_ = TFieldType::ftUnknown;
  TVariant value_;
  bool null_ = true;
  bool bound_ = false;
};

class TVARSEKParams {
 public:
  TVARSEKParams() = default;
  TVARSEKParams(const TVARSEKParams& other) { Assign(other); }
  TVARSEKParams& operator=(const TVARSEKParams& other) {
    if (this != &other) Assign(other);
    return *this;
  }

  int Count() const { return int(items_.size()); }
  TVARSEKParam& operator[](int index) { return *items_.at(size_t(index)); }
  const TVARSEKParam& operator[](int index) const { return *items_.at(size_t(index)); }
  TVARSEKParam& CreateParam(TFieldType data_type, const std::string& name);
  // By name without regard to case; nullptr when absent (and for an empty name).
  TVARSEKParam* FindParam(const std::string& name) const;
  // "Parameter '%s' nicht gefunden" when absent.
  TVARSEKParam& ParamByName(const std::string& name) const;
  void Clear() { items_.clear(); }
  // The component owning the collection (a query), whose design state SetDataType asks; not
  // copied by Assign.
  void SetOwnerComponent(const TComponent* owner) { owner_component_ = owner; }
  const TComponent* OwnerComponent() const { return owner_component_; }
  // A copy of the other's items: names, types, values and flags.
  void Assign(const TVARSEKParams& other);
  // Every parameter takes the type and value of the other's parameter of the same name.
  void AssignValues(const TVARSEKParams& other);

  // The parameter block of the collection in order. "Typ für Feld '%s' ist unbekannt" for a
  // parameter of type ftUnknown, "Der Typ von Feld '%s' wird nicht unterstützt" for a type
  // that cannot be passed; the sizes of all are checked before the block is made.
  TParameterBlock ToBlock() const;
  // Replaces the collection by the block's parameters (names and types from the descriptors,
  // values where the null flag is set).
  void FromBlock(const TParameterBlock& block);

 private:
  friend class TVARSEKParam;
  std::vector<std::unique_ptr<TVARSEKParam>> items_;
  const TComponent* owner_component_ = nullptr;
};

}  // namespace varsek
