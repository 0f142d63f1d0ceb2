// errno values of the C runtime onto Windows codes. The same on every backend (the Win32 calls
// themselves already give GetLastError values).
#include "platform/error_codes.h"

#include <cerrno>

namespace nimbo::platform {

uint32_t error_from_errno(int err) {
    switch (err) {
        case 0: return kErrSuccess;
        case ENOENT: return kErrFileNotFound;
        case ENOTDIR: return kErrPathNotFound;
        case EACCES:
        case EPERM: return kErrAccessDenied;
        case EBADF: return kErrInvalidHandle;
        case ENOMEM: return kErrNotEnoughMemory;
        case EINVAL: return kErrInvalidParameter;
        case EPIPE: return kErrBrokenPipe;
        case EEXIST: return kErrAlreadyExists;
        case ETIMEDOUT: return kErrWinHttpTimeout;
        default: return 31;  // ERROR_GEN_FAILURE
    }
}

}  // namespace nimbo::platform
