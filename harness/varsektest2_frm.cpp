/*
 * Builds the harness form's controls and its table in code and implements the three button
 * handlers against the table "vorgang". The constructor wires each button's OnClick to a member
 * handler and runs the create handler, which puts the table's engine version into the caption.
 * Filling inserts 5000 records. The test walks tbvorgang and hands qualifying keys to
 * ProcessVorgang, which changes the same record through a second table object and reports
 * mismatches to the memo. UseDatabase must come before any action so that both table objects name
 * the same database.
 */
#include "harness/varsektest2_frm.h"

#include <memory>

#include "framework/date_time.h"
#include "framework/field.h"
#include "framework/strings.h"
#include "platform/dynamic_function.h"

namespace varsek {

namespace {

constexpr const char* kTableName = "vorgang";

template <typename T>
T* MakeControl(TForm1& form, const char* name, int left, int top, int width, int height,
               int tab_order) {
  // The form is the owner, so the returned raw pointer is the form's to free.
  T* control = new T(&form);
  control->SetName(name);
  control->SetBounds(left, top, width, height);
  control->SetTabOrder(tab_order);
  return control;
}

// Assigns a string list to a memo field: the field takes the lines, each ended by CR LF.
void AssignLines(TField& field, const TStrings& lines) {
  TBlobField* blob = field.AsBlobField();
  // A non-blob field is reported as a type mismatch naming the field and "TStrings".
  if (blob == nullptr) DatabaseError(msg::kFieldTypeMismatch, {field.FieldName(), "TStrings"});
  blob->Assign(lines);
}

}  // namespace

TForm1::TForm1(TComponent* owner) : TForm(owner) {
  SetName("Form1");
  SetCaption("Form1");
  SetBounds(14, 86, 450, 349);

  // Controls that take no focus get no place in the tab order (-1).
  lStatus = MakeControl<TLabel>(*this, "lStatus", 16, 64, 32, 13, -1);
  lStatus->SetCaption("lStatus");
  Label1 = MakeControl<TLabel>(*this, "Label1", 16, 16, 84, 13, -1);
  Label1->SetCaption("Anzahl Vorgänge:");
  Memo1 = MakeControl<TMemo>(*this, "Memo1", 0, 138, 442, 177, 0);
  Memo1->SetAlign(TAlign::alBottom);
  Memo1->SetScrollBars(TScrollStyle::ssVertical);
  eAnz = MakeControl<TEdit>(*this, "eAnz", 120, 16, 73, 21, 1);
  eAnz->SetText("1000");
  rgModulo = MakeControl<TRadioGroup>(*this, "rgModulo", 8, 88, 169, 41, 2);
  rgModulo->SetCaption("Programm");
  rgModulo->SetColumns(3);
  rgModulo->Items().Add("1");
  rgModulo->Items().Add("2");
  rgModulo->Items().Add("3");
  // Index 0 selects caption "1", which RunTest uses as remainder 0.
  rgModulo->SetItemIndex(0);
  bStartTest = MakeControl<TButton>(*this, "bStartTest", 208, 16, 113, 25, 3);
  bStartTest->SetCaption("Start Test");
  bStartTest->OnClick = [this](TComponent& sender) { bStartTestClick(sender); };
  bEmpty = MakeControl<TButton>(*this, "bEmpty", 312, 104, 113, 25, 4);
  bEmpty->SetCaption("Empty");
  bEmpty->OnClick = [this](TComponent& sender) { bEmptyClick(sender); };
  bFillTable = MakeControl<TButton>(*this, "bFillTable", 192, 104, 113, 25, 5);
  bFillTable->SetCaption("FillTable");
  bFillTable->OnClick = [this](TComponent& sender) { bFillTableClick(sender); };

  // Owned by the form and, until UseDatabase, without a database name.
  tbvorgang = new TVARSEKTable(this);
  tbvorgang->SetName("tbvorgang");
  tbvorgang->SetTableName(kTableName);
  tbvorgang->SetEngineVersion("4.22 Build 6");
  tbvorgang->SetAutoDisplayLabels(false);
  tbvorgang->SetCopyOnAppend(false);

  OnCreate = [this](TComponent& sender) { FormCreate(sender); };
  // Runs last so that FormCreate finds tbvorgang already configured.
  DoCreate();
}

void TForm1::FormCreate(TComponent&) { SetCaption(tbvorgang->EngineVersion()); }

void TForm1::UseDatabase(const std::string& database_name) {
  database_name_ = database_name;
  tbvorgang->SetDatabaseName(database_name);
}

void TForm1::bFillTableClick(TComponent&) {
  TStringList lines;
  for (int i = 0; i <= 5; ++i) lines.Add("line " + std::to_string(i));
  tbvorgang->Open();
  // Keys 1 to 5000. The caption shows the last key posted.
  for (int32_t n = 1; n <= 5000; ++n) {
    tbvorgang->Insert();
    tbvorgang->FieldByName("vorgangsid")->SetAsInteger(n);
    tbvorgang->FieldByName("status")->SetAsString("A");
    AssignLines(*tbvorgang->FieldByName("txt_oben"), lines);
    tbvorgang->Post();
    SetCaption(std::to_string(n));
  }
  tbvorgang->Close();
}

void TForm1::bEmptyClick(TComponent&) { tbvorgang->EmptyTable(); }

void TForm1::bStartTestClick(TComponent&) {
  // A count of zero or less makes RunTest's loop end at once.
  const int32_t count = StrToInt(eAnz->Text());
  // The zero-based index is used directly as the remainder: caption "2" is index 1 and selects
  // keys 1, 4, 7 and so on.
  const int32_t modulo = rgModulo->ItemIndex();
  RunTest(count, modulo);
}

void TForm1::RunTest(int32_t count, int32_t modulo) {
  tbvorgang->Open();
  int32_t processed = 0;
  tbvorgang->First();
  // The walk ends when Count records were processed or the table has no further record.
  while (processed < count && !tbvorgang->Eof()) {
    const int32_t vid = tbvorgang->FieldByName("vorgangsid")->AsInteger();
    // Records already marked "L" are skipped and only show their key in lStatus. processed counts
    // changed records only, so Count bounds the changes, not the records visited.
    if (vid % 3 == modulo && tbvorgang->FieldByName("Status")->AsString() != "L") {
      ProcessVorgang(tbvorgang->FieldByName("vorgangsid")->AsInteger());
      ++processed;
    } else {
      lStatus->SetCaption("vorgangsid: " + tbvorgang->FieldByName("vorgangsid")->AsString());
      Repaint();
    }
    tbvorgang->Next();
    SetCaption(std::to_string(processed));
  }
  tbvorgang->Close();
}

void TForm1::ProcessVorgang(int32_t vid) {
  // A separate table object with no owner, freed when the call returns. It is given the same
  // database name so it reaches the same data, while tbvorgang keeps its own position in the walk.
  auto table = std::make_unique<TVARSEKTable>(nullptr);
  if (!database_name_.empty()) table->SetDatabaseName(database_name_);
  table->SetTableName(kTableName);
  table->Open();
  if (table->FindKey({TVariant(vid)})) {
    table->Edit();
    table->FieldByName("Status")->SetAsString("L");
    table->FieldByName("Status_Liefer_Nr")->SetAsInteger(200);
    (void)table->FieldByName("TXT_Oben")->AsString();
    // Checks the value after the edit but before Post. The second check below repeats this after
    // Post.
    if (table->FieldByName("Status")->AsString() != "L")
      Memo1->Lines().Add("error wrong field value:" + table->FieldByName("Status")->AsString() +
                         " vid: " + std::to_string(vid));
    table->Post();
    if (table->FieldByName("Status")->AsString() != "L")
      Memo1->Lines().Add("error record not save:" + table->FieldByName("Status")->AsString() +
                         " vid: " + std::to_string(vid));
  } else {
    Memo1->Lines().Add("vorgang not found:" + std::to_string(vid));
  }
  table->Close();
}

void DisableWindowGhosting() {
  using TProcedure = void (*)();
  // When the library or function is not found, the pointer is null and nothing is called.
  if (auto* procedure = reinterpret_cast<TProcedure>(
          platform::FindSystemFunction("user32.dll", "DisableProcessWindowsGhosting")))
    procedure();
}

}  // namespace varsek
