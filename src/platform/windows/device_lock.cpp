#include "platform/device_lock.h"

#include <windows.h>

#include <string>

namespace torvane {

namespace {

// The system's text for an error, with its number: "Access is denied.
// (error 5)".
std::string ErrorText(DWORD code) {
  std::string text;
  char* message = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&message), 0, nullptr);
  if (length && message) {
    text.assign(message, length);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (message) ::LocalFree(message);
  if (!text.empty()) text += ' ';
  text += "(error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

int Unavailable(std::string* error, const char* what, const std::string& name, DWORD code) {
  if (error) {
    *error = what;
    *error += name;
    *error += ": ";
    *error += ErrorText(code);
  }
  return kLockUnavailable;
}

}  // namespace

void DeviceLock::Release() {
  if (handle_ == kNone) return;
  HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
  handle_ = kNone;
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
}

// A mutex has no shared mode: readers hold it too, so that they never read
// a flash being written; two readers of one camera then exclude each other.
// Nor can a writer tell readers from a writer, so it never waits. The mutex
// is global so that every user's session sees one lock: a mutex another
// user made, which this process may not open, is held by that user's
// program. Anything else that keeps the mutex from being made or waited on
// leaves the camera unlocked, and so refused.
int TakeDeviceLock(const std::string& key, LockMode mode, DeviceLock* lock, long* holderPid,
                   unsigned /*readerWaitMs*/, std::string* error) {
  if (holderPid) *holderPid = 0;
  if (error) error->clear();
  if (!lock) return kLockUnavailable;
  lock->Release();
  if (key.empty()) {
    if (error) *error = "the device has no instance path to lock";
    return kLockUnavailable;
  }
  std::string name = "Global\\";
  name += DeviceLockName(key);
  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, name.c_str());
  if (!mutex) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED) return kLockBusy;
    return Unavailable(error, "cannot create the mutex ", name, code);
  }
  // An abandoned mutex, whose holder ended without releasing it, is ours.
  const DWORD wait = ::WaitForSingleObject(mutex, 0);
  if (wait == WAIT_TIMEOUT) {
    ::CloseHandle(mutex);
    return kLockBusy;
  }
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    const DWORD code = wait == WAIT_FAILED ? ::GetLastError() : wait;
    ::CloseHandle(mutex);
    return Unavailable(error, "cannot wait on the mutex ", name, code);
  }
  lock->handle_ = reinterpret_cast<std::intptr_t>(mutex);
  lock->exclusive_ = mode == LockMode::Exclusive;
  return kLockTaken;
}

}  // namespace torvane
