// A program that embeds VARSEK through its components: it creates the table "notes" in a
// database directory when it is missing, inserts the records 1 to 3 with a memo each unless
// they are there, finds record 2 by its key and prints its title and memo.
//
//   embed_example DIR
#include <cstdio>
#include <exception>
#include <string>

#include "components/engine_component.h"
#include "components/table_component.h"

using namespace varsek;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: embed_example DIR\n");
    return 2;
  }
  try {
    TVARSEKTable notes;
    notes.SetDatabaseName(argv[1]);  // a directory path names a database of its own
    notes.SetTableName("notes");
    if (!notes.Exists()) {
      // field number, name, compression, character case, description, maximum, minimum,
      // default, required, size, type
      notes.FieldDefs().Add(1, "Id", 0, TFieldCharCase::fcNoChange, "", "", "", "", true, 0,
                            TFieldType::ftInteger);
      notes.FieldDefs().Add(2, "Title", 0, TFieldCharCase::fcNoChange, "", "", "", "", false, 40,
                            TFieldType::ftString);
      notes.FieldDefs().Add(3, "Body", 0, TFieldCharCase::fcNoChange, "", "", "", "", false, 0,
                            TFieldType::ftMemo);
      notes.IndexDefs().Add("", "Id", TIndexCompression::icNone, "", ixPrimary);
      notes.CreateTable();
    }

    notes.Open();
    for (int id = 1; id <= 3; ++id) {
      if (notes.FindKey({TVariant(id)})) continue;  // there from an earlier run
      notes.Insert();
      notes.FieldByName("Id")->SetAsInteger(id);
      notes.FieldByName("Title")->SetAsString("note " + std::to_string(id));
      notes.FieldByName("Body")->SetAsString("the memo of note " + std::to_string(id));
      notes.Post();
    }

    if (!notes.FindKey({TVariant(2)})) {
      std::fprintf(stderr, "note 2 not found\n");
      return 1;
    }
    std::printf("%s: %s\n", notes.FieldByName("Title")->AsString().c_str(),
                notes.FieldByName("Body")->AsString().c_str());
    std::printf("records: %d\n", int(notes.RecordCount()));
    notes.Close();
    TVARSEKEngine::Global().SetActive(false);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
