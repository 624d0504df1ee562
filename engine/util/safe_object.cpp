/*
 * Keeps one register for the whole process, mapping the address of each live TSafeObject to its
 * serial. Construction fills the signature and adds the entry; destruction removes the entry, then
 * zeroes the length byte. IsLiveObject only looks in the register under its mutex, so it never
 * reads the memory of a freed object. CheckSafeObject reads the object's own bytes.
 */
#include "engine/util/safe_object.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace varsek {

uint64_t NextObjectSerial() {
  static std::atomic<uint64_t> last{0};
  // Relaxed ordering is enough because only uniqueness matters; adding one to the old value makes
  // the first serial 1.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// Every live object by address, with its serial.
struct TLiveObjects {
  std::mutex Mutex;
  std::unordered_map<const TSafeObject*, uint64_t> Serials;
};

TLiveObjects& LiveObjects() {
  static TLiveObjects* objects = new TLiveObjects;  // never destroyed: objects may outlive exit
  return *objects;
}

}  // namespace

TSafeObject::TSafeObject() : safe_serial_(NextObjectSerial()) {
  signature_[0] = static_cast<uint8_t>(kSafeObjectSignature.size());
  std::copy(kSafeObjectSignature.begin(), kSafeObjectSignature.end(), signature_.begin() + 1);
  TLiveObjects& live = LiveObjects();
  std::lock_guard lock(live.Mutex);
  live.Serials[this] = safe_serial_;
}

TSafeObject::~TSafeObject() {
  {
    TLiveObjects& live = LiveObjects();
    std::lock_guard lock(live.Mutex);
    live.Serials.erase(this);
  }
  // Written through a volatile reference so that the store is not dropped as dead.
  *static_cast<volatile uint8_t*>(&signature_[0]) = 0;
}

bool TSafeObject::IsLiveObject(const TSafeObject* object, uint64_t serial) {
  if (object == nullptr) return false;
  TLiveObjects& live = LiveObjects();
  std::lock_guard lock(live.Mutex);
  const auto found = live.Serials.find(object);
  // A matching address with a different serial means a newer object now lives at that address, so
  // the old handle is rejected.
  return found != live.Serials.end() && found->second == serial;
}

bool TSafeObject::CheckSafeObject() const {
  const size_t length = signature_[0];
  if (length != kSafeObjectSignature.size()) return false;
  return std::equal(kSafeObjectSignature.begin(), kSafeObjectSignature.end(),
                    signature_.begin() + 1);
}

}  // namespace varsek
