/*
 * Translates an errno, from opening a video node or from a uvcvideo extension-unit query, into a
 * row holding the errno, its symbolic name, a status code and a message for the user. Several
 * errnos share one status: ENODEV, ESHUTDOWN, EPROTO and ENXIO all give
 * STATUS_DEVICE_NOT_CONNECTED, and EACCES and EPERM both give STATUS_ACCESS_DENIED.
 */
#include "platform/linux/uvc_status.h"

#include <cerrno>

namespace torvane::linux_devices {

namespace {

// uvcvideo's answers to UVCIOC_CTRL_QUERY (drivers/media/usb/uvc), and what
// opening a node may give. After a stall the driver reads the camera's
// request error code and turns it into one of the errors below it.
constexpr ErrnoStatus kTable[] = {
    {ENODEV, "ENODEV", STATUS_DEVICE_NOT_CONNECTED, "the camera is gone"},
    {ESHUTDOWN, "ESHUTDOWN", STATUS_DEVICE_NOT_CONNECTED, "the camera went away mid-transfer"},
    {EPROTO, "EPROTO", STATUS_DEVICE_NOT_CONNECTED, "the transfer broke off"},
    {ENXIO, "ENXIO", STATUS_DEVICE_NOT_CONNECTED, "no such device"},
    {ETIMEDOUT, "ETIMEDOUT", STATUS_TIMEOUT, "the camera did not answer in time"},
    {EPIPE, "EPIPE", STATUS_GEN_FAILURE, "the camera stalled the request"},
    {ENOBUFS, "ENOBUFS", STATUS_BAD_LENGTH, "the length differs from the one the camera announced"},
    {ENOENT, "ENOENT", STATUS_NOT_FOUND, "the unit or selector is not enabled"},
    {EBADRQC, "EBADRQC", STATUS_INVALID_FUNCTION, "the selector does not offer this request"},
    {ENOTTY, "ENOTTY", STATUS_NOT_SUPPORTED, "the node takes no extension-unit requests"},
    {EBUSY, "EBUSY", STATUS_BUSY, "the camera is not ready"},
    {EILSEQ, "EILSEQ", STATUS_INVALID_STATE, "the camera is in the wrong state"},
    {EACCES, "EACCES", STATUS_ACCESS_DENIED, "refused: wrong state or no permission"},
    {EPERM, "EPERM", STATUS_ACCESS_DENIED, "not permitted"},
    {EREMOTE, "EREMOTE", STATUS_NOT_READY, "the camera lacks power"},
    {ERANGE, "ERANGE", STATUS_INVALID_DATA, "the value is out of range"},
    {EIO, "EIO", STATUS_IO_DEVICE, "invalid unit, control or request"},
    {EINVAL, "EINVAL", E_INVALIDARG, "invalid value"},
    {EFAULT, "EFAULT", E_POINTER, "bad buffer"},
    {ENOMEM, "ENOMEM", STATUS_OUT_OF_MEMORY, "out of memory"},
    {EINTR, "EINTR", STATUS_OPERATION_ABORTED, "interrupted again and again"},
};

}  // namespace

// Linear scan of the table in order. An errno not in the table keeps its number but gets an empty
// name, E_FAIL and a generic message, so callers can still show the raw value.
ErrnoStatus StatusForErrno(int error) {
  for (const ErrnoStatus& row : kTable) {
    if (row.error == error) return row;
  }
  return {error, "", E_FAIL, "unexpected error"};
}

}  // namespace torvane::linux_devices
