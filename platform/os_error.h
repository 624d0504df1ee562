// Operating-system error numbers and the engine codes they map to.
#pragma once

#include <string>

namespace varsek::platform {

// Engine codes for failed operating-system calls (the numbers of the engine's error table;
// the platform layer does not include engine headers).
inline constexpr int kOsCodeNotFound = 11010;       // file or path not found
inline constexpr int kOsCodeTooManyFiles = 11012;   // too many open files
inline constexpr int kOsCodeAccessDenied = 11013;   // access denied, sharing violation, exists
inline constexpr int kOsCodeBadHandle = 11014;      // invalid handle
inline constexpr int kOsCodeOutOfMemory = 11016;    // not enough memory
inline constexpr int kOsCodeInvalidDevice = 11023;  // invalid drive or device
inline constexpr int kOsCodeNotSameDevice = 11025;  // rename across file systems
inline constexpr int kOsCodeUnknown = 11047;        // anything else, carrying the errno

// Maps an errno value to the engine code above. 0 maps to 0.
int EngineCodeOfErrno(int error_number);

// The calling thread's errno.
int LastErrno();

// The system's text for an errno value ("No space left on device").
std::string ErrnoText(int error_number);

}  // namespace varsek::platform
