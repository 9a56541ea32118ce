#include "platform/sleep.h"

// Windows has its own: platform/windows/sleep.cpp.
#ifndef _WIN32

#include <chrono>
#include <thread>

namespace torvane {

void SystemSleeper::Sleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace torvane

#endif  // _WIN32
