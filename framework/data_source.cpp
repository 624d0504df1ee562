/*
 * Relays a dataset's events through a data source to its data links and keeps each link's active,
 * editing and record-window state in step with the dataset. The dataset calls DataEvent on its
 * sources, and a source turns deUpdateState into a recomputed state. Other events go to the links
 * through NotifyLinks only while the source is not inactive, and then the source's own handlers
 * fire. A link attaches through SetDataSource, which calls AddLink or RemoveLink so that the
 * source's list and the link's pointer stay paired. Each attach, and each buffer-count change on
 * an active link, makes the dataset recompute its window size. Each link sees the dataset's shared
 * buffer window as a slice that starts at first_record_ and is buffer_count_ records long.
 */
#include "framework/data_source.h"

#include <algorithm>

namespace varsek {

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
  // Destruction is marked first so UpdateState, reached through the detaching below, skips
  // OnStateChange.
  Destroying_();
  // A copy is walked because SetDataSource(nullptr) calls RemoveLink, which erases from links_
  // during the loop.
  std::vector<TDataLink*> links = links_;
  for (TDataLink* link : links) link->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataset) {
  if (dataset == dataset_) return;
  // Refuses a dataset whose master chain already leads back to this source, which would make
  // events circle.
  if (dataset && IsLinkedTo(dataset)) DatabaseError(msg::kCircularDataLink);
  if (dataset_) {
    dataset_->RemoveDataSource(this);
    RemoveFreeNotification(dataset_);
  }
  // The old dataset is unhooked before the pointer changes, so RemoveDataSource never sees the new
  // one.
  dataset_ = dataset;
  if (dataset_) {
    FreeNotification(dataset_);
    dataset_->AddDataSource(this);
  }
  // Runs last so the links pick up the new dataset's state, or dsInactive when it is cleared.
  UpdateState();
}

void TDataSource::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // Only the destruction of our own dataset matters; the pointer is dropped without calling back
  // into the dying object.
  if (operation == TOperation::opRemove && component == dataset_) {
    dataset_ = nullptr;
    UpdateState();
  }
}

bool TDataSource::IsLinkedTo(TDataSet* dataset) const {
  // Follow the master sources from `dataset`; reaching this source closes a cycle. The walk is
  // bounded so that an already circular chain cannot loop forever.
  for (int steps = 0; dataset && steps < 1024; ++steps) {
    TDataSource* master = dataset->GetDataSource();
    if (!master) return false;
    if (master == this) return true;
    dataset = master->DataSet();
  }
  // Reached only after 1024 steps with a dataset still in hand; such a chain is reported as
  // linked, so it is refused.
  return dataset != nullptr;
}

void TDataSource::SetEnabled(bool value) {
  enabled_ = value;
  UpdateState();
}

void TDataSource::Edit() {
  // Nothing happens while the dataset is already editing or inserting, or while the source is
  // disabled or inactive.
  if (auto_edit_ && dataset_ && state_ == TDataSetState::dsBrowse) dataset_->Edit();
}

void TDataSource::UpdateState() {
  const TDataSetState state = enabled_ && dataset_ ? dataset_->State() : TDataSetState::dsInactive;
  if (state == state_) return;
  // Links are switched on or off only when the state crosses the inactive boundary. For example,
  // dsBrowse to dsEdit leaves them active and only refreshes their editing flags.
  const bool was_active = state_ != TDataSetState::dsInactive;
  state_ = state;
  const bool now_active = state_ != TDataSetState::dsInactive;
  // A copy of the list, because a link's hooks may detach links while the loop runs.
  for (TDataLink* link : std::vector<TDataLink*>(links_)) {
    if (was_active != now_active) link->SetActive(now_active);
    link->UpdateState();
  }
  if (OnStateChange && !Destroying()) OnStateChange(*this);
}

void TDataSource::AddLink(TDataLink* link) {
  links_.push_back(link);
  // A new link takes the current state at once rather than waiting for the next state change.
  link->SetActive(state_ != TDataSetState::dsInactive);
  link->UpdateState();
  // The new link may want a larger record window than the links already attached.
  if (dataset_) dataset_->UpdateBufferCount();
}

void TDataSource::RemoveLink(TDataLink* link) {
  links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
  // A dying dataset is not asked to resize buffers it is tearing down.
  if (dataset_ && !dataset_->Destroying()) dataset_->UpdateBufferCount();
}

void TDataSource::NotifyLinks(TDataEvent event, intptr_t info) {
  // Links with larger windows first (they move the window the others look at); by index, as a
  // handler may detach a link while the event runs.
  for (size_t i = 0; i < links_.size(); ++i)
    if (links_[i]->buffer_count_ > 1) links_[i]->DataEvent(event, info);
  for (size_t i = 0; i < links_.size(); ++i)
    if (links_[i]->buffer_count_ <= 1) links_[i]->DataEvent(event, info);
}

void TDataSource::DataEvent(TDataEvent event, intptr_t info) {
  if (event == TDataEvent::deUpdateState) {
    UpdateState();
    return;
  }
  // Apart from state updates, an inactive source forwards nothing and fires no handlers.
  if (state_ == TDataSetState::dsInactive) return;
  NotifyLinks(event, info);
  switch (event) {
    case TDataEvent::deFieldChange:
    case TDataEvent::deRecordChange:
      // For deFieldChange, info carries the changed field; a record change raised with 0, as
      // TDataSet::Edit does, passes a null field.
      if (OnDataChange) OnDataChange(*this, reinterpret_cast<TField*>(info));
      break;
    case TDataEvent::deDataSetChange:
    case TDataEvent::deDataSetScroll:
    case TDataEvent::deLayoutChange:
      if (OnDataChange) OnDataChange(*this, nullptr);
      break;
    case TDataEvent::deUpdateRecord:
      if (OnUpdateData) OnUpdateData(*this);
      break;
    default:
      break;
  }
}

// ---------------- TDataLink ----------------

TDataLink::~TDataLink() {
  // The link unregisters itself so the source never holds a dangling pointer.
  if (source_) source_->RemoveLink(this);
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == source_) return;
  if (source_) source_->RemoveLink(this);
  source_ = source;
  if (source_)
    source_->AddLink(this);
  else {
    // With no new source the link goes inactive and stops editing; an attach instead gets both
    // from AddLink.
    SetActive(false);
    UpdateState();
  }
}

void TDataLink::SetReadOnly(bool value) {
  if (read_only_ == value) return;
  read_only_ = value;
  UpdateState();
}

void TDataLink::SetBufferCount(int value) {
  // Values below 1 count as 1, so every link asks for at least one record.
  if (value < 1) value = 1;
  if (buffer_count_ == value) return;
  buffer_count_ = value;
  // An inactive link's count is still read when the dataset next recomputes its window in
  // UpdateBufferCount.
  if (active_ && DataSet()) {
    DataSet()->UpdateBufferCount();
    UpdateRange();
  }
}

void TDataLink::SetActive(bool value) {
  if (active_ == value) return;
  active_ = value;
  // Each activation or deactivation restarts the slice at the top of the window.
  first_record_ = 0;
  ActiveChanged();
}

void TDataLink::UpdateState() {
  // Editing needs a source, a writable link and a dataset in edit, insert or set-key state.
  SetEditing(source_ && !read_only_ &&
             (source_->State() == TDataSetState::dsEdit ||
              source_->State() == TDataSetState::dsInsert ||
              source_->State() == TDataSetState::dsSetKey));
}

void TDataLink::SetEditing(bool value) {
  if (editing_ == value) return;
  editing_ = value;
  EditingChanged();
}

void TDataLink::UpdateRange() {
  TDataSet* ds = DataSet();
  if (!ds) return;
  const int active = ds->ActiveRecord();
  // Clamps first_record_ so the slice still holds the active record. For example, with active 3, a
  // link count of 2 and 5 dataset buffers, min is 2 and max is 3. If max ends up below min, the
  // last clamp wins.
  int min = active - buffer_count_ + 1;
  if (min < 0) min = 0;
  int max = ds->BufferCount() - buffer_count_;
  if (max < 0) max = 0;
  if (max > active) max = active;
  if (first_record_ < min) first_record_ = min;
  if (first_record_ > max) first_record_ = max;
}

int TDataLink::ActiveRecord() const {
  TDataSet* ds = DataSet();
  if (!ds || !active_) return 0;
  // In set-key state a link sees a single record at index 0.
  if (source_->State() == TDataSetState::dsSetKey) return 0;
  return ds->ActiveRecord() - first_record_;
}

void TDataLink::SetActiveRecord(int value) {
  TDataSet* ds = DataSet();
  if (!ds || !active_ || source_->State() == TDataSetState::dsSetKey) return;
  // Writes the dataset's active index directly, clamped to the records held; no event is raised
  // here.
  ds->active_record_ = std::clamp(value + first_record_, 0, std::max(0, ds->record_count_ - 1));
}

int TDataLink::RecordCount() const {
  TDataSet* ds = DataSet();
  if (!ds || !active_) return 0;
  if (source_->State() == TDataSetState::dsSetKey) return 1;
  // The window records from first_record_ onward, floored at zero and capped at the link's own
  // count.
  return std::min(std::max(ds->WindowRecordCount() - first_record_, 0), buffer_count_);
}

bool TDataLink::Edit() {
  if (!read_only_ && source_) source_->Edit();
  // Returns editing_, which turns true only if the dataset's state change has already reached this
  // link.
  return editing_;
}

void TDataLink::UpdateRecord() {
  // updating_ also makes DataEvent skip RecordChanged while the control writes its value back, so
  // its own write is not echoed to it. The catch clears the flag before rethrowing.
  if (updating_) return;
  updating_ = true;
  try {
    UpdateData();
  } catch (...) {
    updating_ = false;
    throw;
  }
  updating_ = false;
}

void TDataLink::DataEvent(TDataEvent event, intptr_t info) {
  if (event == TDataEvent::deUpdateState) {
    UpdateState();
    return;
  }
  if (!active_) return;
  switch (event) {
    case TDataEvent::deFieldChange:
    case TDataEvent::deRecordChange:
      if (!updating_) RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case TDataEvent::deDataSetChange:
      UpdateRange();
      DataSetChanged();
      break;
    case TDataEvent::deDataSetScroll:
      // info is the signed number of slots the records moved in the buffers. MoveBy passes -1 when
      // a full window fetches one record forward, so first_record_ follows the records before
      // UpdateRange clamps it.
      first_record_ += static_cast<int>(info);
      UpdateRange();
      DataSetScrolled(static_cast<int>(info));
      break;
    case TDataEvent::deLayoutChange:
      UpdateRange();
      LayoutChanged();
      break;
    case TDataEvent::deUpdateRecord:
      UpdateRecord();
      break;
    case TDataEvent::deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case TDataEvent::deFocusControl:
      FocusControl(reinterpret_cast<TField*>(info));
      break;
    default:
      break;
  }
}

}  // namespace varsek
