#include "platform/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/file_io.h"

namespace torvane {

namespace {

// Bounds on retries that only a replaced file or a signal can cause.
constexpr int kReopenAttempts = 8;
constexpr int kInterruptedAttempts = 8;
// How often a writer looks again while readers hold the lock.
constexpr unsigned kRetryMs = 20;

// Read-only is enough for flock, and every user who may use the camera may
// open its node so. (A folder is locked for an emulated camera whose flash
// file is yet to be made.) O_NONBLOCK: a FIFO planted in the node's place must not
// hold the program up (it is refused below).
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

int LockInterrupted(int fd, int operation) {
  int result = -1;
  for (int attempt = 0; attempt < kInterruptedAttempts; ++attempt) {
    result = ::flock(fd, operation);
    if (result == 0 || errno != EINTR) break;
  }
  return result;
}

void PauseBeforeRetry() {
  const timespec pause{0, kRetryMs * 1000000L};
  ::nanosleep(&pause, nullptr);
}

// The process holding an exclusive flock on the file open as fd, from the
// kernel's list of locks; 0 where it does not tell.
long ExclusiveHolder(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return 0;
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (!locks) return 0;
  long holder = 0;
  char line[256];
  while (holder == 0 && std::fgets(line, sizeof line, locks)) {
    char kind[16] = "";
    char access[16] = "";
    long pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:02:1234567 0 EOF"
    if (std::sscanf(line, "%*d: %15s %*s %15s %ld %x:%x:%llu", kind, access, &pid, &major, &minor,
                    &inode) != 6) {
      continue;
    }
    if (std::string(kind) == "FLOCK" && std::string(access) == "WRITE" && pid > 0 &&
        major == ::major(info.st_dev) && minor == ::minor(info.st_dev) && inode == info.st_ino) {
      holder = pid;
    }
  }
  std::fclose(locks);
  return holder;
}

// Whether path still names the file open as fd: an emulated camera's flash
// file is replaced whole when it is written back, and a lock on the file it
// replaced keeps nobody out.
bool StillNamed(int fd, const std::string& path) {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

int Unavailable(std::string* error, const std::string& text) {
  if (error) *error = text;
  return kLockUnavailable;
}

}  // namespace

void DeviceLock::Release() {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
  exclusive_ = false;
}

int TakeDeviceLock(const std::string& key, LockMode mode, DeviceLock* lock, long* holderPid,
                   unsigned readerWaitMs, std::string* error) {
  if (holderPid) *holderPid = 0;
  if (error) error->clear();
  if (!lock) return Unavailable(error, "no place for the lock");
  lock->Release();
  if (key.empty()) return Unavailable(error, "nothing names the camera's lock");
  const bool exclusive = mode == LockMode::Exclusive;
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const unsigned rounds = exclusive ? readerWaitMs / kRetryMs : 0;
  unsigned round = 0;
  for (int reopened = 0; reopened < kReopenAttempts; ++reopened) {
    const int fd = ::open(key.c_str(), kOpenFlags);
    if (fd < 0) {
      const int why = errno;
      return Unavailable(error, "cannot open '" + key + "' to lock it: " + SystemErrorText(why));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISCHR(info.st_mode) || S_ISDIR(info.st_mode))) {
      ::close(fd);
      return Unavailable(error, "'" + key + "' is not the camera's node or flash file");
    }
    int result = -1;
    int failure = 0;
    for (;; ++round) {
      result = LockInterrupted(fd, operation);
      failure = result == 0 ? 0 : errno;
      if (result == 0 || failure != EWOULDBLOCK || round >= rounds) break;
      // Only readers hold it when a shared lock can be had: they let go
      // soon. A writer holding it answers at once.
      if (LockInterrupted(fd, LOCK_SH | LOCK_NB) != 0) break;
      LockInterrupted(fd, LOCK_UN);
      PauseBeforeRetry();
    }
    if (result != 0) {
      if (failure == EWOULDBLOCK && holderPid) *holderPid = ExclusiveHolder(fd);
      ::close(fd);
      if (failure == EWOULDBLOCK) return kLockBusy;
      return Unavailable(error, "cannot lock '" + key + "': " + SystemErrorText(failure));
    }
    // Locked, but maybe a file that was replaced meanwhile: lock the new one.
    if (StillNamed(fd, key)) {
      lock->handle_ = fd;
      lock->exclusive_ = exclusive;
      return kLockTaken;
    }
    ::close(fd);
  }
  // Replaced again and again: someone keeps writing it.
  return kLockBusy;
}

}  // namespace torvane
