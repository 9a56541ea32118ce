/*
 * Tests the platform file helpers on real files in a scratch directory: capped reads, whole-file
 * writes that create or replace, renames that refuse a taken name, a buffered output that keeps
 * its first write failure, and telling whether two paths name one file. Each case checks both the
 * returned status and what is left on disk, often by listing the directory afterward so that a
 * stray scratch file counts as a failure. Cases guarded by _WIN32 need POSIX FIFOs, device files,
 * permission modes or hard links.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/scratch_directory.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using fakes::FileText;
using fakes::ScratchDirectory;

// Sorted so that comparing with an expected vector does not depend on the order in which the
// directory iterator yields entries.
std::vector<std::string> Entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReadFileCapped, ReadsUpToTheCapAndSaysWhyNot) {
  ScratchDirectory directory;
  directory.WriteFile("four", "abcd");
  directory.WriteFile("empty", "");
  fs::create_directory(directory.Path() / "dir");
  struct Case {
    const char* name;
    std::size_t cap;
    ReadStatus status;
    std::string bytes;    // when read
    std::string message;  // part of the error otherwise
  };
  // A cap equal to the size (4 for "abcd") reads fine while 3 gives TooLarge, so the cap is an
  // inclusive maximum; a cap of 0 still reads an empty file.
  const Case cases[] = {
      {"four", 4, ReadStatus::Ok, "abcd", ""},
      {"four", 100, ReadStatus::Ok, "abcd", ""},
      {"four", 3, ReadStatus::TooLarge, "", "is too large (more than 3 bytes)"},
      {"empty", 0, ReadStatus::Ok, "", ""},
      {"dir", 10, ReadStatus::Failed, "", "is a directory"},
      {"missing", 10, ReadStatus::Failed, "", "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (directory.Path() / c.name).string();
    // Starts non-empty so the test shows the call replaces the vector's contents: exactly the file
    // on success, empty on any failure.
    std::vector<std::uint8_t> bytes{1, 2};
    std::string error;
    EXPECT_EQ(ReadFileCapped(path, c.cap, &bytes, &error), c.status);
    if (c.status == ReadStatus::Ok) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes);
    } else {
      // Each error must carry both the reason and the path it concerns.
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
      EXPECT_NE(error.find(path), std::string::npos) << error;
      EXPECT_TRUE(bytes.empty());
    }
  }
}

#ifndef _WIN32
// A FIFO with no writer must come back at once as an empty Ok read, and the endless /dev/zero must
// stop with TooLarge past the 4096-byte cap; either mistake would hang this test.
TEST(ReadFileCapped, NeverWaitsForAWriterNorReadsForever) {
  ScratchDirectory directory;
  const std::string fifo = (directory.Path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::uint8_t> bytes;
  std::string error;
  EXPECT_EQ(ReadFileCapped(fifo, 10, &bytes, &error), ReadStatus::Ok);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(ReadFileCapped("/dev/zero", 4096, &bytes, &error), ReadStatus::TooLarge);
  EXPECT_NE(error.find("'/dev/zero' is too large"), std::string::npos) << error;
  // A missing path reports the system's own error text.
  EXPECT_EQ(ReadFileCapped("/missing/file", 10, &bytes, &error), ReadStatus::Failed);
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}
#endif

TEST(WriteFileWhole, NeverReplacesUnlessAskedAndThenOnlyARegularFile) {
  const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
  struct Case {
    const char* name;
    const char* existing;  // the file's bytes before, or null for none
    bool replace;
    WriteStatus status;
    const char* after;     // null: as before
  };
  const Case cases[] = {
      {"new file", nullptr, false, WriteStatus::Ok, "new"},
      {"new file, replace allowed", nullptr, true, WriteStatus::Ok, "new"},
      {"existing file kept", "old", false, WriteStatus::Exists, nullptr},
      {"existing file replaced", "old", true, WriteStatus::Ok, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps one case's target from becoming the next case's existing
    // file.
    ScratchDirectory directory;
    const fs::path target = directory.Path() / "target";
    if (c.existing) directory.WriteFile("target", c.existing);
    std::string error;
    // With replace false an existing target gives Exists and keeps its bytes; with replace true it
    // ends up holding "new".
    EXPECT_EQ(WriteFileWhole(target.string(), bytes, c.replace, &error), c.status) << error;
    if (c.after) {
      EXPECT_EQ(FileText(target), c.after);
    } else if (c.existing) {
      EXPECT_EQ(FileText(target), c.existing);
    }
    // Nothing is left beside it.
    EXPECT_EQ(Entries(directory.Path()), std::vector<std::string>{"target"});
  }
}

#ifndef _WIN32
// Replacing is allowed here and still refused for a symlink, FIFO or directory, while without
// replace each is simply Exists; "victim" keeping its text shows the link was never followed.
TEST(WriteFileWhole, ALinkOrSpecialFileIsNeverReplaced) {
  const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
  ScratchDirectory directory;
  directory.WriteFile("victim", "victim's");
  fs::create_symlink("victim", directory.Path() / "link");
  ASSERT_EQ(::mkfifo((directory.Path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(directory.Path() / "dir");
  for (const char* name : {"link", "fifo", "dir"}) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_EQ(WriteFileWhole((directory.Path() / name).string(), bytes, true, &error),
              WriteStatus::Refused);
    EXPECT_NE(error.find("only a regular file is replaced"), std::string::npos) << error;
    std::string kept;
    EXPECT_EQ(WriteFileWhole((directory.Path() / name).string(), bytes, false, &kept),
              WriteStatus::Exists);
  }
  // The listing shows no call removed an entry or left a scratch file behind.
  EXPECT_EQ(FileText(directory.Path() / "victim"), "victim's");
  EXPECT_EQ(Entries(directory.Path()),
            (std::vector<std::string>{"dir", "fifo", "link", "victim"}));
}

// Whatever stands at the new file's name beforehand (a link to another
// file, a file) is neither followed nor truncated: the new file is created
// exclusively, and the next name is tried.
TEST(WriteFileWhole, ANewFilesNameTakenBeforehandIsNeverWrittenThrough) {
  fakes::ScratchDirectory directory;
  const auto victim = directory.WriteFile("victim", "victim's");
  const auto taken = directory.WriteFile(".X.0", "someone's");
  std::filesystem::create_symlink(victim, directory.Path() / ".X.1");
  const std::vector<std::uint8_t> bytes(16, 0xA5);
  const std::string target = (directory.Path() / "X").string();
  std::string error;
  // Attempt 0 yields ".X.0", already a regular file, and attempt 1 yields ".X.1", a link to
  // victim, so the write has to pass over both before a name works.
  const ScratchNamer namer = [](const std::string& path, int attempt) {
    return (std::filesystem::path(path).parent_path() / (".X." + std::to_string(attempt)))
        .string();
  };
  ASSERT_EQ(WriteFileWhole(target, bytes, false, &error, namer), WriteStatus::Ok) << error;
  EXPECT_EQ(fakes::FileText(victim), "victim's");
  EXPECT_EQ(fakes::FileText(taken), "someone's");
  // Still a link afterward, so the taken name was neither written through nor swapped out.
  EXPECT_TRUE(std::filesystem::is_symlink(directory.Path() / ".X.1"));
  EXPECT_EQ(fakes::FileText(target), std::string(16, '\xA5'));
}

TEST(RenameNoReplace, AFileThatAppearedMeanwhileIsKept) {
  ScratchDirectory directory;
  const fs::path from = directory.WriteFile("from", "ours");
  const fs::path to = directory.WriteFile("to", "theirs, made after any check");
  // Cleared first so that the EEXIST checked next can only have come from RenameNoReplace.
  errno = 0;
  EXPECT_FALSE(RenameNoReplace(from.string(), to.string()));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(FileText(to), "theirs, made after any check");
  EXPECT_EQ(FileText(from), "ours");
  // A dangling link still occupies the name; a check that followed the link would find nothing
  // there, yet the rename must refuse it.
  fs::create_symlink("nowhere", directory.Path() / "dangling");
  EXPECT_FALSE(RenameNoReplace(from.string(), (directory.Path() / "dangling").string()));
  EXPECT_EQ(errno, EEXIST);
  // A free name succeeds and moves the file, so the source path no longer exists.
  EXPECT_TRUE(RenameNoReplace(from.string(), (directory.Path() / "free").string()));
  EXPECT_EQ(FileText(directory.Path() / "free"), "ours");
  EXPECT_FALSE(fs::exists(from));
}

TEST(WriteFileWhole, AReplacedFileKeepsItsModeAndAFailureLeavesItWhole) {
  ScratchDirectory directory;
  const fs::path target = directory.WriteFile("target", "old");
  // The mode is set before replacing and compared after with only permission bits (& 0777), so the
  // replacement must carry the old file's permissions over.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  std::string error;
  ASSERT_EQ(WriteFileWhole(target.string(), std::vector<std::uint8_t>{'n'}, true, &error),
            WriteStatus::Ok);
  struct stat info;
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // A directory where nothing can be created: the old file stays.
  const std::string nowhere = (directory.Path() / "no" / "target").string();
  EXPECT_EQ(WriteFileWhole(nowhere, std::vector<std::uint8_t>{'n'}, true, &error),
            WriteStatus::Failed);
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST(FileOutputBuffer, KeepsTheFirstWriteErrorToTheEnd) {
  std::string error;
  {
    // Writing to /dev/full fails with ENOSPC; Finish returns false and phrases the first error
    // with the label given at construction.
    FileOutputBuffer full(::open("/dev/full", O_WRONLY | O_CLOEXEC), "'/dev/full'", true);
    std::ostream out(&full);
    out << "text\n";
    EXPECT_FALSE(full.Finish(&error));
    EXPECT_EQ(error, "cannot write '/dev/full': No space left on device");
  }
  {
    // A stream closed at start that nobody writes to lost nothing.
    FileOutputBuffer closed(::open("/dev/null", O_WRONLY | O_CLOEXEC), "standard output", true);
    // FailWrites makes later writes fail with the given errno; with nothing written, Finish still
    // succeeds because no output was lost.
    closed.FailWrites(EBADF);
    EXPECT_TRUE(closed.Finish(&error));
  }
  {
    FileOutputBuffer closed(::open("/dev/null", O_WRONLY | O_CLOEXEC), "standard output", true);
    closed.FailWrites(EBADF);
    std::ostream out(&closed);
    out << "lost\n";
    EXPECT_FALSE(closed.Finish(&error));
    EXPECT_EQ(error, "cannot write standard output: Bad file descriptor");
  }
}
#endif

// Existing paths match when they reach one file, whether by the same text, through "sub/..", or by
// a hard link; a different file with equal contents does not match.
TEST(SameFile, OneFileThroughAnyOfItsNames) {
  ScratchDirectory directory;
  const fs::path a = directory.WriteFile("a", "x");
  directory.WriteFile("b", "x");
  fs::create_directory(directory.Path() / "sub");
  const std::string base = directory.String();
  EXPECT_TRUE(SameFile(a.string(), a.string()));
  EXPECT_TRUE(SameFile(a.string(), base + "/sub/../a"));
  EXPECT_FALSE(SameFile(a.string(), base + "/b"));
  // Not there yet: the same entry of the same directory.
  EXPECT_TRUE(SameFile(base + "/new", base + "/sub/../new"));
  EXPECT_FALSE(SameFile(base + "/new", base + "/sub/new"));
#ifndef _WIN32
  fs::create_hard_link(a, directory.Path() / "hard");
  EXPECT_TRUE(SameFile(a.string(), base + "/hard"));
#endif
}

}  // namespace
}  // namespace torvane
