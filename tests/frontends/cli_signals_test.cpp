// torvane-cli as a process under the signals that end programs and with a
// reader that goes away: a write to the camera's flash, once begun, is
// finished, and the flash file shows either the untouched camera or the
// whole update.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/cli_run.h"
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
    int outPipe[2];
    int errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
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

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr const char* kFinishing = "finishing the write to the camera's flash first";

class CliSignals : public ::testing::TestWithParam<int> {};

// Before the first write the program ends as asked and the camera is as it
// was; during the write the signal waits, is answered once, and the update
// completes; after it the camera holds the whole update however the program
// ends.
TEST_P(CliSignals, NeverEndTheProgramHalfwayThroughTheWrite) {
  const int signal = GetParam();
  fakes::ScratchDirectory directory;
  const auto flash = directory.Path() / "flash.bin";
  const Bytes before = emulator::FactoryFlash(0xA3, 0x89, 0x12801, 0x00);
  const std::string spec = "--simulate=flash=slow,image=" + flash.string();

  {
    SCOPED_TRACE("before the write");
    WriteBytes(flash, before);
    CliProcess cli({"update", spec});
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
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << cli.err;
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
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    // The emulated camera's flash reaches its file as the program ends: one
    // ended before that leaves the file as an untouched camera's, which the
    // next update takes; never a file cut off.
    const Bytes after = ReadBytes(flash);
    EXPECT_TRUE(after == ConfirmedAxImage() || after == before);
  }
}

INSTANTIATE_TEST_SUITE_P(EachTerminationSignal, CliSignals, ::testing::ValuesIn(kSignals),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param));
                         });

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

}  // namespace
}  // namespace torvane
