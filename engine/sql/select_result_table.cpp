#include "engine/sql/select_result_table.h"

#include <cstring>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/storage/data_file.h"

namespace varsek {

TResultTable::TResultTable(TDataSession& session, std::vector<TFieldDescriptor> columns,
                           const TResultTableOptions& options)
    : session_(session), columns_(std::move(columns)) {
  memory_ = &session_.OpenDataDirectory(kMemoryDatabaseName, {}, false);
  try {
    name_ = memory_->MakeTempTableName();
    // Without the data extension: the cursor names tables by their file-name part.
    if (const size_t dot = name_.rfind('.'); dot != std::string::npos) name_.resize(dot);
    Create(*memory_, options);
  } catch (...) {
    Release();
    throw;
  }
}

TResultTable::TResultTable(TDataDirectory& directory, std::string_view name,
                           std::vector<TFieldDescriptor> columns,
                           const TResultTableOptions& options)
    : session_(directory.Session()), columns_(std::move(columns)), name_(name) {
  try {
    Create(directory, options);
  } catch (...) {
    Release();
    throw;
  }
}

void TResultTable::Create(TDataDirectory& directory, const TResultTableOptions& options) {
  cursor_ = TDataCursor::CreateCursor(directory);
  cursor_->SetTableName(name_);
  TTableStructure structure;
  structure.Fields = columns_;
  structure.LocaleId = options.LocaleId;
  structure.IndexPageSize = options.IndexPageSize;
  if (!options.Password.empty()) {
    structure.Encrypted = true;
    structure.Password = options.Password;
    // The session must know the password to open the table it encrypts.
    session_.AddPassword(options.Password);
  }
  cursor_->CreateTable(structure);
  created_ = true;
  cursor_->OpenCursor({.Exclusive = true});
  row_.assign(cursor_->RecordSize(), 0);
}

TResultTable::~TResultTable() { Release(); }

void TResultTable::Release() {
  // Errors while tearing down are swallowed: the result is going away either way.
  if (cursor_) {
    try {
      cursor_->CloseCursor();
      if (created_ && !keep_) cursor_->DeleteTable();
    } catch (...) {  // NOLINT(bugprone-empty-catch): nothing more can be done for the files
    }
    TDataCursor::FreeCursor(cursor_);
    cursor_ = nullptr;
  }
  created_ = false;
  if (memory_) {
    session_.CloseDataDirectory(memory_);
    memory_ = nullptr;
  }
}

const TFieldDescriptor& TResultTable::Column(int n) const {
  return *cursor_->Table()->DataFile().FieldDescriptor(n);
}

void TResultTable::ClearRow() { std::memset(row_.data(), 0, row_.size()); }

void TResultTable::AppendRow() {
  cursor_->AppendRecord(row_.data(), false, {.SkipKeyCheck = true});
}

void TResultTable::AddIndex(const std::string& name, const std::vector<int16_t>& columns,
                            const std::vector<bool>& descending, bool no_case) {
  TIndexDescriptor index;
  index.IndexName = name;
  index.NoCase = no_case;
  index.IndexFieldCount = uint8_t(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    index.IndexFields[i] = columns[i];
    index.DescFields[i] = i < descending.size() && descending[i] ? 1 : 0;
  }
  cursor_->AddSecondaryIndex(index);
  cursor_->SetIndexName(name);
}

void TResultTable::KeepFirst(uint32_t count) {
  TDataCursor& cursor = *cursor_;
  while (cursor.RecordCount() > count) {
    cursor.SetToEnd();
    if (cursor.GetPriorRecord(row_.data()) != 0) break;
    cursor.DeleteRecord(row_.data(), false);
  }
  cursor.SetToBegin();
}

}  // namespace varsek
