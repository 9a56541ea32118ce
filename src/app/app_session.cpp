/*
 * Builds one session of the application: parses the simulate specs, loads the emulated cameras
 * under a shared or exclusive lock, opens the trace file, and points the updater environment at
 * emulated or system devices, settings, a traced sleeper and the trace as observer. Create returns
 * null on any failure with error filled in. Finish, called directly or by the destructor, does its
 * work once: it ends the trace and writes emulated flash images back under the write guard.
 */
#include "app/app_session.h"

#include <algorithm>
#include <iterator>

#include "protocol/camera_protocol.h"
#include "platform/system_devices.h"

namespace torvane {

namespace {

// A sleeper a caller lends (tests) need not be safe for several updates at
// once; it takes their waits one at a time. It does not really wait.
class SerialSleeper final : public Sleeper {
 public:
  explicit SerialSleeper(Sleeper& inner) : inner_(inner) {}
  void Sleep(std::uint32_t milliseconds) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    inner_.Sleep(milliseconds);
  }

 private:
  std::mutex mutex_;
  Sleeper& inner_;
};

}  // namespace

std::unique_ptr<AppSession> AppSession::Create(const SessionOptions& options, std::string* error,
                                               bool* usageError) {
  *usageError = false;
  std::vector<SimulatedDeviceSpec> specs;
  for (const std::string& text : options.simulate) {
    SimulatedDeviceSpec spec;
    if (!ParseSimulateSpec(text, &spec, error)) {
      *usageError = true;
      return nullptr;
    }
    specs.push_back(spec);
  }

  std::unique_ptr<AppSession> session(new AppSession());
  if (options.simulateGiven) {
    SimulationLocking locking;
    locking.enabled = true;
    // A session that writes flash locks the emulated images exclusively; others share them.
    locking.mode = options.writesFlash ? LockMode::Exclusive : LockMode::Shared;
    session->simulation_ = std::make_unique<Simulation>(specs, locking);
    // Only the first load error is reported.
    if (!session->simulation_->loadErrors().empty()) {
      *error = session->simulation_->loadErrors().front();
      // Nothing of ours was loaded: nothing is written back either.
      session->finished_ = true;
      return nullptr;
    }
  }
  // The trace is opened last: nothing the user named is truncated before
  // every other file was found usable.
  if (!options.traceFile.empty()) {
    const int fd = OpenOutputFile(options.traceFile, "trace file", error);
    if (fd < 0) {
      // As with a load failure, finished_ keeps the destructor's Finish from saving emulated
      // images.
      session->finished_ = true;
      return nullptr;
    }
    session->traceBuffer_ =
        std::make_unique<FileOutputBuffer>(fd, "trace file '" + options.traceFile + "'", true);
    session->traceStream_ = std::make_unique<std::ostream>(session->traceBuffer_.get());
    session->trace_ = std::make_unique<TraceWriter>(*session->traceStream_);
    session->trace_->Comment(options.programName + " trace");
    if (!options.description.empty()) session->trace_->Comment(options.description);
    session->trace_->Comment(options.simulateGiven ? "devices: emulated" : "devices: system");
    session->trace_->Comment("OP SELECTOR LENGTH DATA STATUS");
  }

  if (options.simulateGiven) {
    session->environment_.devices = &session->simulation_->devices();
  } else {
    // The trace reaches the diagnostics before the system environment, which is handed them, is
    // built.
    session->diagnostics_.SetTrace(session->trace_.get());
    SystemDeviceOptions system;
    system.readOnly = options.readOnlyDevices;
    system.lockMode = options.writesFlash ? LockMode::Exclusive : LockMode::Shared;
    system.requiredSelectors.assign(std::begin(kCatalogueSelectors), std::end(kCatalogueSelectors));
    system.diagnostics = &session->diagnostics_;
    session->systemDevices_ = CreateSystemDeviceEnvironment(system);
    session->environment_.devices = session->systemDevices_.get();
  }
  session->settings_ = options.settingsDir.empty()
                           ? std::make_unique<IniSettings>()
                           : std::make_unique<IniSettings>(options.settingsDir);
  session->settings_->SetNotes(&session->diagnostics_);
  if (options.sleeper) session->serialSleeper_ = std::make_unique<SerialSleeper>(*options.sleeper);
  // A lent sleeper wins over virtualTime, and without either the real sleeper waits; each is
  // wrapped so waits are also traced, though trace_ is null when no trace file was named.
  Sleeper& waits = options.sleeper       ? *session->serialSleeper_
                   : options.virtualTime ? static_cast<Sleeper&>(session->virtualSleeper_)
                                         : session->realSleeper_;
  session->sleeper_ = std::make_unique<TracingSleeper>(waits, session->trace_.get());
  session->environment_.settings = session->settings_.get();
  session->environment_.sleeper = session->sleeper_.get();
  session->environment_.observer = session->trace_.get();
  session->writeGuard_ = options.writeGuard;
  // Set again here so the simulated path's diagnostics reach the trace too.
  session->diagnostics_.SetTrace(session->trace_.get());
  if (session->writeGuard_) session->writeGuard_->SetNotes(&session->diagnostics_);
  return session;
}

std::vector<std::string> AppSession::refusals() const {
  std::vector<std::string> texts = diagnostics_.refusals();
  if (simulation_) {
    texts.insert(texts.end(), simulation_->refusals().begin(), simulation_->refusals().end());
  }
  // A camera refused while listed and again when bound is told once.
  std::vector<std::string> once;
  // First-seen order is kept.
  for (const std::string& text : texts) {
    if (std::find(once.begin(), once.end(), text) == once.end()) once.push_back(text);
  }
  return once;
}

bool AppSession::Finish(std::string* error) {
  // Only the first call works; later ones, the destructor's included, return true.
  if (finished_) return true;
  finished_ = true;
  bool ok = true;
  if (traceBuffer_) {
    traceStream_->flush();
    std::string traceError;
    if (!traceBuffer_->Finish(&traceError)) {
      *error = traceError;
      ok = false;
    }
  }
  std::string imageError;
  // An emulated camera's flash reaches its file here: a program ended
  // halfway would leave the file cut off.
  const FlashWriteScope writing(simulation_ ? writeGuard_ : nullptr);
  if (simulation_ && !simulation_->SaveImages(&imageError)) {
    *error = ok ? imageError : *error + "; " + imageError;
    ok = false;
  }
  return ok;
}

AppSession::~AppSession() {
  // Errors found here are lost; a caller who needs them calls Finish itself first.
  std::string ignored;
  Finish(&ignored);
}

}  // namespace torvane
