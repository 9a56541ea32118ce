// A build without libsystemd (a static link: there is no static libsystemd
// to take) cannot ask logind for an inhibitor; the write goes on without
// one, and the trace says so.
#include "platform/system_awake.h"

namespace torvane {

struct StayAwake::Hold {};

StayAwake::StayAwake(const char*, DiagnosticSink* diagnostics, std::uint32_t)
    : unheldReason_("no logind inhibitor: built without libsystemd") {
  if (diagnostics) {
    diagnostics->Note("no logind inhibitor, nothing inhibited: built without libsystemd");
  }
}

StayAwake::~StayAwake() = default;

}  // namespace torvane
