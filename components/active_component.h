// TActiveComponent: a component with an Active property that turns something of the engine on
// and off (the engine itself, a session). While the component is being loaded from a stream,
// SetActive only records the wanted state; Loaded applies it once every other property is in
// place, so the order of the properties in the stream does not matter.
#pragma once

#include "framework/component.h"

namespace varsek {

class TActiveComponent : public TComponent {
 public:
  using TComponent::TComponent;

  virtual bool Active() const = 0;
  void SetActive(bool value);

 protected:
  // Applies an Active streamed in; at design time a failure to activate leaves it inactive
  // quietly, since the designer shows nothing more than that.
  void Loaded() override;

 private:
  // Called by SetActive only on a change of state.
  virtual void Activate() = 0;
  virtual void Deactivate() = 0;

  bool streamed_active_ = false;
};

}  // namespace varsek
