// The table the harness works on, for programs that prepare a directory for it.
#pragma once

#include <string>

namespace varsek {

// Creates the table "vorgang" (vorgangsid Integer, Status String(1), Status_Liefer_Nr Integer,
// TXT_Oben Memo; primary index on vorgangsid) in the directory `directory` (an OS path) unless
// a table of that name exists there. Returns true when it created the table. Engine errors are
// thrown as EVARSEKEngineError.
bool CreateVorgangTableIfMissing(const std::string& directory);

class TDataDirectory;
// The same in an open database of any session, a remote one included.
bool CreateVorgangTableIfMissing(TDataDirectory& database);

}  // namespace varsek
