/*
 * Builds the table's base part, which holds the engine by reference and keeps the given table name
 * unchanged.
 */
#include "engine/storage/storage_table.h"

#include "engine/util/short_text.h"

namespace varsek {

TStorageTable::TStorageTable(TStorageEngine& engine, std::string table_name,
                             std::string_view display_name)
    : storage_engine_(engine),
      table_name_(std::move(table_name)),
      display_name_(CutShortText(display_name)) {}

// The display name goes through CutShortText here as well as in the constructor.
void TStorageTable::SetDisplayName(std::string_view name) { display_name_ = CutShortText(name); }

}  // namespace varsek
