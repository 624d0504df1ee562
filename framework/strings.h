// TStrings: an ordered list of texts, each with an optional associated object pointer (not owned);
// TStringList: the in-memory list, optionally sorted with a duplicates rule.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varsek {

class TStrings {
 public:
  virtual ~TStrings() = default;

  virtual int Count() const = 0;
  virtual const std::string& Get(int index) const = 0;
  virtual void Put(int index, const std::string& s) = 0;
  virtual void* GetObject(int index) const = 0;
  virtual void PutObject(int index, void* object) = 0;
  virtual void Insert(int index, const std::string& s) = 0;
  virtual void Delete(int index) = 0;
  virtual void Clear() = 0;
  virtual int Add(const std::string& s);
  virtual int IndexOf(std::string_view s) const;  // -1 when absent; compares like the list does
  virtual void BeginUpdate() { ++update_count_; }
  virtual void EndUpdate() {
    if (update_count_ > 0) --update_count_;
  }

  const std::string& operator[](int index) const { return Get(index); }
  int AddObject(const std::string& s, void* object);
  void Append(const std::string& s) { Add(s); }
  void AddStrings(const TStrings& other);
  void Assign(const TStrings& other);  // replaces texts and objects
  void Move(int from, int to);
  void Exchange(int a, int b);
  bool Equals(const TStrings& other) const;

  // Text: every line followed by the line break ("\r\n"); setting splits at "\r\n", "\n" or "\r".
  std::string Text() const;
  void SetText(std::string_view text);
  // "Name=Value" lines.
  std::string Names(int index) const;
  std::string Values(std::string_view name) const;
  void SetValues(std::string_view name, const std::string& value);  // empty value removes
  int IndexOfName(std::string_view name) const;
  // Comma text: items separated by commas, quoted with '"' when they hold blanks, commas or quotes.
  std::string CommaText() const;
  void SetCommaText(std::string_view text);

 protected:
  int UpdateCount() const { return update_count_; }
  virtual int CompareStrings(std::string_view a, std::string_view b) const;

 private:
  int update_count_ = 0;
};

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList : public TStrings {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> lines);
  TStringList(const TStringList& other) : TStrings() { Assign(other); }
  TStringList& operator=(const TStringList& other) {
    if (this != &other) Assign(other);
    return *this;
  }

  int Count() const override { return static_cast<int>(items_.size()); }
  const std::string& Get(int index) const override;
  void Put(int index, const std::string& s) override;
  void* GetObject(int index) const override;
  void PutObject(int index, void* object) override;
  void Insert(int index, const std::string& s) override;
  void Delete(int index) override;
  void Clear() override;
  int Add(const std::string& s) override;
  int IndexOf(std::string_view s) const override;
  void EndUpdate() override;

  // Binary search of a sorted list: true when found; index is the match or the insert position.
  bool Find(std::string_view s, int& index) const;
  void Sort();
  void CustomSort(const std::function<int(const TStringList&, int, int)>& compare);

  bool Sorted() const { return sorted_; }
  void SetSorted(bool value);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates value) { duplicates_ = value; }
  bool CaseSensitive() const { return case_sensitive_; }
  void SetCaseSensitive(bool value);

  std::function<void(TStringList&)> OnChange;
  std::function<void(TStringList&)> OnChanging;

 protected:
  int CompareStrings(std::string_view a, std::string_view b) const override;

 private:
  void CheckIndex(int index) const;
  void Changing();
  void Changed();
  void InsertItem(int index, const std::string& s, void* object);

  std::vector<std::pair<std::string, void*>> items_;
  bool sorted_ = false;
  bool case_sensitive_ = false;
  bool changed_while_updating_ = false;
  TDuplicates duplicates_ = TDuplicates::dupIgnore;
};

// Case-insensitive comparison of single-byte texts (ASCII letters fold; other bytes by value).
int CompareText(std::string_view a, std::string_view b);
bool SameText(std::string_view a, std::string_view b);

}  // namespace varsek
