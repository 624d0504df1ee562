/*
 * Keeps the items in a vector sorted by the locale's comparison and finds positions by binary
 * search, so a lookup is logarithmic while Add and Delete shift the vector. Bound is the one
 * search: Find and IndexOf use its lower form to reach the first equal item, and Add uses its
 * upper form to go after all equal items. SetLocale sorts again stably, so equal items keep the
 * order in which they were added.
 */
#include "engine/util/sorted_string_list.h"

#include <algorithm>

#include "platform/os_locale.h"

namespace varsek {

namespace {

const platform::Locale* LocaleOrAnsi(uint32_t locale_id) {
  const platform::Locale* locale = platform::Locale::Get(locale_id);
  // Falls back to locale 0 when the identifier has no locale; locale_id_ still keeps the requested
  // identifier.
  return locale ? locale : platform::Locale::Get(platform::kAnsiLocaleId);
}

}  // namespace

TSortedStringList::TSortedStringList(uint32_t locale_id, bool case_sensitive)
    : locale_id_(locale_id), case_sensitive_(case_sensitive), locale_(LocaleOrAnsi(locale_id)) {}

void TSortedStringList::SetLocale(uint32_t locale_id, bool case_sensitive) {
  locale_id_ = locale_id;
  case_sensitive_ = case_sensitive;
  locale_ = LocaleOrAnsi(locale_id);
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const Item& a, const Item& b) { return Compare(a.text, b.text) < 0; });
}

int TSortedStringList::Compare(std::string_view a, std::string_view b) const {
  return locale_->Compare(a, b, !case_sensitive_);
}

size_t TSortedStringList::Bound(std::string_view text, bool after_equal) const {
  size_t low = 0, high = items_.size();
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    int result = Compare(items_[middle].text, text);
    // With the list a, b, b, c and text b, the lower form stops at 1 and the upper form stops at
    // 3.
    if (result < 0 || (after_equal && result == 0))
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

bool TSortedStringList::Find(std::string_view text, size_t& index) const {
  index = Bound(text, false);
  return index < items_.size() && Compare(items_[index].text, text) == 0;
}

ptrdiff_t TSortedStringList::IndexOf(std::string_view text) const {
  size_t index;
  return Find(text, index) ? static_cast<ptrdiff_t>(index) : -1;
}

size_t TSortedStringList::Add(std::string_view text, uint64_t object) {
  size_t index = Bound(text, true);
  items_.insert(items_.begin() + static_cast<ptrdiff_t>(index), Item{std::string(text), object});
  return index;
}

void TSortedStringList::Delete(size_t index) {
  if (index < items_.size()) items_.erase(items_.begin() + static_cast<ptrdiff_t>(index));
}

}  // namespace varsek
