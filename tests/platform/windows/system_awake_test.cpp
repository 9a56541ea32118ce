// The keep-awake lock on Windows belongs to the process: writers on several
// threads share it, and the thread that made it may end before the last
// writer lets go.
#include "platform/system_awake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace torvane {
namespace {

class RecordedNotes final : public DiagnosticSink {
 public:
  void Note(const std::string& text) override { notes.push_back(text); }
  std::vector<std::string> notes;
};

TEST(WindowsStayAwake, APowerRequestOfTheProcessOutlivesTheThreadThatMadeIt) {
  RecordedNotes notes;
  std::unique_ptr<StayAwake> awake;
  // The first writer's thread makes it and ends.
  std::thread first([&] { awake = std::make_unique<StayAwake>("writing", &notes); });
  first.join();
  ASSERT_TRUE(awake);
  EXPECT_TRUE(awake->held());
  ASSERT_EQ(notes.notes.size(), 1u);
  // The note says what the system granted: the power request, or, where
  // the system makes none (Wine answers ERROR_CALL_NOT_IMPLEMENTED), the
  // thread's execution state, with the error.
  const std::string& note = notes.notes[0];
  const bool request =
      note == "system kept awake (writing): a power request for the process, system required";
  const bool fallback =
      note.rfind("system kept awake (writing): the calling thread's execution state only, "
                 "no power request (error ",
                 0) == 0;
  EXPECT_TRUE(request || fallback) << note;
  if (fallback) {
    EXPECT_EQ(note.find("(error 0)"), std::string::npos) << note;
  }
  // The last writer's thread lets go.
  std::thread last([&] { awake.reset(); });
  last.join();
  EXPECT_FALSE(awake);
}

TEST(WindowsStayAwake, WithoutDiagnosticsNothingIsSaidAndTheLockStillHolds) {
  const StayAwake awake(nullptr, nullptr);
  EXPECT_TRUE(awake.held());
}

}  // namespace
}  // namespace torvane
