// The update history: what one write appends, appends that run at once or
// after a crash, the size bound, links, and `torvane-cli history`.
#ifndef _WIN32

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/history.h"
#include "app/outcome.h"
#include "app/sha256.h"
#include "support/scratch_directory.h"
#include "cli_run.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using namespace clitest;
using fakes::FileText;
using fakes::ScratchDirectory;

// Each test's history lies in its own folder: TORVANE_HISTORY points there
// while the test runs, and back where the runner set it afterwards.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* previous = std::getenv("TORVANE_HISTORY")) previous_ = previous;
    path_ = (directory_.Path() / "state" / "history.jsonl").string();
    ::setenv("TORVANE_HISTORY", path_.c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("TORVANE_HISTORY", previous_->c_str(), 1);
    } else {
      ::unsetenv("TORVANE_HISTORY");
    }
  }
  std::vector<HistoryEntry> Entries() const {
    std::vector<HistoryEntry> entries;
    std::string error;
    EXPECT_TRUE(ReadHistory(path_, &entries, &error)) << error;
    return entries;
  }
  static HistoryEntry Entry(const std::string& host) {
    HistoryEntry entry;
    entry.time = HistoryTimeNow();
    entry.host = host;
    entry.operation = "update";
    entry.outcome = "completed";
    return entry;
  }

  ScratchDirectory directory_;
  std::string path_;
  std::optional<std::string> previous_;
};

// "h12": prefix and n (built with +=, which GCC 12 at -O3 does not
// misread as overlapping copies).
std::string Named(const std::string& prefix, int n) {
  std::string name = prefix;
  name += std::to_string(n);
  return name;
}

// The text after "reason: " on standard error.
std::string ReasonOf(const std::string& err) {
  const std::string marker = "torvane-cli: reason: ";
  const auto start = err.find(marker);
  if (start == std::string::npos) return "";
  const auto end = err.find('\n', start);
  return err.substr(start + marker.size(), end - start - marker.size());
}

TEST_F(History, EveryWriteAppendsOneEntryAndNothingElseDoes) {
  const auto camera = directory_.Path() / "camera.bin";
  const auto backup = directory_.Path() / "backup.bin";
  const std::string simulate = "--simulate=image=" + camera.string();
  struct Case {
    const char* name;
    Args args;
    int status;
    std::size_t entries;  // after the run
    const char* operation;
    const char* outcome;
    const char* before;
    const char* after;
    bool backup;
  };
  const Case cases[] = {
      {"update with a backup", {"update", simulate, "--backup", backup.string(), "--virtual-time"},
       kExitSuccess, 1, "update", "completed", "0x12801", "0x13201", true},
      {"up to date: nothing written", {"update", simulate, "--virtual-time"}, kExitFinished, 1,
       nullptr, nullptr, nullptr, nullptr, false},
      // The restore's verification proves the version it wrote.
      {"restore", {"restore", backup.string(), simulate}, kExitSuccess, 2, "restore", "restored",
       "", "0x12801", false},
      {"a write cut off", {"update", simulate + ",unplug=900", "--virtual-time"}, kExitFailure, 3,
       "update", "download-failed", "0x12801", "", false},
      {"no camera: nothing written", {"update", "--simulate=bind=fail"}, kExitFailure, 3, nullptr,
       nullptr, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun run = RunCommand(c.args);
    ASSERT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(run.err.find("history:"), std::string::npos) << run.err;
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), c.entries);
    if (!c.operation) continue;
    const HistoryEntry& e = entries.back();
    EXPECT_EQ(e.operation, c.operation);
    EXPECT_EQ(e.outcome, c.outcome);
    EXPECT_EQ(e.versionBefore, c.before);
    EXPECT_EQ(e.versionAfter, c.after);
    EXPECT_EQ(e.host, HistoryHostName());
    EXPECT_EQ(e.name, "Emulated camera 1");
    EXPECT_EQ(e.usbId, "1209:0001");
    EXPECT_EQ(e.serial, "TVEMU0001");
    EXPECT_EQ(e.time.size(), 20u) << e.time;
    EXPECT_EQ(e.time.back(), 'Z') << e.time;
    // The reason is the one the user was told.
    EXPECT_EQ(e.reason, ReasonOf(run.err));
    EXPECT_EQ(e.outcome == "download-failed", !e.reason.empty());
    if (c.backup) {
      EXPECT_EQ(e.backupFile, backup.string());
      EXPECT_EQ(e.backupSha256, Sha256Hex(ReadBytes(backup)));
    } else {
      EXPECT_EQ(e.backupFile, "");
      EXPECT_EQ(e.backupSha256, "");
    }
  }
  // Made for the user alone.
  struct stat folder {};
  ASSERT_EQ(::stat((directory_.Path() / "state").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(History, UpdateAllRecordsEachWriteWithItsCameraNumber) {
  const CliRun run = RunCommand({"update", "--all", "--jobs", "2", "--simulate",
                                 "--simulate=version=0x13201", "--simulate", "--virtual-time"});
  // Two written, one up to date, none failed.
  ASSERT_EQ(run.status, kExitSuccess) << run.out << run.err;
  std::vector<std::size_t> numbers;
  for (const HistoryEntry& e : Entries()) numbers.push_back(e.number.value_or(0));
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::size_t>{1, 3}));
}

TEST_F(History, AHistoryThatCannotBeWrittenLeavesTheOutcomeAndIsSaidOnce) {
  // A regular file where the history's folder should be.
  const auto blocker = directory_.WriteFile("blocker", "x");
  ::setenv("TORVANE_HISTORY", (blocker / "history.jsonl").c_str(), 1);
  const CliRun run =
      RunCommand({"update", "--all", "--simulate", "--simulate", "--virtual-time"});
  EXPECT_EQ(run.status, kExitSuccess) << run.out << run.err;
  std::string said = "torvane-cli: history: cannot write ";
  said += (blocker / "history.jsonl").string();
  const auto first = run.err.find(said);
  ASSERT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(said, first + 1), std::string::npos) << run.err;
}

TEST_F(History, TwoProcessesAppendingAtOnceLoseNoLine) {
  constexpr int kEach = 300;
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (const char* who : {"a", "b"}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Both start together: each says it is ready and waits for the word.
      char byte = 'r';
      bool ok = ::write(ready[1], &byte, 1) == 1 && ::read(go[0], &byte, 1) == 1;
      for (int i = 0; ok && i < kEach; ++i) {
        std::string error;
        ok = AppendHistory(path_, Entry(Named(who, i)), &error);
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  char byte = 0;
  for (std::size_t i = 0; i < children.size(); ++i) ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const char word[2] = {'g', 'g'};
  ASSERT_EQ(::write(go[1], word, 2), 2);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  const auto entries = Entries();
  EXPECT_EQ(entries.size(), 2u * kEach);
  // Each writer's lines in its own order, none torn.
  int nextA = 0, nextB = 0;
  for (const HistoryEntry& e : entries) {
    int& next = e.host[0] == 'a' ? nextA : nextB;
    EXPECT_EQ(e.host.substr(1), std::to_string(next));
    ++next;
  }
  EXPECT_EQ(nextA, kEach);
  EXPECT_EQ(nextB, kEach);
}

TEST_F(History, ACutOffLastLineAndLinesThatAreNotJsonAreSkippedAndTheCutIsMended) {
  fs::create_directories(fs::path(path_).parent_path());
  const std::string good = HistoryJson(Entry("kept")) + "\n";
  const std::string cut = HistoryJson(Entry("cut")).substr(0, 40);
  WriteBytes(path_, Bytes());
  {
    const std::string text = good + "not json at all\n" + "{\"type\": \"history\"}\n" + cut;
    WriteBytes(path_, Bytes(text.begin(), text.end()));
  }
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].host, "kept");

  std::string error;
  ASSERT_TRUE(AppendHistory(path_, Entry("after"), &error)) << error;
  entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].host, "after");
  // The cut line ends where it was cut, the new one stands on its own.
  const std::string text = FileText(path_);
  EXPECT_NE(text.find(cut + "\n{"), std::string::npos) << text;
}

TEST_F(History, TheBoundDropsTheOldestHalfAndKeepsTheNewest) {
  constexpr std::size_t kBound = 4096;
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    std::string error;
    ASSERT_TRUE(AppendHistory(path_, Entry(Named("h", i)), &error, kBound)) << error;
    ASSERT_LE(fs::file_size(path_), kBound);
  }
  const auto entries = Entries();
  ASSERT_GE(entries.size(), 3u);
  // The newest entries, consecutive up to the last one written.
  const int first = kCount - static_cast<int>(entries.size());
  EXPECT_GT(first, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].host, Named("h", first + static_cast<int>(i)));
  }
  // Nothing is left beside it.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(path_).parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// A file grown far past the bound (by hand, or another program) is cut
// back from its end: only its last bytes are read, so its size costs no
// memory, and the file keeps its mode.
TEST_F(History, AFileFarPastTheBoundIsCutBackFromItsEnd) {
  constexpr std::size_t kBound = 4096;
  std::string error;
  ASSERT_TRUE(AppendHistory(path_, Entry("old"), &error, kBound)) << error;
  const std::string other = (fs::path(path_).parent_path() / "other.jsonl").string();
  ASSERT_TRUE(AppendHistory(other, Entry("tail"), &error, kBound)) << error;
  const std::string last = FileText(other);
  fs::remove(other);
  // A hole of 8 GiB, then one more entry: the reader must not take it in.
  fs::resize_file(path_, (std::uintmax_t{8} << 30));
  {
    std::ofstream file(path_, std::ios::binary | std::ios::app);
    file << "\n" << last;
  }
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  ASSERT_TRUE(AppendHistory(path_, Entry("new"), &error, kBound)) << error;
  EXPECT_LE(fs::file_size(path_), kBound);
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].host, "tail");
  EXPECT_EQ(entries[1].host, "new");
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(History, ALinkIsNeverFollowedAtTheFileItselfNorAPlantedOneOnTheWay) {
  const auto victim = directory_.WriteFile("victim", "untouched\n");
  fs::create_directories(fs::path(path_).parent_path());
  fs::create_symlink(victim, path_);
  std::string error;
  EXPECT_FALSE(AppendHistory(path_, Entry("x"), &error));
  EXPECT_NE(error.find("cannot write " + path_), std::string::npos) << error;
  EXPECT_EQ(FileText(victim), "untouched\n");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link as another user";
  // A folder link another user left in a shared sticky folder.
  const auto shared = directory_.Path() / "S";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directory(directory_.Path() / "elsewhere");
  fs::create_directory_symlink(directory_.Path() / "elsewhere", shared / "D");
  ASSERT_EQ(::lchown((shared / "D").c_str(), 65534, 65534), 0);
  const std::string planted = (shared / "D" / "history.jsonl").string();
  EXPECT_FALSE(AppendHistory(planted, Entry("x"), &error));
  EXPECT_NE(error.find("is a link that user 65534 made in the shared folder"), std::string::npos)
      << error;
  EXPECT_FALSE(fs::exists(directory_.Path() / "elsewhere" / "history.jsonl"));

  // Nor is the history read through a link another user planted there: its
  // entries would be someone else's.
  const auto theirs = directory_.Path() / "theirs.jsonl";
  ASSERT_TRUE(AppendHistory(theirs.string(), Entry("theirs"), &error)) << error;
  fs::create_symlink(theirs, shared / "h.jsonl");
  ASSERT_EQ(::lchown((shared / "h.jsonl").c_str(), 65534, 65534), 0);
  ::setenv("TORVANE_HISTORY", (shared / "h.jsonl").c_str(), 1);
  const CliRun run = RunCommand({"history"});
  EXPECT_EQ(run.status, kExitFailure);
  EXPECT_EQ(run.out.find("theirs"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("user 65534"), std::string::npos) << run.err;
}

TEST(HistoryPaths, RootUserAndOverride) {
  EXPECT_EQ(HistoryPathFor("/x/h", "/s", "/home/u", true), "/x/h");
  EXPECT_EQ(HistoryPathFor(nullptr, "/s", "/home/u", true), "/var/lib/torvane/history.jsonl");
  EXPECT_EQ(HistoryPathFor("", "/s", "/home/u", false), "/s/torvane/history.jsonl");
  EXPECT_EQ(HistoryPathFor(nullptr, "relative", "/home/u", false),
            "/home/u/.local/state/torvane/history.jsonl");
  EXPECT_EQ(HistoryPathFor(nullptr, nullptr, "/home/u", false),
            "/home/u/.local/state/torvane/history.jsonl");
}

// torvane-cli history through the real program: its text, --device and its
// JSON against docs/schema/history.json.
TEST_F(History, TheCommandShowsEntriesFiltersByCameraAndItsJsonFitsItsSchema) {
  const auto camera = directory_.Path() / "camera.bin";
  const std::string simulate = "--simulate=image=" + camera.string();
  ASSERT_EQ(RunCommand({"update", simulate, "--virtual-time"}).status, kExitSuccess);
  std::string second = "--simulate=unplug=900,image=";
  second += (directory_.Path() / "2.bin").string();
  ASSERT_EQ(RunCommand({"update", second, "--virtual-time"}).status, kExitFailure);
  // A name that is not UTF-8 still makes valid JSON.
  HistoryEntry odd = Entry("odd");
  odd.device = "/dev/video\xff";
  odd.serial = "OTHER";
  std::string error;
  ASSERT_TRUE(AppendHistory(path_, odd, &error)) << error;

  const CliRun text = RunCommand({"history"});
  EXPECT_EQ(text.status, kExitSuccess) << text.err;
  EXPECT_TRUE(Contains(text.out, "0x12801 -> 0x13201  completed")) << text.out;
  EXPECT_TRUE(Contains(text.out, "download-failed")) << text.out;

  struct Filter {
    const char* device;
    std::size_t lines;  // entries shown
  };
  // The name that is not UTF-8 comes back from the file byte for byte.
  for (const Filter& f : {Filter{"TVEMU0001", 2}, Filter{"1209:0001", 2}, Filter{"OTHER", 1},
                          Filter{"ffff:ffff", 0}, Filter{"/dev/video\xff", 1}}) {
    SCOPED_TRACE(f.device);
    const CliRun run = RunCommand({"history", "--json", "--device", f.device});
    EXPECT_EQ(run.status, kExitSuccess) << run.err;
    EXPECT_TRUE(Contains(run.out, "\"entries\": " + std::to_string(f.lines))) << run.out;
  }
  EXPECT_EQ(RunCommand({"history", "--device", "1"}).status, kExitUsage);
  EXPECT_EQ(RunCommand({"history", "--simulate"}).status, kExitUsage);

  const fs::path tools = fs::path(TORVANE_SOURCE_DIR) / "tools" / "validate_json.py";
  const fs::path schemas = fs::path(TORVANE_SOURCE_DIR) / "docs" / "schema";
  if (std::system("python3 -c 'import jsonschema' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-jsonschema is not installed";
  }
  const auto output = directory_.Path() / "json";
  const std::string command = std::string("'") + TORVANE_CLI_PROGRAM + "' history --json >'" +
                              output.string() + "' && python3 '" + tools.string() + "' '" +
                              schemas.string() + "' history --lines <'" + output.string() + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << FileText(output);
  // Every line of the file itself fits it too.
  const std::string file = "python3 '" + tools.string() + "' '" + schemas.string() +
                           "' history --lines <'" + path_ + "'";
  EXPECT_EQ(std::system(file.c_str()), 0) << FileText(path_);
}

}  // namespace
}  // namespace torvane

#endif  // _WIN32
