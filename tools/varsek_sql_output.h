// The rows of a result cursor as text: an aligned table with a header line for people, or
// RFC 4180 CSV for programs. Both read the cursor through its ordinary record API, so any
// cursor works, a SELECT's result or a table's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/table_header.h"

namespace varsek {
class TDataCursor;
}

namespace varsek::tool {

enum class TResultFormat : uint8_t { Table, Csv };

// Receives the output in pieces.
using TTextOut = std::function<void(std::string_view text)>;

// Whether a result column is one of the hidden companion columns a result table keeps for
// AVG, STDDEV and INTERSECT ("Sys__Avg__Count3"): they are never shown.
bool IsHiddenResultColumn(std::string_view name);

// The shown columns of the cursor's table, in order.
std::vector<TFieldDescriptor> ResultColumns(const TDataCursor& cursor);

// How binary values (Bytes, VarBytes, BLOBs) come out as text.
enum class TBinaryText : uint8_t {
  Shown,  // for reading: Bytes in hexadecimal digits, memos their text, other BLOBs "(BLOB)"
  Raw,    // for programs (the C API): the bytes themselves, every BLOB whole
};

// One value as text: dates yyyy-mm-dd, times hh:mm:ss.zzz on the 24-hour clock, timestamps
// the date, a blank and the time, Booleans TRUE/FALSE, floats in their shortest exact decimal
// form, BCD as written, binary values as `binary` says; Bytes without the zero bytes that pad
// a shorter value. False for NULL (text empty).
bool ResultValueText(TDataCursor& cursor, const TFieldDescriptor& field, const uint8_t* record,
                     std::string& text, TBinaryText binary = TBinaryText::Shown);

// A CSV field: quoted (quotes doubled) when it holds a comma, quote, CR or LF, and always for
// an empty string, so that it differs from NULL, which is written as an empty field.
std::string CsvField(std::string_view text, bool is_null);

// Writes the rows from the cursor's current position (before the first row) to its end and
// returns how many there were. CSV lines end with CR LF; the table's lines with LF.
uint32_t PrintResult(TDataCursor& cursor, TResultFormat format, const TTextOut& out);

}  // namespace varsek::tool
