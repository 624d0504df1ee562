// Table names of SQL statements: a table is named by a plain name, or by a database name, "\"
// and a plain name. Neither part may be a path, so that no statement reaches a file outside
// the databases the session may open.
#pragma once

#include <string_view>

#include "engine/util/plain_name.h"
#include "engine/util/trim_text.h"

namespace varsek {

// Whether a table name as written (brackets and quotes already taken off) has one of the two
// forms: a plain table name, or a plain database name, one "\" and a plain table name.
inline bool IsStatementTableName(std::string_view name) {
  const size_t split = name.find('\\');
  if (split == std::string_view::npos) return IsPlainName(TrimWhitespace(name));
  return IsPlainName(TrimWhitespace(name.substr(0, split))) &&
         IsPlainName(TrimWhitespace(name.substr(split + 1)));
}

}  // namespace varsek
