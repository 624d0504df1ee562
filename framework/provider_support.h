// Provider support: what a data provider (the part of the framework that hands a dataset's
// records to a client and resolves the client's cached updates back into it) asks of a
// dataset. A dataset that supports providers implements TProviderSupport; ApplyProviderUpdates
// is the provider's side of resolving: it offers each update to the dataset first (its update
// object or update event) and otherwise applies it through the dataset itself, locating the
// record by its key fields, all inside one transaction of the dataset.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "framework/errors.h"
#include "framework/variant.h"

namespace varsek {

class TDataSet;

enum class TUpdateKind { ukModify, ukInsert, ukDelete };
// What an update handler did: fail (raise), abort (stop silently), skip the record, retry it,
// or applied (the handler wrote the record itself).
enum class TUpdateAction { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };

// A failed update as the provider reports it: the message, a context text, the dataset's error
// code (the engine error code, 0 for other errors) and the code of the error an earlier attempt
// of the same update met.
class EUpdateError : public EDatabaseError {
 public:
  EUpdateError(const std::string& message, std::string context, int error_code, int previous_error)
      : EDatabaseError(message),
        context_(std::move(context)),
        error_code_(error_code),
        previous_error_(previous_error) {}
  const std::string& Context() const { return context_; }
  int ErrorCode() const { return error_code_; }
  int PreviousError() const { return previous_error_; }

 private:
  std::string context_;
  int error_code_ = 0;
  int previous_error_ = 0;
};

// One update a provider holds: the record's values before (which find it through the key
// fields; unused for an insert) and after the change (unused for a delete), by field name.
struct TProviderUpdate {
  using TFieldValues = std::vector<std::pair<std::string, TVariant>>;
  TUpdateKind Kind = TUpdateKind::ukModify;
  TFieldValues OldValues;
  TFieldValues NewValues;
};

class TProviderSupport {
 public:
  virtual ~TProviderSupport() = default;

  // Whether the dataset runs SQL statements, and the character that quotes names in them.
  virtual bool ProviderSQLSupported() = 0;
  virtual std::string ProviderQuoteChar() = 0;
  // The table the records come from ("" when there is none).
  virtual std::string ProviderTableName() = 0;
  // Field names separated by ";": the order of the records without an order of the
  // provider's own, and the fields that identify a record ("" when there are none).
  virtual std::string ProviderDefaultOrder() = 0;
  virtual std::string ProviderKeyFields() = 0;
  // The parameters the provider received with its request (in), and the dataset's parameters
  // with their values after it ran (out; none for a dataset without parameters).
  virtual void ProviderSetParams(const std::vector<TVariant>& values) = 0;
  virtual std::vector<std::pair<std::string, TVariant>> ProviderGetParams() { return {}; }
  // Runs an SQL statement (or script) of the provider's with the values for its parameters in
  // order; the rows it affected.
  virtual uint32_t ProviderExecuteCommand(const std::string& sql,
                                          const std::vector<TVariant>& params) = 0;
  // While updates are applied the dataset's filters, range and master link are set aside, so
  // that the records the updates name are found whatever the dataset shows.
  virtual void ProviderSuspendFilters() {}
  virtual void ProviderResumeFilters() {}
  // Transactions of the dataset's database.
  virtual void ProviderStartTransaction() = 0;
  virtual void ProviderEndTransaction(bool commit) = 0;
  virtual bool ProviderInTransaction() = 0;
  // An error met while applying an update, as the framework's update error (previous: the
  // error of an earlier attempt, or null).
  virtual EUpdateError ProviderUpdateError(const std::exception& error,
                                           const EUpdateError* previous) = 0;
  // Offers an update to the dataset's own update handling: true when that applied it.
  virtual bool ProviderUpdateRecord(const TProviderUpdate& update) = 0;
  // What to do about an update that failed: fail (raise the error), abort (stop silently),
  // skip the update, retry it, or applied (the handler wrote the record itself).
  virtual TUpdateAction ProviderUpdateErrorAction(EUpdateError& error, TUpdateKind kind) = 0;
};

// Applies the updates in order in one transaction, with the dataset's filters suspended
// (ProviderSuspendFilters, resumed at the end): each is offered to ProviderUpdateRecord and
// otherwise applied through the dataset (insert: a new record with the new values; modify and
// delete: the record whose key fields hold the old values, "Datensatz nicht gefunden" when
// there is none). A failure, converted to the dataset's update error, goes to
// ProviderUpdateErrorAction: a retry runs the update again (its next error carries this one's
// code as the previous error), a skip leaves it out, applied counts it; a failure rolls the
// transaction back and raises the update error, an abort rolls back silently (nothing applied,
// 0 returned). Otherwise the transaction is committed. When the dataset's database is in a
// transaction already, the updates join it: it is neither committed nor rolled back here, a
// failure is raised (an abort returns 0) and the application ends its transaction itself.
// Returns the updates applied.
int ApplyProviderUpdates(TDataSet& dataset, TProviderSupport& support,
                         const std::vector<TProviderUpdate>& updates);

// The records of the dataset from the first on as the provider hands them out: per record the
// values of every field, by field name.
std::vector<TProviderUpdate::TFieldValues> FetchProviderRecords(TDataSet& dataset);

}  // namespace varsek
