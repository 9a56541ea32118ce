// One writer per camera: an advisory lock per physical device, keyed by
// something every process names the same way (on Linux the USB device's
// bus and port chain, for an emulated camera its flash file). Writers take
// it exclusively, readers shared, so that nobody reads a flash another
// process is halfway through writing. The lock belongs to the open handle:
// it ends with its holder, also when the holder crashes, and leaves nothing
// behind that needs cleaning up: the last holder to let go removes the lock
// file, and one left by a crash is simply taken over.
#pragma once

#include <cstdint>
#include <string>

namespace torvane {

enum class LockMode { Shared, Exclusive };

// Results of TakeDeviceLock.
inline constexpr int kLockTaken = 0;
inline constexpr int kLockBusy = 1;         // another process holds it
inline constexpr int kLockUnavailable = 2;  // no place to keep locks, or a bad key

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
  void Release();

 private:
  friend int TakeDeviceLock(const std::string&, const std::string&, LockMode, DeviceLock*,
                            long*, unsigned);
  static constexpr std::intptr_t kNone = -1;
  // A file descriptor on Linux, a mutex handle on Windows.
  std::intptr_t handle_ = kNone;
  bool exclusive_ = false;
  std::string path_;  // the lock file, where there is one
};

// The folder where lock files go when none is given: /run/lock, shared by
// every user, else the user's runtime folder; empty when neither is there.
// Windows keeps its locks in the object namespace and ignores the folder.
std::string DefaultLockDirectory();

// The name of the key's lock: "torvane-" and the key with every character
// outside [A-Za-z0-9._-] replaced, shortened with a hash when it is long.
std::string DeviceLockName(const std::string& key);

// How long a writer waits, at most, for readers to let go: they only read a
// few blocks, while a writer holds the camera for the whole download.
inline constexpr unsigned kReaderWaitMs = 3000;

// Takes the lock on key. A writer that finds only readers holding it tries
// again for up to readerWaitMs; anything else is answered at once.
// kLockBusy when another holder keeps it (holderPid, when given, gets the
// exclusive holder's process ID or 0 where unknown); kLockUnavailable when
// the lock cannot be made.
int TakeDeviceLock(const std::string& directory, const std::string& key, LockMode mode,
                   DeviceLock* lock, long* holderPid, unsigned readerWaitMs = 0);

// A line for people about a lock that was refused: what holds it and why.
std::string DeviceLockRefusal(const std::string& device, LockMode mode, long holderPid);

}  // namespace torvane
