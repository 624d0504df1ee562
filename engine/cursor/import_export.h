// Export of a cursor's visible records into delimited text and import of such text as new
// records (the text forms are described in import_export.cpp). The cursor's ExportTable and
// ImportTable forward here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/cursor/data_cursor.h"

namespace varsek {

class TTextTransfer {
 public:
  explicit TTextTransfer(TDataCursor& cursor) : cursor_(cursor) {}

  void ExportTable(std::string_view file_name, const TDataCursor::TTextFormat& format,
                   const TDataCursor::TTransferProgress& progress);
  void ExportTable(const TDataCursor::TTextSink& sink, const TDataCursor::TTextFormat& format,
                   const TDataCursor::TTransferProgress& progress);
  uint32_t ImportTable(std::string_view file_name, const TDataCursor::TTextFormat& format,
                       const TDataCursor::TTransferProgress& progress);

 private:
  // The columns of a format resolved against the table's fields.
  std::vector<const TFieldDescriptor*> ResolveColumns(uint16_t code,
                                                      const std::vector<TFieldDescriptor>& fields);

  TDataCursor& cursor_;
};

}  // namespace varsek
