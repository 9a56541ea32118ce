// What an errno from a video node means as a request status. One table, so
// that every failure keeps its cause: an unplugged camera, a timeout, a
// stall, a length the driver does not accept and a refused request all end
// in different statuses.
#pragma once

#include "platform/status.h"

namespace torvane::linux_devices {

// HRESULT_FROM_WIN32 codes the backend answers with besides those of
// platform/status.h.
inline constexpr HRESULT STATUS_ACCESS_DENIED = MakeStatus(0x80070005u);     // ERROR_ACCESS_DENIED
inline constexpr HRESULT STATUS_OUT_OF_MEMORY = MakeStatus(0x8007000Eu);     // ERROR_OUTOFMEMORY
inline constexpr HRESULT STATUS_INVALID_FUNCTION = MakeStatus(0x80070001u);  // ERROR_INVALID_FUNCTION
inline constexpr HRESULT STATUS_INVALID_DATA = MakeStatus(0x8007000Du);      // ERROR_INVALID_DATA
inline constexpr HRESULT STATUS_NOT_READY = MakeStatus(0x80070015u);         // ERROR_NOT_READY
inline constexpr HRESULT STATUS_BAD_LENGTH = MakeStatus(0x80070018u);        // ERROR_BAD_LENGTH
inline constexpr HRESULT STATUS_NOT_SUPPORTED = MakeStatus(0x80070032u);     // ERROR_NOT_SUPPORTED
inline constexpr HRESULT STATUS_BUSY = MakeStatus(0x800700AAu);              // ERROR_BUSY
inline constexpr HRESULT STATUS_PARTIAL_COPY = MakeStatus(0x8007012Bu);      // ERROR_PARTIAL_COPY
inline constexpr HRESULT STATUS_OPERATION_ABORTED = MakeStatus(0x800703E3u); // ERROR_OPERATION_ABORTED
inline constexpr HRESULT STATUS_IO_DEVICE = MakeStatus(0x8007045Du);         // ERROR_IO_DEVICE
inline constexpr HRESULT STATUS_NOT_FOUND = MakeStatus(0x80070490u);         // ERROR_NOT_FOUND
inline constexpr HRESULT STATUS_TIMEOUT = MakeStatus(0x800705B4u);           // ERROR_TIMEOUT
inline constexpr HRESULT STATUS_INVALID_STATE = MakeStatus(0x8007139Fu);     // ERROR_INVALID_STATE

// A short reply (fewer bytes than asked for, as a kernel that passes the
// count through reports it).
inline constexpr HRESULT STATUS_SHORT_REPLY = STATUS_PARTIAL_COPY;

struct ErrnoStatus {
  int error;
  const char* name;  // "ENOBUFS"
  HRESULT status;
  const char* meaning;  // for the trace
};

// The row for error; an error outside the table gives E_FAIL and an empty
// name.
ErrnoStatus StatusForErrno(int error);

}  // namespace torvane::linux_devices
