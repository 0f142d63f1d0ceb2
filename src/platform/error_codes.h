// Error codes the platform layer returns. They keep their Windows meaning on every backend so
// that the module logs and reports the same numbers everywhere.
#pragma once
#include <cstdint>

namespace nimbo::platform {

constexpr uint32_t kErrSuccess = 0;
constexpr uint32_t kErrFileNotFound = 2;        // ERROR_FILE_NOT_FOUND
constexpr uint32_t kErrPathNotFound = 3;        // ERROR_PATH_NOT_FOUND
constexpr uint32_t kErrAccessDenied = 5;        // ERROR_ACCESS_DENIED
constexpr uint32_t kErrInvalidHandle = 6;       // ERROR_INVALID_HANDLE
constexpr uint32_t kErrNotEnoughMemory = 8;     // ERROR_NOT_ENOUGH_MEMORY
constexpr uint32_t kErrInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
constexpr uint32_t kErrBrokenPipe = 109;        // ERROR_BROKEN_PIPE
constexpr uint32_t kErrModNotFound = 126;       // ERROR_MOD_NOT_FOUND
constexpr uint32_t kErrProcNotFound = 127;      // ERROR_PROC_NOT_FOUND
constexpr uint32_t kErrAlreadyExists = 183;     // ERROR_ALREADY_EXISTS
constexpr uint32_t kErrPipeBusy = 231;          // ERROR_PIPE_BUSY
constexpr uint32_t kErrIoPending = 997;         // ERROR_IO_PENDING
constexpr uint32_t kErrWinHttpTimeout = 12002;  // ERROR_WINHTTP_TIMEOUT
constexpr uint32_t kErrWinHttpInternal = 12004;            // ERROR_WINHTTP_INTERNAL_ERROR
constexpr uint32_t kErrWinHttpInvalidUrl = 12005;          // ERROR_WINHTTP_INVALID_URL
constexpr uint32_t kErrWinHttpUnrecognizedScheme = 12006;  // ERROR_WINHTTP_UNRECOGNIZED_SCHEME
constexpr uint32_t kErrWinHttpNameNotResolved = 12007;     // ERROR_WINHTTP_NAME_NOT_RESOLVED
constexpr uint32_t kErrWinHttpCancelled = 12017;           // ERROR_WINHTTP_OPERATION_CANCELLED
constexpr uint32_t kErrWinHttpCannotConnect = 12029;       // ERROR_WINHTTP_CANNOT_CONNECT
constexpr uint32_t kErrWinHttpConnectionError = 12030;     // ERROR_WINHTTP_CONNECTION_ERROR
constexpr uint32_t kErrWinHttpInvalidServerResponse = 12152;  // ERROR_WINHTTP_INVALID_SERVER_RESPONSE
constexpr uint32_t kErrWinHttpSecureFailure = 12175;       // ERROR_WINHTTP_SECURE_FAILURE

// Maps an errno value onto the Windows code with the same meaning (generic failure: 31).
uint32_t error_from_errno(int err);

}  // namespace nimbo::platform
