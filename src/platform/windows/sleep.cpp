/*
 * Blocks the calling thread for the given number of milliseconds using the Windows Sleep call.
 */
#include "platform/sleep.h"

#include <windows.h>

namespace torvane {

void SystemSleeper::Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace torvane
