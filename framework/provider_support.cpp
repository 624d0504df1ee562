/*
 * Applies a batch of provider updates to a dataset, and reads every record out as field/value
 * pairs. Each update goes first to support.ProviderUpdateRecord; when that returns false, the
 * dataset itself appends the record, or finds it by the key fields and then edits or deletes it.
 * Filters are suspended for the whole batch and resumed on every way out. A transaction is started
 * only when none is open, and only then committed or rolled back here. Each failure goes through
 * the support's error conversion, then its choice of action: retry, applied, skip, abort, or
 * throw.
 */
#include "framework/provider_support.h"

#include <optional>

#include "framework/dataset.h"
#include "framework/field.h"
#include "framework/strings.h"

namespace varsek {

namespace {

// Returns the first entry whose name matches ignoring case, or nullptr when none does.
const TVariant* ValueOf(const TProviderUpdate::TFieldValues& values, const std::string& name) {
  for (const auto& [field, value] : values)
    if (SameText(field, name)) return &value;
  return nullptr;
}

// Positions the dataset on the record the old values name through the key fields.
void LocateUpdated(TDataSet& dataset, TProviderSupport& support, const TProviderUpdate& update) {
  const std::string keys = support.ProviderKeyFields();
  // With no key fields the record cannot be found, so this raises the not-found error.
  if (keys.empty()) DatabaseError(msg::kRecordNotFound);
  std::vector<TVariant> values;
  for (TField* field : dataset.GetFieldList(keys)) {
    const TVariant* value = ValueOf(update.OldValues, field->FieldName());
    // A key field with no old value is searched as Null.
    values.push_back(value ? *value : TVariant::Null());
  }
  // One key field gives a plain value. Several give an array in GetFieldList's order.
  const TVariant key = values.size() == 1 ? values[0] : VarArrayOf(std::move(values));
  if (!dataset.Locate(keys, key, 0)) DatabaseError(msg::kRecordNotFound);
}

void SetNewValues(TDataSet& dataset, const TProviderUpdate& update) {
  for (const auto& [name, value] : update.NewValues) dataset.FieldByName(name)->SetValue(value);
}

void ApplyThroughDataSet(TDataSet& dataset, TProviderSupport& support,
                         const TProviderUpdate& update) {
  switch (update.Kind) {
    case TUpdateKind::ukInsert:
      dataset.Append();
      break;
    case TUpdateKind::ukModify:
      LocateUpdated(dataset, support, update);
      dataset.Edit();
      break;
    case TUpdateKind::ukDelete:
      LocateUpdated(dataset, support, update);
      // A delete is complete here, so it skips setting values and Post.
      dataset.Delete();
      return;
  }
  try {
    SetNewValues(dataset, update);
    dataset.Post();
  } catch (...) {
    // Discards the pending append or edit before the error goes on.
    dataset.Cancel();
    throw;
  }
}

}  // namespace

int ApplyProviderUpdates(TDataSet& dataset, TProviderSupport& support,
                         const std::vector<TProviderUpdate>& updates) {
  dataset.CheckBrowseMode();
  support.ProviderSuspendFilters();
  // Resumes filters once. On success, Now lets an error from the resume reach the caller. On any
  // other way out, the destructor resumes and drops its error.
  struct TResume {
    TProviderSupport& support;
    bool done = false;
    void Now() {
      done = true;
      support.ProviderResumeFilters();
    }
    ~TResume() {
      if (done) return;
      try {
        support.ProviderResumeFilters();
      } catch (...) {
        // The updates' own error (or abort) is the one to report.
      }
    }
  } resume{support};
  // A transaction the application holds already is joined: it stays the application's to end.
  const bool own_transaction = !support.ProviderInTransaction();
  if (own_transaction) support.ProviderStartTransaction();
  auto rollback = [&] {
    if (!own_transaction) return;
    try {
      support.ProviderEndTransaction(false);
    } catch (...) {
      // The update's own error is the one to report; the rollback's failure adds nothing.
    }
  };
  int applied = 0;
  for (const TProviderUpdate& update : updates) {
    // The error from this update's last failed attempt, passed to the conversion on a retry.
    std::optional<EUpdateError> previous;
    for (;;) {
      TUpdateAction action;
      std::optional<EUpdateError> converted;
      try {
        // Counts updates that ProviderUpdateRecord handled as well as those done through the
        // dataset.
        if (!support.ProviderUpdateRecord(update)) ApplyThroughDataSet(dataset, support, update);
        ++applied;
        break;
      } catch (const std::exception& error) {
        converted.emplace(support.ProviderUpdateError(error, previous ? &*previous : nullptr));
      }
      try {
        action = support.ProviderUpdateErrorAction(*converted, update.Kind);
      } catch (...) {
        // An error while choosing the action rolls back an owned transaction and then goes on
        // unchanged.
        rollback();
        throw;
      }
      if (action == TUpdateAction::uaRetry) {
        previous = std::move(converted);
        continue;
      }
      // Applied counts and skip does not. Example: three updates with the second skipped return 2.
      if (action == TUpdateAction::uaApplied) ++applied;
      if (action == TUpdateAction::uaApplied || action == TUpdateAction::uaSkip) break;
      rollback();
      // Abort rolls back and returns 0; filters are still resumed by resume's destructor.
      if (action == TUpdateAction::uaAbort) return 0;
      // Any other action throws the converted error after the rollback.
      throw *converted;
    }
  }
  if (own_transaction) support.ProviderEndTransaction(true);
  // Runs after the commit, so a filter error comes after the batch is already committed.
  resume.Now();
  return applied;
}

// Walks from the first record to Eof and leaves the dataset there. Each record holds every field's
// name and value in field order.
std::vector<TProviderUpdate::TFieldValues> FetchProviderRecords(TDataSet& dataset) {
  std::vector<TProviderUpdate::TFieldValues> records;
  dataset.CheckBrowseMode();
  dataset.First();
  while (!dataset.Eof()) {
    TProviderUpdate::TFieldValues values;
    for (int i = 0; i < dataset.FieldCount(); ++i) {
      TField* field = dataset.Fields(i);
      values.emplace_back(field->FieldName(), field->Value());
    }
    records.push_back(std::move(values));
    dataset.Next();
  }
  return records;
}

}  // namespace varsek
