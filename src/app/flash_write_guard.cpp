#include "app/flash_write_guard.h"

namespace torvane {

struct SystemFlashWriteGuard::Held {
  explicit Held(const char* message) : termination(message) {}
  TerminationHold termination;
};

SystemFlashWriteGuard::SystemFlashWriteGuard(const std::string& programName,
                                             DiagnosticSink* notes)
    : message_(programName +
               ": finishing the write to the camera's flash first; the program ends after it\n"),
      notes_(notes) {}

SystemFlashWriteGuard::~SystemFlashWriteGuard() = default;

void SystemFlashWriteGuard::Enter() {
  if (!held_) held_ = std::make_unique<Held>(message_.c_str());
}

void SystemFlashWriteGuard::Leave() { held_.reset(); }

}  // namespace torvane
