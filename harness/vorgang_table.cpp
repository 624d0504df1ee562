#include "harness/vorgang_table.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_header.h"
#include "engine/util/database_error.h"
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

TTableDefinition VorgangDefinition() {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 4096;
  definition.Info.BlobBlockSize = 512;
  definition.Fields = {Field(1, "vorgangsid", kTypeInteger), Field(2, "Status", kTypeString, 1),
                       Field(3, "Status_Liefer_Nr", kTypeInteger),
                       Field(4, "TXT_Oben", kTypeBlob, 0, kSubtypeMemo)};
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blob_fields = 0;
  if (LayoutFields(laid_out, record_size, blob_fields).Failed())
    throw EDatabaseError("invalid definition of the table vorgang");
  TIndexDescriptor primary;
  primary.Unique = true;
  primary.IndexFieldCount = 1;
  primary.IndexFields[0] = 1;
  if (ValidateIndexFields(primary, laid_out, definition.Info.IndexPageSize).Failed())
    throw EDatabaseError("invalid primary index of the table vorgang");
  definition.PrimaryIndex = primary;
  return definition;
}

}  // namespace

bool CreateVorgangTableIfMissing(const std::string& directory) {
  // A short-lived engine of its own: the table exists on disk before any component opens it.
  TDataEngine engine;
  engine.Startup("varsek.lck");
  TDataSession* session = engine.CreateSession();
  TDataDirectory& database =
      session->OpenDataDirectory("harness", platform::FromOsPath(directory), false);
  bool created = false;
  if (!database.TableExists("vorgang")) {
    database.CreateTable("vorgang", false, VorgangDefinition());
    created = true;
  }
  session->CloseDataDirectory(&database);
  engine.Shutdown();
  return created;
}

}  // namespace varsek
