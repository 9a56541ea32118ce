// The execution state keeps the system from sleeping on its idle timer for
// as long as the calling thread asks for it; it is not a lock against a
// shutdown someone starts, which Windows does not offer a console program.
#include "platform/system_awake.h"

#include <windows.h>

#include <string>

namespace torvane {

struct StayAwake::Hold {};

StayAwake::StayAwake(const char* why, DiagnosticSink* diagnostics, std::uint32_t) {
  if (::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0) {
    hold_ = std::make_unique<Hold>();
  }
  if (diagnostics) {
    const std::string reason = why ? why : "";
    diagnostics->Note(hold_ ? "system kept awake (" + reason + ")"
                            : "SetThreadExecutionState failed: nothing kept awake");
  }
}

StayAwake::~StayAwake() {
  if (hold_) ::SetThreadExecutionState(ES_CONTINUOUS);
}

}  // namespace torvane
