#include "platform/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <string>

namespace torvane {

namespace {

// Bounds on retries that only a racing creator or a signal can cause.
constexpr int kOpenAttempts = 4;
constexpr int kInterruptedAttempts = 8;
// How often a writer looks again while readers hold the lock.
constexpr unsigned kRetryMs = 20;

constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool UsableDirectory(const std::string& path) {
  struct stat info {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0 &&
         S_ISDIR(info.st_mode) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

// Opens the lock file, creating it when missing. An existing file is never
// opened with O_CREAT: in a sticky folder such as /run/lock the kernel
// refuses that for another user's file (protected_regular), and this way a
// second user still shares the first user's lock. *writable says whether
// the holder's process ID can be recorded.
int OpenLockFile(const std::string& path, bool* writable) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | kOpenFlags);
    *writable = fd >= 0;
    // flock works on a descriptor open for reading too.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return -1;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0666);
    if (fd >= 0) {
      // Every user of the camera shares the file, whatever the umask.
      ::fchmod(fd, 0666);
      *writable = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// The process ID the exclusive holder wrote, or 0.
long RecordedHolder(int fd) {
  char text[24] = {};
  const ssize_t size = ::pread(fd, text, sizeof text - 1, 0);
  if (size <= 0) return 0;
  long pid = 0;
  for (ssize_t i = 0; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
    pid = pid * 10 + (text[i] - '0');
    if (pid > 0x3fffffff) return 0;
  }
  return pid;
}

// Whether path still names the file open as fd: a holder that let go may
// have removed it, and a newer file may stand there since.
bool StillNamed(int fd, const std::string& path) {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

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

// The file only names the holder for a refusal; the lock itself is the
// flock, so a note that could not be written leaves the lock as good.
bool NoteHolder(int fd, bool exclusive) {
  if (::ftruncate(fd, 0) != 0) return false;
  if (!exclusive) return true;
  const std::string pid = std::to_string(::getpid()) + "\n";
  return ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
}

}  // namespace

std::string DefaultLockDirectory() {
  // /run/lock first: a per-user folder would not keep two users apart.
  if (UsableDirectory("/run/lock")) return "/run/lock";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && UsableDirectory(runtime)) {
    return runtime;
  }
  return {};
}

void DeviceLock::Release() {
  if (handle_ == kNone) return;
  const int fd = static_cast<int>(handle_);
  handle_ = kNone;
  // The last holder removes the file, while it holds the lock alone; anyone
  // who opened it meanwhile finds it gone once locked, and starts again.
  // (A reader's conversion may drop its shared lock first: it is letting go
  // anyway.)
  if (LockInterrupted(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(fd, path_) &&
      ::unlink(path_.c_str()) == 0) {
    // Gone.
  } else if (exclusive_) {
    // Another user's file stays; empty, it names no holder.
    [[maybe_unused]] const bool emptied = NoteHolder(fd, false);
  }
  ::close(fd);
  path_.clear();
}

int TakeDeviceLock(const std::string& directory, const std::string& key, LockMode mode,
                   DeviceLock* lock, long* holderPid, unsigned readerWaitMs) {
  if (holderPid) *holderPid = 0;
  if (!lock || directory.empty() || key.empty()) return kLockUnavailable;
  lock->Release();
  const std::string path = directory + "/" + DeviceLockName(key) + ".lock";
  const int operation = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  // Readers leave no process ID: an empty file while refused means only
  // readers hold the lock (or a writer has not yet written its ID, which the
  // next round sees).
  const unsigned rounds = mode == LockMode::Exclusive ? readerWaitMs / kRetryMs : 0;
  unsigned round = 0;
  int fd = -1;
  bool writable = false;
  for (int reopened = 0;; ++reopened) {
    // Every reopen follows a holder that let go and removed the file while
    // others come and go: the lock is contended, not missing. Answering
    // "unavailable" there would let the caller go on unlocked beside a
    // writer. A writer keeps trying within its wait; then it is busy.
    if (reopened >= kOpenAttempts) {
      if (round >= rounds) return kLockBusy;
      ++round;
      PauseBeforeRetry();
    }
    fd = OpenLockFile(path, &writable);
    if (fd < 0 && (errno == ENOENT || errno == EEXIST)) continue;  // created and removed meanwhile
    if (fd < 0) return kLockUnavailable;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return kLockUnavailable;
    }
    int result = -1;
    int error = 0;
    long holder = 0;
    for (;; ++round) {
      result = LockInterrupted(fd, operation);
      error = result == 0 ? 0 : errno;
      if (result == 0 || error != EWOULDBLOCK) break;
      holder = RecordedHolder(fd);
      if (holder != 0 || round >= rounds) break;
      PauseBeforeRetry();
    }
    if (result != 0) {
      if (error == EWOULDBLOCK && holderPid) *holderPid = holder;
      ::close(fd);
      return error == EWOULDBLOCK ? kLockBusy : kLockUnavailable;
    }
    // Locked, but maybe a file its last holder has removed: start again.
    if (StillNamed(fd, path)) break;
    ::close(fd);
  }
  if (writable) {
    // Whatever the file says is left from a holder that is gone.
    [[maybe_unused]] const bool noted = NoteHolder(fd, mode == LockMode::Exclusive);
  }
  lock->path_ = path;
  lock->handle_ = fd;
  lock->exclusive_ = mode == LockMode::Exclusive && writable;
  return kLockTaken;
}

}  // namespace torvane
