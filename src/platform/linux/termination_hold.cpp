#include "platform/termination_hold.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace torvane {

namespace {

// A signal handler sees only process-wide state. The flag is read by every
// writer thread, so it is a lock-free atomic, never a plain variable.
std::atomic<int> g_requested{0};
static_assert(std::atomic<int>::is_always_lock_free);
char g_message[256];
std::size_t g_messageLength = 0;
// Holds nest, also across threads; only the outermost one installs and
// restores the handlers.
std::mutex g_mutex;
int g_depth = 0;
struct sigaction g_previous[NSIG];
bool g_installed[NSIG];

// Signals that also stand for a fault of the program's own (an invalid
// access, abort()): held only when another process sends them.
bool FaultSignal(int signal) {
  switch (signal) {
    case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGABRT: case SIGTRAP: case SIGSYS:
      return true;
    default:
      return false;
  }
}

// Every signal whose default action ends the process. SIGKILL and SIGSTOP
// cannot be caught; SIGPIPE is ignored for the whole run.
bool Held(int signal) {
  if (FaultSignal(signal)) return true;
  switch (signal) {
    case SIGHUP: case SIGINT: case SIGQUIT: case SIGTERM: case SIGUSR1: case SIGUSR2:
    case SIGALRM: case SIGVTALRM: case SIGPROF: case SIGXCPU: case SIGXFSZ: case SIGIO:
#ifdef SIGPWR
    case SIGPWR:
#endif
#ifdef SIGSTKFLT
    case SIGSTKFLT:
#endif
      return true;
    default:
      return signal >= SIGRTMIN && signal <= SIGRTMAX;
  }
}

extern "C" void HoldRequest(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  // A fault of this program's own, or its own abort(): the default action,
  // at once (a fault happens again when the handler returns; a raised
  // signal is delivered once it does).
  if (FaultSignal(signal) &&
      (!info || info->si_code > 0 || info->si_pid == ::getpid())) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    if (info && info->si_code <= 0) ::raise(signal);
    errno = saved;
    return;
  }
  int none = 0;
  if (g_requested.compare_exchange_strong(none, signal)) {
    // write() is async-signal-safe; a failed write changes nothing.
    const ssize_t written = ::write(STDERR_FILENO, g_message, g_messageLength);
    (void)written;
  }
  errno = saved;
}

}  // namespace

TerminationHold::TerminationHold(const char* message) {
  const std::lock_guard<std::mutex> hold(g_mutex);
  if (g_depth++ > 0) return;
  g_messageLength = message ? std::min(std::strlen(message), sizeof g_message - 1) : 0;
  if (g_messageLength) std::memcpy(g_message, message, g_messageLength);
  struct sigaction action {};
  action.sa_sigaction = HoldRequest;
  // Interrupted requests to the camera carry on rather than fail.
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (Held(signal)) sigaddset(&action.sa_mask, signal);
  }
  for (int signal = 1; signal < NSIG; ++signal) {
    g_installed[signal] = false;
    if (!Held(signal) || sigaction(signal, nullptr, &g_previous[signal]) != 0) continue;
    // A signal the caller ignores (nohup) stays ignored.
    if (g_previous[signal].sa_handler == SIG_IGN) continue;
    g_installed[signal] = sigaction(signal, &action, nullptr) == 0;
  }
}

TerminationHold::~TerminationHold() {
  const std::lock_guard<std::mutex> hold(g_mutex);
  if (--g_depth > 0) return;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (g_installed[signal]) sigaction(signal, &g_previous[signal], nullptr);
    g_installed[signal] = false;
  }
}

int TerminationHold::Requested() { return g_requested.load(); }

int TerminationHold::ExitStatus() {
  const int signal = Requested();
  return signal ? 128 + signal : 0;
}

void TerminationHold::EndAsRequested() {
  const int signal = Requested();
  if (signal == 0) return;
  // The signal's own default action, so that the caller sees the process
  // ended by it (a shell's $? of 128 + N, and a loop over cameras stops).
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void TerminationHold::HoldUntilExit() {
  // Blocked, a request stays pending and is dropped when the process ends;
  // the handlers may be restored meanwhile (destructors) without letting it
  // through.
  sigset_t held;
  sigemptyset(&held);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (Held(signal) && !FaultSignal(signal)) sigaddset(&held, signal);
  }
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

}  // namespace torvane
