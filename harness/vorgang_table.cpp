/*
 * Describes the "vorgang" table and creates it when missing, either in a data directory that is
 * already open or in an OS directory through a temporary engine. The directory overload starts its
 * own engine, opens the directory, delegates to the other overload, then closes the directory and
 * shuts the engine down on both the success and the failure path.
 */
#include "harness/vorgang_table.h"

#include <memory>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/field_types.h"
#include "platform/paths.h"

namespace varsek {

namespace {

TFieldDescriptor Field(int number, const char* name, uint8_t type, uint16_t size = 0,
                       uint8_t subtype = 0) {
  TFieldDescriptor field;
  field.FieldNumber = int16_t(number);
  field.FieldName = name;
  field.FieldType = type;
  field.FieldSubType = subtype;
  field.FieldSize = size;
  return field;
}

TTableStructure VorgangStructure() {
  TTableStructure structure;
  structure.Fields = {Field(1, "vorgangsid", kTypeInteger), Field(2, "Status", kTypeString, 1),
                      Field(3, "Status_Liefer_Nr", kTypeInteger),
                      Field(4, "TXT_Oben", kTypeBlob, 0, kSubtypeMemo)};
  TIndexDescriptor primary;
  primary.Unique = true;
  primary.IndexFieldCount = 1;
  // Refers to field number 1, vorgangsid, as set in Fields above.
  primary.IndexFields[0] = 1;
  structure.PrimaryIndex = primary;
  return structure;
}

}  // namespace

bool CreateVorgangTableIfMissing(TDataDirectory& database) {
  // An existing table gives false without its structure being compared.
  if (database.TableExists("vorgang")) return false;
  // Through the cursor's create, which checks the structure against every definition limit.
  auto cursor = std::make_unique<TDataCursor>(database);
  cursor->SetTableName("vorgang");
  cursor->CreateTable(VorgangStructure());
  return true;
}

bool CreateVorgangTableIfMissing(const std::string& directory) {
  // A short-lived engine of its own: the table exists on disk before any component opens it.
  TDataEngine engine;
  engine.Startup("varsek.lck");
  TDataSession* session = engine.CreateSession();
  TDataDirectory& database =
      session->OpenDataDirectory("harness", platform::FromOsPath(directory), false);
  bool created = false;
  try {
    created = CreateVorgangTableIfMissing(database);
  } catch (...) {
    session->CloseDataDirectory(&database);
    engine.Shutdown();
    throw;
  }
  session->CloseDataDirectory(&database);
  engine.Shutdown();
  return created;
}

}  // namespace varsek
