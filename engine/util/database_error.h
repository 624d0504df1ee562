// The general database error: failures reported with a message only. The engine's own
// exception derives from it, and the dataset framework raises it for misuse of components.
#pragma once

#include <stdexcept>
#include <string>

namespace varsek {

class EDatabaseError : public std::runtime_error {
 public:
  explicit EDatabaseError(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

}  // namespace varsek
