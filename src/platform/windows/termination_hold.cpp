#include "platform/termination_hold.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace torvane {

namespace {

// The console's control handler runs on a thread of its own and sees only
// process-wide state; holds nest, and only the outermost one installs it.
volatile LONG g_requested = 0;
char g_message[256];
DWORD g_messageLength = 0;
int g_depth = 0;

BOOL WINAPI HoldRequest(DWORD event) {
  if (InterlockedCompareExchange(&g_requested, static_cast<LONG>(event) + 1, 0) == 0) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_message, g_messageLength, &written, nullptr);
  }
  // Handled: the process goes on. A closing console still ends it after the
  // system's own grace period.
  return TRUE;
}

}  // namespace

TerminationHold::TerminationHold(const char* message) {
  if (g_depth++ > 0) return;
  const std::size_t length = message ? std::min(std::strlen(message), sizeof g_message - 1) : 0;
  if (length) std::memcpy(g_message, message, length);
  g_messageLength = static_cast<DWORD>(length);
  SetConsoleCtrlHandler(HoldRequest, TRUE);
}

TerminationHold::~TerminationHold() {
  if (--g_depth > 0) return;
  SetConsoleCtrlHandler(HoldRequest, FALSE);
}

int TerminationHold::Requested() { return static_cast<int>(g_requested); }

}  // namespace torvane
