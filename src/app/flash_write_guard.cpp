#include "app/flash_write_guard.h"

#include "platform/system_awake.h"

namespace torvane {

struct SystemFlashWriteGuard::Held {
  Held(const char* message, DiagnosticSink* notes)
      : termination(message), awake("writing the camera's firmware", notes) {}
  TerminationHold termination;
  StayAwake awake;
};

std::string SystemFlashWriteGuard::RequestNotice(const std::string& programName, bool barShown) {
  // On its own line: the bar's line ends first (the bar goes on below it).
  return (barShown ? "\n" : "") + programName +
         ": finishing the write to the camera's flash first; the program ends after it\n";
}

SystemFlashWriteGuard::SystemFlashWriteGuard(const std::string& programName,
                                             DiagnosticSink* notes, bool barShown)
    : message_(RequestNotice(programName, barShown)), notes_(notes) {}

SystemFlashWriteGuard::~SystemFlashWriteGuard() = default;

void SystemFlashWriteGuard::Enter() {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (depth_++ != 0) return;
  held_ = std::make_unique<Held>(message_.c_str(), notes_);
  notKeptAwake_ = held_->awake.unheldReason();
}

// The keep-awake lock belongs to the process (on Windows a power request),
// so the last writer to let go may be on another thread than the first.
void SystemFlashWriteGuard::Leave() {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (depth_ == 0) return;
  if (--depth_ == 0) held_.reset();
}

void SystemFlashWriteGuard::KeepUntilEnd() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (kept_) return;
    kept_ = true;
  }
  Enter();
  // Said once a run, as the first write to a camera begins, so that whoever
  // watches can keep the machine on themselves.
  const std::lock_guard<std::mutex> hold(mutex_);
  if (held_ && !held_->awake.held() && unheldNotice_ && !unheldSaid_) {
    unheldSaid_ = true;
    unheldNotice_(held_->awake.unheldReason());
  }
}

void SystemFlashWriteGuard::EndKept() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (!kept_) return;
    kept_ = false;
  }
  Leave();
}

std::string SystemFlashWriteGuard::NotKeptAwake() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return notKeptAwake_;
}

bool SystemFlashWriteGuard::Kept() {
  const std::lock_guard<std::mutex> hold(mutex_);
  return kept_;
}

}  // namespace torvane
