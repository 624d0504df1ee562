// Upkeep of the full-text index (slot 31, "Sys Text"): the words of the indexed String and memo
// fields of a record, each as a key [1, field number, upper-cased word, RecordID] pointing at
// the record.
//
// A text passes the engine's text filter hook, is split into distinct words with the table's
// space and include characters (SplitTextIntoWords), loses its stop words, and every word
// becomes a key. Words that differ only in case or beyond the 60 characters a key holds give
// one key, so a record never holds the same key twice.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/cursor/index_tree.h"
#include "engine/util/sorted_string_list.h"

namespace varsek {

class TDataCursor;

class TTextIndexer {
 public:
  TTextIndexer(TDataEngine& engine, TIndexFile& file, TDataCursor* cursor = nullptr);

  // GetTextIndexParams: loads the table's stop words (a list ordered by the table's locale,
  // compared without regard to case) and its space and include characters from the parameter
  // chain, or the engine's defaults when the table has none. Once, until ResetParams.
  void LoadParams();
  // Forgets the loaded parameters (the table description was reloaded).
  void ResetParams() { loaded_ = false; }
  bool ParamsLoaded() const { return loaded_; }
  const TSortedStringList& StopWords() const { return stop_words_; }
  const TCharSet& SpaceChars() const { return space_chars_; }
  const TCharSet& IncludeChars() const { return include_chars_; }

  // The distinct keys of the words of a field's text for a record: keys.size() / 68 keys of
  // 68 bytes, in index order. Loads the parameters when needed.
  void WordKeys(int16_t field_number, std::string_view text, int32_t record_id,
                std::vector<uint8_t>& keys);

  // A record insert or rebuild: every word's key enters the index, pointing at the record.
  void InsertWords(int16_t field_number, std::string_view text, int32_t record_id,
                   uint32_t record_number);
  // A record delete: every word's key of the stored text leaves the index.
  void DeleteWords(int16_t field_number, std::string_view text, int32_t record_id,
                   uint32_t record_number);
  // A record change: the keys of the old text that the new one does not have leave, the new
  // ones enter; keys in both stay. True when the index changed.
  bool UpdateWords(int16_t field_number, std::string_view old_text, int32_t old_record_id,
                   std::string_view new_text, int32_t new_record_id, uint32_t record_number);

 private:
  std::string_view FieldName(int16_t field_number) const;

  TDataEngine& engine_;
  TIndexFile& file_;
  TDataCursor* cursor_;
  bool loaded_ = false;
  TSortedStringList stop_words_;
  TCharSet space_chars_{};
  TCharSet include_chars_{};
  TSortedStringList words_;  // reused by WordKeys
};

}  // namespace varsek
