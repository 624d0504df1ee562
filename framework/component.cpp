/*
 * Implements the ownership tree and the free-notification links between components. An owner holds
 * raw pointers to what it owns and deletes them when it is destroyed; a child destroyed first
 * removes itself from its owner. Free-notification links are stored on both sides, so whichever
 * component goes first can tell the other and unhook itself. Notification travels down the tree:
 * each component passes it to everything it owns except the subject.
 */
#include "framework/component.h"

#include <algorithm>
#include <stdexcept>

#include "framework/errors.h"
#include "framework/strings.h"

namespace varsek {

namespace {
bool IsValidIdent(const std::string& s) {
  if (s.empty()) return false;
  // Only an ASCII letter or underscore may start a name, and digits may follow, so "_1a" passes
  // and "1a" fails.
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}
}  // namespace

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  state_ |= csDestroying;
  // Tell everyone who asked, then drop our own requests on them.
  std::vector<TComponent*> notifies;
  // The list is taken out first so that a partner's Notification, which may call
  // RemoveFreeNotification on us, cannot change the list being walked.
  notifies.swap(free_notifies_);
  for (TComponent* c : notifies) {
    c->Notification(this, TOperation::opRemove);
    auto& back = c->free_notifies_;
    // The partner's link back to us is removed too, so it keeps no pointer to the freed component.
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
  }
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

void TComponent::InsertComponent(TComponent* component) {
  component->owner_ = this;
  components_.push_back(component);
  Notification(component, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  // An owner that is itself being destroyed sends no remove notices for its children.
  if (!Destroying()) Notification(component, TOperation::opRemove);
  components_.erase(std::remove(components_.begin(), components_.end(), component),
                    components_.end());
  component->owner_ = nullptr;
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* c = components_.back();
    components_.pop_back();
    // The owner is cleared before delete so the child's destructor does not call RemoveComponent
    // back on this owner. Popping first keeps the loop from seeing the child again.
    c->owner_ = nullptr;
    delete c;
  }
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == TOperation::opRemove) {
    // A component being removed can no longer be notified, so its link is dropped here.
    free_notifies_.erase(std::remove(free_notifies_.begin(), free_notifies_.end(), component),
                         free_notifies_.end());
  }
  for (TComponent* c : components_)
    if (c != component) c->Notification(component, operation);
}

void TComponent::FreeNotification(TComponent* other) {
  if (!other || other == this) return;
  if (std::find(free_notifies_.begin(), free_notifies_.end(), other) == free_notifies_.end())
    free_notifies_.push_back(other);
  if (std::find(other->free_notifies_.begin(), other->free_notifies_.end(), this) ==
      other->free_notifies_.end())
    other->free_notifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (!other) return;
  free_notifies_.erase(std::remove(free_notifies_.begin(), free_notifies_.end(), other),
                       free_notifies_.end());
  other->free_notifies_.erase(
      std::remove(other->free_notifies_.begin(), other->free_notifies_.end(), this),
      other->free_notifies_.end());
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : components_)
    if (SameText(c->name_, name)) return c;
  return nullptr;
}

void TComponent::SetName(const std::string& name) {
  if (name == name_) return;
  if (!name.empty() && !IsValidIdent(name))
    throw EComponentError(FormatMessage(msg::kInvalidName, {name}));
  if (owner_ && !name.empty()) {
    // The search ignores case, so renaming a component to another case of its own name is allowed,
    // while a sibling with that name in any case is refused.
    TComponent* other = owner_->FindComponent(name);
    if (other && other != this) throw EComponentError(FormatMessage(msg::kDuplicateName, {name}));
  }
  name_ = name;
}

void TComponent::SetDesigning(bool value) {
  if (value)
    state_ |= csDesigning;
  else
    state_ &= ~static_cast<uint32_t>(csDesigning);
  for (TComponent* c : components_) c->SetDesigning(value);
}

void TComponent::BeginLoading() {
  state_ |= csLoading | csReading;
  for (TComponent* c : components_) c->BeginLoading();
}

void TComponent::EndLoading() {
  for (TComponent* c : components_) c->EndLoading();
  // Owned components finish first, and csLoading is cleared before Loaded runs, so Loaded sees a
  // component that is no longer loading.
  state_ &= ~static_cast<uint32_t>(csLoading | csReading);
  Loaded();
}

}  // namespace varsek
