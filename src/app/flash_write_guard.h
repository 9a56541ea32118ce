// What a front end holds while the camera's flash is written: a program
// ended or a machine put to sleep halfway through leaves a camera that needs
// a repair.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/diagnostics.h"
#include "platform/termination_hold.h"

namespace torvane {

class FlashWriteGuard {
 public:
  virtual ~FlashWriteGuard() = default;
  virtual void Enter() = 0;
  virtual void Leave() = 0;
  // Where the guard says what the system granted.
  virtual void SetNotes(DiagnosticSink* /*notes*/) {}
  // Enters once more, and stays entered until the program's end: what a
  // write leaves to do (its outcome, the result, the files of the run) is
  // done before a request to end is answered. Later calls change nothing.
  virtual void KeepUntilEnd() {}
  // Why the last write was not kept from sleep and shutdown (no logind, no
  // bus, ...); empty where it was, or where nothing was written.
  virtual std::string NotKeptAwake() { return {}; }
};

// Enters a guard, where there is one, for the life of the scope.
class FlashWriteScope {
 public:
  explicit FlashWriteScope(FlashWriteGuard* guard) : guard_(guard) {
    if (guard_) guard_->Enter();
  }
  ~FlashWriteScope() {
    if (guard_) guard_->Leave();
  }
  FlashWriteScope(const FlashWriteScope&) = delete;
  FlashWriteScope& operator=(const FlashWriteScope&) = delete;

 private:
  FlashWriteGuard* guard_;
};

// The system's guard: requests to end the program wait until the write is
// over (the first one is answered once on standard error), and the system
// neither sleeps nor shuts down meanwhile where it offers a way to ask.
// Writes nest, also on several threads at once (update --all --jobs): the
// hold lasts from the first Enter to the last Leave.
class SystemFlashWriteGuard final : public FlashWriteGuard {
 public:
  // programName starts the message; notes (may be null) hears what the
  // system granted. barShown: standard output may hold a progress bar's
  // open line (redrawn with a carriage return), which the message must not
  // be glued to.
  explicit SystemFlashWriteGuard(const std::string& programName, DiagnosticSink* notes = nullptr,
                                 bool barShown = false);
  // Hears, once a run and as the first write to a camera begins
  // (KeepUntilEnd), why the system will not be kept from sleeping or
  // shutting down (no logind, no bus, ...).
  // Called on the writing thread, with the guard's lock held.
  void SetUnheldNotice(std::function<void(const std::string&)> notice) {
    unheldNotice_ = std::move(notice);
  }
  ~SystemFlashWriteGuard() override;
  void Enter() override;
  void Leave() override;
  void SetNotes(DiagnosticSink* notes) override { notes_ = notes; }
  void KeepUntilEnd() override;
  std::string NotKeptAwake() override;
  // Leaves what KeepUntilEnd entered: the program's last step before it
  // answers a request to end.
  void EndKept();
  // Whether KeepUntilEnd holds requests to end (and EndKept has not yet
  // let go).
  bool Kept();
  // The message said when the first request to end arrives during a write.
  static std::string RequestNotice(const std::string& programName, bool barShown);
  // Whether a request to end arrived during a write: the program ends with
  // the outcome of that write rather than going on.
  static bool TerminationRequested() { return TerminationHold::Requested() != 0; }

 private:
  struct Held;
  std::string message_;
  DiagnosticSink* notes_;
  std::mutex mutex_;
  unsigned depth_ = 0;
  bool kept_ = false;
  std::unique_ptr<Held> held_;
  std::function<void(const std::string&)> unheldNotice_;
  std::string notKeptAwake_;
  bool unheldSaid_ = false;
};

}  // namespace torvane
