// torvane-cli as a process under the signals that end programs and with a
// reader that goes away: a write to the camera's flash, once begun, is
// finished, and the flash file shows either the untouched camera or the
// whole update.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/cli_run.h"
#include "app/flash_write_guard.h"
#include "emulator/emulated_camera.h"
#include "support/scratch_directory.h"

namespace torvane {
namespace {

using clitest::Bytes;
using clitest::ReadBytes;
using clitest::WriteBytes;

Bytes ConfirmedAxImage() { return clitest::ConfirmedImage(0xA3, 0x79); }

// One torvane-cli with its standard output and error on pipes.
class CliProcess {
 public:
  explicit CliProcess(const std::vector<std::string>& args) {
    // The program's history goes to a folder of the test's own, also where
    // the test runs outside ctest (which names one).
    const char* history = std::getenv("TORVANE_HISTORY");
    const std::string historyFile =
        history ? std::string(history) : (history_.Path() / "history.jsonl").string();
    int outPipe[2];
    int errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // SIGQUIT's default action would leave a core file in the test's
      // working folder.
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::setenv("TORVANE_HISTORY", historyFile.c_str(), 1);
      ::dup2(outPipe[1], STDOUT_FILENO);
      ::dup2(errPipe[1], STDERR_FILENO);
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      ::close(errPipe[0]);
      ::close(errPipe[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(TORVANE_CLI_PATH));
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(TORVANE_CLI_PATH, argv.data());
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
  }
  ~CliProcess() {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds text; false at its end or after a
  // minute.
  bool ReadUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (out_ >= 0 && out.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out.find(text) != std::string::npos;
  }

  // The reader goes away, as head does after its lines.
  void CloseOutput() {
    ::close(out_);
    out_ = -1;
  }

  // Waits for the end (the emulated update takes a few seconds at most) and
  // collects standard error.
  int Wait() {
    char buffer[4096];
    while (out_ >= 0) {
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    for (;;) {
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n <= 0) break;
      err.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }

  std::string out;
  std::string err;

 private:
  fakes::ScratchDirectory history_;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool waited_ = false;
};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Every one of these ends a program by default; USR1 and ALRM stand for
// those that nobody expects to be held, ABRT and ILL for those that also
// stand for a fault of the program's own (held only when sent). (SEGV, BUS
// and FPE are held alike, but the sanitizer build's own handlers answer
// them before the write.)
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGABRT, SIGILL};

// A reader's lock on an emulated camera's flash file, which makes an update
// wait for it; the update's own open of the file, seen through inotify,
// tells that it has begun waiting.
class HeldByAReader {
 public:
  explicit HeldByAReader(const std::filesystem::path& flash) {
    fd_ = ::open(flash.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) ::flock(fd_, LOCK_SH);
    watch_ = ::inotify_init1(IN_CLOEXEC);
    if (watch_ >= 0) ::inotify_add_watch(watch_, flash.c_str(), IN_OPEN);
  }
  ~HeldByAReader() {
    if (fd_ >= 0) ::close(fd_);
    if (watch_ >= 0) ::close(watch_);
  }
  HeldByAReader(const HeldByAReader&) = delete;
  HeldByAReader& operator=(const HeldByAReader&) = delete;
  // Blocks until another process opens the file.
  bool AwaitOpen() {
    alignas(inotify_event) char events[4096];
    return fd_ >= 0 && watch_ >= 0 && ::read(watch_, events, sizeof events) > 0;
  }

 private:
  int fd_ = -1;
  int watch_ = -1;
};
constexpr const char* kFinishing = "finishing the write to the camera's flash first";

class CliSignals : public ::testing::TestWithParam<int> {};

// Before the first write the program ends as asked and the camera is as it
// was; during the write the signal waits, is answered once, the update
// completes, and then the program ends by that signal; after it the camera
// holds the whole update however the program ends.
TEST_P(CliSignals, NeverEndTheProgramHalfwayThroughTheWrite) {
  const int signal = GetParam();
  fakes::ScratchDirectory directory;
  const auto flash = directory.Path() / "flash.bin";
  const Bytes before = emulator::FactoryFlash(0xA3, 0x89, 0x12801, 0x00);
  const std::string spec = "--simulate=flash=slow,image=" + flash.string();

  {
    SCOPED_TRACE("before the write");
    WriteBytes(flash, before);
    // The update waits for a reader of the camera before it reads it.
    HeldByAReader reader(flash);
    CliProcess cli({"update", spec});
    ASSERT_TRUE(reader.AwaitOpen());
    ::kill(cli.pid(), signal);
    const int status = cli.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << cli.out;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(ReadBytes(flash), before);
  }
  {
    SCOPED_TRACE("during the write");
    WriteBytes(flash, before);
    CliProcess cli({"update", spec});
    ASSERT_TRUE(cli.ReadUntil("Downloading ...")) << cli.out;
    ::kill(cli.pid(), signal);
    ::kill(cli.pid(), signal);
    const int status = cli.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited " << WEXITSTATUS(status) << ": " << cli.err;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(Count(cli.err, kFinishing), 1u) << cli.err;
    EXPECT_NE(cli.out.find("Update completed,please reboot your system."), std::string::npos);
    EXPECT_EQ(ReadBytes(flash), ConfirmedAxImage());
  }
  {
    SCOPED_TRACE("after the write");
    WriteBytes(flash, before);
    CliProcess cli({"update", "--json", spec});
    ASSERT_TRUE(cli.ReadUntil("Update completed")) << cli.out;
    ::kill(cli.pid(), signal);
    const int status = cli.Wait();
    // What the write leaves to do is done before the signal is answered:
    // the result line, and the emulated camera's flash in its file. (The
    // program may have ended by itself before the signal came.) However
    // the signal falls, the process ends as its result says: by the signal
    // (128 + N) when it came before the result, else with the result's 0.
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    EXPECT_NE(cli.out.find("\"type\": \"result\""), std::string::npos) << cli.out;
    const int reported = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    EXPECT_NE(cli.out.find("\"exit-status\": " + std::to_string(reported) + ","),
              std::string::npos)
        << cli.out;
    EXPECT_EQ(ReadBytes(flash), ConfirmedAxImage());
  }
}

INSTANTIATE_TEST_SUITE_P(EachTerminationSignal, CliSignals, ::testing::ValuesIn(kSignals),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param));
                         });

// Four slow cameras, a signal once the first download runs: the cameras
// being written complete, none is started after it, and the program ends
// by the signal. With --jobs 2 both threads are on their first camera when
// the first download starts, so cameras 3 and 4 are never touched; one
// after the other, only camera 1 is. The JSON summary reports the status
// the process ends with.
TEST(CliSignals, UpdateAllStartsNoCameraAfterARequestAndEndsByIt) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::size_t mayComplete;  // cameras 1..N may be written
  };
  const Case cases[] = {
      {"--jobs 2", {"--all", "--jobs", "2"}, 2},
      {"one after the other", {"--all", "--json"}, 1},
  };
  const Bytes before = emulator::FactoryFlash(0xA3, 0x89, 0x12801, 0x00);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ScratchDirectory directory;
    std::vector<std::string> args = {"update"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (int i = 1; i <= 4; ++i) {
      const auto flash = directory.Path() / ("flash" + std::to_string(i) + ".bin");
      WriteBytes(flash, before);
      args.push_back("--simulate=flash=slow,image=" + flash.string());
    }
    CliProcess cli(args);
    ASSERT_TRUE(cli.ReadUntil("Downloading ...")) << cli.out;
    ::kill(cli.pid(), SIGTERM);
    const int status = cli.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited " << WEXITSTATUS(status) << ": " << cli.err;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    std::size_t written = 0;
    for (std::size_t i = 1; i <= 4; ++i) {
      const Bytes after = ReadBytes(directory.Path() / ("flash" + std::to_string(i) + ".bin"));
      if (i > c.mayComplete) {
        EXPECT_EQ(after, before) << "camera " << i << " was started after the request";
      } else {
        EXPECT_TRUE(after == ConfirmedAxImage() || after == before) << "camera " << i;
      }
      written += after == ConfirmedAxImage();
    }
    EXPECT_GE(written, 1u) << "the camera being written completes";
    EXPECT_NE(cli.err.find("cameras were not started and are as they were"), std::string::npos)
        << cli.err;
    if (c.options.back() == "--json") {
      // The cameras left alone count as not started.
      const std::size_t summary = cli.out.find("{\"type\": \"summary\", \"cameras\": 4, ");
      ASSERT_NE(summary, std::string::npos) << cli.out;
      const std::string line = cli.out.substr(summary, cli.out.find('\n', summary) - summary);
      EXPECT_NE(line.find("\"not-started\": "), std::string::npos) << line;
      EXPECT_NE(line.find("\"exit-status\": 143}"), std::string::npos) << line;
    }
  }
}

// Under --jobs the hold lasts until the last writer leaves, not the first:
// a signal between the two is held. Run in a child, which the signal would
// end if it were not.
TEST(FlashWriteGuard, HoldsUntilTheLastOfSeveralWritersLeaves) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SystemFlashWriteGuard guard("test");
    guard.Enter();
    std::thread second([&] {
      guard.Enter();  // the second writer
    });
    second.join();
    guard.Leave();  // the first writer is done; the second still writes
    ::kill(::getpid(), SIGTERM);
    const bool held = SystemFlashWriteGuard::TerminationRequested();
    guard.Leave();
    ::_exit(held ? 42 : 43);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

// A reader that leaves after the first line (| head -1) neither ends the
// update nor loses it.
TEST(CliOutput, AReaderThatGoesAwayLeavesACompletedUpdate) {
  fakes::ScratchDirectory directory;
  const auto flash = directory.Path() / "flash.bin";
  WriteBytes(flash, emulator::FactoryFlash(0xA3, 0x89, 0x12801, 0x00));
  CliProcess cli({"update", "--simulate=image=" + flash.string()});
  ASSERT_TRUE(cli.ReadUntil("\n")) << cli.out;
  cli.CloseOutput();
  const int status = cli.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(ReadBytes(flash), ConfirmedAxImage());
}


// Without a system bus nothing keeps the machine from sleeping: the update
// goes on and says so, once a run, on standard error.
TEST(CliOutput, AnUpdateWithoutASystemBusGoesOnAndSaysSleepIsNotHeldOff) {
  fakes::ScratchDirectory directory;
  const auto first = directory.Path() / "first.bin";
  const auto second = directory.Path() / "second.bin";
  const std::string noBus = "unix:path=" + (directory.Path() / "no-bus").string();
  const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string kept = before ? before : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str(), 1);
  CliProcess cli({"update", "--all", "--virtual-time", "--simulate=image=" + first.string(),
                  "--simulate=image=" + second.string()});
  const int status = cli.Wait();
  if (before) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << cli.err;
  EXPECT_EQ(ReadBytes(first), ConfirmedAxImage());
  EXPECT_EQ(ReadBytes(second), ConfirmedAxImage());
  const std::string notice = "torvane-cli: the machine is not kept from sleeping";
  std::size_t count = 0;
  for (std::size_t at = cli.err.find(notice); at != std::string::npos;
       at = cli.err.find(notice, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << cli.err;
  EXPECT_NE(cli.err.find("no system bus"), std::string::npos) << cli.err;
  EXPECT_EQ(cli.out.find(notice), std::string::npos) << cli.out;
}

}  // namespace
}  // namespace torvane
