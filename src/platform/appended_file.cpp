#include "platform/appended_file.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_io.h"

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#include <system_error>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace torvane {

std::vector<std::string> CompleteLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

#ifndef _WIN32
namespace {

// Makes the folders above path that are missing, each with mode.
bool MakeFolders(const std::string& path, unsigned mode, std::string* error) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      *error = "cannot write " + path + ": cannot make " + folder + ": " + SystemErrorText(errno);
      return false;
    }
  }
  return true;
}

bool WriteWhole(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The file's last bytes, from its end back to at most limit before it,
// starting at a line's start: what is kept at the bound is within them, and
// a file grown far past it (by hand, or by another program) costs no more
// memory than the bound.
bool ReadTail(int fd, std::size_t size, std::size_t limit, std::string* bytes) {
  const std::size_t from = size > limit ? size - limit : 0;
  const std::size_t want = size - from;
  bytes->assign(want, '\0');
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n =
        pread(fd, bytes->data() + done, want - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes->resize(done);
  if (from > 0) {
    // The first line read is cut: it is older than what is kept anyway.
    const std::size_t end = bytes->find('\n');
    bytes->erase(0, end == std::string::npos ? bytes->size() : end + 1);
  }
  return true;
}

// The newest whole lines of text that, with line, stay within half the
// bound, then line: what the file holds after the oldest half is dropped.
std::string KeepNewest(const std::string& text, const std::string& line, std::size_t bound) {
  const std::vector<std::string> lines = CompleteLines(text);
  std::size_t size = line.size();
  std::size_t first = lines.size();
  while (first > 0 && size + lines[first - 1].size() + 1 <= bound / 2) {
    size += lines[--first].size() + 1;
  }
  std::string kept;
  kept.reserve(size);
  for (std::size_t i = first; i < lines.size(); ++i) {
    kept += lines[i];
    kept += '\n';
  }
  kept += line;
  return kept;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace
#endif

bool AppendLine(const std::string& path, const std::string& line, std::size_t bound,
                unsigned folderMode, std::string* error) {
#ifdef _WIN32
  // One append without a file lock or a bound here: only the updates of
  // one run, which take turns, keep their lines whole.
  (void)bound;
  (void)folderMode;
  std::error_code ignored;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line;
  out.flush();
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
#else
  if (!MakeFolders(path, folderMode, error)) return false;
  if (const std::string problem = PlantedLinkProblem(path); !problem.empty()) {
    *error = "cannot write " + path + ": " + problem;
    return false;
  }
  const mode_t fileMode = folderMode == 0700 ? 0600 : 0644;
  // A writer that drops the oldest half replaces the file: one that was
  // waiting for the lock then holds the old one and opens the path again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Read too: the last byte, and at the bound the whole file, are read
    // under the same lock as the write.
    Descriptor fd(
        open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, fileMode));
    if (fd.get() < 0) {
      *error = "cannot write " + path + ": " + SystemErrorText(errno);
      return false;
    }
    struct stat held {};
    if (fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) {
      *error = "cannot write " + path + ": not a regular file";
      return false;
    }
    int locked = -1;
    do {
      locked = flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      *error = "cannot write " + path + ": cannot lock it: " + SystemErrorText(errno);
      return false;
    }
    struct stat named {};
    if (fstat(fd.get(), &held) != 0 || lstat(path.c_str(), &named) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      continue;  // replaced while we waited: the lock is on a file no one reads
    }
    const std::size_t size = static_cast<std::size_t>(held.st_size);
    if (size + line.size() > bound && size > 0) {
      std::string text;
      if (!ReadTail(fd.get(), size, bound, &text)) {
        *error = "cannot write " + path + ": cannot read it: " + SystemErrorText(errno);
        return false;
      }
      const std::string kept = KeepNewest(text, line, bound);
      std::string scratch = path + ".XXXXXX";
      Descriptor out(mkostemp(scratch.data(), O_CLOEXEC));
      if (out.get() < 0) {
        *error = "cannot write " + path + ": " + SystemErrorText(errno);
        return false;
      }
      // The file keeps the mode it had, which its owner may have chosen.
      const bool written = fchmod(out.get(), held.st_mode & 07777) == 0 &&
                           WriteWhole(out.get(), kept) &&
                           fsync(out.get()) == 0 && rename(scratch.c_str(), path.c_str()) == 0;
      if (!written) {
        *error = "cannot write " + path + ": " + SystemErrorText(errno);
        unlink(scratch.c_str());
        return false;
      }
      return true;
    }
    // A crash may have cut the last line: the new one starts on its own.
    std::string text;
    if (size > 0) {
      char last = '\n';
      if (pread(fd.get(), &last, 1, static_cast<off_t>(size - 1)) != 1) last = '\n';
      if (last != '\n') text += '\n';
    }
    text += line;
    if (!WriteWhole(fd.get(), text)) {
      *error = "cannot write " + path + ": " + SystemErrorText(errno ? errno : EIO);
      return false;
    }
    return true;
  }
  *error = "cannot write " + path + ": it keeps being replaced";
  return false;
#endif
}

std::string HostName() {
  char name[256] = "";
#ifdef _WIN32
  DWORD size = sizeof name - 1;
  if (!GetComputerNameA(name, &size)) return "";
#else
  if (gethostname(name, sizeof name - 1) != 0) return "";
#endif
  name[sizeof name - 1] = '\0';
  return name;
}

bool RunsAsSuperUser() {
#ifdef _WIN32
  return false;
#else
  return geteuid() == 0;
#endif
}

std::tm UtcTime(std::time_t time) {
  std::tm utc{};
#ifdef _WIN32
  if (const std::tm* shared = std::gmtime(&time)) utc = *shared;
#else
  gmtime_r(&time, &utc);
#endif
  return utc;
}

}  // namespace torvane
