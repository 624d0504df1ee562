// Locales: identifiers, names, format conventions, string comparison and case mapping.
//
// Locale identifiers are the numeric ones of the engine's original platform (1033 English
// (United States), 1031 German (Germany), 66567 German phone-book order, ...), mapped onto ICU
// locales. Texts are single-byte strings in the locale's ANSI code page (windows-1252 for the
// Western locales, windows-1250 .. 1258 and 874 for the others by language and script; the
// Japanese, Chinese and Korean locales use their double-byte code pages 932, 936, 949, 950, whose
// two-byte characters are kept together). Locales without an ANSI code page of their own use
// windows-1252.
//
// Locale 0, "ANSI Standard", means no locale: it compares bytes and maps case with the fixed
// windows-1252 tables, and never touches ICU.
//
// Comparison ("string sort, ignore non-spacing marks") is an ICU collator of primary strength,
// with the case level on when case matters, punctuation not ignorable. Collators and
// conversion tables are built once per locale and shared by all threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct UCollator;

namespace varsek::platform {

inline constexpr uint32_t kAnsiLocaleId = 0;

struct LocaleEntry {
  uint32_t id = 0;
  std::string name;          // English display name, e.g. "German (Germany)"
  std::string abbreviation;  // three letters, e.g. "ENU": language and region initial
};

// The locales the system offers (ICU's locales that have an identifier of their own, one per
// identifier, without language-only ones), in identifier order. "ANSI Standard" and sort-order
// variants such as the German phone book are not listed.
const std::vector<LocaleEntry>& SystemLocales();

// True for 0, for every listed locale, and for the sort-order variants of listed locales that
// ICU knows (66567 German phone book, 1034 traditional Spanish, ...).
bool IsValidLocale(uint32_t id);

// The English display name of a valid locale ("ANSI Standard" for 0, "" when not valid), in
// windows-1252.
std::string LocaleDisplayName(uint32_t id);

// Number, currency, date and time conventions of a locale, in the shape the engine's format
// settings use. Format texts use the letters d, m/M, y, h, n/m, s, AMPM and the placeholders
// "/" (date separator) and ":" (time separator). Texts are in the locale's code page.
struct LocaleFormatSettings {
  std::string currency_string;
  uint8_t currency_format = 0;           // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  uint8_t negative_currency_format = 0;  // 0 .. 15 as the original platform numbers them
  char thousand_separator = ',';
  char decimal_separator = '.';
  uint8_t currency_decimals = 2;
  char date_separator = '/';
  std::string short_date_format;
  std::string long_date_format;
  char time_separator = ':';
  std::string time_am_string;
  std::string time_pm_string;
  std::string short_time_format;
  std::string long_time_format;
  std::array<std::string, 12> short_month_names;
  std::array<std::string, 12> long_month_names;
  std::array<std::string, 7> short_day_names;  // Sunday first
  std::array<std::string, 7> long_day_names;
};

// The conventions used where a locale does not give an item: US English names and separators,
// "$", "M/d/yyyy", "dddd, MMMM dd, yyyy", "h:mm AMPM" and "h:mm:ss AMPM".
LocaleFormatSettings FallbackFormatSettings();

class Locale {
 public:
  // The locale of an identifier, built on first use and kept until the process ends (the
  // pointer may be stored). 0 gives "ANSI Standard"; an identifier that is not valid gives
  // nullptr.
  static const Locale* Get(uint32_t id);

  ~Locale();
  Locale(const Locale&) = delete;
  Locale& operator=(const Locale&) = delete;

  uint32_t Id() const { return id_; }
  bool IsAnsi() const { return id_ == kAnsiLocaleId; }
  int CodePage() const { return code_page_; }
  bool IsDoubleByte() const { return double_byte_; }
  // True for a byte that starts a two-byte character (never for single-byte code pages).
  bool IsLeadByte(uint8_t byte) const { return lead_index_[byte] != 0; }

  // Compares two texts, each ending at its first zero byte or after its length (so zero padding
  // does not count). Returns -1, 0 or 1. Locale 0 compares unsigned bytes (case-insensitive:
  // of the upper-cased bytes); a shorter text that is a prefix of the other is smaller.
  int Compare(const char* a, size_t a_length, const char* b, size_t b_length,
              bool case_insensitive) const;
  int Compare(std::string_view a, std::string_view b, bool case_insensitive) const {
    return Compare(a.data(), a.size(), b.data(), b.size(), case_insensitive);
  }

  // Linguistic case mapping in place; every character keeps its length (a character whose
  // mapping needs another length, like the sharp s, stays as it is). Zero bytes stay.
  void ToUpper(char* text, size_t length) const;
  void ToLower(char* text, size_t length) const;
  std::string ToUpper(std::string_view text) const;
  std::string ToLower(std::string_view text) const;
  // Mapping of one single-byte character.
  char UpperChar(char c) const { return static_cast<char>(upper_[static_cast<uint8_t>(c)]); }
  char LowerChar(char c) const { return static_cast<char>(lower_[static_cast<uint8_t>(c)]); }

  // The 256-byte collation table: entries 0..30 hold the codes 0..30, entries 31..255 the codes
  // 31..255 sorted by the case-sensitive comparison of single characters (equal ones by code).
  // Identity for locale 0.
  void BuildCollationTable(uint8_t table[256]) const;

  // Format conventions, read once (fixed values for locale 0, fallbacks for missing items).
  const LocaleFormatSettings& FormatSettings() const;

  // Conversion between the locale's code page and UTF-16 (unmappable characters become "?").
  std::u16string Decode(std::string_view text) const;
  std::string Encode(std::u16string_view text) const;

 private:
  explicit Locale(uint32_t id);
  void InitIcu();
  void InitCaseTables();
  // Decodes up to the first zero byte or length into out (capacity at least length); returns
  // the UTF-16 length.
  size_t DecodeInto(const char* text, size_t length, char16_t* out) const;
  int CompareIcu(const char* a, size_t a_length, const char* b, size_t b_length,
                 bool case_insensitive) const;

  uint32_t id_;
  std::string icu_name_;
  int code_page_ = 1252;
  bool double_byte_ = false;
  std::array<char16_t, 256> to_unicode_{};
  std::array<uint8_t, 256> lead_index_{};   // 0: single byte; else 1 + row in double_byte_rows_
  std::vector<char16_t> double_byte_rows_;  // 256 entries per lead byte
  std::array<uint8_t, 256> upper_{};
  std::array<uint8_t, 256> lower_{};
  UCollator* collator_case_ = nullptr;    // primary strength + case level
  UCollator* collator_nocase_ = nullptr;  // primary strength
  mutable std::once_flag format_once_;
  mutable std::unique_ptr<LocaleFormatSettings> format_;
};

}  // namespace varsek::platform
