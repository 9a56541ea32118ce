// Runs the updater against the emulated camera in this process, with waits
// that only add up, and measures what it did: its requests, its waits and
// its processor time, with the emulated camera's own time apart.
#pragma once

#include <cstdint>
#include <vector>

#include "app/outcome.h"
#include "app/simulation.h"
#include "protocol_model.h"

namespace torvane::bench {

struct Recording {
  std::vector<Request> requests;  // as the control channel made them
  std::uint64_t waitMilliseconds = 0;
  UpdateOutcome outcome = UpdateOutcome::None;  // whole updates only
  bool downloadOk = false;                      // download step only
};

// One press of "Update" on a fresh camera.
Recording RecordUpdate(const SimulatedDeviceSpec& spec);

// The download step alone, of the first length bytes of the carried image,
// on a fresh camera that has just been opened.
Recording RecordDownload(const SimulatedDeviceSpec& spec, std::uint32_t length);

// Median processor time of this thread, in milliseconds, over runs: the
// whole update (or the download step with length > 0), and the emulated
// camera serving the same requests on its own.
struct CpuTimes {
  double totalMs = 0;
  double cameraMs = 0;
  double hostMs = 0;  // median of each run's total less its camera replay
};
CpuTimes MeasureCpu(const SimulatedDeviceSpec& spec, std::uint32_t downloadLength, int runs);

}  // namespace torvane::bench
