/*
 * Implements the silent abort and the error helpers: FormatMessage fills message templates with
 * arguments, and DatabaseError throws an EDatabaseError carrying the filled text.
 */
#include "framework/errors.h"

namespace varsek {

void Abort() { throw EAbort(); }

std::string FormatMessage(std::string_view templ, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(templ.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < templ.size(); ++i) {
    // A '%' at the end or before any other character is copied as is. A "%s" with no argument left
    // expands to nothing, and surplus arguments are ignored; "'%s' fehlt" with {"Name"} gives
    // "'Name' fehlt".
    if (templ[i] == '%' && i + 1 < templ.size()) {
      if (templ[i + 1] == 's') {
        if (next != args.end()) out.append(*next++);
        ++i;
        continue;
      }
      if (templ[i + 1] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
    }
    out.push_back(templ[i]);
  }
  return out;
}

void DatabaseError(std::string_view templ, std::initializer_list<std::string_view> args) {
  throw EDatabaseError(FormatMessage(templ, args));
}

}  // namespace varsek
