/*
 * Turns field and index definitions into the engine's table definition and keeps the extra field
 * properties when definitions are copied. SplitNames breaks the semicolon lists of index fields,
 * CheckFieldSize guards every checked size change, and TableDefinitionOf builds one engine field
 * descriptor per field definition, then one index descriptor per index definition, resolving index
 * field names against the descriptors it has just built.
 */
#include "components/definitions.h"

#include "components/dataset_component.h"
#include "components/engine_component.h"
#include "components/field_type_map.h"
#include "engine/util/error_codes.h"
#include "framework/errors.h"
#include "framework/strings.h"

namespace varsek {

namespace {

bool IsSizedFrameworkType(TFieldType type) {
  switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
    case TFieldType::ftFixedChar:
    case TFieldType::ftWideString:
    case TFieldType::ftGuid:
      return true;
    default:
      return false;
  }
}

// Size rules: the sized types take 1 to kMaxFieldSize, ftBCD takes 0 to 32, and every other type
// must have size 0; anything else raises kInvalidFieldSize.
void CheckFieldSize(TFieldType type, int size) {
  bool valid;
  if (IsSizedFrameworkType(type))
    valid = size >= 1 && size <= int(kMaxFieldSize);
  else if (type == TFieldType::ftBCD)
    valid = size >= 0 && size <= 32;
  else
    valid = size == 0;
  if (!valid) DatabaseError(msg::kInvalidFieldSize);
}

}  // namespace

// Splits on ';', trims leading and trailing spaces only, and drops empty pieces: "A; B;;C " gives
// {"A", "B", "C"}, and an empty string gives an empty list.
std::vector<std::string> SplitNames(const std::string& names) {
  std::vector<std::string> list;
  size_t start = 0;
  // The <= lets the piece after the last ';' be read; that piece ends at names.size(), so start
  // becomes size + 1 and the loop stops.
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(start, end - start);
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) list.push_back(name);
    start = end + 1;
  }
  return list;
}

// Setting the type resets the size to the type's default through the unchecked base setter, so a
// size set earlier is lost and the size must be set after the type.
void TVARSEKFieldDef::SetDataType(TFieldType type) {
  TFieldDef::SetDataType(type);
  TFieldDef::SetSize(DefaultFieldSizeOf(type));
}

// The check uses the current DataType, which is why Add sets the type first.
void TVARSEKFieldDef::SetSize(int size) {
  CheckFieldSize(DataType(), size);
  TFieldDef::SetSize(size);
}

// Goes through the base setters, so the copy neither resets the size to a default nor checks it
// again.
void TVARSEKFieldDef::Assign(const TVARSEKFieldDef& source) {
  SetFieldNo(source.FieldNo());
  SetName(source.Name());
  TFieldDef::SetDataType(source.DataType());
  TFieldDef::SetSize(source.Size());
  SetAttributes(source.Attributes());
  default_value_ = source.default_value_;
  min_value_ = source.min_value_;
  max_value_ = source.max_value_;
  description_ = source.description_;
  char_case_ = source.char_case_;
  compression_ = source.compression_;
}

TVARSEKFieldDef& TVARSEKFieldDefs::Add(int field_no, const std::string& name, uint8_t compression,
                                       TFieldCharCase char_case, const std::string& description,
                                       const std::string& max_value, const std::string& min_value,
                                       const std::string& default_value, bool required, int size,
                                       TFieldType data_type) {
  // An empty name is refused before anything is added to the collection.
  if (name.empty()) DatabaseError(msg::kFieldNameMissing);
  auto& def = static_cast<TVARSEKFieldDef&>(AddFieldDef());
  try {
    def.SetFieldNo(field_no);
    def.SetName(name);
    def.SetDataType(data_type);
    def.SetSize(size);
    def.SetRequired(required);
    def.SetDescription(description);
    def.SetMaxValue(max_value);
    def.SetMinValue(min_value);
    def.SetDefaultValue(default_value);
    def.SetCharCase(char_case);
    def.SetCompression(compression);
  } catch (...) {
    Delete(Count() - 1);
    throw;
  }
  return def;
}

void TVARSEKFieldDefs::Assign(const TFieldDefs& source) {
  // Without this guard, Clear would also empty the source being read.
  if (&source == this) return;
  Clear();
  for (int i = 0; i < source.Count(); ++i) {
    const TFieldDef& item = source.Items(i);
    auto& def = static_cast<TVARSEKFieldDef&>(AddFieldDef());
    // Own definitions are copied with every extra property; other framework definitions bring only
    // number, name, type, size and attributes, and their extras keep their defaults.
    if (const auto* own = dynamic_cast<const TVARSEKFieldDef*>(&item)) {
      def.Assign(*own);
      continue;
    }
    def.SetFieldNo(item.FieldNo());
    def.SetName(item.Name());
    def.TFieldDef::SetDataType(item.DataType());
    def.TFieldDef::SetSize(item.Size());
    def.SetAttributes(item.Attributes());
  }
}

void TVARSEKFieldDefs::AssignTo(TFieldDefs& target) const {
  target.Clear();
  for (int i = 0; i < Count(); ++i) {
    const TVARSEKFieldDef& item = Item(i);
    TFieldDef& def = target.AddFieldDef();
    def.SetFieldNo(item.FieldNo());
    def.SetName(item.Name());
    def.SetDataType(item.DataType());
    def.SetSize(item.Size());
    def.SetAttributes(item.Attributes());
    def.SetPrecision(0);
  }
}

TVARSEKIndexDef& TVARSEKIndexDefs::Add(const std::string& name, const std::string& fields,
                                       TIndexCompression compression,
                                       const std::string& desc_fields, TIndexOptions options) {
  auto& def = static_cast<TVARSEKIndexDef&>(TIndexDefs::Add(name, fields, options, desc_fields));
  def.SetCompression(compression);
  return def;
}

// With more names than kMaxIndexFields, the engine error names the first field past the limit,
// names[kMaxIndexFields]; at exactly the limit nothing is raised.
void CheckIndexFieldCount(const std::vector<std::string>& names, const std::string& index_name,
                          const std::string& table_name) {
  if (names.size() <= size_t(kMaxIndexFields)) return;
  TVARSEKEngine::Global().DataEngine().RaiseEngineError(
      VARSEK_INVALIDIDXDESC, {.FieldName = names[size_t(kMaxIndexFields)],
                              .IndexName = index_name,
                              .TableName = table_name});
}

TTableDefinition TableDefinitionOf(const TVARSEKFieldDefs& fields, const TVARSEKIndexDefs& indexes,
                                   uint32_t index_page_size, uint32_t blob_block_size,
                                   const std::string& table_name) {
  TTableDefinition definition;
  definition.Info.IndexPageSize = index_page_size;
  definition.Info.BlobBlockSize = blob_block_size;
  for (int i = 0; i < fields.Count(); ++i) {
    const TVARSEKFieldDef& def = fields[i];
    const TEngineFieldType type = EngineFieldTypeOf(def.DataType());
    TFieldDescriptor field;
    // Engine field numbers are positions counted from 1, not the definitions' FieldNo values.
    field.FieldNumber = int16_t(i + 1);
    field.FieldName = def.Name();
    field.FieldDescription = def.Description();
    field.FieldType = type.Type;
    field.FieldSubType = type.SubType;
    // For BCD the definition's size becomes the scale; only string, bytes and varbytes carry a
    // field size, and other types leave both unset.
    if (type.Type == kTypeBcd) {
      field.FieldScale = uint8_t(def.Size());
    } else if (type.Type == kTypeString || type.Type == kTypeBytes || type.Type == kTypeVarBytes) {
      field.FieldSize = uint16_t(def.Size());
    }
    field.Required = def.Required();
    field.CharCase = uint8_t(def.CharCase());
    field.DefaultValue = def.DefaultValue();
    field.MinValue = def.MinValue();
    field.MaxValue = def.MaxValue();
    field.Compression = def.Compression();
    definition.Fields.push_back(std::move(field));
  }
  auto number_of = [&](const std::string& name) -> int16_t {
    // A result of 0 means no field of that name, and it raises kFieldNotFound.
    const int number = FieldNumberOf(definition.Fields, name);
    if (number == 0) DatabaseError(msg::kFieldNotFound, {name});
    return int16_t(number);
  };
  // Key lengths are computed over the laid-out fields.
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blob_fields = 0;
  // The layout runs on a copy so that the descriptors kept in the definition stay as built; if the
  // layout fails, the key checks below are skipped.
  const bool layout_ok = !LayoutFields(laid_out, record_size, blob_fields).Failed();
  bool have_primary = false;
  for (int i = 0; i < indexes.Count(); ++i) {
    const TVARSEKIndexDef& def = indexes[i];
    TIndexDescriptor index;
    index.IndexName = def.Name();
    const TIndexOptions options = def.Options();
    // A primary index counts as unique even without ixUnique.
    index.Unique = (options & (ixUnique | ixPrimary)) != 0;
    index.NoCase = (options & ixCaseInsensitive) != 0;
    index.KeyCompression = uint8_t(def.Compression());
    const std::vector<std::string> names = SplitNames(def.Fields());
    const std::vector<std::string> descending = SplitNames(def.DescFields());
    CheckIndexFieldCount(names, def.Name(), table_name);
    index.IndexFieldCount = uint8_t(names.size());
    for (size_t k = 0; k < index.IndexFieldCount; ++k) {
      index.IndexFields[k] = number_of(names[k]);
      // A descending name marks only the matching position, compared without case; descending
      // names that are not index fields are ignored.
      for (const std::string& d : descending)
        if (SameText(d, names[k])) index.DescFields[k] = 1;
    }
    index.Descending = (options & ixDescending) != 0;
    // A failed check leaves the key length for the engine to refuse with its own error.
    if (layout_ok) (void)ValidateIndexFields(index, laid_out, index_page_size);
    // A second primary index is refused; the one primary loses its name and goes to PrimaryIndex
    // instead of the secondary list.
    if (options & ixPrimary) {
      if (have_primary) DatabaseError("Only one primary index allowed per table");
      have_primary = true;
      index.IndexName.clear();
      definition.PrimaryIndex = index;
    } else {
      definition.SecondaryIndexes.push_back(index);
    }
  }
  return definition;
}

}  // namespace varsek
