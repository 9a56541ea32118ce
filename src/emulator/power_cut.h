// A power cut at one request, on whatever a fault plan's requests reach: the
// plan tells the target at the request the cut falls on.
#pragma once

#include <cstdint>

namespace torvane::emulator {

class PowerCutTarget {
 public:
  virtual ~PowerCutTarget() = default;
  // The request arrives. True when a flash operation is still running: the
  // power is lost within the rest of it, at an instant drawn from seed, and
  // the request never goes through.
  virtual bool CutRunningOperation(std::uint64_t seed) = 0;
  // Otherwise the request goes through, and the flash operations it starts
  // are noted,
  virtual void WatchRequest() = 0;
  // and the power is lost within them, at an instant drawn from seed, or at
  // the request's end when it started none.
  virtual void CutWatchedRequest(std::uint64_t seed) = 0;

 protected:
  PowerCutTarget() = default;
  PowerCutTarget(const PowerCutTarget&) = default;
  PowerCutTarget& operator=(const PowerCutTarget&) = default;
};

}  // namespace torvane::emulator
