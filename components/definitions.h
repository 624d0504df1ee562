// The definition collections a table is created from and reports: TVARSEKFieldDefs with
// TVARSEKFieldDef items (the framework's field definition plus the engine's default, minimum
// and maximum texts, description, character case and compression) and TVARSEKIndexDefs with
// TVARSEKIndexDef items (plus key compression); and their conversion into engine descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/data_table.h"
#include "framework/field_defs.h"

namespace varsek {

enum class TFieldCharCase : uint8_t { fcNoChange, fcLowerCase, fcUpperCase };
enum class TIndexCompression : uint8_t { icNone, icDuplicateByte, icTrailingByte, icFull };

class TVARSEKFieldDef : public TFieldDef {
 public:
  // Also sets Size to the type's default (20 for strings, 16 for bytes, 4 for BCD, 38 for GUID,
  // 10 for arrays, 0 otherwise).
  void SetDataType(TFieldType type);
  // 1..512 for string, bytes and GUID types, at most 32 for BCD, 0 for every other type:
  // "Ungültige Feldgröße" otherwise.
  void SetSize(int size);
  // The legacy streamed property "Required".
  void SetRequired(bool value) { TFieldDef::SetRequired(value); }

  const std::string& DefaultValue() const { return default_value_; }
  void SetDefaultValue(const std::string& v) {
    default_value_ = v;
    Changed();
  }
  const std::string& MinValue() const { return min_value_; }
  void SetMinValue(const std::string& v) {
    min_value_ = v;
    Changed();
  }
  const std::string& MaxValue() const { return max_value_; }
  void SetMaxValue(const std::string& v) {
    max_value_ = v;
    Changed();
  }
  const std::string& Description() const { return description_; }
  void SetDescription(const std::string& v) {
    description_ = v;
    Changed();
  }
  TFieldCharCase CharCase() const { return char_case_; }
  void SetCharCase(TFieldCharCase v) {
    char_case_ = v;
    Changed();
  }
  uint8_t Compression() const { return compression_; }
  void SetCompression(uint8_t v) {
    compression_ = v > 9 ? 9 : v;
    Changed();
  }

  // Copies every item (the texts, case and compression too).
  void Assign(const TVARSEKFieldDef& source);

 private:
  std::string default_value_, min_value_, max_value_, description_;
  TFieldCharCase char_case_ = TFieldCharCase::fcNoChange;
  uint8_t compression_ = 0;
};

class TVARSEKFieldDefs : public TFieldDefs {
 public:
  explicit TVARSEKFieldDefs(TDataSet* dataset = nullptr) : TFieldDefs(dataset) {}

  // "Feldname fehlt" for an empty name; a definition that fails (its size, say) is removed.
  TVARSEKFieldDef& Add(int field_no, const std::string& name, uint8_t compression,
                       TFieldCharCase char_case, const std::string& description,
                       const std::string& max_value, const std::string& min_value,
                       const std::string& default_value, bool required, int size,
                       TFieldType data_type);
  TVARSEKFieldDef& operator[](int index) const { return Item(index); }
  TVARSEKFieldDef& Item(int index) const {
    return static_cast<TVARSEKFieldDef&>(TFieldDefs::Items(index));
  }
  // "Das Feld '%s' wurde nicht gefunden" when absent.
  TVARSEKFieldDef& Find(const std::string& name) const {
    return static_cast<TVARSEKFieldDef&>(TFieldDefs::Find(name));
  }
  // From the framework's definitions: number, name, type, size and attributes; from another
  // TVARSEKFieldDefs every item.
  void Assign(const TFieldDefs& source);
  // Into the framework's definitions: number, name, type, size and attributes, precision 0.
  void AssignTo(TFieldDefs& target) const;

 protected:
  std::unique_ptr<TFieldDef> NewFieldDef() const override {
    return std::make_unique<TVARSEKFieldDef>();
  }
};

class TVARSEKIndexDef : public TIndexDef {
 public:
  TIndexCompression Compression() const { return compression_; }
  void SetCompression(TIndexCompression v) {
    compression_ = v;
    Changed();
  }

 private:
  TIndexCompression compression_ = TIndexCompression::icNone;
};

class TVARSEKIndexDefs : public TIndexDefs {
 public:
  explicit TVARSEKIndexDefs(TDataSet* dataset = nullptr) : TIndexDefs(dataset) {}

  // "Doppelter Indexname '%s'" for a name already present; ixDescending is added when
  // desc_fields is not empty.
  TVARSEKIndexDef& Add(const std::string& name, const std::string& fields,
                       TIndexCompression compression, const std::string& desc_fields,
                       TIndexOptions options);
  TVARSEKIndexDef& operator[](int index) const { return Item(index); }
  TVARSEKIndexDef& Item(int index) const {
    return static_cast<TVARSEKIndexDef&>(TIndexDefs::Items(index));
  }
  // "Index '%s' wurde nicht gefunden" when absent.
  TVARSEKIndexDef& Find(const std::string& name) const {
    return static_cast<TVARSEKIndexDef&>(TIndexDefs::Find(name));
  }

 protected:
  std::unique_ptr<TIndexDef> NewIndexDef() const override {
    return std::make_unique<TVARSEKIndexDef>();
  }
};

// The names of a ";"-separated list, trimmed; empty names are skipped.
std::vector<std::string> SplitNames(const std::string& names);

// An index takes at most 128 fields: a longer list fails with the engine's invalid index error
// (VARSEK_INVALIDIDXDESC) naming the first field too many.
void CheckIndexFieldCount(const std::vector<std::string>& names, const std::string& index_name,
                          const std::string& table_name);

// The table definition the collections describe: one field descriptor per field definition,
// the primary index (the one marked ixPrimary, moved to the front; "Only one primary index
// allowed per table" for two), the secondary indexes and an empty full-text index "Sys Text".
// Index fields name fields by name ("RecordID" and "RecordHash" name the system fields); an
// index of more than 128 fields fails (CheckIndexFieldCount, for the table named).
TTableDefinition TableDefinitionOf(const TVARSEKFieldDefs& fields, const TVARSEKIndexDefs& indexes,
                                   uint32_t index_page_size = 4096, uint32_t blob_block_size = 512,
                                   const std::string& table_name = {});

}  // namespace varsek
