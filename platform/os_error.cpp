#include "platform/os_error.h"

#include <cerrno>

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

}  // namespace varsek::platform
