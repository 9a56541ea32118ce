// The lock is a logind inhibitor ("shutdown:sleep", mode "block"): logind
// hands out a descriptor and holds the lock until every copy of it is
// closed. It is asked for over the system bus through libsystemd's sd-bus,
// which takes the bus from DBUS_SYSTEM_BUS_ADDRESS where that is set. One
// deadline bounds the whole exchange: sd_bus_call bounds only the wait for
// its answer, not the connection's start (authentication and Hello), so the
// connection is brought up here first. Any failure leaves the machine as it
// was.
#include "platform/system_awake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

namespace torvane {

namespace {

constexpr const char* kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";

struct BusClose {
  // No flush: the one call has had its answer, and a bus that stopped
  // reading must not hold the caller here.
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &error_; }

 private:
  // All zero, as SD_BUS_ERROR_NULL (a compound literal, which C++ lacks).
  sd_bus_error error_{};
};

// Text that came from another process, fit for one line of a trace.
std::string Printable(const char* text) {
  std::string out;
  for (const char* c = text ? text : ""; *c && out.size() < 200; ++c) {
    out += (*c >= 0x20 && *c < 0x7F) ? *c : '?';
  }
  return out;
}

// sd-bus reports failures as negative errno values.
std::string ErrnoText(int negative) { return std::generic_category().message(-negative); }

std::string SystemBusAddress() {
  const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return Printable(configured && *configured ? configured : kDefaultSystemBus);
}

class Deadline {
 public:
  explicit Deadline(std::uint32_t milliseconds)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}
  // What is left, in the microseconds sd-bus counts; 0 once passed (to
  // sd_bus_call 0 would mean its own default, so callers stop at 0).
  std::uint64_t RemainingMicroseconds() const {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        end_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

constexpr const char* kTimedOut = "the bus did not answer in time";

// Drives the connection until it carries calls: authenticated, and the
// bus's Hello answered.
bool BringUp(sd_bus* bus, const Deadline& deadline, std::string* reason) {
  for (;;) {
    int r = sd_bus_is_ready(bus);
    if (r > 0) return true;
    if (r == 0) r = sd_bus_process(bus, nullptr);
    if (r > 0) continue;
    if (r == 0) {
      const std::uint64_t left = deadline.RemainingMicroseconds();
      if (left == 0) {
        *reason = kTimedOut;
        return false;
      }
      r = sd_bus_wait(bus, left);
      if (r >= 0 || r == -EINTR) continue;
    }
    *reason = "the system bus at " + SystemBusAddress() + " failed: " + ErrnoText(r);
    return false;
  }
}

// Takes the inhibitor: the descriptor that holds it, or -1 with the reason
// in *reason.
int TakeInhibitor(const char* why, std::uint32_t waitMilliseconds, std::string* reason) {
  const Deadline deadline(waitMilliseconds);
  sd_bus* opened = nullptr;
  int r = sd_bus_open_system(&opened);
  const Bus bus(opened);
  if (r < 0) {
    *reason = "no system bus at " + SystemBusAddress() + ": " + ErrnoText(r);
    return -1;
  }
  if (!BringUp(bus.get(), deadline, reason)) return -1;

  sd_bus_message* made = nullptr;
  r = sd_bus_message_new_method_call(bus.get(), &made, "org.freedesktop.login1",
                                     "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "Inhibit");
  const Message call(made);
  if (r >= 0) {
    r = sd_bus_message_append(call.get(), "ssss", "shutdown:sleep", "torvane", why ? why : "",
                              "block");
  }
  if (r < 0) {
    *reason = "no Inhibit call: " + ErrnoText(r);
    return -1;
  }

  const std::uint64_t left = deadline.RemainingMicroseconds();
  if (left == 0) {
    *reason = kTimedOut;
    return -1;
  }
  BusError error;
  sd_bus_message* answered = nullptr;
  r = sd_bus_call(bus.get(), call.get(), left, error.get(), &answered);
  const Message reply(answered);
  if (r < 0) {
    if (r == -ETIMEDOUT) {
      *reason = kTimedOut;
    } else if (sd_bus_error_has_names(error.get(), SD_BUS_ERROR_SERVICE_UNKNOWN,
                                      SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      *reason = "logind is not on the system bus (" + Printable(error.get()->name) + ")";
    } else if (sd_bus_error_is_set(error.get())) {
      *reason = "logind refused: " + Printable(error.get()->name) + " (" +
                Printable(error.get()->message) + ")";
    } else {
      *reason = "the Inhibit call failed: " + ErrnoText(r);
    }
    return -1;
  }

  // The descriptor belongs to the reply; the lock keeps a copy of its own.
  int lent = -1;
  r = sd_bus_message_read(reply.get(), "h", &lent);
  if (r <= 0) {
    *reason = "logind answered without a descriptor";
    return -1;
  }
  const int held = ::fcntl(lent, F_DUPFD_CLOEXEC, 3);
  if (held < 0) *reason = "keeping logind's descriptor: " + ErrnoText(-errno);
  return held;
}

}  // namespace

struct StayAwake::Hold {
  explicit Hold(int descriptor) : inhibitor(descriptor) {}
  ~Hold() { ::close(inhibitor); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  int inhibitor;
};

StayAwake::StayAwake(const char* why, DiagnosticSink* diagnostics, std::uint32_t waitMilliseconds) {
  std::string reason;
  const int inhibitor = TakeInhibitor(why, waitMilliseconds, &reason);
  if (inhibitor >= 0) {
    hold_ = std::make_unique<Hold>(inhibitor);
  } else {
    unheldReason_ = "no logind inhibitor: " + reason;
  }
  if (diagnostics) {
    diagnostics->Note(hold_ ? "logind inhibitor held (shutdown:sleep, block)"
                            : "no logind inhibitor, nothing inhibited: " + reason);
  }
}

StayAwake::~StayAwake() = default;

}  // namespace torvane
