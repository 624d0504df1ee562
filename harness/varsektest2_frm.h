// The harness form: one window that loads the engine with small read-modify-write operations on
// the table "vorgang" (fill it, walk it while a second table object finds and changes records by
// key, empty it). Anomalies go into the memo as lines; progress shows in the window caption and
// in the status label. The same form runs in a real window and headless for scripts.
#pragma once

#include <cstdint>
#include <string>

#include "components/table_component.h"
#include "framework/controls.h"

namespace varsek {

class TForm1 : public TForm {
 public:
  // Creates the controls with their layout and settings, then runs the create handler.
  explicit TForm1(TComponent* owner = nullptr);

  // Published fields (owned by the form).
  TLabel* lStatus;
  TLabel* Label1;
  TMemo* Memo1;
  TEdit* eAnz;
  TRadioGroup* rgModulo;
  TButton* bStartTest;
  TButton* bEmpty;
  TButton* bFillTable;
  TVARSEKTable* tbvorgang;

  // The form's font; kept for the window back end.
  static constexpr const char* kFontName = "MS Sans Serif";
  static constexpr int kFontHeight = -11;

  void FormCreate(TComponent& sender);
  void bFillTableClick(TComponent& sender);
  void bEmptyClick(TComponent& sender);
  void bStartTestClick(TComponent& sender);

  // Processes up to `Count` records whose key leaves the remainder `Modulo` when divided by 3.
  void RunTest(int32_t count, int32_t modulo);
  // Finds the record `Vid` through a table object of its own and marks it processed.
  void ProcessVorgang(int32_t vid);

  // The database component the tables use (the default session's default when empty), set
  // before the first action: a server's database for a remote run.
  void UseDatabase(const std::string& database_name);

 private:
  std::string database_name_;
};

// Asks the system to stop replacing an unresponsive window by a ghost, where the system has that
// function; elsewhere nothing happens. Called once at start-up before the form is created.
void DisableWindowGhosting();

}  // namespace varsek
