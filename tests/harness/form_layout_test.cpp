// The harness form as created: controls, captions, positions, tab order and the first caption.
#include <gtest/gtest.h>

#include "framework/headless_widgets.h"
#include "harness/varsektest2_frm.h"

namespace varsek {
namespace {

// Builds the form headless and compares every property against fixed numbers, so any change to the
// form's layout must be mirrored here.
TEST(HarnessForm, ControlsHaveTheirLayoutCaptionsAndTabOrder) {
  TForm1 form;
  EXPECT_EQ(form.Caption(), "4.22 Build 6");  // set by the create handler
  EXPECT_EQ(form.Left(), 14);
  EXPECT_EQ(form.Top(), 86);
  EXPECT_EQ(form.Width(), 450);
  EXPECT_EQ(form.Height(), 349);

  // One row per control: the pointer the form holds, the name it is looked up by, its bounds, and
  // its expected caption, where an empty caption is compared as an empty string.
  struct TExpected {
    TControl* control;
    const char* name;
    int left, top, width, height;
    const char* caption;
  };
  const TExpected expected[] = {
      {form.lStatus, "lStatus", 16, 64, 32, 13, "lStatus"},
      {form.Label1, "Label1", 16, 16, 84, 13, "Anzahl Vorgänge:"},
      {form.Memo1, "Memo1", 0, 138, 442, 177, ""},
      {form.eAnz, "eAnz", 120, 16, 73, 21, ""},
      {form.rgModulo, "rgModulo", 8, 88, 169, 41, "Programm"},
      {form.bStartTest, "bStartTest", 208, 16, 113, 25, "Start Test"},
      {form.bEmpty, "bEmpty", 312, 104, 113, 25, "Empty"},
      {form.bFillTable, "bFillTable", 192, 104, 113, 25, "FillTable"},
  };
  for (const TExpected& e : expected) {
    SCOPED_TRACE(e.name);
    // A mismatch ends the whole test here, so the checks below never dereference a wrong or null
    // pointer; SCOPED_TRACE names the control in any failure.
    ASSERT_EQ(form.FindControl(e.name), e.control);
    EXPECT_EQ(e.control->Left(), e.left);
    EXPECT_EQ(e.control->Top(), e.top);
    EXPECT_EQ(e.control->Width(), e.width);
    EXPECT_EQ(e.control->Height(), e.height);
    EXPECT_EQ(e.control->Caption(), e.caption);
  }
  EXPECT_EQ(form.Memo1->Align(), TAlign::alBottom);
  EXPECT_EQ(form.Memo1->ScrollBars(), TScrollStyle::ssVertical);
  EXPECT_EQ(form.eAnz->Text(), "1000");
  EXPECT_EQ(form.rgModulo->Columns(), 3);
  // Asserting the count first guards the indexed reads of items 0 and 2 below.
  ASSERT_EQ(form.rgModulo->Items().Count(), 3);
  EXPECT_EQ(form.rgModulo->Items()[0], "1");
  EXPECT_EQ(form.rgModulo->Items()[2], "3");
  EXPECT_EQ(form.rgModulo->ItemIndex(), 0);

  // Tab order: Memo1, eAnz, rgModulo, bStartTest, bEmpty, bFillTable.
  const TControl* in_tab_order[] = {form.Memo1,      form.eAnz,   form.rgModulo,
                                    form.bStartTest, form.bEmpty, form.bFillTable};
  // Positions run 0 to 5 in the listed order, and the two labels are not part of the list.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(in_tab_order[i]->TabOrder(), i) << in_tab_order[i]->Name();

  EXPECT_EQ(form.tbvorgang->TableName(), "vorgang");
  EXPECT_EQ(form.tbvorgang->EngineVersion(), "4.22 Build 6");
  // The table component stays closed after creation, so building the form opens no table.
  EXPECT_FALSE(form.tbvorgang->Active());
}

}  // namespace
}  // namespace varsek
