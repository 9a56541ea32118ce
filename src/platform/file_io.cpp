/*
 * Provides file helpers for the command line. ReadFileCapped reads a whole file up to a size cap.
 * WriteFileWhole writes a complete file to an exclusively created scratch entry beside the target,
 * syncs it, and renames it into place. FileOutputBuffer is a stream buffer over a descriptor that
 * keeps the first write error for Finish to report. PlantedLinkProblem and WritableFileProblem
 * check a path before any of this; OpenOutputFile runs the first check itself. The scratch names
 * come from ScratchName, whose length WritableFileProblem allows for.
 */
#include "platform/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace torvane {

namespace {

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// A bare name such as "log.txt" gives ".", so callers can always stat or open a directory.
std::string DirectoryOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// A name nobody guesses ahead of us, so that a link planted in its place is
// unlikely; O_EXCL and O_NOFOLLOW refuse one anyway.
std::string ScratchName(const std::string& path) {
  // Ten characters from 36 letters and digits, drawn from std::random_device, for a name such as
  // "/var/log/x" giving "/var/log/.x.k3z09qa1bd.partial". The entry stays in the target's own
  // directory, so the later rename stays within one file system.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 10; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
  const std::filesystem::path target(path);
  // Appended piece by piece: GCC 12 at -O3 misjudges "." + string&& as an
  // overlapping copy.
  std::string name = ".";
  name += target.filename().string();
  name += '.';
  name += suffix;
  name += ".partial";
  return (target.parent_path() / name).string();
}

#ifdef _WIN32
int SysWrite(int fd, const char* data, std::size_t size) {
  // _write takes an unsigned count, so each call writes at most 0x40000000 bytes; WriteAllTo loops
  // for the rest.
  return _write(fd, data, static_cast<unsigned>(size > 0x40000000 ? 0x40000000 : size));
}
int SysRead(int fd, char* data, std::size_t size) {
  return _read(fd, data, static_cast<unsigned>(size > 0x40000000 ? 0x40000000 : size));
}
int SysClose(int fd) { return _close(fd); }
int SysSync(int fd) { return _commit(fd); }
#else
ssize_t SysWrite(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
ssize_t SysRead(int fd, char* data, std::size_t size) { return ::read(fd, data, size); }
int SysClose(int fd) { return ::close(fd); }
int SysSync(int fd) { return ::fsync(fd); }
#endif

// On Windows only the regular, directory and character-device tests exist; anything else there is
// Other.
FileKind KindOfMode(unsigned mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISCHR(mode)) return FileKind::CharDevice;
#ifndef _WIN32
  if (S_ISFIFO(mode)) return FileKind::Fifo;
  if (S_ISBLK(mode)) return FileKind::BlockDevice;
  if (S_ISSOCK(mode)) return FileKind::Socket;
  if (S_ISLNK(mode)) return FileKind::Link;
#endif
  return FileKind::Other;
}

// Loops over partial writes and retries after EINTR. A write of zero bytes is turned into EIO, so
// that on false errno always holds a reason callers can print.
bool WriteAllTo(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto written = SysWrite(fd, reinterpret_cast<const char*>(data), size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

std::string SystemErrorText(int error) { return std::strerror(error); }

// Any stat failure, not only a missing entry (for instance a folder on the way that may not be
// searched), reports Missing. followLinks has no effect on Windows.
FileKind KindOfFile(const std::string& path, bool followLinks) {
#ifdef _WIN32
  (void)followLinks;
  struct _stat64 info;
  if (_stat64(path.c_str(), &info) != 0) return FileKind::Missing;
#else
  struct stat info;
  if ((followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
    return FileKind::Missing;
  }
#endif
  return KindOfMode(info.st_mode);
}

const char* FileKindText(FileKind kind) {
  switch (kind) {
    case FileKind::Missing: return "missing";
    case FileKind::Regular: return "a regular file";
    case FileKind::Directory: return "a directory";
    case FileKind::Fifo: return "a FIFO";
    case FileKind::CharDevice: return "a character device";
    case FileKind::BlockDevice: return "a block device";
    case FileKind::Socket: return "a socket";
    case FileKind::Link: return "a symbolic link";
    // Other, and any value outside the enum, fall through to "not a regular file".
    case FileKind::Other: break;
  }
  return "not a regular file";
}

// When both exist, they are compared by file identity. Otherwise, "out/a.bin" and "./out/a.bin"
// are one entry, because the names are equal and the directories "out" and "./out" are equivalent.
bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code error;
  if (std::filesystem::exists(a, error) && std::filesystem::exists(b, error)) {
    return std::filesystem::equivalent(a, b, error) && !error;
  }
  // Not there yet: one entry when the directories are one and the names equal.
  const std::filesystem::path pa(a);
  const std::filesystem::path pb(b);
  if (pa.filename() != pb.filename() || pa.filename().empty()) return false;
  const std::string da = DirectoryOf(a);
  const std::string db = DirectoryOf(b);
  return da == db || (std::filesystem::equivalent(da, db, error) && !error);
}

// Walks the absolute path one component at a time and follows links itself, splicing each link's
// target into the work list, so that every link met is judged against the folder holding it. A
// folder is shared when it is sticky and world-writable and the entry belongs neither to this user
// nor to the folder's owner. Returns empty when no problem is found, when the path cannot be made
// absolute, or when a component does not exist.
std::string PlantedLinkProblem(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return {};
#else
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return {};
  const uid_t self = ::geteuid();
  fs::path walked = absolute.root_path();
  const fs::path relative = absolute.relative_path();
  std::vector<fs::path> left(relative.begin(), relative.end());
  // Reversed so that back() is always the next component to visit.
  std::reverse(left.begin(), left.end());
  // The kernel's own bound on links in one name.
  int links = 0;
  while (!left.empty()) {
    const fs::path part = left.back();
    left.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // walked already has its links resolved, so ".." steps back from the folder actually
      // reached.
      walked = walked.parent_path();
      continue;
    }
    const fs::path next = walked / part;
    struct stat info {};
    // What does not exist yet holds no link.
    if (::lstat(next.c_str(), &info) != 0) return {};
    struct stat folder {};
    const bool shared = ::stat(walked.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) &&
                        (folder.st_mode & S_IWOTH) && info.st_uid != self &&
                        info.st_uid != folder.st_uid;
    if (!S_ISLNK(info.st_mode)) {
      // The file itself, another user's in such a folder, is theirs: it
      // is not written either (the kernel's protected_regular).
      if (shared && left.empty() && !S_ISDIR(info.st_mode)) {
        return Quoted(next.string()) + " belongs to user " + std::to_string(info.st_uid) +
               " in the shared folder " + Quoted(walked.string()) +
               "; it is not written (name a file of your own)";
      }
      walked = next;
      continue;
    }
    if (shared) {
      return Quoted(next.string()) + " is a link that user " + std::to_string(info.st_uid) +
             " made in the shared folder " + Quoted(walked.string()) +
             "; it is not followed (name a file of your own)";
    }
    if (++links > 40) return Quoted(path) + ": too many levels of links";
    char target[4096];
    // readlink does not add a terminator, so one byte of the buffer is kept for it. A failed or
    // empty read ends the walk with no problem.
    const ssize_t size = ::readlink(next.c_str(), target, sizeof target - 1);
    if (size <= 0) return {};
    target[size] = '\0';
    const fs::path linked(target);
    const fs::path rest(linked.relative_path());
    std::vector<fs::path> parts(rest.begin(), rest.end());
    // Pushed in reverse so that the target's first component comes next. A relative target
    // resolves against walked, still the link's folder; an absolute one restarts at its root.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) left.push_back(*it);
    if (linked.is_absolute()) walked = linked.root_path();
  }
  return {};
#endif
}

// Returns the first problem found, as text for people, or empty. The checks on the file follow
// links, apart from the one that spots a link to nothing.
std::string WritableFileProblem(const std::string& path) {
  const FileKind kind = KindOfFile(path);
  if (kind == FileKind::Directory) return Quoted(path) + " is a directory";
  // A dangling link: stat fails while lstat sees the link.
  if (kind == FileKind::Missing && KindOfFile(path, false) == FileKind::Link) {
    return Quoted(path) + " is a link to a file that does not exist";
  }
  if (kind != FileKind::Missing && kind != FileKind::Regular) {
    return Quoted(path) + " is " + FileKindText(kind) + ", not a regular file";
  }
  const std::string directory = DirectoryOf(path);
  const FileKind directoryKind = KindOfFile(directory);
  if (directoryKind == FileKind::Missing) {
    return "the directory of " + Quoted(path) + " does not exist";
  }
  if (directoryKind != FileKind::Directory) {
    return Quoted(directory) + " (the directory of " + Quoted(path) + ") is not a directory";
  }
#ifndef _WIN32
  // The file is replaced through a new entry beside it.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    return "cannot create files beside " + Quoted(path) + ": " + SystemErrorText(errno);
  }
  if (kind == FileKind::Regular && ::access(path.c_str(), W_OK) != 0) {
    return "cannot write " + Quoted(path) + ": " + SystemErrorText(errno);
  }
  // The new entry beside it has a longer name than the file itself.
  const long nameMax = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  const std::size_t name = std::filesystem::path(path).filename().string().size();
  // The scratch name adds two dots, ten letters and ".partial", 20 characters. With a name limit
  // of 255, a 240-character name needs 260 and is refused with "at most 235 characters".
  const std::size_t extra = std::filesystem::path(ScratchName(path)).filename().string().size() - name;
  if (nameMax > 0 && name + extra > static_cast<std::size_t>(nameMax)) {
    return "the name of " + Quoted(path) + " is too long to be replaced safely (at most " +
           std::to_string(static_cast<std::size_t>(nameMax) - extra) + " characters)";
  }
#endif
  return {};
}

// bytes is cleared first and filled only on Ok; TooLarge when the file holds more than cap bytes.
ReadStatus ReadFileCapped(const std::string& path, std::size_t cap, std::vector<std::uint8_t>* bytes,
                          std::string* error) {
  bytes->clear();
#ifdef _WIN32
  // Windows refuses to open a directory at all (EACCES); say what it is.
  if (KindOfFile(path) == FileKind::Directory) {
    *error = Quoted(path) + " is a directory";
    return ReadStatus::Failed;
  }
  const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of
  // waiting for one (and then reads as empty).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
#endif
  if (fd < 0) {
    *error = "cannot read " + Quoted(path) + ": " + SystemErrorText(errno);
    return ReadStatus::Failed;
  }
#ifdef _WIN32
  struct _stat64 info;
  const bool statted = _fstat64(fd, &info) == 0;
#else
  struct stat info;
  const bool statted = ::fstat(fd, &info) == 0;
#endif
  // Linux opens a directory read-only without complaint; it is reported here rather than failing
  // later with EISDIR.
  if (statted && S_ISDIR(info.st_mode)) {
    SysClose(fd);
    *error = Quoted(path) + " is a directory";
    return ReadStatus::Failed;
  }
#ifndef _WIN32
  // A pipe handed over by the shell (`<(cat file)`) has its writer: wait for
  // its data as any reader would. Other files never wait.
  if (statted && S_ISFIFO(info.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
#endif
  // One byte more than the cap tells a file too large.
  std::vector<std::uint8_t> data;
  char chunk[16384];
  while (data.size() <= cap) {
    // With cap 10, room is 11, so an eleventh byte is asked for and arrives only when the file is
    // too large; then the loop stops and the size check below reports it. With cap 0, one byte is
    // asked for.
    const std::size_t room = std::min(sizeof chunk, cap + 1 - data.size());
    const auto got = SysRead(fd, chunk, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int reason = errno;
      SysClose(fd);
      *error = "cannot read " + Quoted(path) + ": " +
               (reason == EAGAIN ? std::string("it has nothing to read") : SystemErrorText(reason));
      return ReadStatus::Failed;
    }
    if (got == 0) break;
    data.insert(data.end(), chunk, chunk + got);
  }
  SysClose(fd);
  if (data.size() > cap) {
    *error = Quoted(path) + " is too large (more than " + std::to_string(cap) + " bytes)";
    return ReadStatus::TooLarge;
  }
  *bytes = std::move(data);
  return ReadStatus::Ok;
}

FileOutputBuffer::FileOutputBuffer(int fd, std::string name, bool owned)
    : fd_(fd), name_(std::move(name)), owned_(owned) {
  // The whole of buffer_ is the put area; owned decides whether Finish closes fd.
  setp(buffer_, buffer_ + sizeof buffer_);
}

FileOutputBuffer::~FileOutputBuffer() {
  std::string ignored;
  Finish(&ignored);
}

bool FileOutputBuffer::WriteAll(const char* data, std::size_t size) {
  // written_ records any attempt at non-empty output, even a failed one, for Finish. The first
  // error sticks, and every later write is refused.
  if (size > 0) written_ = true;
  if (error_ != 0) return false;
  if (fd_ < 0) {
    error_ = EBADF;
    return false;
  }
  if (!WriteAllTo(fd_, reinterpret_cast<const std::uint8_t*>(data), size)) {
    error_ = errno;
    return false;
  }
  return true;
}

bool FileOutputBuffer::Drain() {
  // The put area is reset before the write, so bytes from a failed write are dropped, not retried.
  const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
  setp(buffer_, buffer_ + sizeof buffer_);
  return WriteAll(buffer_, pending);
}

FileOutputBuffer::int_type FileOutputBuffer::overflow(int_type c) {
  // Makes room first, then stores c. In line-buffered mode, a '\n' is written out at once.
  if (!Drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  if (lineBuffered_ && traits_type::to_char_type(c) == '\n' && !Drain()) return traits_type::eof();
  return c;
}

std::streamsize FileOutputBuffer::xsputn(const char* data, std::streamsize count) {
  const std::size_t size = static_cast<std::size_t>(count);
  // What fits goes into the buffer. A larger piece drains what is pending and is then written
  // straight from data, without passing through the buffer; 0 tells the stream it failed.
  if (size <= static_cast<std::size_t>(epptr() - pptr())) {
    std::memcpy(pptr(), data, size);
    pbump(static_cast<int>(size));
    if (lineBuffered_ && std::memchr(data, '\n', size) && !Drain()) return 0;
    return count;
  }
  if (!Drain() || !WriteAll(data, size)) return 0;
  return count;
}

int FileOutputBuffer::sync() { return Drain() ? 0 : -1; }

bool FileOutputBuffer::Finish(std::string* error) {
  // Called by the destructor too, which discards the message. After the first call fd_ is -1 and
  // nothing is pending, so a second call only reports error_ again.
  if (pptr() != pbase()) Drain();
  // A closed standard stream that was never written to lost nothing.
  int failure = written_ ? error_ : 0;
  if (fd_ >= 0 && owned_) {
    // A close interrupted by EINTR is not counted as a failure.
    if (SysClose(fd_) != 0 && failure == 0 && errno != EINTR) failure = errno;
    fd_ = -1;
    if (failure != 0) error_ = failure;
  }
  if (failure == 0) return true;
  *error = "cannot write " + name_ + ": " + SystemErrorText(failure);
  return false;
}

// Refuses a path through a planted link before opening, with errno EPERM. Otherwise it creates or
// truncates the file and returns its descriptor, or -1 with error set.
int OpenOutputFile(const std::string& path, const std::string& what, std::string* error) {
  if (const std::string planted = PlantedLinkProblem(path); !planted.empty()) {
    *error = "cannot write " + what + " " + Quoted(path) + ": " + planted;
    errno = EPERM;
    return -1;
  }
#ifdef _WIN32
  const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  // O_NONBLOCK: a FIFO without a reader is refused (ENXIO) instead of
  // waited on; writes then block as usual.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                        0666);
  if (fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    // Blocking is restored once the open has succeeded, so later writes wait as usual.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
#endif
  if (fd < 0) *error = "cannot write " + what + " " + Quoted(path) + ": " + SystemErrorText(errno);
  return fd;
}

#ifndef _WIN32
// renameat2 with RENAME_NOREPLACE fails with EEXIST when to exists. Where the kernel or file
// system lacks it, link fails the same way and the scratch name is then removed. On false, errno
// holds the reason.
bool RenameNoReplace(const std::string& from, const std::string& to) {
#ifndef RENAME_NOREPLACE
  constexpr unsigned RENAME_NOREPLACE = 1;
#endif
  long moved = -1;
#ifdef SYS_renameat2
  moved = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#else
  errno = ENOSYS;
#endif
  if (moved == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // A file system without the flag: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}
#endif

WriteStatus WriteFileWhole(const std::string& path, std::span<const std::uint8_t> bytes,
                           bool replace, std::string* error, ScratchNamer namer) {
  // Looked at without following links, so a link at path is refused rather than written through.
  const FileKind existing = KindOfFile(path, false);
  if (existing != FileKind::Missing) {
    if (!replace) {
      *error = Quoted(path) + " exists";
      return WriteStatus::Exists;
    }
    if (existing != FileKind::Regular) {
      *error = Quoted(path) + " is " + FileKindText(existing) + "; only a regular file is replaced";
      return WriteStatus::Refused;
    }
  }
  std::string scratch;
  int fd = -1;
  // Up to 100 scratch names are tried; only EEXIST leads to another name, and any other error
  // stops at once. namer, where given, picks the name for each attempt.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    scratch = namer ? namer(path, attempt) : ScratchName(path);
#ifdef _WIN32
    fd = _open(scratch.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                0666);
#endif
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = "cannot create a file beside " + Quoted(path) + ": " + SystemErrorText(errno);
    return WriteStatus::Failed;
  }
#ifndef _WIN32
  // A replaced file keeps who may read it.
  struct stat old;
  if (existing == FileKind::Regular && ::stat(path.c_str(), &old) == 0) {
    ::fchmod(fd, old.st_mode & 07777);
  }
#endif
  const bool written = WriteAllTo(fd, bytes.data(), bytes.size()) && SysSync(fd) == 0;
  int reason = written ? 0 : errno;
  if (SysClose(fd) != 0 && reason == 0) reason = errno;
  // Every failure after this point removes the scratch entry, so no ".partial" file is left
  // behind.
  const auto fail = [&](int why, WriteStatus status) {
    std::remove(scratch.c_str());
    *error = "cannot write " + Quoted(path) + ": " + SystemErrorText(why);
    return status;
  };
  if (reason != 0) return fail(reason, WriteStatus::Failed);

#ifdef _WIN32
  DWORD flags = MOVEFILE_WRITE_THROUGH;
  if (replace) flags |= MOVEFILE_REPLACE_EXISTING;
  if (!MoveFileExA(scratch.c_str(), path.c_str(), flags)) {
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
      std::remove(scratch.c_str());
      *error = Quoted(path) + " exists";
      return WriteStatus::Exists;
    }
    return fail(EIO, WriteStatus::Failed);
  }
#else
  if (replace) {
    // A plain rename replaces path in one step, so readers see either the old file or the new one.
    if (::rename(scratch.c_str(), path.c_str()) != 0) return fail(errno, WriteStatus::Failed);
  } else {
    // The rename itself refuses a file that appeared since the check above.
    if (!RenameNoReplace(scratch, path)) {
      if (errno == EEXIST) {
        std::remove(scratch.c_str());
        *error = Quoted(path) + " exists";
        return WriteStatus::Exists;
      }
      return fail(errno, WriteStatus::Failed);
    }
  }
  // The new entry itself survives a crash only once its directory is synced.
  const int directory = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
#endif
  return WriteStatus::Ok;
}

// For each of descriptors 0, 1 and 2 that is closed, /dev/null is opened in its place (read-only
// for 0, write-only for the others), so that later opens cannot take those numbers. closed reports
// which ones were closed; on Windows all stay false.
void OpenClosedStandardStreams(bool closed[3]) {
  for (int fd = 0; fd < 3; ++fd) {
    closed[fd] = false;
#ifndef _WIN32
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed[fd] = true;
    // The lowest free descriptor is this one: the ones below are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // Descriptors are visited from 0 upwards, so open normally returns fd itself; dup2 covers any
    // other result.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
#endif
  }
}

}  // namespace torvane
