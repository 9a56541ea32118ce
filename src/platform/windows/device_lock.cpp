#include "platform/device_lock.h"

#include <windows.h>

#include <string>

namespace torvane {

std::string DefaultLockDirectory() {
  // Named mutexes need no folder.
  return {};
}

void DeviceLock::Release() {
  if (handle_ == kNone) return;
  HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
  handle_ = kNone;
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
}

// A mutex has no shared mode: readers hold it too, so that they never read
// a flash being written; two readers of one camera then exclude each other.
// The mutex is global so that two users' sessions see one lock; a mutex
// another user made that we may not open is held by that user's program.
// Nor can a writer tell readers from a writer, so it never waits.
int TakeDeviceLock(const std::string& /*directory*/, const std::string& key, LockMode mode,
                   DeviceLock* lock, long* holderPid, unsigned /*readerWaitMs*/) {
  if (holderPid) *holderPid = 0;
  if (!lock || key.empty()) return kLockUnavailable;
  lock->Release();
  const std::string name = "Global\\" + DeviceLockName(key);
  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, name.c_str());
  if (!mutex) return ::GetLastError() == ERROR_ACCESS_DENIED ? kLockBusy : kLockUnavailable;
  // An abandoned mutex, whose holder ended without releasing it, is ours.
  const DWORD wait = ::WaitForSingleObject(mutex, 0);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    ::CloseHandle(mutex);
    return wait == WAIT_TIMEOUT ? kLockBusy : kLockUnavailable;
  }
  lock->handle_ = reinterpret_cast<std::intptr_t>(mutex);
  lock->exclusive_ = mode == LockMode::Exclusive;
  return kLockTaken;
}

}  // namespace torvane
