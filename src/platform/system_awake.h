// Keeps the machine from shutting down or going to sleep while the object
// lives: a flash that loses power half written leaves a camera that does
// not start. Where the system offers a lock it is taken at construction and
// released at destruction; where it offers none, or will not give one,
// nothing is held and nothing fails. What happened goes to the trace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/diagnostics.h"

namespace torvane {

class StayAwake {
 public:
  // The whole exchange with the system waits no longer than this.
  static constexpr std::uint32_t kDefaultWaitMilliseconds = 2000;

  // why: the reason the system shows for the lock (logind lists it with
  // the inhibitors). diagnostics may be null. On Windows the lock is a
  // power request of the process; only where the system will not make one
  // does it fall back to the calling thread's execution state, which ends
  // with that thread.
  StayAwake(const char* why, DiagnosticSink* diagnostics,
            std::uint32_t waitMilliseconds = kDefaultWaitMilliseconds);
  ~StayAwake();
  StayAwake(const StayAwake&) = delete;
  StayAwake& operator=(const StayAwake&) = delete;

  // Whether the system granted the lock.
  bool held() const { return hold_ != nullptr; }
  // Why nothing is held, in words; empty while held.
  const std::string& unheldReason() const { return unheldReason_; }

 private:
  std::string unheldReason_;
  struct Hold;
  std::unique_ptr<Hold> hold_;
};

}  // namespace torvane
