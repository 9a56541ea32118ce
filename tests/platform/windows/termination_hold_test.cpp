// The console's control handler while a hold lives. A closed console, a
// log-off or a shutdown ends the process as soon as the handler returns,
// so the handler must not return before the write is over. The handler is
// called here directly, on a thread of its own as the system calls it;
// standard error goes to a pipe for the test's whole run of the handler, and
// the handler's line on it is the handshake that it has started waiting.
#include "platform/termination_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <windows.h>

namespace torvane {
namespace {

constexpr char kWaiting[] = "waiting for the write to the camera's flash to end";
// Written by the test's thread once the handler has returned, so that a
// handler that never says it waits cannot hang the test.
constexpr char kReturned[] = "[the handler returned]";

void MarkReturned() {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), kReturned, sizeof kReturned - 1, &written, nullptr);
}

// Standard error into a pipe for the life of the object.
class CapturedError {
 public:
  CapturedError() : saved_(::GetStdHandle(STD_ERROR_HANDLE)) {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    ok_ = ::CreatePipe(&read_, &write_, &attributes, 0) && ::SetStdHandle(STD_ERROR_HANDLE, write_);
  }
  ~CapturedError() {
    ::SetStdHandle(STD_ERROR_HANDLE, saved_);
    if (write_) ::CloseHandle(write_);
    if (read_) ::CloseHandle(read_);
  }
  CapturedError(const CapturedError&) = delete;
  CapturedError& operator=(const CapturedError&) = delete;

  bool ok() const { return ok_; }

  // Reads until text, or the mark of a returned handler, has been written;
  // whether text came first.
  bool WaitFor(const std::string& text) {
    char buffer[256];
    DWORD got = 0;
    for (;;) {
      const auto found = seen_.find(text);
      const auto returned = seen_.find(kReturned);
      if (found != std::string::npos) return returned == std::string::npos || found < returned;
      if (returned != std::string::npos) return false;
      if (!::ReadFile(read_, buffer, sizeof buffer, &got, nullptr) || got == 0) return false;
      seen_.append(buffer, got);
    }
  }
  const std::string& seen() const { return seen_; }

 private:
  HANDLE saved_;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  bool ok_ = false;
  std::string seen_;
};

struct HandlerRun {
  std::atomic<bool> returned{false};
  std::atomic<bool> sawHoldEnded{false};
  bool result = false;
};

// For each event that ends the process: the handler, called while a write
// is held, returns only after the hold has ended. The main thread marks the
// hold's end just before ending it; a handler that returned before that
// would find the mark unset.
TEST(ConsoleCloseHandler, ClosingLogOffAndShutdownWaitForTheHoldToEnd) {
  for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    CapturedError error;
    ASSERT_TRUE(error.ok());
    std::atomic<bool> holdEnding{false};
    HandlerRun run;
    auto hold = std::make_unique<TerminationHold>("test: finishing the write first\n");
    std::thread system([&] {
      run.result = TerminationHold::OnConsoleEvent(event);
      run.sawHoldEnded = holdEnding.load();
      run.returned = true;
      MarkReturned();
    });
    const bool waiting = error.WaitFor(kWaiting);
    EXPECT_FALSE(run.returned.load());
    holdEnding = true;
    hold.reset();
    system.join();
    ASSERT_TRUE(waiting) << error.seen();
    EXPECT_TRUE(run.sawHoldEnded.load()) << "the handler returned while the write was held";
    EXPECT_TRUE(run.result);
    EXPECT_NE(TerminationHold::Requested(), 0);
  }
}

// Nested holds, as writers on several threads make them: only the end of
// the outermost one lets the handler return.
TEST(ConsoleCloseHandler, TheWaitLastsUntilTheOutermostHoldEnds) {
  CapturedError error;
  ASSERT_TRUE(error.ok());
  std::atomic<bool> lastHoldEnding{false};
  HandlerRun run;
  auto outer = std::make_unique<TerminationHold>("test: finishing the write first\n");
  auto inner = std::make_unique<TerminationHold>("test: finishing the write first\n");
  std::thread system([&] {
    run.result = TerminationHold::OnConsoleEvent(CTRL_CLOSE_EVENT);
    run.sawHoldEnded = lastHoldEnding.load();
    run.returned = true;
    MarkReturned();
  });
  const bool waiting = error.WaitFor(kWaiting);
  // The first writer to finish: the others still write.
  inner.reset();
  lastHoldEnding = true;
  outer.reset();
  system.join();
  ASSERT_TRUE(waiting) << error.seen();
  EXPECT_TRUE(run.sawHoldEnded.load()) << "the handler returned at the end of an inner hold";
}

// Ctrl-C and Ctrl-Break are held and answered at once: the process goes on
// with its write. Without a hold a close is not waited for.
TEST(ConsoleCloseHandler, InterruptsAreHeldAndAnsweredAtOnce) {
  {
    const TerminationHold hold("test: finishing the write first\n");
    EXPECT_TRUE(TerminationHold::OnConsoleEvent(CTRL_C_EVENT));
    EXPECT_TRUE(TerminationHold::OnConsoleEvent(CTRL_BREAK_EVENT));
    EXPECT_NE(TerminationHold::Requested(), 0);
  }
  CapturedError error;
  ASSERT_TRUE(error.ok());
  EXPECT_TRUE(TerminationHold::OnConsoleEvent(CTRL_CLOSE_EVENT));
  MarkReturned();
  EXPECT_FALSE(error.WaitFor(kWaiting)) << error.seen();
}

}  // namespace
}  // namespace torvane
