// The write guard a window puts in front of the system's: everything is
// passed on, and the window hears when writing starts and ends, around the
// system's hold.
#include "app/observed_write_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace torvane {
namespace {

using Log = std::vector<std::string>;

class RecordingGuard final : public FlashWriteGuard {
 public:
  explicit RecordingGuard(Log* log) : log_(log) {}
  void Enter() override { log_->push_back("inner enter"); }
  void Leave() override { log_->push_back("inner leave"); }
  void SetNotes(DiagnosticSink* notes) override {
    notes_ = notes;
    log_->push_back("inner notes");
  }
  DiagnosticSink* notes_ = nullptr;

 private:
  Log* log_;
};

class NoNotes final : public DiagnosticSink {
 public:
  void Note(const std::string&) override {}
};

TEST(ObservedWriteGuard, TheOwnersHooksEncloseTheInnerHold) {
  Log log;
  RecordingGuard inner(&log);
  ObservedWriteGuard guard(
      &inner, [&] { log.push_back("started"); }, [&] { log.push_back("ended"); });
  EXPECT_FALSE(guard.writing());
  {
    const FlashWriteScope scope(&guard);
    EXPECT_TRUE(guard.writing());
  }
  EXPECT_FALSE(guard.writing());
  EXPECT_EQ(log, (Log{"started", "inner enter", "inner leave", "ended"}));
}

// Writes nest (and come from several threads under --jobs): the hooks run
// once, from the first Enter to the last Leave, while every Enter and Leave
// reaches the inner guard, which keeps its own count.
TEST(ObservedWriteGuard, NestedWritesOnSeveralThreadsStartAndEndOnce) {
  Log log;
  RecordingGuard inner(&log);
  bool writingWhenEnded = false;
  ObservedWriteGuard guard(
      &inner, [&] { log.push_back("started"); },
      [&] {
        writingWhenEnded = guard.writing();
        log.push_back("ended");
      });
  std::thread first([&] { guard.Enter(); });
  first.join();
  std::thread second([&] { guard.Enter(); });
  second.join();
  std::thread firstDone([&] { guard.Leave(); });
  firstDone.join();
  EXPECT_TRUE(guard.writing());
  std::thread secondDone([&] { guard.Leave(); });
  secondDone.join();
  EXPECT_FALSE(guard.writing());
  EXPECT_TRUE(writingWhenEnded);
  EXPECT_EQ(log, (Log{"started", "inner enter", "inner enter", "inner leave", "inner leave",
                      "ended"}));
  // A Leave without an Enter changes nothing.
  guard.Leave();
  EXPECT_EQ(log.size(), 6u);
  EXPECT_FALSE(guard.writing());
}

TEST(ObservedWriteGuard, NotesAreKeptAndPassedOn) {
  Log log;
  RecordingGuard inner(&log);
  ObservedWriteGuard guard(&inner);
  NoNotes notes;
  guard.SetNotes(&notes);
  EXPECT_EQ(guard.notes(), &notes);
  EXPECT_EQ(inner.notes_, &notes);
  EXPECT_EQ(log, (Log{"inner notes"}));
}

// Without an inner guard, or with hooks given later (a window's, once it
// exists), the hooks still run around each write.
TEST(ObservedWriteGuard, HooksGivenLaterAndNoInnerGuard) {
  Log log;
  ObservedWriteGuard guard;
  { const FlashWriteScope scope(&guard); }
  guard.SetHooks([&] { log.push_back("started"); }, [&] { log.push_back("ended"); });
  { const FlashWriteScope scope(&guard); }
  RecordingGuard inner(&log);
  guard.SetInner(&inner);
  { const FlashWriteScope scope(&guard); }
  EXPECT_EQ(log, (Log{"started", "ended", "started", "inner enter", "inner leave", "ended"}));
}

}  // namespace
}  // namespace torvane
