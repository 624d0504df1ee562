// The FLTK back end: a real window for the form, with an FLTK widget per control. Clicks and
// typed text come back into the controls through the application's dispatch, so a handler's
// exception is shown with the standard message box and the window stays usable.
#pragma once

#include "framework/controls.h"

namespace varsek {

class TFltkWidgetSet : public TWidgetSet {
 public:
  std::unique_ptr<TControlPeer> CreatePeer(TControl& control) override;
  // Shows the main form and waits for events until it is closed.
  void Run(TForm& main_form) override;
  void ProcessMessages() override;
  void ShowException(const std::string& message) override;
};

}  // namespace varsek
