// The files the command line names, driven through the real torvane-cli as a
// user's shell would run it: each case lists the files it starts with, the
// command, the exit status and message, and what becomes of every file;
// every other file must keep its bytes and no file may appear.
#ifndef _WIN32

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/outcome.h"
#include "support/scratch_directory.h"
#include "support/usb_descriptors.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using fakes::FileText;
using fakes::ScratchDirectory;

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

struct ShellRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs script with bash in directory; $CLI names the program. Standard
// output and error are caught in files outside the directory.
ShellRun RunShell(const fs::path& directory, const std::string& script) {
  ScratchDirectory capture;
  const fs::path file = capture.Path() / "script.sh";
  // Run outside ctest, the writes still stay out of the machine's history.
  WriteBytes(file, "cd '" + directory.string() + "' || exit 99\nCLI='" TORVANE_CLI_PROGRAM "'\n" +
                       "export TORVANE_HISTORY=\"${TORVANE_HISTORY:-" +
                       (capture.Path() / "history.jsonl").string() + "}\"\n" + script + "\n");
  const std::string command = "timeout 60 bash '" + file.string() + "' >'" +
                              (capture.Path() / "out").string() + "' 2>'" +
                              (capture.Path() / "err").string() + "'";
  const int raw = std::system(command.c_str());
  ShellRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = FileText(capture.Path() / "out");
  run.err = FileText(capture.Path() / "err");
  return run;
}

// A file's state as the test compares it: its bytes, a link's target or
// what special file it is.
std::map<std::string, std::string> Snapshot(const fs::path& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    const std::string name = fs::relative(entry.path(), directory).string();
    const auto status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      files[name] = "link -> " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      files[name] = FileText(entry.path());
    } else if (fs::is_directory(status)) {
      files[name] = "directory";
    } else {
      files[name] = "special file";
    }
  }
  return files;
}

// The flash file an emulated camera leaves after one command run on it.
std::string FlashAfter(const std::string& command) {
  ScratchDirectory directory;
  const ShellRun run = RunShell(directory.Path(), "$CLI " + command + " --simulate=image=F");
  EXPECT_EQ(run.status, kExitSuccess) << run.err;
  return FileText(directory.Path() / "F");
}

// The emulated camera's flash after an update: a real backup.
const std::string& UpdatedFlash() {
  static const std::string flash = FlashAfter("update --virtual-time");
  return flash;
}

// A new emulated camera's flash, which takes the update.
const std::string& FactoryFlash() {
  static const std::string flash = FlashAfter("info");
  return flash;
}

constexpr const char* kAbsent = "<absent>";
constexpr const char* kFlashSized = "<flash-sized>";

struct FileCase {
  const char* name;
  // Files to start with (name, bytes); "@flash" stands for a backup.
  std::vector<std::pair<std::string, std::string>> files;
  const char* prepare;  // shell lines before the snapshot (links, FIFOs), or ""
  const char* command;
  int status;
  const char* message;  // in standard error; "" for none expected
  // What becomes of files (kAbsent, kFlashSized or the exact bytes); every
  // file not named keeps its bytes.
  std::vector<std::pair<std::string, std::string>> after;
  const char* notInFile = nullptr;  // text that must not land in the next file
  const char* file = nullptr;
};

const FileCase kCases[] = {
    // One file, one role.
    {"trace over the backup to restore", {{"B", "@flash"}, {"F", "@flash"}}, "",
     "$CLI restore B --simulate=image=F --trace B", kExitUsage,
     "'B' is named as the trace file and as the file to restore", {}},
    {"trace over the new backup", {}, "", "$CLI backup X --trace X --simulate", kExitUsage,
     "'X' is named as the trace file and as the backup file", {}},
    {"trace over the flash image", {{"F", "@flash"}}, "",
     "$CLI update --simulate=image=F --trace F", kExitUsage,
     "'F' is named as the trace file and as the flash image of --simulate", {}},
    {"trace through another name of the image", {{"F", "@flash"}}, "ln F L",
     "$CLI update --simulate=image=F --trace ./L", kExitUsage,
     "'./L' (the trace file) and 'F' (the flash image of --simulate) are the same file", {}},
    {"backup through another name of the trace", {}, "mkdir d",
     "$CLI backup d/../X --trace X --simulate", kExitUsage, "are the same file", {}},
    {"two cameras on one image", {{"F", "@flash"}}, "",
     "$CLI info --simulate=image=F --simulate=image=./F", kExitUsage,
     "(the flash image of --simulate 1) and './F' (the flash image of --simulate 2) are the "
     "same file",
     {}},
    {"refused backup leaves the trace unmade", {{"X", "precious"}}, "",
     "$CLI backup X --trace T --simulate", kExitFailure,
     "backup: 'X' exists; use --force to replace it", {}},
    {"refused update --backup leaves the trace unmade", {{"X", "precious"}}, "",
     "$CLI update --backup X --trace T --simulate", kExitFailure, "'X' exists", {}},
    // Backups written safely.
    {"backup made beside a planted scratch link", {{"victim", "victim's"}},
     "ln -s victim X.partial", "$CLI backup X --simulate", kExitSuccess, "",
     {{"X", kFlashSized}}},
    {"--force replaces a regular file", {{"X", "old"}}, "", "$CLI backup X --force --simulate",
     kExitSuccess, "", {{"X", kFlashSized}}},
    {"--force refuses a link", {{"victim", "victim's"}}, "ln -s victim X",
     "$CLI backup X --force --simulate", kExitFailure,
     "'X' is a symbolic link; --force replaces only a regular file", {}},
    {"--force refuses a FIFO", {}, "mkfifo X", "$CLI backup X --force --simulate", kExitFailure,
     "'X' is a FIFO; --force replaces only a regular file", {}},
    {"--force refuses a directory", {}, "mkdir X", "$CLI backup X --force --simulate",
     kExitFailure, "'X' is a directory", {}},
    {"a dangling link is an existing name", {}, "ln -s nowhere X", "$CLI backup X --simulate",
     kExitFailure, "'X' exists; use --force", {}},
    {"backup into a missing directory", {}, "", "$CLI backup no/X --simulate", kExitFailure,
     "the directory of 'no/X' does not exist", {}},
    // Every write checked.
    {"trace on a full device", {}, "", "$CLI info --simulate --trace /dev/full", kExitFailure,
     "cannot write trace file '/dev/full': No space left on device", {}},
    {"info on a full device", {}, "", "$CLI info --simulate >/dev/full", kExitFailure,
     "cannot write standard output: No space left on device", {}},
    {"list on a full device", {}, "", "$CLI list --simulate >/dev/full", kExitFailure,
     "cannot write standard output: No space left on device", {}},
    {"--help on a full device", {}, "", "$CLI --help >/dev/full", kExitFailure,
     "No space left on device", {}},
    {"--version on a full device", {}, "", "$CLI --version >/dev/full", kExitFailure,
     "No space left on device", {}},
    {"info --json with standard output closed", {}, "", "$CLI info --json --simulate >&-",
     kExitFailure, "cannot write standard output: Bad file descriptor", {}},
    {"closed standard output never becomes the trace", {}, "",
     "$CLI info --simulate --trace T >&-", kExitFailure, "Bad file descriptor",
     {{"T", "<trace>"}}, "binding:", "T"},
    {"closed standard error never becomes the trace", {}, "",
     "$CLI info --simulate=bind=fail --trace T 2>&-", kExitFailure, "", {{"T", "<trace>"}},
     "no camera found", "T"},
    // Special files.
    {"a FIFO as the flash image", {}, "mkfifo P", "$CLI info --simulate=image=P", kExitUsage,
     "'P' is a FIFO, not a regular file", {}},
    {"an image in a missing directory", {}, "", "$CLI info --simulate=image=no/F", kExitUsage,
     "the directory of 'no/F' does not exist", {}},
    // Found before the update, not after it.
    {"an image whose name leaves no room beside it", {}, "",
     "$CLI update --virtual-time --simulate=image=$(printf 'a%.0s' {1..240})", kExitUsage,
     "is too long to be replaced safely (at most 235 characters)", {}},
    {"an image through a dangling link", {}, "ln -s nowhere/F L",
     "$CLI update --virtual-time --simulate=image=L", kExitUsage,
     "'L' is a link to a file that does not exist", {}},
    {"a backup to restore through a pipe", {{"B", "@flash"}}, "",
     "$CLI restore <(cat B) --simulate --virtual-time", kExitSuccess, "", {}},
    {"a FIFO without a writer to restore", {}, "mkfifo P", "$CLI restore P --simulate",
     kExitFailure, "'P' is not a flash backup: it holds 0 bytes", {}},
    {"an endless file to restore", {}, "", "$CLI restore /dev/zero --simulate", kExitFailure,
     "'/dev/zero' is not a flash backup: it is too large", {}},
    {"a directory to restore", {}, "mkdir D", "$CLI restore D --simulate", kExitFailure,
     "'D' is a directory", {}},
    {"a missing file to restore", {}, "", "$CLI restore M --simulate", kExitFailure,
     "cannot read 'M': No such file or directory", {}},
    // A settings file that is there but cannot be read is read as a missing
    // one (the update goes on with the defaults), and said, with why.
    {"settings file linked to an endless device", {}, "mkdir s && ln -s /dev/zero s/setting.ini",
     "$CLI update --simulate --virtual-time --settings s", kExitSuccess,
     "setting.ini: 's/setting.ini' is too large (more than 1048576 bytes); it is not used: GPIO "
     "and PROJ keep their defaults", {}},
    {"settings file of 10 MB", {}, "mkdir s && head -c 10485760 /dev/zero | tr '\\0' ';' >s/setting.ini",
     "$CLI update --simulate --virtual-time --settings s", kExitSuccess,
     "'s/setting.ini' is too large (more than 1048576 bytes); it is not used", {}},
    {"settings file that is a directory", {}, "mkdir -p s/setting.ini",
     "$CLI update --simulate --virtual-time --settings s", kExitSuccess,
     "'s/setting.ini' is a directory; it is not used", {}},
    {"settings file as a FIFO without a writer", {}, "mkdir s && mkfifo s/setting.ini",
     "$CLI update --simulate --virtual-time --settings s", kExitSuccess, "", {}},
    {"a missing --settings directory", {}, "", "$CLI update --simulate --settings nowhere",
     kExitUsage, "--settings: 'nowhere' does not exist", {}},
    // Options.
    {"--trace twice", {}, "", "$CLI info --simulate --trace a --trace b", kExitUsage,
     "--trace is given more than once", {}},
    {"--device twice", {}, "", "$CLI info --simulate --device 1 --device 2", kExitUsage,
     "--device is given more than once", {}},
    {"--family twice", {}, "", "$CLI info --simulate --family ax --family 6x", kExitUsage,
     "--family is given more than once", {}},
    {"a SPEC key twice", {}, "", "$CLI info --simulate=chip=0xa3,chip=0x93", kExitUsage,
     "key 'chip' is given more than once", {}},
    {"-- ends the options", {{"-x", "@flash"}}, "", "$CLI restore --simulate --virtual-time -- -x",
     kExitSuccess, "", {}},
    {"restore --json is refused", {{"B", "@flash"}}, "", "$CLI restore B --json --simulate",
     kExitUsage, "--json does not apply to restore", {}},
    // Messages.
    {"descriptors file too large", {}, "head -c 1048577 /dev/zero >big",
     "$CLI topology --descriptors big", kExitFailure, "'big' is too large", {}},
    {"descriptors file is a directory", {}, "mkdir D", "$CLI topology --descriptors D",
     kExitFailure, "'D' is a directory", {}},
    {"descriptors file missing", {}, "", "$CLI topology --descriptors M", kExitFailure,
     "cannot read 'M': No such file or directory", {}},
};

// A settings file that is not used is said before the first write, while
// the user can still stop and mend it.
TEST(NamedFiles, AnUnusedSettingsFileIsSaidBeforeTheWrite) {
  ScratchDirectory directory;
  ASSERT_EQ(RunShell(directory.Path(), "mkdir -p s/setting.ini").status, 0);
  for (const char* command : {"update", "restore B"}) {
    SCOPED_TRACE(command);
    WriteBytes(directory.Path() / "B", UpdatedFlash());
    const ShellRun run = RunShell(directory.Path(), std::string("$CLI ") + command +
                                                        " --simulate --virtual-time --settings s");
    EXPECT_EQ(run.status, kExitSuccess) << run.err;
    const std::size_t notice = run.err.find("'s/setting.ini' is a directory; it is not used");
    const std::size_t writing = run.err.find("torvane-cli: writing");
    ASSERT_NE(notice, std::string::npos) << run.err;
    EXPECT_TRUE(writing == std::string::npos || notice < writing) << run.err;
    // Said once.
    EXPECT_EQ(run.err.find("is a directory", run.err.find('\n', notice)), std::string::npos)
        << run.err;
  }
}

TEST(NamedFiles, EachCaseLeavesEveryFileAsItShould) {
  for (const FileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory directory;
    for (const auto& [name, bytes] : c.files) {
      WriteBytes(directory.Path() / name, bytes == "@flash" ? UpdatedFlash() : bytes);
    }
    if (*c.prepare) {
      ASSERT_EQ(RunShell(directory.Path(), c.prepare).status, 0);
    }
    const auto before = Snapshot(directory.Path());
    const ShellRun run = RunShell(directory.Path(), c.command);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (*c.message) {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    const auto after = Snapshot(directory.Path());
    std::map<std::string, std::string> expected = before;
    for (const auto& [name, state] : c.after) expected[name] = state;
    for (const auto& [name, state] : expected) {
      const auto found = after.find(name);
      if (state == kAbsent) {
        EXPECT_EQ(found, after.end()) << name << " must not exist";
      } else if (found == after.end()) {
        ADD_FAILURE() << name << " is missing";
      } else if (state == kFlashSized) {
        EXPECT_EQ(found->second.size(), 65536u) << name;
      } else if (state == "<trace>") {
        EXPECT_EQ(found->second.rfind("# torvane-cli", 0), 0u) << name << ": " << found->second;
      } else {
        EXPECT_EQ(found->second, state) << name << " changed";
      }
    }
    for (const auto& [name, state] : after) {
      EXPECT_TRUE(expected.count(name)) << name << " appeared";
    }
    if (c.notInFile) {
      EXPECT_EQ(FileText(directory.Path() / c.file).find(c.notInFile), std::string::npos)
          << c.file;
    }
  }
}

// A set cut short (it ends inside a descriptor, or a descriptor's length
// of 0 or 1 stops the walk) shows what was read before the cut and says the
// cut, with its reason, in the text, the JSON and on standard error; the
// status stays 0, as for every set cut short.
TEST(NamedFiles, ATruncatedDescriptorSetIsSaidToBeOne) {
  ScratchDirectory directory;
  const auto whole = fakes::CameraDescriptors({fakes::VideoFunctionSpec{}});
  const std::string bytes(whole.begin(), whole.end());
  // The first descriptor after the device's (18 bytes) and configuration's
  // (9 bytes) is the first interface's.
  constexpr std::size_t kFirstInterface = 27;
  std::string zero = bytes;
  zero[kFirstInterface] = '\0';
  std::string one = bytes;
  one[kFirstInterface] = '\1';
  const struct {
    const char* file;
    std::string bytes;
    const char* why;  // null: a whole set
  } cases[] = {
      {"whole", bytes, nullptr},
      {"cut", bytes.substr(0, 80), "it ends inside the descriptor at byte"},
      {"zero", zero, "the descriptor at byte 27 gives its length as 0"},
      {"one", one, "the descriptor at byte 27 gives its length as 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteBytes(directory.Path() / c.file, c.bytes);
    const std::string command = std::string("$CLI topology --descriptors ") + c.file;
    const ShellRun json = RunShell(directory.Path(), command + " --json");
    const ShellRun text = RunShell(directory.Path(), command);
    EXPECT_EQ(json.status, kExitSuccess) << json.err;
    EXPECT_EQ(text.status, kExitSuccess) << text.err;
    if (!c.why) {
      EXPECT_EQ(json.out.find("truncated"), std::string::npos) << json.out;
      EXPECT_EQ(json.err, "");
      continue;
    }
    EXPECT_NE(json.out.find("\"truncated\": true, \"cut-short\": \"" + std::string(c.why)),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.err.find("'" + std::string(c.file) + "' is truncated: " + c.why),
              std::string::npos)
        << json.err;
    EXPECT_NE(text.out.find(std::string(c.file) + " (truncated)"), std::string::npos) << text.out;
  }
}

// A small file system of our own, filled to the last block, unmounted at the
// end. Only root may mount it; elsewhere the test says why it skipped.
class FullFileSystem {
 public:
  FullFileSystem() {
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
      return;
    }
    if (::mount("tmpfs", directory_.String().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=512k") != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~FullFileSystem() {
    if (mounted_) ::umount2(directory_.String().c_str(), MNT_DETACH);
  }
  const std::string& whyNot() const { return why_; }
  const fs::path& Path() const { return directory_.Path(); }
  // Takes every block that is left.
  void Fill() {
    const ShellRun run = RunShell(Path(), "cat /dev/zero > filler 2>/dev/null; true");
    EXPECT_EQ(run.status, 0);
  }

 private:
  ScratchDirectory directory_;
  bool mounted_ = false;
  std::string why_;
};

// A link another user made in a shared sticky folder (as /tmp) is never
// followed to write, as the trace, the emulated flash or the backup's
// folder, even where the kernel's protected_symlinks is off; a link of the
// caller's own is. Needs root, to make a link as another user.
TEST(NamedFiles, ALinkAnotherUserPlantedInASharedFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link as another user";
  const char* kPlant =
      "mkdir -m 1777 S && ln -s ../victim S/L && ln -s .. S/D && echo theirs > S/F && "
      "chown -h nobody S/L S/D S/F";
  const struct {
    const char* command;
    const char* message;
  } cases[] = {
      {"$CLI info --simulate --trace S/L", "the trace file: '"},
      {"$CLI update --virtual-time --simulate=image=S/L", "the flash image of --simulate: '"},
      {"$CLI backup S/D/X --simulate", "the backup file: '"},
      {"$CLI info --simulate --trace S/F", "belongs to user 65534 in the shared folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ScratchDirectory directory;
    WriteBytes(directory.Path() / "victim", FactoryFlash());
    ASSERT_EQ(RunShell(directory.Path(), kPlant).status, 0);
    const auto before = Snapshot(directory.Path());
    const ShellRun run = RunShell(directory.Path(), c.command);
    EXPECT_EQ(run.status, kExitUsage) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("user 65534"), std::string::npos) << run.err;
    EXPECT_EQ(Snapshot(directory.Path()), before);
  }
  // The caller's own link in the same folder is followed.
  ScratchDirectory directory;
  WriteBytes(directory.Path() / "victim", FactoryFlash());
  ASSERT_EQ(RunShell(directory.Path(), "mkdir -m 1777 S && ln -s ../victim S/L").status, 0);
  const ShellRun run = RunShell(directory.Path(), "$CLI update --virtual-time --simulate=image=S/L");
  EXPECT_EQ(run.status, kExitSuccess) << run.err;
  EXPECT_NE(FileText(directory.Path() / "victim"), FactoryFlash()) << "the update reached the file";
}

TEST(NamedFiles, AFullFileSystemLosesNothing) {
  FullFileSystem full;
  if (!full.whyNot().empty()) GTEST_SKIP() << full.whyNot();
  WriteBytes(full.Path() / "F", FactoryFlash());
  WriteBytes(full.Path() / "T", "an earlier trace\n");
  full.Fill();
  const auto before = Snapshot(full.Path());
  struct Case {
    const char* command;
    const char* message;
  };
  const Case cases[] = {
      // The flash is written back whole or not at all.
      {"$CLI update --simulate=image=F --virtual-time", "flash image: cannot"},
      {"$CLI backup X --simulate", "cannot"},
      {"$CLI info --simulate --trace T2", "cannot write trace file 'T2': No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ShellRun run = RunShell(full.Path(), c.command);
    EXPECT_EQ(run.status, kExitFailure) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    auto after = Snapshot(full.Path());
    // An empty trace may stay where it could not be written; nothing else.
    if (after.count("T2")) after.erase("T2");
    EXPECT_EQ(after, before);
    std::error_code ignored;
    fs::remove(full.Path() / "T2", ignored);
  }
}

// The check itself refuses output that is not UTF-8.
TEST(NamedFiles, TheSchemaCheckRefusesTextThatIsNotUtf8) {
  const fs::path tools = fs::path(TORVANE_SOURCE_DIR) / "tools" / "validate_json.py";
  const fs::path schemas = fs::path(TORVANE_SOURCE_DIR) / "docs" / "schema";
  ScratchDirectory directory;
  if (RunShell(directory.Path(), "python3 -c 'import jsonschema'").status != 0) {
    GTEST_SKIP() << "python3-jsonschema is not installed";
  }
  const std::string check = "python3 '" + tools.string() + "' '" + schemas.string() + "' info";
  const struct {
    const char* name;
    const char* printed;  // printf's format
    int status;
  } cases[] = {
      {"valid", R"({"type": "info", "exit-status": 1, "error": "\\udcff"})", 0},
      {"raw byte", R"({"type": "info", "exit-status": 1, "error": "\377"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShellRun run =
        RunShell(directory.Path(), std::string("printf '") + c.printed + "' | " + check);
    EXPECT_EQ(run.status, c.status) << run.err;
  }
}

TEST(NamedFiles, TheJsonOfEveryCommandFitsItsSchema) {
  const fs::path tools = fs::path(TORVANE_SOURCE_DIR) / "tools" / "validate_json.py";
  const fs::path schemas = fs::path(TORVANE_SOURCE_DIR) / "docs" / "schema";
  ScratchDirectory probe;
  if (RunShell(probe.Path(), "python3 -c 'import jsonschema'").status != 0) {
    GTEST_SKIP() << "python3-jsonschema is not installed";
  }
  ScratchDirectory directory;
  WriteBytes(directory.Path() / "B", UpdatedFlash());
  WriteBytes(directory.Path() / "X", "exists");
  const auto descriptors = fakes::CameraDescriptors({fakes::VideoFunctionSpec{}});
  const std::string bytes(descriptors.begin(), descriptors.end());
  WriteBytes(directory.Path() / "descriptors", bytes);
  WriteBytes(directory.Path() / "cut", bytes.substr(0, 80));
  struct Case {
    const char* schema;
    const char* command;
    int status;
  };
  const Case cases[] = {
      {"update", "update --json --simulate --virtual-time", kExitSuccess},
      {"update", "update --json --simulate=version=0x13201 --virtual-time", kExitFinished},
      {"update", "update --json --simulate=unplug=200 --virtual-time", kExitFailure},
      {"update", "update --json --simulate=unplug=900 --virtual-time", kExitFailure},
      {"update", "update --json --simulate=fail=3 --virtual-time", kExitFailure},
      {"update", "update --json --simulate=bind=fail", kExitFailure},
      {"update", "update --json --simulate=chip=0x93,part=0x78 --virtual-time", kExitFinished},
      {"update", "update --all --json --simulate --simulate=unplug=300 --virtual-time",
       kExitFailure},
      {"update", "update --all --json --simulate=bind=fail", kExitFailure},
      {"update",
       "update --all --jobs 4 --json --simulate --simulate=chip=0x85 --simulate=unplug=300 "
       "--simulate=version=0x13201 --virtual-time",
       kExitFailure},
      {"update", "update --json --backup X --simulate", kExitFailure},
      {"update", "update --json --backup new --simulate=unplug=20", kExitFailure},
      {"update", "update --json --backup new2 --simulate --virtual-time", kExitSuccess},
      {"info", "info --json --simulate", kExitSuccess},
      {"info", "info --json --simulate=chip=0x93,part=0x78,binding=both", kExitSuccess},
      {"info", "info --json --simulate=unplug=12", kExitFailure},
      {"info", "info --json --simulate=bind=fail", kExitFailure},
      {"list", "list --json --simulate --simulate=bind=fail --simulate=binding=none", kExitSuccess},
      {"list", "list --json --simulate=unplug=1", kExitSuccess},
      {"backup", "backup new3 --json --simulate", kExitSuccess},
      {"backup", "backup X --json --simulate", kExitFailure},
      {"backup", "backup new4 --json --simulate=unplug=20", kExitFailure},
      {"backup", "backup new5 --json --simulate=bind=fail", kExitFailure},
      {"topology", "topology --json --descriptors descriptors", kExitSuccess},
      {"topology", "topology --json --descriptors cut", kExitSuccess},
      // After the updates above: their entries, from the test's own history.
      {"history", "history --json", kExitSuccess},
      {"history", "history --json --device TVEMU0001", kExitSuccess},
      // verify, equal (new3 is the camera's backup above) and not, and each
      // way it fails.
      {"verify", "verify new3 --json --simulate", kExitSuccess},
      {"verify", "verify B --json --simulate", kExitFailure},
      {"verify", "verify missing --json --simulate", kExitFailure},
      {"verify", "verify new3 --json --simulate=bind=fail", kExitFailure},
      {"verify", "verify new3 --json --simulate=unplug=20", kExitFailure},
      // A file of the run that cannot be written after the result is made.
      {"info", "info --json --simulate --trace /dev/full", kExitFailure},
      {"verify", "verify new3 --json --simulate --trace /dev/full", kExitFailure},
      {"backup", "backup new6 --json --simulate --trace /dev/full", kExitFailure},
      {"update", "update --json --simulate --virtual-time --trace /dev/full", kExitFailure},
      {"update", "update --all --json --simulate --virtual-time --trace /dev/full", kExitFailure},
      // Before any camera: usage errors, files that cannot be read, numbers
      // that name no camera.
      {"info", "info --json --simulate --device 0", kExitUsage},
      {"info", "info --json --simulate --device 9999999", kExitFailure},
      {"update", "update --json --simulate --device 99999999999999999999999", kExitFailure},
      {"update", "update --json --simulate --bogus", kExitUsage},
      {"backup", "backup --json --simulate", kExitUsage},
      {"verify", "verify --json --simulate", kExitUsage},
      {"list", "list --json --simulate --trace", kExitUsage},
      {"topology", "topology --json --simulate", kExitUsage},
      {"topology", "topology --json --descriptors missing", kExitFailure},
      {"history", "history --json --device 1", kExitUsage},
      // Names that are not UTF-8 still make valid UTF-8 JSON.
      {"backup", "backup \"$(printf 'x\\377\\300.bin')\" --json --simulate", kExitSuccess},
      {"verify", "verify \"$(printf 'x\\377\\300.bin')\" --json --simulate", kExitSuccess},
      {"backup", "backup \"$(printf 'x\\377\\300.bin')\" --json --simulate", kExitFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ShellRun run = RunShell(directory.Path(), std::string("$CLI ") + c.command + " >json");
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string json = FileText(directory.Path() / "json");
    const bool lines = std::string(c.schema) == "update" || std::string(c.schema) == "history";
    const ShellRun check = RunShell(directory.Path(), "python3 '" + tools.string() + "' '" +
                                                     schemas.string() + "' " + c.schema +
                                                     (lines ? " --lines" : "") +
                                                     " <json");
    EXPECT_EQ(check.status, 0) << check.err << json;
    // The result (or the one object) ends with the process's own status;
    // only a listing (an array) has none.
    if (json.rfind("[", 0) != 0) {
      const auto last = json.rfind("\"exit-status\": ");
      ASSERT_NE(last, std::string::npos) << json;
      EXPECT_EQ(std::atoi(json.c_str() + last + 15), c.status) << json;
    }
  }
}

}  // namespace
}  // namespace torvane

#endif  // _WIN32
