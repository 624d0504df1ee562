/*
 * Decides whether a record passes: callback filters ask their callback and pass everything when it
 * is unset, and expression filters evaluate their tree over the record.
 */
#include "engine/expr/filter.h"

namespace varsek {

bool TFilter::Accepts(const uint8_t* record, uint32_t record_number) {
  if (IsCallback) {
    if (!Callback) return true;
    return Callback(CallbackObject, RecordSize, record, record_number);
  }
  return AcceptsNode(*Expression, record);
}

bool TFilter::AcceptsNode(TExpToken& node, const uint8_t* record) {
  Source->SetRecord(record);
  return Evaluator->EvaluateCondition(node);
}

}  // namespace varsek
