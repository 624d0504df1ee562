/*
 * Tests a list that keeps strings sorted, each with a numeric object attached, under a comparison
 * chosen by a locale id and a case flag. Locale 0 and unknown ids order by bytes, while a known
 * locale orders by its collation, and changing the locale re-sorts the entries already in the
 * list.
 */
#include "engine/util/sorted_string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varsek {
namespace {

constexpr uint32_t kGerman = 1031;

std::vector<std::string> Texts(const TSortedStringList& list) {
  std::vector<std::string> texts;
  // Copies the texts in index order, so list order can be compared as a whole.
  for (size_t i = 0; i < list.Count(); ++i) texts.push_back(list[i]);
  return texts;
}

TEST(SortedStringListTest, ByteOrderKeepsDuplicatesInAddingOrderWithTheirObjects) {
  TSortedStringList list;  // locale 0, case-sensitive
  // Add returns the index at which the string was inserted.
  EXPECT_EQ(list.Add("b", 1), 0u);
  list.Add("abc", 2);
  list.Add("ABC", 3);
  list.Add("b", 4);
  // Byte order puts 'A' (0x41) before 'a' (0x61). An equal string goes after the ones already
  // present, so each "b" keeps its object in adding order.
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"ABC", "abc", "b", "b"}));
  EXPECT_EQ(list.Objects(2), 1u);  // the first "b" stays first
  EXPECT_EQ(list.Objects(3), 4u);

  size_t index = 99;
  EXPECT_TRUE(list.Find("b", index));
  EXPECT_EQ(index, 2u);
  EXPECT_FALSE(list.Find("abd", index));
  // On a miss, Find sets the index to the insertion point: "abd" sorts after "abc" and before "b",
  // which gives 2.
  EXPECT_EQ(index, 2u);  // where it would go
  EXPECT_EQ(list.IndexOf("abc"), 1);
  EXPECT_EQ(list.IndexOf("Abc"), -1);
  EXPECT_FALSE(list.Contains("c"));

  list.SetObject(0, 77);
  EXPECT_EQ(list.Objects(0), 77u);
  list.Delete(0);
  // An index past the end is ignored and throws nothing.
  list.Delete(10);  // out of range: nothing
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"abc", "b", "b"}));
  list.Clear();
  EXPECT_TRUE(list.Empty());
}

TEST(SortedStringListTest, CaseInsensitiveListFindsEitherSpelling) {
  // The second argument false makes comparisons ignore case.
  TSortedStringList list(0, false);
  list.Add("Beta");
  list.Add("alpha");
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"alpha", "Beta"}));
  EXPECT_EQ(list.IndexOf("ALPHA"), 0);
  EXPECT_EQ(list.IndexOf("beta"), 1);
  // Compare returns 0 for equal strings and -1 when the first sorts lower.
  EXPECT_EQ(list.Compare("abc", "ABC"), 0);
}

TEST(SortedStringListTest, LocaleOrderDiffersFromByteOrderAndResortsOnChange) {
  const std::string a_umlaut = "\xE4";  // windows-1252
  TSortedStringList list(kGerman, true);
  for (const char* text : {"z", "b", "\xE4"}) list.Add(text);
  // Under this locale the a_umlaut string sorts before "b", while byte order below puts it last.
  EXPECT_EQ(Texts(list), (std::vector<std::string>{a_umlaut, "b", "z"}));
  // Non-spacing marks are ignored: the umlaut finds the plain letter and the reverse.
  EXPECT_EQ(list.Compare(a_umlaut, "a"), 0);
  EXPECT_EQ(list.IndexOf("a"), 0);
  EXPECT_EQ(list.Compare("a", "A"), -1);  // case still counts

  // Changing the locale re-sorts the strings already in the list under the new order.
  list.SetLocale(0, true);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"b", "z", a_umlaut}));
  EXPECT_EQ(list.IndexOf(a_umlaut), 2);
  EXPECT_EQ(list.IndexOf("a"), -1);
}

TEST(SortedStringListTest, InvalidLocaleOrdersByBytes) {
  // An id that names no known locale falls back to byte order, so "B" sorts before "b".
  TSortedStringList list(0x7FFF1234, true);
  list.Add("b");
  list.Add("B");
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"B", "b"}));
}

}  // namespace
}  // namespace varsek
