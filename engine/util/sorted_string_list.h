// A sorted list of strings, each with a number attached (a count, a position or a reference),
// ordered by the string comparison of a locale: locale 0 ("ANSI Standard") orders by bytes,
// any other locale by its collator; case-sensitive or not as the list was made. Equal strings
// may occur several times; a new one goes after those already there, so their order is the
// order of adding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varsek {

namespace platform {
class Locale;
}

class TSortedStringList {
 public:
  // A locale that is not valid orders like locale 0.
  explicit TSortedStringList(uint32_t locale_id = 0, bool case_sensitive = true);

  uint32_t LocaleId() const { return locale_id_; }
  bool CaseSensitive() const { return case_sensitive_; }
  // Changes the order; the items are sorted again (stably).
  void SetLocale(uint32_t locale_id, bool case_sensitive);

  size_t Count() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  const std::string& Strings(size_t index) const { return items_[index].text; }
  const std::string& operator[](size_t index) const { return items_[index].text; }
  uint64_t Objects(size_t index) const { return items_[index].object; }
  void SetObject(size_t index, uint64_t object) { items_[index].object = object; }

  // -1, 0 or 1 by the list's order.
  int Compare(std::string_view a, std::string_view b) const;

  // True when the text is in the list; index is then its first occurrence, otherwise the
  // position where it would be inserted.
  bool Find(std::string_view text, size_t& index) const;
  // The index of the text's first occurrence, or -1.
  ptrdiff_t IndexOf(std::string_view text) const;
  bool Contains(std::string_view text) const { return IndexOf(text) >= 0; }

  // Inserts the text in order (after equal ones) and returns its index.
  size_t Add(std::string_view text, uint64_t object = 0);
  void Delete(size_t index);
  void Clear() { items_.clear(); }

 private:
  struct Item {
    std::string text;
    uint64_t object;
  };

  // First index whose text is not below text; with after_equal, first index above it.
  size_t Bound(std::string_view text, bool after_equal) const;

  uint32_t locale_id_ = 0;
  bool case_sensitive_ = true;
  const platform::Locale* locale_;  // never null: locale 0 for an invalid identifier
  std::vector<Item> items_;
};

}  // namespace varsek
