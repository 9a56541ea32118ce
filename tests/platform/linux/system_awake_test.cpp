// The logind inhibitor against a bus of the test's own: a dbus-daemon
// started in a scratch directory (named by DBUS_SYSTEM_BUS_ADDRESS) with a
// stand-in logind on it that answers as each case says. The lock is a
// pipe's read end; the stand-in holds the write end, which reports an error
// once no copy of the read end is left anywhere: the handshake for "the
// lock was released".
#include "platform/system_awake.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch_directory.h"

namespace torvane {
namespace {

constexpr const char* kWhy = "writing the camera's flash";
// The client's wait where the bus answers: only a broken client meets it,
// so it is long enough for a loaded machine.
constexpr std::uint32_t kClientWait = 20000;
// Where nothing answers the client always waits this out; no outcome
// depends on it, but the stand-in must see the call first.
constexpr std::uint32_t kSilentWait = 1000;
// How long the test waits for a line from a process it started; only a
// broken process meets it.
constexpr int kPatienceMs = 60000;

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Notes final : public DiagnosticSink {
 public:
  void Note(const std::string& text) override { notes.push_back(text); }
  std::vector<std::string> notes;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string candidate = path.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// A process the test started, with its stdin and stdout on pipes and its
// stderr in a file. It dies with the test's process.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    Fd childIn(in[0]);
    Fd childOut(out[1]);
    toChild_ = Fd(in[1]);
    fromChild_ = Fd(out[0]);
    const Fd err(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      if (::dup2(childIn.get(), 0) < 0 || ::dup2(childOut.get(), 1) < 0 ||
          (err.get() >= 0 && ::dup2(err.get(), 2) < 0)) {
        ::_exit(126);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line the child writes, without its newline; nullopt at its
  // end or when patience runs out.
  std::optional<std::string> Line() {
    for (;;) {
      const std::size_t end = input_.find('\n');
      if (end != std::string::npos) {
        std::string line = input_.substr(0, end);
        input_.erase(0, end + 1);
        return line;
      }
      pollfd p{fromChild_.get(), POLLIN, 0};
      if (::poll(&p, 1, kPatienceMs) != 1) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::read(fromChild_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      input_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  bool Tell(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(toChild_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  std::optional<std::string> Ask(const std::string& line) {
    if (!Tell(line)) return std::nullopt;
    return Line();
  }

  // Closes the child's stdin and waits for it to end by itself (what a
  // sanitizer finds at its exit shows in the status); one that does not
  // end within patience is killed. The exit status, or -1.
  int Finish() {
    toChild_.Reset();
    while (Line()) {
    }
    if (pid_ <= 0) return -1;
    pollfd p{fromChild_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ::kill(pid_, SIGKILL);
    return Wait();
  }

 private:
  int Wait() {
    int status = 0;
    const pid_t waited = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  Fd toChild_;
  Fd fromChild_;
  std::string input_;
};

// A bus of the test's own, listening on a socket in its scratch directory.
class TestBus {
 public:
  explicit TestBus(const fakes::ScratchDirectory& scratch) {
    const std::string daemon = FindProgram("dbus-daemon");
    if (daemon.empty()) {
      problem_ = "no dbus-daemon on PATH (Debian: apt install dbus-daemon)";
      return;
    }
    const std::string socket = scratch.String() + "/bus";
    if (socket.size() >= sizeof(sockaddr_un::sun_path)) {
      problem_ = "the scratch directory's path is too long for a socket: " + socket;
      return;
    }
    const std::filesystem::path config = scratch.WriteFile(
        "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:path=" + socket + "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n");
    log_ = scratch.Path() / "dbus-daemon.log";
    daemon_.emplace(std::vector<std::string>{daemon, "--config-file=" + config.string(), "--nofork",
                                             "--nopidfile", "--nosyslog", "--print-address=1"},
                    log_);
    // The daemon prints its address once it listens.
    const std::optional<std::string> address = daemon_->Line();
    if (!address || address->rfind("unix:", 0) != 0) {
      problem_ = "dbus-daemon did not start: " + fakes::FileText(log_);
      return;
    }
    address_ = *address;
  }
  // Empty once the bus runs.
  const std::string& problem() const { return problem_; }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path log_;
  std::optional<Child> daemon_;
  std::string problem_;
  std::string address_;
};

// The stand-in logind on a bus, in one of its modes.
class StandIn {
 public:
  StandIn(const TestBus& bus, const fakes::ScratchDirectory& scratch, const std::string& mode)
      : log_(scratch.Path() / ("logind-" + mode + ".log")),
        child_({TORVANE_STAND_IN_LOGIND, bus.address(), mode}, log_) {
    ready_ = child_.Line() == std::optional<std::string>("ready");
  }

  bool ready() const { return ready_; }
  std::string log() const { return fakes::FileText(log_); }
  std::optional<std::string> Line() { return child_.Line(); }
  std::optional<std::string> Ask(const std::string& command) { return child_.Ask(command); }
  int Finish() { return child_.Finish(); }

 private:
  std::filesystem::path log_;
  Child child_;
  bool ready_ = false;
};

const std::string kInhibitCall =
    std::string("inhibit\tshutdown:sleep\ttorvane\t") + kWhy + "\tblock";

TEST(StayAwake, HoldsLogindsLockWhileItLivesAndReleasesItAfter) {
  fakes::ScratchDirectory scratch;
  TestBus bus(scratch);
  ASSERT_EQ(bus.problem(), "");
  StandIn logind(bus, scratch, "lock");
  ASSERT_TRUE(logind.ready()) << logind.log();
  const ScopedEnvironment address("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  Notes notes;
  {
    const StayAwake awake(kWhy, &notes, kClientWait);
    EXPECT_TRUE(awake.held());
    EXPECT_EQ(logind.Line(), kInhibitCall);
    EXPECT_EQ(logind.Ask("state"), "held");
  }
  EXPECT_EQ(logind.Ask("await-release"), "released");
  EXPECT_EQ(notes.notes, std::vector<std::string>{"logind inhibitor held (shutdown:sleep, block)"});
  EXPECT_EQ(logind.Finish(), 0) << logind.log();
}

struct RefusalCase {
  const char* name;
  const char* mode;  // the stand-in's, or nullptr for no stand-in at all
  bool callArrives;  // whether the stand-in sees the call
  const char* note;  // part of the note the refusal leaves
};

class StayAwakeRefused : public ::testing::TestWithParam<RefusalCase> {};

// However logind fails, the constructor returns, holds nothing, keeps no
// descriptor, and says why.
TEST_P(StayAwakeRefused, HoldsNothingAndSaysWhy) {
  const RefusalCase& c = GetParam();
  fakes::ScratchDirectory scratch;
  TestBus bus(scratch);
  ASSERT_EQ(bus.problem(), "");
  std::optional<StandIn> logind;
  if (c.mode) {
    logind.emplace(bus, scratch, c.mode);
    ASSERT_TRUE(logind->ready()) << logind->log();
  }
  const ScopedEnvironment address("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  Notes notes;
  const bool silent = std::string(c.mode ? c.mode : "") == "silent";
  const StayAwake awake(kWhy, &notes, silent ? kSilentWait : kClientWait);
  EXPECT_FALSE(awake.held());
  ASSERT_EQ(notes.notes.size(), 1u);
  EXPECT_NE(notes.notes[0].find("no logind inhibitor, nothing inhibited: "), std::string::npos)
      << notes.notes[0];
  EXPECT_NE(notes.notes[0].find(c.note), std::string::npos) << notes.notes[0];
  if (logind) {
    if (c.callArrives) {
      EXPECT_EQ(logind->Line(), kInhibitCall);
    }
    EXPECT_EQ(logind->Ask("state"), "none");
    EXPECT_EQ(logind->Finish(), 0) << logind->log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StayAwakeRefused,
    ::testing::Values(
        RefusalCase{"NoLogind", nullptr, false, "logind is not on the system bus"},
        RefusalCase{"NameNotOwned", "absent", false, "logind is not on the system bus"},
        RefusalCase{"NeverAnswers", "silent", true, "the bus did not answer in time"},
        RefusalCase{"AccessDenied", "refuse", true,
                    "logind refused: org.freedesktop.DBus.Error.AccessDenied (refused by the test)"},
        RefusalCase{"AnswerWithoutDescriptor", "no-fd", true, "answered without a descriptor"}),
    [](const ::testing::TestParamInfo<RefusalCase>& c) { return c.param.name; });

// Without a bus there is nothing to hold and nothing fails; a socket that
// takes the connection and never speaks is waited for no longer than asked.
TEST(StayAwake, WithoutASystemBusHoldsNothing) {
  fakes::ScratchDirectory scratch;
  const std::string mute = scratch.String() + "/mute";
  const Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  ASSERT_LT(mute.size(), sizeof where.sun_path);
  mute.copy(where.sun_path, mute.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  const struct {
    std::string address;
    std::uint32_t wait;
    const char* note;
  } cases[] = {
      {"unix:path=" + scratch.String() + "/no_such_socket", kClientWait, "no system bus at unix:path="},
      {"unix:abstract=" + scratch.String() + "/no_such_socket", kClientWait, "no system bus at"},
      {"unix:path=%zz", kClientWait, "no system bus at unix:path=%zz"},
      {"tcp:host=127.0.0.1,port=1", kClientWait, "system bus at tcp:host=127.0.0.1,port=1"},
      {"unix:path=" + mute, kSilentWait, "the bus did not answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const ScopedEnvironment address("DBUS_SYSTEM_BUS_ADDRESS", c.address);
    Notes notes;
    const StayAwake awake(kWhy, &notes, c.wait);
    EXPECT_FALSE(awake.held());
    ASSERT_EQ(notes.notes.size(), 1u);
    EXPECT_NE(notes.notes[0].find("no logind inhibitor, nothing inhibited: "), std::string::npos)
        << notes.notes[0];
    EXPECT_NE(notes.notes[0].find(c.note), std::string::npos) << notes.notes[0];
  }
  const ScopedEnvironment address("DBUS_SYSTEM_BUS_ADDRESS", cases[0].address);
  const StayAwake quiet(kWhy, nullptr, kClientWait);
  EXPECT_FALSE(quiet.held());
}

}  // namespace
}  // namespace torvane
