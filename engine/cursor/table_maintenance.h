// The structure of a table as create and alter take it and as GetTableStructure reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/index_page.h"
#include "engine/storage/table_header.h"

namespace varsek {

struct TTableDefinition;

inline constexpr uint32_t kDefaultIndexPageSize = 4096;
inline constexpr uint32_t kDefaultBlobBlockSize = 512;

struct TTableStructure {
  // In definition order; their offsets are computed at create.
  std::vector<TFieldDescriptor> Fields;
  // None: the default primary index on RecordID.
  std::optional<TIndexDescriptor> PrimaryIndex;
  std::vector<TIndexDescriptor> SecondaryIndexes;
  // The String and memo fields of the full-text index ("Sys Text"); none: no full-text index.
  std::vector<int16_t> TextIndexFields;
  // None: the engine's default stop words, space and include characters.
  std::optional<TTextIndexParams> TextIndexParams;
  uint32_t LocaleId = 0;
  // Encrypted with Password (trimmed, 1 .. 128 characters).
  bool Encrypted = false;
  std::string Password;
  // Rounded up to a multiple of 8; 1024 .. 16384 and 64 .. 65536.
  uint32_t IndexPageSize = kDefaultIndexPageSize;
  uint32_t BlobBlockSize = kDefaultBlobBlockSize;
  std::string Description;
  uint16_t UserMajorVersion = 0;
  uint16_t UserMinorVersion = 0;
  // The last AutoInc value the table starts with; alter: -1 keeps the table's.
  int32_t LastAutoInc = 0;
};

}  // namespace varsek
