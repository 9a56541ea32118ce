// What one run of a front end works with, built from its options: the
// devices (the system's or emulated ones), the settings, the waits and the
// optional request trace. Shared by the command line and the dialog.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "app/flash_write_guard.h"
#include "app/settings.h"
#include "app/simulation.h"
#include "app/trace_writer.h"
#include "platform/diagnostics.h"
#include "platform/file_io.h"
#include "programming/camera_updater.h"

namespace torvane {

struct SessionOptions {
  std::vector<std::string> simulate;  // one SPEC per emulated device
  bool simulateGiven = false;
  std::string traceFile;
  std::string settingsDir;
  std::string programName = "torvane";
  std::string description;            // for the trace header
  // Where waits go; null waits for real. Tests pass one that does not wait.
  Sleeper* sleeper = nullptr;
  // Emulated cameras only: waits are traced but not slept.
  bool virtualTime = false;
  // The system's devices are opened for reading only (commands that never
  // write the camera's flash).
  bool readOnlyDevices = false;
  // Held around every write of a camera's flash; borrowed, may be null.
  FlashWriteGuard* writeGuard = nullptr;
  // Whether the command may write a camera's flash: its cameras are locked
  // exclusively while bound, else shared.
  bool writesFlash = true;
};

// What the system's devices report: notes go to the trace, problems also
// to the person running the program. Several updates may report at once;
// the lists are read once they are over.
class SessionDiagnostics final : public DiagnosticSink {
 public:
  void SetTrace(TraceWriter* trace) { trace_ = trace; }
  void Note(const std::string& text) override {
    if (trace_) trace_->Comment(text);
  }
  void Problem(const std::string& text) override {
    Note(text);
    const std::lock_guard<std::mutex> hold(mutex_);
    problems_.push_back(text);
  }
  void Refusal(const std::string& text) override {
    Note(text);
    const std::lock_guard<std::mutex> hold(mutex_);
    refusals_.push_back(text);
  }
  const std::vector<std::string>& problems() const { return problems_; }
  const std::vector<std::string>& refusals() const { return refusals_; }

 private:
  std::mutex mutex_;
  TraceWriter* trace_ = nullptr;
  std::vector<std::string> problems_;
  std::vector<std::string> refusals_;
};

class AppSession {
 public:
  // Null with a message on error; usageError tells a bad --simulate SPEC
  // from a failure to open files.
  static std::unique_ptr<AppSession> Create(const SessionOptions& options, std::string* error,
                                            bool* usageError);
  ~AppSession();
  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  const UpdaterEnvironment& environment() const { return environment_; }
  DeviceEnvironment& devices() { return *environment_.devices; }
  TraceWriter* trace() { return trace_.get(); }
  Simulation* simulation() { return simulation_.get(); }
  FlashWriteGuard* writeGuard() const { return writeGuard_; }
  // Problems the system's devices reported, for the user.
  const std::vector<std::string>& problems() const { return diagnostics_.problems(); }
  // Cameras not used because another process holds them, one text each.
  std::vector<std::string> refusals() const;
  // Closes the trace and writes emulated flash images back; false with a
  // message naming the file on failure.
  bool Finish(std::string* error);

 private:
  AppSession() = default;

  std::unique_ptr<FileOutputBuffer> traceBuffer_;
  std::unique_ptr<std::ostream> traceStream_;
  std::unique_ptr<TraceWriter> trace_;
  SessionDiagnostics diagnostics_;
  std::unique_ptr<Simulation> simulation_;
  std::unique_ptr<DeviceEnvironment> systemDevices_;
  std::unique_ptr<IniSettings> settings_;
  SystemSleeper realSleeper_;
  NoSleeper virtualSleeper_;
  std::unique_ptr<Sleeper> serialSleeper_;
  std::unique_ptr<TracingSleeper> sleeper_;
  UpdaterEnvironment environment_;
  FlashWriteGuard* writeGuard_ = nullptr;
  bool finished_ = false;
};

}  // namespace torvane
