// Waits of a given number of milliseconds, injectable so that tests do not
// wait and traces can record them.
#pragma once

#include <cstdint>

namespace torvane {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
};

// Really waits.
class SystemSleeper final : public Sleeper {
 public:
  void Sleep(std::uint32_t milliseconds) override;
};

// Waits no time at all: emulated cameras under virtual time.
class NoSleeper final : public Sleeper {
 public:
  void Sleep(std::uint32_t) override {}
};

// Waits no time but adds up what was asked: developer tools that run many
// emulated updates and report the waits they would have made.
class VirtualSleeper final : public Sleeper {
 public:
  void Sleep(std::uint32_t milliseconds) override { total += milliseconds; }
  std::uint64_t total = 0;
};

}  // namespace torvane
