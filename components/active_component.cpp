/*
 * Holds an Active value streamed in until Loaded, then applies it; a failed activation is
 * swallowed at design time and rethrown otherwise.
 */
#include "components/active_component.h"

namespace varsek {

void TActiveComponent::SetActive(bool value) {
  if (Loading()) {
    streamed_active_ = value;
    return;
  }
  if (value == Active()) return;
  if (value)
    Activate();
  else
    Deactivate();
}

void TActiveComponent::Loaded() {
  TComponent::Loaded();
  if (!streamed_active_) return;
  streamed_active_ = false;
  try {
    SetActive(true);
  } catch (...) {
    if (!Designing()) throw;
  }
}

}  // namespace varsek
