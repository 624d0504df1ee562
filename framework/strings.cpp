/*
 * Generic list operations written only against the abstract accessors, plus a vector-backed list
 * of text and object pairs that can be kept sorted. Bulk operations wrap their edits in
 * BeginUpdate and EndUpdate. While that count is nonzero the list raises no OnChanging and only
 * notes changes, then raises a single OnChange when the outermost EndUpdate brings the count back
 * to zero. Searches compare through the virtual CompareStrings, so they follow the list's case
 * setting.
 */
#include "framework/strings.h"

#include <algorithm>

#include "engine/util/ascii_text.h"
#include "framework/errors.h"

namespace varsek {

int CompareText(std::string_view a, std::string_view b) { return CompareNoCase(a, b); }

bool SameText(std::string_view a, std::string_view b) { return SameName(a, b); }

// ---- TStrings ----

int TStrings::CompareStrings(std::string_view a, std::string_view b) const {
  return CompareText(a, b);
}

int TStrings::Add(const std::string& s) {
  const int index = Count();
  Insert(index, s);
  return index;
}

int TStrings::AddObject(const std::string& s, void* object) {
  // Uses the index Add returns, which for a sorted list is the sorted position, or under dupIgnore
  // the existing equal item, whose object is then replaced.
  const int index = Add(s);
  PutObject(index, object);
  return index;
}

int TStrings::IndexOf(std::string_view s) const {
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(Get(i), s) == 0) return i;
  return -1;
}

void TStrings::AddStrings(const TStrings& other) {
  // Adding a list to itself would raise other.Count() with each item and never end, so the items
  // are copied first.
  if (&other == this) {
    TStringList copy;
    copy.Assign(other);
    AddStrings(copy);
    return;
  }
  BeginUpdate();
  for (int i = 0; i < other.Count(); ++i) AddObject(other.Get(i), other.GetObject(i));
  EndUpdate();
}

void TStrings::Assign(const TStrings& other) {
  if (&other == this) return;
  BeginUpdate();
  Clear();
  AddStrings(other);
  EndUpdate();
}

void TStrings::Move(int from, int to) {
  if (from == to) return;
  // Text and object are taken before Delete drops them; to is an index into the list after the
  // removal.
  const std::string s = Get(from);
  void* object = GetObject(from);
  BeginUpdate();
  Delete(from);
  Insert(to, s);
  PutObject(to, object);
  EndUpdate();
}

void TStrings::Exchange(int a, int b) {
  const std::string sa = Get(a);
  void* oa = GetObject(a);
  BeginUpdate();
  Put(a, Get(b));
  PutObject(a, GetObject(b));
  Put(b, sa);
  PutObject(b, oa);
  EndUpdate();
}

bool TStrings::Equals(const TStrings& other) const {
  if (Count() != other.Count()) return false;
  // Compares texts with case, whatever CompareStrings does, and ignores objects.
  for (int i = 0; i < Count(); ++i)
    if (Get(i) != other.Get(i)) return false;
  return true;
}

std::string TStrings::Text() const {
  std::string out;
  size_t size = 0;
  for (int i = 0; i < Count(); ++i) size += Get(i).size() + 2;
  out.reserve(size);
  for (int i = 0; i < Count(); ++i) {
    out += Get(i);
    out += "\r\n";
  }
  return out;
}

void TStrings::SetText(std::string_view text) {
  BeginUpdate();
  Clear();
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      Add(std::string(text.substr(start, i - start)));
      // \r\n counts as one break, and a lone \r or \n is one break each, so "a\n\nb" gives "a",
      // "", "b".
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // Text after the last break becomes a final line; a trailing break adds no empty line, so
  // "a\r\n" gives one line.
  if (start < text.size()) Add(std::string(text.substr(start)));
  EndUpdate();
}

std::string TStrings::Names(int index) const {
  const std::string& s = Get(index);
  const size_t eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(0, eq);
}

int TStrings::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = Get(i);
    const size_t eq = s.find('=');
    if (eq != std::string::npos && CompareStrings(std::string_view(s).substr(0, eq), name) == 0)
      return i;
  }
  return -1;
}

std::string TStrings::Values(std::string_view name) const {
  const int i = IndexOfName(name);
  if (i < 0) return std::string();
  const std::string& s = Get(i);
  // Splits at the first '=', so for "a=b=c" the value is "b=c".
  return s.substr(s.find('=') + 1);
}

void TStrings::SetValues(std::string_view name, const std::string& value) {
  const int i = IndexOfName(name);
  // An empty value removes the line, or does nothing when it is absent, rather than storing
  // "name=".
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string line = std::string(name) + "=" + value;
  if (i >= 0)
    Put(i, line);
  else
    Add(line);
}

std::string TStrings::CommaText() const {
  std::string out;
  for (int i = 0; i < Count(); ++i) {
    if (i > 0) out += ',';
    const std::string& s = Get(i);
    // Empty items are quoted too, so they survive a round trip as "".
    const bool quote = s.empty() || s.find_first_of(" ,\"\t\r\n") != std::string::npos;
    if (!quote) {
      out += s;
      continue;
    }
    out += '"';
    for (char c : s) {
      // Quotes inside are doubled: x"y becomes "x""y".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

void TStrings::SetCommaText(std::string_view text) {
  BeginUpdate();
  Clear();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::string item;
    // Outside quotes a blank also ends an item, so "a b" yields two items. Inside quotes "" stands
    // for one quote, and text right after the closing quote joins the item, so "x"y yields xy.
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
      while (i < text.size() && text[i] != ',' && text[i] != ' ') item += text[i++];
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != ' ') item += text[i++];
    }
    Add(item);
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && text[i] == ',') {
      ++i;
      // A comma at the very end adds an empty last item, so ",," yields three empty items.
      if (i == text.size()) Add(std::string());
    }
  }
  EndUpdate();
}

// ---- TStringList ----

TStringList::TStringList(std::initializer_list<std::string> lines) {
  for (const std::string& s : lines) Add(s);
}

int TStringList::CompareStrings(std::string_view a, std::string_view b) const {
  if (case_sensitive_) {
    const int c = a.compare(b);
    // Case-sensitive comparison by byte value, folded to -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return CompareText(a, b);
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw EStringListError(FormatMessage(msg::kListIndexError, {std::to_string(index)}));
}

void TStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(*this);
}

void TStringList::Changed() {
  if (UpdateCount() > 0) {
    changed_while_updating_ = true;
    return;
  }
  if (OnChange) OnChange(*this);
}

void TStringList::EndUpdate() {
  // The base decrement runs first, so only the outermost EndUpdate sees a zero count and raises
  // the one deferred OnChange.
  TStrings::EndUpdate();
  if (UpdateCount() == 0 && changed_while_updating_) {
    changed_while_updating_ = false;
    if (OnChange) OnChange(*this);
  }
}

const std::string& TStringList::Get(int index) const {
  CheckIndex(index);
  return items_[index].first;
}

void TStringList::Put(int index, const std::string& s) {
  // A sorted list refuses direct replacement, which could break its order; PutObject stays
  // allowed.
  if (sorted_) throw EStringListError(msg::kSortedListError);
  CheckIndex(index);
  Changing();
  items_[index].first = s;
  Changed();
}

void* TStringList::GetObject(int index) const {
  CheckIndex(index);
  return items_[index].second;
}

void TStringList::PutObject(int index, void* object) {
  CheckIndex(index);
  Changing();
  items_[index].second = object;
  Changed();
}

void TStringList::InsertItem(int index, const std::string& s, void* object) {
  Changing();
  items_.insert(items_.begin() + index, {s, object});
  Changed();
}

void TStringList::Insert(int index, const std::string& s) {
  if (sorted_) throw EStringListError(msg::kSortedListError);
  if (index < 0 || index > Count())
    throw EStringListError(FormatMessage(msg::kListIndexError, {std::to_string(index)}));
  InsertItem(index, s, nullptr);
}

int TStringList::Add(const std::string& s) {
  if (!sorted_) {
    InsertItem(Count(), s, nullptr);
    return Count() - 1;
  }
  int index;
  // For a sorted list Find gives the insert position, which Add returns; with dupIgnore an equal
  // item's index is returned and nothing is inserted.
  if (Find(s, index)) {
    switch (duplicates_) {
      case TDuplicates::dupIgnore:
        return index;
      case TDuplicates::dupError:
        throw EStringListError(msg::kDuplicateString);
      case TDuplicates::dupAccept:
        // after the last equal item, so equal texts keep their order of arrival
        while (index < Count() && CompareStrings(items_[index].first, s) == 0) ++index;
        break;
    }
  }
  InsertItem(index, s, nullptr);
  return index;
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  Changing();
  items_.erase(items_.begin() + index);
  Changed();
}

void TStringList::Clear() {
  if (items_.empty()) return;
  Changing();
  items_.clear();
  Changed();
}

bool TStringList::Find(std::string_view s, int& index) const {
  // Binary search that keeps moving left on a match, so index is the first of equal items. For a,
  // b, b, c and "b" it is 1; for "bb" it is 3, the insert position. The result holds only when the
  // items are in CompareStrings order.
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int c = CompareStrings(items_[mid].first, s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) found = true;  // keep going left: the first of equal items
    }
  }
  index = lo;
  return found;
}

int TStringList::IndexOf(std::string_view s) const {
  if (!sorted_) return TStrings::IndexOf(s);
  int index;
  return Find(s, index) ? index : -1;
}

void TStringList::Sort() {
  Changing();
  // stable_sort keeps equal items in their current order; existing duplicates stay whatever
  // Duplicates says.
  std::stable_sort(items_.begin(), items_.end(), [this](const auto& a, const auto& b) {
    return CompareStrings(a.first, b.first) < 0;
  });
  Changed();
}

void TStringList::CustomSort(const std::function<int(const TStringList&, int, int)>& compare) {
  if (sorted_) throw EStringListError(msg::kSortedListError);
  std::vector<int> order(items_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  // Sorts a permutation of indices, so compare always sees the list in its original order and gets
  // original positions; the items are moved into place afterwards.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return compare(*this, a, b) < 0; });
  std::vector<std::pair<std::string, void*>> sorted;
  sorted.reserve(items_.size());
  for (int i : order) sorted.push_back(std::move(items_[i]));
  Changing();
  items_ = std::move(sorted);
  Changed();
}

void TStringList::SetSorted(bool value) {
  if (value == sorted_) return;
  // Sorts before setting the flag; clearing the flag leaves the order as it is.
  if (value) Sort();
  sorted_ = value;
}

void TStringList::SetCaseSensitive(bool value) {
  if (value == case_sensitive_) return;
  case_sensitive_ = value;
  // The order depends on the comparison, so a sorted list is re-sorted under the new case rule.
  if (sorted_) Sort();
}

}  // namespace varsek
