// TFieldDefs and TIndexDefs: the definitions of a dataset's fields and indexes. Names compare
// without regard to case.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/field_types.h"

namespace varsek {

class TDataSet;
class TField;

class TFieldDefs;
class TIndexDefs;

// Every setter of a definition tells its collection that the definitions changed.
class TFieldDef {
 public:
  TFieldDef() = default;
  virtual ~TFieldDef() = default;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& v);
  TFieldType DataType() const { return data_type_; }
  void SetDataType(TFieldType v);
  int Size() const { return size_; }
  void SetSize(int v);
  int Precision() const { return precision_; }
  void SetPrecision(int v);
  int FieldNo() const { return field_no_; }
  void SetFieldNo(int v);
  uint32_t Attributes() const { return attributes_; }
  void SetAttributes(uint32_t v);
  bool Required() const { return (attributes_ & faRequired) != 0; }
  void SetRequired(bool v);
  bool InternalCalcField() const { return internal_calc_; }
  void SetInternalCalcField(bool v);

  // A field object of the type's class for `dataset`, owned by the dataset.
  TField* CreateField(TDataSet* dataset) const;

 protected:
  void Changed();

 private:
  friend class TFieldDefs;
  TFieldDefs* collection_ = nullptr;
  std::string name_;
  TFieldType data_type_ = TFieldType::ftUnknown;
  int size_ = 0;
  int precision_ = 0;
  int field_no_ = 0;
  uint32_t attributes_ = 0;
  bool internal_calc_ = false;
};

class TFieldDefs {
 public:
  explicit TFieldDefs(TDataSet* dataset = nullptr) : dataset_(dataset) {}
  virtual ~TFieldDefs() = default;

  int Count() const { return static_cast<int>(items_.size()); }
  TFieldDef& operator[](int index) const { return *items_.at(index); }
  TFieldDef& Items(int index) const { return *items_.at(index); }
  // "Feldname fehlt" for an empty name, "Doppelter Feldname '%s'" for a name already there.
  TFieldDef& Add(const std::string& name, TFieldType type, int size = 0, bool required = false);
  TFieldDef& AddFieldDef();  // an unnamed definition numbered after the last
  void Delete(int index);
  void Clear();
  int IndexOf(const std::string& name) const;
  TFieldDef* FindDef(const std::string& name) const;  // nullptr when absent
  TFieldDef& Find(const std::string& name) const;     // "Das Feld '%s' wurde nicht gefunden"
  bool Updated() const { return updated_; }
  void SetUpdated(bool v) { updated_ = v; }
  // Asks the dataset to build the definitions unless they are up to date.
  void Update();
  TDataSet* DataSet() const { return dataset_; }

  // Called whenever a definition is added, changed or removed, except between
  // BeginInternalUpdate and EndInternalUpdate (the dataset filling them from its table).
  std::function<void()> OnChange;
  void BeginInternalUpdate() { ++internal_updates_; }
  void EndInternalUpdate() { --internal_updates_; }
  void Changed();

 protected:
  // The item a collection of a descendant's definition class makes.
  virtual std::unique_ptr<TFieldDef> NewFieldDef() const { return std::make_unique<TFieldDef>(); }

 private:
  TDataSet* dataset_;
  std::vector<std::unique_ptr<TFieldDef>> items_;
  bool updated_ = false;
  int internal_updates_ = 0;
};

enum TIndexOption : uint32_t {
  ixPrimary = 1,
  ixUnique = 2,
  ixDescending = 4,
  ixCaseInsensitive = 8,
  ixExpression = 16,
  ixNonMaintained = 32
};
using TIndexOptions = uint32_t;

class TIndexDef {
 public:
  virtual ~TIndexDef() = default;
  const std::string& Name() const { return name_; }
  void SetName(const std::string& v);
  const std::string& Fields() const { return fields_; }
  void SetFields(const std::string& v);  // removes ixExpression
  const std::string& DescFields() const { return desc_fields_; }
  void SetDescFields(const std::string& v);  // non-empty adds ixDescending
  const std::string& CaseInsFields() const { return case_ins_fields_; }
  void SetCaseInsFields(const std::string& v);
  const std::string& Expression() const { return expression_; }
  void SetExpression(const std::string& v);  // adds ixExpression
  TIndexOptions Options() const { return options_; }
  void SetOptions(TIndexOptions v);  // ixDescending with no DescFields: all fields descend

 protected:
  void Changed();

 private:
  friend class TIndexDefs;
  TIndexDefs* collection_ = nullptr;
  std::string name_, fields_, desc_fields_, case_ins_fields_, expression_;
  TIndexOptions options_ = 0;
};

class TIndexDefs {
 public:
  explicit TIndexDefs(TDataSet* dataset = nullptr) : dataset_(dataset) {}
  virtual ~TIndexDefs() = default;

  int Count() const { return static_cast<int>(items_.size()); }
  TIndexDef& operator[](int index) const { return *items_.at(index); }
  TIndexDef& Items(int index) const { return *items_.at(index); }
  // "Doppelter Indexname '%s'" for a name already present.
  TIndexDef& Add(const std::string& name, const std::string& fields, TIndexOptions options,
                 const std::string& desc_fields = "");
  void Delete(int index);
  void Clear();
  int IndexOf(const std::string& name) const;
  TIndexDef* FindDef(const std::string& name) const;
  TIndexDef& Find(const std::string& name) const;  // "Index '%s' wurde nicht gefunden"
  // Skips descending and expression indexes (and, when asked, those not case-insensitive);
  // first an index whose fields equal `fields`, else one whose fields start with `fields` at a
  // field boundary. nullptr when none fits.
  TIndexDef* GetIndexForFields(const std::string& fields, bool case_insensitive);
  // As above; "Kein Index für die Felder '%s' vorhanden" when none fits.
  TIndexDef& FindIndexForFields(const std::string& fields);
  bool Updated() const { return updated_; }
  void SetUpdated(bool v) { updated_ = v; }
  void Update();
  TDataSet* DataSet() const { return dataset_; }

  // As for the field definitions.
  std::function<void()> OnChange;
  void BeginInternalUpdate() { ++internal_updates_; }
  void EndInternalUpdate() { --internal_updates_; }
  void Changed();

 protected:
  virtual std::unique_ptr<TIndexDef> NewIndexDef() const { return std::make_unique<TIndexDef>(); }

 private:
  TDataSet* dataset_;
  std::vector<std::unique_ptr<TIndexDef>> items_;
  bool updated_ = false;
  int internal_updates_ = 0;
};

// Fills definitions without telling their OnChange: the dataset's own update from its table.
template <class TDefs>
class TInternalDefsUpdate {
 public:
  explicit TInternalDefsUpdate(TDefs& defs) : defs_(defs) { defs_.BeginInternalUpdate(); }
  ~TInternalDefsUpdate() { defs_.EndInternalUpdate(); }
  TInternalDefsUpdate(const TInternalDefsUpdate&) = delete;
  TInternalDefsUpdate& operator=(const TInternalDefsUpdate&) = delete;

 private:
  TDefs& defs_;
};

}  // namespace varsek
