/*
 * Checks the framework's string list, variant and date/time text helpers with gtest, each test
 * building its own objects so that no state is shared between them. The string list cases cover
 * line splitting, sorted insertion under each duplicates rule, name/value pairs, quoted comma text
 * and change events batched between BeginUpdate and EndUpdate. The variant and date cases pin
 * German number and date formats and the exact German error texts, so a change to any message
 * wording fails these tests.
 */
#include <gtest/gtest.h>

#include "framework/date_time.h"
#include "framework/errors.h"
#include "framework/strings.h"
#include "framework/variant.h"

namespace varsek {
namespace {

TEST(StringList, TextUsesCrLfAndSplitsEveryLineBreak) {
  TStringList list;
  for (int i = 0; i < 6; ++i) list.Add("line " + std::to_string(i));
  EXPECT_EQ(list.Text(), "line 0\r\nline 1\r\nline 2\r\nline 3\r\nline 4\r\nline 5\r\n");

  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb\rc\r\n\r\nd", {"a", "b", "c", "", "d"}},
      {"\r\n", {""}},
  };
  // The cases show that a trailing line break adds no line, while a lone "\r\n" yields one empty
  // line and CR, LF and CR LF each end a line.
  for (const Case& c : cases) {
    list.SetText(c.text);
    // ASSERT stops a case before c.lines is indexed past its size, and streaming c.text names the
    // failing input.
    ASSERT_EQ(list.Count(), static_cast<int>(c.lines.size())) << c.text;
    for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list[i], c.lines[i]) << c.text;
  }
}

TEST(StringList, SortedListKeepsOrderAndAppliesDuplicatesRule) {
  TStringList list;
  list.SetSorted(true);
  for (const char* s : {"pear", "Apple", "banana", "apple"}) list.Add(s);
  // dupIgnore: "apple" equals "Apple" without case and is dropped
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[0], "Apple");
  EXPECT_EQ(list[1], "banana");
  EXPECT_EQ(list[2], "pear");
  int index = -1;
  EXPECT_TRUE(list.Find("BANANA", index));
  EXPECT_EQ(index, 1);
  // "cherry" sorts between "banana" and "pear", so a failed Find still sets index to 2, the
  // position where it would be inserted.
  EXPECT_FALSE(list.Find("cherry", index));
  EXPECT_EQ(index, 2);  // insert position
  EXPECT_EQ(list.IndexOf("PEAR"), 2);

  list.SetDuplicates(TDuplicates::dupAccept);
  EXPECT_EQ(list.Add("banana"), 2);  // after the equal one
  EXPECT_EQ(list.Count(), 4);

  list.SetDuplicates(TDuplicates::dupError);
  try {
    // "Pear" matches "pear" when case is ignored, so dupError throws and Count stays 4.
    list.Add("Pear");
    FAIL() << "duplicate accepted";
  } catch (const EStringListError& e) {
    EXPECT_STREQ(e.what(), "Stringliste gestattet keine Duplikate");
  }
  EXPECT_THROW(list.Insert(0, "x"), EStringListError);  // no positional insert when sorted

  list.SetCaseSensitive(true);
  list.SetDuplicates(TDuplicates::dupIgnore);
  list.Add("apple");
  // With case sensitivity on, "apple" no longer matches "Apple"; since 'A' < 'a' < 'b' by byte, it
  // lands at index 1.
  EXPECT_EQ(list.IndexOf("apple"), 1);  // "Apple" < "apple" by byte
}

TEST(StringList, UnsortedOperationsAndErrors) {
  TStringList list{"b", "a", "c"};
  EXPECT_EQ(list.IndexOf("A"), 1);
  // Move takes "b" out and reinserts it at 2, giving a,c,b; Exchange then swaps the ends to give
  // b,c,a.
  list.Move(0, 2);
  EXPECT_EQ(list.CommaText(), "a,c,b");
  list.Exchange(0, 2);
  EXPECT_EQ(list.CommaText(), "b,c,a");
  list.Sort();
  EXPECT_EQ(list.CommaText(), "a,b,c");
  try {
    list.Get(3);
    FAIL();
  } catch (const EStringListError& e) {
    // The list holds three items, so index 3 is one past the end.
    EXPECT_STREQ(e.what(), "Listenindex überschreitet das Maximum (3)");
  }
  EXPECT_THROW(list.Delete(-1), EStringListError);

  // A missing name appends "key=v1" as the fourth line; Values finds "KEY" because names match
  // without case, and an empty value removes the line.
  list.SetValues("key", "v1");
  EXPECT_EQ(list.Values("KEY"), "v1");
  EXPECT_EQ(list.Names(3), "key");
  list.SetValues("key", "");
  EXPECT_EQ(list.IndexOfName("key"), -1);

  // Doubled quotes inside quotes read as one quote, and the trailing comma yields an empty fourth
  // item, which CommaText writes back as "".
  list.SetCommaText("one,\"two words\",\"say \"\"hi\"\"\",");
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list[1], "two words");
  EXPECT_EQ(list[2], "say \"hi\"");
  EXPECT_EQ(list[3], "");
  EXPECT_EQ(list.CommaText(), "one,\"two words\",\"say \"\"hi\"\"\",\"\"");
}

TEST(StringList, ChangeEventsAreBatchedByUpdates) {
  TStringList list;
  int changes = 0;
  list.OnChange = [&](TStringList&) { ++changes; };
  list.Add("a");
  EXPECT_EQ(changes, 1);
  list.BeginUpdate();
  list.Add("b");
  list.Add("c");
  // Inside an update, neither the two adds nor the delete fire OnChange; EndUpdate fires it once,
  // taking the count to 2.
  list.Delete(0);
  EXPECT_EQ(changes, 1);
  list.EndUpdate();
  EXPECT_EQ(changes, 2);
  TStringList other{"x", "y"};
  list.Assign(other);  // one batch
  EXPECT_EQ(changes, 3);
  EXPECT_TRUE(list.Equals(other));
}

TEST(Variant, ConversionsBetweenTypes) {
  EXPECT_EQ(TVariant().AsInteger(), 0);
  EXPECT_EQ(TVariant().AsString(), "");
  EXPECT_EQ(TVariant(int32_t{42}).AsString(), "42");
  // Surrounding spaces are trimmed and "$" marks hex, while doubles round half to even (2.5→2,
  // 3.5→4) and true converts to -1.
  EXPECT_EQ(TVariant("  -17 ").AsInteger(), -17);
  EXPECT_EQ(TVariant("$ff").AsInteger(), 255);
  EXPECT_EQ(TVariant(2.5).AsInteger(), 2);  // ties to even
  EXPECT_EQ(TVariant(3.5).AsInteger(), 4);
  EXPECT_EQ(TVariant(true).AsInteger(), -1);
  EXPECT_EQ(TVariant(true).AsString(), "True");
  EXPECT_TRUE(TVariant("tRuE").AsBoolean());
  EXPECT_FALSE(TVariant("0").AsBoolean());
  EXPECT_EQ(TVariant(int64_t{1} << 40).AsInt64(), int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(TVariant("1,5").AsDouble(), 1.5);  // German decimal separator
  EXPECT_EQ(TVariant(1.5).AsString(), "1,5");
  EXPECT_EQ(TVariant::FromDateTime(EncodeDate(2024, 2, 29)).AsString(), "29.02.2024");
  EXPECT_DOUBLE_EQ(TVariant("29.02.2024 13:45:10").AsDateTime(),
                   EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 10, 0));
  EXPECT_TRUE(TVariant(int16_t{7}) == TVariant(int64_t{7}));
  EXPECT_FALSE(TVariant("a") == TVariant("A"));
}

TEST(Variant, FailedConversionsNameBothTypes) {
  struct Case {
    TVariant value;
    std::function<void(const TVariant&)> convert;
    const char* message;
  } cases[] = {
      {TVariant::Null(), [](const TVariant& v) { v.AsInteger(); },
       "Variante des Typs (Null) konnte nicht in Typ (Integer) konvertiert werden"},
      {TVariant("abc"), [](const TVariant& v) { v.AsInteger(); },
       "Variante des Typs (String) konnte nicht in Typ (Integer) konvertiert werden"},
      {TVariant("abc"), [](const TVariant& v) { v.AsBoolean(); },
       "Variante des Typs (String) konnte nicht in Typ (Boolean) konvertiert werden"},
      {TVariant::Null(), [](const TVariant& v) { v.AsString(); },
       "Variante des Typs (Null) konnte nicht in Typ (String) konvertiert werden"},
      {TVariant("31.02.2024"), [](const TVariant& v) { v.AsDateTime(); },
       "Variante des Typs (String) konnte nicht in Typ (Date) konvertiert werden"},
      {TVariant(int64_t{1} << 40), [](const TVariant& v) { v.AsInteger(); },
       "Überlauf bei der Konvertierung einer Variante"},
      {TVariant(1e300), [](const TVariant& v) { v.AsInt64(); },
       "Überlauf bei der Konvertierung einer Variante"},
  };
  // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining cases.
  for (const Case& c : cases) {
    try {
      c.convert(c.value);
      ADD_FAILURE() << c.message;
    } catch (const EVariantError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(DateTimeText, ConversionsAndStoredEncodings) {
  const TDateTime d = EncodeDate(2000, 1, 1);
  EXPECT_EQ(DateTimeToDateNumber(d), 730120);  // 1 = 0001-01-01
  EXPECT_EQ(DateNumberToDateTime(730120), d);
  const TDateTime t = EncodeTime(12, 30, 15, 250);
  // 12:30:15.250 is (43200+1800+15)·1000+250 = 45015250 ms after midnight.
  EXPECT_EQ(DateTimeToTimeMSecs(t), 45015250);
  // A time stamp is the day number times 86400000 ms per day plus the milliseconds of the day.
  EXPECT_DOUBLE_EQ(DateTimeToTimeStamp(d + t), 730120.0 * 86400000 + 45015250);
  EXPECT_NEAR(TimeStampToDateTime(DateTimeToTimeStamp(d + t)), d + t, 1e-9);
  // before 1899-12-30 the time counts backwards from the day
  const TDateTime old = EncodeDate(1899, 12, 29) - 0.25;
  // old is -1 - 0.25 = -1.25: the whole part -1 gives the date and the fraction's magnitude, 0.25
  // of a day, gives 06:00.
  EXPECT_EQ(DateTimeToStr(old), "29.12.1899 06:00:00");
  EXPECT_NEAR(TimeStampToDateTime(DateTimeToTimeStamp(old)), old, 1e-9);
  EXPECT_EQ(StrToInt(" 1000 "), 1000);
  try {
    StrToInt("12a");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'12a' ist kein gültiger Integerwert");
  }
  // 2147483648 is one past the largest int32 value, and 2023 is not a leap year.
  EXPECT_THROW(StrToInt("2147483648"), EConvertError);
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
}

}  // namespace
}  // namespace varsek
