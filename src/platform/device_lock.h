// One writer per camera: an advisory lock keyed by the camera itself, named
// the same way by every user and process. On Linux it is an flock on a node
// that belongs to the camera (the first video node of its USB device, or an
// emulated camera's flash file); on Windows a mutex in the Global namespace
// named after the device instance path. Writers take it exclusively,
// readers shared, so that nobody reads a flash another process is halfway
// through writing. There is no lock file in a shared folder that another
// user could plant, remove or split. The lock belongs to the open handle:
// it ends with its holder, also when the holder crashes.
//
// Anyone who may open the node can hold the lock and so delay an update;
// the refusal names the holder where the system tells it.
#pragma once

#include <cstdint>
#include <string>

namespace torvane {

enum class LockMode { Shared, Exclusive };

// Results of TakeDeviceLock. Anything but kLockTaken means the camera must
// not be written: a safeguard that cannot be taken fails closed.
inline constexpr int kLockTaken = 0;
inline constexpr int kLockBusy = 1;         // another holder keeps it
inline constexpr int kLockUnavailable = 2;  // the lock cannot be made (the error says why)

// A held lock; empty when default-constructed or moved from.
class DeviceLock {
 public:
  DeviceLock() = default;
  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();

  bool held() const { return handle_ != kNone; }
  bool exclusive() const { return exclusive_; }
  void Release();

 private:
  friend int TakeDeviceLock(const std::string&, LockMode, DeviceLock*, long*, unsigned,
                            std::string*);
  static constexpr std::intptr_t kNone = -1;
  // A file descriptor on Linux, a mutex handle on Windows.
  std::intptr_t handle_ = kNone;
  bool exclusive_ = false;
};

// The name of a key's kernel object (Windows): "torvane-" and the key with
// every character outside [A-Za-z0-9._-] replaced, shortened with a hash
// when it is long.
std::string DeviceLockName(const std::string& key);

// How long a writer waits, at most, for readers to let go: they only read a
// few blocks, while a writer holds the camera for the whole download.
inline constexpr unsigned kReaderWaitMs = 3000;

// Takes the lock of the camera that key names: on Linux the path of the
// node to lock (a device node or a regular file; links are followed, so
// that every name of one file is one lock), on Windows the device instance
// path. A writer that finds only readers holding it tries again for up to
// readerWaitMs; anything else is answered at once. kLockBusy when another
// holder keeps it (holderPid, when given, gets the exclusive holder's
// process ID, or 0 where unknown); kLockUnavailable when the lock cannot be
// made, with the reason in error (when given).
int TakeDeviceLock(const std::string& key, LockMode mode, DeviceLock* lock, long* holderPid,
                   unsigned readerWaitMs = 0, std::string* error = nullptr);

// A line for people about a lock that was refused: what holds it and why.
std::string DeviceLockRefusal(const std::string& device, LockMode mode, long holderPid);

}  // namespace torvane
