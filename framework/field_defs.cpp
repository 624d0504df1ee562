/*
 * Field and index definitions, each kept in its own collection. Every setter stores its value and
 * calls Changed, which forwards to the owning collection; the collection fires OnChange unless
 * internal_updates_ is nonzero. CreateField turns a field def into a field object of the class for
 * its data type and copies the def's settings into it. Index defs are found by name, ignoring
 * case, or by field list. Update asks the dataset to fill a collection while updated_ is false.
 */
#include "framework/field_defs.h"

#include "framework/dataset.h"
#include "framework/errors.h"
#include "framework/field.h"
#include "framework/strings.h"

namespace varsek {

// A def with no collection_ changes silently; both Add paths set collection_ before calling any
// setter, so those setters already notify.
void TFieldDef::Changed() {
  if (collection_) collection_->Changed();
}

void TFieldDef::SetName(const std::string& v) {
  name_ = v;
  Changed();
}
void TFieldDef::SetDataType(TFieldType v) {
  data_type_ = v;
  Changed();
}
void TFieldDef::SetSize(int v) {
  size_ = v;
  Changed();
}
void TFieldDef::SetPrecision(int v) {
  precision_ = v;
  Changed();
}
void TFieldDef::SetFieldNo(int v) {
  field_no_ = v;
  Changed();
}
void TFieldDef::SetAttributes(uint32_t v) {
  attributes_ = v;
  Changed();
}
void TFieldDef::SetInternalCalcField(bool v) {
  internal_calc_ = v;
  Changed();
}

// Required is kept as the faRequired bit in attributes_, so a later SetAttributes also replaces
// it.
void TFieldDef::SetRequired(bool v) {
  if (v)
    attributes_ |= faRequired;
  else
    attributes_ &= ~static_cast<uint32_t>(faRequired);
  Changed();
}

TField* TFieldDef::CreateField(TDataSet* dataset) const {
  std::unique_ptr<TField> field = CreateFieldForType(data_type_);
  if (!field) DatabaseError(msg::kUnknownFieldType, {name_});
  // SetSize raises for a size the type does not allow, before the field is attached to any
  // dataset.
  field->SetSize(size_);
  field->SetFieldName(name_);
  field->SetFieldNo(field_no_);
  field->SetRequired(Required());
  field->SetReadOnly((attributes_ & faReadonly) != 0);
  field->SetVisible((attributes_ & faHiddenCol) == 0);
  if (internal_calc_) field->SetFieldKind(TFieldKind::fkInternalCalc);
  // SetDataSet may throw, for example on an active dataset. The field is deleted here in that
  // case, and handed to the caller otherwise.
  TField* raw = field.release();
  try {
    raw->SetDataSet(dataset);
  } catch (...) {
    delete raw;
    throw;
  }
  return raw;
}

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType type, int size, bool required) {
  if (name.empty()) DatabaseError(msg::kFieldNameMissing);
  // IndexOf compares with SameText, so "ID" and "id" count as duplicates.
  if (IndexOf(name) >= 0) DatabaseError(msg::kDuplicateFieldName, {name});
  TFieldDef& def = AddFieldDef();
  def.SetName(name);
  def.SetDataType(type);
  def.SetSize(size);
  def.SetRequired(required);
  return def;
}

TFieldDef& TFieldDefs::AddFieldDef() {
  auto def = NewFieldDef();
  def->collection_ = this;
  // Numbers are 1-based from the current count: the first def gets 1, the third gets 3.
  def->SetFieldNo(Count() + 1);
  items_.push_back(std::move(def));
  return *items_.back();
}

void TFieldDefs::Delete(int index) {
  items_.erase(items_.begin() + index);
  Changed();
}
void TFieldDefs::Clear() {
  // OnChange fires only when something was actually removed.
  const bool had_items = !items_.empty();
  items_.clear();
  if (had_items) Changed();
}

void TFieldDefs::Changed() {
  if (internal_updates_ == 0 && OnChange) OnChange();
}

int TFieldDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(items_[i]->Name(), name)) return i;
  return -1;
}

TFieldDef* TFieldDefs::FindDef(const std::string& name) const {
  const int i = IndexOf(name);
  return i < 0 ? nullptr : items_[i].get();
}

TFieldDef& TFieldDefs::Find(const std::string& name) const {
  TFieldDef* def = FindDef(name);
  if (!def) DatabaseError(msg::kFieldNotFound, {name});
  return *def;
}

void TFieldDefs::Update() {
  if (!updated_ && dataset_) dataset_->InitFieldDefs();
}

void TIndexDef::Changed() {
  if (collection_) collection_->Changed();
}

void TIndexDef::SetName(const std::string& v) {
  name_ = v;
  Changed();
}

void TIndexDef::SetFields(const std::string& v) {
  fields_ = v;
  // A plain field list drops ixExpression; SetExpression with a non-empty text sets it again.
  options_ &= ~static_cast<uint32_t>(ixExpression);
  Changed();
}

void TIndexDef::SetDescFields(const std::string& v) {
  desc_fields_ = v;
  // An empty list leaves ixDescending as it was rather than clearing it.
  if (!v.empty()) options_ |= ixDescending;
  Changed();
}

void TIndexDef::SetCaseInsFields(const std::string& v) {
  case_ins_fields_ = v;
  Changed();
}

void TIndexDef::SetExpression(const std::string& v) {
  expression_ = v;
  if (!v.empty()) options_ |= ixExpression;
  Changed();
}

void TIndexDef::SetOptions(TIndexOptions v) {
  options_ = v;
  // Descending with no explicit descending fields makes every indexed field descend, e.g. fields
  // "A;B" become desc fields "A;B".
  if ((v & ixDescending) && desc_fields_.empty()) desc_fields_ = fields_;
  Changed();
}

TIndexDef& TIndexDefs::Add(const std::string& name, const std::string& fields,
                           TIndexOptions options, const std::string& desc_fields) {
  if (IndexOf(name) >= 0) DatabaseError(msg::kDuplicateIndexName, {name});
  auto def = NewIndexDef();
  def->collection_ = this;
  def->SetName(name);
  def->SetFields(fields);
  def->SetDescFields(desc_fields);
  // Options are ORed with those the two setters above already set, so a non-empty desc_fields
  // keeps ixDescending even when options lacks it.
  def->SetOptions(def->Options() | options);
  items_.push_back(std::move(def));
  return *items_.back();
}

void TIndexDefs::Delete(int index) {
  items_.erase(items_.begin() + index);
  Changed();
}
void TIndexDefs::Clear() {
  const bool had_items = !items_.empty();
  items_.clear();
  if (had_items) Changed();
}

void TIndexDefs::Changed() {
  if (internal_updates_ == 0 && OnChange) OnChange();
}

int TIndexDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(items_[i]->Name(), name)) return i;
  return -1;
}

TIndexDef* TIndexDefs::FindDef(const std::string& name) const {
  const int i = IndexOf(name);
  return i < 0 ? nullptr : items_[i].get();
}

TIndexDef& TIndexDefs::Find(const std::string& name) const {
  TIndexDef* def = FindDef(name);
  if (!def) DatabaseError(msg::kIndexNotFound, {name});
  return *def;
}

// Descending and expression indexes are skipped; a case-insensitive request takes only indexes
// with ixCaseInsensitive. An exact match is tried over all indexes first, then a prefix match.
TIndexDef* TIndexDefs::GetIndexForFields(const std::string& fields, bool case_insensitive) {
  Update();
  auto usable = [&](const TIndexDef& d) {
    if (d.Options() & (ixDescending | ixExpression)) return false;
    return !case_insensitive || (d.Options() & ixCaseInsensitive);
  };
  for (auto& d : items_)
    if (usable(*d) && SameText(d->Fields(), fields)) return d.get();
  for (auto& d : items_) {
    if (!usable(*d)) continue;
    const std::string& f = d->Fields();
    // The ';' check keeps the prefix on a field boundary: "Name" matches "Name;City" but not
    // "NameX;City".
    if (f.size() > fields.size() && f[fields.size()] == ';' &&
        SameText(std::string_view(f).substr(0, fields.size()), fields))
      return d.get();
  }
  return nullptr;
}

TIndexDef& TIndexDefs::FindIndexForFields(const std::string& fields) {
  TIndexDef* def = GetIndexForFields(fields, false);
  if (!def) DatabaseError(msg::kNoIndexForFields, {fields});
  return *def;
}

void TIndexDefs::Update() {
  if (!updated_ && dataset_) {
    dataset_->UpdateIndexDefs();
  }
}

}  // namespace varsek
