// The framework's exceptions and messages. EDatabaseError is shared with the engine (whose own
// exception derives from it); the framework re-exports it here.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/util/database_error.h"  // IWYU pragma: export

namespace varsek {

// A failed conversion of a text or value ("'abc' ist kein gültiger Integerwert").
class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// A variant that cannot take the asked type ("Variante des Typs (Null) konnte nicht ...").
class EVariantError : public std::runtime_error {
 public:
  explicit EVariantError(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// Misuse of a string list (index out of range, duplicate in a list that refuses them).
class EStringListError : public std::runtime_error {
 public:
  explicit EStringListError(const std::string& message) : std::runtime_error(message) {}
};

// Misuse of a component (invalid or duplicate name).
class EComponentError : public std::runtime_error {
 public:
  explicit EComponentError(const std::string& message) : std::runtime_error(message) {}
};

// A stream transfer that moved fewer bytes than asked.
class EStreamError : public std::runtime_error {
 public:
  explicit EStreamError(const std::string& message) : std::runtime_error(message) {}
};

// The silent abort: handlers end an operation with it and nothing is shown to the user.
class EAbort : public std::runtime_error {
 public:
  EAbort() : std::runtime_error("Operation abgebrochen") {}
};

[[noreturn]] void Abort();

// Replaces each "%s" of a template in turn by the next argument ("%%" gives "%").
std::string FormatMessage(std::string_view templ, std::initializer_list<std::string_view> args);

[[noreturn]] void DatabaseError(std::string_view templ,
                                std::initializer_list<std::string_view> args = {});

// The framework's own messages (German, as the program shows them).
namespace msg {
inline constexpr const char* kFieldNotFound = "Das Feld '%s' wurde nicht gefunden";
inline constexpr const char* kFieldNameMissing = "Feldname fehlt";
inline constexpr const char* kInvalidFieldSize = "Ungültige Feldgröße";
inline constexpr const char* kDuplicateFieldName = "Doppelter Feldname '%s'";
inline constexpr const char* kDuplicateIndexName = "Doppelter Indexname '%s'";
inline constexpr const char* kIndexNotFound = "Index '%s' wurde nicht gefunden";
inline constexpr const char* kNoIndexForFields = "Kein Index für die Felder '%s' vorhanden";
inline constexpr const char* kParameterNotFound = "Parameter '%s' nicht gefunden";
inline constexpr const char* kUnknownFieldType = "Typ für Feld '%s' ist unbekannt";
inline constexpr const char* kUnsupportedFieldType = "Der Typ von Feld '%s' wird nicht unterstützt";
inline constexpr const char* kFieldTypeMismatch = "Zugriff auf Feld '%s' als Typ %s nicht möglich";
inline constexpr const char* kInvalidIntegerValue =
    "'%s' ist kein gültiger Integerwert für Feld '%s'";
inline constexpr const char* kInvalidFloatValue =
    "'%s' ist kein gültiger Gleitkommawert für Feld '%s'";
inline constexpr const char* kInvalidBoolValue =
    "'%s' ist kein gültiger Boolescher Wert für Feld '%s'";
inline constexpr const char* kInvalidDateTimeValue =
    "'%s' ist kein gültiger Datums- und Zeitwert für Feld '%s'";
inline constexpr const char* kFieldRangeError =
    "%s ist kein gültiger Wert für Feld '%s'. Der erlaubte Bereich ist %s bis %s";
inline constexpr const char* kFieldReadOnly = "Feld '%s' kann nicht geändert werden";
inline constexpr const char* kFieldRequired = "Feld '%s' muss einen Wert haben";
inline constexpr const char* kNotEditing = "Datenmenge ist nicht im Editier- oder Einfügemodus";
inline constexpr const char* kDataSetClosed =
    "Operation bei geschlossener Datenmenge nicht ausführbar";
inline constexpr const char* kDataSetOpen = "Operation bei geöffneter Datenmenge nicht ausführbar";
inline constexpr const char* kDataSetEmpty = "Operation bei leerer Datenmenge nicht ausführbar";
inline constexpr const char* kDataSetReadOnly =
    "Eine nur lesbare Datenmenge kann nicht geändert werden";
inline constexpr const char* kNotBrowsing = "Datenmenge ist nicht im Browse-Modus";
inline constexpr const char* kRecordNotFound = "Datensatz nicht gefunden";
inline constexpr const char* kFieldIndexError = "Feldindex außerhalb des gültigen Bereichs";
inline constexpr const char* kNoDataSet = "Keine Datenmenge zugewiesen";
inline constexpr const char* kCircularDataLink = "Zirkuläre Datenverknüpfungen sind nicht erlaubt";
inline constexpr const char* kDuplicateName =
    "Eine Komponente mit der Bezeichnung %s existiert bereits";
inline constexpr const char* kInvalidName = "'%s' ist kein gültiger Komponentenname";
inline constexpr const char* kListIndexError = "Listenindex überschreitet das Maximum (%s)";
inline constexpr const char* kDuplicateString = "Stringliste gestattet keine Duplikate";
inline constexpr const char* kSortedListError = "Operation bei sortierten Listen nicht zulässig";
inline constexpr const char* kInvalidInteger = "'%s' ist kein gültiger Integerwert";
inline constexpr const char* kInvalidFloat = "'%s' ist kein gültiger Gleitkommawert";
inline constexpr const char* kInvalidBoolean = "'%s' ist kein gültiger Boolescher Wert";
inline constexpr const char* kInvalidDateTime = "'%s' ist kein gültiger Datums- und Zeitwert";
inline constexpr const char* kVarTypeCast =
    "Variante des Typs (%s) konnte nicht in Typ (%s) konvertiert werden";
inline constexpr const char* kVarOverflow = "Überlauf bei der Konvertierung einer Variante";
inline constexpr const char* kIntegerOverflow = "Integerüberlauf";
inline constexpr const char* kStreamRead = "Stream-Lesefehler";
inline constexpr const char* kStreamWrite = "Stream-Schreibfehler";
}  // namespace msg

}  // namespace varsek
