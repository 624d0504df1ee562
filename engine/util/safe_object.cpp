#include "engine/util/safe_object.h"

#include <algorithm>
#include <atomic>

namespace varsek {

uint64_t NextObjectSerial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

TSafeObject::TSafeObject() {
  signature_[0] = static_cast<uint8_t>(kSafeObjectSignature.size());
  std::copy(kSafeObjectSignature.begin(), kSafeObjectSignature.end(), signature_.begin() + 1);
}

TSafeObject::~TSafeObject() {
  // Written through a volatile reference so that the store is not dropped as dead.
  *static_cast<volatile uint8_t*>(&signature_[0]) = 0;
}

bool TSafeObject::CheckSafeObject() const {
  const size_t length = signature_[0];
  if (length != kSafeObjectSignature.size()) return false;
  return std::equal(kSafeObjectSignature.begin(), kSafeObjectSignature.end(),
                    signature_.begin() + 1);
}

}  // namespace varsek
