#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace varsek::platform {

int EngineCodeOfErrno(int error_number) {
  switch (error_number) {
    case 0:
      return 0;
    case ENOENT:
    case ENOTDIR:
      return kOsCodeNotFound;
    case EMFILE:
    case ENFILE:
      return kOsCodeTooManyFiles;
    case EACCES:
    case EPERM:
    case EEXIST:
    case EWOULDBLOCK:  // share-mode or lock conflict; equals EAGAIN on Linux
    case EROFS:
    case ETXTBSY:
      return kOsCodeAccessDenied;
    case EBADF:
      return kOsCodeBadHandle;
    case ENOMEM:
      return kOsCodeOutOfMemory;
    case ENODEV:
    case ENXIO:
      return kOsCodeInvalidDevice;
    case EXDEV:
      return kOsCodeNotSameDevice;
    default:
      return kOsCodeUnknown;
  }
}

int LastErrno() { return errno; }

std::string ErrnoText(int error_number) {
  char buffer[256];
  // The GNU form returns the text, which may or may not be in the buffer.
  return strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace varsek::platform
