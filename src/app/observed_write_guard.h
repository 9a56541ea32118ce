// A write guard that passes everything on to another one (the system's)
// and tells its owner when writing starts and ends: a window uses it to
// refuse the end of the user's session for as long as the flash is written.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "app/flash_write_guard.h"

namespace torvane {

class ObservedWriteGuard final : public FlashWriteGuard {
 public:
  using Hook = std::function<void()>;

  // inner may be null. started runs at the first Enter, before the inner
  // guard's, and ended at the last Leave, after the inner guard's: whatever
  // the owner adds is in place for the whole of the inner hold.
  explicit ObservedWriteGuard(FlashWriteGuard* inner = nullptr, Hook started = {},
                              Hook ended = {});
  ObservedWriteGuard(const ObservedWriteGuard&) = delete;
  ObservedWriteGuard& operator=(const ObservedWriteGuard&) = delete;

  // Only while nothing is written.
  void SetInner(FlashWriteGuard* inner) { inner_ = inner; }
  void SetHooks(Hook started, Hook ended);

  void Enter() override;
  void Leave() override;
  // Kept for the owner (notes()) and passed on.
  void SetNotes(DiagnosticSink* notes) override;
  std::string NotKeptAwake() override { return inner_ ? inner_->NotKeptAwake() : std::string(); }

  // Whether a write is under way; any thread may ask.
  bool writing() const { return writing_.load(); }
  DiagnosticSink* notes() const { return notes_; }

 private:
  FlashWriteGuard* inner_;
  Hook started_;
  Hook ended_;
  DiagnosticSink* notes_ = nullptr;
  std::mutex mutex_;
  unsigned depth_ = 0;
  std::atomic<bool> writing_{false};
};

}  // namespace torvane
