#include "capi/named_parameters.h"

namespace varsek::capi {

namespace {

bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;  // the bytes of a UTF-8 letter
}

// Copies text from `at` (the opening character) through its closing character, where a doubled
// closing character stands for itself; returns the position after it.
size_t CopyQuoted(std::string_view sql, size_t at, char close, std::string& out) {
  out += sql[at++];
  while (at < sql.size()) {
    const char c = sql[at++];
    out += c;
    if (c != close) continue;
    if (at < sql.size() && sql[at] == close && close != ']') {
      out += sql[at++];
      continue;
    }
    break;
  }
  return at;
}

// A quoted or bracketed parameter name from `at` (its opening character); the name without its
// quotes, doubled quotes made single. Returns the position after the closing character.
size_t ReadQuotedName(std::string_view sql, size_t at, char close, std::string& name) {
  ++at;
  while (at < sql.size()) {
    const char c = sql[at++];
    if (c == close) {
      if (close == '"' && at < sql.size() && sql[at] == '"') {
        name += '"';
        ++at;
        continue;
      }
      break;
    }
    name += c;
  }
  return at;
}

}  // namespace

TParameterText ReadParameters(std::string_view sql) {
  TParameterText result;
  std::string& out = result.Text;
  out.reserve(sql.size());
  size_t at = 0;
  while (at < sql.size()) {
    const char c = sql[at];
    if (c == '\'' || c == '"') {
      at = CopyQuoted(sql, at, c, out);
    } else if (c == '[') {
      at = CopyQuoted(sql, at, ']', out);
    } else if (c == '-' && at + 1 < sql.size() && sql[at + 1] == '-') {
      const size_t end = sql.find('\n', at);
      const size_t stop = end == std::string_view::npos ? sql.size() : end;
      out.append(sql.substr(at, stop - at));
      at = stop;
    } else if (c == '/' && at + 1 < sql.size() && sql[at + 1] == '*') {
      const size_t end = sql.find("*/", at + 2);
      const size_t stop = end == std::string_view::npos ? sql.size() : end + 2;
      out.append(sql.substr(at, stop - at));
      at = stop;
    } else if (c == '?') {
      out += '?';
      result.Names.emplace_back();
      ++at;
    } else if (c == ':' && at + 1 < sql.size() &&
               (IsNameChar(static_cast<unsigned char>(sql[at + 1])) || sql[at + 1] == '"' ||
                sql[at + 1] == '[')) {
      std::string name;
      const char first = sql[at + 1];
      if (first == '"' || first == '[') {
        at = ReadQuotedName(sql, at + 1, first == '"' ? '"' : ']', name);
      } else {
        at += 1;
        while (at < sql.size() && IsNameChar(static_cast<unsigned char>(sql[at])))
          name += sql[at++];
      }
      out += '?';
      result.Names.push_back(std::move(name));
    } else {
      out += c;
      ++at;
    }
  }
  return result;
}

}  // namespace varsek::capi
