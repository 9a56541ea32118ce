// The logind inhibitor against a system bus of the test's own: a socket in
// a scratch directory, named by DBUS_SYSTEM_BUS_ADDRESS, served by a thread
// that plays the bus and logind as each case says. The lock is a pipe's
// write end: the pipe's reader sees end of file once every copy is closed.
#include "platform/system_awake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/dbus_wire.h"
#include "platform/linux/unique_fd.h"
#include "support/scratch_directory.h"

namespace torvane {
namespace {

// The client's wait where the bus answers: only a broken client meets it,
// so it is long enough for a loaded machine. Where the bus never answers the
// client always waits it out, so that wait is short; no outcome there
// depends on it.
constexpr std::uint32_t kClientWait = 10000;
constexpr std::uint32_t kSilentBusWait = 100;
// How long the fake bus waits for the client before it gives up; only a
// broken client meets it.
constexpr int kBusPatience = 30000;

// Sets one environment variable for a scope and puts back what was there.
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
  std::string All() const {
    std::string all;
    for (const std::string& n : notes) all += n + "\n";
    return all;
  }
  std::vector<std::string> notes;
};

enum class Auth { kAccept, kReject, kNoDescriptors };

enum class Answer {
  kLock,               // a return carrying the pipe's write end
  kLockBigEndian,      // the same in big-endian order
  kHelloRefused,       // the bus answers Hello with an error
  kAccessDenied,       // logind answers with an error
  kNoDescriptor,       // signature "h" but no descriptor with it
  kIndexPastTheFds,    // a descriptor, but the body names another
  kWrongSignature,     // a descriptor, but the body is a string
  kTruncated,          // half the answer, then the connection closes
  kGarbage,            // bytes that are no message
  kOversized,          // a header announcing a body past any limit
  kSilent,             // the call is read and never answered
  kChatter,            // signals without end instead of an answer
};

// What the fake bus saw.
struct Seen {
  std::string auth;
  bool inhibitRead = false;
  dbus::Header inhibit;
  std::vector<std::string> inhibitBody;
};

class FakeSystemBus {
 public:
  FakeSystemBus(const std::string& socketPath, Auth auth, Answer answer)
      : auth_(auth), answer_(answer) {
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    int pipeEnds[2];
    if (listener_.get() < 0 || socketPath.size() >= sizeof address.sun_path ||
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1) != 0 || ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
      return;
    }
    lockReader_ = UniqueFd(pipeEnds[0]);
    lockWriter_ = UniqueFd(pipeEnds[1]);
    ready_ = true;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeSystemBus() { Finish(); }

  bool ready() const { return ready_; }
  // Waits for the bus to finish with its client (who must have let go of
  // the connection) and closes the bus's copy of the lock.
  const Seen& Finish() {
    if (thread_.joinable()) thread_.join();
    lockWriter_.Reset();
    return seen_;
  }
  // Whether every copy of the lock is closed: the reader sees end of file.
  bool LockReleased() const {
    pollfd p{lockReader_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char byte;
    return ::read(lockReader_.get(), &byte, 1) == 0;
  }

 private:
  void Serve() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, kBusPatience) != 1) return;
    client_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A bus that has had enough closes the connection; otherwise it holds
    // the connection until the client lets go of it.
    if (client_.get() < 0 || !Converse()) {
      client_.Reset();
      return;
    }
    while (Receive()) {
    }
  }

  bool Converse() {
    std::string line;
    if (!ReadLine(&line)) return false;
    seen_.auth = line;
    if (auth_ == Auth::kReject) return SendText("REJECTED EXTERNAL\r\n");
    if (!SendText("OK 0123456789abcdef0123456789abcdef\r\n") || !ReadLine(&line)) return false;
    if (line != "NEGOTIATE_UNIX_FD") return false;
    if (auth_ == Auth::kNoDescriptors) return SendText("ERROR\r\n");
    if (!SendText("AGREE_UNIX_FD\r\n") || !ReadLine(&line) || line != "BEGIN") return false;

    dbus::Message hello;
    if (!ReadMessage(&hello) || hello.header.member != "Hello") return false;
    if (answer_ == Answer::kHelloRefused) {
      return Send(Error(hello, "org.freedesktop.DBus.Error.LimitsExceeded"));
    }
    dbus::Header helloReply = Reply(hello, "s");
    dbus::Writer name;
    name.String(":1.7");
    // The bus also tells the client its name, and other answers may come
    // first: the client skips both.
    dbus::Header acquired;
    acquired.type = dbus::MessageType::kSignal;
    acquired.serial = 2;
    acquired.path = "/org/freedesktop/DBus";
    acquired.interface = "org.freedesktop.DBus";
    acquired.member = "NameAcquired";
    acquired.signature = "s";
    dbus::Header stray = Reply(hello, "");
    stray.serial = 3;
    stray.replySerial = 999;
    if (!Send(dbus::EncodeMessage(helloReply, name)) || !Send(dbus::EncodeMessage(acquired, name)) ||
        !Send(dbus::EncodeMessage(stray))) {
      return false;
    }

    dbus::Message inhibit;
    if (!ReadMessage(&inhibit)) return false;
    seen_.inhibitRead = true;
    seen_.inhibit = inhibit.header;
    dbus::BodyReader body(inhibit);
    std::string text;
    while (body.String(&text)) seen_.inhibitBody.push_back(text);
    return AnswerInhibit(inhibit);
  }

  bool AnswerInhibit(const dbus::Message& call) {
    dbus::Writer index(answer_ == Answer::kLockBigEndian);
    dbus::Header reply = Reply(call, "h");
    std::vector<std::uint8_t> bytes;
    switch (answer_) {
      case Answer::kLock:
      case Answer::kLockBigEndian:
        reply.unixFds = 1;
        index.Uint32(0);
        return Send(dbus::EncodeMessage(reply, index), lockWriter_.get());
      case Answer::kAccessDenied:
        return Send(Error(call, "org.freedesktop.DBus.Error.AccessDenied"));
      case Answer::kNoDescriptor:
        index.Uint32(0);
        return Send(dbus::EncodeMessage(reply, index));
      case Answer::kIndexPastTheFds:
        reply.unixFds = 1;
        index.Uint32(1);
        return Send(dbus::EncodeMessage(reply, index), lockWriter_.get());
      case Answer::kWrongSignature: {
        reply.unixFds = 1;
        reply.signature = "s";
        dbus::Writer text;
        text.String("not a descriptor");
        return Send(dbus::EncodeMessage(reply, text), lockWriter_.get());
      }
      case Answer::kTruncated:
        reply.unixFds = 1;
        index.Uint32(0);
        bytes = dbus::EncodeMessage(reply, index);
        bytes.resize(bytes.size() / 2);
        Send(bytes, lockWriter_.get());
        return false;
      case Answer::kGarbage: {
        const std::string text = "HTTP/1.1 400 Bad Request\r\n\r\n";
        return Send(std::vector<std::uint8_t>(text.begin(), text.end()));
      }
      case Answer::kOversized:
        reply.unixFds = 1;
        index.Uint32(0);
        bytes = dbus::EncodeMessage(reply, index);
        bytes[4] = bytes[5] = bytes[6] = bytes[7] = 0x7F;
        return Send(bytes, lockWriter_.get());
      case Answer::kChatter: {
        dbus::Header signal;
        signal.type = dbus::MessageType::kSignal;
        signal.path = "/org/freedesktop/login1";
        signal.interface = "org.freedesktop.login1.Manager";
        signal.member = "PrepareForSleep";
        signal.signature = "b";
        dbus::Writer active;
        active.Uint32(0);
        // Ends when the client hangs up.
        for (;;) {
          signal.serial = ++serial_;
          if (!Send(dbus::EncodeMessage(signal, active))) return true;
        }
      }
      case Answer::kSilent:
      case Answer::kHelloRefused:
        return true;
    }
    return false;
  }

  dbus::Header Reply(const dbus::Message& call, const char* signature) {
    dbus::Header reply;
    reply.type = dbus::MessageType::kMethodReturn;
    reply.serial = ++serial_;
    reply.replySerial = call.header.serial;
    reply.signature = signature;
    return reply;
  }

  std::vector<std::uint8_t> Error(const dbus::Message& call, const char* name) {
    dbus::Header error = Reply(call, "s");
    error.type = dbus::MessageType::kError;
    error.errorName = name;
    dbus::Writer text;
    text.String("refused by the test");
    return dbus::EncodeMessage(error, text);
  }

  bool Receive() {
    pollfd p{client_.get(), POLLIN, 0};
    if (::poll(&p, 1, kBusPatience) != 1) return false;
    char data[1024];
    const ssize_t n = ::read(client_.get(), data, sizeof data);
    if (n <= 0) return false;
    input_.insert(input_.end(), data, data + n);
    return true;
  }

  bool ReadLine(std::string* line) {
    for (;;) {
      const std::string text(input_.begin(), input_.end());
      if (const std::size_t end = text.find("\r\n"); end != std::string::npos) {
        *line = text.substr(0, end);
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(end + 2));
        return true;
      }
      if (!Receive()) return false;
    }
  }

  bool ReadMessage(dbus::Message* message) {
    for (;;) {
      const std::optional<std::size_t> length = dbus::MessageLength(input_);
      if (!length) return false;
      if (*length != 0 && input_.size() >= *length) {
        const bool parsed = dbus::ParseMessage(
            std::span<const std::uint8_t>(input_.data(), *length), message);
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(*length));
        return parsed;
      }
      if (!Receive()) return false;
    }
  }

  bool SendText(const std::string& text) {
    return Send(std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  // Sends bytes, with a descriptor if one is given.
  bool Send(const std::vector<std::uint8_t>& bytes, int descriptor = -1) {
    iovec io{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
    }
    return ::sendmsg(client_.get(), &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  Auth auth_;
  Answer answer_;
  bool ready_ = false;
  UniqueFd listener_;
  UniqueFd client_;
  UniqueFd lockReader_;
  UniqueFd lockWriter_;
  std::vector<std::uint8_t> input_;
  std::uint32_t serial_ = 100;
  Seen seen_;
  std::thread thread_;
};

std::string HexOfDecimal(unsigned value) {
  std::string hex;
  for (char c : std::to_string(value)) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}

constexpr const char* kWhy = "writing the camera's flash";

// A fake system bus on a socket in a fresh folder, and the environment
// pointing the client at it while the rig lives.
struct SystemBusRig {
  SystemBusRig(Auth auth, Answer answer)
      : socketPath(scratch.String() + "/system_bus_socket"),
        bus(socketPath, auth, answer),
        address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socketPath) {}

  fakes::ScratchDirectory scratch;
  std::string socketPath;
  FakeSystemBus bus;
  ScopedEnvironment address;
};

TEST(StayAwake, HoldsLogindsLockWhileItLivesAndReleasesItAfter) {
  SystemBusRig rig(Auth::kAccept, Answer::kLock);
  FakeSystemBus& bus = rig.bus;
  ASSERT_TRUE(bus.ready());
  Notes notes;
  {
    StayAwake awake(kWhy, &notes, kClientWait);
    const Seen& seen = bus.Finish();
    EXPECT_TRUE(awake.held()) << notes.All();
    EXPECT_FALSE(bus.LockReleased());

    EXPECT_EQ(seen.auth, std::string(1, '\0') + "AUTH EXTERNAL " + HexOfDecimal(::geteuid()));
    ASSERT_TRUE(seen.inhibitRead);
    EXPECT_EQ(seen.inhibit.path, "/org/freedesktop/login1");
    EXPECT_EQ(seen.inhibit.interface, "org.freedesktop.login1.Manager");
    EXPECT_EQ(seen.inhibit.member, "Inhibit");
    EXPECT_EQ(seen.inhibit.destination, "org.freedesktop.login1");
    EXPECT_EQ(seen.inhibit.signature, "ssss");
    EXPECT_EQ(seen.inhibitBody,
              (std::vector<std::string>{"shutdown:sleep", "torvane", kWhy, "block"}));
  }
  EXPECT_TRUE(bus.LockReleased());
  EXPECT_EQ(notes.notes, std::vector<std::string>{"logind inhibitor held (shutdown:sleep, block)"});
}

struct RefusalCase {
  const char* name;
  Auth auth;
  Answer answer;
  const char* note;  // part of the note the refusal leaves
};

class StayAwakeRefused : public ::testing::TestWithParam<RefusalCase> {};

// However the bus or logind fails, the constructor returns, holds nothing,
// keeps no descriptor it was sent, and says why.
TEST_P(StayAwakeRefused, HoldsNothing) {
  const RefusalCase& c = GetParam();
  SystemBusRig rig(c.auth, c.answer);
  FakeSystemBus& bus = rig.bus;
  ASSERT_TRUE(bus.ready());
  Notes notes;
  const bool waitsItOut = c.answer == Answer::kSilent || c.answer == Answer::kChatter;
  StayAwake awake(kWhy, &notes, waitsItOut ? kSilentBusWait : kClientWait);
  bus.Finish();
  EXPECT_FALSE(awake.held());
  EXPECT_TRUE(bus.LockReleased());
  ASSERT_EQ(notes.notes.size(), 1u);
  EXPECT_NE(notes.notes[0].find("nothing inhibited"), std::string::npos) << notes.notes[0];
  EXPECT_NE(notes.notes[0].find(c.note), std::string::npos) << notes.notes[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StayAwakeRefused,
    ::testing::Values(
        RefusalCase{"AuthenticationRejected", Auth::kReject, Answer::kLock, "refused authentication"},
        RefusalCase{"NoDescriptorPassing", Auth::kNoDescriptors, Answer::kLock, "passes no descriptors"},
        RefusalCase{"HelloRefused", Auth::kAccept, Answer::kHelloRefused, "LimitsExceeded"},
        RefusalCase{"AccessDenied", Auth::kAccept, Answer::kAccessDenied,
                    "org.freedesktop.DBus.Error.AccessDenied (refused by the test)"},
        RefusalCase{"ReplyWithoutDescriptor", Auth::kAccept, Answer::kNoDescriptor,
                    "did not come with its answer"},
        RefusalCase{"IndexPastTheDescriptors", Auth::kAccept, Answer::kIndexPastTheFds,
                    "did not come with its answer"},
        RefusalCase{"BodyIsNoDescriptor", Auth::kAccept, Answer::kWrongSignature,
                    "without a descriptor"},
        RefusalCase{"TruncatedReply", Auth::kAccept, Answer::kTruncated, "closed the connection"},
        RefusalCase{"Garbage", Auth::kAccept, Answer::kGarbage, "no message"},
        RefusalCase{"OversizedReply", Auth::kAccept, Answer::kOversized, "no message"},
        RefusalCase{"NeverAnswers", Auth::kAccept, Answer::kSilent, "did not answer in time"},
        RefusalCase{"OnlySignals", Auth::kAccept, Answer::kChatter, "did not answer in time"}),
    [](const ::testing::TestParamInfo<RefusalCase>& c) { return c.param.name; });

TEST(StayAwake, ReadsABigEndianReply) {
  SystemBusRig rig(Auth::kAccept, Answer::kLockBigEndian);
  FakeSystemBus& bus = rig.bus;
  ASSERT_TRUE(bus.ready());
  Notes notes;
  {
    StayAwake awake(kWhy, &notes, kClientWait);
    bus.Finish();
    EXPECT_TRUE(awake.held()) << notes.All();
    EXPECT_FALSE(bus.LockReleased());
  }
  EXPECT_TRUE(bus.LockReleased());
}

// Without a bus there is nothing to hold and nothing fails.
TEST(StayAwake, WithoutASystemBusHoldsNothing) {
  fakes::ScratchDirectory scratch;
  const struct {
    std::string address;
    const char* note;
  } cases[] = {
      {"unix:path=" + scratch.String() + "/no_such_socket", "no system bus at"},
      {"unix:abstract=" + scratch.String() + "/no_such_socket", "no system bus at"},
      {"tcp:host=localhost,port=1", "no unix socket in DBUS_SYSTEM_BUS_ADDRESS"},
      {"unix:path=%zz", "no unix socket in DBUS_SYSTEM_BUS_ADDRESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ScopedEnvironment address("DBUS_SYSTEM_BUS_ADDRESS", c.address);
    Notes notes;
    StayAwake awake(kWhy, &notes, kClientWait);
    EXPECT_FALSE(awake.held());
    ASSERT_EQ(notes.notes.size(), 1u);
    EXPECT_NE(notes.notes[0].find(c.note), std::string::npos) << notes.notes[0];
  }
  ScopedEnvironment address("DBUS_SYSTEM_BUS_ADDRESS", cases[0].address);
  StayAwake quiet(kWhy, nullptr, kClientWait);
  EXPECT_FALSE(quiet.held());
}

}  // namespace
}  // namespace torvane
