/*
 * Exercises the locale layer: the catalogue returned by SystemLocales, id validity and display
 * names, and the Locale objects that Locale::Get caches and hands out. Each Locale compares,
 * changes case, decodes and encodes byte text in its own code page, builds a one-byte collation
 * table and exposes number, currency, date and time formats. Id 0 (ANSI Standard) works on raw
 * bytes with fixed formats, while the other ids follow the language's sorting and case rules. A
 * final test shares one Locale across threads to check that lookups and comparisons run
 * concurrently.
 */
#include "platform/os_locale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace varsek::platform {
namespace {

// Locale ids used below; kGermanPhoneBook sets bits above the low 16, so it names a valid sort
// order but is not a catalogue entry.
constexpr uint32_t kEnglishUs = 1033;
constexpr uint32_t kGerman = 1031;
constexpr uint32_t kGermanPhoneBook = 0x10407;
constexpr uint32_t kSwedish = 1053;
constexpr uint32_t kTurkish = 1055;
constexpr uint32_t kRussian = 1049;
constexpr uint32_t kJapanese = 1041;

// Looks up a locale through the shared cache and records a test failure naming the id when the
// lookup returns null.
const Locale& Get(uint32_t id) {
  const Locale* locale = Locale::Get(id);
  EXPECT_NE(locale, nullptr) << id;
  return *locale;
}

// Cs and Ci wrap the string_view overload of Compare; the last argument picks case-insensitive
// mode, and callers check only the sign of the result.
int Cs(uint32_t id, std::string_view a, std::string_view b) { return Get(id).Compare(a, b, false); }
int Ci(uint32_t id, std::string_view a, std::string_view b) { return Get(id).Compare(a, b, true); }

TEST(LocaleTest, ListsTheSystemLocalesWithEnglishNames) {
  const auto& locales = SystemLocales();
  // The catalogue must hold well over a hundred entries, so a short or empty list stops the test
  // at once.
  ASSERT_GT(locales.size(), 100u);
  auto find = [&](uint32_t id) -> const LocaleEntry* {
    for (const auto& l : locales)
      if (l.id == id) return &l;
    return nullptr;
  };
  ASSERT_NE(find(kEnglishUs), nullptr);
  EXPECT_EQ(find(kEnglishUs)->name, "English (United States)");
  EXPECT_EQ(find(kEnglishUs)->abbreviation, "ENU");
  ASSERT_NE(find(kGerman), nullptr);
  EXPECT_EQ(find(kGerman)->name, "German (Germany)");
  ASSERT_NE(find(2057), nullptr);
  EXPECT_EQ(find(2057)->name, "English (United Kingdom)");
  EXPECT_EQ(find(kGermanPhoneBook), nullptr);  // sort orders are not listed
  // Id 0 is valid (ANSI Standard) but is not part of the catalogue.
  EXPECT_EQ(find(0), nullptr);

  // Ids and names must each be unique across the list, every entry needs an abbreviation, and
  // every listed id must pass IsValidLocale.
  std::set<uint32_t> ids;
  std::set<std::string> names;
  for (const auto& l : locales) {
    EXPECT_TRUE(ids.insert(l.id).second) << l.id;
    EXPECT_TRUE(names.insert(l.name).second) << l.name;
    EXPECT_FALSE(l.abbreviation.empty()) << l.name;
    EXPECT_TRUE(IsValidLocale(l.id)) << l.name;
  }
  // Entries come in ascending id order.
  EXPECT_TRUE(
      std::is_sorted(locales.begin(), locales.end(),
                     [](const LocaleEntry& a, const LocaleEntry& b) { return a.id < b.id; }));
}

TEST(LocaleTest, ValidityAndNames) {
  // Zero is the ANSI Standard pseudo-locale, which IsValidLocale accepts although the catalogue
  // leaves it out.
  EXPECT_TRUE(IsValidLocale(0));
  EXPECT_TRUE(IsValidLocale(kEnglishUs));
  EXPECT_TRUE(IsValidLocale(kGermanPhoneBook));
  EXPECT_TRUE(IsValidLocale(0x040A));  // traditional Spanish sort
  EXPECT_FALSE(IsValidLocale(0x09));   // a language without a country
  EXPECT_FALSE(IsValidLocale(0x12345678));
  EXPECT_FALSE(IsValidLocale(0xFFFFFFFF));
  // An unknown id gets null from Get rather than a fallback, and an empty display name.
  EXPECT_EQ(Locale::Get(0x12345678), nullptr);
  EXPECT_EQ(LocaleDisplayName(0), "ANSI Standard");
  EXPECT_EQ(LocaleDisplayName(kGerman), "German (Germany)");
  EXPECT_EQ(LocaleDisplayName(0x12345678), "");

  const Locale& ansi = Get(0);
  EXPECT_TRUE(ansi.IsAnsi());
  EXPECT_EQ(Locale::Get(kGerman), Locale::Get(kGerman));  // built once
  // Each language maps to its own code page; among the ids checked, only the Japanese one reports
  // double-byte text.
  EXPECT_EQ(Get(kEnglishUs).CodePage(), 1252);
  EXPECT_EQ(Get(kGerman).CodePage(), 1252);
  EXPECT_EQ(Get(1045).CodePage(), 1250);  // Polish
  EXPECT_EQ(Get(kRussian).CodePage(), 1251);
  EXPECT_EQ(Get(1032).CodePage(), 1253);  // Greek
  EXPECT_EQ(Get(kTurkish).CodePage(), 1254);
  EXPECT_EQ(Get(1037).CodePage(), 1255);  // Hebrew
  EXPECT_EQ(Get(1025).CodePage(), 1256);  // Arabic
  EXPECT_EQ(Get(1063).CodePage(), 1257);  // Lithuanian
  EXPECT_EQ(Get(1066).CodePage(), 1258);  // Vietnamese
  EXPECT_EQ(Get(1054).CodePage(), 874);   // Thai
  EXPECT_EQ(Get(kJapanese).CodePage(), 932);
  EXPECT_TRUE(Get(kJapanese).IsDoubleByte());
  EXPECT_FALSE(Get(kGerman).IsDoubleByte());
}

// With id 0, comparison is unsigned byte order, and case folding maps bytes in the upper half of
// the code page as well as ASCII.
TEST(LocaleTest, AnsiStandardComparesBytes) {
  EXPECT_LT(Cs(0, "B", "a"), 0);  // byte order: upper case first
  EXPECT_GT(Cs(0, "a", "B"), 0);
  EXPECT_LT(Cs(0, "ABC", "abc"), 0);
  EXPECT_EQ(Ci(0, "ABC", "abc"), 0);
  EXPECT_GT(Ci(0, "b", "A"), 0);
  EXPECT_LT(Cs(0, "ab", "abc"), 0);
  EXPECT_EQ(Cs(0, std::string_view("ab\0\0\0", 5), "ab"), 0);  // zero padding does not count
  EXPECT_GT(Cs(0, "\xE9", "f"), 0);     // e acute is byte 0xE9, after every ASCII letter
  EXPECT_NE(Ci(0, "\xE9", "e"), 0);     // accents count
  EXPECT_EQ(Ci(0, "\xE9", "\xC9"), 0);  // but case maps for accented letters too
  EXPECT_EQ(Ci(0, "\xFF", "\x9F"), 0);  // y diaeresis
  EXPECT_GT(Cs(0, "\x80", "z"), 0);     // unsigned
  // ToUpper changes the small letters but passes 0xDF and 0xF7 through unchanged.
  EXPECT_EQ(Get(0).ToUpper("stra\xDF"
                           "e \xE0\xF7\xFF\x9A"),
            "STRA\xDF"
            "E \xC0\xF7\x9F\x8A");
  // ToLower mirrors this: 0xD7 stays, while the capitals, accented ones included, move to their
  // small forms.
  EXPECT_EQ(Get(0).ToLower("ABC \xC0\xD7\x8C"), "abc \xE0\xD7\x9C");
}

// Compare accepts a null pointer with zero length as empty text in both byte and locale mode, and
// empty text sorts before any nonempty text.
TEST(LocaleTest, EmptyTextsWithoutStorageCompareAsEmpty) {
  for (uint32_t id : {0u, 1033u}) {
    const Locale* locale = Locale::Get(id);
    ASSERT_NE(locale, nullptr);
    EXPECT_EQ(locale->Compare(nullptr, 0, nullptr, 0, false), 0) << id;
    EXPECT_LT(locale->Compare(nullptr, 0, "a", 1, true), 0) << id;
    EXPECT_GT(locale->Compare("a", 1, nullptr, 0, false), 0) << id;
  }
}

// For kEnglishUs, case decides only after the letters match, which is why the sort gives apple
// before Apple but Apple before banana.
TEST(LocaleTest, LocaleComparisonOrdersWordsIgnoringAccents) {
  // Case-sensitive: letters first, then case (lower before upper).
  std::vector<std::string> words = {"Zebra", "apple", "Apple", "banana", "Banana", "cherry"};
  std::sort(words.begin(), words.end(),
            [](const std::string& a, const std::string& b) { return Cs(kEnglishUs, a, b) < 0; });
  EXPECT_EQ(words,
            (std::vector<std::string>{"apple", "Apple", "banana", "Banana", "cherry", "Zebra"}));
  EXPECT_LT(Cs(kEnglishUs, "a", "A"), 0);
  EXPECT_NE(Cs(kEnglishUs, "abc", "ABC"), 0);
  EXPECT_EQ(Ci(kEnglishUs, "abc", "ABC"), 0);
  EXPECT_LT(Ci(kEnglishUs, "abc", "ABD"), 0);

  // Non-spacing marks are ignored, both ways.
  EXPECT_EQ(Cs(kEnglishUs, "r\xE9sum\xE9", "resume"), 0);
  EXPECT_EQ(Ci(kEnglishUs, "R\xC9SUM\xC9", "resume"), 0);
  // Case-sensitive mode still tells upper from lower case even while it ignores accents.
  EXPECT_NE(Cs(kEnglishUs, "R\xC9SUM\xC9", "resume"), 0);
  EXPECT_LT(Cs(kGerman, "M\xFCller", "Mulm"), 0);              // u umlaut sorts as u
  EXPECT_EQ(Cs(kGermanPhoneBook, "M\xFCller", "Mueller"), 0);  // phone book: ue
  // The plain German id does not expand the umlaut, so the two German ids disagree on the same
  // pair.
  EXPECT_NE(Cs(kGerman, "M\xFCller", "Mueller"), 0);
  EXPECT_GT(Cs(kSwedish, "\xF6", "z"), 0);  // Swedish o umlaut follows z
  EXPECT_LT(Cs(kGerman, "\xF6", "z"), 0);

  // Punctuation is not ignorable, and sorts before digits and letters.
  EXPECT_NE(Cs(kEnglishUs, "co-op", "coop"), 0);
  EXPECT_LT(Cs(kEnglishUs, "-", "0"), 0);
  EXPECT_LT(Cs(kEnglishUs, "9", "a"), 0);
  EXPECT_LT(Cs(kEnglishUs, "ab", "abc"), 0);
  // Text ends at the first zero byte, so the x after it in the second text is never compared.
  EXPECT_EQ(Cs(kEnglishUs, std::string_view("ab\0\0", 4), std::string_view("ab\0x", 4)), 0);

  // Long texts go past the stack buffers.
  std::string long_a(2000, 'a'), long_b(2000, 'a');
  // The texts differ only in their 2000th byte, so a comparison that stopped early would call them
  // equal.
  long_b.back() = 'b';
  EXPECT_LT(Cs(kEnglishUs, long_a, long_b), 0);
  // Case-insensitive equality must hold across all 2000 bytes after ToUpper.
  EXPECT_EQ(Ci(kEnglishUs, long_a, Get(kEnglishUs).ToUpper(long_a)), 0);
}

// Each locale decodes, encodes and changes case through its own code page, not through a shared
// Latin table.
TEST(LocaleTest, OtherCodePagesDecodeTheirOwnLetters) {
  // Russian in windows-1251: 0xC0 is CYRILLIC A, 0xE0 its small letter.
  EXPECT_EQ(Get(kRussian).Decode("\xC0\xE0"), u"\u0410\u0430");
  EXPECT_EQ(Ci(kRussian, "\xC0", "\xE0"), 0);
  EXPECT_LT(Cs(kRussian, "\xC0", "\xC1"), 0);
  EXPECT_EQ(Get(kRussian).ToUpper("\xE0\xE1z"), "\xC0\xC1Z");
  // Encode writes '?' for each character that has no byte in the code page, so the accented Latin
  // letter comes out like the literal question mark.
  EXPECT_EQ(Get(kRussian).Encode(u"\u0410\u0431?\u00E9"), "\xC0\xE1??");

  // Turkish casing: i -> dotted capital I (0xDD), I -> dotless small i (0xFD).
  EXPECT_EQ(Get(kTurkish).ToUpper("i"), "\xDD");
  EXPECT_EQ(Get(kTurkish).ToLower("I"), "\xFD");
  // The English locale keeps the plain ASCII mapping for the same letter.
  EXPECT_EQ(Get(kEnglishUs).ToUpper("i"), "I");

  // Shift-JIS: two-byte characters stay together; their trail bytes are no letters.
  const Locale& japanese = Get(kJapanese);
  // IsLeadByte tells which bytes open a two-byte character.
  EXPECT_TRUE(japanese.IsLeadByte(0x83));
  EXPECT_FALSE(japanese.IsLeadByte('A'));
  EXPECT_EQ(japanese.Decode("\x83\x41"
                            "a"),
            u"\u30A2a");  // KATAKANA A, then a
  // Only the lone ASCII byte is lowered; the trail byte 0x41 inside the pair stays although it
  // equals 'A'.
  EXPECT_EQ(japanese.ToLower("\x83\x41"
                             "A"),
            "\x83\x41"
            "a");
  // Likewise ToUpper leaves trail byte 0x61 alone while it raises the leading 'a'.
  EXPECT_EQ(japanese.ToUpper("a\x83\x61"), "A\x83\x61");
  EXPECT_EQ(japanese.Encode(u"\u30A2a"),
            "\x83\x41"
            "a");
  // Pairs that differ only in their trail byte still compare unequal.
  EXPECT_NE(Cs(kJapanese, "\x83\x41", "\x83\x61"), 0);
}

// BuildCollationTable fills 256 bytes where entry i is the byte that sorts at position i; for id 0
// that is the identity.
TEST(LocaleTest, CollationTableSortsSingleCharacters) {
  uint8_t table[256];
  Get(0).BuildCollationTable(table);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(table[i], i);

  Get(kEnglishUs).BuildCollationTable(table);
  // Bytes 0 through 30 keep their own positions in the English table.
  for (int i = 0; i <= 30; ++i) EXPECT_EQ(table[i], i);
  // Sorting a copy and finding exactly 0 to 255 proves each byte appears exactly once.
  std::vector<uint8_t> seen(table, table + 256);
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < 256; ++i) ASSERT_EQ(seen[i], i);  // a permutation
  auto position = [&](uint8_t c) { return std::find(table, table + 256, c) - table; };
  EXPECT_LT(position('-'), position('0'));
  EXPECT_LT(position('0'), position('9'));
  EXPECT_LT(position('9'), position('a'));
  EXPECT_LT(position('a'), position('A'));
  EXPECT_LT(position('A'), position('b'));
  EXPECT_LT(position('y'), position('z'));
  EXPECT_GT(position('z'), position('B'));
  // Each entry compares no higher than the next.
  for (int i = 31; i < 255; ++i) {
    char x = static_cast<char>(table[i]), y = static_cast<char>(table[i + 1]);
    EXPECT_LE(Get(kEnglishUs).Compare(&x, 1, &y, 1, false), 0) << i;
  }
}

// The ANSI Standard id returns one fixed set of formats with English names; the day array starts
// at Sunday and the month array at January.
TEST(LocaleTest, FormatSettingsOfAnsiStandardAreFixed) {
  const LocaleFormatSettings& s = Get(0).FormatSettings();
  EXPECT_EQ(s.currency_string, "");
  EXPECT_EQ(s.currency_format, 0);
  EXPECT_EQ(s.negative_currency_format, 0);
  EXPECT_EQ(s.thousand_separator, ',');
  EXPECT_EQ(s.decimal_separator, '.');
  EXPECT_EQ(s.currency_decimals, 2);
  EXPECT_EQ(s.date_separator, '-');
  EXPECT_EQ(s.short_date_format, "yyyy-mm-dd");
  EXPECT_EQ(s.long_date_format, "dddd, mmmm dd, yyyy");
  EXPECT_EQ(s.time_separator, ':');
  EXPECT_EQ(s.time_am_string, "AM");
  EXPECT_EQ(s.time_pm_string, "PM");
  EXPECT_EQ(s.short_time_format, "hh:mm AMPM");
  EXPECT_EQ(s.long_time_format, "hh:mm:ss AMPM");
  EXPECT_EQ(s.short_month_names[0], "Jan");
  EXPECT_EQ(s.long_month_names[11], "December");
  EXPECT_EQ(s.short_day_names[0], "Sun");
  EXPECT_EQ(s.long_day_names[6], "Saturday");
}

// Other ids take their separators, currency, date and time patterns and names from the locale, as
// bytes in the locale's code page.
TEST(LocaleTest, FormatSettingsComeFromTheLocale) {
  const LocaleFormatSettings& us = Get(kEnglishUs).FormatSettings();
  EXPECT_EQ(us.decimal_separator, '.');
  EXPECT_EQ(us.thousand_separator, ',');
  EXPECT_EQ(us.currency_string, "$");
  EXPECT_EQ(us.currency_format, 0);
  EXPECT_EQ(us.currency_decimals, 2);
  EXPECT_EQ(us.date_separator, '/');
  EXPECT_EQ(us.short_date_format, "M/d/yyyy");
  EXPECT_EQ(us.long_date_format, "dddd, MMMM d, yyyy");
  EXPECT_EQ(us.time_separator, ':');
  EXPECT_EQ(us.short_time_format, "h:mm AMPM");
  EXPECT_EQ(us.long_time_format, "h:mm:ss AMPM");
  EXPECT_EQ(us.long_month_names[0], "January");
  EXPECT_EQ(us.short_day_names[1], "Mon");

  const LocaleFormatSettings& de = Get(kGerman).FormatSettings();
  EXPECT_EQ(de.decimal_separator, ',');
  EXPECT_EQ(de.thousand_separator, '.');
  EXPECT_EQ(de.currency_string, "\x80");  // the euro sign in windows-1252
  EXPECT_EQ(de.currency_format, 3);       // "1 EUR"
  EXPECT_EQ(de.negative_currency_format, 8);
  EXPECT_EQ(de.date_separator, '.');
  EXPECT_EQ(de.short_date_format, "dd.MM.yyyy");
  EXPECT_EQ(de.long_date_format, "dddd, d. MMMM yyyy");
  EXPECT_EQ(de.short_time_format, "hh:mm");
  EXPECT_EQ(de.long_time_format, "hh:mm:ss");
  EXPECT_EQ(de.long_month_names[2], "M\xE4rz");
  EXPECT_EQ(de.long_day_names[0], "Sonntag");

  const LocaleFormatSettings& ru = Get(kRussian).FormatSettings();
  EXPECT_EQ(ru.decimal_separator, ',');
  EXPECT_EQ(ru.currency_string, "RUB");  // the rouble sign is missing in windows-1251
  EXPECT_EQ(ru.long_month_names[0].substr(0, 1), "\xFF");  // "января" in windows-1251
}

// Four threads share one German Locale while looking up ids 1053 and 1054 in turn, so cached
// lookups run concurrently; each thread counts failures in its own slot, so no counter is shared.
TEST(LocaleTest, SharedByThreads) {
  const Locale& de = Get(kGerman);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The umlaut form equals the plain one even in case-sensitive mode because accents are
        // ignored.
        if (de.Compare("\xC4pfel", "Apfel", false) != 0) ++failures[t];
        if (de.Compare("Birne", "apfel", true) <= 0) ++failures[t];
        if (Locale::Get(kSwedish + (i % 2)) == nullptr) ++failures[t];
      }
    });
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace varsek::platform
