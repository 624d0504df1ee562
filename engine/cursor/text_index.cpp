/*
 * Turns the text of one field of a record into full-text index keys and applies them to the index
 * tree of the text-index slot. LoadParams fills the stop words and the space and include character
 * sets once, until the loaded flag is reset. WordKeys calls it, passes the text through the
 * engine's filter, splits it into the reused words_ list, skips stop words, builds one fixed-size
 * key per word, and finally sorts the keys and drops duplicates. InsertWords and DeleteWords push
 * every key into a fresh TIndexTree. UpdateWords merges the sorted old and new key lists so that
 * only keys found in just one of them touch the tree.
 */
#include "engine/cursor/text_index.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>

#include "engine/core/data_table.h"

namespace varsek {

namespace {

// Key buffers are flat byte vectors: key i starts at byte i * kKeySize, and every buffer size is a
// whole multiple of it.
constexpr size_t kKeySize = kTextIndexKeyLength;

// Sorts the keys in index order and drops repeated ones.
void SortDistinct(const TKeyLayout& layout, std::vector<uint8_t>& keys) {
  // With zero or one key there is nothing to order and nothing repeated, so the buffer is left as
  // it is.
  const size_t count = keys.size() / kKeySize;
  if (count < 2) return;
  // Sorting an array of key indices lets std::sort work on plain uint32_t values instead of raw
  // byte blocks; the sorted buffer is then built in a single pass.
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  auto key = [&](uint32_t i) { return keys.data() + size_t(i) * kKeySize; };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return layout.CompareKeys(key(a), key(b), kKeySize) < 0;
  });
  std::vector<uint8_t> sorted;
  sorted.reserve(keys.size());
  for (uint32_t i : order) {
    // After the sort, equal keys sit next to each other, so comparing with the last key kept is
    // enough: keys A, B, A sort to A, A, B and keep A, B.
    if (!sorted.empty() &&
        layout.CompareKeys(sorted.data() + sorted.size() - kKeySize, key(i), kKeySize) == 0)
      continue;
    sorted.insert(sorted.end(), key(i), key(i) + kKeySize);
  }
  // The caller's buffer now holds the ordered, distinct keys.
  keys.swap(sorted);
}

}  // namespace

TTextIndexer::TTextIndexer(TDataEngine& engine, TIndexFile& file, TDataCursor* cursor)
    : engine_(engine),
      file_(file),
      cursor_(cursor),
      stop_words_(file.LocaleId(), /*case_sensitive=*/false),
      words_(file.LocaleId(), /*case_sensitive=*/false) {}

void TTextIndexer::LoadParams() {
  // Parameters are read at most once; ResetParams clears loaded_ so the next call reads them
  // again.
  if (loaded_) return;
  TTextIndexParams params;
  // When the table's parameters cannot be read, the engine's defaults fill the stop words and both
  // character sets.
  if (!file_.ReadTextIndexParams(params, cursor_)) {
    TDataEngine::GetDefaultTextIndexParams(params.StopWords, params.SpaceChars,
                                           params.IncludeChars);
  }
  // The locale is set before the list is refilled, so the stop words are ordered and compared by
  // the table's locale without regard to case.
  stop_words_.SetLocale(file_.LocaleId(), false);
  stop_words_.Clear();
  for (const std::string& word : params.StopWords) stop_words_.Add(word);
  space_chars_ = params.SpaceChars;
  include_chars_ = params.IncludeChars;
  // words_ gets the same locale and case rule, so the split words compare the same way the stop
  // words do.
  words_.SetLocale(file_.LocaleId(), false);
  loaded_ = true;
}

std::string_view TTextIndexer::FieldName(int16_t field_number) const {
  const TFieldDescriptor* field = FieldByNumber(file_.Fields(), field_number);
  // An unknown field number yields an empty name rather than an error.
  return field != nullptr ? std::string_view(field->FieldName) : std::string_view();
}

void TTextIndexer::WordKeys(int16_t field_number, std::string_view text, int32_t record_id,
                            std::vector<uint8_t>& keys) {
  LoadParams();
  // The result reflects only this text; keys from an earlier call are dropped.
  keys.clear();
  const TDataEngine& engine = engine_;
  const std::string& table = file_.Table().TableName();
  const std::string_view field = FieldName(field_number);
  // The filter hook's output, not the raw text, is what gets split into words.
  const std::string filtered = engine.TextIndexFilter(table, field, text);
  // With distinct set, words_ afterwards holds each split word once, and the loop below reads it
  // from there.
  engine.SplitTextIntoWords(table, field, /*allow_wildcard=*/false, /*distinct=*/true,
                            include_chars_, space_chars_, words_, filtered);
  const TKeyLayout& layout = file_.KeyLayout(kTextIndexSlot);
  keys.reserve(words_.Count() * kKeySize);
  for (size_t i = 0; i < words_.Count(); ++i) {
    const std::string& word = words_.Strings(i);
    // Stop words are looked up in the case-insensitive list, so any casing of a stop word is
    // skipped.
    if (stop_words_.Contains(word)) continue;
    const size_t at = keys.size();
    keys.resize(at + kKeySize);
    // Two different words can still produce identical keys, which is why SortDistinct runs
    // afterwards.
    layout.BuildTextKey(uint16_t(field_number), word, record_id, keys.data() + at);
  }
  SortDistinct(layout, keys);
}

void TTextIndexer::InsertWords(int16_t field_number, std::string_view text, int32_t record_id,
                               uint32_t record_number) {
  std::vector<uint8_t> keys;
  WordKeys(field_number, text, record_id, keys);
  // A tree is opened on the text-index slot for each call; every key points at record_number.
  TIndexTree tree(file_, kTextIndexSlot, cursor_);
  for (size_t at = 0; at < keys.size(); at += kKeySize)
    tree.InsertKey(keys.data() + at, record_number);
}

void TTextIndexer::DeleteWords(int16_t field_number, std::string_view text, int32_t record_id,
                               uint32_t record_number) {
  std::vector<uint8_t> keys;
  WordKeys(field_number, text, record_id, keys);
  TIndexTree tree(file_, kTextIndexSlot, cursor_);
  for (size_t at = 0; at < keys.size(); at += kKeySize)
    tree.DeleteKey(keys.data() + at, record_number);
}

bool TTextIndexer::UpdateWords(int16_t field_number, std::string_view old_text,
                               int32_t old_record_id, std::string_view new_text,
                               int32_t new_record_id, uint32_t record_number) {
  std::vector<uint8_t> old_keys, new_keys;
  WordKeys(field_number, old_text, old_record_id, old_keys);
  WordKeys(field_number, new_text, new_record_id, new_keys);
  // Both lists are sorted and distinct: one merge finds what only one of them has. Keys carry
  // the RecordID, so a changed RecordID leaves nothing in common.
  const TKeyLayout& layout = file_.KeyLayout(kTextIndexSlot);
  TIndexTree tree(file_, kTextIndexSlot, cursor_);
  std::vector<size_t> added;
  bool changed = false;
  // o and n are byte offsets into the two lists and always advance by kKeySize.
  size_t o = 0, n = 0;
  while (o < old_keys.size() || n < new_keys.size()) {
    int order;
    // Once the old list is used up, every remaining new key counts as new-only; once the new list
    // is used up, every remaining old key counts as old-only.
    if (o >= old_keys.size())
      order = 1;
    else if (n >= new_keys.size())
      order = -1;
    else
      order = layout.CompareKeys(old_keys.data() + o, new_keys.data() + n, kKeySize);
    if (order < 0) {
      // A key that only the old text has is deleted as soon as it is found.
      tree.DeleteKey(old_keys.data() + o, record_number);
      changed = true;
      o += kKeySize;
    } else if (order > 0) {
      // New-only keys are recorded by their offset and inserted after the loop. For example, old
      // {A, B} and new {B, C} delete A, keep B, insert C, and return true.
      added.push_back(n);
      n += kKeySize;
    } else {
      o += kKeySize;
      n += kKeySize;
    }
  }
  // Deletes first, then inserts, as a delete followed by an insert would.
  for (size_t at : added) tree.InsertKey(new_keys.data() + at, record_number);
  // False only when both texts produced exactly the same keys.
  return changed || !added.empty();
}

}  // namespace varsek
