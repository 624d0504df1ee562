// TComponent: the base of every component. An owner frees the components it owns when it is freed
// (they are created with new and an owner); a component freed earlier leaves its owner's list.
// Names are unique among the components of one owner, without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varsek {

class TControl;

enum class TOperation { opInsert, opRemove };

// Component state flags.
enum TComponentStateFlag : uint32_t {
  csLoading = 1,     // properties are being read from the form
  csDesigning = 2,   // at design time in a designer
  csDestroying = 4,  // being freed
  csReading = 8,
};

class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  // The component as a control, or null: a form walks its components on every repaint.
  virtual TControl* AsControl() { return nullptr; }
  const std::string& Name() const { return name_; }
  // A valid identifier, unique among the owner's components: EComponentError otherwise.
  virtual void SetName(const std::string& name);
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(index); }
  TComponent* FindComponent(const std::string& name) const;
  int64_t Tag() const { return tag_; }
  void SetTag(int64_t tag) { tag_ = tag; }

  uint32_t ComponentState() const { return state_; }
  bool Loading() const { return (state_ & csLoading) != 0; }
  bool Designing() const { return (state_ & csDesigning) != 0; }
  bool Destroying() const { return (state_ & csDestroying) != 0; }
  void SetDesigning(bool value);

  // Loading a form: BeginLoading sets csLoading here and on all owned components; EndLoading
  // clears it and calls Loaded on each, owner last.
  void BeginLoading();
  void EndLoading();

  // The component tells `other` when it is freed (Notification with opRemove).
  void FreeNotification(TComponent* other);
  void RemoveFreeNotification(TComponent* other);

  // Frees every owned component (last created first).
  void DestroyComponents();

 protected:
  virtual void Loaded() {}
  virtual void Notification(TComponent* component, TOperation operation);
  // Ends destruction early in a descendant's destructor so that notifications see csDestroying.
  void Destroying_() { state_ |= csDestroying; }

 private:
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);

  TComponent* owner_ = nullptr;
  std::string name_;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> free_notifies_;
  uint32_t state_ = 0;
  int64_t tag_ = 0;
};

}  // namespace varsek
