// Named parameters of the C interface: ":name" (also :"name" and :[name]) written in a
// statement's text become "?" markers before the engine parses it, as the query component
// reads them, and their names are kept in order. Quoted text, bracketed names and comments are
// copied unchanged, so a colon inside them stays plain text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varsek::capi {

struct TParameterText {
  std::string Text;                // the statement with every parameter written "?"
  std::vector<std::string> Names;  // one per marker in order; empty for a plain "?"
};

TParameterText ReadParameters(std::string_view sql);

}  // namespace varsek::capi
