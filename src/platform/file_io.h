// Files the user names: read with a size cap and without waiting on a FIFO
// or device that has nothing to say, written whole or not at all, and every
// failure put in words that name the file and the system's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <streambuf>
#include <string>
#include <vector>

namespace torvane {

// The system's text for an errno value.
std::string SystemErrorText(int error);

// What a path names; links are followed unless asked otherwise.
enum class FileKind { Missing, Regular, Directory, Fifo, CharDevice, BlockDevice, Socket, Link, Other };
FileKind KindOfFile(const std::string& path, bool followLinks = true);
// "a directory", "a FIFO", ... for messages.
const char* FileKindText(FileKind kind);

// Whether two paths name one file: the same device and inode where the
// file exists, else the same directory entry (the same directory and name).
bool SameFile(const std::string& a, const std::string& b);

// Why a name must not be followed to write a file, or empty: a link on the
// way that another user made in a folder everyone may write to and that
// keeps its entries (sticky, as /tmp), owned by neither the caller nor the
// folder's owner. Such a link could point anywhere the caller may write
// (the kernel's protected_symlinks refuses the same, where it is on); the
// same for the file itself when another user owns it there
// (protected_regular).
std::string PlantedLinkProblem(const std::string& path);

// Whether a file could be written at path: it exists as a regular file we may
// write, or its directory exists and takes new files. Empty or why not.
std::string WritableFileProblem(const std::string& path);

enum class ReadStatus { Ok, TooLarge, Failed };
// Reads at most cap bytes. A FIFO without a writer reads as empty instead of
// waiting for one; a pipe with a writer is read to its end or the cap.
// error says what went wrong, naming the file.
ReadStatus ReadFileCapped(const std::string& path, std::size_t cap, std::vector<std::uint8_t>* bytes,
                          std::string* error);

// A stream buffer over a file descriptor that keeps the first write error.
// Finish flushes and closes (when it owns the descriptor) and reports it.
class FileOutputBuffer final : public std::streambuf {
 public:
  // name is how messages call the file ("standard output", "'x.trace'").
  FileOutputBuffer(int fd, std::string name, bool owned);
  ~FileOutputBuffer() override;
  FileOutputBuffer(const FileOutputBuffer&) = delete;
  FileOutputBuffer& operator=(const FileOutputBuffer&) = delete;

  // Every write fails with this errno (a standard stream closed at start:
  // what is written to it reaches no one).
  void FailWrites(int error) { error_ = error; }
  // Written out at each line end (a terminal, or messages that must not
  // wait for more).
  void SetLineBuffered(bool lineBuffered) { lineBuffered_ = lineBuffered; }
  int error() const { return error_; }
  // False with "cannot write NAME: reason" once any write, flush or close
  // failed. Safe to call more than once.
  bool Finish(std::string* error);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int sync() override;

 private:
  bool Drain();
  bool WriteAll(const char* data, std::size_t size);

  int fd_;
  std::string name_;
  bool owned_;
  bool written_ = false;  // anything offered for writing
  bool lineBuffered_ = false;
  int error_ = 0;
  char buffer_[8192];
};

// Opens path for writing (created or truncated) without waiting on a FIFO
// that has no reader; -1 with "cannot write WHAT 'path': reason" on failure
// (what: "trace file", say).
int OpenOutputFile(const std::string& path, const std::string& what, std::string* error);

enum class WriteStatus { Ok, Exists, Refused, Failed };
// Writes bytes to a new file beside path (created exclusively, never through
// a link), syncs it and moves it into place, so that path holds either its
// old contents or all the new ones. Without replace an existing path is never
// replaced (Exists); with it, only a regular file is (Refused otherwise).
// namer, when given, names the new file at each attempt (0, 1, ...)
// instead of a random name.
using ScratchNamer = std::string (*)(const std::string& path, int attempt);
WriteStatus WriteFileWhole(const std::string& path, std::span<const std::uint8_t> bytes,
                           bool replace, std::string* error, ScratchNamer namer = nullptr);

#ifndef _WIN32
// Renames from to to unless to exists (errno EEXIST then), also when it
// appeared a moment ago: renameat2 with RENAME_NOREPLACE, or link and unlink
// where the file system has no such rename. False with errno set.
bool RenameNoReplace(const std::string& from, const std::string& to);
#endif

// Opens /dev/null on standard input, output and error where they are closed,
// so that no file the program opens later takes their place. closed[i] tells
// which were.
void OpenClosedStandardStreams(bool closed[3]);

}  // namespace torvane
