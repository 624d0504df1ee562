// TDataSource connects data-aware controls (through TDataLink objects) to a dataset; it relays
// the dataset's events to every link and offers the state and data-change events.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "framework/component.h"
#include "framework/dataset.h"

namespace varsek {

class TDataLink;

class TDataSource : public TComponent {
 public:
  explicit TDataSource(TComponent* owner = nullptr);
  ~TDataSource() override;

  TDataSet* DataSet() const { return dataset_; }
  void SetDataSet(TDataSet* dataset);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  bool AutoEdit() const { return auto_edit_; }
  void SetAutoEdit(bool value) { auto_edit_ = value; }
  // dsInactive while disabled or without dataset.
  TDataSetState State() const { return state_; }
  // Puts the dataset into edit state when AutoEdit allows it and it is browsing.
  void Edit();
  // True when this source, directly or through master links, reaches `dataset`.
  bool IsLinkedTo(TDataSet* dataset) const;
  int LinkCount() const { return static_cast<int>(links_.size()); }

  std::function<void(TDataSource&)> OnStateChange;
  std::function<void(TDataSource&, TField*)> OnDataChange;
  std::function<void(TDataSource&)> OnUpdateData;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent event, intptr_t info);
  void NotifyLinks(TDataEvent event, intptr_t info);
  void UpdateState();
  void AddLink(TDataLink* link);
  void RemoveLink(TDataLink* link);

  TDataSet* dataset_ = nullptr;
  std::vector<TDataLink*> links_;
  TDataSetState state_ = TDataSetState::dsInactive;
  bool enabled_ = true;
  bool auto_edit_ = true;
};

// A data link: the connection of one control (or a master link) to a data source. Descendants
// override the notification hooks. BufferCount asks the dataset for a larger record window.
class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return source_; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const { return source_ ? source_->DataSet() : nullptr; }
  bool Active() const { return active_; }
  bool Editing() const { return editing_; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value);
  int BufferCount() const { return buffer_count_; }
  void SetBufferCount(int value);
  // Index of the dataset's active record within this link's part of the window.
  int ActiveRecord() const;
  void SetActiveRecord(int value);
  int RecordCount() const;  // records of the window this link sees
  // Starts editing through the data source (AutoEdit); true when the dataset is editing.
  bool Edit();
  // Asks the control to write its pending value (UpdateData) unless already updating.
  void UpdateRecord();

 protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int distance) {
    (void)distance;
    DataSetChanged();
  }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField*) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField*) {}
  virtual void UpdateData() {}

 private:
  friend class TDataSource;
  void DataEvent(TDataEvent event, intptr_t info);
  void SetActive(bool value);
  void UpdateState();
  void UpdateRange();
  void SetEditing(bool value);

  TDataSource* source_ = nullptr;
  int buffer_count_ = 1;
  int first_record_ = 0;
  bool active_ = false;
  bool editing_ = false;
  bool read_only_ = false;
  bool updating_ = false;
};

}  // namespace varsek
