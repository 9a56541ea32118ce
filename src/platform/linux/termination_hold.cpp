#include "platform/termination_hold.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iterator>

namespace torvane {

namespace {

constexpr int kHeldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal handler sees only process-wide state; holds nest, and only the
// outermost one installs and restores the handlers.
volatile std::sig_atomic_t g_requested = 0;
char g_message[256];
std::size_t g_messageLength = 0;
int g_depth = 0;
struct sigaction g_previous[std::size(kHeldSignals)];

extern "C" void HoldRequest(int signal) {
  if (g_requested != 0) return;
  g_requested = signal;
  // write() is async-signal-safe; a failed write changes nothing.
  const ssize_t written = ::write(STDERR_FILENO, g_message, g_messageLength);
  (void)written;
}

}  // namespace

TerminationHold::TerminationHold(const char* message) {
  if (g_depth++ > 0) return;
  g_messageLength = message ? std::min(std::strlen(message), sizeof g_message - 1) : 0;
  if (g_messageLength) std::memcpy(g_message, message, g_messageLength);
  struct sigaction action {};
  action.sa_handler = HoldRequest;
  // Interrupted requests to the camera carry on rather than fail.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : kHeldSignals) sigaddset(&action.sa_mask, signal);
  for (std::size_t i = 0; i < std::size(kHeldSignals); ++i) {
    sigaction(kHeldSignals[i], &action, &g_previous[i]);
  }
}

TerminationHold::~TerminationHold() {
  if (--g_depth > 0) return;
  for (std::size_t i = 0; i < std::size(kHeldSignals); ++i) {
    sigaction(kHeldSignals[i], &g_previous[i], nullptr);
  }
}

int TerminationHold::Requested() { return g_requested; }

}  // namespace torvane
