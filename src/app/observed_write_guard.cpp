#include "app/observed_write_guard.h"

#include <utility>

namespace torvane {

ObservedWriteGuard::ObservedWriteGuard(FlashWriteGuard* inner, Hook started, Hook ended)
    : inner_(inner), started_(std::move(started)), ended_(std::move(ended)) {}

void ObservedWriteGuard::SetHooks(Hook started, Hook ended) {
  const std::lock_guard<std::mutex> hold(mutex_);
  started_ = std::move(started);
  ended_ = std::move(ended);
}

// Writers on several threads nest: the hooks run once for all of them,
// under the lock, so that a second writer finds the first one's additions
// already in place.
void ObservedWriteGuard::Enter() {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (depth_++ == 0) {
    writing_ = true;
    if (started_) started_();
  }
  if (inner_) inner_->Enter();
}

void ObservedWriteGuard::Leave() {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (depth_ == 0) return;
  if (inner_) inner_->Leave();
  if (--depth_ == 0) {
    if (ended_) ended_();
    writing_ = false;
  }
}

void ObservedWriteGuard::SetNotes(DiagnosticSink* notes) {
  notes_ = notes;
  if (inner_) inner_->SetNotes(notes);
}

}  // namespace torvane
