/*
 * Provides the engine's locales: the list of system locales drawn from ICU, and per locale the
 * byte-to-UTF-16 tables, case tables, collators and format settings of its ANSI code page.
 * Locale::Get builds each Locale once, keeps it in a process-wide cache and hands out plain
 * pointers that stay valid until the process ends. The constructor picks the ICU name and code
 * page, then InitIcu fills the decode tables and collators, and InitCaseTables builds on those
 * tables. The ANSI locale needs no ICU: its tables come from the built-in windows-1252 mapping and
 * its comparisons are plain byte comparisons. FormatSettings is computed lazily, once per locale,
 * from ICU number and date formats, and keeps the English fallback for any value the code page
 * cannot encode.
 */
#include "platform/os_locale.h"

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace varsek::platform {

namespace {

// --- windows-1252, the code page of locale 0, without ICU -----------------------------------

constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Only bytes 0x80..0x9F go through the table; every other byte maps to the character with the same
// value, so 0x41 gives U+0041 and 0xE9 gives U+00E9.
char16_t Windows1252ToUnicode(uint8_t b) {
  return (b >= 0x80 && b < 0xA0) ? kWindows1252High[b - 0x80] : static_cast<char16_t>(b);
}

// The plain case mapping of windows-1252 (a-z, the accented letters, s/z caron, oe, y diaeresis).
uint8_t Windows1252Upper(uint8_t b) {
  // ASCII letters move down by 0x20; the upper half does the same except 0xF7, which has no case
  // partner, so 0xE9 gives 0xC9 and 0xF7 is unchanged.
  if (b >= 'a' && b <= 'z') return static_cast<uint8_t>(b - 0x20);
  if (b >= 0xE0 && b <= 0xFE && b != 0xF7) return static_cast<uint8_t>(b - 0x20);
  switch (b) {
    case 0x9A:
      return 0x8A;
    case 0x9C:
      return 0x8C;
    case 0x9E:
      return 0x8E;
    case 0xFF:
      return 0x9F;
    default:
      return b;
  }
}

// The inverse of Windows1252Upper: the same ranges shifted up by 0x20, excluding 0xD7, and the
// same four pairs read backwards.
uint8_t Windows1252Lower(uint8_t b) {
  if (b >= 'A' && b <= 'Z') return static_cast<uint8_t>(b + 0x20);
  if (b >= 0xC0 && b <= 0xDE && b != 0xD7) return static_cast<uint8_t>(b + 0x20);
  switch (b) {
    case 0x8A:
      return 0x9A;
    case 0x8C:
      return 0x9C;
    case 0x8E:
      return 0x9E;
    case 0x9F:
      return 0xFF;
    default:
      return b;
  }
}

// Encodes UTF-16 as windows-1252; false when a character has no byte.
bool EncodeWindows1252(std::u16string_view text, std::string& out) {
  out.clear();
  bool complete = true;
  for (char16_t c : text) {
    int byte = -1;
    // These ranges are identical in UTF-16 and windows-1252; only characters outside them are
    // looked up in the 32-entry table for 0x80..0x9F.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      byte = c;
    } else {
      for (int i = 0; i < 32; ++i)
        if (kWindows1252High[i] == c) byte = 0x80 + i;
    }
    // A character with no byte becomes '?', so the output always has one byte per UTF-16 unit, and
    // the caller learns of the loss only through the return value.
    if (byte < 0) {
      complete = false;
      byte = '?';
    }
    out.push_back(static_cast<char>(byte));
  }
  return complete;
}

// --- ICU helpers ------------------------------------------------------------------------------

std::string LocaleNameOfId(uint32_t id) {
  char name[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode error = U_ZERO_ERROR;
  // Passing one less than the buffer's capacity keeps a terminating zero at its end. An identifier
  // ICU does not know gives an empty name, and every caller treats an empty name as an unknown
  // locale.
  int32_t length = uloc_getLocaleForLCID(id, name, sizeof name - 1, &error);
  if (U_FAILURE(error) || length <= 0) return std::string();
  return std::string(name, static_cast<size_t>(length));
}

std::u16string IcuDisplayName(const std::string& icu_name) {
  char16_t buffer[256];
  UErrorCode error = U_ZERO_ERROR;
  // Display names are always asked for in English, whatever the locale itself is.
  int32_t length =
      uloc_getDisplayName(icu_name.c_str(), "en", reinterpret_cast<UChar*>(buffer), 256, &error);
  if (U_FAILURE(error) || length <= 0) return std::u16string();
  return std::u16string(buffer, static_cast<size_t>(std::min(length, 256)));
}

// Two-letter language plus the first letter of the country, uppercased: "en_US" gives "EN" + "U" =
// "ENU". Without a two-letter language or a country, the ISO three-letter language code is used
// instead, also uppercased.
std::string Abbreviation(const std::string& icu_name) {
  char language[ULOC_LANG_CAPACITY] = {}, country[ULOC_COUNTRY_CAPACITY] = {};
  UErrorCode error = U_ZERO_ERROR;
  uloc_getLanguage(icu_name.c_str(), language, sizeof language - 1, &error);
  error = U_ZERO_ERROR;
  uloc_getCountry(icu_name.c_str(), country, sizeof country - 1, &error);
  std::string text = std::strlen(language) == 2 && country[0]
                         ? std::string(language) + country[0]
                         : std::string(uloc_getISO3Language(icu_name.c_str()));
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The ANSI code page of an ICU locale, by script and language.
int CodePageOf(const std::string& icu_name) {
  char full[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode error = U_ZERO_ERROR;
  // Likely subtags fill in a missing script, so the script tests below can match a bare language
  // name. On failure the name is used as it is.
  uloc_addLikelySubtags(icu_name.c_str(), full, sizeof full - 1, &error);
  if (U_FAILURE(error)) std::strncpy(full, icu_name.c_str(), sizeof full - 1);
  char script[ULOC_SCRIPT_CAPACITY] = {}, language[ULOC_LANG_CAPACITY] = {};
  error = U_ZERO_ERROR;
  uloc_getScript(full, script, sizeof script - 1, &error);
  error = U_ZERO_ERROR;
  uloc_getLanguage(full, language, sizeof language - 1, &error);
  std::string_view s = script, l = language;
  if (s == "Cyrl") return 1251;
  if (s == "Grek") return 1253;
  if (s == "Hebr") return 1255;
  if (s == "Arab") return 1256;
  if (s == "Thai") return 874;
  if (s == "Jpan") return 932;
  if (s == "Hans") return 936;
  if (s == "Kore") return 949;
  if (s == "Hant") return 950;
  // Latin-script languages are split by language; any Latin language not listed here, like any
  // script not tested above, falls through to 1252.
  if (s == "Latn") {
    for (std::string_view central :
         {"cs", "hr", "hu", "pl", "ro", "sk", "sl", "sq", "bs", "sr", "tk", "hsb", "dsb"})
      if (l == central) return 1250;
    for (std::string_view turkish : {"tr", "az", "uz"})
      if (l == turkish) return 1254;
    for (std::string_view baltic : {"et", "lv", "lt"})
      if (l == baltic) return 1257;
    if (l == "vi") return 1258;
  }
  return 1252;  // Western, and the locales without an ANSI code page of their own
}

// Any code page not named here, including 1252 itself, gets windows-1252, matching the default of
// CodePageOf.
const char* ConverterName(int code_page) {
  switch (code_page) {
    case 874:
      return "windows-874";
    case 932:
      return "windows-932";
    case 936:
      return "windows-936";
    case 949:
      return "windows-949";
    case 950:
      return "windows-950";
    case 1250:
      return "windows-1250";
    case 1251:
      return "windows-1251";
    case 1253:
      return "windows-1253";
    case 1254:
      return "windows-1254";
    case 1255:
      return "windows-1255";
    case 1256:
      return "windows-1256";
    case 1257:
      return "windows-1257";
    case 1258:
      return "windows-1258";
    default:
      return "windows-1252";
  }
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Null when ICU cannot open the code page; callers then fall back to windows-1252 or return an
// empty result.
ConverterPtr OpenConverter(int code_page) {
  UErrorCode error = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open(ConverterName(code_page), &error));
  if (U_FAILURE(error)) return nullptr;
  // Stop at unmappable input instead of substituting, so that the callers see it.
  error = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
  error = U_ZERO_ERROR;
  ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &error);
  return converter;
}

// Decodes one character of 1 or 2 bytes; U+FFFF when it does not decode to one UTF-16 unit.
char16_t DecodeOne(UConverter* converter, const char* bytes, int32_t length) {
  UChar out[4];
  UErrorCode error = U_ZERO_ERROR;
  // The converter is reused for every byte and byte pair, so its state is cleared first; a lead
  // byte left pending by the previous call would otherwise join this input.
  ucnv_reset(converter);
  int32_t n = ucnv_toUChars(converter, out, 4, bytes, length, &error);
  // Anything other than exactly one UTF-16 unit, such as a surrogate pair or an incomplete lead
  // byte, counts as undecodable.
  if (U_FAILURE(error) || n != 1) return 0xFFFF;
  return static_cast<char16_t>(out[0]);
}

// --- the locale list --------------------------------------------------------------------------

struct LocaleList {
  // Kept sorted by id once TheLocaleList has finished building it.
  std::vector<LocaleEntry> entries;
  // The same ids as entries, for duplicate checks while building and for membership tests in
  // IsValidLocale.
  std::set<uint32_t> ids;
};

// Requires the high 16 bits to be zero and some bit above the low ten to be set: 0x0409 passes
// (0x409 >> 10 = 1), while 0x0009 fails (0x9 >> 10 = 0).
bool IsSpecificId(uint32_t id) { return id != 0 && (id >> 16) == 0 && ((id & 0xFFFF) >> 10) != 0; }

const LocaleList& TheLocaleList() {
  // Built on first use, in a thread-safe way by the rules for function statics, and never freed,
  // so references into it stay valid for the life of the process.
  static const LocaleList* list = [] {
    auto* result = new LocaleList;
    int32_t count = uloc_countAvailable();
    for (int32_t i = 0; i < count; ++i) {
      uint32_t id = uloc_getLCID(uloc_getAvailable(i));
      // Several ICU locales can map to one identifier; only the first one seen is kept.
      if (!IsSpecificId(id) || result->ids.count(id)) continue;
      std::string icu_name = LocaleNameOfId(id);
      // The identifier must map back to a name that maps to the same identifier, so every listed
      // id can be opened again through LocaleNameOfId.
      if (icu_name.empty() || uloc_getLCID(icu_name.c_str()) != id) continue;
      LocaleEntry entry;
      entry.id = id;
      // The encoding's result is ignored: characters missing from windows-1252 stay in the name as
      // '?'.
      EncodeWindows1252(IcuDisplayName(icu_name), entry.name);
      entry.abbreviation = Abbreviation(icu_name);
      if (entry.name.empty()) continue;
      result->ids.insert(id);
      result->entries.push_back(std::move(entry));
    }
    // Sorting by id gives SystemLocales a stable order that does not depend on the order ICU lists
    // its locales.
    std::sort(result->entries.begin(), result->entries.end(),
              [](const LocaleEntry& a, const LocaleEntry& b) { return a.id < b.id; });
    return result;
  }();
  return *list;
}

// --- format settings --------------------------------------------------------------------------

std::u16string Utf16(const UChar* text, int32_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), static_cast<size_t>(length));
}

const UChar* AsUChar(const char16_t* text) { return reinterpret_cast<const UChar*>(text); }

// Only ASCII letters are pattern fields; every other character is literal text.
bool IsPatternLetter(char16_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Turns a date pattern of ICU into the engine's date format letters: d dd ddd dddd, M MM MMM
// MMMM, yy yyyy, gg; quoted text stays quoted, fields without counterpart are dropped.
std::u16string ConvertDatePattern(std::u16string_view pattern, bool four_digit_year) {
  std::u16string out;
  for (size_t i = 0; i < pattern.size();) {
    char16_t c = pattern[i];
    // Quoted text is copied without its quotes. An unterminated quote runs to the end, and then i
    // = size + 1 ends the loop.
    if (c == '\'') {
      size_t end = pattern.find(u'\'', i + 1);
      if (end == std::u16string_view::npos) end = pattern.size();
      std::u16string_view literal = pattern.substr(i + 1, end - i - 1);
      if (!literal.empty()) {
        bool has_letter = std::any_of(literal.begin(), literal.end(), IsPatternLetter);
        // Quotes are kept only when the literal has letters, which the engine would otherwise read
        // as fields: "d 'de' MMMM" stays "d 'de' MMMM", while "'.'" becomes ".". An empty literal,
        // the escaped quote "''", is dropped.
        if (has_letter) out += u'\'';
        out += literal;
        if (has_letter) out += u'\'';
      }
      i = end + 1;
      continue;
    }
    if (!IsPatternLetter(c)) {
      // Narrow and ordinary no-break spaces become plain spaces, which the trimming below also
      // removes.
      out += (c == 0x202F || c == 0x00A0) ? u' ' : c;
      ++i;
      continue;
    }
    // A field is a run of the same letter; the run length picks the form.
    size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    i += run;
    switch (c) {
      case 'G':
        out += u"gg";
        break;
      case 'y':
      case 'Y':
      case 'u':
        // Only a two-letter year stays short, and only when four_digit_year is false. With
        // four_digit_year true, "M/d/yy" becomes "M/d/yyyy".
        out += (run == 2 && !four_digit_year) ? u"yy" : u"yyyy";
        break;
      case 'M':
      case 'L':
        // Runs are capped: "MMMMM" gives "MMMM", and "ddd" gives "dd", because day names come from
        // E, c and e instead.
        out.append(std::min<size_t>(run, 4), u'M');
        break;
      case 'd':
        out.append(std::min<size_t>(run, 2), u'd');
        break;
      case 'E':
        // "EEE" gives "ddd" and "EEEE" gives "dddd"; "EEEE, MMMM d, y" with four_digit_year false
        // becomes "dddd, MMMM d, yyyy".
        out += run <= 3 ? u"ddd" : u"dddd";
        break;
      case 'c':
      case 'e':
        // Numeric weekday forms (fewer than three letters) have no counterpart and are dropped.
        if (run >= 3) out += run == 3 ? u"ddd" : u"dddd";
        break;
      default:
        break;  // fields the engine's formats do not have
    }
  }
  // Trim blanks left by dropped fields at the ends.
  size_t first = out.find_first_not_of(u' ');
  // A pattern left with nothing but blanks gives an empty string, which the encode helper in
  // FormatSettings rejects, so the fallback format stays.
  if (first == std::u16string::npos) return std::u16string();
  size_t last = out.find_last_not_of(u' ');
  return out.substr(first, last - first + 1);
}

// The first separator character of a pattern that follows a field (outside quotes).
char16_t FirstSeparator(std::u16string_view pattern, std::u16string_view after_letters) {
  bool seen_field = false, quoted = false;
  for (char16_t c : pattern) {
    if (c == '\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (IsPatternLetter(c)) {
      // Once set, seen_field stays set. With after_letters empty any field counts, so "M/d/yy"
      // gives '/'; with "hHkK", "HH:mm" gives ':'.
      seen_field =
          after_letters.empty() || after_letters.find(c) != std::u16string_view::npos || seen_field;
      continue;
    }
    // Blanks, no-break spaces and the direction marks U+200E and U+200F are skipped, so the first
    // visible separator is found.
    if (seen_field && c != ' ' && c != 0x00A0 && c != 0x202F && c != 0x200F && c != 0x200E)
      return c;
  }
  return 0;
}

// Currency layouts by the order of symbol (S), number (N), minus and blank.
int CurrencyLayout(std::u16string_view pattern, bool negative) {
  std::string shape;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char16_t c = pattern[i];
    char t = 0;
    // U+00A4 is ICU's currency placeholder. Digits and grouping marks all reduce to N, so
    // "¤#,##0.00" reduces to "SN".
    if (c == 0x00A4)
      t = 'S';
    else if (c == '#' || c == '0' || c == ',' || c == '.')
      t = 'N';
    else if (c == '-' || c == 0x2212)
      t = '-';
    else if (c == '(' || c == ')')
      t = static_cast<char>(c);
    else if (c == ' ' || c == 0x00A0 || c == 0x202F)
      t = ' ';
    // Repeated N, S and blank tokens collapse into one, while minus signs and parentheses are kept
    // as they stand.
    if (t && !(shape.size() && shape.back() == t && (t == 'N' || t == 'S' || t == ' ')))
      shape.push_back(t);
  }
  // The index into these tables is the layout number returned: "SN" gives 0, "-SN" gives 1, "N S-"
  // gives 10.
  static const char* const kPositive[] = {"SN", "NS", "S N", "N S"};
  static const char* const kNegative[] = {"(SN)", "-SN",  "S-N",   "SN-",  "(NS)", "-NS",
                                          "N-S",  "NS-",  "-N S",  "-S N", "N S-", "S N-",
                                          "S -N", "N- S", "(S N)", "(N S)"};
  if (!negative) {
    for (int i = 0; i < 4; ++i)
      if (shape == kPositive[i]) return i;
  } else {
    for (int i = 0; i < 16; ++i)
      if (shape == kNegative[i]) return i;
  }
  // A shape in neither table gives -1, and the caller then keeps its default layout.
  return -1;
}

// English month names, day names and AM/PM, shared by the ANSI and fallback settings.
LocaleFormatSettings EnglishDefaults() {
  LocaleFormatSettings s;
  static const char* const kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* const kLongMonths[12] = {"January",   "February", "March",    "April",
                                              "May",       "June",     "July",     "August",
                                              "September", "October",  "November", "December"};
  static const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
  for (int i = 0; i < 12; ++i) {
    s.short_month_names[i] = kShortMonths[i];
    s.long_month_names[i] = kLongMonths[i];
  }
  for (int i = 0; i < 7; ++i) {
    s.short_day_names[i] = kShortDays[i];
    s.long_day_names[i] = kLongDays[i];
  }
  s.time_am_string = "AM";
  s.time_pm_string = "PM";
  return s;
}

// The ANSI locale's fixed formats: no currency symbol, ISO-like dates and 12-hour times.
LocaleFormatSettings AnsiFormatSettings() {
  LocaleFormatSettings s = EnglishDefaults();
  s.currency_string = "";
  s.currency_format = 0;
  s.negative_currency_format = 0;
  s.thousand_separator = ',';
  s.decimal_separator = '.';
  s.currency_decimals = 2;
  s.date_separator = '-';
  s.short_date_format = "yyyy-mm-dd";
  s.long_date_format = "dddd, mmmm dd, yyyy";
  s.time_separator = ':';
  s.short_time_format = "hh:mm AMPM";
  s.long_time_format = "hh:mm:ss AMPM";
  return s;
}

// --- the locale cache -------------------------------------------------------------------------

struct LocaleCache {
  std::mutex mutex;
  // Owns each Locale; the map only grows, so the pointers Get hands out are never invalidated.
  std::map<uint32_t, std::unique_ptr<Locale>> locales;
};

// Kept for the life of the process: locales are handed out as plain pointers.
LocaleCache& TheLocaleCache() {
  static LocaleCache* cache = new LocaleCache;
  return *cache;
}

// Texts up to this many bytes are decoded for comparison in stack buffers; longer ones use the
// heap.
constexpr size_t kStackChars = 256;

}  // namespace

// Also the starting point of FormatSettings for ICU locales: each field keeps this value unless
// ICU supplies one that the code page can encode.
LocaleFormatSettings FallbackFormatSettings() {
  LocaleFormatSettings s = EnglishDefaults();
  s.currency_string = "$";
  s.date_separator = '/';
  s.short_date_format = "M/d/yyyy";
  s.long_date_format = "dddd, MMMM dd, yyyy";
  s.short_time_format = "h:mm AMPM";
  s.long_time_format = "h:mm:ss AMPM";
  return s;
}

// --- free functions ---------------------------------------------------------------------------

const std::vector<LocaleEntry>& SystemLocales() { return TheLocaleList().entries; }

bool IsValidLocale(uint32_t id) {
  // The ANSI locale is always valid, even though it is not in the list.
  if (id == kAnsiLocaleId) return true;
  const LocaleList& list = TheLocaleList();
  if (list.ids.count(id)) return true;
  // A sort-order variant of a listed locale: ICU must know it under this very identifier.
  std::string icu_name = LocaleNameOfId(id);
  // The same round-trip check as when the list is built.
  if (icu_name.empty() || uloc_getLCID(icu_name.c_str()) != id) return false;
  std::string base = icu_name.substr(0, icu_name.find('@'));
  // The name must carry a keyword part and its base must be listed: "de_DE@collation=phonebook" is
  // valid when the id of "de_DE" is listed; a name without '@' gives base == icu_name and fails.
  return base != icu_name && list.ids.count(uloc_getLCID(base.c_str())) != 0;
}

std::string LocaleDisplayName(uint32_t id) {
  if (id == kAnsiLocaleId) return "ANSI Standard";
  if (!IsValidLocale(id)) return std::string();
  std::string name;
  EncodeWindows1252(IcuDisplayName(LocaleNameOfId(id)), name);
  return name;
}

// --- Locale -----------------------------------------------------------------------------------

const Locale* Locale::Get(uint32_t id) {
  LocaleCache& cache = TheLocaleCache();
  // One mutex covers both the lookup and the construction, so two threads asking for a new id
  // build it only once.
  std::lock_guard guard(cache.mutex);
  auto it = cache.locales.find(id);
  if (it != cache.locales.end()) return it->second.get();
  if (!IsValidLocale(id)) return nullptr;
  std::unique_ptr<Locale> locale(new Locale(id));
  // A locale whose collators fail to open is discarded and not cached, so each later Get for it
  // tries again; the ANSI locale needs no collators.
  if (id != kAnsiLocaleId && (!locale->collator_case_ || !locale->collator_nocase_)) return nullptr;
  const Locale* result = locale.get();
  cache.locales.emplace(id, std::move(locale));
  return result;
}

// The ANSI locale takes the windows-1252 tables and returns early, leaving it with no ICU name, no
// collators and no double-byte rows.
Locale::Locale(uint32_t id) : id_(id) {
  if (id == kAnsiLocaleId) {
    for (int b = 0; b < 256; ++b) {
      to_unicode_[b] = Windows1252ToUnicode(static_cast<uint8_t>(b));
      upper_[b] = Windows1252Upper(static_cast<uint8_t>(b));
      lower_[b] = Windows1252Lower(static_cast<uint8_t>(b));
    }
    return;
  }
  icu_name_ = LocaleNameOfId(id);
  code_page_ = CodePageOf(icu_name_);
  // InitIcu must come first: InitCaseTables reads to_unicode_ and the lead-byte marks that it
  // fills.
  InitIcu();
  InitCaseTables();
}

Locale::~Locale() {
  if (collator_case_) ucol_close(collator_case_);
  if (collator_nocase_) ucol_close(collator_nocase_);
}

void Locale::InitIcu() {
  ConverterPtr converter = OpenConverter(code_page_);
  if (converter) {
    UErrorCode error = U_ZERO_ERROR;
    UBool starters[256] = {};
    // The code page counts as double-byte when one character can take more than one byte; if the
    // lead bytes cannot be read, it is treated as single-byte.
    double_byte_ = ucnv_getMaxCharSize(converter.get()) > 1;
    if (double_byte_) ucnv_getStarters(converter.get(), starters, &error);
    if (U_FAILURE(error)) double_byte_ = false;
    for (int b = 0; b < 256; ++b) {
      char byte = static_cast<char>(b);
      // Byte 0 is never decoded and always stays U+0000.
      char16_t c = b == 0 ? u'\0' : DecodeOne(converter.get(), &byte, 1);
      // A byte the code page leaves undefined keeps a character of its own.
      if (c == 0xFFFF) c = b < 0xA0 ? static_cast<char16_t>(b) : static_cast<char16_t>(0xF700 + b);
      to_unicode_[b] = c;
      if (double_byte_ && starters[b] && b != 0) {
        // lead_index_ holds a 1-based row number, so 0 means "not a lead byte": the first lead
        // byte gets row 1, covering double_byte_rows_[0..255].
        lead_index_[b] = static_cast<uint8_t>(double_byte_rows_.size() / 256 + 1);
        size_t row = double_byte_rows_.size();
        double_byte_rows_.resize(row + 256);
        for (int t = 0; t < 256; ++t) {
          char pair[2] = {byte, static_cast<char>(t)};
          char16_t d = t == 0 ? 0xFFFF : DecodeOne(converter.get(), pair, 2);
          // A trail byte of 0 and any pair that does not decode become U+FFFD.
          double_byte_rows_[row + t] = d == 0xFFFF ? u'\uFFFD' : d;
        }
      }
    }
  } else {
    // Without a converter, the locale decodes as windows-1252 and is treated as single-byte.
    for (int b = 0; b < 256; ++b) to_unicode_[b] = Windows1252ToUnicode(static_cast<uint8_t>(b));
  }

  // Both collators compare at primary strength only; the case level adds case differences for
  // case-sensitive comparison, punctuation is not ignored, and normalization is on.
  auto open_collator = [this](bool case_level) -> UCollator* {
    UErrorCode error = U_ZERO_ERROR;
    UCollator* collator = ucol_open(icu_name_.c_str(), &error);
    if (U_FAILURE(error)) return nullptr;
    ucol_setAttribute(collator, UCOL_STRENGTH, UCOL_PRIMARY, &error);
    ucol_setAttribute(collator, UCOL_CASE_LEVEL, case_level ? UCOL_ON : UCOL_OFF, &error);
    ucol_setAttribute(collator, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &error);
    ucol_setAttribute(collator, UCOL_NORMALIZATION_MODE, UCOL_ON, &error);
    // The error code is not reset between the attribute calls, so a failure in any of them closes
    // the collator and gives null, which makes Get reject the locale.
    if (U_FAILURE(error)) {
      ucol_close(collator);
      return nullptr;
    }
    return collator;
  };
  collator_case_ = open_collator(true);
  collator_nocase_ = open_collator(false);
}

void Locale::InitCaseTables() {
  // Every byte starts as its own case partner, so any byte left unmapped below stays unchanged.
  for (int b = 0; b < 256; ++b) upper_[b] = lower_[b] = static_cast<uint8_t>(b);
  // The byte of a character, when the code page has it as a single byte.
  auto byte_of = [this](char16_t c) -> int {
    for (int b = 1; b < 256; ++b)
      if (to_unicode_[b] == c && !IsLeadByte(static_cast<uint8_t>(b))) return b;
    return -1;
  };
  for (int b = 1; b < 256; ++b) {
    if (IsLeadByte(static_cast<uint8_t>(b))) continue;
    UChar source = to_unicode_[b];
    UChar mapped[4];
    UErrorCode error = U_ZERO_ERROR;
    // A mapping is used only when ICU gives exactly one UTF-16 unit that the code page has as a
    // single byte; mappings that expand into several characters, or leave the code page, keep the
    // identity.
    int32_t n = u_strToUpper(mapped, 4, &source, 1, icu_name_.c_str(), &error);
    if (U_SUCCESS(error) && n == 1) {
      int target = byte_of(static_cast<char16_t>(mapped[0]));
      if (target > 0) upper_[b] = static_cast<uint8_t>(target);
    }
    error = U_ZERO_ERROR;
    n = u_strToLower(mapped, 4, &source, 1, icu_name_.c_str(), &error);
    if (U_SUCCESS(error) && n == 1) {
      int target = byte_of(static_cast<char16_t>(mapped[0]));
      if (target > 0) lower_[b] = static_cast<uint8_t>(target);
    }
  }
}

// Decoding stops at the first zero byte, and each pair takes one output unit, so out needs room
// for at most length units.
size_t Locale::DecodeInto(const char* text, size_t length, char16_t* out) const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  size_t n = 0;
  for (size_t i = 0; i < length && bytes[i] != 0; ++i) {
    uint8_t lead = lead_index_[bytes[i]];
    // A lead byte counts as a pair only when a nonzero trail byte follows within length; a lead
    // byte at the end decodes on its own through to_unicode_.
    if (lead != 0 && i + 1 < length && bytes[i + 1] != 0) {
      out[n++] = double_byte_rows_[(lead - 1) * 256u + bytes[i + 1]];
      ++i;
    } else {
      out[n++] = to_unicode_[bytes[i]];
    }
  }
  return n;
}

int Locale::Compare(const char* a, size_t a_length, const char* b, size_t b_length,
                    bool case_insensitive) const {
  // An empty text may come with a null pointer, which memchr and memcmp must never see.
  if (a_length > 0)
    if (const void* end = std::memchr(a, 0, a_length)) a_length = static_cast<const char*>(end) - a;
  if (b_length > 0)
    if (const void* end = std::memchr(b, 0, b_length)) b_length = static_cast<const char*>(end) - b;
  // Byte-identical texts are equal at once, without decoding or collation.
  if (a_length == b_length && (a_length == 0 || std::memcmp(a, b, a_length) == 0)) return 0;
  // Every locale except ANSI compares by ICU collation of the decoded texts.
  if (!IsAnsi()) return CompareIcu(a, a_length, b, b_length, case_insensitive);

  size_t common = std::min(a_length, b_length);
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  for (size_t i = 0; i < common; ++i) {
    // The ANSI locale compares bytes by value, after uppercasing both sides when the comparison is
    // case-insensitive; when one text is a prefix of the other, the shorter sorts first.
    uint8_t cx = case_insensitive ? upper_[x[i]] : x[i];
    uint8_t cy = case_insensitive ? upper_[y[i]] : y[i];
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  return a_length == b_length ? 0 : (a_length < b_length ? -1 : 1);
}

int Locale::CompareIcu(const char* a, size_t a_length, const char* b, size_t b_length,
                       bool case_insensitive) const {
  char16_t a_stack[kStackChars], b_stack[kStackChars];
  std::u16string a_heap, b_heap;
  char16_t* a_chars = a_stack;
  char16_t* b_chars = b_stack;
  // DecodeInto never yields more units than bytes, so a buffer of length units always suffices.
  if (a_length > kStackChars) {
    a_heap.resize(a_length);
    a_chars = a_heap.data();
  }
  if (b_length > kStackChars) {
    b_heap.resize(b_length);
    b_chars = b_heap.data();
  }
  size_t na = DecodeInto(a, a_length, a_chars);
  size_t nb = DecodeInto(b, b_length, b_chars);
  UCollationResult result =
      ucol_strcoll(case_insensitive ? collator_nocase_ : collator_case_, AsUChar(a_chars),
                   static_cast<int32_t>(na), AsUChar(b_chars), static_cast<int32_t>(nb));
  return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

// Changes the bytes in place; the trail byte of a pair is left untouched, as is a lead byte.
void Locale::ToUpper(char* text, size_t length) const {
  auto* bytes = reinterpret_cast<uint8_t*>(text);
  for (size_t i = 0; i < length; ++i) {
    if (IsLeadByte(bytes[i])) {
      ++i;  // the trail byte is no character of its own
      continue;
    }
    bytes[i] = upper_[bytes[i]];
  }
}

void Locale::ToLower(char* text, size_t length) const {
  auto* bytes = reinterpret_cast<uint8_t*>(text);
  for (size_t i = 0; i < length; ++i) {
    if (IsLeadByte(bytes[i])) {
      ++i;
      continue;
    }
    bytes[i] = lower_[bytes[i]];
  }
}

// A copy of text, changed through the in-place ToUpper; ToLower below works the same way.
std::string Locale::ToUpper(std::string_view text) const {
  std::string result(text);
  ToUpper(result.data(), result.size());
  return result;
}

std::string Locale::ToLower(std::string_view text) const {
  std::string result(text);
  ToLower(result.data(), result.size());
  return result;
}

void Locale::BuildCollationTable(uint8_t table[256]) const {
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  if (IsAnsi()) return;
  // The first 31 entries keep their place; the rest are ordered by case-sensitive comparison of
  // single bytes, and stable_sort keeps bytes that compare equal in ascending order. The ANSI
  // locale keeps the identity order.
  std::stable_sort(table + 31, table + 256, [this](uint8_t x, uint8_t y) {
    char cx = static_cast<char>(x), cy = static_cast<char>(y);
    return Compare(&cx, 1, &cy, 1, false) < 0;
  });
}

std::u16string Locale::Decode(std::string_view text) const {
  std::u16string result(text.size(), u'\0');
  // Zero bytes end a text for comparison only; here they are kept.
  size_t n = 0;
  // The text is decoded in segments between zero bytes, because DecodeInto stops at a zero; each
  // zero in the middle is written back as U+0000.
  for (size_t i = 0; i < text.size();) {
    size_t end = text.find('\0', i);
    if (end == std::string_view::npos) end = text.size();
    n += DecodeInto(text.data() + i, end - i, result.data() + n);
    if (end < text.size()) result[n++] = u'\0';
    i = end + 1;
  }
  result.resize(n);
  return result;
}

std::string Locale::Encode(std::u16string_view text) const {
  std::string out;
  // Single-byte code pages are encoded by a search of to_unicode_ for the lowest matching byte,
  // with '?' for a character that has none.
  if (IsAnsi() || !double_byte_) {
    for (char16_t c : text) {
      int byte = c == 0 ? 0 : -1;
      for (int b = 1; b < 256 && byte < 0; ++b)
        if (to_unicode_[b] == c) byte = b;
      out.push_back(static_cast<char>(byte < 0 ? '?' : byte));
    }
    return out;
  }
  ConverterPtr converter = OpenConverter(code_page_);
  if (!converter) return out;
  UErrorCode error = U_ZERO_ERROR;
  // In double-byte code pages ICU substitutes '?' for characters the code page lacks, instead of
  // stopping as OpenConverter sets it to.
  ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                        &error);
  ucnv_setSubstChars(converter.get(), "?", 1, &error);
  // Two bytes per UTF-16 unit, plus two spare.
  out.resize(text.size() * 2 + 2);
  error = U_ZERO_ERROR;
  int32_t n = ucnv_fromUChars(converter.get(), out.data(), static_cast<int32_t>(out.size()),
                              AsUChar(text.data()), static_cast<int32_t>(text.size()), &error);
  // On an error other than the missing terminator, the result is empty.
  out.resize(U_SUCCESS(error) || error == U_STRING_NOT_TERMINATED_WARNING ? n : 0);
  return out;
}

const LocaleFormatSettings& Locale::FormatSettings() const {
  // Built on the first call and kept for the life of the locale; call_once makes concurrent first
  // calls safe.
  std::call_once(format_once_, [this] {
    if (IsAnsi()) {
      format_ = std::make_unique<LocaleFormatSettings>(AnsiFormatSettings());
      return;
    }
    LocaleFormatSettings s = FallbackFormatSettings();

    // Texts in the code page; false when a character is missing there (the fallback stays).
    auto encode = [this](std::u16string_view text, std::string& out) {
      // An empty text never replaces a fallback value.
      if (text.empty()) return false;
      std::u16string normalized(text);
      for (char16_t& c : normalized)
        if (c == 0x202F) c = 0x00A0;  // narrow no-break space: the code pages have the wide one
      std::string encoded = Encode(normalized);
      size_t question_marks = std::count(normalized.begin(), normalized.end(), u'?');
      // Encode marks a missing character only with '?', so more '?' in the output than in the
      // input means a loss: "a?b" encoding to "a?b" is accepted, while "a€" encoding to "a?" is
      // rejected.
      if (static_cast<size_t>(std::count(encoded.begin(), encoded.end(), '?')) != question_marks)
        return false;
      out = std::move(encoded);
      return true;
    };
    auto encode_char = [&encode](char16_t c, char& out) {
      std::string text;
      // A separator is taken only when it encodes to exactly one byte; otherwise the fallback
      // character stays.
      if (c == 0 || !encode(std::u16string_view(&c, 1), text) || text.size() != 1) return;
      out = text[0];
    };

    // Gregorian calendar and Latin digits, as the engine's formats expect.
    std::string icu_name = icu_name_ + (icu_name_.find('@') == std::string::npos ? "@" : ";") +
                           "calendar=gregorian;numbers=latn";
    UErrorCode error = U_ZERO_ERROR;
    UChar buffer[256];

    // The calendar and numbering keywords are added to the name with '@', or with ';' when the
    // name already has keywords. Only single-unit separator symbols are considered.
    if (UNumberFormat* number =
            unum_open(UNUM_DECIMAL, nullptr, 0, icu_name.c_str(), nullptr, &error)) {
      if (U_SUCCESS(error)) {
        error = U_ZERO_ERROR;
        int32_t n = unum_getSymbol(number, UNUM_DECIMAL_SEPARATOR_SYMBOL, buffer, 256, &error);
        if (U_SUCCESS(error) && n == 1) encode_char(buffer[0], s.decimal_separator);
        error = U_ZERO_ERROR;
        n = unum_getSymbol(number, UNUM_GROUPING_SEPARATOR_SYMBOL, buffer, 256, &error);
        if (U_SUCCESS(error) && n == 1) encode_char(buffer[0], s.thousand_separator);
      }
      unum_close(number);
    }
    error = U_ZERO_ERROR;
    if (UNumberFormat* currency =
            unum_open(UNUM_CURRENCY, nullptr, 0, icu_name.c_str(), nullptr, &error)) {
      if (U_SUCCESS(error)) {
        error = U_ZERO_ERROR;
        int32_t n = unum_getSymbol(currency, UNUM_CURRENCY_SYMBOL, buffer, 256, &error);
        // When the symbol cannot be encoded, the ISO code is tried; when that fails too, "$"
        // stays.
        if (!(U_SUCCESS(error) && n > 0 && encode(Utf16(buffer, n), s.currency_string))) {
          // A symbol the code page lacks (the rouble sign in windows-1251): the ISO code.
          error = U_ZERO_ERROR;
          n = unum_getSymbol(currency, UNUM_INTL_CURRENCY_SYMBOL, buffer, 256, &error);
          if (U_SUCCESS(error) && n > 0) encode(Utf16(buffer, n), s.currency_string);
        }
        int32_t decimals = unum_getAttribute(currency, UNUM_MAX_FRACTION_DIGITS);
        // Values outside 0..9 keep the fallback of 2.
        if (decimals >= 0 && decimals <= 9) s.currency_decimals = static_cast<uint8_t>(decimals);
        error = U_ZERO_ERROR;
        n = unum_toPattern(currency, false, buffer, 256, &error);
        if (U_SUCCESS(error) && n > 0) {
          std::u16string pattern = Utf16(buffer, n);
          // Without a negative subpattern, the negative form is the positive one with a leading
          // minus: "¤#,##0.00" gives "-¤#,##0.00", that is "-SN", which is layout 1.
          size_t split = pattern.find(u';');
          std::u16string positive = pattern.substr(0, split);
          std::u16string negative =
              split == std::u16string::npos ? u"-" + positive : pattern.substr(split + 1);
          int layout = CurrencyLayout(positive, false);
          if (layout >= 0) s.currency_format = static_cast<uint8_t>(layout);
          layout = CurrencyLayout(negative, true);
          if (layout >= 0) s.negative_currency_format = static_cast<uint8_t>(layout);
        }
      }
      unum_close(currency);
    }

    // Defaults when no time pattern is found: 12-hour clock, no leading zero.
    bool twelve_hour = true, leading_zero = false;
    error = U_ZERO_ERROR;
    if (UDateFormat* date =
            udat_open(UDAT_NONE, UDAT_SHORT, icu_name.c_str(), nullptr, 0, nullptr, 0, &error)) {
      if (U_SUCCESS(error)) {
        int32_t n = udat_toPattern(date, false, buffer, 256, &error);
        if (U_SUCCESS(error) && n > 0) {
          std::u16string pattern = Utf16(buffer, n);
          std::string text;
          // The short date always gets a four-digit year, so "M/d/yy" is stored as "M/d/yyyy".
          if (encode(ConvertDatePattern(pattern, true), text)) s.short_date_format = text;
          encode_char(FirstSeparator(pattern, u""), s.date_separator);
        }
        for (int i = 0; i < 12; ++i) {
          error = U_ZERO_ERROR;
          // ICU counts months from 0 for January, matching the arrays.
          n = udat_getSymbols(date, UDAT_MONTHS, i, buffer, 256, &error);
          if (U_SUCCESS(error)) encode(Utf16(buffer, n), s.long_month_names[i]);
          error = U_ZERO_ERROR;
          n = udat_getSymbols(date, UDAT_SHORT_MONTHS, i, buffer, 256, &error);
          if (U_SUCCESS(error)) encode(Utf16(buffer, n), s.short_month_names[i]);
        }
        for (int i = 0; i < 7; ++i) {
          error = U_ZERO_ERROR;
          n = udat_getSymbols(date, UDAT_WEEKDAYS, i + 1, buffer, 256, &error);  // 1 = Sunday
          if (U_SUCCESS(error)) encode(Utf16(buffer, n), s.long_day_names[i]);
          error = U_ZERO_ERROR;
          n = udat_getSymbols(date, UDAT_SHORT_WEEKDAYS, i + 1, buffer, 256, &error);
          if (U_SUCCESS(error)) encode(Utf16(buffer, n), s.short_day_names[i]);
        }
        // Index 0 is the AM text and index 1 the PM text.
        for (int i = 0; i < 2; ++i) {
          error = U_ZERO_ERROR;
          n = udat_getSymbols(date, UDAT_AM_PMS, i, buffer, 256, &error);
          if (U_SUCCESS(error))
            encode(Utf16(buffer, n), i == 0 ? s.time_am_string : s.time_pm_string);
        }
      }
      udat_close(date);
    }
    error = U_ZERO_ERROR;
    if (UDateFormat* date =
            udat_open(UDAT_NONE, UDAT_FULL, icu_name.c_str(), nullptr, 0, nullptr, 0, &error)) {
      int32_t n = U_SUCCESS(error) ? udat_toPattern(date, false, buffer, 256, &error) : 0;
      std::string text;
      // The long date keeps a two-letter year as two digits.
      if (U_SUCCESS(error) && n > 0 && encode(ConvertDatePattern(Utf16(buffer, n), false), text))
        s.long_date_format = text;
      udat_close(date);
    }
    error = U_ZERO_ERROR;
    if (UDateFormat* time =
            udat_open(UDAT_SHORT, UDAT_NONE, icu_name.c_str(), nullptr, 0, nullptr, 0, &error)) {
      int32_t n = U_SUCCESS(error) ? udat_toPattern(time, false, buffer, 256, &error) : 0;
      if (U_SUCCESS(error) && n > 0) {
        std::u16string pattern = Utf16(buffer, n);
        // The first hour letter decides: h and K mean a 12-hour clock, H and k a 24-hour one, and
        // a doubled letter means a leading zero.
        size_t hour = pattern.find_first_of(u"hHkK");
        if (hour != std::u16string::npos) {
          twelve_hour = pattern[hour] == 'h' || pattern[hour] == 'K';
          leading_zero = hour + 1 < pattern.size() && pattern[hour + 1] == pattern[hour];
          encode_char(FirstSeparator(pattern, u"hHkK"), s.time_separator);
        }
      }
      udat_close(time);
    }
    // The engine's time formats are rebuilt from those two facts alone: "HH:mm" gives "hh:mm" and
    // "hh:mm:ss" without AMPM, while "h:mm a" gives "h:mm AMPM" and "h:mm:ss AMPM".
    s.short_time_format = std::string(leading_zero ? "hh" : "h") + ":mm";
    s.long_time_format = s.short_time_format + ":ss";
    if (twelve_hour) {
      s.short_time_format += " AMPM";
      s.long_time_format += " AMPM";
    }
    format_ = std::make_unique<LocaleFormatSettings>(std::move(s));
  });
  return *format_;
}

}  // namespace varsek::platform
