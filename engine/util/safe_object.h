// The base of every object whose reference leaves the engine as a handle (cursor, database
// directory, BLOB buffer, SQL statement, server session). A server checks a handle it receives
// before it uses it: a live object still carries the signature text that its construction
// stored, and destruction clears it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace varsek {

inline constexpr std::string_view kSafeObjectSignature = "QZXNGZ_OAC";

// A number no object of the process had before: an identity that, unlike an address, is never
// given again once its object is gone.
uint64_t NextObjectSerial();

class TSafeObject {
 public:
  // Stores the signature as a length byte followed by its characters.
  TSafeObject();
  // Clears the signature's length, so that a stale handle to this memory no longer checks.
  virtual ~TSafeObject();
  TSafeObject(const TSafeObject&) = delete;
  TSafeObject& operator=(const TSafeObject&) = delete;

  // True while the stored signature still reads "QZXNGZ_OAC".
  virtual bool CheckSafeObject() const;

  // The check of a handle: false for an empty reference, otherwise the object's own check.
  // Reads the object's memory: only for a reference known to be live.
  static bool IsSafeObject(const TSafeObject* object) {
    return object != nullptr && object->CheckSafeObject();
  }
  // This object's identity (NextObjectSerial): unlike its address, never that of another.
  uint64_t SafeSerial() const { return safe_serial_; }
  // The check of a remembered reference that may be stale: true while an object with this
  // address and serial exists. Looks the pair up in the process's register of live objects, so
  // the memory of a freed object is never read.
  static bool IsLiveObject(const TSafeObject* object, uint64_t serial);

 private:
  const uint64_t safe_serial_;
  std::array<uint8_t, 1 + kSafeObjectSignature.size()> signature_{};
};

}  // namespace varsek
