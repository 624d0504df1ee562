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
  static bool IsSafeObject(const TSafeObject* object) {
    return object != nullptr && object->CheckSafeObject();
  }

 private:
  std::array<uint8_t, 1 + kSafeObjectSignature.size()> signature_{};
};

}  // namespace varsek
