// Names that stay inside a database directory: a table or file name that a client or an SQL
// statement gives must not reach another directory of the file system.
#pragma once

#include <string_view>

namespace varsek {

// A plain name: not empty, not "." or "..", without a path delimiter ("/", "\"), a drive
// separator (":") or a control character (the NUL that would end a file name early).
inline bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

}  // namespace varsek
