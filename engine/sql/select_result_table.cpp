#include "engine/sql/select_result_table.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/sql/statement_support.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_key.h"
#include "platform/os_locale.h"

namespace varsek {

TResultTable::TResultTable(TDataSession& session, std::vector<TFieldDescriptor> columns,
                           const TResultTableOptions& options)
    : session_(session), columns_(std::move(columns)) {
  private_ = true;
  memory_ = &session_.OpenDataDirectory(kMemoryDatabaseName, {}, false);
  memory_serial_ = memory_->SafeSerial();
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
    : session_(directory.Session()), columns_(std::move(columns)) {
  try {
    // "database\table" names a table of that database, not a sub-directory.
    named_ = OpenTableDatabase(directory, name, name_);
    if (named_) named_serial_ = named_->SafeSerial();
    Create(named_ ? *named_ : directory, options);
  } catch (...) {
    Release();
    throw;
  }
}

void TResultTable::Create(TDataDirectory& directory, const TResultTableOptions& options) {
  cursor_ = TDataCursor::CreateCursor(directory);
  cursor_serial_ = cursor_->SafeSerial();
  cursor_->SetTableName(name_);
  TTableStructure structure;
  structure.Fields = columns_;
  structure.LocaleId = options.LocaleId;
  locale_id_ = options.LocaleId;
  structure.IndexPageSize = options.IndexPageSize;
  if (!options.Password.empty()) {
    structure.Encrypted = true;
    structure.Password = options.Password;
    // The session must know the password to open the table it encrypts.
    session_.AddPassword(options.Password);
  }
  cursor_->CreateTable(structure, false, private_);
  created_ = true;
  // Saving a result needs the create right alone: filling the new table is part of it.
  cursor_->TrustOperations();
  cursor_->OpenCursor({.Exclusive = true});
  row_.assign(cursor_->RecordSize(), 0);
  // The companion columns of aggregates and set operations are hidden: the working flag is not
  // stored, so the open table is told again.
  TDataFile& data = cursor_->Table()->DataFile();
  data.SetQueryResult(private_);
  for (const TFieldDescriptor& column : columns_)
    if (column.Hidden) data.SetColumnHidden(column.FieldNumber, true);
  if (private_) {
    // The rows of a private result are the query's own, not an insert an application trigger
    // or error handler should hear of; without BLOB columns they are written in one go.
    cursor_->SetTriggersOff(true);
    gathers_rows_ = std::none_of(columns_.begin(), columns_.end(),
                                 [](const TFieldDescriptor& column) { return column.IsBlob(); });
  }
}

TResultTable::~TResultTable() { Release(); }

void TResultTable::Release() {
  // Errors while tearing down are swallowed: the result is going away either way.
  if (cursor_ && !TSafeObject::IsLiveObject(cursor_, cursor_serial_)) cursor_ = nullptr;
  if (memory_ && !TSafeObject::IsLiveObject(memory_, memory_serial_)) memory_ = nullptr;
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
  if (named_ && TSafeObject::IsLiveObject(named_, named_serial_))
    session_.CloseDataDirectory(named_);
  named_ = nullptr;
}

const TFieldDescriptor& TResultTable::Column(int n) const {
  return *cursor_->Table()->DataFile().FieldDescriptor(n);
}

void TResultTable::ClearRow() { std::memset(row_.data(), 0, row_.size()); }

void TResultTable::AppendRow() {
  if (gathers_rows_) {
    pending_.insert(pending_.end(), row_.begin(), row_.end());
    return;
  }
  // A private result has no other reader: no record hash guards its rows against another
  // user's edits, and the cursor is positioned once after the rows are in.
  cursor_->AppendRecord(
      row_.data(), false,
      {.SkipKeyCheck = true, .ComputeHash = !private_, .DeferFlush = true, .Unpositioned = true});
}

void TResultTable::WritePending() {
  if (pending_.empty()) return;
  std::vector<uint8_t> rows;
  rows.swap(pending_);
  cursor_->AppendRecords(rows.data(), rows.size() / row_.size());
}

void TResultTable::FinishRows() {
  WritePending();
  TDataTable& table = *cursor_->Table();
  table.FlushChanges(false, true, false, table.BlobFileOpen(), true);
}

void TResultTable::AddIndex(const std::string& name, const std::vector<int16_t>& columns,
                            const std::vector<bool>& descending, bool no_case, bool read_through) {
  WritePending();
  TIndexDescriptor index;
  index.IndexName = name;
  index.NoCase = no_case;
  index.IndexFieldCount = uint8_t(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    index.IndexFields[i] = columns[i];
    index.DescFields[i] = i < descending.size() && descending[i] ? 1 : 0;
  }
  cursor_->AddSecondaryIndex(index);
  if (read_through) cursor_->SetIndexName(name);
}

bool TResultTable::IndexFits(const std::string& name, const std::vector<int16_t>& columns) const {
  TIndexDescriptor index;
  if (columns.empty() || columns.size() > index.IndexFields.size()) return false;
  index.IndexName = name;
  index.IndexFieldCount = uint8_t(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) index.IndexFields[i] = columns[i];
  const TIndexFile& file = cursor_->Table()->IndexFile();
  std::vector<TIndexDescriptor> secondaries;
  for (int slot = 1; slot <= file.SecondaryIndexCount(); ++slot)
    secondaries.push_back(file.Descriptor(slot));
  return !ValidateSecondaryIndex(secondaries, index, cursor_->Table()->DataFile().Fields(),
                                 file.IndexPageSize())
              .Failed();
}

void TResultTable::AppendOrdered(const std::vector<uint8_t>& rows,
                                 const std::vector<int16_t>& columns,
                                 const std::vector<bool>& descending, bool no_case,
                                 uint32_t limit) {
  const size_t row_size = row_.size();
  const size_t count = row_size == 0 ? 0 : rows.size() / row_size;
  TIndexDescriptor index;
  index.NoCase = no_case;
  index.IndexFieldCount = uint8_t(std::min(columns.size(), index.IndexFields.size()));
  for (size_t i = 0; i < index.IndexFieldCount; ++i) {
    index.IndexFields[i] = columns[i];
    index.DescFields[i] = i < descending.size() && descending[i] ? 1 : 0;
  }
  // The same layout an index of the table would get: same locale, collation and case rule.
  TKeyLayout layout;
  const bool laid_out =
      index.IndexFieldCount == columns.size() &&
      !layout
           .Init(index, cursor_->Table()->DataFile().Fields(), platform::Locale::Get(locale_id_),
                 session_.Engine().GetCollation(locale_id_))
           .Failed();
  if (!laid_out) {
    for (size_t i = 0; i < count; ++i) {
      std::memcpy(row_.data(), rows.data() + i * row_size, row_size);
      AppendRow();
    }
    AddIndex("OrderBy", columns, descending, no_case);
    KeepFirst(limit);
    return;
  }
  const size_t key_length = layout.KeyLength();
  // Equal keys stay in the order the rows came, as the RecordID suffix orders them in an index.
  const size_t compared = layout.Unique() ? key_length : layout.SuffixOffset();
  std::vector<uint8_t> keys(count * key_length);
  for (size_t i = 0; i < count; ++i)
    layout.BuildKey(rows.data() + i * row_size, keys.data() + i * key_length);
  std::vector<uint32_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = uint32_t(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return layout.CompareKeys(keys.data() + a * key_length, keys.data() + b * key_length,
                              compared) < 0;
  });
  const size_t kept = std::min(count, size_t(limit));
  for (size_t i = 0; i < kept; ++i) {
    std::memcpy(row_.data(), rows.data() + size_t(order[i]) * row_size, row_size);
    AppendRow();
  }
  // The ordering index is built once the rows are in (its pages filled in key order); the
  // cursor keeps reading in the order appended, which is the same.
  FinishRows();
  AddIndex("OrderBy", columns, descending, no_case, false);
  cursor_->SetToBegin();
}

void TResultTable::KeepFirst(uint32_t count) {
  WritePending();
  TDataCursor& cursor = *cursor_;
  cursor.SetToBegin();  // the count is current once the cursor has found its place
  while (cursor.RecordCount() > count) {
    cursor.SetToEnd();
    if (cursor.GetPriorRecord(row_.data()) != 0) break;
    cursor.DeleteRecord(row_.data(), false);
  }
  cursor.SetToBegin();
}

}  // namespace varsek
