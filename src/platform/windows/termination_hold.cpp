#include "platform/termination_hold.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace torvane {

namespace {

// The console's control handler runs on a thread of its own, also while a
// hold ends, and sees only process-wide state: the first request, the
// message, and an event that is set whenever no hold lives. The event is
// made once and never closed, so that a handler still waiting on it when
// the last hold ends holds a valid handle.
std::atomic<LONG> g_requested{0};
char g_message[256];
std::atomic<DWORD> g_messageLength{0};
std::atomic<HANDLE> g_released{nullptr};
// Holds nest, also on several threads; only the outermost one installs the
// handler. The handler never takes this.
std::mutex g_holdsMutex;
int g_depth = 0;

constexpr char kWaiting[] = "waiting for the write to the camera's flash to end\n";

void WriteError(const char* text, DWORD length) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, length, &written, nullptr);
}

BOOL WINAPI HoldRequest(DWORD event) { return TerminationHold::OnConsoleEvent(event) ? TRUE : FALSE; }

}  // namespace

bool TerminationHold::OnConsoleEvent(unsigned long event) {
  LONG none = 0;
  if (g_requested.compare_exchange_strong(none, static_cast<LONG>(event) + 1)) {
    WriteError(g_message, g_messageLength.load());
  }
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
    // Held: the process goes on, and ends once its write is over.
    return true;
  }
  // The process ends when this returns: not before the write does.
  HANDLE released = g_released.load();
  if (released && ::WaitForSingleObject(released, 0) == WAIT_TIMEOUT) {
    WriteError(kWaiting, sizeof kWaiting - 1);
    ::WaitForSingleObject(released, kConsoleCloseWaitMs);
  }
  return true;
}

TerminationHold::TerminationHold(const char* message) {
  const std::lock_guard<std::mutex> holds(g_holdsMutex);
  if (g_depth++ > 0) return;
  if (!g_released.load()) {
    // Manual reset, set: no hold lives yet. Without it a closing console
    // is not waited for, but everything else still holds.
    g_released.store(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
  }
  if (HANDLE released = g_released.load()) ::ResetEvent(released);
  const std::size_t length = message ? std::min(std::strlen(message), sizeof g_message - 1) : 0;
  if (length) std::memcpy(g_message, message, length);
  g_messageLength.store(static_cast<DWORD>(length));
  ::SetConsoleCtrlHandler(HoldRequest, TRUE);
}

TerminationHold::~TerminationHold() {
  const std::lock_guard<std::mutex> holds(g_holdsMutex);
  if (--g_depth > 0) return;
  // Wakes a handler waiting for the write before it is removed.
  if (HANDLE released = g_released.load()) ::SetEvent(released);
  ::SetConsoleCtrlHandler(HoldRequest, FALSE);
}

int TerminationHold::Requested() { return static_cast<int>(g_requested.load()); }

}  // namespace torvane

namespace torvane {

// Windows has no signal numbers: Ctrl-C and Ctrl-Break end as an interrupt
// does elsewhere (130), a closed console, log-off or shutdown as a request
// to terminate (143), so that scripts read one status on every system.
int TerminationHold::ExitStatus() {
  const int request = Requested();
  if (request == 0) return 0;
  const DWORD event = static_cast<DWORD>(request - 1);
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 130 : 143;
}

void TerminationHold::EndAsRequested() {
  const int status = ExitStatus();
  if (status != 0) ::ExitProcess(static_cast<UINT>(status));
}

void TerminationHold::HoldUntilExit() {
  // The console's Ctrl-C and Ctrl-Break are ignored from here on; a closed
  // console ends the process as it would anyway.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
}

}  // namespace torvane
